/*
 * Places prepared transfers at cycle offsets into per-tile schedules of one phase and turns the
 * finished schedules into checked programs. Work is split into planning, which reads committed
 * tiles and finds errors, and applying, which changes a schedule from the plan. Staging applies a
 * plan to copies; appending first computes the timing, then either moves a matching staged
 * candidate in or plans again and changes the tiles in place. Planning and timing reuse scratch_
 * even in const methods, so a plan holds only until the next call that plans. finish encodes and
 * validates whatever has been committed.
 */
#include "qel_exchange/phase_program_builder.h"

#include <algorithm>
#include <array>

#include "qel_exchange/diagnostic.h"
#include "qel_exchange/encoding.h"
#include "qel_exchange/receive_window.h"
#include "qel_support/assert.h"
#include "qel_support/checked.h"

namespace qel_exchange {
namespace {

using qel_support::checked_add;
using qel_support::saturating_add;

// Tracks tiles already seen in one list of a request. Short lists (the
// common case) are scanned in place; long multicast lists mark tiles in a
// bitmap sized for the builder's tiles, which grows only for a tile beyond
// them and costs no allocation per tile.
class SeenTiles {
 public:
  // The expected count picks the mode for the object's lifetime: 16 tiles are scanned, 17 use the
  // bitmap. It must be an upper bound on the tiles added, or the scan list would run out. For 100
  // tiles the bitmap gets (100 + 63) / 64 = 2 words.
  SeenTiles(std::size_t expected, std::size_t tile_count) : marked_(expected > kScanLimit) {
    if (marked_) bits_.assign((tile_count + 63) / 64, 0);
  }
  // True when the tile was seen before; records it otherwise.
  bool check_and_add(std::uint16_t tile) {
    if (marked_) {
      // Tile 130 lands in word 2, bit 2.
      const std::size_t word = tile >> 6;
      const std::uint64_t bit = std::uint64_t{1} << (tile & 63u);
      // Callers look for duplicates before they test the range, so a tile outside the builder can
      // arrive here. With 16-bit tiles the bitmap stops growing at 1024 words.
      if (word >= bits_.size()) bits_.resize(word + 1, 0);
      if ((bits_[word] & bit) != 0) return true;
      bits_[word] |= bit;
      return false;
    }
    const auto listed = std::span(list_).first(listed_);
    if (std::ranges::find(listed, tile) != listed.end()) return true;
    // A list at most kScanLimit long is scanned, so it never fills up.
    QEL_ASSERT(listed_ < kScanLimit, "seen tiles within the scan limit");
    list_[listed_++] = tile;
    return false;
  }

 private:
  static constexpr std::size_t kScanLimit = 16;
  bool marked_;
  std::size_t listed_ = 0;
  std::array<std::uint16_t, kScanLimit> list_{};
  std::vector<std::uint64_t> bits_;
};

// The send's phase cycles at an offset. A prepared transfer keeps
// send_start <= send_end <= sender_end, so only the last sum can overflow;
// the others are checked too, as a hand-built transfer need not keep that
// order.
struct SendCycles {
  std::uint32_t start;
  // Exclusive: plan_send lets another row start on this very cycle.
  std::uint32_t end;
  // Takes no part in the overlap test; it raises the horizon of the sender and the floor and
  // horizon of extra tiles.
  std::uint32_t sender_end;
};

std::expected<SendCycles, ExchangeError> send_cycles(const PreparedTransfer& prepared,
                                                     std::uint32_t offset) {
  const auto sender_end = checked_add(offset, prepared.sender_end);
  const auto start = checked_add(offset, prepared.send_start);
  const auto end = checked_add(offset, prepared.send_end);
  if (!sender_end || !start || !end) {
    return std::unexpected(schedule_error("sender event horizon overflow"));
  }
  return SendCycles{*start, *end, *sender_end};
}

// The new sender row's cycles and its index among the sender's rows, once
// it is known not to overlap them or to start at a receive control.
struct PlannedSend {
  SendCycles cycles;
  // Holds only while the sender's rows stay as they were when planned; apply_send inserts at this
  // index without searching again.
  std::uint64_t row_index;
};

std::expected<PlannedSend, ExchangeError> plan_send(const TileProgramSchedule& s,
                                                    const PreparedTransfer& prepared,
                                                    std::uint32_t offset) {
  const auto cycles = send_cycles(prepared, offset);
  if (!cycles) return std::unexpected(cycles.error());
  const std::uint32_t start = cycles->start;
  const std::uint32_t end = cycles->end;

  const auto& rows = s.sender_rows();
  // Index of the first row that starts at or after the new one. Rows are kept sorted and disjoint,
  // so testing the neighbours on either side covers the whole list.
  const std::uint64_t i = rows.partition_point_from_end(
      [&](const ScheduledSenderRow& row) { return row.start < start; });
  // With rows 0-10 and 20-30, a send over 10-20 gets i = 1 and passes, as touching ends are
  // allowed; 10-21 runs into the second row and fails.
  if ((i > 0 && rows.get(i - 1).end > start) || (i < rows.len() && rows.get(i).start < end)) {
    return std::unexpected(schedule_error("overlapping outgoing messages"));
  }
  const auto& events = s.receive_events();
  const std::uint64_t e = events.partition_point_from_end(
      [&](const ReceiveEvent& event) { return event.cycle < start; });
  // For a start of 100, a receive event at 100 or 101 is refused, while 99 or 102 is accepted. The
  // sum saturates because a wrap to 0 at the largest cycle would let an event on that cycle
  // through.
  if (e < events.len() && events.get(e).cycle <= saturating_add(start, 1u)) {
    return std::unexpected(schedule_error("unencodable initial send control"));
  }
  return PlannedSend{*cycles, i};
}

}  // namespace

std::expected<PhaseProgramBuilder::PlannedReceive, ExchangeError> PhaseProgramBuilder::plan_receive(
    const TileProgramSchedule& t, const ReceiveRowTiming& row, std::uint32_t offset,
    std::uint32_t payload) {
  const std::optional<LastReceiveState>& last = t.last_receive();
  auto window = scheduled_receive_window(row, offset, payload, last);
  if (!window) return std::unexpected(window.error());
  auto record = last_receive_record(*window, row, offset, payload);
  if (!record) return std::unexpected(record.error());
  // Touching is allowed: with a last teardown of 60, a window starting at 60 passes and one at 59
  // fails. Comparison is with the latest receive alone, so receives on a tile have to be added in
  // time order; one placed in an earlier gap is refused.
  if (last && (window->start < last->teardown || window->pointer < last->payload_end)) {
    return std::unexpected(schedule_error("overlapping receive streams"));
  }
  return PlannedReceive{std::move(*window), *record};
}

// Receiver order counts: {3, 5} does not match {5, 3}, since plans and staged tiles follow the
// list. Extra tiles are left out of the comparison because commit_staged checks and applies those
// of the request at hand.
bool StagedTransfer::matches(const TransferRequest& request, std::uint32_t request_offset) const {
  return sender == request.sender && offset == request_offset && payload == request.payload &&
         std::ranges::equal(receivers, request.receivers) &&
         plan.sender == request.prepared.plan.sender &&
         plan.receivers == request.prepared.plan.receivers;
}

PhaseProgramBuilder::PhaseProgramBuilder(std::uint16_t tile_count) : tiles_(tile_count) {}

// Consumes the builder and hands it back by move, so the caller must keep the result. A second
// call installs a fresh counter instead of adding to the first.
PhaseProgramBuilder PhaseProgramBuilder::with_validation_budget(std::uint64_t budget) && {
  validation_budget_ = std::make_shared<std::atomic<std::uint64_t>>(budget);
  return std::move(*this);
}

// Errors leave by two routes. A wrong row count or a sender problem is returned as a failure, with
// the plan not yet reset; a receiver problem is stored in plan.receiver_error and the call still
// succeeds. Callers must test both. The split lets staging report an encoding failure of an
// earlier receiver ahead of a later receiver's planning error.
std::expected<void, ExchangeError> PhaseProgramBuilder::plan_transfer_at(
    const TransferRequest& request, std::uint32_t offset, TransferPlan& plan) const {
  const PreparedTransfer& prepared = request.prepared;
  // The loop below indexes both lists with the same k, so their lengths must agree first.
  if (request.receivers.size() != prepared.receive_rows.size()) {
    return std::unexpected(schedule_error("receiver row count"));
  }
  if (request.sender >= tiles_.size()) return std::unexpected(ExchangeError::Tile{request.sender});

  const auto send = plan_send(tiles_[request.sender], prepared, offset);
  if (!send) return std::unexpected(send.error());
  // The plan is reused between calls, so results and errors of the previous request have to go
  // before new ones are recorded.
  plan.receives.clear();
  plan.receiver_error.reset();
  plan.receiver_error_read_tile = false;
  plan.row_index = send->row_index;
  plan.send_start = send->cycles.start;
  plan.send_end = send->cycles.end;
  plan.sender_end = send->cycles.sender_end;

  // A receiver's checks read only its own committed tile: the new row does
  // not change the sender's last receive, and receivers are distinct.
  plan.receives.reserve(request.receivers.size());
  SeenTiles seen(request.receivers.size(), tiles_.size());
  for (std::size_t k = 0; k < request.receivers.size(); ++k) {
    const std::uint16_t r = request.receivers[k];
    if (seen.check_and_add(r)) {
      // Entries already in plan.receives belong to the receivers before this one: for {4, 7, 4}
      // two receives are planned, then the error is set at k = 2.
      plan.receiver_error = ExchangeError::DuplicateTile{};
      return {};
    }
    if (r >= tiles_.size()) {
      plan.receiver_error = ExchangeError::Tile{r};
      return {};
    }
    auto planned = plan_receive(tiles_[r], prepared.receive_rows[k], offset, request.payload);
    if (!planned) {
      plan.receiver_error = std::move(planned.error());
      // Set just where the failure came from planning on an existing tile, which tells
      // prepare_transfer_at that r is a valid index whose cache it may fill.
      plan.receiver_error_read_tile = true;
      return {};
    }
    plan.receives.push_back(std::move(*planned));
  }
  return {};
}

// Needs a plan made against this same schedule. rebase_encoding runs ahead of the first change, as
// in apply_receive and raise_extra_tile; keep that order when adding a change.
void PhaseProgramBuilder::apply_send(TileProgramSchedule& s, const PreparedTransfer& prepared,
                                     const TransferPlan& plan) {
  s.rebase_encoding();
  s.raise_horizon(plan.sender_end);
  s.insert_sender_row(plan.row_index,
                      ScheduledSenderRow{prepared.plan.sender, plan.send_start, plan.send_end});
}

// Works in three steps: drop controls of the previous receive that the new window replaces, merge
// in the window's own events, then record this receive as the one later transfers are compared
// with.
void PhaseProgramBuilder::apply_receive(TileProgramSchedule& t, const ReceiveRowTiming& row,
                                        const PlannedReceive& planned) {
  const ScheduledReceiverWindow& window = planned.window;
  // Held by value, so it keeps describing the previous receive while the schedule changes.
  const std::optional<LastReceiveState> last = t.last_receive();
  t.rebase_encoding();
  if (last) {
    // Only controls of the previous receive can be superseded, and none of
    // them lies before its format end or teardown.
    const std::uint32_t from =
        last->format_end ? std::min(*last->format_end, last->teardown) : last->teardown;
    std::uint64_t j = t.receive_events().partition_point_from_end(
        [&](const ReceiveEvent& event) { return event.cycle < from; });
    while (j < t.receive_events().len()) {
      if (window_supersedes(window, row, last, t.receive_events().get(j))) {
        // Removal moves the next event into slot j, so j stays put; advancing here would skip that
        // event. The length is read again on each pass for the same reason.
        t.remove_receive_event(j);
      } else {
        ++j;
      }
    }
  }
  for (const ReceiveEvent& event : window.events) {
    // Behind every event of its cycle: equal cycles keep insertion order.
    const std::uint64_t at = t.receive_events().partition_point_from_end(
        [&](const ReceiveEvent& other) { return other.cycle <= event.cycle; });
    // With events at cycles 10, 20 and 20, a new one at 20 goes to index 3 and one at 15 to index
    // 1, which keeps the list sorted for the partition searches.
    t.insert_receive_event(at, event);
  }
  t.raise_horizon(window.end);
  t.set_last_receive(planned.record);
}

// Passes no extra tiles, which costs nothing: staging does not read them, and they are handled at
// commit.
std::expected<StagedTiles, ExchangeError> PhaseProgramBuilder::prepare_transfer_at(
    std::uint16_t sender, std::span<const std::uint16_t> receivers,
    const PreparedTransfer& prepared, std::uint32_t offset, std::uint32_t payload,
    bool encode) const {
  return prepare_transfer_at(TransferRequest{.sender = sender,
                                             .extra_tiles = {},
                                             .receivers = receivers,
                                             .prepared = prepared,
                                             .payload = payload},
                             offset, encode);
}

// Builds the changed schedules on copies, leaving what is committed in tiles_ as it was apart from
// filled encoding caches. With encode set, errors come out in application order, sender first: for
// receivers {4, 7, 4}, an encoding failure on tile 4 is reported rather than the duplicate.
std::expected<StagedTiles, ExchangeError> PhaseProgramBuilder::prepare_transfer_at(
    const TransferRequest& request, std::uint32_t offset, bool encode) const {
  const std::uint16_t sender = request.sender;
  const std::span<const std::uint16_t> receivers = request.receivers;
  // A filled cache travels with the copy, so the staged encoding resumes
  // from it; whether this encoding fails does not matter here.
  if (encode && receivers.size() == request.prepared.receive_rows.size() &&
      sender < tiles_.size()) {
    (void)tiles_[sender].encoded();
  }
  TransferPlan& plan = scratch_.plan;
  if (auto planned = plan_transfer_at(request, offset, plan); !planned) {
    return std::unexpected(planned.error());
  }

  TileProgramSchedule s = tiles_[sender];
  apply_send(s, request.prepared, plan);
  if (encode) {
    // A loopback sender is encoded here with its new row and again after its receive, so both
    // states have to encode.
    if (auto encoded = s.encoded(); !encoded) return std::unexpected(encoded.error());
  }

  // Refills the container parked by release_staged. After an error return the spare is simply
  // empty and the next call starts from there.
  StagedTiles staged = std::move(scratch_.spare.tiles);
  staged.clear();
  staged.reserve(1 + receivers.size());
  // Index 0 must be the sender, as a loopback receive looks for it there.
  staged.push_back(StagedTile{sender, std::move(s)});
  for (std::size_t k = 0; k < receivers.size(); ++k) {
    const std::uint16_t r = receivers[k];
    // Planning stopped at the first bad receiver, so reaching the end of the planned receives
    // early means receiver k is the one that failed. If the second of three fails, one receive is
    // applied and k = 1 returns here.
    if (k == plan.receives.size()) {
      // The failed check came after the tile's cache was filled for copying.
      if (encode && plan.receiver_error_read_tile && r != sender) (void)tiles_[r].encoded();
      return std::unexpected(*plan.receiver_error);
    }
    // A loopback receive lands on the copy that already holds the new row.
    std::size_t entry = 0;
    if (r != sender) {
      if (encode) (void)tiles_[r].encoded();
      staged.push_back(StagedTile{r, tiles_[r]});
      entry = staged.size() - 1;
    }
    TileProgramSchedule& t = staged[entry].schedule;
    apply_receive(t, request.prepared.receive_rows[k], plan.receives[k]);
    if (encode) {
      if (auto encoded = t.encoded(); !encoded) return std::unexpected(encoded.error());
    }
  }
  return staged;
}

std::expected<PhaseTransferTiming, ExchangeError> PhaseProgramBuilder::transfer_timing_at(
    std::uint16_t sender, std::span<const std::uint16_t> receivers,
    const PreparedTransfer& prepared, std::uint32_t offset, std::uint32_t payload) const {
  PhaseTransferTiming timing;
  if (auto timed = transfer_timing_into(sender, receivers, prepared, offset, payload, timing);
      !timed) {
    return std::unexpected(timed.error());
  }
  return timing;
}

std::expected<void, ExchangeError> PhaseProgramBuilder::transfer_timing_into(
    std::uint16_t sender, std::span<const std::uint16_t> receivers,
    const PreparedTransfer& prepared, std::uint32_t offset, std::uint32_t payload,
    PhaseTransferTiming& timing) const {
  return transfer_timing_into(TransferRequest{.sender = sender,
                                              .extra_tiles = {},
                                              .receivers = receivers,
                                              .prepared = prepared,
                                              .payload = payload},
                              offset, timing);
}

// Computes cycles without looking at the sender's rows or for repeated receivers, so success does
// not mean that the transfer can be committed. The vectors fill as the loop goes and a failure
// leaves timing partly written; callers should use it on success alone.
std::expected<void, ExchangeError> PhaseProgramBuilder::transfer_timing_into(
    const TransferRequest& request, std::uint32_t offset, PhaseTransferTiming& timing) const {
  const std::span<const std::uint16_t> receivers = request.receivers;
  const PreparedTransfer& prepared = request.prepared;
  if (receivers.size() != prepared.receive_rows.size()) {
    return std::unexpected(schedule_error("receiver row count"));
  }
  if (request.sender >= tiles_.size()) return std::unexpected(ExchangeError::Tile{request.sender});
  const auto cycles = send_cycles(prepared, offset);
  if (!cycles) return std::unexpected(cycles.error());

  timing.pointer_cycles.clear();
  timing.payload_ends.clear();
  timing.window_ends.clear();
  timing.pointer_cycles.reserve(receivers.size());
  timing.payload_ends.reserve(receivers.size());
  timing.window_ends.reserve(receivers.size());
  timing.end = cycles->sender_end;
  // Overwritten for each receiver, so the needed cycles are copied out before the next pass.
  ScheduledReceiverWindow& window = scratch_.window;
  for (std::size_t k = 0; k < receivers.size(); ++k) {
    const std::uint16_t r = receivers[k];
    if (r >= tiles_.size()) return std::unexpected(ExchangeError::Tile{r});
    if (auto built = scheduled_receive_window_into(
            prepared.receive_rows[k], offset, request.payload, tiles_[r].last_receive(), window);
        !built) {
      return std::unexpected(built.error());
    }
    timing.pointer_cycles.push_back(window.pointer);
    timing.payload_ends.push_back(window.payload_end);
    timing.window_ends.push_back(window.end);
    // A sender end of 120 with window ends of 110 and 135 gives 135.
    timing.end = std::max(timing.end, window.end);
  }
  timing.send_start = cycles->start;
  timing.send_end = cycles->end;
  timing.sender_end = cycles->sender_end;
  return {};
}

std::expected<PhaseTransferTiming, ExchangeError> PhaseProgramBuilder::append_transfer_at(
    std::uint16_t sender, std::span<const std::uint16_t> extra_tiles,
    std::span<const std::uint16_t> receivers, const PreparedTransfer& prepared,
    std::uint32_t offset, std::uint32_t payload) {
  return append_transfer_at(TransferRequest{sender, extra_tiles, receivers, prepared, payload},
                            offset);
}

std::expected<PhaseTransferTiming, ExchangeError> PhaseProgramBuilder::append_transfer_at(
    const TransferRequest& request, std::uint32_t offset) {
  PhaseTransferTiming timing;
  // Must come before the commit, which replaces the last receive that the windows are computed
  // from. A failure here leaves both the tiles and the staged candidate alone.
  if (auto timed = transfer_timing_into(request, offset, timing); !timed) {
    return std::unexpected(timed.error());
  }

  // A staged candidate never outlives a call that may change the tiles.
  std::expected<void, ExchangeError> committed;
  // A match skips planning: the candidate was planned on the current tiles, because an append that
  // gets as far as committing releases it.
  if (staged_ && staged_->matches(request, offset)) {
    committed = commit_staged(staged_->tiles, request, timing.sender_end);
    // Released after a failed commit as well, so a refused candidate is not tried again.
    release_staged();
  } else {
    // Released first: its copies share chunks with the tiles that change in
    // place, which would otherwise be copied on write.
    release_staged();
    committed = commit_in_place(request, offset, timing.sender_end);
  }
  if (!committed) return std::unexpected(committed.error());
  return timing;
}

void PhaseProgramBuilder::release_staged() {
  if (!staged_) return;
  // Drops the schedule copies now, while the emptied container goes to scratch_ for the next
  // staging.
  staged_->tiles.clear();
  scratch_.spare = std::move(*staged_);
  staged_.reset();
}

std::expected<void, ExchangeError> PhaseProgramBuilder::commit_staged(
    StagedTiles& staged, const TransferRequest& request, std::uint32_t sender_end) {
  // The one check left to make, and it precedes any write to tiles_, so a failure leaves the
  // committed schedules unchanged.
  if (auto checked = check_extra_tiles(request); !checked) return checked;
  for (const std::uint16_t x : request.extra_tiles) {
    // An extra tile may also be a receiver and then has a staged copy already. A second copy taken
    // from tiles_ would lack the receive and overwrite it in the loop below.
    auto entry = std::ranges::find(staged, x, &StagedTile::tile);
    if (entry == staged.end()) {
      staged.push_back(StagedTile{x, tiles_[x]});
      // The push can reallocate and invalidate iterators, so the position is taken afresh.
      entry = staged.end() - 1;
    }
    raise_extra_tile(entry->schedule, sender_end);
  }
  for (StagedTile& entry : staged) tiles_[entry.tile] = std::move(entry.schedule);
  return {};
}

std::expected<void, ExchangeError> PhaseProgramBuilder::commit_in_place(
    const TransferRequest& request, std::uint32_t offset, std::uint32_t sender_end) {
  // Every check is made before the first change, so the committed tiles
  // change in place, all together, or not at all.
  TransferPlan& plan = scratch_.plan;
  if (auto planned = plan_transfer_at(request, offset, plan); !planned) {
    return std::unexpected(planned.error());
  }
  // Unlike staging, a stored receiver error ends the call before anything is applied. No encoding
  // is done on this path, so a schedule that cannot be encoded shows up in finish.
  if (plan.receiver_error) return std::unexpected(*plan.receiver_error);
  if (auto checked = check_extra_tiles(request); !checked) return checked;
  apply_send(tiles_[request.sender], request.prepared, plan);
  for (std::size_t k = 0; k < request.receivers.size(); ++k) {
    // In a loopback this is the tile that has just received the new row: row first, then receive,
    // the same order as in staging.
    apply_receive(tiles_[request.receivers[k]], request.prepared.receive_rows[k], plan.receives[k]);
  }
  for (const std::uint16_t x : request.extra_tiles) raise_extra_tile(tiles_[x], sender_end);
  return {};
}

std::expected<void, ExchangeError> PhaseProgramBuilder::check_extra_tiles(
    const TransferRequest& request) const {
  // Sender and receivers are tiles of the builder, so only an extra tile
  // named nowhere else can lie outside it.
  SeenTiles seen(request.extra_tiles.size(), tiles_.size());
  for (const std::uint16_t x : request.extra_tiles) {
    // Receivers are allowed as extra tiles. With sender 2 and receiver 3, extras {3, 5} pass,
    // while {2} and {5, 5} are duplicates.
    if (x == request.sender || seen.check_and_add(x)) {
      return std::unexpected(ExchangeError::DuplicateTile{});
    }
    if (x >= tiles_.size()) return std::unexpected(ExchangeError::Tile{x});
  }
  return {};
}

void PhaseProgramBuilder::raise_extra_tile(TileProgramSchedule& schedule,
                                           std::uint32_t sender_end) {
  // Later sends from the extra tile, and later transfers naming it, start
  // no earlier than the end of this send.
  schedule.rebase_encoding();
  schedule.raise_floor(sender_end);
  schedule.raise_horizon(sender_end);
}

// Gives 0 for a builder whose tiles have nothing scheduled.
std::uint32_t PhaseProgramBuilder::event_cycles() const {
  std::uint32_t cycles = 0;
  for (const TileProgramSchedule& tile : tiles_) cycles = std::max(cycles, tile.horizon());
  return cycles;
}

// Both result vectors hold one entry per tile, indexed by tile number. The first tile that fails
// to encode or validate ends the call with its error. The schedules stay in place, so transfers
// can be added and finish called again.
std::expected<PhasePrograms, ExchangeError> PhaseProgramBuilder::finish() const {
  PhasePrograms result;
  result.programs.reserve(tiles_.size());
  result.tile_horizons.reserve(tiles_.size());
  for (const TileProgramSchedule& tile : tiles_) {
    result.tile_horizons.push_back(tile.horizon());
    result.event_cycles = std::max(result.event_cycles, tile.horizon());
  }
  for (std::size_t t = 0; t < tiles_.size(); ++t) {
    const TileProgramSchedule& tile = tiles_[t];
    // An idle tile still gets an empty entry to keep the indices aligned. An extra tile whose
    // horizon was raised is not idle and gets a program even if it neither sends nor receives.
    if (tile.horizon() == 0) {
      result.programs.emplace_back(std::nullopt);
      continue;
    }
    auto encoded = tile.encoded();
    if (!encoded) return std::unexpected(encoded.error());
    const auto& words = (*encoded)->words;
    std::vector<std::uint32_t> program;
    program.reserve(static_cast<std::size_t>(words.len()));
    // Encoded words are stored in chunks; appending them in order gives the contiguous program
    // that the validator and the result need.
    words.for_each_chunk([&program](std::span<const std::uint32_t> part) {
      program.insert(program.end(), part.begin(), part.end());
    });
    // A program checked by an earlier finish and unchanged since passes
    // again; only its words are needed.
    if (!tile.encoding_checked()) {
      auto checked = diagnostic::validate_tile_program(t, tile, program);
      if (!checked) return std::unexpected(checked.error());
      // Marked after validation has succeeded, so a failing tile is validated again by the next
      // finish.
      tile.mark_encoding_checked();
    }
    result.programs.emplace_back(std::move(program));
  }
  return result;
}

}  // namespace qel_exchange
