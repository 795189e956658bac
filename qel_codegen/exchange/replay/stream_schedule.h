#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "qel_codegen/exchange/lowering_error.h"
#include "qel_codegen/exchange/materialized_schedule.h"
#include "qel_codegen/exchange/phase_to_place.h"
#include "qel_codegen/exchange/scheduling_problem.h"
#include "qel_exchange/topology.h"

namespace qel_codegen::exchange::replay {

// The compact-stream strategy: transfers that go the same way form streams,
// cut into waves of `stream_wave_size` words (not 0) and, with
// `full_duplex`, balanced over every tile's send and receive ports; the
// order that follows them is materialized once, and once more with every
// placement validated only when the first attempt fails SENDPICP alignment.
std::expected<MaterializedSchedule, ExchangeLoweringError> materialize_stream_schedule(
    const PhaseToPlace& phase, std::uint32_t stream_wave_size, bool full_duplex);
std::expected<MaterializedSchedule, ExchangeLoweringError> materialize_stream_schedule(
    const qel_exchange::Topology& topology, const SchedulingProblem& problem,
    std::span<const std::uint32_t> incoming_bases, std::span<const std::uint64_t> receive_counts,
    std::uint32_t stream_wave_size, bool full_duplex);

}  // namespace qel_codegen::exchange::replay
