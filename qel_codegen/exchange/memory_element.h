#pragma once

#include <algorithm>
#include <compare>
#include <cstdint>
#include <string>
#include <vector>

namespace qel_codegen::exchange {

// A tile memory element: the unit in which sends and receives of one tile are
// kept apart in time. Region 0 holds the 16 KiB elements below 0x80000,
// region 1 the 32 KiB elements from 0x80000 on.
struct ExchangeMemoryElement {
  std::uint8_t region = 0;
  std::uint32_t index = 0;

  // Ordered by region first, index second.
  friend auto operator<=>(const ExchangeMemoryElement&, const ExchangeMemoryElement&) = default;
};

// "(region, index)", for test output and diagnostics.
std::string debug(const ExchangeMemoryElement& element);

namespace memory_layout {
inline constexpr std::uint64_t kAddressLimit = 0xFFFFFFFFull;
inline constexpr std::uint64_t kRegionOneBase = 0x80000;
inline constexpr std::uint64_t kRegionZeroSize = 0x4000;
inline constexpr std::uint64_t kRegionOneSize = 0x8000;

// One past the last byte of a span, saturating at the address limit.
inline std::uint64_t span_end(std::uint32_t address, std::uint32_t words) {
  return std::min<std::uint64_t>(std::uint64_t{address} + 4 * std::uint64_t{words}, kAddressLimit);
}
}  // namespace memory_layout

// Calls `visit` with each element that the byte span
// [address, address + 4 * words) touches, ascending, each once. The end
// saturates at 0xFFFFFFFF; a span of 0 words touches nothing. Allocates
// nothing, for the hazard queries of every placement probe.
template <typename Visit>
void for_each_effective_memory_element(std::uint32_t address, std::uint32_t words, Visit&& visit) {
  using namespace memory_layout;
  const std::uint64_t end = span_end(address, words);
  std::uint64_t cur = address;
  while (cur < end) {
    const bool high = cur >= kRegionOneBase;
    const std::uint64_t base = high ? kRegionOneBase : 0;
    const std::uint64_t size = high ? kRegionOneSize : kRegionZeroSize;
    const std::uint64_t index = (cur - base) / size;
    visit(
        ExchangeMemoryElement{static_cast<std::uint8_t>(high), static_cast<std::uint32_t>(index)});
    cur = std::min(base + (index + 1) * size, kAddressLimit);
  }
}

// The elements that the byte span [address, address + 4 * words) touches,
// ascending, each once (see `for_each_effective_memory_element`).
std::vector<ExchangeMemoryElement> effective_memory_elements(std::uint32_t address,
                                                             std::uint32_t words);

// True when the two spans touch a common element; false when either is empty.
bool spans_share_effective_memory_element(std::uint32_t a, std::uint32_t a_words, std::uint32_t b,
                                          std::uint32_t b_words);

}  // namespace qel_codegen::exchange
