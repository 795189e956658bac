/*
 * Holds the two text forms of a package error to exact strings, and the UTF-8 check to the
 * position and length of the first fault it finds. Each test walks a table with non-fatal
 * expectations, so one failing row does not hide the rest. The tables meet in the offset and
 * optional length of a UTF-8 fault, which the check returns and the error texts print.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qel_package/package_error.h"

namespace qel_package {
namespace {

TEST(PackageError, DisplayAndDebugForms) {
  struct Case {
    PackageError error;
    const char* display;
    const char* debug;
  };
  const std::vector<Case> cases = {
      {{PackageError::Capnp{{"Failed", "Premature EOF"}}},
       "Cap'n Proto error: Premature EOF",
       "Capnp(Error { kind: Failed, description: \"Premature EOF\" })"},
      {{PackageError::Io{{2, "No such file or directory"}}},
       "I/O error: No such file or directory (os error 2)",
       "Io(Os { code: 2, message: \"No such file or directory\" })"},
      {{PackageError::Utf8{{2, 1}}},
       "invalid UTF-8 text: invalid utf-8 sequence of 1 bytes from index 2",
       "Utf8(Utf8Error { valid_up_to: 2, error_len: Some(1) })"},
      {{PackageError::Utf8{{5, std::nullopt}}},
       "invalid UTF-8 text: incomplete utf-8 byte sequence from index 5",
       "Utf8(Utf8Error { valid_up_to: 5, error_len: None })"},
      {{PackageError::SchemaEnum{{4}}},
       "unknown schema enum value: Enum value or union discriminant 4 was not present in the "
       "schema.",
       "SchemaEnum(NotInSchema(4))"},
      {PackageError::invalid("binding q\"b\\ references invalid tile memory"),
       "invalid package: binding q\"b\\ references invalid tile memory",
       "Invalid(\"binding q\\\"b\\\\ references invalid tile memory\")"},
      {PackageError::invalid("empty or duplicate binding a\nb\x01"),
       "invalid package: empty or duplicate binding a\nb\x01",
       "Invalid(\"empty or duplicate binding a\\nb\\u{1}\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(display(c.error), c.display);
    EXPECT_EQ(debug(c.error), c.debug);
  }
}

TEST(CheckUtf8, FindsTheFirstFaultWithItsLength) {
  struct Case {
    std::string bytes;
    // Absent means the bytes are valid; a fault whose own length is absent means the input ended
    // inside a sequence.
    std::optional<Utf8Error> fault;
  };
  using E = Utf8Error;
  // The length covers the bytes that still began a possible sequence: E6 BC then x gives 2, but E0
  // 80 gives 1, as 80 cannot follow E0.
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {"plain", std::nullopt},
      {"\xC3\xA9\xE6\xBC\xA2\xF0\x9F\x98\x80", std::nullopt},  // é 漢 😀
      {"\xF4\x8F\xBF\xBF", std::nullopt},                      // U+10FFFF
      {std::string("a\0b", 3), std::nullopt},
      {"ab\xFF", E{2, 1}},
      {"\xFE", E{0, 1}},
      {"\x80", E{0, 1}},
      {"\xC0\xAF", E{0, 1}},          // overlong two-byte form
      {"\xE0\x80\xAF", E{0, 1}},      // overlong three-byte form
      {"\xF0\x80\x80\xAF", E{0, 1}},  // overlong four-byte form
      {"\xED\xA0\x80", E{0, 1}},      // surrogate
      {"\xF4\x90\x80\x80", E{0, 1}},  // above U+10FFFF
      {"\xF5\x80\x80\x80", E{0, 1}},
      {"x\xE6\xBC", E{1, std::nullopt}},  // ends inside a sequence
      {"\xF0\x9F\x98", E{0, std::nullopt}},
      {"\xE6\xBCx", E{0, 2}},  // broken inside a sequence
      {"\xF0\x9F\x98x", E{0, 3}},
      {"\xC3", E{0, std::nullopt}},
      {"\xC3x", E{0, 1}},
  };
  for (const auto& c : cases) {
    // Printed through gtest, since many cases are not valid text.
    EXPECT_EQ(qel_support::check_utf8(c.bytes), c.fault) << testing::PrintToString(c.bytes);
  }
}

}  // namespace
}  // namespace qel_package
