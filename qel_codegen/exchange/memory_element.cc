#include "qel_codegen/exchange/memory_element.h"

#include <algorithm>

#include <fmt/format.h>

namespace qel_codegen::exchange {

namespace {

using namespace memory_layout;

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
  for_each_effective_memory_element(
      address, words, [&elements](ExchangeMemoryElement e) { elements.push_back(e); });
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
