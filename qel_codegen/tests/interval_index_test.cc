#include "qel_codegen/exchange/interval_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace {

using qel_codegen::exchange::IntervalIndex;
using Index = IntervalIndex<int>;

TEST(IntervalIndex, FindsOverlapsAsTheHalfOpenTestWritesThem) {
  const Index index({{10, 20, 0}, {20, 30, 1}, {25, 25, 2}, {40, 41, 3}});
  struct Case {
    std::uint32_t start, end;
    std::vector<int> overlapping;
  };
  const Case cases[] = {
      {0, 10, {}},       // ends where the first starts
      {30, 40, {}},      // between two windows
      {19, 21, {0, 1}},  // across a shared edge
      {20, 20, {}},      // empty, on the edge of two windows
      {21, 21, {1}},     // empty, inside a window
      {24, 26, {1, 2}},  // around the empty window
      {25, 26, {1}},     // the empty window starts at the query's start
      {41, 100, {}},     // after the last
      {0, 0xFFFFFFFF, {0, 1, 2, 3}},
  };
  for (const Case& c : cases) {
    std::vector<int> seen;
    EXPECT_FALSE(index.any_overlapping(c.start, c.end, [&](int id) {
      seen.push_back(id);
      return false;
    }));
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, c.overlapping) << c.start << ".." << c.end;
    EXPECT_EQ(index.any_overlapping(c.start, c.end, [](int) { return true; }),
              !c.overlapping.empty())
        << c.start << ".." << c.end;
  }
}

TEST(IntervalIndex, AnEmptyIndexHasNoOverlap) {
  const Index index({});
  EXPECT_FALSE(index.any_overlapping(0, 0xFFFFFFFF, [](int) { return true; }));
}

// Against a scan of every window, for random sets of every size up to a few
// powers of two (so that the tree's padding is met) and a filter that
// accepts only some payloads.
TEST(IntervalIndex, AgreesWithAScanOfEveryWindow) {
  std::mt19937 rng(7);
  for (int size = 1; size <= 70; ++size) {
    std::vector<Index::Window> windows;
    for (int i = 0; i < size; ++i) {
      const auto start = static_cast<std::uint32_t>(rng() % 200);
      const auto length = static_cast<std::uint32_t>(rng() % 3 == 0 ? 0 : rng() % 30);
      windows.push_back({start, start + length, i});
    }
    const Index index(windows);
    for (int query = 0; query < 50; ++query) {
      const auto start = static_cast<std::uint32_t>(rng() % 220);
      const auto end = start + static_cast<std::uint32_t>(rng() % 25);
      const auto accept = [](int id) { return id % 3 != 0; };
      bool expected = false;
      for (const auto& w : windows) expected |= w.start < end && start < w.end && accept(w.payload);
      EXPECT_EQ(index.any_overlapping(start, end, accept), expected)
          << "size " << size << ", query " << start << ".." << end;
    }
  }
}

}  // namespace
