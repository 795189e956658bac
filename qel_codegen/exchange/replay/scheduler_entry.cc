/*
 * Turns one exchange problem into a finished run through a fixed chain: a topology cut from the
 * preset's leading tiles, screened transfers, their receive configuration, the scheduling problem,
 * then the strategy that the priority picks. Both strategies place from the same borrowed view of
 * the phase and end in a candidate that is finished together with the incoming bases. The first
 * step that fails ends the call with its error.
 */
#include "qel_codegen/exchange/replay/scheduler_entry.h"

#include <vector>

#include <fmt/format.h>

#include "qel_codegen/exchange/greedy_schedule.h"
#include "qel_codegen/exchange/pending_transfer.h"
#include "qel_codegen/exchange/phase_to_place.h"
#include "qel_codegen/exchange/receive_configuration.h"
#include "qel_codegen/exchange/replay/stream_schedule.h"
#include "qel_codegen/exchange/schedule_improvement.h"
#include "qel_codegen/exchange/scheduling_problem.h"
#include "qel_exchange/topology.h"

namespace qel_codegen::exchange::replay {

std::expected<ExchangeScheduleRun, ExchangeLoweringError> schedule_exchange_problem_with_priority(
    std::uint16_t tile_count, const ExchangeScheduleProblem& problem, std::uint32_t priority,
    std::uint32_t stream_wave_size) {
  const auto preset = qel_exchange::Topology::k410();
  // Must come before the copy below, where a larger count would run past the end of the preset's
  // tiles.
  if (tile_count == 0 || tile_count > preset.tiles().size()) {
    return std::unexpected(ExchangeLoweringError::invalid_snapshot(
        fmt::format("tile count {} is outside the K410 topology", tile_count)));
  }
  std::vector<std::uint16_t> physical(preset.tiles().begin(), preset.tiles().begin() + tile_count);
  auto topology = qel_exchange::Topology::create(std::move(physical));
  if (!topology)
    return std::unexpected(ExchangeLoweringError::exchange(std::move(topology.error())));

  auto pending = pending_from_problem(problem, tile_count);
  if (!pending) return std::unexpected(std::move(pending.error()));
  auto configuration = receive_configuration(*pending, tile_count);
  if (!configuration) return std::unexpected(std::move(configuration.error()));
  const auto scheduling = SchedulingProblem::create(*pending, tile_count);
  const PhaseToPlace phase{*topology, scheduling, configuration->incoming_bases,
                           configuration->receive_counts};

  if (priority <= 4) {
    // The stream wave size plays no part on the greedy path.
    auto greedy = materialize_greedy_schedule_with_priority(phase, priority);
    if (!greedy) return std::unexpected(std::move(greedy.error()));
    ScheduleCandidate candidate = improve_pending_schedule(phase, std::move(*greedy));
    // The phase holds a span over these bases, so they are moved out only after the last call that
    // takes it.
    return finish_exchange_run(tile_count, problem.phase, std::move(configuration->incoming_bases),
                               std::move(candidate));
  }
  // Priorities 0 to 4 have returned by now, so a wave size of 0 fails only from 5 upwards, and a
  // faulty transfer is reported ahead of it.
  if (stream_wave_size == 0) {
    return std::unexpected(
        ExchangeLoweringError::invalid_snapshot("stream wave size must be nonzero"));
  }
  auto schedule =
      materialize_stream_schedule(phase, stream_wave_size, /*full_duplex=*/priority == 6);
  if (!schedule) return std::unexpected(std::move(schedule.error()));
  // Read before the schedule is moved into the candidate, so the value does not depend on a
  // moved-from object.
  const std::uint32_t horizon = schedule->horizon;
  // Unlike the greedy result, this schedule gets no improvement pass.
  ScheduleCandidate candidate{std::move(*schedule), "compact-streams", 0, horizon,
                              endpoint_work_lower_bound(*pending, tile_count)};
  return finish_exchange_run(tile_count, problem.phase, std::move(configuration->incoming_bases),
                             std::move(candidate));
}

}  // namespace qel_codegen::exchange::replay
