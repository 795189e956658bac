// Scheduling one generated phase on all 1472 tiles at the tool's priority:
// the time per transfer must stay near flat as the phase grows.
#include <benchmark/benchmark.h>

#include "qel_codegen/exchange/replay/scheduler_entry.h"
#include "test_support/generated_phases.h"

namespace {

using namespace qel_codegen::exchange;

void BM_SchedulePhasePriority6(benchmark::State& state) {
  const auto transfers = static_cast<std::size_t>(state.range(0));
  const auto problem = generated::mixed_phase(42, transfers);
  std::uint32_t horizon = 0;
  std::uint32_t lower_bound = 0;
  for (auto _ : state) {
    auto run = replay::schedule_exchange_problem_with_priority(generated::kTiles, problem, 6, 1024);
    if (!run) {
      state.SkipWithError(debug(run.error()).c_str());
      return;
    }
    horizon = run->horizon;
    lower_bound = run->lower_bound;
    benchmark::DoNotOptimize(run);
  }
  // Seconds per transfer, shown with its SI prefix (e.g. "60us").
  state.counters["per_transfer"] = benchmark::Counter(
      static_cast<double>(transfers),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["horizon"] = horizon;
  state.counters["lower_bound"] = lower_bound;
}

BENCHMARK(BM_SchedulePhasePriority6)
    ->Arg(2000)
    ->Arg(8000)
    ->Arg(32000)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
