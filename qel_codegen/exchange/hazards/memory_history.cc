#include "qel_codegen/exchange/hazards/memory_history.h"

#include <algorithm>

namespace qel_codegen::exchange::hazards {

void MemoryHistory::record(std::span<const ExchangeMemoryElement> elements, std::uint32_t start,
                           std::uint32_t end) {
  for (const ExchangeMemoryElement& element : elements) {
    std::vector<Interval>& list = elements_[element];
    // After every interval that starts at or before the new one, so equal
    // starts keep their recording order.
    const auto at = std::upper_bound(list.begin(), list.end(), start,
                                     [](std::uint32_t s, const Interval& i) { return s < i.start; });
    std::uint32_t running = at == list.begin() ? 0 : std::prev(at)->max_end;
    auto it = list.insert(at, Interval{start, end, 0});
    for (; it != list.end(); ++it) {
      running = std::max(running, it->end);
      it->max_end = running;
    }
  }
}

std::optional<std::uint32_t> MemoryHistory::conflict_end(
    std::span<const ExchangeMemoryElement> elements, std::uint32_t start, std::uint32_t end) const {
  std::optional<std::uint32_t> latest;
  for (const ExchangeMemoryElement& element : elements) {
    const auto found = elements_.find(element);
    if (found == elements_.end()) continue;
    const std::vector<Interval>& list = found->second;
    // The intervals before `it` all start before the query ends; the last of
    // them carries their largest end.
    const auto it = std::lower_bound(list.begin(), list.end(), end,
                                     [](const Interval& i, std::uint32_t e) { return i.start < e; });
    if (it == list.begin()) continue;
    const std::uint32_t candidate = std::prev(it)->max_end;
    if (candidate > start && (!latest || candidate > *latest)) latest = candidate;
  }
  return latest;
}

std::span<const Interval> MemoryHistory::intervals(const ExchangeMemoryElement& element) const {
  const auto found = elements_.find(element);
  if (found == elements_.end()) return {};
  return found->second;
}

}  // namespace qel_codegen::exchange::hazards
