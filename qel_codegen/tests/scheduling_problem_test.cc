#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#include "qel_codegen/exchange/scheduling_problem.h"
#include "test_support/dice.h"

namespace {

using qel_codegen::exchange::ExchangeItemWidth;
using qel_codegen::exchange::PendingTransfer;
using qel_codegen::exchange::SchedulingProblem;

using Edge = std::pair<std::size_t, std::size_t>;

// A Word32 transfer; the graph only looks at tiles, addresses and words.
PendingTransfer transfer(std::uint16_t source, std::vector<std::uint32_t> source_addresses,
                         std::vector<std::pair<std::uint16_t, std::uint32_t>> destinations,
                         std::uint32_t words) {
  PendingTransfer t;
  t.source = source;
  t.words = words;
  t.source_addresses = std::move(source_addresses);
  t.destinations = std::move(destinations);
  t.refresh_source_elements();
  return t;
}

// The edges of the problem, checked against both adjacency directions.
std::vector<Edge> edges_of(const SchedulingProblem& problem) {
  std::vector<Edge> from_successors, from_predecessors;
  for (std::size_t j = 0; j < problem.successors.size(); ++j) {
    EXPECT_TRUE(std::is_sorted(problem.successors[j].begin(), problem.successors[j].end()));
    for (const std::size_t k : problem.successors[j]) from_successors.emplace_back(j, k);
  }
  for (std::size_t k = 0; k < problem.predecessors.size(); ++k) {
    EXPECT_TRUE(std::is_sorted(problem.predecessors[k].begin(), problem.predecessors[k].end()));
    for (const std::size_t j : problem.predecessors[k]) from_predecessors.emplace_back(j, k);
  }
  std::sort(from_predecessors.begin(), from_predecessors.end());
  EXPECT_EQ(from_successors, from_predecessors);
  return from_successors;
}

TEST(SchedulingProblem, NoTransfers) {
  const std::vector<PendingTransfer> none;
  const auto problem = SchedulingProblem::create(none, 5);
  EXPECT_TRUE(problem.predecessors.empty());
  EXPECT_TRUE(problem.successors.empty());
  EXPECT_EQ(problem.endpoint_work, std::vector<std::uint64_t>(5, 0));
  EXPECT_EQ(problem.tile_count, 5);
}

TEST(SchedulingProblem, MemoryDependencies) {
  // Tile 3 is the tile under test; sources come from other tiles unless a
  // case reads tile 3.
  struct Case {
    const char* name;
    std::vector<PendingTransfer> transfers;
    std::vector<Edge> edges;
  };
  const std::vector<Case> cases = {
      {"read after write",
       {transfer(0, {0x0}, {{3, 0x100}}, 4), transfer(3, {0x108}, {{1, 0x0}}, 4)},
       {{0, 1}}},
      {"write after read",
       {transfer(3, {0x108}, {{1, 0x0}}, 4), transfer(0, {0x0}, {{3, 0x100}}, 4)},
       {{0, 1}}},
      {"reads of the same bytes",
       {transfer(3, {0x0}, {{1, 0x0}}, 4), transfer(3, {0x0}, {{2, 0x0}}, 4)},
       {}},
      {"writes of the same bytes",
       {transfer(0, {0x0}, {{3, 0x40}}, 4), transfer(1, {0x0}, {{3, 0x40}}, 4)},
       {{0, 1}}},
      {"write, two reads, write",
       {transfer(0, {0x0}, {{3, 0x0}}, 4), transfer(3, {0x0}, {{1, 0x100}}, 2),
        transfer(3, {0x8}, {{2, 0x100}}, 2), transfer(1, {0x200}, {{3, 0x0}}, 4)},
       {{0, 1}, {0, 2}, {0, 3}, {1, 3}, {2, 3}}},
      {"one memory element, disjoint bytes",
       {transfer(0, {0x0}, {{3, 0x0}}, 4), transfer(1, {0x0}, {{3, 0x10}}, 4)},
       {}},
      {"spans meeting end to start",
       {transfer(0, {0x0}, {{3, 0x0}}, 4), transfer(3, {0x10}, {{1, 0x0}}, 4),
        transfer(1, {0x100}, {{3, 0x10}}, 4)},
       {{1, 2}}},
      {"a span over two earlier writes",
       {transfer(0, {0x0}, {{3, 0x0}}, 4), transfer(1, {0x0}, {{3, 0x10}}, 4),
        transfer(3, {0x0}, {{2, 0x0}}, 8)},
       {{0, 2}, {1, 2}}},
      {"only the last writer precedes a read",
       {transfer(0, {0x0}, {{3, 0x0}}, 4), transfer(1, {0x0}, {{3, 0x0}}, 4),
        transfer(3, {0x0}, {{2, 0x0}}, 4)},
       {{0, 1}, {1, 2}}},
      {"a write clears the readers",
       {transfer(3, {0x0}, {{1, 0x0}}, 4), transfer(0, {0x0}, {{3, 0x0}}, 4),
        transfer(2, {0x0}, {{3, 0x0}}, 4)},
       {{0, 1}, {1, 2}}},
      {"overlapping source spans of one transfer",
       {transfer(3, {0x0, 0x8, 0x0}, {{1, 0x0}}, 4), transfer(0, {0x0}, {{3, 0x4}}, 1)},
       {{0, 1}}},
      {"an edge found on two tiles counts once",
       {transfer(0, {0x0}, {{3, 0x0}, {2, 0x0}}, 4), transfer(3, {0x0}, {{2, 0x8}}, 4)},
       {{0, 1}}},
      {"a transfer receiving beside its own source",
       {transfer(3, {0x0}, {{3, 0x4000}, {1, 0x0}}, 4), transfer(3, {0x4000}, {{1, 0x100}}, 4),
        transfer(2, {0x0}, {{3, 0x0}}, 4)},
       {{0, 1}, {0, 2}}},
  };
  for (const Case& c : cases) {
    const auto problem = SchedulingProblem::create(c.transfers, 4);
    EXPECT_EQ(edges_of(problem), c.edges) << c.name;
    EXPECT_EQ(problem.transfers.data(), c.transfers.data()) << c.name;
  }
}

TEST(SchedulingProblem, EndpointWorkCountsEveryEndpoint) {
  PendingTransfer paired = transfer(0, {0x0}, {{2, 0x0}, {3, 0x0}}, 8);
  paired.width = ExchangeItemWidth::Paired64;
  paired.paired = 1;
  // A tile that is source and destination of one transfer counts twice.
  const PendingTransfer loopback = transfer(4, {0x0}, {{4, 0x4000}, {2, 0x100}}, 3);
  {
    const std::vector<PendingTransfer> transfers = {paired};
    EXPECT_EQ(SchedulingProblem::create(transfers, 5).endpoint_work,
              (std::vector<std::uint64_t>{4, 4, 4, 4, 0}));
  }
  const std::vector<PendingTransfer> transfers = {paired, loopback};
  EXPECT_EQ(SchedulingProblem::create(transfers, 6).endpoint_work,
            (std::vector<std::uint64_t>{4, 4, 7, 4, 6, 0}));
}

// The graph rule stated pair by pair: j < k depend when, on some tile, they
// both access a byte that at least one of them writes and that no transfer
// between them writes.
std::vector<Edge> pairwise_edges(const std::vector<PendingTransfer>& transfers,
                                 std::uint16_t tile_count, std::uint32_t memory_bytes) {
  // access[tile][byte][transfer]: bit 0 read, bit 1 write.
  const std::size_t n = transfers.size();
  std::vector<std::vector<std::vector<std::uint8_t>>> access(
      tile_count,
      std::vector<std::vector<std::uint8_t>>(memory_bytes, std::vector<std::uint8_t>(n)));
  for (std::size_t i = 0; i < n; ++i) {
    const PendingTransfer& t = transfers[i];
    for (const std::uint32_t x : t.source_addresses)
      for (std::uint32_t b = x; b < x + 4 * t.words; ++b) access[t.source][b][i] |= 1;
    for (const auto& [tile, a] : t.destinations)
      for (std::uint32_t b = a; b < a + 4 * t.words; ++b) access[tile][b][i] |= 2;
  }
  std::set<Edge> edges;
  for (std::size_t j = 0; j < n; ++j) {
    for (std::size_t k = j + 1; k < n; ++k) {
      for (std::uint16_t tile = 0; tile < tile_count; ++tile) {
        for (std::uint32_t b = 0; b < memory_bytes; ++b) {
          const auto& by = access[tile][b];
          if (!by[j] || !by[k] || !((by[j] | by[k]) & 2)) continue;
          bool written_between = false;
          for (std::size_t m = j + 1; m < k; ++m) written_between |= (by[m] & 2) != 0;
          if (!written_between) edges.emplace(j, k);
        }
      }
    }
  }
  return {edges.begin(), edges.end()};
}

TEST(SchedulingProblem, EdgesMatchAPairwiseCheckOfByteOverlaps) {
  test_support::Dice dice(2024);
  constexpr std::uint16_t kTiles = 3;
  constexpr std::uint32_t kBytes = 64;
  for (int round = 0; round < 300; ++round) {
    std::vector<PendingTransfer> transfers(1 + dice.below(9));
    for (PendingTransfer& t : transfers) {
      t.words = 1 + dice.below(4);
      const std::uint32_t last_word = kBytes / 4 - t.words;
      t.source = static_cast<std::uint16_t>(dice.below(kTiles));
      for (std::uint32_t s = 1 + dice.below(2); s > 0; --s)
        t.source_addresses.push_back(4 * dice.below(last_word + 1));
      // Distinct destination tiles, the source tile included at times.
      std::vector<std::uint16_t> tiles = {0, 1, 2};
      std::shuffle(tiles.begin(), tiles.end(), dice);
      for (std::uint32_t d = 1 + dice.below(kTiles); d > 0; --d)
        t.destinations.emplace_back(tiles[d - 1], 4 * dice.below(last_word + 1));
    }
    const auto problem = SchedulingProblem::create(transfers, kTiles);
    const auto edges = edges_of(problem);
    ASSERT_EQ(edges, pairwise_edges(transfers, kTiles, kBytes)) << "round " << round;
    for (const auto& [j, k] : edges) ASSERT_LT(j, k);
  }
}

}  // namespace
