#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "qel_codegen/exchange/memory_element.h"

namespace qel_codegen::exchange::hazards {

// One recorded access window [start, end) of a memory element. `max_end` is
// the largest `end` of this interval and of every interval before it in the
// element's list, so one bisection answers a query.
struct Interval {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  std::uint32_t max_end = 0;

  friend bool operator==(const Interval&, const Interval&) = default;
};

// The cycle windows during which already placed transfers access each memory
// element. It only grows.
class MemoryHistory {
 public:
  MemoryHistory() = default;

  // Adds the window [start, end) to every listed element.
  void record(std::span<const ExchangeMemoryElement> elements, std::uint32_t start,
              std::uint32_t end);

  // The latest end among the recorded windows of the listed elements that
  // overlap [start, end); absent when none does. Windows that only touch the
  // query window (ending at `start` or starting at `end`) do not overlap.
  std::optional<std::uint32_t> conflict_end(std::span<const ExchangeMemoryElement> elements,
                                            std::uint32_t start, std::uint32_t end) const;

  // The recorded intervals of one element, sorted by start (equal starts in
  // recording order); empty when nothing was recorded on it.
  std::span<const Interval> intervals(const ExchangeMemoryElement& element) const;

 private:
  std::map<ExchangeMemoryElement, std::vector<Interval>> elements_;
};

}  // namespace qel_codegen::exchange::hazards
