#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "qel_package/application.h"
#include "qel_package/record_bytes.h"
#include "qel_package/tests/package_fixture.h"
#include "test_support/sanitizers.h"

namespace qel_package {
namespace {

using namespace qel_package::testing;

constexpr std::uint32_t kSteps = 1u << 25;

// A package of 256 MiB: one tile, and one profile plan of 2^25 steps of one
// data word each, whose records take about 4.6 GB.
std::string one_word_steps() {
  RawMessage message;
  const std::size_t pointers = message.root();
  message.words[message.composite(pointers + 2, 1, 2, 1)] = 1;  // tile 1
  const std::size_t plan = message.composite(pointers + 9, 1, 1, 1);
  message.words[plan] = 1;
  const std::size_t first = message.composite(plan + 1, kSteps, 1, 0);
  for (std::uint32_t i = 0; i < kSteps; ++i) message.words[first + i] = i;  // index i
  return message.framed();
}

TEST(LargePackage, RecordsManyTimesTheMessageReadWhenTheyFit) {
  if (test_support::kSanitized) {
    GTEST_SKIP() << "records of 4.6 GB and their shadow are more than a sanitized run should take";
  }
  const auto start = std::chrono::steady_clock::now();
  const std::string bytes = one_word_steps();
  ASSERT_EQ(bytes.size() >> 20, 256u);

  const auto need = record_bytes_of(bytes, ~std::uint64_t{0});
  ASSERT_TRUE(need);
  EXPECT_GT(*need, std::uint64_t{4'500'000'000});
  // Structs cut down to one word each are about the densest records that
  // elements of whole words make: a message of this size may take them on
  // every machine that has the memory.
  EXPECT_LE(*need, package_record_bound(bytes.size()));

  // Just short of what the records take is refused before any is made.
  const auto refused = read_bytes(bytes, *need - 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(debug(refused.error()),
            "Capnp(Error { kind: Overloaded, description: \"out of memory while reading the "
            "message\" })");

  if (record_allowance(bytes.size()) < *need) {
    GTEST_SKIP() << "this machine cannot hold the " << *need << " bytes of records";
  }
  const auto read = read_bytes(bytes);
  ASSERT_TRUE(read) << debug(read.error());
  ASSERT_EQ(read->profile_tiles.size(), 1u);
  const auto& steps = read->profile_tiles[0].steps;
  ASSERT_EQ(steps.size(), kSteps);
  EXPECT_EQ(steps.back().index, kSteps - 1);
  std::printf("%zu bytes, %llu bytes of records, %.1f s\n", bytes.size(),
              static_cast<unsigned long long>(*need),
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

}  // namespace
}  // namespace qel_package
