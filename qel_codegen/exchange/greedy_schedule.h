#pragma once

// Greedy list scheduling of one exchange phase: among the transfers whose
// memory predecessors are placed, place next the one whose endpoint ports are
// free earliest, and among those the one with the most work left on its
// endpoints.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "qel_codegen/exchange/lowering_error.h"
#include "qel_codegen/exchange/materialized_schedule.h"
#include "qel_codegen/exchange/pending_transfer.h"
#include "qel_codegen/exchange/phase_to_place.h"
#include "qel_codegen/exchange/scheduling_problem.h"
#include "qel_exchange/topology.h"

namespace qel_codegen::exchange {

// Heap entry of one ready transfer. The greatest entry is served first:
// earlier `ready`, then larger `pressure`, more receivers, longer duration,
// lower source tile, lower transfer index. No two entries compare equal.
struct ReadyTransfer {
  // Summed loads of the transfer's endpoint resources when last scored.
  std::uint64_t pressure = 0;
  std::uint64_t transfer = 0;
  // Earliest start cycle when last evaluated.
  std::uint32_t ready = 0;
  // Item count.
  std::uint32_t duration = 0;
  std::uint16_t receivers = 0;
  std::uint16_t source = 0;

  friend std::strong_ordering operator<=>(const ReadyTransfer& a, const ReadyTransfer& b);
  friend bool operator==(const ReadyTransfer&, const ReadyTransfer&) = default;
};

// How a list-scheduling pass counts loads and whether it re-scores pressure
// as transfers are placed.
struct GreedyMode {
  // Two resources per tile (send port 2t, receive port 2t + 1) instead of
  // one per tile.
  bool per_port = false;
  bool refresh = false;

  friend bool operator==(const GreedyMode&, const GreedyMode&) = default;
};

// The mode of priority 0 to 4. Priority 0 counts per port with re-scoring
// when every transfer has one destination, else per tile with re-scoring.
GreedyMode greedy_mode(std::uint32_t priority, std::span<const PendingTransfer> transfers);

// Whether stale tops have become frequent enough, relative to the size of
// the main heap, that re-evaluating the whole heap is cheaper than fixing
// tops one at a time.
bool stale_heap_needs_rebuild(std::size_t heap_size, std::uint64_t stale_observations);

// The state of one list-scheduling pass over a problem.
class TransferScheduler {
 public:
  // Loads from the problem's endpoint work; every transfer without
  // predecessors is ready, grouped with the other initially ready transfers
  // of identical endpoints (source, partner, destination tiles in order) so
  // that a group takes one main-heap entry at a time.
  TransferScheduler(const SchedulingProblem& problem, GreedyMode mode);

  // Scores a transfer whose predecessors are all placed and pushes it onto
  // the main heap.
  void push_ready(std::size_t transfer);

  // The entry with its ready cycle from the transfer's ready time and the
  // schedule's port clocks, and with refresh its pressure from the current
  // loads; other fields unchanged.
  ReadyTransfer refresh(const ReadyTransfer& entry, const MaterializedSchedule& schedule) const;

  // Places every transfer into the schedule, best ready entry first. The
  // first append error ends the pass. The phase's problem is the one the
  // scheduler was made for.
  std::expected<void, ExchangeLoweringError> place_all(MaterializedSchedule& schedule,
                                                       const PhaseToPlace& phase, bool incremental);

  // Times the whole main heap was re-evaluated at once.
  std::uint64_t rebuilds() const { return rebuilds_; }

 private:
  std::uint64_t pressure_of(const PendingTransfer& transfer) const;
  ReadyTransfer score(std::size_t transfer) const;
  void restore_from_top();
  void remove_top();
  // Puts the re-evaluated `current` of a stale top back in order, or
  // re-evaluates the whole main heap once stale tops are frequent.
  void reorder_stale_top(const ReadyTransfer& current, const MaterializedSchedule& schedule);
  // Takes the up-to-date top off the main heap; the next transfer of its
  // group, if any, takes its place with the same ready cycle.
  void take_top(const ReadyTransfer& current);
  // After transfer `x` completed at `completion`: lowers the loads it held
  // (with refresh) and readies the successors it was the last to wait for.
  void release_placed(std::size_t x, std::uint32_t completion);

  const SchedulingProblem& problem_;
  GreedyMode mode_;
  std::vector<std::uint64_t> loads_;
  std::vector<std::size_t> remaining_predecessors_;
  std::vector<std::uint32_t> ready_times_;
  // Max-heap under the entry order.
  std::vector<ReadyTransfer> main_heap_;
  std::vector<std::vector<ReadyTransfer>> groups_;
  std::vector<std::optional<std::size_t>> group_of_;
  std::uint64_t stale_ = 0;
  std::uint64_t rebuilds_ = 0;
};

// One list-scheduling pass in the mode of `priority`; `incremental` is
// handed to every placement. Returns the schedule with its horizon set and
// its activities sorted.
std::expected<MaterializedSchedule, ExchangeLoweringError> materialize_greedy_schedule_impl(
    const PhaseToPlace& phase, std::uint32_t priority, bool incremental);
std::expected<MaterializedSchedule, ExchangeLoweringError> materialize_greedy_schedule_impl(
    const qel_exchange::Topology& topology, const SchedulingProblem& problem,
    std::span<const std::uint32_t> incoming_bases, std::span<const std::uint64_t> receive_counts,
    std::uint32_t priority, bool incremental);

// A list-scheduling pass without validating placements, checked for
// encodability; when the check fails on SENDPICP alignment the pass is run
// once more with every placement validated by encoding, and that result is
// returned as it came. Priority 0 to 4.
std::expected<MaterializedSchedule, ExchangeLoweringError>
materialize_greedy_schedule_with_priority(const PhaseToPlace& phase, std::uint32_t priority);
std::expected<MaterializedSchedule, ExchangeLoweringError>
materialize_greedy_schedule_with_priority(const qel_exchange::Topology& topology,
                                          const SchedulingProblem& problem,
                                          std::span<const std::uint32_t> incoming_bases,
                                          std::span<const std::uint64_t> receive_counts,
                                          std::uint32_t priority);

}  // namespace qel_codegen::exchange
