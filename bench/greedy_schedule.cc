// Greedy list scheduling of generated phases on 1472 tiles, alone and with
// the improvement trials that follow it, at every greedy priority.
#include "qel_codegen/exchange/greedy_schedule.h"

#include <benchmark/benchmark.h>

#include <cstdint>

#include "qel_codegen/exchange/pending_transfer.h"
#include "qel_codegen/exchange/receive_configuration.h"
#include "qel_codegen/exchange/replay/scheduler_entry.h"
#include "qel_codegen/exchange/scheduling_problem.h"
#include "qel_exchange/topology.h"
#include "test_support/generated_phases.h"

namespace {

using namespace qel_codegen::exchange;

// The pending transfers, receive configuration and scheduling problem are derived once, ahead of
// the loop, so the time covers the greedy materialization alone. BM_ScheduleEntry uses the same
// seed 7, so both work on the same generated phase when the transfer counts match.
void BM_GreedyList(benchmark::State& state) {
  const auto problem = generated::mixed_phase(7, static_cast<std::size_t>(state.range(0)));
  const auto pending = *pending_from_problem(problem, generated::kTiles);
  const auto config = *receive_configuration(pending, generated::kTiles);
  const auto scheduling = SchedulingProblem::create(pending, generated::kTiles);
  const auto topology = qel_exchange::Topology::k410();
  std::uint32_t horizon = 0;
  for (auto _ : state) {
    auto schedule = materialize_greedy_schedule_with_priority(
        topology, scheduling, config.incoming_bases, config.receive_counts,
        static_cast<std::uint32_t>(state.range(1)));
    if (!schedule) {
      state.SkipWithError("greedy schedule failed");
      // SkipWithError only marks the run as failed; the function has to leave the loop itself.
      return;
    }
    horizon = schedule->horizon;
  }
  state.counters["cycles"] = horizon;
}

void BM_ScheduleEntry(benchmark::State& state) {
  const auto problem = generated::mixed_phase(7, static_cast<std::size_t>(state.range(0)));
  std::uint32_t horizon = 0, initial = 0;
  std::uint64_t repairs = 0;
  for (auto _ : state) {
    // The raw problem goes in on each iteration, so unlike in BM_GreedyList its preparation is
    // timed too. The last argument is the stream wave size.
    auto run = replay::schedule_exchange_problem_with_priority(
        generated::kTiles, problem, static_cast<std::uint32_t>(state.range(1)), 0);
    if (!run) {
      state.SkipWithError("scheduling failed");
      return;
    }
    horizon = run->horizon;
    initial = run->initial_cycles;
    repairs = run->repairs;
  }
  // Reported beside the time, so that a faster run can be checked for a longer schedule.
  state.counters["cycles"] = horizon;
  state.counters["initial"] = initial;
  state.counters["repairs"] = static_cast<double>(repairs);
}

// Arguments follow the order of the names: range(0) is the transfer count, range(1) the priority.
BENCHMARK(BM_GreedyList)
    ->ArgNames({"transfers", "priority"})
    ->Args({2000, 0})
    ->Args({2000, 4})
    ->Unit(benchmark::kMillisecond);
// The whole greedy path of every priority, from the screening to the
// finished run, on phases of the sizes users schedule.
BENCHMARK(BM_ScheduleEntry)
    ->ArgNames({"transfers", "priority"})
    ->ArgsProduct({{2000, 8000}, {0, 1, 2, 3, 4}})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
