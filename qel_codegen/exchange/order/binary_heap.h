#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace qel_codegen::exchange::order {

// Binary heap over a vector owned by the caller, `before(a, b)` true when a
// is served first; the front of the vector is the top. Unlike the standard
// heap functions, the top can be replaced by an entry served no earlier in
// one sift, which is how lazily stored keys are refreshed in place. Entries
// that neither comes before leave their order to the sifts, so a caller that
// needs a deterministic order gives `before` a tie-break.
template <typename Entry, typename Before>
struct BinaryHeap {
  static void push(std::vector<Entry>& heap, const Entry& entry, Before before) {
    std::size_t i = heap.size();
    heap.push_back(entry);
    while (i > 0) {
      const std::size_t parent = (i - 1) / 2;
      if (!before(entry, heap[parent])) break;
      heap[i] = heap[parent];
      i = parent;
    }
    heap[i] = entry;
  }
  // Removes the top; the heap is not empty.
  static void pop(std::vector<Entry>& heap, Before before) {
    const Entry last = heap.back();
    heap.pop_back();
    if (!heap.empty()) replace_top(heap, last, before);
  }
  // Replaces the top by `entry`, sifting it down; the heap is not empty.
  static void replace_top(std::vector<Entry>& heap, const Entry& entry, Before before) {
    const std::size_t n = heap.size();
    std::size_t i = 0;
    while (true) {
      std::size_t child = 2 * i + 1;
      if (child >= n) break;
      if (child + 1 < n && before(heap[child + 1], heap[child])) ++child;
      if (!before(heap[child], entry)) break;
      heap[i] = heap[child];
      i = child;
    }
    heap[i] = entry;
  }
  // Orders entries appended in any order.
  static void make(std::vector<Entry>& heap, Before before) {
    std::make_heap(heap.begin(), heap.end(),
                   [&](const Entry& a, const Entry& b) { return before(b, a); });
  }
};

}  // namespace qel_codegen::exchange::order
