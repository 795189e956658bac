// Placing N transfers into one phase program builder on 1472 tiles with the
// deferred search, as the compact-stream path does, and with the validating
// search: the cost per transfer should stay flat as the phase grows.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "qel_exchange/phase_program_builder.h"
#include "qel_exchange/plan_rows.h"
#include "qel_exchange/topology.h"
#include "test_support/dice.h"

namespace {

using qel_exchange::PhaseProgramBuilder;
using qel_exchange::PreparedTransfer;
using qel_exchange::Topology;

constexpr std::uint16_t kTiles = qel_exchange::Topology::kK410Tiles;

struct Transfer {
  std::uint16_t sender;
  std::vector<std::uint16_t> receivers;
  PreparedTransfer prepared;
  std::uint32_t payload;
};

// Multicasts from random tiles to one to three random other tiles.
std::vector<Transfer> make_transfers(std::size_t n) {
  const Topology topology = Topology::k410();
  test_support::LcgDice lcg(0xbe4c);
  std::vector<Transfer> transfers;
  transfers.reserve(n);
  while (transfers.size() < n) {
    const auto sender = static_cast<std::uint16_t>(lcg.below(kTiles));
    std::vector<std::uint16_t> receivers;
    const std::uint32_t fanout = 1 + lcg.below(3);
    while (receivers.size() < fanout) {
      const auto r = static_cast<std::uint16_t>(lcg.below(kTiles));
      if (r == sender || std::find(receivers.begin(), receivers.end(), r) != receivers.end())
        continue;
      receivers.push_back(r);
    }
    const std::uint32_t count = 1 + lcg.below(256);
    auto plan = topology.multicast(sender, receivers, count, 0);
    if (!plan) continue;
    auto prepared = plan->prepare();
    if (!prepared) continue;
    transfers.push_back({sender, std::move(receivers), std::move(*prepared), count});
  }
  return transfers;
}

// Unicasts of 1 to 256 items from tile 0, each to the next tile in turn:
// the sender's rows pile up back to back.
std::vector<Transfer> make_single_sender_transfers(std::size_t n) {
  const Topology topology = Topology::k410();
  test_support::LcgDice lcg(0xbe4c);
  std::vector<Transfer> transfers;
  transfers.reserve(n);
  std::uint16_t receiver = 0;
  while (transfers.size() < n) {
    receiver = static_cast<std::uint16_t>(receiver % (kTiles - 1) + 1);
    const std::uint32_t count = 1 + lcg.below(256);
    auto plan = topology.multicast(0, std::vector<std::uint16_t>{receiver}, count, 0);
    if (!plan) continue;
    auto prepared = plan->prepare();
    if (!prepared) continue;
    transfers.push_back({0, {receiver}, std::move(*prepared), count});
  }
  return transfers;
}

// Places every transfer with the deferred search, or with the validating
// one (as the alignment retry does), which encodes the touched tiles at each
// probe and commits the staged copies.
void place_all(benchmark::State& state, const std::vector<Transfer>& transfers, bool validate) {
  const std::size_t n = transfers.size();
  std::uint32_t cycles = 0;
  for (auto _ : state) {
    PhaseProgramBuilder builder = PhaseProgramBuilder::create(kTiles);
    if (validate) builder = std::move(builder).with_validation_budget(std::uint64_t{1} << 40);
    for (const Transfer& t : transfers) {
      auto offset = validate ? builder.earliest_transfer_offset(t.sender, {}, t.receivers,
                                                                t.prepared, t.payload, 0)
                             : builder.earliest_transfer_offset_deferred(t.sender, {}, t.receivers,
                                                                         t.prepared, t.payload, 0);
      if (!offset) {
        state.SkipWithError("search failed");
        return;
      }
      if (!builder.append_transfer_at(t.sender, {}, t.receivers, t.prepared, *offset, t.payload)) {
        state.SkipWithError("append failed");
        return;
      }
    }
    cycles = builder.event_cycles();
    benchmark::DoNotOptimize(cycles);
  }
  state.counters["phase_cycles"] = cycles;
  // Seconds per placed transfer.
  state.counters["per_transfer"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate |
                                                     benchmark::Counter::kInvert);
}

void place(benchmark::State& state, bool validate) {
  place_all(state, make_transfers(static_cast<std::size_t>(state.range(0))), validate);
}

void BM_PlaceDeferred(benchmark::State& state) { place(state, false); }
void BM_PlaceValidated(benchmark::State& state) { place(state, true); }
// Every placement searches past the sender's earlier rows.
void BM_PlaceDeferredOneSender(benchmark::State& state) {
  place_all(state, make_single_sender_transfers(static_cast<std::size_t>(state.range(0))), false);
}
void BM_PlaceValidatedOneSender(benchmark::State& state) {
  place_all(state, make_single_sender_transfers(static_cast<std::size_t>(state.range(0))), true);
}

BENCHMARK(BM_PlaceDeferred)->Arg(1000)->Arg(4000)->Arg(16000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlaceValidated)->Arg(1000)->Arg(4000)->Arg(16000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlaceDeferredOneSender)->Arg(30000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlaceValidatedOneSender)->Arg(30000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
