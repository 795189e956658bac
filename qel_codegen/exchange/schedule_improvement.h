#pragma once

#include <cstdint>
#include <span>

#include "qel_codegen/exchange/materialized_schedule.h"
#include "qel_codegen/exchange/phase_to_place.h"
#include "qel_codegen/exchange/schedule_run.h"
#include "qel_codegen/exchange/scheduling_problem.h"
#include "qel_exchange/topology.h"

namespace qel_codegen::exchange {

// Tries to shorten a greedy schedule: one matching-waves order (phases of
// point-to-point transfers only), then critical-neighborhood repairs for as
// long as each shortens the schedule. Every trial is placed from scratch
// without validating offsets and replaces the current schedule only when its
// horizon is strictly smaller; a trial that fails is dropped. Never fails.
// Labels: "full-duplex" (nothing accepted), "matching-waves" or
// "critical-neighborhood" (at least one repair accepted).
ScheduleCandidate improve_pending_schedule(const PhaseToPlace& phase,
                                           MaterializedSchedule schedule);
ScheduleCandidate improve_pending_schedule(const qel_exchange::Topology& topology,
                                           const SchedulingProblem& problem,
                                           std::span<const std::uint32_t> incoming_bases,
                                           std::span<const std::uint64_t> receive_counts,
                                           MaterializedSchedule schedule);

}  // namespace qel_codegen::exchange
