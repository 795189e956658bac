#include <cstdlib>
#include <limits>
#include <new>
#include <random>
#include <string>

#include <capnp/message.h>
#include <gtest/gtest.h>

#include "qel_package/application.h"
#include "qel_package/tests/package_fixture.h"

// This executable refuses single allocations above 64 MiB, as a machine
// with little memory would: inputs that claim huge lengths must come back as
// errors, quickly, here and under the sanitizers (whose allocator would
// otherwise stop the process on a request beyond physical memory).
namespace {
constexpr std::size_t kAllocationCap = std::size_t{64} << 20;
}

void* operator new(std::size_t size) {
  if (size > kAllocationCap) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
// Kept out of line: inlined into a caller, the free() would meet a `new`
// expression there, and g++ would report a mismatched pair that is none
// (the operator new above allocates with malloc).
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace qel_package {
namespace {

using namespace qel_package::testing;

void expect_value_or_error(const std::string& bytes) {
  const auto result = read_bytes(bytes);
  if (result) {
    EXPECT_TRUE(result->validate());
  } else {
    EXPECT_FALSE(debug(result.error()).empty());
  }
}

TEST(Robustness, MutatedPackagesGiveAValueOrAnError) {
  const std::string valid = rich_package();
  ASSERT_TRUE(read_bytes(valid)) << debug_result(read_bytes(valid));
  std::mt19937_64 random(20261218);
  for (int round = 0; round < 20000; ++round) {
    std::string bytes = valid;
    const int edits = 1 + static_cast<int>(random() % 8);
    for (int e = 0; e < edits && !bytes.empty(); ++e) {
      const std::size_t at = random() % bytes.size();
      switch (random() % 5) {
        case 0:
          bytes[at] = static_cast<char>(random());
          break;
        case 1:
          bytes[at] ^= static_cast<char>(1u << (random() % 8));
          break;
        case 2:
          bytes[at] = (random() % 2) ? '\0' : '\xFF';
          break;
        case 3:
          bytes.resize(at);
          break;
        default:
          bytes.insert(at, 1, static_cast<char>(random()));
          break;
      }
    }
    expect_value_or_error(bytes);
  }
}

TEST(Robustness, RandomBytesGiveAValueOrAnError) {
  std::mt19937_64 random(7);
  for (int round = 0; round < 5000; ++round) {
    std::string bytes(random() % 512, '\0');
    for (auto& byte : bytes) byte = static_cast<char>(random());
    // Half of them get a small segment table, so that they reach pointers.
    if (bytes.size() >= 8 && round % 2 == 0) {
      bytes[0] = static_cast<char>(random() % 4);
      bytes[1] = bytes[2] = bytes[3] = 0;
    }
    expect_value_or_error(bytes);
  }
}

TEST(Robustness, ListOfZeroSizedStructsBeyondMemoryIsAnError) {
  // A root whose entry points are a composite list of 2^30 - 1 structs of
  // no words: a few bytes on the wire, far more records than memory holds.
  capnp::MallocMessageBuilder message;
  write_minimal(message);
  std::string bytes = to_bytes(message);
  // Append the tag word after the segment, point entry points (pointer 7) at it.
  const std::size_t root_words = 1 + 2;  // root pointer, then the data words
  const std::size_t pointer_at = 8 + 8 * (root_words + 7);
  const std::size_t tag_word = (bytes.size() - 8) / 8;
  const std::uint64_t offset = tag_word - ((pointer_at - 8) / 8 + 1);
  const std::uint64_t list_pointer = 1 | (offset << 2) | (std::uint64_t{7} << 32);
  const std::uint64_t tag = std::uint64_t{0x3FFFFFFF} << 2;
  bytes.append(reinterpret_cast<const char*>(&tag), 8);
  std::memcpy(bytes.data() + pointer_at, &list_pointer, 8);
  std::uint32_t words;
  std::memcpy(&words, bytes.data() + 4, 4);
  words += 1;
  std::memcpy(bytes.data() + 4, &words, 4);

  const auto result = read_bytes(bytes);
  ASSERT_FALSE(result);
  EXPECT_EQ(debug(result.error()),
            "Capnp(Error { kind: Overloaded, description: \"out of memory while reading the "
            "message\" })");
}

}  // namespace
}  // namespace qel_package
