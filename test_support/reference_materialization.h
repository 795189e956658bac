/*
 * Replays a given order of exchange transfers into a schedule, one transfer at a time. Each is
 * routed into rows, timed, pushed to an offset clear of port and memory conflicts, then appended
 * to the builder and recorded in the memory windows, activities, port clocks and placements that
 * later transfers are tested against. The outer function checks that the order respects the
 * predecessors and turns their completion cycles into the ready time of the next append. The
 * schedule and the port owners are shared by all appends of a run, so the result depends on the
 * order. The first error ends the run and the partly filled schedule is dropped.
 */
#pragma once

// The materialization stated directly, in one long append, rule after rule;
// kept as the oracle of the differential test that holds the materialization
// against it.

#include <algorithm>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "qel_codegen/exchange/materialized_schedule.h"
#include "qel_exchange/plan_rows.h"
#include "qel_exchange/row_timing.h"
#include "qel_support/assert.h"
#include "qel_support/checked.h"

namespace qel_codegen::exchange::reference {

using qel_exchange::ExchangeError;

// Both loopback checks of step 4 fail with this one text, so a caller cannot tell from the message
// which of them fired.
inline constexpr std::string_view kLoopbackText =
    "multicast loopback requires separate source and destination memory elements";

inline ExchangeLoweringError wrap(ExchangeError error) {
  return ExchangeLoweringError::exchange(error);
}

// Places transfer `index` no earlier than offset `ready` and returns its completion cycle.
// `owners` needs an entry for each tile of the schedule. `incremental` selects which of the
// builder's two offset searches runs; the other steps are the same. Nothing is rolled back on an
// error, and step 15 can still fail after the builder has taken the transfer, so a schedule that
// saw an error must not be used further.
inline std::expected<std::uint32_t, ExchangeLoweringError> reference_append(
    MaterializedSchedule& schedule, const qel_exchange::Topology& topology,
    std::span<const PendingTransfer> transfers, std::span<const std::uint32_t> incoming_bases,
    std::span<const std::uint64_t> receive_counts, std::size_t index, std::uint32_t ready,
    bool incremental, std::span<TilePortOwners> owners) {
  // 1. Preconditions.
  QEL_ASSERT(index < transfers.size(), "materialized transfer index is below the transfer count");
  const PendingTransfer& t = transfers[index];
  // The port clocks set the tile range; memory, activities and owners are indexed by the same tile
  // numbers without a check of their own.
  const std::size_t tile_count = schedule.port_free.size();
  QEL_ASSERT(t.source < tile_count, "materialized transfer source is below the tile count");
  QEL_ASSERT(!schedule.placements[index].has_value(), "materialized transfer is not placed yet");

  // 2. Anchor: the endpoint whose port clock is latest (lowest tile among
  // equals); a later ready time makes the source the anchor.
  std::uint16_t anchor = t.source;
  std::uint32_t anchor_clock = schedule.port_free[t.source].send;
  // With source 5 and destination 3 both at clock 100, the tie goes to tile 3. A ready time of 101
  // then hands the anchor back to tile 5, while a ready time of 100 leaves it at 3.
  const auto consider = [&](std::uint16_t tile, std::uint32_t clock) {
    if (clock > anchor_clock || (clock == anchor_clock && tile < anchor)) {
      anchor = tile;
      anchor_clock = clock;
    }
  };
  if (t.paired) {
    QEL_ASSERT(*t.paired < tile_count, "materialized transfer partner is below the tile count");
    consider(*t.paired, schedule.port_free[*t.paired].send);
  }
  for (const auto& [tile, address] : t.destinations) {
    QEL_ASSERT(tile < tile_count, "materialized transfer destination is below the tile count");
    consider(tile, schedule.port_free[tile].receive);
  }
  if (ready > anchor_clock) anchor = t.source;
  // A tile has separate send and receive owners, so the side has to be known before the lookup. A
  // source that is also a destination counts as sending. The owner is read now because step 17
  // overwrites it with this transfer.
  const bool anchor_sends = anchor == t.source || (t.paired && anchor == *t.paired);
  const std::optional<std::size_t> previous =
      anchor_sends ? owners[anchor].last_send : owners[anchor].last_receive;

  // 3. Source payload.
  QEL_ASSERT(!t.source_addresses.empty(), "materialized transfer has a source address");
  // Zero words give the same error as an empty element list, so the steps below can rely on a
  // payload of at least one word.
  if (t.source_elements.empty() || t.words == 0) {
    return std::unexpected(ExchangeLoweringError::unaligned_payload());
  }

  // 4. Loopback into the source's own memory elements.
  if (t.destinations.size() == 1 && t.destinations[0].first == t.source) {
    return std::unexpected(ExchangeLoweringError::invariant(std::string(kLoopbackText)));
  }
  // Among several destinations the source may appear itself, as long as none of the elements it
  // would write is one it reads. A lone destination equal to the source is refused above whatever
  // its address. The binary search needs `source_elements` sorted.
  if (t.destinations.size() >= 2) {
    for (const auto& [tile, address] : t.destinations) {
      if (tile != t.source) continue;
      for (const ExchangeMemoryElement& element : effective_memory_elements(address, t.words)) {
        if (std::binary_search(t.source_elements.begin(), t.source_elements.end(), element)) {
          return std::unexpected(ExchangeLoweringError::invariant(std::string(kLoopbackText)));
        }
      }
    }
  }

  // 5. Receivers in destination order.
  std::vector<std::uint16_t> receivers;
  // Position k here stays position k in the plan's receivers and in the timing vectors; the later
  // steps pair them with `t.destinations` by index alone.
  receivers.reserve(t.destinations.size());
  for (const auto& [tile, address] : t.destinations) receivers.push_back(tile);

  // 6. Item count.
  const bool paired_width = t.width == ExchangeItemWidth::Paired64;
  if (paired_width && t.words % 2 != 0) {
    return std::unexpected(ExchangeLoweringError::unaligned_payload());
  }
  // The numeric value of the width is the shift count, so renumbering the enumerators would change
  // the item counts. A shift drops remainders silently, which is why odd paired payloads are
  // refused first.
  const std::uint32_t items = t.words >> static_cast<std::uint32_t>(t.width);

  // 7. Route.
  std::vector<std::uint16_t> extra_tiles;
  qel_exchange::MulticastPlan plan;
  bool point_to_point = false;
  if (paired_width) {
    // The partner given to the builder comes from the topology, while the anchor, the activities
    // and the port clocks use `t.paired`. The two have to name the same tile.
    auto partner = qel_exchange::paired_logical(topology, t.source);
    if (!partner) return std::unexpected(wrap(partner.error()));
    auto rows = topology.paired_multicast(t.source, receivers, items);
    if (!rows) return std::unexpected(wrap(rows.error()));
    plan = std::move(*rows);
    extra_tiles.push_back(*partner);
  } else if (t.destinations.size() == 1 && receive_counts[t.destinations[0].first] == 1 &&
             incoming_bases[t.destinations[0].first] == t.destinations[0].second) {
    // Taken when the destination tile has a receive count of 1 and its incoming base equals the
    // destination address, since no pointer is written into this row. With base 0x80000, a single
    // receive at 0x80000 qualifies; one at 0x80040, or a count of 2, goes through the multicast
    // branch and gets its pointer in step 9.
    point_to_point = true;
    auto rows = topology.point_to_point(t.source, t.destinations[0].first, items);
    if (!rows) return std::unexpected(wrap(rows.error()));
    // Guards the index into the topology's own tile list, whose length is separate from the tile
    // count asserted in step 1.
    if (t.source >= topology.tiles().size()) {
      return std::unexpected(wrap(ExchangeError::Tile{t.source}));
    }
    auto receiver =
        qel_exchange::finalize_point_receiver(rows->receiver, topology.tiles()[t.source]);
    if (!receiver) return std::unexpected(wrap(receiver.error()));
    plan = qel_exchange::MulticastPlan{.receivers = {*receiver}, .sender = rows->sender};
  } else {
    auto rows = topology.multicast(t.source, receivers, items, 0);
    if (!rows) return std::unexpected(wrap(rows.error()));
    plan = std::move(*rows);
  }

  // 8. First source address into the sender row.
  if (auto patched = qel_exchange::patch_sender_address(plan.sender, t.source_addresses[0]);
      !patched) {
    return std::unexpected(wrap(patched.error()));
  }

  // 9. Receive pointers of multicast and paired rows; a point-to-point
  // receiver writes at its tile's incoming base.
  if (!point_to_point) {
    const std::size_t rows = std::min(t.destinations.size(), plan.receivers.size());
    for (std::size_t k = 0; k < rows; ++k) {
      if (auto patched =
              qel_exchange::rewrite_receive_pointer(plan.receivers[k], t.destinations[k].second);
          !patched) {
        return std::unexpected(wrap(patched.error()));
      }
    }
  }

  // 10. Timing of the rows.
  auto prepared = plan.prepare();
  // The search and the append below work from the prepared rows and not from `plan`, so both
  // address patches have to come before this step.
  if (!prepared) return std::unexpected(wrap(prepared.error()));

  // 11. Earliest offset that the builder accepts and that is free of memory
  // hazards; every pass raises the bound strictly, so the loop ends.
  std::uint32_t lb = ready;
  // With ready 100, suppose the builder offers 120 and a memory conflict asks for 20 more: the
  // candidate 140 differs from 100 and becomes the new bound. If the next pass gets 140 back
  // without a delay, the candidate equals the bound and the loop stops. The bound that leaves the
  // loop has thus been confirmed by a full pass, so step 12 can append at it directly.
  for (;;) {
    auto off = incremental ? schedule.builder.earliest_transfer_offset(
                                 t.source, extra_tiles, receivers, *prepared, items, lb)
                           : schedule.builder.earliest_transfer_offset_deferred(
                                 t.source, extra_tiles, receivers, *prepared, items, lb);
    if (!off) return std::unexpected(wrap(off.error()));
    auto timing = schedule.builder.transfer_timing_at(t.source, receivers, *prepared, *off, items);
    if (!timing) return std::unexpected(wrap(timing.error()));

    std::optional<std::uint32_t> delay;
    // Delays are all measured from the same `*off`, so the largest is taken and not the sum. The
    // move may run into other windows, which the next pass tests.
    const auto note = [&delay](std::uint32_t d) { delay = delay ? std::max(*delay, d) : d; };
    if (auto c = schedule.memory[t.source].writes.conflict_end(
            t.source_elements, timing->send_start, timing->sender_end)) {
      // A conflict that ends at 150 against a send starting at 130 gives a delay of 20. Saturation
      // turns an end before the start into 0 instead of a huge wrapped value.
      note(qel_support::saturating_sub(*c, timing->send_start));
    }
    const std::size_t windows = std::min(
        {t.destinations.size(), timing->pointer_cycles.size(), timing->window_ends.size()});
    for (std::size_t i = 0; i < windows; ++i) {
      // The result is used as a delay added to `*off`, not as an absolute offset, despite the name
      // of the method.
      if (auto d = schedule.memory_safe_transfer_offset(
              t.destinations[i].first, t.destinations[i].second, t.words, timing->pointer_cycles[i],
              timing->window_ends[i])) {
        note(*d);
      }
    }
    std::uint32_t candidate = *off;
    if (delay) {
      auto moved = qel_support::checked_add(*off, *delay);
      // A wrapped sum would be a small offset, which would lower the bound and break the argument
      // that the loop ends.
      if (!moved) return std::unexpected(ExchangeLoweringError::overflow());
      candidate = *moved;
    }
    if (candidate == lb) break;
    lb = candidate;
  }

  // 12. Commit.
  auto timing =
      schedule.builder.append_transfer_at(t.source, extra_tiles, receivers, *prepared, lb, items);
  if (!timing) return std::unexpected(wrap(timing.error()));

  // 13. Completion.
  std::uint32_t completion = timing->send_end;
  // Completion is the later of the send end and the last payload end: a send end of 200 with
  // payload ends 210 and 205 gives 210. Successors receive it as a lower bound for their ready
  // time. The sender and window ends are left out; memory conflicts up to those cycles are found
  // through the windows of step 14.
  for (std::uint32_t payload_end : timing->payload_ends)
    completion = std::max(completion, payload_end);

  // 14. Memory windows.
  schedule.memory[t.source].reads.record(t.source_elements, timing->send_start, timing->sender_end);
  {
    // Records the same span, from pointer cycle to window end, that step 11 tests, so that later
    // transfers see this one as a hazard.
    const std::size_t windows = std::min(
        {t.destinations.size(), timing->pointer_cycles.size(), timing->window_ends.size()});
    for (std::size_t i = 0; i < windows; ++i) {
      const auto& [tile, address] = t.destinations[i];
      schedule.memory[tile].writes.record(effective_memory_elements(address, t.words),
                                          timing->pointer_cycles[i], timing->window_ends[i]);
    }
  }

  // 15. Activities carry the index in 32 bits.
  if (index > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(ExchangeLoweringError::overflow());
  }
  const auto transfer = static_cast<std::uint32_t>(index);
  const auto destination_count = static_cast<std::uint16_t>(t.destinations.size());
  const std::uint32_t first_source = t.source_addresses[0];

  // 16. Activities.
  schedule.activities[t.source].push_back(ExchangeActivity{
      .transfer = transfer,
      .start = timing->send_start,
      .bus_end = timing->send_end,
      .end = timing->sender_end,
      .address = first_source,
      .words = t.words,
      .receivers = destination_count,
      .kind = ExchangeActivityKind::Send,
      .width = t.width,
  });
  if (t.paired) {
    // The partner's bus end is the sender end, not the send end as for the source, in line with
    // its port clock in step 17, which is also held until the sender end.
    schedule.activities[*t.paired].push_back(ExchangeActivity{
        .transfer = transfer,
        .start = timing->send_start,
        .bus_end = timing->sender_end,
        .end = timing->sender_end,
        .address = first_source,
        .words = t.words,
        .receivers = destination_count,
        .kind = ExchangeActivityKind::PartnerBusy,
        .width = t.width,
    });
  }
  {
    // The payload ends join the minimum here because each receive activity reads them as well.
    const std::size_t windows = std::min({t.destinations.size(), timing->pointer_cycles.size(),
                                          timing->payload_ends.size(), timing->window_ends.size()});
    for (std::size_t i = 0; i < windows; ++i) {
      const auto& [tile, address] = t.destinations[i];
      schedule.activities[tile].push_back(ExchangeActivity{
          .transfer = transfer,
          .start = timing->pointer_cycles[i],
          .bus_end = timing->payload_ends[i],
          .end = timing->window_ends[i],
          .address = address,
          .words = t.words,
          .receivers = destination_count,
          .kind = ExchangeActivityKind::Receive,
          .width = t.width,
      });
    }
  }

  // 17. Port clocks and owners.
  schedule.port_free[t.source].send = timing->send_end;
  if (t.paired) {
    schedule.port_free[*t.paired].send = timing->sender_end;
    owners[*t.paired].last_send = index;
  }
  {
    const std::size_t windows = std::min(t.destinations.size(), timing->payload_ends.size());
    for (std::size_t i = 0; i < windows; ++i) {
      // The clock is assigned, not raised to a maximum; it relies on the builder having placed
      // this receive after the earlier ones on the port.
      schedule.port_free[t.destinations[i].first].receive = timing->payload_ends[i];
    }
  }
  owners[t.source].last_send = index;
  for (const auto& [tile, address] : t.destinations) owners[tile].last_receive = index;

  // 18. Placement.
  schedule.order.push_back(index);
  // `previous` is the owner saved in step 2, by now replaced in `owners`. Filling the placement is
  // also what makes the assertion in step 1 stop a second append of this index.
  schedule.placements[index] = TransferPlacement{
      .previous = previous, .start = timing->send_start, .end = completion, .anchor = anchor};
  return completion;
}

// Builds a whole schedule from `order`, which must list each transfer once and after its
// predecessors. The bases and receive counts are indexed by destination tile.
inline std::expected<MaterializedSchedule, ExchangeLoweringError>
reference_materialize_schedule_order(const qel_exchange::Topology& topology,
                                     const SchedulingProblem& problem,
                                     std::span<const std::uint32_t> incoming_bases,
                                     std::span<const std::uint64_t> receive_counts,
                                     std::span<const std::size_t> order, bool incremental) {
  const std::span<const PendingTransfer> transfers = problem.transfers;
  // Equal length, together with the range and duplicate checks in the loop, makes the order a
  // permutation. A wrong length is reported as overflow, a bad entry as an invariant error.
  if (order.size() != transfers.size()) return std::unexpected(ExchangeLoweringError::overflow());

  MaterializedSchedule schedule = MaterializedSchedule::create(problem.tile_count, transfers);
  std::vector<TilePortOwners> owners(problem.tile_count);
  std::vector<bool> placed(transfers.size(), false);
  std::vector<std::uint32_t> completions(transfers.size(), 0);

  for (const std::size_t w : order) {
    const auto not_topological = [] {
      return std::unexpected(
          ExchangeLoweringError::invariant("exchange order is not a topological permutation"));
    };
    if (w >= transfers.size() || placed[w]) return not_topological();
    std::uint32_t ready = 0;
    // Two predecessors completing at 120 and 150 give a ready time of 150; a transfer without
    // predecessors starts from 0. The `placed` test comes first because an unplaced transfer still
    // has completion 0, which would pass as no constraint.
    for (const std::size_t p : problem.predecessors[w]) {
      if (!placed[p]) return not_topological();
      ready = std::max(ready, completions[p]);
    }
    auto completion = reference_append(schedule, topology, transfers, incoming_bases,
                                       receive_counts, w, ready, incremental, owners);
    if (!completion) return std::unexpected(std::move(completion.error()));
    // Marked after the append, so a transfer that names itself as predecessor is refused as not
    // topological.
    placed[w] = true;
    completions[w] = *completion;
  }

  schedule.finish_horizon();
  // Just the error of `finish` is looked at here; the caller gets the schedule itself, not the
  // returned programs.
  if (auto programs = schedule.builder.finish(); !programs) {
    return std::unexpected(wrap(programs.error()));
  }
  return schedule;
}

}  // namespace qel_codegen::exchange::reference
