#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace qel_codegen::exchange {

// Windows [start, end) of cycles, each with a payload, sorted by start, with
// a tree of the largest end under every node. `any_overlapping` visits only
// the windows that overlap a query window, so a set of thousands of windows
// costs a logarithmic walk per query plus the overlaps it meets, not a pass
// over every window.
template <typename Payload>
class IntervalIndex {
 public:
  struct Window {
    std::uint32_t start;
    std::uint32_t end;
    Payload payload;
  };

  explicit IntervalIndex(std::vector<Window> windows) : windows_(std::move(windows)) {
    std::sort(windows_.begin(), windows_.end(),
              [](const Window& a, const Window& b) { return a.start < b.start; });
    while (leaves_ < windows_.size()) leaves_ *= 2;
    largest_end_.assign(2 * leaves_, 0);
    for (std::size_t i = 0; i < windows_.size(); ++i) largest_end_[leaves_ + i] = windows_[i].end;
    for (std::size_t node = leaves_ - 1; node > 0; --node) {
      largest_end_[node] = std::max(largest_end_[2 * node], largest_end_[2 * node + 1]);
    }
  }

  // Whether `accept(payload)` holds for some window w with w.start < end and
  // start < w.end (the overlap test of two windows, exactly as written, so
  // that an empty window inside another one counts). The windows are
  // visited in no stated order; `accept` should be a plain test.
  template <typename Accept>
  bool any_overlapping(std::uint32_t start, std::uint32_t end, Accept&& accept) const {
    const auto starting_before = static_cast<std::size_t>(
        std::partition_point(windows_.begin(), windows_.end(),
                             [&](const Window& w) { return w.start < end; }) -
        windows_.begin());
    return visit(1, 0, leaves_, starting_before, start, accept);
  }

 private:
  template <typename Accept>
  bool visit(std::size_t node, std::size_t low, std::size_t high, std::size_t limit,
             std::uint32_t start, Accept& accept) const {
    if (low >= limit || largest_end_[node] <= start) return false;
    if (high - low == 1) return accept(windows_[low].payload);
    const std::size_t middle = low + (high - low) / 2;
    return visit(2 * node, low, middle, limit, start, accept) ||
           visit(2 * node + 1, middle, high, limit, start, accept);
  }

  std::vector<Window> windows_;
  std::size_t leaves_ = 1;
  std::vector<std::uint32_t> largest_end_;
};

}  // namespace qel_codegen::exchange
