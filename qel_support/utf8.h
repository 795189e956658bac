#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qel_support {

// Where a text stops being valid UTF-8: the length of its valid prefix, and
// the length of the invalid sequence there (absent when the text ends in the
// middle of a sequence).
struct Utf8Error {
  std::size_t valid_up_to;
  std::optional<std::size_t> error_len;

  friend bool operator==(const Utf8Error&, const Utf8Error&) = default;
};

// "invalid utf-8 sequence of 1 bytes from index 2" or
// "incomplete utf-8 byte sequence from index 2"
std::string display(const Utf8Error& error);
// Utf8Error { valid_up_to: 2, error_len: Some(1) }
std::string debug(const Utf8Error& error);

// Absent when the whole text is valid UTF-8 (no overlong forms, no
// surrogates, nothing above U+10FFFF).
std::optional<Utf8Error> check_utf8(std::string_view text);

// Length of the valid UTF-8 sequence at the start of `text` and its code
// point; 0 when the text is empty or starts with an invalid sequence.
std::size_t decode_utf8(std::string_view text, char32_t& code_point);

}  // namespace qel_support
