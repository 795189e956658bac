#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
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
#include "qel_package/tests/amplifying_packages.h"
#include "qel_package/tests/package_fixture.h"
#include "qel_support/usable_memory.h"
#include "test_support/sanitizers.h"

// This executable counts what the allocator really hands out (usable bytes
// and the header word of each block), so that the count made before reading
// can be held against the records that reading then makes.
namespace {
std::int64_t held_bytes = 0;
std::int64_t held_blocks = 0;

// The sanitizers' allocators report the bytes asked for as usable, not
// their blocks, so there only the bound from below can be held.
constexpr bool kBlocksReported = !test_support::kSanitized;

std::int64_t block_bytes(void* p) { return static_cast<std::int64_t>(malloc_usable_size(p)) + 8; }

// Kept out of line, so that the compiler does not pair the replaced
// operators with malloc and free and warn about a mismatch.
[[gnu::noinline]] void release(void* p) {
  if (p) {
    held_bytes -= block_bytes(p);
    held_blocks -= 1;
  }
  std::free(p);
}
}  // namespace

[[gnu::noinline]] void* operator new(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (!p) throw std::bad_alloc();
  held_bytes += block_bytes(p);
  held_blocks += 1;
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
using qel_support::usable_memory_bytes;

constexpr std::uint64_t kNoLimit = ~std::uint64_t{0};

// What the records that a successful reading returns hold on the heap, in
// bytes and in blocks.
struct Held {
  std::int64_t bytes = 0;
  std::int64_t blocks = 0;
};

std::optional<Held> held_by_records(const std::string& bytes) {
  const Held before{held_bytes, held_blocks};
  const auto result = read_bytes(bytes);
  if (!result) return std::nullopt;
  return Held{held_bytes - before.bytes, held_blocks - before.blocks};
}

std::optional<std::uint64_t> count(const std::string& bytes, std::uint64_t limit) {
  return record_bytes_of(bytes, limit);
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

// Lengths 1 to n, then n back down to 1.
std::vector<std::uint32_t> growing_then_shrinking(std::uint32_t n) {
  std::vector<std::uint32_t> lengths;
  for (std::uint32_t i = 1; i <= n; ++i) lengths.push_back(i);
  for (std::uint32_t i = n; i >= 1; --i) lengths.push_back(i);
  return lengths;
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
      {"minimal",
       [] {
         capnp::MallocMessageBuilder message;
         write_minimal(message);
         return to_bytes(message);
       }()},
      {"every section", rich_package()},
      {"long and short texts", long_texts_package()},
      {"sixteen tiles share one segment", tiles_sharing_one_segment(16), 16 * 4096},
      {"metadata lists sharing one start", steps_sharing_metadata_at_every_length(300)},
      // What the walk remembers of a list is more than nothing only when its
      // elements own something: keys too long to stay inside their strings.
      {"metadata lists sharing one start, long keys, growing then shrinking",
       steps_sharing_metadata(growing_then_shrinking(150), 40)},
  };
  // Mutations of the rich package that still read: other lengths, shared
  // and reordered targets.
  const std::string rich = rich_package();
  std::mt19937 random(7);
  for (int round = 0; round < 4000 && cases.size() < 40; ++round) {
    std::string bytes = rich;
    const std::size_t at = 8 + random() % (bytes.size() - 8);
    bytes[at] = static_cast<char>(bytes[at] ^ (1 << (random() % 8)));
    if (read_bytes(bytes)) cases.push_back({"mutated", bytes});
  }
  ASSERT_GT(cases.size(), 10u);
  ASSERT_TRUE(read_bytes(cases[0].bytes));  // once, for anything made on first use
  for (const auto& c : cases) {
    const auto held = held_by_records(c.bytes);
    ASSERT_TRUE(held) << c.name;
    const auto counted = count(c.bytes, kNoLimit);
    ASSERT_TRUE(counted) << c.name;
    const auto signed_count = static_cast<std::int64_t>(*counted);
    // The allocator may hand out a free block up to one granule larger than
    // a request needs, as it splits off nothing smaller than its least
    // block; how often depends on what the heap held before.
    EXPECT_GE(signed_count + 16 * held->blocks, held->bytes) << c.name;
    if (kBlocksReported) {
      EXPECT_LE(signed_count, held->bytes + static_cast<std::int64_t>(c.slack)) << c.name;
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
            "Capnp(Error { kind: Overloaded, description: \"out of memory while reading the "
            "message\" })");
}

TEST(RecordBytes, CountsUpToTheFieldWhereReadingFails) {
  // Reading stops at the first failing field, so what lies after it is
  // never made and does not count: a faulty name before a huge list leaves
  // the failure to be reported, whatever the allowance.
  RawMessage compiler;
  const std::size_t compiler_root = compiler.root();
  compiler.bytes_list(compiler_root + 0, std::string_view("\xff\0", 2));         // not UTF-8
  compiler.list_pointer(compiler_root + 8, compiler_root + 8, 0, kLongestList);  // config writes

  // Two symbol names that start at one place: 300 valid bytes, and 399 whose
  // bytes past the first name's end are not UTF-8. Texts this long are
  // checked once each, which must tell them apart by their length.
  RawMessage names;
  const std::size_t names_root = names.root();
  const std::size_t symbols = names.composite(names_root + 10, 2, 1, 1);
  const std::size_t text = names.alloc(400 / 8);
  std::string bytes(400, 'n');
  bytes[300] = '\0';
  bytes[301] = '\xff';
  bytes[399] = '\0';
  std::memcpy(names.words.data() + text, bytes.data(), bytes.size());
  names.list_pointer(symbols + 1, text, 2, 301);
  names.list_pointer(symbols + 2 + 1, text, 2, 400);
  names.list_pointer(names_root + 11, names_root + 11, 0, kLongestList);  // debug regions

  struct Case {
    const char* name;
    std::string bytes;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"compiler version before config writes", compiler.framed(),
       "Utf8(Utf8Error { valid_up_to: 0, error_len: Some(1) })"},
      {"long names sharing a start before debug regions", names.framed(),
       "Utf8(Utf8Error { valid_up_to: 301, error_len: Some(1) })"},
  };
  for (const auto& c : cases) {
    const auto counted = count(c.bytes, kNoLimit);
    ASSERT_TRUE(counted) << c.name;
    EXPECT_LT(*counted, 1024u) << c.name;
    EXPECT_EQ(debug_result(read_bytes(c.bytes, *counted)), c.outcome) << c.name;
    EXPECT_EQ(debug_result(read_bytes(c.bytes)), c.outcome) << c.name;
  }
}

TEST(RecordBytes, AllowanceScalesWithTheMessage) {
  EXPECT_EQ(package_record_bound(0), kRecordFloorBytes);
  EXPECT_EQ(package_record_bound(1000), 1000 * kRecordBytesPerMessageByte + kRecordFloorBytes);
  EXPECT_EQ(package_record_bound(~std::uint64_t{0}), ~std::uint64_t{0});

  // The same on every machine that has the memory, whatever else it has.
  constexpr std::uint64_t kSmall = 645'400;
  if (usable_memory_bytes() >= std::uint64_t{1} << 30) {
    EXPECT_EQ(record_allowance(kSmall), package_record_bound(kSmall));
  }
  // A message as large as the memory the process may have leaves no room.
  EXPECT_EQ(record_allowance(usable_memory_bytes()), 0u);
}

TEST(RecordBytes, AllowanceStaysWithinTheProcessLimits) {
  if (test_support::kThreadSanitized) {
    GTEST_SKIP() << "the thread sanitizer maps more than the limit";
  }
  // Under a limit below the system's available memory, the limit decides
  // (in a child, which the limit then binds alone).
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 30;
  constexpr std::uint64_t kMessage = std::uint64_t{64} << 20;
  for (const int resource : {RLIMIT_AS, RLIMIT_DATA}) {
    const pid_t pid = fork();
    if (pid == 0) {
      const rlimit limit{kLimit, kLimit};
      const bool set = setrlimit(resource, &limit) == 0;
      const std::uint64_t usable = usable_memory_bytes();
      const std::uint64_t allowance = record_allowance(kMessage);
      const bool within = usable <= kLimit && allowance <= kLimit - kLimit / 4 - kMessage &&
                          (usable < kLimit || allowance == kLimit - kLimit / 4 - kMessage);
      _exit(set && within ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << resource;
  }
}

}  // namespace
}  // namespace qel_package
