#include "qel_codegen/exchange/replay/stream_schedule.h"

#include <cstddef>
#include <vector>

#include "qel_codegen/exchange/order/stream_waves.h"

namespace qel_codegen::exchange::replay {

std::expected<MaterializedSchedule, ExchangeLoweringError> materialize_stream_schedule(
    const PhaseToPlace& phase, std::uint32_t stream_wave_size, bool full_duplex) {
  const SchedulingProblem& problem = phase.problem;
  // The order keys are released before the placements, which reach the
  // phase's peak of memory.
  const std::vector<std::size_t> order = [&] {
    auto waves = order::stream_wave_order(problem.transfers, stream_wave_size);
    if (full_duplex) order::balance_stream_chunks(problem.transfers, waves);
    return order::stream_topological_order(problem, waves);
  }();

  // The schedule goes straight into its run, which takes the checked
  // programs instead of finishing the builder again.
  return materialize_schedule_order_with_retry(phase, order);
}

std::expected<MaterializedSchedule, ExchangeLoweringError> materialize_stream_schedule(
    const qel_exchange::Topology& topology, const SchedulingProblem& problem,
    std::span<const std::uint32_t> incoming_bases, std::span<const std::uint64_t> receive_counts,
    std::uint32_t stream_wave_size, bool full_duplex) {
  return materialize_stream_schedule(
      PhaseToPlace{topology, problem, incoming_bases, receive_counts}, stream_wave_size,
      full_duplex);
}

}  // namespace qel_codegen::exchange::replay
