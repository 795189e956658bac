/*
 * Checks the tile numbering, the partner lookup and the latency model. A topology is a list whose
 * index is the logical tile and whose value is the physical one. Partner lookups take and return
 * logical numbers, while the latency and direction functions work on physical ones. Small lists
 * test the rules and errors, and the K410 list is checked whole.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "qel_exchange/topology.h"

namespace {

using namespace qel_exchange;

// Copies out the first n entries, so n must not exceed 1472. The topology stays in a local because
// tiles is only a reference into it.
std::vector<std::uint16_t> k410_prefix(std::size_t n) {
  const auto topology = Topology::k410();
  const auto& tiles = topology.tiles();
  return {tiles.begin(), tiles.begin() + static_cast<std::ptrdiff_t>(n)};
}

// Empty and repeated lists give the same error, which does not tell them apart. An accepted list
// keeps its order, so {9, 5} is not sorted.
TEST(Topology, CreateRejectsEmptyAndRepeatedLists) {
  for (const auto& tiles : {std::vector<std::uint16_t>{}, std::vector<std::uint16_t>{5, 9, 5}}) {
    const auto refused = Topology::create(tiles);
    ASSERT_FALSE(refused.has_value()) << tiles.size();
    EXPECT_EQ(refused.error(), ExchangeError(ExchangeError::ReceiverSet{}));
  }
  const auto t = Topology::create({9, 5});
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->tiles(), (std::vector<std::uint16_t>{9, 5}));
}

// Comparing each entry of a sorted copy with its index proves that every number from 0 to 1471
// occurs exactly once. The spot checks then pin the order, including the turn at index 44, where
// 1408 and 1410 are followed by 1409 and 1411 and the numbers then go down to 1345.
TEST(Topology, K410IsAPermutationInColumnOrder) {
  const auto topology = Topology::k410();
  const auto& tiles = topology.tiles();
  ASSERT_EQ(tiles.size(), 1472u);
  EXPECT_EQ(tiles.size(), Topology::kK410Tiles);
  auto sorted = tiles;
  std::sort(sorted.begin(), sorted.end());
  for (std::size_t i = 0; i < sorted.size(); ++i) ASSERT_EQ(sorted[i], i);

  const std::vector<std::uint16_t> first{0, 2, 64, 66, 128, 130, 192, 194};
  EXPECT_TRUE(std::equal(first.begin(), first.end(), tiles.begin()));
  const std::vector<std::uint16_t> from44{1408, 1410, 1409, 1411, 1345, 1347};
  EXPECT_TRUE(std::equal(from44.begin(), from44.end(), tiles.begin() + 44));
  const std::vector<std::uint16_t> last{125, 127, 61, 63};
  EXPECT_TRUE(std::equal(last.begin(), last.end(), tiles.end() - 4));
  struct Case {
    std::uint16_t logical, physical;
  };
  for (const Case c : {Case{0, 0}, {1, 2}, {45, 1410}, {46, 1409}, {47, 1411}, {1471, 63}})
    EXPECT_EQ(tiles[c.logical], c.physical) << c.logical;
}

// Partners are tiles whose physical numbers differ only in bit 1, such as 64 and 66. The K410 list
// keeps them side by side, which makes the logical partner i ^ 1; other lists give no such
// shortcut.
TEST(Topology, PartnerLookup) {
  const auto k410 = Topology::k410();
  struct Case {
    std::uint16_t logical, partner;
  };
  for (const Case c : {Case{0, 1}, {1, 0}, {2, 3}, {1470, 1471}, {1471, 1470}})
    EXPECT_EQ(paired_logical(k410, c.logical), c.partner) << c.logical;
  for (std::uint16_t i = 0; i < 1472; ++i) ASSERT_EQ(k410.paired_logical(i), i ^ 1) << i;
  const auto past_end = k410.paired_logical(1472);
  ASSERT_FALSE(past_end.has_value());
  EXPECT_EQ(past_end.error(), ExchangeError(ExchangeError::Tile{1472}));

  // Logical 4 is physical 128, whose partner 130 is not in the prefix.
  const auto five = *Topology::create(k410_prefix(5));
  const auto no_partner = five.paired_logical(4);
  ASSERT_FALSE(no_partner.has_value());
  // The error names the tile that was asked about, not the missing partner.
  EXPECT_EQ(no_partner.error(), ExchangeError(ExchangeError::Tile{4}));
  EXPECT_EQ(five.paired_logical(3), 2);
  // Partners are found wherever they sit in the list, not only next door.
  const auto shuffled = *Topology::create({66, 7, 64, 5});
  // Physical 66 at index 0 pairs with 64 at index 2, and 5 at index 3 with 7 at index 1.
  EXPECT_EQ(shuffled.paired_logical(0), 2);
  EXPECT_EQ(shuffled.paired_logical(3), 1);
}

// Latency depends on the order of the two tiles: 0 to 2 gives -28 and 2 to 0 gives -29. Negative
// values are normal, so the result must stay signed.
TEST(Topology, TimeToMuxAndDirection) {
  struct Latency {
    std::uint16_t s, r;
    std::int32_t latency;
  };
  const Latency latencies[] = {
      {0, 2, -28},   {2, 0, -29},  {0, 0, -29},    {1471, 0, 31},  {0, 1471, -72},
      {200, 5, -18}, {76, 60, -6}, {1442, 0, 112}, {1, 1412, -78},
  };
  for (const auto& c : latencies) {
    EXPECT_EQ(time_to_mux(c.s, c.r), c.latency) << c.s << "->" << c.r;
    // Bits 11 to 15 take no part in the timing model.
    const auto hs = static_cast<std::uint16_t>(c.s | 0xF800),
               hr = static_cast<std::uint16_t>(c.r | 0x5000);
    EXPECT_EQ(time_to_mux(hs, hr), c.latency);
    EXPECT_EQ(direction(hs, hr), direction(c.s, c.r));
  }
  struct Lane {
    std::uint16_t s, r;
    std::int32_t distance;
    std::uint8_t direction;
  };
  // The positive distance goes with direction 1, the negative ones with direction 2.
  for (const Lane c : {Lane{0, 2, 2, 1}, {200, 5, -1, 2}, {76, 60, -13, 2}, {1442, 0, -47, 2}}) {
    EXPECT_EQ(tile_geometry::lane_distance(c.s, c.r), c.distance) << c.s << "->" << c.r;
    EXPECT_EQ(direction(c.s, c.r), c.direction) << c.s << "->" << c.r;
  }
}

TEST(Topology, LatencyRangeOverAllK410Pairs) {
  std::int32_t lo = 1 << 30, hi = -(1 << 30);
  for (std::uint16_t s = 0; s < 1472; ++s) {
    for (std::uint16_t r = 0; r < 1472; ++r) {
      const auto t = time_to_mux(s, r);
      lo = std::min(lo, t);
      hi = std::max(hi, t);
      // Partners are one cycle apart from any sender.
      if ((r & 2) == 0) {
        // Taking only receivers with bit 1 clear visits each pair once, and r ^ 2 stays below 1472
        // because that is a multiple of 4.
        ASSERT_EQ(std::abs(t - time_to_mux(s, r ^ 2)), 1);
      }
    }
    const auto self = time_to_mux(s, s);
    ASSERT_TRUE(self == -29 || self == -28) << s;
  }
  // Both bounds are reached by pairs from the test above: 1 to 1412 gives -78 and 1442 to 0 gives
  // 112.
  EXPECT_EQ(lo, -78);
  EXPECT_EQ(hi, 112);
}

}  // namespace
