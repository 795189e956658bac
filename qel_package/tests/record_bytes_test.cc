#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <capnp/message.h>
#include <capnp/serialize.h>
#include <gtest/gtest.h>

#include "qel_package/application.h"
#include "qel_package/record_bytes.h"
#include "qel_package/tests/package_fixture.h"

// This executable counts what the allocator really hands out (usable bytes
// and the header word of each block), so that the count made before reading
// can be held against the records that reading then makes.
namespace {
std::int64_t held_bytes = 0;

// The address sanitizer's allocator reports the bytes asked for as usable,
// not its blocks, so there only the bound from below can be held.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kBlocksReported = false;
#else
constexpr bool kBlocksReported = true;
#endif

std::int64_t block_bytes(void* p) { return static_cast<std::int64_t>(malloc_usable_size(p)) + 8; }

// Kept out of line, so that the compiler does not pair the replaced
// operators with malloc and free and warn about a mismatch.
[[gnu::noinline]] void release(void* p) {
  if (p) held_bytes -= block_bytes(p);
  std::free(p);
}
}  // namespace

[[gnu::noinline]] void* operator new(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (!p) throw std::bad_alloc();
  held_bytes += block_bytes(p);
  return p;
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }

namespace qel_package {
namespace {

using namespace qel_package::testing;

constexpr std::uint64_t kNoLimit = ~std::uint64_t{0};

// The count over the framed message `bytes`, read as the reader reads it.
std::optional<std::uint64_t> count(const std::string& bytes, std::uint64_t limit) {
  const kj::ArrayPtr<const capnp::word> words(reinterpret_cast<const capnp::word*>(bytes.data()),
                                               bytes.size() / 8);
  capnp::ReaderOptions options;
  options.traversalLimitInWords = kj::maxValue;
  capnp::FlatArrayMessageReader message(words, options);
  return record_bytes(message.getRoot<wire::Application>(), limit);
}

// What the records that a successful reading returns hold on the heap.
std::optional<std::int64_t> held_by_records(const std::string& bytes) {
  const std::int64_t before = held_bytes;
  const auto result = read_bytes(bytes);
  if (!result) return std::nullopt;
  return held_bytes - before;
}

std::string long_texts_package() {
  capnp::MallocMessageBuilder message;
  auto root = write_minimal(message);
  root.setCompilerVersion(std::string(15, 'c'));  // kept inside the string
  root.initEntryPoints(1)[0].setName(std::string(16, 'e'));
  auto symbols = root.initDebugSymbols(3);
  symbols[0].setName(std::string(300, 's'));
  symbols[1].setName("x");
  symbols[2].setName(std::string(40, 's'));
  auto segment = root.getTiles()[0].initSegments(1)[0];
  segment.setAddress(0x4c000);
  segment.setMemorySize(100);
  segment.setData(kj::heapArray<kj::byte>(100).asPtr());
  return to_bytes(message);
}

TEST(RecordBytes, CountsWhatTheRecordsHoldExactly) {
  struct Case {
    const char* name;
    std::string bytes;
    // Blocks of 128 KiB and more are counted in whole pages, as if mapped on
    // their own; the allocator may still take them from its heap.
    std::uint64_t slack = 0;
  };
  std::vector<Case> cases = {
      {"minimal", [] {
         capnp::MallocMessageBuilder message;
         write_minimal(message);
         return to_bytes(message);
       }()},
      {"every section", rich_package()},
      {"long and short texts", long_texts_package()},
      {"sixteen tiles share one segment", tiles_sharing_one_segment(16), 16 * 4096},
      {"metadata lists sharing one start", steps_sharing_metadata_at_every_length(300)},
  };
  // Mutations of the rich package that still read: other lengths, shared
  // and reordered targets.
  const std::string rich = rich_package();
  std::mt19937 random(7);
  for (int round = 0; round < 4000 && cases.size() < 40; ++round) {
    std::string bytes = rich;
    const std::size_t at = 8 + random() % (bytes.size() - 8);
    bytes[at] = static_cast<char>(bytes[at] ^ (1u << (random() % 8)));
    if (read_bytes(bytes)) cases.push_back({"mutated", bytes});
  }
  ASSERT_GT(cases.size(), 10u);
  ASSERT_TRUE(read_bytes(cases[0].bytes));  // once, for anything made on first use
  for (const auto& c : cases) {
    const auto held = held_by_records(c.bytes);
    ASSERT_TRUE(held) << c.name;
    const auto counted = count(c.bytes, kNoLimit);
    ASSERT_TRUE(counted) << c.name;
    EXPECT_GE(static_cast<std::int64_t>(*counted), *held) << c.name;
    if (kBlocksReported) {
      EXPECT_LE(static_cast<std::int64_t>(*counted), *held + static_cast<std::int64_t>(c.slack)) << c.name;
    }
    // A limit just below the count ends the walk; the count itself is within.
    EXPECT_EQ(count(c.bytes, *counted), counted) << c.name;
    if (*counted > 0) {
      EXPECT_EQ(count(c.bytes, *counted - 1), std::nullopt) << c.name;
    }
  }
}

TEST(RecordBytes, ReadingUsesTheAllowanceAsTheWalkCountsIt) {
  const std::string bytes = tiles_sharing_one_segment(16);
  const auto counted = count(bytes, kNoLimit);
  ASSERT_TRUE(counted);
  EXPECT_EQ(debug_result(read_bytes(bytes, *counted)), "ok");
  const auto refused = read_bytes(bytes, *counted - 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(debug(refused.error()),
            "Capnp(Error { kind: Overloaded, description: \"out of memory while reading the message\" })");
}

TEST(RecordBytes, CountsUpToTheFieldWhereReadingFails) {
  // Reading stops at the first failing field, so what lies after it is
  // never made and does not count: a faulty name before a huge list of
  // config writes leaves the failure to be reported, whatever the allowance.
  RawMessage message;
  const std::size_t pointers = message.root();
  message.bytes_list(pointers + 0, std::string_view("\xff\0", 2));  // compiler version, not UTF-8
  message.list_pointer(pointers + 8, pointers + 9, 0, (1u << 29) - 1);
  const std::string bytes = message.framed();
  EXPECT_EQ(count(bytes, kNoLimit), 0u);
  const auto result = read_bytes(bytes, 0);
  ASSERT_FALSE(result);
  EXPECT_TRUE(debug(result.error()).starts_with("Utf8(")) << debug(result.error());
}

TEST(RecordBytes, AllowanceFollowsTheProcessLimits) {
  const std::uint64_t machine = record_allowance(0);
  EXPECT_GT(machine, 0u);
  EXPECT_EQ(record_allowance(machine), 0u);
  EXPECT_EQ(record_allowance(1000), machine - 1000);

  // Under a limit below the machine's memory, the limit decides (in a child,
  // which the limit then binds alone).
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 30;
  for (const int resource : {RLIMIT_AS, RLIMIT_DATA}) {
    const pid_t pid = fork();
    if (pid == 0) {
      const rlimit limit{kLimit, kLimit};
      const bool set = setrlimit(resource, &limit) == 0;
      _exit(set && record_allowance(4096) == kLimit - kLimit / 4 - 4096 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << resource;
  }
}

}  // namespace
}  // namespace qel_package
