#pragma once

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

// The elements that the byte span [address, address + 4 * words) touches,
// ascending, each once. The end saturates at 0xFFFFFFFF; a span of 0 words
// touches nothing.
std::vector<ExchangeMemoryElement> effective_memory_elements(std::uint32_t address,
                                                             std::uint32_t words);

// True when the two spans touch a common element; false when either is empty.
bool spans_share_effective_memory_element(std::uint32_t a, std::uint32_t a_words, std::uint32_t b,
                                          std::uint32_t b_words);

}  // namespace qel_codegen::exchange
