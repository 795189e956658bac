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

}  // namespace

std::expected<std::uint32_t, ExchangeError> PhaseProgramBuilder::earliest_transfer_offset(
    std::uint16_t sender, std::span<const std::uint16_t> extra_tiles,
    std::span<const std::uint16_t> receivers, const PreparedTransfer& prepared,
    std::uint32_t payload, std::uint32_t min_offset) {
  return earliest_transfer_offset_impl(sender, extra_tiles, receivers, prepared, payload,
                                       min_offset, true);
}

std::expected<std::uint32_t, ExchangeError> PhaseProgramBuilder::earliest_transfer_offset_deferred(
    std::uint16_t sender, std::span<const std::uint16_t> extra_tiles,
    std::span<const std::uint16_t> receivers, const PreparedTransfer& prepared,
    std::uint32_t payload, std::uint32_t min_offset) {
  return earliest_transfer_offset_impl(sender, extra_tiles, receivers, prepared, payload,
                                       min_offset, false);
}

std::expected<std::uint32_t, ExchangeError> PhaseProgramBuilder::earliest_transfer_offset_impl(
    std::uint16_t sender, std::span<const std::uint16_t> extra_tiles,
    std::span<const std::uint16_t> receivers, const PreparedTransfer& prepared,
    std::uint32_t payload, std::uint32_t min_offset, bool validate) {
  if (receivers.size() != prepared.receive_rows.size()) {
    return std::unexpected(schedule_error("receiver row count"));
  }
  if (sender >= tiles_.size()) return std::unexpected(ExchangeError::Tile{sender});

  std::uint32_t m = min_offset;
  for (;;) {
    auto offset = search_pass(sender, extra_tiles, receivers, prepared, payload, m);
    if (!offset) return offset;
    if (*offset != m) {
      m = *offset;
      continue;
    }
    if (!validate) return offset;
    auto encodable = transfer_is_encodable_at(sender, receivers, prepared, m, payload);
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
    std::uint16_t sender, std::span<const std::uint16_t> extra_tiles,
    std::span<const std::uint16_t> receivers, const PreparedTransfer& prepared,
    std::uint32_t payload, std::uint32_t m) const {
  const auto send_overflow = [] { return std::unexpected(schedule_error("send offset overflow")); };

  // Sender: its floor, its rows, and no receive control at the send start
  // or one cycle after it.
  const TileProgramSchedule& source = tiles_[sender];
  std::uint32_t offset = std::max(m, saturating_sub(source.floor(), prepared.send_start));
  auto start = checked_add(offset, prepared.send_start);
  if (!start) return send_overflow();

  const auto& rows = source.sender_rows();
  const auto& events = source.receive_events();
  std::uint64_t i =
      rows.partition_point([&](const ScheduledSenderRow& row) { return row.end <= *start; });
  for (;;) {
    const auto end = checked_add(offset, prepared.send_end);
    if (!end) return send_overflow();
    while (i < rows.len() && rows.get(i).end <= *start) ++i;
    if (i < rows.len() && rows.get(i).start < *end) {
      // Behind row i the send hits, one after the other, every later row
      // followed by a gap shorter than the send (a receive control only
      // moves the send later, never out of their way), each time moving to
      // that row's end; it comes to rest behind the first row followed by a
      // gap wide enough. Going there at once changes nothing: the earlier
      // row ends are lower, so the end check above meets any overflow the
      // walk would have met on the way. Rows out of order (one ending before
      // it starts, from a send that does) are walked one at a time.
      std::uint64_t j = i;
      if (prepared.send_end >= prepared.send_start && i + 1 < rows.len()) {
        const std::uint32_t length = prepared.send_end - prepared.send_start;
        if (rows.get(i + 1).start < saturating_add(rows.get(i).end, length)) {
          j = source.first_sender_gap_at_least(i + 1, length).value_or(i);
        }
      }
      // The row ends above start >= send_start, so this cannot underflow.
      offset = rows.get(j).end - prepared.send_start;
      i = j + 1;
      start = checked_add(offset, prepared.send_start);
      if (!start) return send_overflow();
      continue;
    }
    const std::uint64_t e =
        events.partition_point_from_end(
            [&](const ReceiveEvent& event) { return event.cycle < *start; });
    if (e < events.len() && events.get(e).cycle <= saturating_add(*start, 1u)) {
      const auto next = checked_add(offset, 1u);
      if (!next) return send_overflow();
      offset = *next;
      start = checked_add(offset, prepared.send_start);
      if (!start) return send_overflow();
      continue;
    }
    break;
  }

  // Extra tiles: entered no earlier than their floor and their last send.
  for (const std::uint16_t x : extra_tiles) {
    if (x >= tiles_.size()) return std::unexpected(ExchangeError::Tile{x});
    const TileProgramSchedule& extra = tiles_[x];
    offset = std::max(offset, extra.floor());
    if (!extra.sender_rows().is_empty()) {
      offset = std::max(offset, extra.sender_rows().get(extra.sender_rows().len() - 1).end);
    }
  }

  // Receivers: behind the tile's last receive and free of conflicts.
  ScheduledReceiverWindow& window = scratch_.window;
  for (std::size_t k = 0; k < receivers.size(); ++k) {
    const std::uint16_t r = receivers[k];
    if (r >= tiles_.size()) return std::unexpected(ExchangeError::Tile{r});
    const TileProgramSchedule& tile = tiles_[r];
    const ReceiveRowTiming& row = prepared.receive_rows[k];
    const std::optional<LastReceiveState>& last = tile.last_receive();
    std::uint32_t lb = offset;
    if (last) {
      const std::optional<std::uint32_t> row_start = row.source ? row.source : row.format_start;
      if (!row_start) return std::unexpected(schedule_error("receive source timing"));
      lb = std::max(lb, saturating_sub(last->teardown, *row_start));
      if (!last->paired && row.format_start) {
        lb = std::max(lb, saturating_sub(last->payload_end, *row.format_start));
      }
      if (!row.pointer) return std::unexpected(schedule_error("receive pointer event"));
      lb = std::max(lb, saturating_sub(last->payload_end, *row.pointer));
    }
    for (;;) {
      if (auto built = scheduled_receive_window_into(row, lb, payload, last, window); !built) {
        return std::unexpected(built.error());
      }
      if (!window_conflicts(tile, window, row, last)) break;
      const auto next = checked_add(lb, 1u);
      if (!next) return std::unexpected(schedule_error("receive offset overflow"));
      lb = *next;
    }
    offset = lb;
  }
  return offset;
}

std::expected<bool, ExchangeError> PhaseProgramBuilder::transfer_is_encodable_at(
    std::uint16_t sender, std::span<const std::uint16_t> receivers,
    const PreparedTransfer& prepared, std::uint32_t offset, std::uint32_t payload) {
  if (staged_ && staged_->matches(sender, receivers, prepared.plan, offset, payload)) {
    return true;
  }
  if (validation_budget_) {
    std::uint64_t work = tile_work(tiles_[sender]);
    for (const std::uint16_t r : receivers) work = saturating_add(work, tile_work(tiles_[r]));
    if (!charge_budget(*validation_budget_, work)) {
      return std::unexpected(ExchangeError::ValidationBudgetExceeded{});
    }
  }
  staged_.reset();

  auto staged = prepare_transfer_at(sender, receivers, prepared, offset, payload, true);
  if (!staged) {
    if (staged.error().is_alignment_failure()) return false;
    return std::unexpected(staged.error());
  }
  staged_ = StagedTransfer{
      .receivers = std::vector<std::uint16_t>(receivers.begin(), receivers.end()),
      .plan = prepared.plan,
      .tiles = std::move(*staged),
      .offset = offset,
      .payload = payload,
      .sender = sender,
  };
  return true;
}

}  // namespace qel_exchange
