#include "qel_codegen/exchange/memory_element.h"

#include <algorithm>

#include <fmt/format.h>

namespace qel_codegen::exchange {

namespace {

constexpr std::uint64_t kAddressLimit = 0xFFFFFFFFull;
constexpr std::uint64_t kRegionOneBase = 0x80000;
constexpr std::uint64_t kRegionZeroSize = 0x4000;
constexpr std::uint64_t kRegionOneSize = 0x8000;

// One past the last byte of a span, saturating at the address limit.
std::uint64_t span_end(std::uint32_t address, std::uint32_t words) {
  return std::min<std::uint64_t>(std::uint64_t{address} + 4 * std::uint64_t{words}, kAddressLimit);
}

// Elements in one line: the 32 elements of region 0 first, then region 1, so
// that the elements of a span form one contiguous range of positions.
std::uint64_t element_position(std::uint64_t address) {
  if (address < kRegionOneBase) return address / kRegionZeroSize;
  return kRegionOneBase / kRegionZeroSize + (address - kRegionOneBase) / kRegionOneSize;
}

}  // namespace

std::string debug(const ExchangeMemoryElement& element) {
  return fmt::format("({}, {})", element.region, element.index);
}

std::vector<ExchangeMemoryElement> effective_memory_elements(std::uint32_t address,
                                                             std::uint32_t words) {
  std::vector<ExchangeMemoryElement> elements;
  const std::uint64_t end = span_end(address, words);
  std::uint64_t cur = address;
  if (cur >= end) return elements;
  while (true) {
    const bool high = cur >= kRegionOneBase;
    const std::uint64_t base = high ? kRegionOneBase : 0;
    const std::uint64_t size = high ? kRegionOneSize : kRegionZeroSize;
    const std::uint64_t index = (cur - base) / size;
    elements.push_back(
        ExchangeMemoryElement{static_cast<std::uint8_t>(high), static_cast<std::uint32_t>(index)});
    const std::uint64_t next = std::min(base + (index + 1) * size, kAddressLimit);
    if (next >= end) break;
    cur = next;
  }
  return elements;
}

bool spans_share_effective_memory_element(std::uint32_t a, std::uint32_t a_words, std::uint32_t b,
                                          std::uint32_t b_words) {
  const std::uint64_t a_end = span_end(a, a_words);
  const std::uint64_t b_end = span_end(b, b_words);
  if (a >= a_end || b >= b_end) return false;
  // Each span covers the positions of its first and last byte and everything
  // between, so sharing an element is an overlap of two position ranges.
  return element_position(a) <= element_position(b_end - 1) &&
         element_position(b) <= element_position(a_end - 1);
}

}  // namespace qel_codegen::exchange
