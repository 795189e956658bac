#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "qel_codegen/exchange/order/binary_heap.h"
#include "qel_support/assert.h"

namespace qel_codegen::exchange::order {

// A priority queue for entries whose times never fall below the smallest
// time it holds, as when every entry put in is served no earlier than the top
// it replaces. Entries at the smallest time are in a heap; the others wait
// unordered in buckets by the highest bit in which their time differs from
// the smallest, and are sorted into the heap or lower buckets only when the
// heap runs empty. Put in and taken out, an entry costs a few appends
// instead of a sift through the whole queue.
//
// `time_of(entry)` is the entry's time; `before(a, b)` orders entries and
// serves the smaller time first.
template <typename Entry, typename Before, typename TimeOf>
class MonotoneQueue {
 public:
  void assign(std::span<const Entry> entries, Before before) {
    for (auto& bucket : later_) bucket.clear();
    now_.clear();
    size_ = entries.size();
    if (entries.empty()) return;
    smallest_ = time_of(entries.front());
    for (const auto& entry : entries) smallest_ = std::min(smallest_, time_of(entry));
    for (const auto& entry : entries) place(entry);
    Heap::make(now_, before);
  }
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  // The entry served first; the queue is not empty.
  const Entry& top(Before before) {
    return top(before, [](Entry&) { return true; });
  }
  // The same, with `screen` shown every entry that comes to the smallest
  // time on a refill, before the heap orders them. It may rewrite the entry
  // to a key served no earlier, and returns false when it raised the time:
  // the entry then waits in a later bucket, at the cost of an append instead
  // of a sift through the heap.
  template <typename Screen>
  const Entry& top(Before before, Screen&& screen) {
    while (now_.empty()) refill(before, screen);
    return now_.front();
  }
  // Removes the top, just read.
  void pop(Before before) {
    Heap::pop(now_, before);
    --size_;
  }
  // Replaces the top, just read, by an entry served no earlier.
  void replace_top(const Entry& entry, Before before) {
    const std::uint64_t time = time_of(entry);
    QEL_ASSERT(time >= smallest_, "queued entries are served no earlier than the top");
    if (time == smallest_) {
      Heap::replace_top(now_, entry, before);
      return;
    }
    Heap::pop(now_, before);
    later_[bucket_of(time)].push_back(entry);
  }

 private:
  using Heap = BinaryHeap<Entry, Before>;

  static std::uint64_t time_of(const Entry& entry) { return TimeOf{}(entry); }
  // Bucket 0 would be the smallest time itself, which the heap holds.
  std::size_t bucket_of(std::uint64_t time) const {
    return static_cast<std::size_t>(std::bit_width(time ^ smallest_));
  }
  void place(const Entry& entry) {
    const std::uint64_t time = time_of(entry);
    if (time == smallest_) {
      now_.push_back(entry);
    } else {
      later_[bucket_of(time)].push_back(entry);
    }
  }
  // Moves the entries of the lowest bucket to the heap (those at its smallest
  // time) or to lower buckets; entries of higher buckets keep theirs, as the
  // new smallest time agrees with the old one on all their higher bits.
  template <typename Screen>
  void refill(Before before, Screen& screen) {
    std::size_t i = 1;
    while (later_[i].empty()) ++i;
    spill_.swap(later_[i]);
    smallest_ = time_of(spill_.front());
    for (const auto& entry : spill_) smallest_ = std::min(smallest_, time_of(entry));
    for (const auto& entry : spill_) place(entry);
    spill_.clear();
    for (std::size_t k = 0; k < now_.size();) {
      if (screen(now_[k])) {
        ++k;
        continue;
      }
      const std::uint64_t time = time_of(now_[k]);
      QEL_ASSERT(time > smallest_, "a screened entry that moves goes to a later time");
      later_[bucket_of(time)].push_back(now_[k]);
      now_[k] = now_.back();
      now_.pop_back();
    }
    Heap::make(now_, before);
  }

  std::uint64_t smallest_ = 0;
  std::size_t size_ = 0;
  std::vector<Entry> now_;
  std::array<std::vector<Entry>, 65> later_;
  std::vector<Entry> spill_;
};

}  // namespace qel_codegen::exchange::order
