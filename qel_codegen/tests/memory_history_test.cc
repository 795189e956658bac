#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include "qel_codegen/exchange/hazards/memory_history.h"

namespace {

using qel_codegen::exchange::ExchangeMemoryElement;
using qel_codegen::exchange::hazards::Interval;
using qel_codegen::exchange::hazards::MemoryHistory;

using Elements = std::vector<ExchangeMemoryElement>;

const ExchangeMemoryElement kA{0, 1};
const ExchangeMemoryElement kB{0, 2};
const ExchangeMemoryElement kHigh{1, 1};

struct Window {
  Elements elements;
  std::uint32_t start, end;
};

struct QueryCase {
  const char* name;
  std::vector<Window> recorded;
  Window query;
  std::optional<std::uint32_t> conflict;
};

TEST(MemoryHistory, ConflictEndOfAWindow) {
  const std::vector<Window> one = {{{kA}, 10, 20}};
  const QueryCase cases[] = {
      {"empty history", {}, {{kA, kB}, 0, 100}, std::nullopt},
      {"empty element list", one, {{}, 0, 100}, std::nullopt},
      {"ends at the query start", one, {{kA}, 20, 30}, std::nullopt},
      {"starts at the query end", one, {{kA}, 0, 10}, std::nullopt},
      {"overlaps by one cycle", one, {{kA}, 19, 25}, 20},
      {"covers the query", one, {{kA}, 12, 13}, 20},
      {"other element", one, {{kB}, 19, 25}, std::nullopt},
      {"same index, other region", one, {{ExchangeMemoryElement{1, 1}}, 19, 25}, std::nullopt},
      {"prefix maximum of an earlier, longer interval",
       {{{kA}, 10, 50}, {{kA}, 20, 30}}, {{kA}, 40, 45}, 50},
      {"later intervals do not count",
       {{{kA}, 10, 20}, {{kA}, 60, 90}}, {{kA}, 15, 60}, 20},
      {"largest end over several elements",
       {{{kA}, 0, 30}, {{kB}, 0, 40}, {{kHigh}, 0, 35}}, {{kA, kB, kHigh}, 10, 20}, 40},
      {"an element without a conflict does not hide another",
       {{{kA}, 100, 200}, {{kB}, 0, 40}}, {{kA, kB}, 10, 20}, 40},
      {"one record on several elements", {{{kA, kB}, 5, 9}}, {{kB}, 8, 9}, 9},
  };
  for (const QueryCase& c : cases) {
    MemoryHistory history;
    for (const Window& w : c.recorded) history.record(w.elements, w.start, w.end);
    EXPECT_EQ(history.conflict_end(c.query.elements, c.query.start, c.query.end), c.conflict)
        << c.name;
  }
}

TEST(MemoryHistory, KeepsIntervalsSortedWithRunningMaximum) {
  MemoryHistory history;
  history.record(Elements{kA}, 10, 20);
  history.record(Elements{kA}, 5, 8);
  {
    const auto list = history.intervals(kA);
    EXPECT_EQ(std::vector<Interval>(list.begin(), list.end()),
              (std::vector<Interval>{{5, 8, 8}, {10, 20, 20}}));
  }
  // Equal starts keep their recording order; the maxima of the tail follow.
  history.record(Elements{kA}, 10, 12);
  history.record(Elements{kA}, 1, 30);
  const auto list = history.intervals(kA);
  EXPECT_EQ(std::vector<Interval>(list.begin(), list.end()),
            (std::vector<Interval>{{1, 30, 30}, {5, 8, 30}, {10, 20, 30}, {10, 12, 30}}));
  EXPECT_TRUE(history.intervals(kB).empty());
}

TEST(MemoryHistory, AgreesWithAScanOfEveryInterval) {
  std::mt19937 rng(11);
  for (int round = 0; round < 200; ++round) {
    MemoryHistory history;
    std::vector<std::pair<ExchangeMemoryElement, Interval>> all;
    auto element = [&] {
      return ExchangeMemoryElement{static_cast<std::uint8_t>(rng() % 2),
                                   static_cast<std::uint32_t>(rng() % 3)};
    };
    for (int n = 0; n < 40; ++n) {
      const ExchangeMemoryElement e = element();
      const auto start = static_cast<std::uint32_t>(rng() % 100);
      const auto end = static_cast<std::uint32_t>(start + rng() % 20);
      history.record(Elements{e}, start, end);
      all.push_back({e, Interval{start, end, 0}});

      const Elements query = {element(), element()};
      const auto qs = static_cast<std::uint32_t>(rng() % 110);
      const auto qe = static_cast<std::uint32_t>(qs + 1 + rng() % 15);
      std::optional<std::uint32_t> expected;
      for (const auto& [re, ri] : all) {
        const bool listed = re == query[0] || re == query[1];
        if (listed && ri.start < qe && ri.end > qs && (!expected || ri.end > *expected))
          expected = ri.end;
      }
      ASSERT_EQ(history.conflict_end(query, qs, qe), expected) << round << " " << n;
    }
  }
}

}  // namespace
