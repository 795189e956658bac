/*
 * Checks the support library's escaping, overflow-aware arithmetic, system error text, event log
 * and UTF-8 validation, mostly through tables of inputs and exact results. The event log test
 * depends on order, since its first half needs no recorder installed.
 */
#include <gtest/gtest.h>

#include "qel_support/checked.h"
#include "qel_support/escape.h"
#include "qel_support/event_log.h"
#include "qel_support/os_error_text.h"
#include "qel_support/utf8.h"

#include <cerrno>
#include <cstdint>

namespace {

using namespace qel_support;

TEST(EscapeDebug, SpellsOutControlsAndKeepsPrintableText) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"a\"b\\c", "a\\\"b\\\\c"},
      {"\n\r\t", "\\n\\r\\t"},
      {std::string("x\0y", 3), "x\\0y"},
      {"\x01\x1f\x7f", "\\u{1}\\u{1f}\\u{7f}"},
      {"gr\xc3\xbc\xc3\x9f", "gr\xc3\xbc\xc3\x9f"},
      {"\xc2\x85", "\\u{85}"},
      {"\xff", "\\x{ff}"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_debug(c.in), c.out) << c.in;
  EXPECT_EQ(quote_debug("a\"b"), "\"a\\\"b\"");
}

TEST(Checked, ReportsOverflowAndSaturates) {
  EXPECT_EQ(checked_add<std::uint32_t>(0xFFFFFFFFu, 1u), std::nullopt);
  EXPECT_EQ(checked_add<std::uint32_t>(1u, 2u), 3u);
  EXPECT_EQ(checked_sub<std::uint32_t>(1u, 2u), std::nullopt);
  // The product is 2^70, too large for 64 bits.
  EXPECT_EQ(checked_mul<std::uint64_t>(1ull << 40, 1ull << 30), std::nullopt);
  EXPECT_EQ(saturating_add<std::uint64_t>(~0ull, 5), ~0ull);
  EXPECT_EQ(saturating_mul<std::uint32_t>(1u << 20, 1u << 20), 0xFFFFFFFFu);
  // The casts cover a value above the range, a negative one, and the largest that still fits.
  EXPECT_EQ(checked_cast<std::uint16_t>(70000), std::nullopt);
  EXPECT_EQ(checked_cast<std::uint16_t>(-1), std::nullopt);
  EXPECT_EQ(checked_cast<std::uint16_t>(65535), 65535);
}

TEST(OsErrorText, AppendsTheErrorNumberToTheMessage) {
  EXPECT_EQ(os_error_text("No such file or directory", 2),
            "No such file or directory (os error 2)");
  // The number and the wording are those of Linux.
  EXPECT_EQ(os_error_text(EISDIR), "Is a directory (os error 21)");
  EXPECT_EQ(os_error_text(EIO), os_error_message(EIO) + " (os error 5)");
}

TEST(EventLog, NothingIsBuiltWithoutARecorder) {
  // Set only by the field builder, so it shows whether the builder ran.
  bool built = false;
  event_log::log(event_log::Level::Debug, "t", "m", [&] {
    built = true;
    return std::vector<event_log::Field>{};
  });
  EXPECT_FALSE(built);

  event_log::CapturingRecorder recorder;
  event_log::log(event_log::Level::Info, "qel_package", "reading",
                 [] { return std::vector{event_log::field("tile", std::uint64_t{3})}; });
  // Stops the test here on a wrong count, as the lines below index the first event.
  ASSERT_EQ(recorder.events().size(), 1u);
  EXPECT_EQ(recorder.events()[0].target, "qel_package");
  EXPECT_EQ(recorder.events()[0].fields[0].value, "3");
}

}  // namespace

namespace {

TEST(Utf8, FindsTheValidPrefixAndTheBadSequence) {
  using qel_support::Utf8Error;
  struct Case {
    std::string text;
    std::optional<Utf8Error> error;
  };
  // The first number counts the valid bytes before the fault, the second the bytes of the bad
  // sequence. In e2 82 78 the first two bytes belong together and the third does not fit, so the
  // length is 2; when the text merely ends too early, the length is absent.
  const Case cases[] = {
      {"", std::nullopt},
      {"ascii \xc3\xbc \xe2\x82\xac \xf0\x9f\x98\x80", std::nullopt},
      {"ab\xff", Utf8Error{2, 1}},
      {"ab\xc3", Utf8Error{2, std::nullopt}},
      {"\xe2\x82", Utf8Error{0, std::nullopt}},
      {"\xc0\x80", Utf8Error{0, 1}},          // overlong
      {"\xed\xa0\x80", Utf8Error{0, 1}},      // surrogate
      {"\xf4\x90\x80\x80", Utf8Error{0, 1}},  // above U+10FFFF
      {"\xe2\x82x", Utf8Error{0, 2}},
      {"\xf0\x9f\x98x", Utf8Error{0, 3}},
      {"a\x80", Utf8Error{1, 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(qel_support::check_utf8(c.text), c.error) << c.text;
}

}  // namespace
