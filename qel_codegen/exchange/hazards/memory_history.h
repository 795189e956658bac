#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "qel_codegen/exchange/memory_element.h"

namespace qel_codegen::exchange::hazards {

// One recorded access window [start, end) of a memory element. `max_end` is
// the largest `end` of this interval and of every interval before it in its
// sorted list, so one bisection answers a query.
struct Interval {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  std::uint32_t max_end = 0;

  friend bool operator==(const Interval&, const Interval&) = default;
};

// The windows recorded on one memory element.
//
// Placements mostly record windows in increasing start order, so a window
// that starts no earlier than the latest start of `in_order_` is appended
// there in constant time. A window that starts earlier goes into `late_`,
// sorted runs merged like a binary counter (each run at least twice the size
// of the next), so it takes part in a logarithmic number of merges and a
// query bisects at most one run more than the logarithm of the late count.
// A conflict is the largest end among the windows that start before the
// query ends, when that end is above the query's start; the maximum over all
// runs of each run's prefix maximum is that same end.
class ElementWindows {
 public:
  ElementWindows() = default;
  ElementWindows(const ElementWindows& other);
  ElementWindows& operator=(const ElementWindows& other);
  // A moved-from history holds no windows.
  ElementWindows(ElementWindows&& other) noexcept;
  ElementWindows& operator=(ElementWindows&& other) noexcept;
  ~ElementWindows() = default;

  void add(std::uint32_t start, std::uint32_t end);

  // The latest end among the windows that overlap [start, end).
  std::optional<std::uint32_t> conflict_end(std::uint32_t start, std::uint32_t end) const;

  // Every window sorted by start, equal starts in recording order. A window
  // goes late only while `in_order_` holds a later start, which only grows,
  // so an in-order window always precedes a late one of the same start; the
  // late runs hold consecutive stretches of late windows, oldest first.
  std::vector<Interval> intervals() const;

 private:
  using Runs = std::vector<std::vector<Interval>>;

  struct Release {
    void operator()(Interval* block) const;
  };

  std::span<const Interval> in_order() const { return {in_order_.get(), in_order_size_}; }

  // The in-order windows, in a block whose capacity is the power of two at
  // or above their count (what doubling a vector from one gives), so that
  // the header stays as small as the vector it replaces while it also
  // holds the last start and running maximum: an add and a query that ends
  // after every in-order start (the common placement, later than what is
  // recorded) then read no cold cache line at the tail of the windows.
  std::unique_ptr<Interval[], Release> in_order_;
  std::size_t in_order_size_ = 0;
  std::uint32_t last_start_ = 0;
  std::uint32_t last_max_end_ = 0;
  // Allocated with the first late window; most elements never see one.
  std::unique_ptr<Runs> late_;
};

// The cycle windows during which already placed transfers access each memory
// element. It only grows.
class MemoryHistory {
 public:
  MemoryHistory() = default;

  // Adds the window [start, end) to every listed element.
  void record(std::span<const ExchangeMemoryElement> elements, std::uint32_t start,
              std::uint32_t end);
  // `record` on the elements of the byte span of `words` words at `address`.
  void record_span(std::uint32_t address, std::uint32_t words, std::uint32_t start,
                   std::uint32_t end);

  // The latest end among the recorded windows of the listed elements that
  // overlap [start, end); absent when none does. Windows that only touch the
  // query window (ending at `start` or starting at `end`) do not overlap.
  std::optional<std::uint32_t> conflict_end(std::span<const ExchangeMemoryElement> elements,
                                            std::uint32_t start, std::uint32_t end) const;
  // `conflict_end` over the elements of the byte span of `words` words at
  // `address`.
  std::optional<std::uint32_t> span_conflict_end(std::uint32_t address, std::uint32_t words,
                                                 std::uint32_t start, std::uint32_t end) const;

  // The recorded intervals of one element, sorted by start (equal starts in
  // recording order); empty when nothing was recorded on it.
  std::vector<Interval> intervals(const ExchangeMemoryElement& element) const;

 private:
  ElementWindows& windows_of(const ExchangeMemoryElement& element);
  const ElementWindows* find(const ExchangeMemoryElement& element) const;
  void note_conflict(const ExchangeMemoryElement& element, std::uint32_t start, std::uint32_t end,
                     std::optional<std::uint32_t>& latest) const;

  // The lowest and highest key held, and the highest element's windows,
  // beside them rather than in the arrays. Most queries on a tile ask about
  // elements that it never touched in this way (a receive span against the
  // send history) and are answered from the key range alone; an add to the
  // highest element, where buffers laid out upwards put many, reads no
  // array. Both keys are `kNone` while nothing is held, which no element's
  // key is.
  static constexpr std::uint64_t kNone = ~std::uint64_t{0};
  std::uint64_t lowest_key_ = kNone;
  std::uint64_t highest_key_ = kNone;
  ElementWindows highest_;
  // The other elements in (region, index) order, as one sorted key each,
  // beside their windows: a bisection over a flat array instead of a walk
  // down a tree.
  std::vector<std::uint64_t> keys_;
  std::vector<ElementWindows> windows_;
};

}  // namespace qel_codegen::exchange::hazards
