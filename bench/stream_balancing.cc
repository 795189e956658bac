// Balancing the stream chunks of one generated phase over all 1472 tiles, in
// hub shapes (gather roots shared by every chunk, broadcast groups, paired
// destination pairs) where each placement moves ports that most chunks use,
// in the multicast shape, where every chunk goes to its own mix of tens to
// hundreds of tiles, between random partner pairs, where no port is a hub,
// and in the mixed shape. The reference, a direct
// statement of the rules kept as the tests' oracle, runs beside it for
// comparison.
#include <benchmark/benchmark.h>

#include "qel_codegen/exchange/order/stream_waves.h"
#include "test_support/generated_phases.h"
#include "test_support/stream_balancing_reference.h"

namespace {

using namespace qel_codegen::exchange;

enum class Shape { Gather, Broadcast, Paired, Mixed, Multicast, PairedRandom };

ExchangeScheduleProblem problem_of(Shape shape, std::size_t transfers) {
  switch (shape) {
    case Shape::Gather:
      return generated::hubs::gather_phase(42, transfers);
    case Shape::Broadcast:
      return generated::hubs::broadcast_phase(42, transfers);
    case Shape::Paired:
      return generated::hubs::paired_hub_phase(42, transfers);
    case Shape::Multicast:
      return generated::hubs::multicast_phase(42, transfers);
    case Shape::PairedRandom:
      return generated::hubs::paired_random_phase(42, transfers);
    case Shape::Mixed:
      break;
  }
  return generated::mixed_phase(42, transfers);
}

std::vector<PendingTransfer> phase_of(Shape shape, std::size_t transfers) {
  return generated::PreparedPhase::screened(problem_of(shape, transfers), generated::kTiles);
}

template <bool kLiteral>
void BM_BalanceStreamChunks(benchmark::State& state) {
  const auto transfers = static_cast<std::size_t>(state.range(1));
  const auto pending = phase_of(static_cast<Shape>(state.range(0)), transfers);
  const auto unbalanced = order::stream_wave_order(pending, 1024);
  for (auto _ : state) {
    state.PauseTiming();
    auto waves = unbalanced;
    state.ResumeTiming();
    if constexpr (kLiteral) {
      order::reference::balance_stream_chunks_literal(pending, waves);
    } else {
      order::balance_stream_chunks(pending, waves);
    }
    benchmark::DoNotOptimize(waves);
  }
  state.counters["per_transfer"] = benchmark::Counter(
      static_cast<double>(transfers),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void Sizes(benchmark::internal::Benchmark* b) {
  // Shapes: 0 gather, 1 broadcast, 2 paired, 3 mixed, 4 multicast, 5 paired
  // between random partner pairs.
  b->ArgNames({"shape", "transfers"});
  for (const int shape : {0, 1, 2, 3, 4, 5}) {
    for (const int transfers : {16000, 50000}) b->Args({shape, transfers});
  }
  b->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_BalanceStreamChunks<false>)->Name("BM_BalanceStreamChunks")->Apply(Sizes);
BENCHMARK(BM_BalanceStreamChunks<true>)
    ->Name("BM_BalanceStreamChunksLiteral")
    ->Apply(Sizes)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
