// Building the memory dependency graph and endpoint work of a large phase.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "qel_codegen/exchange/scheduling_problem.h"
#include "qel_exchange/topology.h"
#include "test_support/dice.h"

namespace {

using qel_codegen::exchange::PendingTransfer;
using qel_codegen::exchange::SchedulingProblem;

constexpr std::uint16_t kTiles = qel_exchange::Topology::kK410Tiles;

// Word32 transfers from random tiles to one to three other tiles, with spans
// of up to 64 words placed in the first `window` bytes of each tile, so that
// a smaller window gives a denser graph.
std::vector<PendingTransfer> phase(std::size_t count, std::uint32_t window) {
  test_support::Dice dice(12345);
  std::vector<PendingTransfer> transfers(count);
  for (std::size_t i = 0; i < count; ++i) {
    PendingTransfer& t = transfers[i];
    t.id = static_cast<std::uint32_t>(i);
    t.words = 1 + dice.below(64);
    const std::uint32_t slots = (window - 4 * t.words) / 4 + 1;
    t.source = static_cast<std::uint16_t>(dice.below(kTiles));
    t.source_addresses = {4 * dice.below(slots)};
    for (std::uint32_t d = 1 + dice.below(3); d > 0; --d) {
      std::uint16_t tile;
      bool taken;
      do {
        tile = static_cast<std::uint16_t>(dice.below(kTiles));
        taken = tile == t.source;
        for (const auto& [other, address] : t.destinations) taken |= other == tile;
      } while (taken);
      t.destinations.emplace_back(tile, 4 * dice.below(slots));
    }
    t.refresh_source_elements();
  }
  return transfers;
}

void BM_SchedulingProblem(benchmark::State& state) {
  const auto transfers =
      phase(static_cast<std::size_t>(state.range(0)), static_cast<std::uint32_t>(state.range(1)));
  std::size_t edges = 0;
  for (auto _ : state) {
    const auto problem = SchedulingProblem::create(transfers, kTiles);
    edges = 0;
    for (const auto& successors : problem.successors) edges += successors.size();
    benchmark::DoNotOptimize(edges);
  }
  state.counters["edges"] = static_cast<double>(edges);
}

BENCHMARK(BM_SchedulingProblem)
    ->ArgNames({"transfers", "window"})
    ->Args({100000, 0x80000})
    ->Args({100000, 0x10000})
    ->Args({100000, 0x1000})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
