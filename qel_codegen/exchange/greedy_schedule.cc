/*
 * Builds an exchange schedule by list scheduling: of the transfers whose predecessors are all
 * placed, the best ranked goes next. Scores in the main heap may go stale as placements occupy
 * ports and lower loads, so the top is scored afresh before use and sinks back if it changed.
 * Placing a transfer can release its successors into the same heap. Transfers that are ready from
 * the start and have equal endpoints queue in groups, each with one entry in the heap. A finished
 * schedule whose programs fail on alignment is built again from scratch with incremental
 * validation.
 */
#include "qel_codegen/exchange/greedy_schedule.h"

#include <algorithm>
#include <bit>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <tuple>
#include <utility>

#include "qel_support/assert.h"
#include "qel_support/checked.h"
#include "qel_support/event_log.h"
#include "qel_support/monotonic_clock.h"

namespace qel_codegen::exchange {

namespace {

namespace event_log = qel_support::event_log;

constexpr std::string_view kTarget = "qel_codegen::exchange";
constexpr std::size_t kRebuildMinimumHeap = 128;

std::uint16_t receivers_of(const PendingTransfer& t) {
  // Without this check the cast would wrap: 65536 destinations would count as 0 receivers.
  QEL_ASSERT(t.destinations.size() <= std::numeric_limits<std::uint16_t>::max(),
             "receivers fit tile count");
  return static_cast<std::uint16_t>(t.destinations.size());
}

// Calls `visit(load entry)` for every endpoint resource of the transfer:
// source and partner on the send side, each destination on the receive side.
template <typename Visit>
void for_each_resource(const PendingTransfer& t, bool per_port, Visit&& visit) {
  t.for_each_endpoint([&](std::uint16_t tile, EndpointSide side) {
    // Per port, the send and receive sides of a tile are separate entries; otherwise both count
    // towards the single entry of the tile.
    visit(per_port ? endpoint_port(tile, side) : std::size_t{tile});
  });
}

using GroupKey =
    std::tuple<std::uint16_t, std::optional<std::uint16_t>, std::vector<std::uint16_t>>;

// The duration is not part of the key: transfers of different length share a group as long as
// their tiles are the same.
GroupKey group_key(const PendingTransfer& t) { return {t.source, t.paired, t.destination_tiles()}; }

}  // namespace

// Ranks by earliest ready time, then higher pressure, more receivers, longer duration, lower
// source and lower index. Swapped operands mark the fields where less is better: ready 3 against
// ready 8 compares 8 with 3 and comes out greater. The index comes last so that two different
// transfers never tie.
std::strong_ordering operator<=>(const ReadyTransfer& a, const ReadyTransfer& b) {
  // Greater means served first.
  if (a.ready != b.ready) return b.ready <=> a.ready;
  if (a.pressure != b.pressure) return a.pressure <=> b.pressure;
  if (a.receivers != b.receivers) return a.receivers <=> b.receivers;
  if (a.duration != b.duration) return a.duration <=> b.duration;
  if (a.source != b.source) return b.source <=> a.source;
  return b.transfer <=> a.transfer;
}

// Priorities 0 and 1 depend on the transfers, the others are fixed. With a transfer of several
// destinations, 0, 1 and 3 all give {false, true}; with single destinations only, 0 equals 4 and 1
// gives {false, false}. An empty list counts as single destinations, since all_of is true for it.
GreedyMode greedy_mode(std::uint32_t priority, std::span<const PendingTransfer> transfers) {
  const bool single_destinations =
      std::all_of(transfers.begin(), transfers.end(),
                  [](const PendingTransfer& t) { return t.destinations.size() == 1; });
  switch (priority) {
    case 0:
      return single_destinations ? GreedyMode{true, true} : GreedyMode{false, true};
    case 1:
      return GreedyMode{false, !single_destinations};
    case 2:
      return GreedyMode{true, false};
    case 3:
      return GreedyMode{false, true};
    case 4:
      return GreedyMode{true, true};
    default:
      QEL_ASSERT(false, "greedy list scheduling takes priorities 0 to 4");
      return {};
  }
}

// Weighs repeated sifting, about log2 of the size per stale top, against one linear rebuild. For
// 1024 entries log2 is 10, so 25 stale tops give 1000 and keep sifting, while 26 give 1040 and
// rebuild. The saturating products keep a huge count from wrapping to a small one.
bool stale_heap_needs_rebuild(std::size_t heap_size, std::uint64_t stale_observations) {
  if (heap_size < kRebuildMinimumHeap) return false;
  const std::uint64_t log2 = std::bit_width(heap_size) - 1;
  const std::uint64_t work = qel_support::saturating_mul<std::uint64_t>(
      qel_support::saturating_mul<std::uint64_t>(4, stale_observations), log2);
  return work >= heap_size;
}

// The order of the steps matters: score() reads loads_ and ready_times_, so both must be filled
// before the first entry is scored.
TransferScheduler::TransferScheduler(const SchedulingProblem& problem, GreedyMode mode)
    : problem_(problem), mode_(mode) {
  const std::span<const PendingTransfer> transfers = problem.transfers;
  if (mode.per_port) {
    // Two entries per tile, one for each side.
    loads_.assign(2 * static_cast<std::size_t>(problem.tile_count), 0);
    for (const PendingTransfer& t : transfers) {
      const std::uint64_t items = t.work_items();
      for_each_resource(t, true, [&](std::size_t entry) {
        loads_[entry] = qel_support::saturating_add(loads_[entry], items);
      });
    }
  } else {
    // A working copy, since release_placed lowers the loads while the problem stays unchanged.
    loads_ = problem.endpoint_work;
  }

  remaining_predecessors_.resize(transfers.size());
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    remaining_predecessors_[i] = problem.predecessors[i].size();
  }
  ready_times_.assign(transfers.size(), 0);
  // Transfers that become ready later keep nullopt and enter the main heap on their own.
  group_of_.assign(transfers.size(), std::nullopt);

  // Initially ready transfers with identical endpoints wait in their group;
  // only each group's best competes in the main heap.
  std::map<GroupKey, std::size_t> group_numbers;
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    if (remaining_predecessors_[i] != 0) continue;
    const ReadyTransfer entry = score(i);
    // groups_.size() is the number the next group will get. A known key ignores it and keeps its
    // own; a new key takes it, and the next line creates the group at that index.
    const auto [it, inserted] = group_numbers.try_emplace(group_key(transfers[i]), groups_.size());
    if (inserted) groups_.emplace_back();
    std::vector<ReadyTransfer>& group = groups_[it->second];
    group.push_back(entry);
    std::push_heap(group.begin(), group.end());
    group_of_[i] = it->second;
  }
  main_heap_.reserve(groups_.size());
  // Each group is itself a heap, so its front is its best. The entry is copied and stays in the
  // group until take_top pops it.
  for (const std::vector<ReadyTransfer>& group : groups_) main_heap_.push_back(group.front());
  std::make_heap(main_heap_.begin(), main_heap_.end());
}

// Sums the loads of all endpoints, the transfer's own items included: a source at 10 and
// destinations at 4 and 6 give 20.
std::uint64_t TransferScheduler::pressure_of(const PendingTransfer& transfer) const {
  std::uint64_t pressure = 0;
  for_each_resource(transfer, mode_.per_port, [&](std::size_t entry) {
    pressure = qel_support::saturating_add(pressure, loads_[entry]);
  });
  return pressure;
}

// The ready time here covers predecessors only. Busy ports are added by refresh once the entry
// reaches the top.
ReadyTransfer TransferScheduler::score(std::size_t transfer) const {
  const PendingTransfer& t = problem_.transfers[transfer];
  return ReadyTransfer{
      .pressure = pressure_of(t),
      .transfer = transfer,
      .ready = ready_times_[transfer],
      .duration = t.work_items(),
      .receivers = receivers_of(t),
      .source = t.source,
  };
}

void TransferScheduler::push_ready(std::size_t transfer) {
  main_heap_.push_back(score(transfer));
  std::push_heap(main_heap_.begin(), main_heap_.end());
}

// The ready time is the latest of the predecessors' completion and the free times of all ports
// used: 5 from predecessors, 8 for sending and 12 for receiving give 12. It starts from
// ready_times_, not from the entry's old value.
ReadyTransfer TransferScheduler::refresh(const ReadyTransfer& entry,
                                         const MaterializedSchedule& schedule) const {
  const PendingTransfer& t = problem_.transfers[entry.transfer];
  std::uint32_t ready = ready_times_[entry.transfer];
  ready = std::max(ready, schedule.port_free[t.source].send);
  if (t.paired) ready = std::max(ready, schedule.port_free[*t.paired].send);
  for (const auto& destination : t.destinations) {
    ready = std::max(ready, schedule.port_free[destination.first].receive);
  }
  ReadyTransfer refreshed = entry;
  refreshed.ready = ready;
  // Without mode_.refresh the first pressure stays, in step with release_placed, which then leaves
  // the loads alone.
  if (mode_.refresh) refreshed.pressure = pressure_of(t);
  return refreshed;
}

// Sifts the front down, swapping with the greater child until neither child beats it. This
// restores the heap only if no entry but the front is out of place.
void TransferScheduler::restore_from_top() {
  QEL_ASSERT(!main_heap_.empty(), "ready head");
  const std::size_t size = main_heap_.size();
  std::size_t at = 0;
  while (true) {
    const std::size_t left = 2 * at + 1;
    if (left >= size) break;
    std::size_t child = left;
    if (left + 1 < size && main_heap_[left] < main_heap_[left + 1]) child = left + 1;
    if (!(main_heap_[at] < main_heap_[child])) break;
    std::swap(main_heap_[at], main_heap_[child]);
    at = child;
  }
}

void TransferScheduler::remove_top() {
  std::pop_heap(main_heap_.begin(), main_heap_.end());
  main_heap_.pop_back();
}

void TransferScheduler::reorder_stale_top(const ReadyTransfer& current,
                                          const MaterializedSchedule& schedule) {
  ++stale_;
  if (stale_heap_needs_rebuild(main_heap_.size(), stale_)) {
    // All entries are now current, so the next round of place_all finds an unchanged top and
    // places it, which also resets stale_.
    for (ReadyTransfer& entry : main_heap_) entry = refresh(entry, schedule);
    std::make_heap(main_heap_.begin(), main_heap_.end());
    ++rebuilds_;
  } else {
    main_heap_.front() = current;
    restore_from_top();
  }
}

// Must be called while the heap's top is the transfer being taken. For a grouped transfer that top
// stands for group.front(), so popping the group removes the same transfer; the heap slot goes to
// the next in the group, or is dropped with the last one.
void TransferScheduler::take_top(const ReadyTransfer& current) {
  const auto group_number = group_of_[current.transfer];
  if (!group_number) {
    remove_top();
    return;
  }
  std::vector<ReadyTransfer>& group = groups_[*group_number];
  QEL_ASSERT(!group.empty(), "nonempty ready group");
  std::pop_heap(group.begin(), group.end());
  group.pop_back();
  if (group.empty()) {
    remove_top();
    return;
  }
  // The group's next transfer shares the endpoints, hence the ports.
  ReadyTransfer next = group.front();
  next.ready = current.ready;
  main_heap_.front() = next;
  restore_from_top();
}

// Loads are lowered before successors are released, so that a successor scored below no longer
// counts the items of x.
void TransferScheduler::release_placed(std::size_t x, std::uint32_t completion) {
  if (mode_.refresh) {
    const PendingTransfer& t = problem_.transfers[x];
    const std::uint64_t items = t.work_items();
    for_each_resource(t, mode_.per_port, [&](std::size_t entry) {
      loads_[entry] = qel_support::saturating_sub(loads_[entry], items);
    });
  }
  for (const std::size_t s : problem_.successors[x]) {
    // The latest predecessor decides: completions at 7 and 12 give 12. The maximum is taken before
    // the count drops, so push_ready scores with the final time.
    ready_times_[s] = std::max(ready_times_[s], completion);
    QEL_ASSERT(remaining_predecessors_[s] > 0, "successor has an unplaced predecessor");
    if (--remaining_predecessors_[s] == 0) push_ready(s);
  }
}

// Uses up the heap, the groups and the predecessor counts, so one scheduler serves one pass. The
// predecessors must not form a cycle, as its transfers would never reach the heap.
std::expected<void, ExchangeLoweringError> TransferScheduler::place_all(
    MaterializedSchedule& schedule, const PhaseToPlace& phase, bool incremental) {
  // Compares addresses, not contents, because the entries hold indices into this very problem.
  QEL_ASSERT(&phase.problem == &problem_, "greedy pass places the problem it was made for");
  std::vector<TilePortOwners> owners(problem_.tile_count);
  while (!main_heap_.empty()) {
    const ReadyTransfer top = main_heap_.front();
    const ReadyTransfer current = refresh(top, schedule);
    if (current.pressure != top.pressure || current.ready != top.ready) {
      // A stale top: other placements moved its ports or lowered its loads
      // since it was scored.
      reorder_stale_top(current, schedule);
      continue;
    }
    take_top(current);
    const std::size_t x = top.transfer;
    // Passes the time the predecessors allow, not current.ready, which also includes the ports.
    auto completion =
        schedule.append(phase.topology, problem_.transfers, phase.incoming_bases,
                        phase.receive_counts, x, ready_times_[x], incremental, owners);
    if (!completion) return std::unexpected(std::move(completion.error()));
    release_placed(x, *completion);
    // Counts stale tops since the last placement only.
    stale_ = 0;
  }
  return {};
}

std::expected<MaterializedSchedule, ExchangeLoweringError> materialize_greedy_schedule_impl(
    const PhaseToPlace& phase, std::uint32_t priority, bool incremental) {
  const SchedulingProblem& problem = phase.problem;
  MaterializedSchedule schedule =
      MaterializedSchedule::create(problem.tile_count, problem.transfers);
  TransferScheduler scheduler(problem, greedy_mode(priority, problem.transfers));
  // On an error the partly filled schedule is dropped; finish_horizon runs only once all
  // placements have succeeded.
  if (auto placed = scheduler.place_all(schedule, phase, incremental); !placed) {
    return std::unexpected(std::move(placed.error()));
  }
  schedule.finish_horizon();
  return schedule;
}

std::expected<MaterializedSchedule, ExchangeLoweringError> materialize_greedy_schedule_impl(
    const qel_exchange::Topology& topology, const SchedulingProblem& problem,
    std::span<const std::uint32_t> incoming_bases, std::span<const std::uint64_t> receive_counts,
    std::uint32_t priority, bool incremental) {
  return materialize_greedy_schedule_impl(
      PhaseToPlace{topology, problem, incoming_bases, receive_counts}, priority, incremental);
}

// The first pass skips incremental validation, and finish() then serves as the test: its result is
// dropped and the schedule returned. An error while placing, or a finish error other than
// alignment, is returned without a second pass.
std::expected<MaterializedSchedule, ExchangeLoweringError>
materialize_greedy_schedule_with_priority(const PhaseToPlace& phase, std::uint32_t priority) {
  auto first = materialize_greedy_schedule_impl(phase, priority, /*incremental=*/false);
  if (!first) return first;
  auto finished = first->builder.finish();
  if (finished) return first;
  if (!finished.error().is_alignment_failure()) {
    return std::unexpected(ExchangeLoweringError::exchange(finished.error()));
  }

  // Deferred searches produced programs that cannot put every SENDPICP at
  // an even word; validating every offset avoids that at a higher cost.
  const std::uint64_t transfers = phase.problem.transfers.size();
  event_log::log(event_log::Level::Info, kTarget,
                 "retrying exchange schedule with incremental instruction-alignment validation",
                 [&] { return std::vector{event_log::field("transfers", transfers)}; });
  const auto started = qel_support::MonotonicInstant::now();
  auto second = materialize_greedy_schedule_impl(phase, priority, /*incremental=*/true);
  event_log::log(event_log::Level::Info, kTarget,
                 "finished incremental instruction-alignment validation", [&] {
                   return std::vector{event_log::field("transfers", transfers),
                                      event_log::field("elapsed_ms", started.elapsed_ms()),
                                      event_log::bool_field("success", second.has_value())};
                 });
  // The second result is returned as it is, schedule or error; finish() is not called on it here.
  return second;
}

std::expected<MaterializedSchedule, ExchangeLoweringError>
materialize_greedy_schedule_with_priority(const qel_exchange::Topology& topology,
                                          const SchedulingProblem& problem,
                                          std::span<const std::uint32_t> incoming_bases,
                                          std::span<const std::uint64_t> receive_counts,
                                          std::uint32_t priority) {
  // The temporary lives until the call returns, so the pass can refer to it throughout.
  return materialize_greedy_schedule_with_priority(
      PhaseToPlace{topology, problem, incoming_bases, receive_counts}, priority);
}

}  // namespace qel_codegen::exchange
