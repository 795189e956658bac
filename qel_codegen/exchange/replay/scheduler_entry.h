#pragma once

#include <cstdint>
#include <expected>

#include "qel_codegen/exchange/lowering_error.h"
#include "qel_codegen/exchange/schedule_run.h"
#include "qel_codegen/exchange/snapshot.h"

namespace qel_codegen::exchange::replay {

// Schedules one exchange phase on the first `tile_count` tiles of the k410
// order. The priority selects the strategy: 0 to 4 greedy list scheduling
// with improvement, 5 and 7 and above compact stream waves, 6 compact stream
// waves balanced over every tile's ports.
std::expected<ExchangeScheduleRun, ExchangeLoweringError> schedule_exchange_problem_with_priority(
    std::uint16_t tile_count, const ExchangeScheduleProblem& problem, std::uint32_t priority,
    std::uint32_t stream_wave_size);

}  // namespace qel_codegen::exchange::replay
