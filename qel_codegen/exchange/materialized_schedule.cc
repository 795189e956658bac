#include "qel_codegen/exchange/materialized_schedule.h"

#include <algorithm>
#include <initializer_list>
#include <limits>

#include <fmt/format.h>

#include "qel_exchange/instruction_word.h"
#include "qel_exchange/plan_rows.h"
#include "qel_exchange/row_timing.h"
#include "qel_support/assert.h"
#include "qel_support/checked.h"

namespace qel_codegen::exchange {

namespace {

using qel_exchange::ExchangeError;

constexpr std::uint64_t kMinimumValidationBudget = 0x20000000;
constexpr std::string_view kLoopbackText =
    "multicast loopback requires separate source and destination memory elements";

ExchangeLoweringError wrap(ExchangeError error) { return ExchangeLoweringError::exchange(error); }

}  // namespace

std::string debug(ExchangeActivityKind kind) {
  switch (kind) {
    case ExchangeActivityKind::Send:
      return "Send";
    case ExchangeActivityKind::Receive:
      return "Receive";
    case ExchangeActivityKind::PartnerBusy:
      return "PartnerBusy";
  }
  QEL_ASSERT(false, "exchange activity kind is one of its variants");
  return {};
}

std::string debug(const ExchangeActivity& activity) {
  return fmt::format(
      "ExchangeActivity {{ transfer: {}, start: {}, bus_end: {}, end: {}, address: {}, words: {}, "
      "receivers: {}, kind: {}, width: {} }}",
      activity.transfer, activity.start, activity.bus_end, activity.end, activity.address,
      activity.words, activity.receivers, debug(activity.kind), debug(activity.width));
}

std::uint64_t validation_budget(std::uint16_t tile_count,
                                std::span<const PendingTransfer> transfers) {
  std::vector<std::uint64_t> sends(tile_count, 0);
  std::vector<std::uint64_t> receives(tile_count, 0);
  for (const PendingTransfer& t : transfers) {
    QEL_ASSERT(t.source < tile_count, "materialized transfer source is below the tile count");
    sends[t.source] += 1;
    for (const auto& [tile, address] : t.destinations) {
      QEL_ASSERT(tile < tile_count, "materialized transfer destination is below the tile count");
      receives[tile] += 1;
    }
  }
  using qel_support::saturating_add;
  using qel_support::saturating_mul;
  std::uint64_t sum = 0;
  for (std::size_t tile = 0; tile < tile_count; ++tile) {
    const std::uint64_t s = sends[tile];
    const std::uint64_t r = receives[tile];
    const std::uint64_t weight =
        saturating_add(saturating_add(s, saturating_mul<std::uint64_t>(3, r)), std::uint64_t{1});
    sum = saturating_add(sum, saturating_mul(saturating_add(s, r), weight));
  }
  return std::max(saturating_mul<std::uint64_t>(sum, 4), kMinimumValidationBudget);
}

namespace {

// Each tile's activities once every transfer is placed: its sends, the sends
// it lends its port to and its receives. Reserved up front, the lists hold
// no growth slack, which on large phases is a good part of a run's memory.
std::vector<std::vector<ExchangeActivity>> reserved_activities(
    std::uint16_t tile_count, std::span<const PendingTransfer> transfers) {
  std::vector<std::size_t> counts(tile_count, 0);
  for (const PendingTransfer& t : transfers) {
    t.for_each_endpoint([&](std::uint16_t tile, EndpointSide) {
      if (tile < tile_count) ++counts[tile];
    });
  }
  std::vector<std::vector<ExchangeActivity>> activities(tile_count);
  for (std::size_t tile = 0; tile < tile_count; ++tile) activities[tile].reserve(counts[tile]);
  return activities;
}

}  // namespace

MaterializedSchedule MaterializedSchedule::create(std::uint16_t tile_count,
                                                  std::span<const PendingTransfer> transfers) {
  const std::uint64_t budget = validation_budget(tile_count, transfers);
  return MaterializedSchedule{
      .builder =
          qel_exchange::PhaseProgramBuilder::create(tile_count).with_validation_budget(budget),
      .port_free = std::vector<PortClocks>(tile_count),
      .memory = std::vector<TileMemorySchedule>(tile_count),
      .activities = reserved_activities(tile_count, transfers),
      .order = {},
      .placements = std::vector<std::optional<TransferPlacement>>(transfers.size()),
      .horizon = 0,
      .checked_programs = std::nullopt,
  };
}

std::optional<std::uint32_t> MaterializedSchedule::memory_safe_transfer_offset(
    std::uint16_t tile, std::uint32_t address, std::uint32_t words, std::uint32_t start,
    std::uint32_t end) const {
  const std::optional<std::uint32_t> conflict =
      memory[tile].reads.span_conflict_end(address, words, start, end);
  if (!conflict) return std::nullopt;
  return qel_support::saturating_sub(*conflict, start);
}

namespace {

// The endpoint whose port clock bounded a placement, and the transfer that
// last used that port before it.
struct Anchor {
  std::uint16_t tile = 0;
  std::optional<std::size_t> previous;
};

// The endpoint whose port clock is latest (lowest tile among equals); a
// later ready time makes the source the anchor. Reads the owners before
// this transfer updates them.
Anchor placement_anchor(const PendingTransfer& t, std::uint32_t ready,
                        std::span<const PortClocks> port_free,
                        std::span<const TilePortOwners> owners) {
  const std::size_t tile_count = port_free.size();
  std::uint16_t anchor = t.source;
  std::uint32_t anchor_clock = port_free[t.source].send;
  const auto consider = [&](std::uint16_t tile, std::uint32_t clock) {
    if (clock > anchor_clock || (clock == anchor_clock && tile < anchor)) {
      anchor = tile;
      anchor_clock = clock;
    }
  };
  if (t.paired) {
    QEL_ASSERT(*t.paired < tile_count, "materialized transfer partner is below the tile count");
    consider(*t.paired, port_free[*t.paired].send);
  }
  for (const auto& [tile, address] : t.destinations) {
    QEL_ASSERT(tile < tile_count, "materialized transfer destination is below the tile count");
    consider(tile, port_free[tile].receive);
  }
  if (ready > anchor_clock) anchor = t.source;
  const bool anchor_sends = anchor == t.source || (t.paired && anchor == *t.paired);
  return Anchor{.tile = anchor,
                .previous = anchor_sends ? owners[anchor].last_send : owners[anchor].last_receive};
}

// A payload the rows can carry, and no destination on the source tile that
// writes what the transfer reads.
std::expected<void, ExchangeLoweringError> check_payload_and_loopback(const PendingTransfer& t) {
  QEL_ASSERT(!t.source_addresses.empty(), "materialized transfer has a source address");
  if (t.source_elements.empty() || t.words == 0) {
    return std::unexpected(ExchangeLoweringError::unaligned_payload());
  }
  if (t.destinations.size() == 1 && t.destinations[0].first == t.source) {
    return std::unexpected(ExchangeLoweringError::invariant(std::string(kLoopbackText)));
  }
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
  if (t.width == ExchangeItemWidth::Paired64 && t.words % 2 != 0) {
    return std::unexpected(ExchangeLoweringError::unaligned_payload());
  }
  return {};
}

// The rows of one transfer, addressed and timed, with the tiles that take
// part in the send without rows of their own.
struct RoutedTransfer {
  std::vector<std::uint16_t> receivers;  // destination tiles in destination order
  std::vector<std::uint16_t> extra_tiles;
  qel_exchange::PreparedTransfer prepared;
  std::uint32_t items = 0;
};

// The rows a route chose, and whether they are point-to-point rows, whose
// receiver keeps the pointer of its row.
struct RouteRows {
  qel_exchange::MulticastPlan plan;
  bool point_to_point = false;
};

// Paired, point-to-point or multicast rows for the transfer: point-to-point
// only for a lone Word32 destination that receives nothing else and writes
// at its tile's incoming base.
std::expected<RouteRows, ExchangeError> route_rows(const qel_exchange::Topology& topology,
                                                   const PendingTransfer& t,
                                                   std::span<const std::uint16_t> receivers,
                                                   std::uint32_t items,
                                                   std::span<const std::uint32_t> incoming_bases,
                                                   std::span<const std::uint64_t> receive_counts,
                                                   std::vector<std::uint16_t>& extra_tiles) {
  if (t.width == ExchangeItemWidth::Paired64) {
    auto partner = qel_exchange::paired_logical(topology, t.source);
    if (!partner) return std::unexpected(partner.error());
    auto rows = topology.paired_multicast(t.source, receivers, items);
    if (!rows) return std::unexpected(rows.error());
    extra_tiles.push_back(*partner);
    return RouteRows{.plan = std::move(*rows), .point_to_point = false};
  }
  if (t.destinations.size() == 1 && receive_counts[t.destinations[0].first] == 1 &&
      incoming_bases[t.destinations[0].first] == t.destinations[0].second) {
    auto rows = topology.point_to_point(t.source, t.destinations[0].first, items);
    if (!rows) return std::unexpected(rows.error());
    if (t.source >= topology.tiles().size()) return std::unexpected(ExchangeError::Tile{t.source});
    auto receiver =
        qel_exchange::finalize_point_receiver(rows->receiver, topology.tiles()[t.source]);
    if (!receiver) return std::unexpected(receiver.error());
    return RouteRows{
        .plan = qel_exchange::MulticastPlan{.receivers = {*receiver}, .sender = rows->sender},
        .point_to_point = true};
  }
  auto rows = topology.multicast(t.source, receivers, items, 0);
  if (!rows) return std::unexpected(rows.error());
  return RouteRows{.plan = std::move(*rows), .point_to_point = false};
}

// The routed rows with the first source address in the sender row and, for
// multicast and paired rows, every destination address in its receiver row
// (a point-to-point receiver writes at its tile's incoming base), then timed.
std::expected<RoutedTransfer, ExchangeError> routed_transfer(
    const qel_exchange::Topology& topology, const PendingTransfer& t,
    std::span<const std::uint32_t> incoming_bases, std::span<const std::uint64_t> receive_counts) {
  RoutedTransfer routed;
  routed.receivers.reserve(t.destinations.size());
  for (const auto& [tile, address] : t.destinations) routed.receivers.push_back(tile);
  routed.items = t.items();

  auto route = route_rows(topology, t, routed.receivers, routed.items, incoming_bases,
                          receive_counts, routed.extra_tiles);
  if (!route) return std::unexpected(route.error());
  auto& [plan, point_to_point] = *route;
  if (auto patched = qel_exchange::patch_sender_address(plan.sender, t.source_addresses[0]);
      !patched) {
    return std::unexpected(patched.error());
  }
  if (!point_to_point) {
    const std::size_t rows = std::min(t.destinations.size(), plan.receivers.size());
    for (std::size_t k = 0; k < rows; ++k) {
      if (auto patched =
              qel_exchange::rewrite_receive_pointer(plan.receivers[k], t.destinations[k].second);
          !patched) {
        return std::unexpected(patched.error());
      }
    }
  }
  auto prepared = plan.prepare();
  if (!prepared) return std::unexpected(prepared.error());
  routed.prepared = std::move(*prepared);
  return routed;
}

// The receive windows of a timing that the bookkeeping reads: one per
// destination that the timing has every listed kind of cycle for.
std::size_t timed_windows(const PendingTransfer& t, std::initializer_list<std::size_t> lengths) {
  return std::min(t.destinations.size(), std::min(lengths));
}

// The delay that clears the transfer's windows at `timing` of every recorded
// window of the other kind on the same memory elements; absent without a
// hazard.
std::optional<std::uint32_t> memory_hazard_delay(const MaterializedSchedule& schedule,
                                                 const PendingTransfer& t,
                                                 const qel_exchange::PhaseTransferTiming& timing) {
  const std::vector<TileMemorySchedule>& memory = schedule.memory;
  std::optional<std::uint32_t> delay;
  const auto note = [&delay](std::uint32_t d) { delay = delay ? std::max(*delay, d) : d; };
  if (auto c = memory[t.source].writes.conflict_end(t.source_elements, timing.send_start,
                                                    timing.sender_end)) {
    note(qel_support::saturating_sub(*c, timing.send_start));
  }
  const std::size_t windows =
      timed_windows(t, {timing.pointer_cycles.size(), timing.window_ends.size()});
  for (std::size_t i = 0; i < windows; ++i) {
    if (auto d = schedule.memory_safe_transfer_offset(
            t.destinations[i].first, t.destinations[i].second, t.words, timing.pointer_cycles[i],
            timing.window_ends[i])) {
      note(*d);
    }
  }
  return delay;
}

// One pass of the offset search of a placement: the offset that the
// builder gave for the bound, and the bound that the memory hazards made of
// that offset (equal to the bound when the search ends there).
struct SearchStep {
  std::uint32_t offset = 0;
  std::uint32_t bound = 0;
};

// What an offset search keeps of its passes, or the passes that an earlier
// search of the same transfer on the same tiles made, to be followed.
struct SearchGuide {
  std::vector<SearchStep>* record = nullptr;
  std::span<const SearchStep> follow;
  // Set by the search: every pass went as the followed ones did.
  bool followed = false;
};

// The earliest offset from `ready` that the builder accepts and that is free
// of memory hazards.
//
// Following passes of a deferred search made on the same committed tiles
// and memory histories, from the same ready time, gives what searching
// afresh gives. A deferred search from bound b stops at the first offset p
// >= b at which a whole pass changes nothing; a validating search from b
// runs the same passes to p (it validates nothing before) and then
// validates p, and from p a pass changes nothing, so a validating search
// from p makes the very same validations and charges, with the same
// staged candidate, and returns what the one from b returns. When it
// returns p, the hazard delay at p is the recorded one (the timing and the
// histories are the same); when a validation turned p down, the passes
// part and the search goes on by itself.
std::expected<std::uint32_t, ExchangeLoweringError> hazard_free_offset(
    MaterializedSchedule& schedule, const PendingTransfer& t, const RoutedTransfer& routed,
    std::uint32_t ready, bool incremental, SearchGuide& guide) {
  qel_exchange::PhaseProgramBuilder& builder = schedule.builder;
  // Every pass raises the bound strictly, so the loop ends.
  std::uint32_t lb = ready;
  qel_exchange::PhaseTransferTiming timing;
  bool on_path = !guide.follow.empty();
  for (std::size_t pass = 0;; ++pass) {
    const SearchStep* step = on_path && pass < guide.follow.size() ? &guide.follow[pass] : nullptr;
    const std::uint32_t from = step ? step->offset : lb;
    auto off = incremental ? builder.earliest_transfer_offset(t.source, routed.extra_tiles,
                                                              routed.receivers, routed.prepared,
                                                              routed.items, from)
                           : builder.earliest_transfer_offset_deferred(
                                 t.source, routed.extra_tiles, routed.receivers, routed.prepared,
                                 routed.items, from);
    if (!off) return std::unexpected(wrap(off.error()));
    std::uint32_t candidate = *off;
    if (step && *off == step->offset) {
      candidate = step->bound;
    } else {
      on_path = false;
      if (auto timed = builder.transfer_timing_into(t.source, routed.receivers, routed.prepared,
                                                    *off, routed.items, timing);
          !timed) {
        return std::unexpected(wrap(timed.error()));
      }
      if (const std::optional<std::uint32_t> delay = memory_hazard_delay(schedule, t, timing)) {
        auto moved = qel_support::checked_add(*off, *delay);
        if (!moved) return std::unexpected(ExchangeLoweringError::overflow());
        candidate = *moved;
      }
    }
    if (guide.record) guide.record->push_back(SearchStep{*off, candidate});
    if (candidate == lb) {
      guide.followed = on_path;
      return lb;
    }
    lb = candidate;
  }
}

// The send window on the source elements and each receive window on its
// destination's elements.
void record_memory_windows(std::span<TileMemorySchedule> memory, const PendingTransfer& t,
                           const qel_exchange::PhaseTransferTiming& timing) {
  memory[t.source].reads.record(t.source_elements, timing.send_start, timing.sender_end);
  const std::size_t windows =
      timed_windows(t, {timing.pointer_cycles.size(), timing.window_ends.size()});
  for (std::size_t i = 0; i < windows; ++i) {
    const auto& [tile, address] = t.destinations[i];
    memory[tile].writes.record_span(address, t.words, timing.pointer_cycles[i],
                                    timing.window_ends[i]);
  }
}

// Send on the source, PartnerBusy on a paired source's partner, Receive on
// each destination.
void record_activities(std::span<std::vector<ExchangeActivity>> activities, std::uint32_t transfer,
                       const PendingTransfer& t, const qel_exchange::PhaseTransferTiming& timing) {
  const ExchangeActivity common{
      .transfer = transfer,
      .address = t.source_addresses[0],
      .words = t.words,
      .receivers = static_cast<std::uint16_t>(t.destinations.size()),
      .width = t.width,
  };
  const auto activity = [&common](std::uint32_t start, std::uint32_t bus_end, std::uint32_t end,
                                  ExchangeActivityKind kind) {
    ExchangeActivity a = common;
    a.start = start;
    a.bus_end = bus_end;
    a.end = end;
    a.kind = kind;
    return a;
  };
  activities[t.source].push_back(
      activity(timing.send_start, timing.send_end, timing.sender_end, ExchangeActivityKind::Send));
  if (t.paired) {
    activities[*t.paired].push_back(activity(timing.send_start, timing.sender_end,
                                             timing.sender_end, ExchangeActivityKind::PartnerBusy));
  }
  const std::size_t windows = timed_windows(
      t, {timing.pointer_cycles.size(), timing.payload_ends.size(), timing.window_ends.size()});
  for (std::size_t i = 0; i < windows; ++i) {
    const auto& [tile, address] = t.destinations[i];
    ExchangeActivity a = activity(timing.pointer_cycles[i], timing.payload_ends[i],
                                  timing.window_ends[i], ExchangeActivityKind::Receive);
    a.address = address;
    activities[tile].push_back(a);
  }
}

// Port clocks and last users of every port the transfer used.
void advance_ports(std::span<PortClocks> port_free, std::span<TilePortOwners> owners,
                   std::size_t index, const PendingTransfer& t,
                   const qel_exchange::PhaseTransferTiming& timing) {
  port_free[t.source].send = timing.send_end;
  if (t.paired) {
    port_free[*t.paired].send = timing.sender_end;
    owners[*t.paired].last_send = index;
  }
  const std::size_t windows = timed_windows(t, {timing.payload_ends.size()});
  for (std::size_t i = 0; i < windows; ++i) {
    port_free[t.destinations[i].first].receive = timing.payload_ends[i];
  }
  owners[t.source].last_send = index;
  for (const auto& [tile, address] : t.destinations) owners[tile].last_receive = index;
}

std::expected<std::uint32_t, ExchangeLoweringError> append_guided(
    MaterializedSchedule& schedule, const qel_exchange::Topology& topology,
    std::span<const PendingTransfer> transfers, std::span<const std::uint32_t> incoming_bases,
    std::span<const std::uint64_t> receive_counts, std::size_t index, std::uint32_t ready,
    bool incremental, std::span<TilePortOwners> owners, SearchGuide& guide) {
  qel_exchange::PhaseProgramBuilder& builder = schedule.builder;
  const std::span<PortClocks> port_free = schedule.port_free;
  const std::span<std::vector<ExchangeActivity>> activities = schedule.activities;
  std::vector<std::optional<TransferPlacement>>& placements = schedule.placements;
  QEL_ASSERT(index < transfers.size(), "materialized transfer index is below the transfer count");
  const PendingTransfer& t = transfers[index];
  QEL_ASSERT(t.source < port_free.size(), "materialized transfer source is below the tile count");
  QEL_ASSERT(!placements[index].has_value(), "materialized transfer is not placed yet");
  schedule.checked_programs.reset();

  const Anchor anchor = placement_anchor(t, ready, port_free, owners);
  if (auto checked = check_payload_and_loopback(t); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  auto routed = routed_transfer(topology, t, incoming_bases, receive_counts);
  if (!routed) return std::unexpected(wrap(routed.error()));

  auto offset = hazard_free_offset(schedule, t, *routed, ready, incremental, guide);
  if (!offset) return std::unexpected(std::move(offset.error()));
  auto timing = builder.append_transfer_at(t.source, routed->extra_tiles, routed->receivers,
                                           routed->prepared, *offset, routed->items);
  if (!timing) return std::unexpected(wrap(timing.error()));

  std::uint32_t completion = timing->send_end;
  for (std::uint32_t payload_end : timing->payload_ends)
    completion = std::max(completion, payload_end);
  record_memory_windows(schedule.memory, t, *timing);

  // Activities carry the index in 32 bits; this failure comes after the
  // commit, which the caller's dropping of the schedule makes harmless.
  if (index > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(ExchangeLoweringError::overflow());
  }
  record_activities(activities, static_cast<std::uint32_t>(index), t, *timing);
  advance_ports(port_free, owners, index, t, *timing);
  schedule.order.push_back(index);
  placements[index] = TransferPlacement{.previous = anchor.previous,
                                        .start = timing->send_start,
                                        .end = completion,
                                        .anchor = anchor.tile};
  return completion;
}

}  // namespace

std::expected<std::uint32_t, ExchangeLoweringError> MaterializedSchedule::append(
    const qel_exchange::Topology& topology, std::span<const PendingTransfer> transfers,
    std::span<const std::uint32_t> incoming_bases, std::span<const std::uint64_t> receive_counts,
    std::size_t index, std::uint32_t ready, bool incremental, std::span<TilePortOwners> owners) {
  SearchGuide alone;
  return append_guided(*this, topology, transfers, incoming_bases, receive_counts, index, ready,
                       incremental, owners, alone);
}

void MaterializedSchedule::finish_horizon() {
  horizon = builder.event_cycles();
  for (std::vector<ExchangeActivity>& list : activities) {
    std::stable_sort(
        list.begin(), list.end(),
        [](const ExchangeActivity& a, const ExchangeActivity& b) { return a.start < b.start; });
  }
}

std::expected<MaterializedSchedule, ExchangeLoweringError> materialize_schedule_order(
    const PhaseToPlace& phase, std::span<const std::size_t> order, bool incremental) {
  auto schedule = materialize_checked_schedule_order(phase, order, incremental);
  if (schedule) schedule->checked_programs.reset();
  return schedule;
}

std::expected<MaterializedSchedule, ExchangeLoweringError> materialize_schedule_order(
    const qel_exchange::Topology& topology, const SchedulingProblem& problem,
    std::span<const std::uint32_t> incoming_bases, std::span<const std::uint64_t> receive_counts,
    std::span<const std::size_t> order, bool incremental) {
  return materialize_schedule_order(PhaseToPlace{topology, problem, incoming_bases, receive_counts},
                                    order, incremental);
}

namespace {

// The searches of a deferred materialization of an order, in placement
// order: per transfer its ready time (kept only for a transfer with
// predecessors; the others are ready at 0 in every pass) and the passes of
// its search but the last. The last pass ends the search because its bound
// is the one it started from, and its offset lies between the two, so it
// is (b, b) for the bound b of the pass before (or the ready time).
class DeferredSearches {
 public:
  // A search of more passes than a count can hold is not kept; the
  // validated pass searches afresh for that transfer.
  static constexpr std::uint8_t kNotKept = 0xFF;

  explicit DeferredSearches(std::size_t transfers) {
    ready_.reserve(transfers);
    counts_.reserve(transfers);
    steps_.reserve(transfers);
  }

  void add(bool has_predecessors, std::uint32_t ready, std::span<const SearchStep> passes) {
    if (has_predecessors) ready_.push_back(ready);
    const std::size_t kept = passes.size() - 1;
    if (kept >= kNotKept) {
      counts_.push_back(kNotKept);
      return;
    }
    counts_.push_back(static_cast<std::uint8_t>(kept));
    steps_.insert(steps_.end(), passes.begin(), passes.end() - 1);
  }

  // The next transfer's ready time and, into `passes`, its passes; none
  // when they were not kept.
  std::uint32_t take(bool has_predecessors, std::vector<SearchStep>& passes) {
    QEL_ASSERT(next_count_ < counts_.size(), "every placement of the order was recorded");
    const std::uint32_t ready = has_predecessors ? ready_[next_ready_++] : 0;
    const std::uint8_t count = counts_[next_count_++];
    passes.clear();
    if (count == kNotKept) return ready;
    std::uint32_t bound = ready;
    for (std::uint8_t k = 0; k < count; ++k) {
      passes.push_back(steps_[next_step_++]);
      bound = passes.back().bound;
    }
    passes.push_back(SearchStep{bound, bound});
    return ready;
  }

  // Gives the storage back before the check of the validated pass, whose
  // programs come on top of its whole schedule.
  void release() { *this = DeferredSearches(0); }

 private:
  std::vector<std::uint32_t> ready_;
  std::vector<std::uint8_t> counts_;
  std::vector<SearchStep> steps_;
  std::size_t next_ready_ = 0;
  std::size_t next_count_ = 0;
  std::size_t next_step_ = 0;
};

// The ready time of transfer `w` as the next of an order: the latest
// completion of its predecessors; absent when `w` is out of range, already
// placed or has a predecessor that is not.
std::optional<std::uint32_t> ready_in_order(const SchedulingProblem& problem,
                                            const std::vector<bool>& placed,
                                            std::span<const std::uint32_t> completions,
                                            std::size_t w) {
  if (w >= problem.transfers.size() || placed[w]) return std::nullopt;
  std::uint32_t ready = 0;
  for (const std::size_t p : problem.predecessors[w]) {
    if (!placed[p]) return std::nullopt;
    ready = std::max(ready, completions[p]);
  }
  return ready;
}

// Places the order; a deferred one records its searches into `record`, a
// validating one follows `follow` (the searches of a deferred one of the
// same order) for every transfer whose tiles nothing has set apart yet.
//
// A tile is set apart once a transfer touching it (as source, partner or
// destination) is placed other than the followed searches placed it. Until
// then its committed schedule and both its memory histories hold the same
// placements in the same order as they did at this point of the deferred
// pass, so they are the same; a transfer whose tiles are all
// untouched in that sense and whose ready time is the recorded one meets
// exactly the state its deferred search met.
std::expected<MaterializedSchedule, ExchangeLoweringError> materialize_order(
    const PhaseToPlace& phase, std::span<const std::size_t> order, bool incremental,
    DeferredSearches* record, DeferredSearches* follow) {
  const SchedulingProblem& problem = phase.problem;
  const std::span<const PendingTransfer> transfers = problem.transfers;
  if (order.size() != transfers.size()) return std::unexpected(ExchangeLoweringError::overflow());

  MaterializedSchedule schedule = MaterializedSchedule::create(problem.tile_count, transfers);
  std::vector<TilePortOwners> owners(problem.tile_count);
  std::vector<bool> placed(transfers.size(), false);
  std::vector<std::uint32_t> completions(transfers.size(), 0);
  std::vector<bool> set_apart(follow ? problem.tile_count : 0, false);
  std::vector<SearchStep> passes;

  for (const std::size_t w : order) {
    const std::optional<std::uint32_t> ready_time = ready_in_order(problem, placed, completions, w);
    if (!ready_time) {
      return std::unexpected(
          ExchangeLoweringError::invariant("exchange order is not a topological permutation"));
    }
    const std::uint32_t ready = *ready_time;

    const PendingTransfer& t = transfers[w];
    SearchGuide guide;
    if (record) {
      passes.clear();
      guide.record = &passes;
    }
    bool untouched = false;
    if (follow) {
      untouched =
          follow->take(!problem.predecessors[w].empty(), passes) == ready && !passes.empty();
      t.for_each_pressure_resource(
          [&](std::uint16_t tile) { untouched = untouched && !set_apart[tile]; });
      if (untouched) guide.follow = passes;
    }

    auto completion = append_guided(schedule, phase.topology, transfers, phase.incoming_bases,
                                    phase.receive_counts, w, ready, incremental, owners, guide);
    if (!completion) return std::unexpected(std::move(completion.error()));
    placed[w] = true;
    completions[w] = *completion;
    if (record) record->add(!problem.predecessors[w].empty(), ready, passes);
    if (follow && !(untouched && guide.followed)) {
      t.for_each_pressure_resource([&](std::uint16_t tile) { set_apart[tile] = true; });
    }
  }

  if (follow) follow->release();

  schedule.finish_horizon();
  auto programs = schedule.builder.finish();
  if (!programs) return std::unexpected(wrap(programs.error()));
  schedule.checked_programs = std::move(*programs);
  return schedule;
}

}  // namespace

std::expected<MaterializedSchedule, ExchangeLoweringError> materialize_checked_schedule_order(
    const PhaseToPlace& phase, std::span<const std::size_t> order, bool incremental) {
  return materialize_order(phase, order, incremental, nullptr, nullptr);
}

std::expected<MaterializedSchedule, ExchangeLoweringError> materialize_schedule_order_with_retry(
    const PhaseToPlace& phase, std::span<const std::size_t> order) {
  DeferredSearches searches(order.size());
  auto schedule = materialize_order(phase, order, /*incremental=*/false, &searches, nullptr);
  if (schedule) return schedule;
  const auto* wrapped = schedule.error().get_if<ExchangeLoweringError::Exchange>();
  if (wrapped == nullptr || !wrapped->error.is_alignment_failure()) return schedule;
  return materialize_order(phase, order, /*incremental=*/true, nullptr, &searches);
}

}  // namespace qel_codegen::exchange
