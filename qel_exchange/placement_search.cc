// The placement search of the phase program builder: the earliest offset
// at which a transfer's rows fit the committed tile schedules, optionally
// proven encodable, with the validation work charged to the shared budget.

#include <algorithm>
#include <atomic>
#include <limits>

#include "qel_exchange/phase_program_builder.h"
#include "qel_exchange/receive_window.h"
#include "qel_support/checked.h"

namespace qel_exchange {
namespace {

using qel_support::checked_add;
using qel_support::saturating_add;
using qel_support::saturating_sub;

// Whether window w of row, placed on tile after its latest receive last,
// collides with the tile's committed controls or sends. Superseded controls
// of the previous receive count as absent; two controls may share a cycle
// only as a SENDPICP pair; a send may not start at a control's cycle or one
// cycle before it.
bool window_conflicts(const TileProgramSchedule& tile, const ScheduledReceiverWindow& w,
                      const ReceiveRowTiming& row, const std::optional<LastReceiveState>& last) {
  const auto& events = tile.receive_events();
  const auto& rows = tile.sender_rows();
  for (const ReceiveEvent& e : w.events) {
    std::uint64_t x = events.partition_point_from_end(
        [&](const ReceiveEvent& event) { return event.cycle < e.cycle; });
    for (; x < events.len() && events.get(x).cycle == e.cycle; ++x) {
      const ReceiveEvent& committed = events.get(x);
      if (window_supersedes(w, row, last, committed)) continue;
      if (!compatible_simultaneous_controls(e, committed)) return true;
    }
    const std::uint32_t earliest_start = saturating_sub(e.cycle, 1u);
    const std::uint64_t r = rows.partition_point_from_end(
        [&](const ScheduledSenderRow& sent) { return sent.start < earliest_start; });
    // Row starts are distinct, so only the first row at or above
    // e.cycle - 1 can start at e.cycle - 1 or e.cycle.
    if (r < rows.len() && rows.get(r).start <= e.cycle) return true;
  }
  return false;
}

// Takes work from the budget all or nothing; false (nothing taken) when the
// remaining amount is short.
bool charge_budget(std::atomic<std::uint64_t>& budget, std::uint64_t work) {
  std::uint64_t remaining = budget.load();
  do {
    if (remaining < work) return false;
  } while (!budget.compare_exchange_weak(remaining, remaining - work));
  return true;
}

std::uint64_t tile_work(const TileProgramSchedule& tile) {
  return saturating_add(saturating_add(tile.sender_rows().len(), tile.receive_events().len()),
                        std::uint64_t{1});
}

std::unexpected<ExchangeError> send_overflow() {
  return std::unexpected(schedule_error("send offset overflow"));
}

// The row the send comes to rest behind once it hits row i of the source.
// Behind row i the send hits, one after the other, every later row followed
// by a gap shorter than the send (a receive control only moves the send
// later, never out of their way), each time moving to that row's end; it
// comes to rest behind the first row followed by a gap wide enough. Going
// there at once changes nothing: the earlier row ends are lower, so the
// caller's end check meets any overflow the walk would have met on the way.
// Rows out of order (one ending before it starts, from a send that does) are
// walked one at a time.
std::uint64_t row_to_rest_behind(const TileProgramSchedule& source,
                                 const PreparedTransfer& prepared, std::uint64_t i) {
  const auto& rows = source.sender_rows();
  if (prepared.send_end < prepared.send_start || i + 1 >= rows.len()) return i;
  const std::uint32_t length = prepared.send_end - prepared.send_start;
  if (rows.get(i + 1).start >= saturating_add(rows.get(i).end, length)) return i;
  return source.first_sender_gap_at_least(i + 1, length).value_or(i);
}

// Whether a receive control of the source lies at the send start or one
// cycle after it, where the send's initial control could not be encoded.
bool receive_control_at_send_start(const TileProgramSchedule& source, std::uint32_t start) {
  const auto& events = source.receive_events();
  const std::uint64_t e = events.partition_point_from_end(
      [&](const ReceiveEvent& event) { return event.cycle < start; });
  return e < events.len() && events.get(e).cycle <= saturating_add(start, 1u);
}

// The earliest offset >= m at which the sender fits: at or above its floor,
// overlapping none of its rows, and with no receive control at the send
// start or one cycle after it. The row index only moves forward: rows
// skipped stay behind the start, which only grows.
std::expected<std::uint32_t, ExchangeError> sender_offset(const TileProgramSchedule& source,
                                                          const PreparedTransfer& prepared,
                                                          std::uint32_t m) {
  std::uint32_t offset = std::max(m, saturating_sub(source.floor(), prepared.send_start));
  auto start = checked_add(offset, prepared.send_start);
  if (!start) return send_overflow();

  const auto& rows = source.sender_rows();
  std::uint64_t i =
      rows.partition_point([&](const ScheduledSenderRow& row) { return row.end <= *start; });
  for (;;) {
    const auto end = checked_add(offset, prepared.send_end);
    if (!end) return send_overflow();
    while (i < rows.len() && rows.get(i).end <= *start) ++i;
    if (i < rows.len() && rows.get(i).start < *end) {
      const std::uint64_t j = row_to_rest_behind(source, prepared, i);
      // The row ends above start >= send_start, so this cannot underflow.
      offset = rows.get(j).end - prepared.send_start;
      i = j + 1;
    } else if (receive_control_at_send_start(source, *start)) {
      const auto next = checked_add(offset, 1u);
      if (!next) return send_overflow();
      offset = *next;
    } else {
      return offset;
    }
    start = checked_add(offset, prepared.send_start);
    if (!start) return send_overflow();
  }
}

// Raises offset to every extra tile's floor and the end of its last send.
std::expected<std::uint32_t, ExchangeError> extra_tiles_offset(
    std::span<const TileProgramSchedule> tiles, std::span<const std::uint16_t> extra_tiles,
    std::uint32_t offset) {
  for (const std::uint16_t x : extra_tiles) {
    if (x >= tiles.size()) return std::unexpected(ExchangeError::Tile{x});
    const TileProgramSchedule& extra = tiles[x];
    offset = std::max(offset, extra.floor());
    if (!extra.sender_rows().is_empty()) {
      offset = std::max(offset, extra.sender_rows().get(extra.sender_rows().len() - 1).end);
    }
  }
  return offset;
}

// The lowest offset >= offset at which row can follow the tile's last
// receive: not before its teardown, and the new pointer (and, behind an
// unpaired receive, the new format start) not before its payload end.
std::expected<std::uint32_t, ExchangeError> receiver_lower_bound(
    const ReceiveRowTiming& row, const std::optional<LastReceiveState>& last,
    std::uint32_t offset) {
  if (!last) return offset;
  const std::optional<std::uint32_t> row_start = row.source ? row.source : row.format_start;
  if (!row_start) return std::unexpected(schedule_error("receive source timing"));
  std::uint32_t lb = std::max(offset, saturating_sub(last->teardown, *row_start));
  if (!last->paired && row.format_start) {
    lb = std::max(lb, saturating_sub(last->payload_end, *row.format_start));
  }
  if (!row.pointer) return std::unexpected(schedule_error("receive pointer event"));
  return std::max(lb, saturating_sub(last->payload_end, *row.pointer));
}

// The first offset from lb at which the receiver's window builds and does
// not conflict with the tile; `window` is the storage it is built in.
std::expected<std::uint32_t, ExchangeError> conflict_free_receiver_offset(
    const TileProgramSchedule& tile, const ReceiveRowTiming& row, std::uint32_t payload,
    std::uint32_t lb, ScheduledReceiverWindow& window) {
  const std::optional<LastReceiveState>& last = tile.last_receive();
  for (;;) {
    if (auto built = scheduled_receive_window_into(row, lb, payload, last, window); !built) {
      return std::unexpected(built.error());
    }
    if (!window_conflicts(tile, window, row, last)) return lb;
    const auto next = checked_add(lb, 1u);
    if (!next) return std::unexpected(schedule_error("receive offset overflow"));
    lb = *next;
  }
}

}  // namespace

std::expected<std::uint32_t, ExchangeError> PhaseProgramBuilder::earliest_transfer_offset(
    std::uint16_t sender, std::span<const std::uint16_t> extra_tiles,
    std::span<const std::uint16_t> receivers, const PreparedTransfer& prepared,
    std::uint32_t payload, std::uint32_t min_offset) {
  return earliest_transfer_offset_impl(
      TransferRequest{sender, extra_tiles, receivers, prepared, payload}, min_offset, true);
}

std::expected<std::uint32_t, ExchangeError> PhaseProgramBuilder::earliest_transfer_offset_deferred(
    std::uint16_t sender, std::span<const std::uint16_t> extra_tiles,
    std::span<const std::uint16_t> receivers, const PreparedTransfer& prepared,
    std::uint32_t payload, std::uint32_t min_offset) {
  return earliest_transfer_offset_impl(
      TransferRequest{sender, extra_tiles, receivers, prepared, payload}, min_offset, false);
}

std::expected<std::uint32_t, ExchangeError> PhaseProgramBuilder::earliest_transfer_offset_impl(
    const TransferRequest& request, std::uint32_t min_offset, bool validate) {
  if (request.receivers.size() != request.prepared.receive_rows.size()) {
    return std::unexpected(schedule_error("receiver row count"));
  }
  if (request.sender >= tiles_.size()) return std::unexpected(ExchangeError::Tile{request.sender});

  std::uint32_t m = min_offset;
  for (;;) {
    auto offset = search_pass(request, m);
    if (!offset) return offset;
    if (*offset != m) {
      m = *offset;
      continue;
    }
    if (!validate) return offset;
    auto encodable = transfer_is_encodable_at(request, m);
    if (!encodable) return std::unexpected(encodable.error());
    if (*encodable) return offset;
    // The alignment failure may vanish one cycle later.
    if (m == std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected(schedule_error("receive offset overflow"));
    }
    m = m + 1;
  }
}

std::expected<std::uint32_t, ExchangeError> PhaseProgramBuilder::search_pass(
    const TransferRequest& request, std::uint32_t m) const {
  auto offset = sender_offset(tiles_[request.sender], request.prepared, m);
  if (!offset) return offset;
  offset = extra_tiles_offset(tiles_, request.extra_tiles, *offset);
  if (!offset) return offset;
  // Each receiver in turn, behind its tile's last receive and free of
  // conflicts there.
  for (std::size_t k = 0; k < request.receivers.size(); ++k) {
    const std::uint16_t r = request.receivers[k];
    if (r >= tiles_.size()) return std::unexpected(ExchangeError::Tile{r});
    const TileProgramSchedule& tile = tiles_[r];
    const ReceiveRowTiming& row = request.prepared.receive_rows[k];
    const auto lb = receiver_lower_bound(row, tile.last_receive(), *offset);
    if (!lb) return lb;
    offset = conflict_free_receiver_offset(tile, row, request.payload, *lb, scratch_.window);
    if (!offset) return offset;
  }
  return offset;
}

std::expected<bool, ExchangeError> PhaseProgramBuilder::transfer_is_encodable_at(
    const TransferRequest& request, std::uint32_t offset) {
  if (staged_ && staged_->matches(request, offset)) return true;
  if (auto charged = charge_validation(request); !charged) return std::unexpected(charged.error());
  release_staged();

  auto staged = prepare_transfer_at(request, offset, true);
  if (!staged) {
    if (staged.error().is_alignment_failure()) return false;
    return std::unexpected(staged.error());
  }
  // The lists of the last candidate are refilled rather than allocated anew.
  StagedTransfer next = std::move(scratch_.spare);
  next.receivers.assign(request.receivers.begin(), request.receivers.end());
  next.plan = request.prepared.plan;  // copied into the storage it has
  next.tiles = std::move(*staged);
  next.offset = offset;
  next.payload = request.payload;
  next.sender = request.sender;
  staged_ = std::move(next);
  return true;
}

std::expected<void, ExchangeError> PhaseProgramBuilder::charge_validation(
    const TransferRequest& request) {
  if (!validation_budget_) return {};
  // Each touched tile once per occurrence: the sender, then every receiver.
  std::uint64_t work = tile_work(tiles_[request.sender]);
  for (const std::uint16_t r : request.receivers) work = saturating_add(work, tile_work(tiles_[r]));
  if (!charge_budget(*validation_budget_, work)) {
    return std::unexpected(ExchangeError::ValidationBudgetExceeded{});
  }
  return {};
}

}  // namespace qel_exchange
