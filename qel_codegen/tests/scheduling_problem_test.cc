/*
 * Checks the dependency graph that SchedulingProblem::create builds from a list of transfers, and
 * the work it counts per tile. Hand-written cases fix the edges for single situations, while two
 * independent constructions check larger inputs: reference::predecessors sweeps a tile's accesses
 * interval by interval, and pairwise_edges tries pairs of transfers byte by byte. Edges are pairs
 * of transfer indices, the earlier one first. edges_of turns a problem into such a list after
 * checking that its two adjacency directions agree.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "qel_codegen/exchange/scheduling_problem.h"
#include "test_support/dice.h"
#include "test_support/generated_phases.h"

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
  // Comes last, once the source addresses and the word count are in place. Width and partner keep
  // their defaults, which a test may overwrite afterwards.
  t.refresh_source_elements();
  return t;
}

// The edges of the problem, checked against both adjacency directions.
std::vector<Edge> edges_of(const SchedulingProblem& problem) {
  // The successor walk yields edges ordered by j and then k, given sorted lists. The predecessor
  // walk yields them grouped by k, so it has to be sorted before the two can be compared.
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

// The graph as it was first built, kept as the oracle of the differential
// test: one growing list of accesses per tile, a branching bisection for the
// interval of each boundary, and the whole edge list sorted and made unique
// before the adjacency lists are filled.
namespace reference {

// One span of bytes that a transfer reads or writes on a tile, with end exclusive. The bounds are
// 64 bits wide because a 32-bit address plus the span's length can pass 2^32.
struct TransferAccess {
  std::size_t transfer;
  std::uint64_t start;
  std::uint64_t end;
  bool write;
};

// What a sweep remembers about one interval of memory: the last transfer that wrote it, and those
// that have read it since that write.
struct AccessFrontier {
  std::optional<std::size_t> last_writer;
  std::vector<std::size_t> readers;
};

// Cuts a tile's memory at the start and end of its accesses, so that an access covers whole
// intervals, then replays the accesses in transfer order. In the case "write, two reads, write"
// the cuts are 0, 8 and 16. Transfer 1 reads the first interval and transfer 2 the second, and
// transfer 3 writes both, which gives 0-1, 0-2, 0-3, 1-3 and 2-3.
std::vector<std::vector<std::size_t>> predecessors(std::span<const PendingTransfer> transfers,
                                                   std::uint16_t tile_count) {
  std::vector<std::vector<TransferAccess>> per_tile(tile_count);
  // Widens before adding: address 0xFFFFFFFC with 4 words ends at 0x10000000C instead of wrapping
  // to 0xC.
  const auto span_end = [](std::uint32_t address, std::uint32_t words) {
    return std::uint64_t{address} + 4 * std::uint64_t{words};
  };
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    const PendingTransfer& t = transfers[i];
    for (const std::uint32_t x : t.source_addresses) {
      per_tile[t.source].push_back({i, x, span_end(x, t.words), false});
    }
    for (const auto& [tile, address] : t.destinations) {
      per_tile[tile].push_back({i, address, span_end(address, t.words), true});
    }
  }
  std::vector<Edge> edges;
  for (const auto& accesses : per_tile) {
    std::vector<std::uint64_t> boundaries;
    for (const TransferAccess& access : accesses) {
      boundaries.push_back(access.start);
      boundaries.push_back(access.end);
    }
    std::sort(boundaries.begin(), boundaries.end());
    boundaries.erase(std::unique(boundaries.begin(), boundaries.end()), boundaries.end());
    // N cuts enclose N - 1 intervals. A tile without accesses has no cuts, and 0 - 1 would wrap to
    // a huge size.
    std::vector<AccessFrontier> frontiers(boundaries.empty() ? 0 : boundaries.size() - 1);
    // The start and end of each access are themselves cuts, so the lower bound finds the exact
    // position and not just a neighbour.
    const auto position = [&](std::uint64_t value) {
      return static_cast<std::size_t>(
          std::lower_bound(boundaries.begin(), boundaries.end(), value) - boundaries.begin());
    };
    for (const TransferAccess& access : accesses) {
      const std::size_t t = access.transfer;
      for (std::size_t k = position(access.start); k < position(access.end); ++k) {
        AccessFrontier& frontier = frontiers[k];
        // A transfer may touch the same bytes twice, through repeated sources or as its own
        // destination, and must not come to depend on itself.
        if (frontier.last_writer && *frontier.last_writer != t) {
          edges.emplace_back(*frontier.last_writer, t);
        }
        if (access.write) {
          for (const std::size_t r : frontier.readers) {
            if (r != t) edges.emplace_back(r, t);
          }
          // Later accesses need to wait just for this writer, which already waits for the readers
          // dropped here. That is why "a write clears the readers" expects 0-1 and 1-2 but no 0-2.
          frontier.readers.clear();
          frontier.last_writer = t;
        } else if (frontier.readers.empty() || frontier.readers.back() != t) {
          // Accesses of one transfer are adjacent in the list, so looking at the last reader is
          // enough to keep duplicates out.
          frontier.readers.push_back(t);
        }
      }
    }
  }
  // The same pair can turn up on several intervals and tiles. unique removes neighbours only, so
  // the sort must come first; it also makes the lists filled below ascending.
  std::sort(edges.begin(), edges.end());
  edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
  std::vector<std::vector<std::size_t>> out(transfers.size());
  for (const auto& [j, k] : edges) out[k].push_back(j);
  return out;
}

}  // namespace reference

TEST(SchedulingProblem, NoTransfers) {
  const std::vector<PendingTransfer> none;
  const auto problem = SchedulingProblem::create(none, 5);
  EXPECT_TRUE(problem.predecessors.empty());
  EXPECT_TRUE(problem.successors.empty());
  // A tile without work still has its entry, a zero.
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
  // Addresses count bytes and a word is 4 of them. In the first case the write covers 0x100 to
  // 0x110 and the read starts at 0x108, so the two overlap by 8 bytes. In "spans meeting end to
  // start" the first write ends at 0x10, where the read begins, and no edge joins them because
  // ends are exclusive.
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
    // The problem refers to the caller's transfers and does not copy them, so they must outlive
    // it.
    EXPECT_EQ(problem.transfers.data(), c.transfers.data()) << c.name;
  }
}

TEST(SchedulingProblem, EndpointWorkCountsEveryEndpoint) {
  PendingTransfer paired = transfer(0, {0x0}, {{2, 0x0}, {3, 0x0}}, 8);
  // With this width, 8 words count as 4 units of work at each endpoint, and the partner tile 1 is
  // an endpoint beside source 0 and destinations 2 and 3.
  paired.width = ExchangeItemWidth::Paired64;
  paired.paired = 1;
  // A tile that is source and destination of one transfer counts twice.
  const PendingTransfer loopback = transfer(4, {0x0}, {{4, 0x4000}, {2, 0x100}}, 3);
  {
    const std::vector<PendingTransfer> transfers = {paired};
    EXPECT_EQ(SchedulingProblem::create(transfers, 5).endpoint_work,
              (std::vector<std::uint64_t>{4, 4, 4, 4, 0}));
  }
  // The loopback adds 3 to tile 4 as source and 3 more as destination, giving 6, and raises tile 2
  // from 4 to 7.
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
  // The table is dense in tiles, bytes and transfers, and addresses index it directly, so spans
  // must end within memory_bytes.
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
          // Goes on only if both transfers touch the byte and at least one of them writes it; two
          // reads impose no order.
          if (!by[j] || !by[k] || !((by[j] | by[k]) & 2)) continue;
          bool written_between = false;
          for (std::size_t m = j + 1; m < k; ++m) written_between |= (by[m] & 2) != 0;
          if (!written_between) edges.emplace(j, k);
        }
      }
    }
  }
  // The set iterates in ascending pair order, the same order in which edges_of returns its edges.
  return {edges.begin(), edges.end()};
}

TEST(SchedulingProblem, EdgesMatchAPairwiseCheckOfByteOverlaps) {
  // The fixed seed repeats the same 300 rounds on each run. With 64 bytes and 3 tiles, overlaps
  // are frequent even among few transfers.
  test_support::Dice dice(2024);
  constexpr std::uint16_t kTiles = 3;
  constexpr std::uint32_t kBytes = 64;
  for (int round = 0; round < 300; ++round) {
    std::vector<PendingTransfer> transfers(1 + dice.below(9));
    for (PendingTransfer& t : transfers) {
      t.words = 1 + dice.below(4);
      // The last word index at which the span still fits. With 4 words it is 16 - 4 = 12, so the
      // highest address is 48 and the span ends at 64, inside the table of pairwise_edges.
      const std::uint32_t last_word = kBytes / 4 - t.words;
      t.source = static_cast<std::uint16_t>(dice.below(kTiles));
      for (std::uint32_t s = 1 + dice.below(2); s > 0; --s)
        t.source_addresses.push_back(4 * dice.below(last_word + 1));
      // Distinct destination tiles, the source tile included at times.
      std::vector<std::uint16_t> tiles = {0, 1, 2};
      // Taking the first entries of a shuffled list keeps the destination tiles of one transfer
      // distinct.
      std::shuffle(tiles.begin(), tiles.end(), dice);
      for (std::uint32_t d = 1 + dice.below(kTiles); d > 0; --d)
        t.destinations.emplace_back(tiles[d - 1], 4 * dice.below(last_word + 1));
    }
    const auto problem = SchedulingProblem::create(transfers, kTiles);
    const auto edges = edges_of(problem);
    ASSERT_EQ(edges, pairwise_edges(transfers, kTiles, kBytes)) << "round " << round;
    // Edges run from a lower to a higher index, so the graph cannot contain a cycle.
    for (const auto& [j, k] : edges) ASSERT_LT(j, k);
  }
}

// The graph against its first form on generated phases of every shape:
// dense multicasts whose receives overlap on many tiles, so that the same
// edge is found again and again, gathers into a few roots, read-back chains
// and spread phases with few edges.
TEST(SchedulingProblem, MatchesTheFirstFormOnGeneratedPhases) {
  namespace generated = qel_codegen::exchange::generated;
  struct Case {
    const char* shape;
    qel_codegen::exchange::ExchangeScheduleProblem phase;
  };
  std::vector<Case> cases = {
      {"multicast", generated::hubs::multicast_phase(31, 1500)},
      {"gather", generated::hubs::gather_phase(32, 2000)},
      {"broadcast", generated::hubs::broadcast_phase(33, 1500)},
      {"paired between random partner pairs", generated::hubs::paired_random_phase(34, 2000)},
  };
  for (auto& [name, phase] : generated::every_shape_phases()) cases.push_back({name, phase});
  for (const Case& c : cases) {
    const auto pending = generated::PreparedPhase::screened(c.phase, generated::kTiles);
    const auto problem = SchedulingProblem::create(pending, generated::kTiles);
    const auto expected = reference::predecessors(pending, generated::kTiles);
    ASSERT_EQ(problem.predecessors, expected) << c.shape;
    std::vector<Edge> from_reference;
    for (std::size_t k = 0; k < expected.size(); ++k) {
      for (const std::size_t j : expected[k]) from_reference.emplace_back(j, k);
    }
    // The lists were walked by k, while edges_of orders by j first. Comparing again through
    // edges_of also covers the successor lists, which the predecessor check above does not look
    // at.
    std::sort(from_reference.begin(), from_reference.end());
    EXPECT_EQ(edges_of(problem), from_reference) << c.shape;
  }
}

}  // namespace
