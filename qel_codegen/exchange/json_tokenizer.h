#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "qel_codegen/exchange/snapshot_byte_source.h"
#include "qel_codegen/exchange/snapshot_json_error.h"

namespace qel_codegen::exchange {

// The lexical layer of the snapshot reader: pulls the stream through one
// fixed buffer, skips white space, reads strings, numbers and literals, and
// builds errors with the position JSON readers report.
//
// Position: every byte the reader has looked at counts as read, a peeked one
// included, so an error found on a byte names the column of that byte.
// Lines are counted lazily, per chunk and at the error, to keep the hot
// paths free of bookkeeping.
//
// Errors are recorded once: the first failure (a failed read of the stream
// included) stays, and every `fail_*` returns false so that callers can
// `return tokenizer.fail_...(...)`.
class JsonTokenizer {
 public:
  explicit JsonTokenizer(SnapshotByteSource& source) : source_(source) {}
  JsonTokenizer(const JsonTokenizer&) = delete;
  JsonTokenizer& operator=(const JsonTokenizer&) = delete;

  // The next byte, not consumed; -1 at the end of the stream or after a
  // failed read.
  int peek() { return pos_ < len_ ? static_cast<unsigned char>(buf_[pos_]) : refill(); }
  // Consumes the byte that `peek` returned.
  void bump() { ++pos_; }
  // Consumes and returns the next byte; -1 at the end.
  int next() {
    const int c = peek();
    if (c >= 0) ++pos_;
    return c;
  }
  // Skips space, tab, line feed and carriage return; returns `peek()`.
  int skip_whitespace() {
    for (;;) {
      while (pos_ < len_) {
        const char c = buf_[pos_];
        if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
        ++pos_;
      }
      if (refill() < 0) return -1;
    }
  }

  bool failed() const { return error_.has_value(); }
  SnapshotJsonError take_error() { return std::move(*error_); }

  // An error after the bytes consumed so far.
  bool fail_consumed(std::string message);
  // An error at the byte `peek` returned (the same as `fail_consumed` at the
  // end of the stream).
  bool fail_peeked(std::string message);

  // Reads a string whose opening quote is consumed, resolving escapes and
  // requiring valid UTF-8 and paired surrogates. The view stays valid until
  // the tokenizer is next used.
  bool parse_string(std::string_view& text) {
    bool held = true;
    return plain_string(text) ||
           read_string_slow(text, std::numeric_limits<std::size_t>::max(), held);
  }
  // Reads a key whose opening quote is consumed and looks it up among
  // `names`, byte for byte with escapes resolved: `index` is its position
  // there, or `names.size()`. Fails exactly as `parse_string` would; a key
  // longer than every name is checked as it streams instead of being held.
  bool parse_key(std::span<const std::string_view> names, std::size_t& index);
  // Reads past a string whose opening quote is consumed, checking only its
  // escapes and control characters.
  bool skip_string();

  // A number as read: sign, magnitude when it is an integer that fits 64
  // bits, and whether it has a fraction or exponent.
  struct Number {
    bool negative = false;
    bool fraction_or_exponent = false;
    bool beyond_u64 = false;
    std::uint64_t magnitude = 0;
  };
  // Reads a number whose first byte ('-' or a digit) is peeked, stopping at
  // (and peeking) the first byte that is not part of it. With `keep_text`,
  // `number_text` then gives the number as written.
  bool scan_number(Number& number, bool keep_text);
  // The common case of `scan_number`: a plain non-negative integer of at
  // most 19 digits that ends within the chunk. On false nothing is consumed
  // and `scan_number` must read the number.
  bool scan_small_integer(std::uint64_t& value) {
    const char* p = buf_.data() + pos_;
    if (len_ - pos_ < 21) return false;
    const unsigned first = static_cast<unsigned char>(*p) - '0';
    if (first > 9) return false;
    std::uint64_t v = first;
    const char* q = p + 1;
    if (first != 0) {
      for (const char* last = p + 19; q < last; ++q) {
        const unsigned d = static_cast<unsigned char>(*q) - '0';
        if (d > 9) break;
        v = v * 10 + d;
      }
    }
    const char t = *q;
    if ((t >= '0' && t <= '9') || t == '.' || t == 'e' || t == 'E') return false;
    pos_ = static_cast<std::size_t>(q - buf_.data());
    value = v;
    return true;
  }
  std::string number_text(const Number& number) const;

  // Consumes the rest of a literal whose first letter is consumed.
  bool expect_ident(std::string_view rest);

 private:
  int refill();
  bool fail_at(std::uint64_t end, std::string message);
  bool parse_unicode_escape(std::string& out);
  bool decode_hex_escape(std::uint16_t& value);
  // The common case of a string: plain ASCII that ends within the chunk.
  // On false nothing is consumed.
  bool plain_string(std::string_view& text) {
    const char* begin = buf_.data() + pos_;
    const char* end = buf_.data() + len_;
    for (const char* p = begin; p < end; ++p) {
      const auto c = static_cast<unsigned char>(*p);
      if (c == '"') {
        text = std::string_view(begin, static_cast<std::size_t>(p - begin));
        pos_ += text.size() + 1;
        return true;
      }
      if (c == '\\' || c < 0x20 || c >= 0x80) break;
    }
    return false;
  }
  // Any other string, decoded into the scratch text; once that exceeds
  // `hold_limit` bytes it is no longer held (`held` false, `text` empty),
  // but every error is still found as if it were.
  bool read_string_slow(std::string_view& text, std::size_t hold_limit, bool& held);
  void release_scratch(bool& valid_utf8);
  void keep_number_byte(Number& number, bool keep_text, char c);

  SnapshotByteSource& source_;
  std::array<char, kSnapshotReadChunk> buf_{};
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  bool end_ = false;
  // Bytes and line feeds of the chunks before the current one, and the
  // offset just after the last such line feed.
  std::uint64_t base_ = 0;
  std::uint64_t lines_before_ = 0;
  std::uint64_t line_start_before_ = 0;

  std::string scratch_;
  std::string number_text_;
  bool number_text_started_ = false;
  std::optional<SnapshotJsonError> error_;
};

}  // namespace qel_codegen::exchange
