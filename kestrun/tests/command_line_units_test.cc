/*
 * Checks the small building blocks of the command line tool by calling them directly and comparing
 * exact results: position parsing, the debug and display texts of errors, JSON output and the
 * fusing of two schedule problems. The tests share no state and can run in any order. Since whole
 * strings are compared, a change in wording, spacing or key order fails here.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "kestrun/command_line.h"
#include "kestrun/json_writer.h"
#include "kestrun/os_error.h"
#include "kestrun/phase_position.h"

namespace {

using kestrun::ParseIntError;

TEST(PhasePosition, ParsesLikeAnUnsignedDecimal) {
  using Kind = ParseIntError::Kind;
  struct Case {
    std::string text;
    std::uint64_t value;  // when `kind` is absent
    std::optional<Kind> kind;
  };
  // 18446744073709551615 is 2^64 - 1, the largest value that fits, and one more is PosOverflow.
  // One leading plus and leading zeros are accepted, while a minus is an invalid digit even before
  // zero.
  const Case cases[] = {
      {"0", 0, {}},
      {"+1", 1, {}},
      {"01", 1, {}},
      {"18446744073709551615", 18446744073709551615ull, {}},
      {"", 0, Kind::Empty},
      {"+", 0, Kind::InvalidDigit},
      {"-", 0, Kind::InvalidDigit},
      {"-0", 0, Kind::InvalidDigit},
      {"++1", 0, Kind::InvalidDigit},
      {" 1", 0, Kind::InvalidDigit},
      {"1x", 0, Kind::InvalidDigit},
      {"18446744073709551616", 0, Kind::PosOverflow},
      // The overflow is met before the stray letter.
      {"99999999999999999999x", 0, Kind::PosOverflow},
  };
  for (const auto& c : cases) {
    const auto parsed = kestrun::parse_phase_position(c.text);
    if (c.kind) {
      // This has to be an ASSERT: calling error() on an expected that holds a value is undefined,
      // so the test must stop first.
      ASSERT_FALSE(parsed.has_value()) << c.text;
      EXPECT_EQ(parsed.error().kind, *c.kind) << c.text;
    } else {
      ASSERT_TRUE(parsed.has_value()) << c.text;
      EXPECT_EQ(*parsed, c.value) << c.text;
    }
  }
  EXPECT_EQ(debug(ParseIntError{ParseIntError::Kind::Empty}), "ParseIntError { kind: Empty }");
  EXPECT_EQ(debug(ParseIntError{ParseIntError::Kind::InvalidDigit}),
            "ParseIntError { kind: InvalidDigit }");
  EXPECT_EQ(debug(ParseIntError{ParseIntError::Kind::PosOverflow}),
            "ParseIntError { kind: PosOverflow }");
}

TEST(OsError, ShowsCodeKindAndSystemMessage) {
  // The numbers 2 and 21 and the message texts are those of Linux; another system's errno table or
  // a translated message would not match.
  EXPECT_EQ(debug(kestrun::OsError{ENOENT}),
            "Os { code: 2, kind: NotFound, message: \"No such file or directory\" }");
  EXPECT_EQ(debug(kestrun::OsError{EISDIR}),
            "Os { code: 21, kind: IsADirectory, message: \"Is a directory\" }");
  EXPECT_EQ(display(kestrun::OsError{EISDIR}), "Is a directory (os error 21)");
  EXPECT_EQ(kestrun::os_error_kind(EACCES), "PermissionDenied");
  EXPECT_EQ(kestrun::os_error_kind(EPIPE), "BrokenPipe");
  EXPECT_EQ(kestrun::os_error_kind(ENOTDIR), "NotADirectory");
  EXPECT_EQ(kestrun::os_error_kind(EIO), "Uncategorized");
}

TEST(JsonWriter, WritesCompactSortedObjects) {
  using kestrun::JsonValue;
  JsonValue record{JsonValue::Object{{"max_row_bytes", JsonValue{std::uint64_t{4}}},
                                     {"cycles", JsonValue{std::uint64_t{0}}}}};
  // The keys are given out of order so that the sorting shows, while the array must keep the order
  // of its elements.
  JsonValue line{JsonValue::Object{{"second", JsonValue{std::uint64_t{2}}},
                                   {"schedules", JsonValue{JsonValue::Array{record, record}}},
                                   {"first", JsonValue{std::uint64_t{0}}}}};
  EXPECT_EQ(kestrun::to_compact_json(line),
            "{\"first\":0,\"schedules\":[{\"cycles\":0,\"max_row_bytes\":4},"
            "{\"cycles\":0,\"max_row_bytes\":4}],\"second\":2}");
  EXPECT_EQ(kestrun::to_compact_json(JsonValue{JsonValue::Array{}}), "[]");
}

// The fused problem's number shows only in the texts of a failing fused run;
// the screening looks at one transfer at a time, so phases that each pass
// alone pass it fused too, and the other texts with the number report runs
// the scheduler never builds. Hence a test of the fusion itself.
TEST(FusedProblem, TakesTheFirstPhaseNumberAndBothTransferLists) {
  using qel_codegen::exchange::ExchangeItemWidth;
  using qel_codegen::exchange::ExchangeScheduleProblem;
  // The problems differ in phase number and in transfer count, one against two, so that a swapped
  // or lost transfer is noticed.
  const ExchangeScheduleProblem first{5, {{0, {0x0}, {{1, 0x100}}, 4, ExchangeItemWidth::Word32}}};
  const ExchangeScheduleProblem second{
      9,
      {{2, {0x40}, {{3, 0x200}}, 8, ExchangeItemWidth::Paired64},
       {3, {0x80}, {{0, 0x300}, {1, 0x300}}, 2, ExchangeItemWidth::Word32}}};
  const ExchangeScheduleProblem fused = kestrun::fuse(first, second);
  EXPECT_EQ(fused.phase, 5u);
  EXPECT_EQ(fused.transfers,
            (std::vector{first.transfers[0], second.transfers[0], second.transfers[1]}));
  // With the arguments swapped the result is 9, so the number comes from the first argument and is
  // not the smaller of the two.
  EXPECT_EQ(kestrun::fuse(second, first).phase, 9u);
  // Equal transfers are both kept; fusing does not remove duplicates.
  EXPECT_EQ(kestrun::fuse(first, first).transfers,
            (std::vector{first.transfers[0], first.transfers[0]}));
}

}  // namespace
