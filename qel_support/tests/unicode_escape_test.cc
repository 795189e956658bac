/*
 * Checks which code points debug text spells out, first one by one and then within whole strings.
 */
#include <gtest/gtest.h>

#include "qel_support/escape.h"
#include "qel_support/unicode_escape.h"

namespace {

using qel_support::escape_debug;
using qel_support::is_debug_escaped;
using qel_support::quote_debug;

TEST(UnicodeEscape, WhichCodePointsAreSpelledOut) {
  struct Case {
    char32_t c;
    bool escaped;
  };
  // Several neighbours mark where the answer changes: 0xA0 is escaped and 0xA1 is not, 0x36F is a
  // combining mark and 0x370 is printable.
  const Case cases[] = {
      {U' ', false},    {U'~', false},    {0x1F, true},    {0x7F, true},     {0x80, true},
      {0x9F, true},     {0xA0, true},     {0xA1, false},   {0xAD, true},     {0xE9, false},
      {0x300, true},    {0x301, true},    {0x36F, true},   {0x370, false},   {0x378, true},
      {0x200B, true},   {0x200D, true},   {0x2028, true},  {0x3000, true},   {0x4E2D, false},
      {0xD800, true},   {0xE000, true},   {0xFEFF, true},  {0xFFFD, false},  {0xFFFF, true},
      {0x1F600, false}, {0x1F3FB, false}, {0xE0001, true}, {0x10FFFF, true}, {0x20000, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_debug_escaped(c.c), c.escaped) << std::hex << static_cast<unsigned>(c.c);
  }
}

TEST(UnicodeEscape, StringLiteralForm) {
  struct Case {
    const char* text;
    const char* escaped;
  };
  // The precomposed letter stays as it is, while a plain e followed by U+0301 keeps the e and
  // spells out the mark. Those literals are split because the hex escape would otherwise take in
  // the following e as another digit.
  const Case cases[] = {
      {"plain", "plain"},
      {"\"\\\n\r\t", "\\\"\\\\\\n\\r\\t"},
      {"\x01\x7f", "\\u{1}\\u{7f}"},
      {"\xc3\xa9"
       "e\xcc\x81",
       "\xc3\xa9"
       "e\\u{301}"},
      {"\xe2\x80\x8b\xc2\xa0\xef\xbb\xbf", "\\u{200b}\\u{a0}\\u{feff}"},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"\xff", "\\x{ff}"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_debug(c.text), c.escaped) << c.text;
  // Needs an explicit length, since the table's C strings end at the first zero byte.
  EXPECT_EQ(escape_debug(std::string_view("\0", 1)), "\\0");
  EXPECT_EQ(quote_debug("say \"hi\""), "\"say \\\"hi\\\"\"");
}

}  // namespace
