#include "qel_codegen/exchange/order/binary_heap.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <queue>
#include <vector>

#include "test_support/dice.h"

namespace {

using qel_codegen::exchange::order::BinaryHeap;

// Keys repeat often; the id breaks ties so that the served order is unique.
struct Entry {
  std::uint32_t key;
  std::uint32_t id;
  friend bool operator==(const Entry&, const Entry&) = default;
};

bool entry_before(const Entry& a, const Entry& b) {
  return a.key != b.key ? a.key < b.key : a.id < b.id;
}

using Heap = BinaryHeap<Entry, decltype(&entry_before)>;

struct ServedAfter {
  bool operator()(const Entry& a, const Entry& b) const { return entry_before(b, a); }
};
using Model = std::priority_queue<Entry, std::vector<Entry>, ServedAfter>;

std::vector<Entry> drain(std::vector<Entry> heap) {
  std::vector<Entry> served;
  while (!heap.empty()) {
    served.push_back(heap.front());
    Heap::pop(heap, entry_before);
  }
  return served;
}

TEST(BinaryHeap, EdgeCases) {
  std::vector<Entry> heap;
  Heap::make(heap, entry_before);
  EXPECT_TRUE(heap.empty());

  // One entry: popping empties it, replacing keeps one.
  Heap::push(heap, Entry{5, 0}, entry_before);
  Heap::replace_top(heap, Entry{9, 1}, entry_before);
  EXPECT_EQ(heap, (std::vector<Entry>{{9, 1}}));
  Heap::pop(heap, entry_before);
  EXPECT_TRUE(heap.empty());

  // Equal keys go by the tie-break, whatever the order they came in.
  for (const std::uint32_t id : {3u, 1u, 4u, 0u, 2u}) Heap::push(heap, Entry{7, id}, entry_before);
  EXPECT_EQ(drain(heap), (std::vector<Entry>{{7, 0}, {7, 1}, {7, 2}, {7, 3}, {7, 4}}));

  // A replaced top that is still the smallest stays on top; one that is not
  // sinks below the entries it now follows.
  heap = {{4, 0}, {6, 1}, {8, 2}};
  Heap::make(heap, entry_before);
  Heap::replace_top(heap, Entry{5, 3}, entry_before);
  EXPECT_EQ(heap.front(), (Entry{5, 3}));
  Heap::replace_top(heap, Entry{10, 4}, entry_before);
  EXPECT_EQ(drain(heap), (std::vector<Entry>{{6, 1}, {8, 2}, {10, 4}}));
}

// Random pushes, pops and replacements of the top, against the standard
// priority queue with the same order, over heaps made from unordered input.
TEST(BinaryHeap, ServesAsAPriorityQueueOnRandomOperations) {
  for (std::uint32_t seed = 0; seed < 200; ++seed) {
    test_support::Dice dice(seed);
    const std::uint32_t keys = 1 + dice.below(seed % 2 == 0 ? 4 : 1000);
    std::uint32_t next_id = 0;
    std::vector<Entry> heap;
    Model model;
    for (std::uint32_t i = dice.below(50); i > 0; --i) {
      const Entry entry{dice.below(keys), next_id++};
      heap.push_back(entry);
      model.push(entry);
    }
    Heap::make(heap, entry_before);
    for (std::uint32_t step = 0; step < 400; ++step) {
      ASSERT_EQ(heap.size(), model.size()) << "seed " << seed << ", step " << step;
      if (!heap.empty()) {
        ASSERT_EQ(heap.front(), model.top()) << "seed " << seed << ", step " << step;
      }
      const std::uint32_t op = dice.below(3);
      if (op == 0 || heap.empty()) {
        const Entry entry{dice.below(keys), next_id++};
        Heap::push(heap, entry, entry_before);
        model.push(entry);
      } else if (op == 1) {
        Heap::pop(heap, entry_before);
        model.pop();
      } else {
        // Any entry may replace the top, earlier ones too.
        const Entry entry{dice.below(keys), next_id++};
        Heap::replace_top(heap, entry, entry_before);
        model.pop();
        model.push(entry);
      }
    }
  }
}

}  // namespace
