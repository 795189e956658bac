#pragma once

#include <cstdint>
#include <expected>

#include "qel_codegen/exchange/lowering_error.h"
#include "qel_codegen/exchange/schedule_run.h"
#include "qel_codegen/exchange/snapshot.h"

namespace qel_codegen::exchange {

// Checks a finished run against the snapshot problem it claims to schedule,
// using nothing of the scheduler's own working data: the run's shape, every
// tile program decoded again, every activity against the problem's
// transfers, port and memory conflicts per tile, and one activity per send,
// partner and destination. Returns the first failure.
std::expected<void, ExchangeLoweringError> validate_exchange_schedule(
    std::uint16_t tile_count, const ExchangeScheduleProblem& problem,
    const ExchangeScheduleRun& run);

}  // namespace qel_codegen::exchange
