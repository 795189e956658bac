#include "qel_exchange/encoding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace qel_exchange::encoding {
namespace {

using Words = std::vector<std::uint32_t>;

constexpr auto kSource = ReceiveEventKind::Source;
constexpr auto kTeardown = ReceiveEventKind::Teardown;
constexpr auto kPointer = ReceiveEventKind::Pointer;

// The sender row of the worked examples: 64 + 36 = 100 items from address
// field 0x10 with send control 1.
constexpr std::array<std::uint32_t, 9> kRowWords = {0x41800003, 0x7FE00081, 0x74600001,
                                                    0x43A00000, 0, 0, 0, 0, 0};

struct Schedule {
  std::vector<ScheduledSenderRow> rows;
  std::vector<ReceiveEvent> events;
  std::uint32_t horizon = 0;
};

template <typename T>
Chunked<T> chunked(const std::vector<T>& values) {
  Chunked<T> list;
  for (const T& v : values) list.push(v);
  return list;
}

template <typename T>
std::vector<T> to_vector(const Chunked<T>& list) {
  return {list.begin(), list.end()};
}

std::expected<EncodedSchedule, ExchangeError> encode(const Schedule& s,
                                                     std::optional<EncodingBase> base = {}) {
  return build_scheduled_program(chunked(s.rows), chunked(s.events), s.horizon, base);
}

TEST(EncodingTest, WorkedPrograms) {
  struct Case {
    const char* name;
    Schedule schedule;
    Words words;
  };
  const ScheduledSenderRow row{kRowWords, 10, 110};
  const Case cases[] = {
      {"empty", {{}, {}, 5}, {0x40A00004, 0x43A00000}},
      {"xpic source brought within its window",
       {{}, {{5000, 0x64000007, kSource}}, 6000},
       {0x40A00387, 0x67FFC007, 0x40A003E7, 0x43A00000}},
      {"pair at cycle 1",
       {{}, {{1, 0x64000007, kSource}, {1, 0x60000100, kPointer}}, 100},
       {0xF7E00000, 0x001C0100, 0x40A00023, 0x43A00000}},
      {"one delay word aligns the SENDPICP",
       {{}, {{3, 0x64000640, kTeardown}, {20, 0x64000007, kSource}, {20, 0x60000100, kPointer}},
        100},
       {0x64008640, 0x40A0000F, 0xF7E00000, 0x001C0100, 0x40A00010, 0x43A00000}},
      {"sender row", {{row}, {}, 120}, {0x40A00009, 0x7FE00081, 0x74600001, 0x40A00009, 0x43A00000}},
      {"sender row with controls inside",
       {{row},
        {{50, 0x64000640, kTeardown}, {80, 0x64000009, kSource}, {80, 0x60000200, kPointer}},
        120},
       {0x40A00009, 0x7CC00081, 0x73900640, 0x70000001, 0xF3C002A9, 0x00240200, 0x40A00009,
        0x43A00000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = encode(c.schedule);
    ASSERT_TRUE(result.has_value()) << debug(result.error());
    EXPECT_EQ(to_vector(result->words), c.words);
  }
}

}  // namespace
}  // namespace qel_exchange::encoding
