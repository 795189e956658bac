/*
 * Reads JSON strings, object keys, numbers and identifiers from a source that is consumed chunk by
 * chunk. The scanning methods work on the current chunk, and `refill` replaces it once it is used
 * up, saving the line count and line start that error positions need. Strings that need decoding
 * are built in `scratch_`, and a number's text is built only when its 64-bit magnitude cannot
 * express it. A failing method records an error with line and column and returns false; the first
 * error stays, so callers can simply pass the false on.
 */
#include "qel_codegen/exchange/json_tokenizer.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "qel_support/os_error_text.h"
#include "qel_support/utf8.h"

namespace qel_codegen::exchange {
namespace {

constexpr const char* kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";

int hex_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Line feeds in `data`. Runs once over every chunk, so it is vectorized
// where the target allows.
std::uint64_t count_line_feeds(const char* data, std::size_t size) {
  std::uint64_t count = 0;
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i line_feed = _mm_set1_epi8('\n');
  while (i + 16 <= size) {
    // Byte counters of at most 255 blocks, then summed.
    __m128i counters = _mm_setzero_si128();
    // Each counter is one byte and a block adds at most 1 to it, so after 255 blocks (4080 bytes)
    // the counters must be emptied before they wrap.
    for (int blocks = 0; blocks < 255 && i + 16 <= size; ++blocks, i += 16) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
      // A matching byte compares to 0xFF, which is -1, so subtracting it adds one.
      counters = _mm_sub_epi8(counters, _mm_cmpeq_epi8(bytes, line_feed));
    }
    const __m128i sums = _mm_sad_epu8(counters, _mm_setzero_si128());
    count += static_cast<std::uint64_t>(_mm_cvtsi128_si64(sums)) +
             static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
  }
#endif
  // Takes the bytes that fill no block, such as the last 8 of 40, or all of them without SSE2.
  for (; i < size; ++i) count += data[i] == '\n' ? 1 : 0;
  return count;
}

// Expects a code point up to 0x10FFFF that is no surrogate, which parse_unicode_escape ensures.
// 0xE9 becomes C3 A9: shifted right by six it is 3, and its low six bits are 0x29.
void append_utf8(std::string& out, std::uint32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace

// Returns the next byte without consuming it, or -1 at the end of input or after a read error.
// Reading overwrites the chunk, so whatever is still needed from it has to be saved before.
int JsonTokenizer::refill() {
  if (pos_ < len_) return static_cast<unsigned char>(buf_[pos_]);
  if (end_) return -1;
  // The chunk is done with: keep only its line count and last line start.
  const char* data = buf_.data();
  lines_before_ += count_line_feeds(data, len_);
  if (const void* last = len_ == 0 ? nullptr : ::memrchr(data, '\n', len_)) {
    // Absolute offset of the byte after the chunk's last line feed: with `base_` 100 and the feed
    // at index 9 it is 110. A chunk without a line feed keeps the old value, since its line began
    // earlier.
    line_start_before_ =
        base_ + static_cast<std::uint64_t>(static_cast<const char*>(last) - data) + 1;
  }
  base_ += len_;
  pos_ = 0;
  len_ = 0;
  const auto got = source_.read(std::span<char>(buf_.data(), buf_.size()));
  if (!got) {
    end_ = true;
    // Set before the caller sees -1, so that fail_at ignores the caller's own EOF message and the
    // read error stays.
    if (!error_) error_ = SnapshotJsonError{qel_support::os_error_text(got.error()), 0, 0};
    return -1;
  }
  if (*got == 0) {
    end_ = true;
    return -1;
  }
  len_ = std::min(*got, buf_.size());
  return static_cast<unsigned char>(buf_[0]);
}

// `end` is the absolute offset just past the offending byte. It must lie in the current chunk,
// because the line feeds before it are counted there.
bool JsonTokenizer::fail_at(std::uint64_t end, std::string message) {
  if (error_) return false;
  const char* data = buf_.data();
  const auto in_chunk = static_cast<std::size_t>(end - base_);
  const std::uint64_t line = 1 + lines_before_ + count_line_feeds(data, in_chunk);
  std::uint64_t line_start = line_start_before_;
  if (const void* last = in_chunk == 0 ? nullptr : ::memrchr(data, '\n', in_chunk)) {
    line_start = base_ + static_cast<std::uint64_t>(static_cast<const char*>(last) - data) + 1;
  }
  // The column includes the offending byte: with the line starting at 110 and the byte at 112,
  // `end` is 113 and the column 3. An offending line feed is reported on the line after it, at
  // column 0.
  error_ = SnapshotJsonError{std::move(message), line, end - line_start};
  return false;
}

bool JsonTokenizer::fail_consumed(std::string message) {
  return fail_at(base_ + pos_, std::move(message));
}

bool JsonTokenizer::fail_peeked(std::string message) {
  // The peeked byte is not consumed yet, so one is added to point at it as fail_consumed would. At
  // the end of input there is no byte to count.
  return fail_at(base_ + pos_ + (pos_ < len_ ? 1 : 0), std::move(message));
}

bool JsonTokenizer::decode_hex_escape(std::uint16_t& value) {
  value = 0;
  for (int i = 0; i < 4; ++i) {
    const int c = next();
    if (c < 0) return fail_consumed("EOF while parsing a string");
    const int v = hex_value(c);
    if (v < 0) return fail_consumed("invalid escape");
    // Four digits fill the 16 bits exactly: 00e9 goes through 0, 0, 0xE and 0xE9.
    value = static_cast<std::uint16_t>((value << 4) | v);
  }
  return true;
}

bool JsonTokenizer::parse_unicode_escape(std::string& out) {
  std::uint16_t first = 0;
  if (!decode_hex_escape(first)) return false;
  if (first >= 0xDC00 && first <= 0xDFFF)
    return fail_consumed("lone leading surrogate in hex escape");
  if (first < 0xD800 || first > 0xDBFF) {
    append_utf8(out, first);
    return true;
  }
  // A leading surrogate: only `\u` and a trailing surrogate may follow.
  for (const char expected : {'\\', 'u'}) {
    const int c = next();
    if (c < 0) return fail_consumed("EOF while parsing a string");
    if (c != expected) return fail_consumed("unexpected end of hex escape");
  }
  std::uint16_t second = 0;
  if (!decode_hex_escape(second)) return false;
  if (second < 0xDC00 || second > 0xDFFF)
    return fail_consumed("lone leading surrogate in hex escape");
  // Each surrogate carries ten bits. D83D DE00 gives 0x3D << 10 | 0x200 = 0xF600, and adding
  // 0x10000 makes 0x1F600.
  append_utf8(out,
              ((static_cast<std::uint32_t>(first - 0xD800) << 10) | (second - 0xDC00)) + 0x10000);
  return true;
}

// False means an error. A key that matches no name returns true with `index` equal to the number
// of names, so callers have to test for that value.
bool JsonTokenizer::parse_key(std::span<const std::string_view> names, std::size_t& index) {
  index = names.size();
  std::string_view key;
  if (!plain_string(key)) {
    std::size_t longest = 0;
    for (const std::string_view name : names) longest = std::max(longest, name.size());
    bool held = true;
    if (!read_string_slow(key, longest, held)) return false;
    if (!held) return true;
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (key == names[i]) {
      index = i;
      break;
    }
  }
  return true;
}

// A key past the longest name is no name: only its UTF-8 still matters, so
// the held text is checked and dropped but for a sequence it ends inside.
void JsonTokenizer::release_scratch(bool& valid_utf8) {
  if (valid_utf8) {
    if (const auto error = qel_support::check_utf8(scratch_)) {
      if (error->error_len) {
        valid_utf8 = false;
      } else {
        // Drops the checked prefix and keeps the unfinished tail, say E2 82, so that an AC read
        // next completes it.
        scratch_.erase(0, error->valid_up_to);
        return;
      }
    }
  }
  scratch_.clear();
}

// Starts after the opening quote and leaves `text` pointing into `scratch_`, so it lasts only
// until that changes. The limit is tested between pieces, so a text may end above it and still be
// held.
bool JsonTokenizer::read_string_slow(std::string_view& text, std::size_t hold_limit, bool& held) {
  scratch_.clear();
  held = true;
  bool valid_utf8 = true;
  for (;;) {
    if (scratch_.size() > hold_limit) {
      held = false;
      release_scratch(valid_utf8);
    }
    const std::size_t start = pos_;
    while (pos_ < len_) {
      const auto c = static_cast<unsigned char>(buf_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++pos_;
    }
    // The run must be copied before `next` is called, which may replace the chunk it lies in.
    scratch_.append(buf_.data() + start, pos_ - start);
    const int c = next();
    if (c < 0) return fail_consumed("EOF while parsing a string");
    if (c == '"') break;
    if (c == '\\') {
      const int e = next();
      switch (e) {
        case -1:
          return fail_consumed("EOF while parsing a string");
        case '"':
          scratch_.push_back('"');
          break;
        case '\\':
          scratch_.push_back('\\');
          break;
        case '/':
          scratch_.push_back('/');
          break;
        case 'b':
          scratch_.push_back('\b');
          break;
        case 'f':
          scratch_.push_back('\f');
          break;
        case 'n':
          scratch_.push_back('\n');
          break;
        case 'r':
          scratch_.push_back('\r');
          break;
        case 't':
          scratch_.push_back('\t');
          break;
        case 'u':
          if (!parse_unicode_escape(scratch_)) return false;
          break;
        default:
          return fail_consumed("invalid escape");
      }
    } else if (c < 0x20) {
      return fail_consumed(kControlCharacter);
    } else {
      // A plain byte met right after a chunk boundary.
      scratch_.push_back(static_cast<char>(c));
    }
  }
  // The held text is checked only once the string is complete, since a UTF-8 sequence may cross a
  // chunk border.
  if (!valid_utf8 || qel_support::check_utf8(scratch_))
    return fail_consumed("invalid unicode code point");
  text = held ? std::string_view(scratch_) : std::string_view();
  return true;
}

// Checks the form of escapes and rejects control characters, but decodes nothing: UTF-8 and the
// pairing of surrogates are checked only in read_string_slow.
bool JsonTokenizer::skip_string() {
  for (;;) {
    while (pos_ < len_) {
      const auto c = static_cast<unsigned char>(buf_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++pos_;
    }
    const int c = next();
    if (c < 0) return fail_consumed("EOF while parsing a string");
    if (c == '"') return true;
    if (c == '\\') {
      const int e = next();
      switch (e) {
        case -1:
          return fail_consumed("EOF while parsing a string");
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          break;
        case 'u': {
          std::uint16_t ignored = 0;
          if (!decode_hex_escape(ignored)) return false;
          break;
        }
        default:
          return fail_consumed("invalid escape");
      }
    } else if (c < 0x20) {
      return fail_consumed(kControlCharacter);
    }
  }
}

// The first kept byte writes out the sign and magnitude before it, so `number.magnitude` must be
// set by then. For 12.5 the call with the point starts the text as "12" and makes it "12."; the
// next one adds the 5.
void JsonTokenizer::keep_number_byte(Number& number, bool keep_text, char c) {
  if (!keep_text) return;
  if (!number_text_started_) {
    // The digits so far are exact in the magnitude; write them out only now
    // that the text is needed.
    // Built in place: assigning a literal chosen by `?:` makes g++ 12 report
    // a false overlap (-Wrestrict) in the inlined copy.
    number_text_.clear();
    if (number.negative) number_text_.push_back('-');
    number_text_ += std::to_string(number.magnitude);
    number_text_started_ = true;
  }
  number_text_.push_back(c);
}

bool JsonTokenizer::scan_number(Number& number, bool keep_text) {
  number = Number{};
  number_text_started_ = false;
  int c = next();
  if (c == '-') {
    number.negative = true;
    c = next();
    if (c < 0) return fail_consumed("EOF while parsing a value");
  }
  if (c == '0') {
    // A leading zero must be the whole integer part, so 01 fails at the 1.
    c = peek();
    if (is_digit(c)) return fail_peeked("invalid number");
  } else if (c >= '1' && c <= '9') {
    std::uint64_t magnitude = static_cast<std::uint64_t>(c - '0');
    for (c = peek(); is_digit(c); c = peek()) {
      const auto digit = static_cast<std::uint64_t>(c - '0');
      if (!number.beyond_u64) {
        std::uint64_t wider = 0;
        if (__builtin_mul_overflow(magnitude, 10, &wider) ||
            __builtin_add_overflow(wider, digit, &wider)) {
          // The magnitude keeps the longest prefix that fits. For 18446744073709551616 that is
          // 1844674407370955161, and the final 6 goes to the text only.
          number.magnitude = magnitude;
          number.beyond_u64 = true;
          keep_number_byte(number, keep_text, static_cast<char>(c));
        } else {
          magnitude = wider;
        }
      } else {
        keep_number_byte(number, keep_text, static_cast<char>(c));
      }
      bump();
    }
    if (!number.beyond_u64) number.magnitude = magnitude;
  } else {
    return fail_consumed("invalid number");
  }
  if (c == '.') {
    keep_number_byte(number, keep_text, '.');
    number.fraction_or_exponent = true;
    bump();
    c = peek();
    if (c < 0) return fail_consumed("EOF while parsing a value");
    if (!is_digit(c)) return fail_peeked("invalid number");
    for (; is_digit(c); c = peek()) {
      keep_number_byte(number, keep_text, static_cast<char>(c));
      bump();
    }
  }
  if (c == 'e' || c == 'E') {
    // An `E` is kept as `e`, so the text has one spelling.
    keep_number_byte(number, keep_text, 'e');
    number.fraction_or_exponent = true;
    bump();
    c = peek();
    if (c == '+' || c == '-') {
      keep_number_byte(number, keep_text, static_cast<char>(c));
      bump();
    }
    c = next();
    if (c < 0) return fail_consumed("EOF while parsing a value");
    if (!is_digit(c)) return fail_consumed("invalid number");
    keep_number_byte(number, keep_text, static_cast<char>(c));
    for (c = peek(); is_digit(c); c = peek()) {
      keep_number_byte(number, keep_text, static_cast<char>(c));
      bump();
    }
  }
  // The byte after the number stays unread, for the caller to judge.
  return true;
}

// Uses text shared by all scans, so it must be called before the next scan_number. A number with a
// fraction, an exponent or too many digits is complete here only if it was scanned with
// `keep_text`.
std::string JsonTokenizer::number_text(const Number& number) const {
  if (number_text_started_) return number_text_;
  // Built in place, as in keep_number_byte: g++ 12 reports a false overlap
  // (-Wrestrict) in the inlined insert of `const char* + std::string&&`.
  std::string text;
  if (number.negative) text.push_back('-');
  text += std::to_string(number.magnitude);
  return text;
}

// Consumes the bytes of `rest` and stops at the first mismatch, which is already consumed and so
// is where the error points. What follows the identifier is not looked at.
bool JsonTokenizer::expect_ident(std::string_view rest) {
  for (const char expected : rest) {
    const int c = next();
    if (c < 0) return fail_consumed("EOF while parsing a value");
    if (c != static_cast<unsigned char>(expected)) return fail_consumed("expected ident");
  }
  return true;
}

}  // namespace qel_codegen::exchange
