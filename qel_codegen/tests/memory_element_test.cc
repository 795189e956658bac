/*
 * Checks how word spans in a 32-bit address space map to exchange memory elements, and whether two
 * spans have an element in common. Fixed tables pin the boundary cases for both functions, and one
 * test lists the whole address space. The last test then uses the element lists as the reference
 * for the pairwise predicate on pseudo-random spans.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "qel_codegen/exchange/memory_element.h"

namespace {

using qel_codegen::exchange::effective_memory_elements;
using qel_codegen::exchange::ExchangeMemoryElement;
using qel_codegen::exchange::spans_share_effective_memory_element;

std::string show(const std::vector<ExchangeMemoryElement>& elements) {
  std::string out;
  for (const auto& e : elements) out += debug(e);
  return out;
}

TEST(EffectiveMemoryElements, SpansMapToTheElementsTheyTouch) {
  struct Case {
    // The address is in bytes but the length is in 4-byte words, so {0x3FFC, 2} covers bytes
    // 0x3FFC to 0x4003 and touches two 16 KiB elements.
    std::uint32_t address, words;
    std::vector<ExchangeMemoryElement> elements;
  };
  const Case cases[] = {
      {0x0, 0, {}},
      {0x1234, 0, {}},
      {0x0, 1, {{0, 0}}},
      {0x3FFC, 1, {{0, 0}}},
      {0x3FFC, 2, {{0, 0}, {0, 1}}},
      {0x7FFC, 2, {{0, 1}, {0, 2}}},
      {0x4000, 4096, {{0, 1}}},
      {0x4000, 4097, {{0, 1}, {0, 2}}},
      // Across the region boundary: the last 16 KiB element, then the first
      // 32 KiB one.
      {0x7FFFC, 2, {{0, 31}, {1, 0}}},
      {0x80000, 8192, {{1, 0}}},
      {0x80000, 8193, {{1, 0}, {1, 1}}},
      {0x7C000, 4096 + 8192 + 1, {{0, 31}, {1, 0}, {1, 1}}},
      // Spans near the top of memory end at 0xFFFFFFFF.
      {0xFFFFFFF0, 4, {{1, 0x1FFEF}}},
      {0xFFFFFFF0, 0x40000000, {{1, 0x1FFEF}}},
      {0xFFFF8000, 0xFFFFFFFF, {{1, 0x1FFEF}}},
  };
  // Lengths such as 0x40000000 words come to 2^32 bytes, which wraps to 0 in 32 bits; the table
  // expects such spans to be cut off at the top, not treated as empty. The last index follows from
  // (0xFFFF8000 - 0x80000) / 0x8000 = 0x1FFEF.
  for (const Case& c : cases) {
    EXPECT_EQ(effective_memory_elements(c.address, c.words), c.elements)
        << std::hex << c.address << " " << std::dec << c.words << ": "
        << show(effective_memory_elements(c.address, c.words));
  }
}

TEST(EffectiveMemoryElements, WholeAddressSpaceListsEveryElementOnce) {
  const auto all = effective_memory_elements(0, 0x40000000);
  // Region 0 has 0x80000 / 0x4000 = 32 elements, and region 1 has (2^32 - 0x80000) / 0x8000 =
  // 0x1FFF0. The assertion also guards the indexing below.
  ASSERT_EQ(all.size(), 32u + 0x1FFF0u);
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
  // In a sorted list duplicates are neighbours, so finding no equal pair rules out repeats.
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  EXPECT_EQ(all.front(), (ExchangeMemoryElement{0, 0}));
  EXPECT_EQ(all[32], (ExchangeMemoryElement{1, 0}));
}

TEST(SpansShareEffectiveMemoryElement, ComparesElementsNotBytes) {
  struct Case {
    std::uint32_t a, a_words, b, b_words;
    bool shared;
  };
  const Case cases[] = {
      {0x0, 4, 0x10, 4, true},       // adjacent bytes, one element
      {0x0, 4, 0x4000, 4, false},    // next element
      {0x0, 4, 0x3FFC, 4, true},     // b starts in (0, 0)
      {0x3FFC, 2, 0x4000, 1, true},  // a reaches into (0, 1)
      {0x7FFFC, 1, 0x80000, 1, false},
      {0x7FFFC, 2, 0x80004, 1, true},
      {0x0, 0, 0x0, 4, false},
      {0x0, 4, 0x0, 0, false},
      {0xFFFFFFF0, 0x40000000, 0xFFFF8000, 1, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(spans_share_effective_memory_element(c.a, c.a_words, c.b, c.b_words), c.shared)
        << std::hex << c.a << " " << c.a_words << " " << c.b << " " << c.b_words;
    // Swapping the spans must not change the answer.
    EXPECT_EQ(spans_share_effective_memory_element(c.b, c.b_words, c.a, c.a_words), c.shared);
  }
}

TEST(SpansShareEffectiveMemoryElement, AgreesWithTheElementLists) {
  std::mt19937 rng(7);
  // Addresses clustered around the region boundary and the top of memory.
  const std::uint32_t anchors[] = {0x0, 0x7C000, 0x80000, 0xFFFF0000};
  auto draw = [&] {
    const std::uint32_t anchor = anchors[rng() % 4];
    // Offsets stay word-aligned and below 128 KiB; from the highest anchor the unsigned sum can
    // wrap round to low addresses.
    return anchor + 4 * static_cast<std::uint32_t>(rng() % 0x8000);
  };
  for (int n = 0; n < 20000; ++n) {
    const std::uint32_t a = draw(), b = draw();
    // Zero is a possible length, so empty spans are drawn too.
    const auto a_words = static_cast<std::uint32_t>(rng() % 12000);
    const auto b_words = static_cast<std::uint32_t>(rng() % 12000);
    const auto ea = effective_memory_elements(a, a_words);
    const auto eb = effective_memory_elements(b, b_words);
    std::vector<ExchangeMemoryElement> common;
    // set_intersection needs both lists sorted by the element ordering.
    std::set_intersection(ea.begin(), ea.end(), eb.begin(), eb.end(), std::back_inserter(common));
    ASSERT_EQ(spans_share_effective_memory_element(a, a_words, b, b_words), !common.empty())
        << std::hex << a << " " << a_words << " " << b << " " << b_words;
  }
}

}  // namespace
