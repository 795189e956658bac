#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <tuple>
#include <vector>

#include "qel_codegen/exchange/order/stream_waves.h"
#include "test_support/generated_phases.h"
#include "test_support/stream_balancing_reference.h"

namespace {

using qel_codegen::exchange::ExchangeItemWidth;
using qel_codegen::exchange::PendingTransfer;
using qel_codegen::exchange::SchedulingProblem;
using namespace qel_codegen::exchange::order;

PendingTransfer transfer(std::uint16_t source,
                         std::vector<std::pair<std::uint16_t, std::uint32_t>> to,
                         std::uint32_t words, std::uint32_t source_address = 0,
                         std::optional<std::uint16_t> paired = std::nullopt) {
  PendingTransfer t;
  t.source = source;
  t.words = words;
  t.source_addresses = {source_address};
  t.destinations = std::move(to);
  t.paired = paired;
  if (paired) t.width = ExchangeItemWidth::Paired64;
  return t;
}

// A problem without dependencies unless edges are given.
SchedulingProblem problem_of(std::span<const PendingTransfer> transfers,
                             std::vector<std::pair<std::size_t, std::size_t>> edges = {}) {
  SchedulingProblem problem;
  problem.transfers = transfers;
  problem.tile_count = 16;
  problem.predecessors.resize(transfers.size());
  problem.successors.resize(transfers.size());
  for (const auto& [from, to] : edges) {
    problem.successors[from].push_back(to);
    problem.predecessors[to].push_back(from);
  }
  return problem;
}

TEST(StreamWaveOrder, CountsTheWordsBeforeEachMember) {
  struct Case {
    std::vector<std::uint32_t> words;
    std::vector<std::uint64_t> waves;
  };
  const Case cases[] = {
      {{1024, 1024, 1}, {0, 1, 2}},
      {{600, 600, 600, 600, 600}, {0, 0, 1, 1, 2}},
  };
  for (const auto& c : cases) {
    std::vector<PendingTransfer> transfers;
    // Destination addresses ascending keep the member order equal to the
    // index order.
    for (std::size_t i = 0; i < c.words.size(); ++i) {
      transfers.push_back(transfer(1, {{5, static_cast<std::uint32_t>(0x10000 * i)}}, c.words[i]));
    }
    const auto waves = stream_wave_order(transfers, 1024);
    std::uint64_t total = 0;
    for (const auto w : c.words) total += w;
    for (std::size_t i = 0; i < c.words.size(); ++i) {
      EXPECT_EQ(waves.keys[i], (StreamOrderKey{c.waves[i], total, 0, i})) << i;
    }
  }
}

TEST(StreamWaveOrder, OrdersMembersByDestinationAddressFirst) {
  // A to 0x100 with the lower source address and index, B to 0x80.
  const std::vector<PendingTransfer> transfers = {transfer(0, {{5, 0x100}}, 4, 0x0),
                                                  transfer(0, {{5, 0x80}}, 4, 0x900)};
  const auto waves = stream_wave_order(transfers, 1024);
  EXPECT_EQ(waves.keys[1].position, 0u);
  EXPECT_EQ(waves.keys[0].position, 1u);
  EXPECT_EQ(waves.streams, (std::vector<std::vector<std::size_t>>{{1, 0}}));
}

TEST(StreamWaveOrder, StreamKeysCompareSourcePartnerThenDestinations) {
  const std::vector<PendingTransfer> transfers = {
      transfer(2, {{3, 0}}, 4),          // (2, -, [3])
      transfer(2, {{3, 0}}, 4, 0, 3),    // (2, 3, [3]): a present partner after an absent one
      transfer(1, {{4, 0}, {3, 0}}, 4),  // (1, -, [4, 3])
      transfer(1, {{4, 0}}, 4),          // (1, -, [4]): a prefix comes first
  };
  const auto waves = stream_wave_order(transfers, 1024);
  EXPECT_EQ(waves.stream_of, (std::vector<std::size_t>{2, 3, 1, 0}));
}

TEST(StreamTopologicalOrder, LargerStreamsFirstWithoutBalancing) {
  // Stream 0 (source 1) has 8 words, stream 1 (source 2) has 100.
  const std::vector<PendingTransfer> transfers = {transfer(1, {{5, 0}}, 8),
                                                  transfer(2, {{6, 0}}, 100)};
  const auto problem = problem_of(transfers);
  const auto waves = stream_wave_order(transfers, 1024);
  EXPECT_EQ(stream_topological_order(problem, waves), (std::vector<std::size_t>{1, 0}));
}

TEST(StreamTopologicalOrder, BalancingPlacesTheChunkWithFreePortsFirst) {
  // Streams by ordinal: 0: 1->5 (big), 1: 1->6, 2: 2->7. After the big
  // chunk takes source 1's send port, the chunk of stream 2 is free earlier
  // than that of stream 1 although its ordinal is larger.
  const std::vector<PendingTransfer> transfers = {
      transfer(1, {{5, 0}}, 500), transfer(1, {{6, 0}}, 10), transfer(2, {{7, 0}}, 10)};
  const auto problem = problem_of(transfers);
  auto waves = stream_wave_order(transfers, 1024);
  balance_stream_chunks(transfers, waves);
  // Source 1's send port carries the most remaining work, so its big chunk
  // goes first; then stream 2's chunk, whose ports are idle.
  EXPECT_EQ(waves.keys[0], (StreamOrderKey{0, 0, 0, 0}));
  EXPECT_EQ(waves.keys[2], (StreamOrderKey{0, 0, 1, 0}));
  EXPECT_EQ(waves.keys[1], (StreamOrderKey{0, 0, 2, 0}));
  EXPECT_EQ(stream_topological_order(problem, waves), (std::vector<std::size_t>{0, 2, 1}));
}

TEST(StreamTopologicalOrder, BalancingKeepsWavesApart) {
  // Stream 0 spans waves 0 and 1; stream 1 has one chunk in wave 0.
  const std::vector<PendingTransfer> transfers = {
      transfer(1, {{5, 0}}, 1024), transfer(1, {{5, 0x10000}}, 4), transfer(2, {{6, 0}}, 4)};
  const auto problem = problem_of(transfers);
  auto waves = stream_wave_order(transfers, 1024);
  balance_stream_chunks(transfers, waves);
  const auto order = stream_topological_order(problem, waves);
  EXPECT_EQ(order.back(), 1u);
}

TEST(StreamTopologicalOrder, RaisesLevelsPerStreamAndWaitsForPredecessors) {
  // Transfer 0 (stream of source 3) depends on transfer 2 (source 4);
  // transfer 1 shares 0's stream and so is held at level 1 too, behind the
  // level-0 transfer 2 of another stream.
  const std::vector<PendingTransfer> transfers = {
      transfer(3, {{5, 0}}, 4), transfer(3, {{5, 0x100}}, 4), transfer(4, {{6, 0}}, 4)};
  // Predecessors have lower indices in real problems; the order does not
  // rely on it.
  const auto problem = problem_of(transfers, {{2, 0}});
  const auto waves = stream_wave_order(transfers, 1024);
  EXPECT_EQ(stream_topological_order(problem, waves), (std::vector<std::size_t>{2, 0, 1}));
}

TEST(StreamTopologicalOrder, BalancingReevaluatesChunksWhosePortsMoved) {
  struct Case {
    const char* what;
    std::vector<PendingTransfer> transfers;
    // Placement sequence per transfer.
    std::vector<std::uint64_t> sequence;
  };
  const Case cases[] = {
      // Ordinals 0 to 3. After A (0->5) takes source 0 and tile 5, B (0->6)
      // and C (7->5) wait for those ports, so D (8->9) goes before them
      // although their first keys were earlier; B and C then tie on time and
      // remaining work and go by ordinal.
      {"stale entries go back with their current key",
       {transfer(0, {{5, 0}}, 100), transfer(0, {{6, 0}}, 10), transfer(7, {{5, 0x1000}}, 10),
        transfer(8, {{9, 0}}, 50)},
       {0, 2, 3, 1}},
      // Equal times: the most remaining work first, whatever the ordinal.
      {"more remaining work first", {transfer(1, {{2, 0}}, 5), transfer(3, {{4, 0}}, 20)}, {1, 0}},
      // A paired chunk also holds its partner's send port: the send from
      // the partner tile 3 waits for it, and the unrelated transfer from
      // tile 11 goes in between.
      {"partner send ports",
       {transfer(2, {{8, 0}, {9, 0}}, 40, 0, 3), transfer(3, {{10, 0}}, 20),
        transfer(11, {{12, 0}}, 10)},
       {0, 2, 1}},
  };
  for (const auto& c : cases) {
    auto waves = stream_wave_order(c.transfers, 1024);
    balance_stream_chunks(c.transfers, waves);
    for (std::size_t i = 0; i < c.transfers.size(); ++i) {
      EXPECT_EQ(waves.keys[i], (StreamOrderKey{0, 0, c.sequence[i], 0}))
          << c.what << ", transfer " << i;
    }
  }
}

// Balancing written out directly: in every wave, place the chunk with the
// smallest (largest port time, most remaining work, ordinal) over all
// chunks not yet placed, recomputed from the ports at each step.
std::vector<StreamOrderKey> balanced_by_scanning(std::span<const PendingTransfer> transfers,
                                                 const StreamWaves& unbalanced) {
  const auto ports_of = [](const PendingTransfer& t) {
    std::vector<std::size_t> ports{2u * t.source};
    if (t.paired) ports.push_back(2u * *t.paired);
    for (const auto& d : t.destinations) ports.push_back(2u * d.first + 1);
    return ports;
  };
  const auto duration = [](const PendingTransfer& t) {
    return t.width == ExchangeItemWidth::Paired64 ? t.words / 2 : t.words;
  };
  struct Port {
    std::uint64_t time = 0;
    std::uint64_t remaining = 0;
  };
  std::map<std::size_t, Port> ports;
  for (const auto& t : transfers) {
    for (const auto p : ports_of(t)) ports[p].remaining += duration(t);
  }
  // (wave, ordinal) -> members by position.
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::vector<std::size_t>> chunks;
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    chunks[{unbalanced.keys[i].wave, unbalanced.keys[i].group}].push_back(i);
  }
  std::vector<StreamOrderKey> keys = unbalanced.keys;
  auto it = chunks.begin();
  while (it != chunks.end()) {
    const std::uint64_t wave = it->first.first;
    std::vector<std::pair<std::uint64_t, std::vector<std::size_t>>> open;
    for (; it != chunks.end() && it->first.first == wave; ++it)
      open.emplace_back(it->first.second, it->second);
    for (std::uint64_t sequence = 0; !open.empty(); ++sequence) {
      std::size_t best = 0;
      std::tuple<std::uint64_t, std::uint64_t, std::uint64_t> best_key{};
      for (std::size_t k = 0; k < open.size(); ++k) {
        std::uint64_t time = 0, remaining = 0;
        for (const auto p : ports_of(transfers[open[k].second.front()])) {
          time = std::max(time, ports[p].time);
          remaining = std::max(remaining, ports[p].remaining);
        }
        const auto key = std::tuple(time, ~remaining, open[k].first);
        if (k == 0 || key < best_key) best = k, best_key = key;
      }
      std::uint64_t work = 0;
      for (const auto i : open[best].second) {
        work += duration(transfers[i]);
        keys[i] = StreamOrderKey{wave, 0, sequence, keys[i].position};
      }
      for (const auto p : ports_of(transfers[open[best].second.front()])) {
        ports[p].time = std::get<0>(best_key) + work;
        ports[p].remaining -= work;
      }
      open.erase(open.begin() + static_cast<std::ptrdiff_t>(best));
    }
  }
  return keys;
}

TEST(StreamTopologicalOrder, BalancingMatchesADirectScanOnGeneratedPhases) {
  namespace generated = qel_codegen::exchange::generated;
  for (const std::uint32_t seed : {3u, 4u}) {
    const generated::PreparedPhase phase(generated::mixed_phase(seed, 700));
    // A small wave size gives the long streams several waves.
    for (const std::uint32_t wave_size : {1024u, 8u}) {
      const auto unbalanced = stream_wave_order(phase.pending, wave_size);
      auto balanced = unbalanced;
      balance_stream_chunks(phase.pending, balanced);
      EXPECT_EQ(balanced.keys, balanced_by_scanning(phase.pending, unbalanced))
          << "seed " << seed << ", wave size " << wave_size;
    }
  }
}

// Each transfer `times` times, from other source addresses: streams of that
// many members, which a small wave size spreads over several waves, so that
// later waves start with ports still busy.
qel_codegen::exchange::ExchangeScheduleProblem repeated(
    qel_codegen::exchange::ExchangeScheduleProblem phase, std::uint32_t times) {
  const std::size_t count = phase.transfers.size();
  for (std::uint32_t k = 1; k < times; ++k) {
    for (std::size_t i = 0; i < count; ++i) {
      auto copy = phase.transfers[i];
      copy.source_addresses = {copy.source_addresses.front() + 0x10000 * k};
      phase.transfers.push_back(std::move(copy));
    }
  }
  return phase;
}

// The stream grouping and the balancing against their reference, a direct
// statement of the rules kept as the oracle, key for key, on phases of every
// shape: hubs (gather roots, destination pairs, broadcast groups), spread
// ones, and multicasts to tens or hundreds of random tiles, where ports are
// shared by many chunks that are blocked most of the time; several wave
// sizes.
TEST(StreamBalancing, MatchesTheLiteralFormOnGeneratedPhases) {
  namespace generated = qel_codegen::exchange::generated;
  struct Case {
    const char* shape;
    qel_codegen::exchange::ExchangeScheduleProblem phase;
  };
  const Case cases[] = {
      {"gather", generated::hubs::gather_phase(11, 3000)},
      {"gather into one root", generated::hubs::gather_phase(12, 1500, 1)},
      {"paired into destination pairs", generated::hubs::paired_hub_phase(13, 2500)},
      {"paired between random partner pairs", generated::hubs::paired_random_phase(20, 3000)},
      {"broadcast", generated::hubs::broadcast_phase(14, 2500)},
      {"neighbours", generated::hubs::neighbours_phase(15, 3000)},
      {"mixed", generated::mixed_phase(16, 2500)},
      {"multicast", generated::hubs::multicast_phase(17, 2500)},
      {"multicast, few", generated::hubs::multicast_phase(18, 300)},
      {"multicast, three sends per stream", repeated(generated::hubs::multicast_phase(19, 700), 3)},
  };
  for (const auto& c : cases) {
    const auto pending = generated::PreparedPhase::screened(c.phase, generated::kTiles);
    for (const std::uint32_t wave_size : {1024u, 16u}) {
      const auto literal = reference::stream_wave_order_literal(pending, wave_size);
      auto balanced = stream_wave_order(pending, wave_size);
      ASSERT_EQ(balanced.keys, literal.keys) << c.shape << ", wave size " << wave_size;
      ASSERT_EQ(balanced.stream_of, literal.stream_of) << c.shape;
      ASSERT_EQ(balanced.streams, literal.streams) << c.shape;
      auto expected = literal;
      reference::balance_stream_chunks_literal(pending, expected);
      // Also with the sweep over wide waves of any size.
      for (const std::size_t sweep_from : {kSweepFromChunks, std::size_t{64}}) {
        auto swept = balanced;
        balance_stream_chunks(pending, swept, sweep_from);
        EXPECT_EQ(swept.keys, expected.keys)
            << c.shape << ", wave size " << wave_size << ", sweep from " << sweep_from;
      }
    }
  }
}

// Small phases over a few tiles with few distinct word counts, so that times
// and remaining work tie all the time; zero words (no work), odd paired
// payloads and repeated destination tiles, which screening never lets
// through, are balanced as the reference does too. From seed 400 on the
// word counts range over many powers of two, so that port times differ in
// high bits as well as in low ones while still tying often.
TEST(StreamBalancing, MatchesTheLiteralFormOnSmallPhasesFullOfTies) {
  namespace generated = qel_codegen::exchange::generated;
  for (std::uint32_t seed = 0; seed < 600; ++seed) {
    const bool wide = seed >= 400;
    generated::Dice dice(seed);
    const std::uint32_t tiles = 2 + dice.below(7);
    // One phase in four is large enough for its ports to be shared by most
    // chunks.
    const std::uint32_t count = seed % 4 == 0 ? 150 + dice.below(300) : 1 + dice.below(40);
    std::vector<PendingTransfer> transfers;
    for (std::uint32_t i = 0; i < count; ++i) {
      const auto source = static_cast<std::uint16_t>(dice.below(tiles));
      std::vector<std::pair<std::uint16_t, std::uint32_t>> to;
      for (std::uint32_t d = 1 + dice.below(3); d > 0; --d) {
        to.push_back({static_cast<std::uint16_t>(dice.below(tiles)), 4 * dice.below(4)});
      }
      const std::uint32_t words = dice.below(4) == 0 ? 0
                                  : wide             ? 1u << dice.below(24)
                                                     : 1 + dice.below(3);
      const std::optional<std::uint16_t> paired =
          dice.below(4) == 0 ? std::optional<std::uint16_t>(static_cast<std::uint16_t>(source ^ 1))
                             : std::nullopt;
      transfers.push_back(transfer(source, std::move(to), words, 4 * dice.below(4), paired));
    }
    for (const std::uint32_t wave_size : {1u, 3u, 1024u}) {
      auto balanced = stream_wave_order(transfers, wave_size);
      const auto literal = reference::stream_wave_order_literal(transfers, wave_size);
      ASSERT_EQ(balanced.keys, literal.keys) << "seed " << seed;
      ASSERT_EQ(balanced.streams, literal.streams) << "seed " << seed;
      auto expected = literal;
      reference::balance_stream_chunks_literal(transfers, expected);
      // Few tiles make even narrow chunks use a good share of the ports, so
      // the sweep also serves these waves when it may serve any size.
      for (const std::size_t sweep_from : {kSweepFromChunks, std::size_t{1}}) {
        auto swept = balanced;
        balance_stream_chunks(transfers, swept, sweep_from);
        EXPECT_EQ(swept.keys, expected.keys)
            << "seed " << seed << ", wave size " << wave_size << ", sweep from " << sweep_from;
      }
    }
  }
}

// The sweep over waves of wide chunks, each to most of a few tiles, so that
// every chunk shares ports with nearly every other, port times tie in long
// runs (few distinct word counts, some zero) and many chunks wait at the
// same time; large enough that the chunks waiting are numbered afresh
// several times.
TEST(StreamBalancing, MatchesTheLiteralFormOnWideChunksOverFewTiles) {
  namespace generated = qel_codegen::exchange::generated;
  for (std::uint32_t seed = 0; seed < 40; ++seed) {
    generated::Dice dice(1000 + seed);
    const std::uint32_t tiles = 20 + dice.below(12);
    const std::uint32_t count = 64 + dice.below(seed % 2 == 0 ? 100 : 700);
    std::vector<PendingTransfer> transfers;
    for (std::uint32_t i = 0; i < count; ++i) {
      const auto source = static_cast<std::uint16_t>(dice.below(tiles));
      std::vector<std::pair<std::uint16_t, std::uint32_t>> to;
      for (std::uint16_t t = 0; t < tiles; ++t) {
        if (t != source && dice.below(8) != 0) to.push_back({t, 4 * dice.below(4)});
      }
      const std::uint32_t words = dice.below(6) == 0 ? 0 : 1u << dice.below(seed % 3 == 0 ? 12 : 2);
      const std::optional<std::uint16_t> paired =
          dice.below(5) == 0 ? std::optional<std::uint16_t>(static_cast<std::uint16_t>(source ^ 1))
                             : std::nullopt;
      transfers.push_back(transfer(source, std::move(to), words, 4 * dice.below(4), paired));
    }
    for (const std::uint32_t wave_size : {4u, 1024u}) {
      auto balanced = stream_wave_order(transfers, wave_size);
      auto expected = reference::stream_wave_order_literal(transfers, wave_size);
      reference::balance_stream_chunks_literal(transfers, expected);
      balance_stream_chunks(transfers, balanced, 64);
      EXPECT_EQ(balanced.keys, expected.keys) << "seed " << seed << ", wave size " << wave_size;
    }
  }
}

}  // namespace
