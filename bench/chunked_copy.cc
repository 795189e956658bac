// The encoder's use of a chunked list on every resumed encoding: copy the
// previous list, cut a few elements off its end and append a few more. The
// cost should not grow with the list's length. Two patterns: a chain, where
// each copy becomes the base of the next and the older one is dropped, and
// siblings, where many copies start from one base and are dropped. Reads
// through the chunk references, which every bisection makes, are timed
// beside them.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <utility>

#include "qel_exchange/chunked.h"

namespace {

using Words = qel_exchange::Chunked<std::uint32_t>;

constexpr std::uint64_t kCut = 9;
constexpr std::uint32_t kAppended = 12;

Words make_words(std::uint64_t n) {
  Words words;
  for (std::uint64_t i = 0; i < n; ++i) words.push(static_cast<std::uint32_t>(i));
  return words;
}

// Copies, cuts and appends; the list grows by kAppended - kCut each time.
Words next_of(const Words& base, std::uint32_t seed) {
  Words next = base;
  next.truncate(next.len() - kCut);
  for (std::uint32_t i = 0; i < kAppended; ++i) next.push(seed + i);
  return next;
}

void BM_ChainOfCopies(benchmark::State& state) {
  const auto n = static_cast<std::uint64_t>(state.range(0));
  Words current = make_words(n);
  std::uint32_t seed = 0;
  for (auto _ : state) {
    Words next = next_of(current, ++seed);
    // Keep the length near n, as a tile's program grows slowly.
    if (next.len() > n + 64) next.truncate(n);
    current = std::move(next);
    benchmark::DoNotOptimize(current);
  }
}

void BM_SiblingCopies(benchmark::State& state) {
  const auto n = static_cast<std::uint64_t>(state.range(0));
  const Words base = make_words(n);
  std::uint32_t seed = 0;
  for (auto _ : state) {
    Words next = next_of(base, ++seed);
    benchmark::DoNotOptimize(next);
  }
}

// Bisections for random bounds over a list built by pushes, as a schedule's
// lists are.
void BM_PartitionPoint(benchmark::State& state) {
  const auto n = static_cast<std::uint64_t>(state.range(0));
  const Words words = make_words(n);
  std::uint32_t bound = 0;
  for (auto _ : state) {
    bound = bound * 1664525u + 1013904223u;
    const std::uint32_t b = bound % static_cast<std::uint32_t>(n);
    benchmark::DoNotOptimize(words.partition_point([b](std::uint32_t v) { return v < b; }));
  }
}

}  // namespace

BENCHMARK(BM_PartitionPoint)->Arg(450)->Arg(1800)->Arg(28800);
BENCHMARK(BM_ChainOfCopies)->Arg(450)->Arg(1800)->Arg(7200)->Arg(28800);
BENCHMARK(BM_SiblingCopies)->Arg(450)->Arg(1800)->Arg(7200)->Arg(28800);

BENCHMARK_MAIN();
