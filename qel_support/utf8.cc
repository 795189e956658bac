#include "qel_support/utf8.h"

#include <cstdint>

#include <fmt/format.h>

namespace qel_support {
namespace {

// Width of a sequence by its first byte, 0 for a byte that cannot start one.
std::size_t sequence_width(std::uint8_t first) {
  if (first < 0x80) return 1;
  if (first >= 0xC2 && first <= 0xDF) return 2;
  if (first >= 0xE0 && first <= 0xEF) return 3;
  if (first >= 0xF0 && first <= 0xF4) return 4;
  return 0;
}

// The allowed range of the second byte, which rules out overlong forms,
// surrogates and code points above U+10FFFF.
bool second_byte_fits(std::uint8_t first, std::uint8_t second) {
  switch (first) {
    case 0xE0:
      return second >= 0xA0 && second <= 0xBF;
    case 0xED:
      return second >= 0x80 && second <= 0x9F;
    case 0xF0:
      return second >= 0x90 && second <= 0xBF;
    case 0xF4:
      return second >= 0x80 && second <= 0x8F;
    default:
      return second >= 0x80 && second <= 0xBF;
  }
}

bool is_continuation(std::uint8_t byte) { return (byte & 0xC0) == 0x80; }

// Checks the sequence at the start of `text`; on success returns its width.
// On failure `error_len` is the length of the bad sequence, absent when the
// text ends inside it.
std::optional<std::size_t> check_sequence(std::string_view text,
                                          std::optional<std::size_t>& error_len) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::size_t width = sequence_width(byte(0));
  if (width == 0) {
    error_len = 1;
    return std::nullopt;
  }
  for (std::size_t i = 1; i < width; ++i) {
    if (i >= text.size()) {
      error_len = std::nullopt;
      return std::nullopt;
    }
    const bool fits = i == 1 ? second_byte_fits(byte(0), byte(1)) : is_continuation(byte(i));
    if (!fits) {
      error_len = i;
      return std::nullopt;
    }
  }
  return width;
}

}  // namespace

std::string display(const Utf8Error& error) {
  if (error.error_len) {
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error.error_len,
                       error.valid_up_to);
  }
  return fmt::format("incomplete utf-8 byte sequence from index {}", error.valid_up_to);
}

std::string debug(const Utf8Error& error) {
  return fmt::format("Utf8Error {{ valid_up_to: {}, error_len: {} }}", error.valid_up_to,
                     error.error_len ? fmt::format("Some({})", *error.error_len) : "None");
}

std::optional<Utf8Error> check_utf8(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    std::optional<std::size_t> error_len;
    const auto width = check_sequence(text.substr(at), error_len);
    if (!width) return Utf8Error{at, error_len};
    at += *width;
  }
  return std::nullopt;
}

std::size_t decode_utf8(std::string_view text, char32_t& code_point) {
  if (text.empty()) return 0;
  std::optional<std::size_t> error_len;
  const auto width = check_sequence(text, error_len);
  if (!width) return 0;
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  static constexpr std::uint8_t kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t code = byte(0) & kLeadMask[*width];
  for (std::size_t i = 1; i < *width; ++i) code = (code << 6) | (byte(i) & 0x3F);
  code_point = code;
  return *width;
}

}  // namespace qel_support
