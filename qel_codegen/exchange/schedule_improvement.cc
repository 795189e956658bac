/*
 * Shortens a placed schedule by descent on its horizon: a complete transfer order is proposed,
 * placed from scratch and taken over when the result is strictly shorter. The candidate is the
 * state both passes share; an accepted trial overwrites its schedule and label, and the next
 * proposal is derived from that schedule. The matching pass therefore runs first, and the repairs
 * start from whatever it left.
 */
#include "qel_codegen/exchange/schedule_improvement.h"

#include <algorithm>
#include <cstddef>
#include <expected>
#include <optional>
#include <utility>
#include <vector>

#include "qel_codegen/exchange/order/critical_neighborhood.h"
#include "qel_codegen/exchange/order/matching_waves.h"
#include "qel_support/assert.h"

namespace qel_codegen::exchange {

namespace {

// A trial order placed from scratch, offsets searched without encoding.
std::expected<MaterializedSchedule, ExchangeLoweringError> trial_schedule(
    const PhaseToPlace& phase, const std::vector<std::size_t>& order) {
  return materialize_schedule_order(phase, order, /*incremental=*/false);
}

// One matching-waves order, for phases of point-to-point transfers only;
// kept when strictly shorter.
void try_matching_waves(const PhaseToPlace& phase, ScheduleCandidate& candidate) {
  const SchedulingProblem& problem = phase.problem;
  const bool point_to_point =
      std::all_of(problem.transfers.begin(), problem.transfers.end(),
                  [](const PendingTransfer& t) { return t.destinations.size() == 1; });
  // The size test also covers an empty phase, for which all_of is true.
  if (problem.transfers.size() < 2 || !point_to_point) return;
  const auto order = order::point_to_point_matching_wave_order(problem, candidate.schedule);
  if (!order) return;
  auto waves = trial_schedule(phase, *order);
  if (waves && waves->horizon < candidate.schedule.horizon) {
    candidate.schedule = std::move(*waves);
    candidate.label = "matching-waves";
  }
}

// Critical-neighborhood repairs (the local one when the wider one gives up)
// for as long as each gives a new order and a strictly shorter schedule.
void repair_critical_neighborhoods(const PhaseToPlace& phase, ScheduleCandidate& candidate) {
  while (true) {
    std::optional<std::vector<std::size_t>> order =
        order::critical_neighborhood_order(phase.problem, candidate.schedule, /*local=*/false);
    if (!order) {
      // The code below dereferences the order unconditionally, so this fallback must yield one.
      order = order::critical_neighborhood_order(phase.problem, candidate.schedule,
                                                 /*local=*/true);
      QEL_ASSERT(order.has_value(), "local repair has no work limit");
    }
    if (*order == candidate.schedule.order) return;
    auto repaired = trial_schedule(phase, *order);
    // Ties end the loop too: at horizon 120 a trial of 119 continues, one of 120 stops. Since the
    // horizon falls with every accepted round, the loop terminates; accepting ties could let equal
    // orders alternate forever.
    if (!repaired || repaired->horizon >= candidate.schedule.horizon) return;
    candidate.schedule = std::move(*repaired);
    ++candidate.repairs;
    // Overwrites "matching-waves" as well, so the label names the last kind of step accepted.
    candidate.label = "critical-neighborhood";
  }
}

}  // namespace

ScheduleCandidate improve_pending_schedule(const PhaseToPlace& phase,
                                           MaterializedSchedule schedule) {
  // Carried along for the result; neither pass stops early on reaching it.
  const std::uint32_t lower_bound =
      endpoint_work_lower_bound(phase.problem.transfers, phase.problem.tile_count);
  // Read before the schedule is moved into the candidate, whose horizon then shrinks with accepted
  // trials.
  const std::uint32_t initial_cycles = schedule.horizon;
  ScheduleCandidate candidate{std::move(schedule), "full-duplex", 0, initial_cycles, lower_bound};
  try_matching_waves(phase, candidate);
  repair_critical_neighborhoods(phase, candidate);
  return candidate;
}

ScheduleCandidate improve_pending_schedule(const qel_exchange::Topology& topology,
                                           const SchedulingProblem& problem,
                                           std::span<const std::uint32_t> incoming_bases,
                                           std::span<const std::uint64_t> receive_counts,
                                           MaterializedSchedule schedule) {
  return improve_pending_schedule(PhaseToPlace{topology, problem, incoming_bases, receive_counts},
                                  std::move(schedule));
}

}  // namespace qel_codegen::exchange
