#include "qel_codegen/exchange/order/monotone_queue.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <limits>
#include <set>
#include <tuple>
#include <vector>

#include "test_support/dice.h"

namespace {

using qel_codegen::exchange::order::MonotoneQueue;

struct Entry {
  std::uint64_t time;
  std::uint32_t id;
  friend bool operator==(const Entry&, const Entry&) = default;
  friend auto operator<=>(const Entry& a, const Entry& b) {
    return std::tie(a.time, a.id) <=> std::tie(b.time, b.id);
  }
};

bool entry_before(const Entry& a, const Entry& b) { return a < b; }
struct TimeOf {
  std::uint64_t operator()(const Entry& entry) const { return entry.time; }
};
using Queue = MonotoneQueue<Entry, decltype(&entry_before), TimeOf>;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::vector<Entry> drain(Queue& queue) {
  std::vector<Entry> served;
  while (!queue.empty()) {
    served.push_back(queue.top(entry_before));
    queue.pop(entry_before);
  }
  return served;
}

TEST(MonotoneQueue, EdgeCases) {
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    std::vector<Entry> served;
  };
  const Case cases[] = {
      {"empty", {}, {}},
      {"one", {{7, 0}}, {{7, 0}}},
      {"equal times by the tie-break", {{3, 2}, {3, 0}, {3, 1}}, {{3, 0}, {3, 1}, {3, 2}}},
      // 0 and the largest time differ in the highest bit.
      {"times across the whole range",
       {{kMax, 0}, {0, 1}, {kMax - 1, 2}, {std::uint64_t{1} << 63, 3}, {1, 4}},
       {{0, 1}, {1, 4}, {std::uint64_t{1} << 63, 3}, {kMax - 1, 2}, {kMax, 0}}},
      {"smallest not first",
       {{12, 0}, {9, 1}, {10, 2}, {9, 3}},
       {{9, 1}, {9, 3}, {10, 2}, {12, 0}}},
  };
  for (const auto& c : cases) {
    Queue queue;
    queue.assign(c.entries, entry_before);
    EXPECT_EQ(queue.size(), c.entries.size()) << c.what;
    EXPECT_EQ(drain(queue), c.served) << c.what;
  }
}

TEST(MonotoneQueue, AssignDropsWhatWasQueued) {
  Queue queue;
  const std::vector<Entry> first = {{5, 0}, {900, 1}, {1 << 20, 2}};
  queue.assign(first, entry_before);
  EXPECT_EQ(queue.top(entry_before), (Entry{5, 0}));
  // Times below the old smallest are fine after a new assignment.
  const std::vector<Entry> second = {{4, 3}, {2, 4}};
  queue.assign(second, entry_before);
  EXPECT_EQ(drain(queue), (std::vector<Entry>{{2, 4}, {4, 3}}));
}

TEST(MonotoneQueue, ReplacingTheTopAtTheSameTimeKeepsTheOrder) {
  Queue queue;
  const std::vector<Entry> entries = {{6, 0}, {6, 1}, {8, 2}};
  queue.assign(entries, entry_before);
  ASSERT_EQ(queue.top(entry_before), (Entry{6, 0}));
  // Same time, served after the other entry at that time.
  queue.replace_top(Entry{6, 3}, entry_before);
  ASSERT_EQ(queue.top(entry_before), (Entry{6, 1}));
  // Later: waits in a bucket and comes back in order.
  queue.replace_top(Entry{7, 4}, entry_before);
  EXPECT_EQ(queue.size(), 3u);
  EXPECT_EQ(drain(queue), (std::vector<Entry>{{6, 3}, {7, 4}, {8, 2}}));
}

TEST(MonotoneQueueDeathTest, RefusesATimeBelowTheSmallest) {
  Queue queue;
  const std::vector<Entry> entries = {{6, 0}, {9, 1}};
  queue.assign(entries, entry_before);
  queue.top(entry_before);
  EXPECT_DEATH(queue.replace_top(Entry{5, 2}, entry_before), "served no earlier than the top");
}

// Random pops and replacements of the top by entries no earlier, the use the
// queue is made for, against an ordered set. The steps by which times grow
// range from none (ties) to high bits, so that entries wait in buckets far
// apart and are sorted down several times.
TEST(MonotoneQueue, ServesInOrderOnRandomOperations) {
  for (std::uint32_t seed = 0; seed < 300; ++seed) {
    test_support::Dice dice(seed);
    const std::uint32_t shift_range = seed % 3 == 0 ? 2 : seed % 3 == 1 ? 20 : 60;
    const auto step = [&] {
      if (dice.below(4) == 0) return std::uint64_t{0};
      return std::uint64_t{dice.below(8)} << dice.below(shift_range);
    };
    std::uint32_t next_id = 0;
    std::vector<Entry> entries;
    const std::uint64_t base =
        seed % 5 == 0 ? kMax - (std::uint64_t{1} << 62) - (std::uint64_t{1} << 61) : 0;
    for (std::uint32_t i = 1 + dice.below(60); i > 0; --i)
      entries.push_back(Entry{base + step(), next_id++});
    Queue queue;
    queue.assign(entries, entry_before);
    std::set<Entry> model(entries.begin(), entries.end());
    for (std::uint32_t k = 0; k < 500 && !model.empty(); ++k) {
      ASSERT_EQ(queue.size(), model.size()) << "seed " << seed << ", step " << k;
      const Entry top = queue.top(entry_before);
      ASSERT_EQ(top, *model.begin()) << "seed " << seed << ", step " << k;
      model.erase(model.begin());
      const std::uint64_t later = top.time + step();
      if (dice.below(8) == 0 || later < top.time) {
        queue.pop(entry_before);
      } else {
        const Entry entry{later, next_id++};
        queue.replace_top(entry, entry_before);
        model.insert(entry);
      }
    }
    std::vector<Entry> rest(model.begin(), model.end());
    EXPECT_EQ(drain(queue), rest) << "seed " << seed;
  }
}

// The same with a screen that moves some entries to later times as they
// reach the smallest one: the queue serves the model's order, the moved
// entries at their new times.
TEST(MonotoneQueue, ScreenedEntriesWaitAtTheirNewTimes) {
  std::uint32_t screened = 0;
  for (std::uint32_t seed = 0; seed < 300; ++seed) {
    test_support::Dice dice(seed);
    const std::uint32_t shift_range = seed % 2 == 0 ? 3 : 30;
    const auto step = [&] {
      if (dice.below(4) == 0) return std::uint64_t{0};
      return std::uint64_t{dice.below(8)} << dice.below(shift_range);
    };
    std::uint32_t next_id = 0;
    std::vector<Entry> entries;
    for (std::uint32_t i = 1 + dice.below(60); i > 0; --i)
      entries.push_back(Entry{step(), next_id++});
    Queue queue;
    queue.assign(entries, entry_before);
    std::set<Entry> model(entries.begin(), entries.end());
    const auto screen = [&](Entry& entry) {
      ++screened;
      if (dice.below(3) != 0) return true;
      const std::uint64_t later = entry.time + 1 + step();
      model.erase(entry);
      entry.time = later;
      model.insert(entry);
      return false;
    };
    for (std::uint32_t k = 0; k < 500 && !model.empty(); ++k) {
      const Entry top = queue.top(entry_before, screen);
      ASSERT_EQ(top, *model.begin()) << "seed " << seed << ", step " << k;
      ASSERT_EQ(queue.size(), model.size()) << "seed " << seed << ", step " << k;
      model.erase(model.begin());
      const std::uint64_t later = top.time + step();
      if (dice.below(8) == 0) {
        queue.pop(entry_before);
      } else {
        const Entry entry{later, next_id++};
        queue.replace_top(entry, entry_before);
        model.insert(entry);
      }
    }
  }
  EXPECT_GT(screened, 1000u);
}

}  // namespace
