#include "qel_codegen/exchange/snapshot_json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "qel_codegen/exchange/json_tokenizer.h"
#include "qel_support/assert.h"
#include "qel_support/escape.h"

namespace qel_codegen::exchange {
namespace {

// Nested arrays and objects the reader accepts, the snapshot's own included.
constexpr std::size_t kMaxDepth = 128;

bool is_digit(int c) { return c >= '0' && c <= '9'; }

// How a record is named in messages, with its field names in the order of
// its array form.
template <std::size_t N>
struct RecordForm {
  std::string_view description;
  std::string_view length_description;
  std::array<std::string_view, N> fields;
};

constexpr RecordForm<3> kSnapshotForm{
    "struct ExchangeScheduleSnapshot",
    "struct ExchangeScheduleSnapshot with 3 elements",
    {"schema_version", "tile_count", "phases"}};
constexpr RecordForm<2> kProblemForm{
    "struct ExchangeScheduleProblem",
    "struct ExchangeScheduleProblem with 2 elements",
    {"phase", "transfers"}};
constexpr RecordForm<5> kTransferForm{
    "struct ExchangeScheduleTransfer",
    "struct ExchangeScheduleTransfer with 5 elements",
    {"source", "source_addresses", "destinations", "words", "width"}};
constexpr RecordForm<2> kDestinationForm{
    "struct ExchangeScheduleDestination",
    "struct ExchangeScheduleDestination with 2 elements",
    {"tile", "address"}};

// The value of a number as written, rounded to the nearest double; false when
// it is too large for one. Too small a value reads as zero.
bool number_value(std::string_view text, bool negative, double& value) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc{} && end == text.data() + text.size()) return true;
  // Out of range: decide between overflow and underflow from the decimal
  // position of the first significant digit.
  std::size_t i = negative ? 1 : 0;
  std::int64_t integer_digits = 0;
  bool integer_zero = true;
  for (; i < text.size() && is_digit(text[i]); ++i) {
    ++integer_digits;
    if (text[i] != '0') integer_zero = false;
  }
  std::int64_t leading_fraction_zeros = 0;
  bool any_nonzero = !integer_zero;
  if (i < text.size() && text[i] == '.') {
    for (++i; i < text.size() && is_digit(text[i]); ++i) {
      if (text[i] != '0') {
        any_nonzero = true;
      } else if (!any_nonzero) {
        ++leading_fraction_zeros;
      }
    }
  }
  std::int64_t exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool exponent_negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) exponent_negative = text[i++] == '-';
    for (; i < text.size() && is_digit(text[i]); ++i) {
      exponent = std::min<std::int64_t>(exponent * 10 + (text[i] - '0'), std::int64_t{1} << 40);
    }
    if (exponent_negative) exponent = -exponent;
  }
  const std::int64_t magnitude = integer_zero ? exponent - leading_fraction_zeros : integer_digits + exponent;
  if (any_nonzero && magnitude > 0) return false;
  value = negative ? -0.0 : 0.0;
  return true;
}

// The shortest digits that read back as the same double, written out without
// an exponent: 1.5e300 as 15 and 299 zeros, 2.5e-3 as 0.0025.
std::string float_text(double value) {
  char buffer[64];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  if (ec != std::errc{}) return fmt::format("{}", value);
  const std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  const std::size_t e = text.find('e');
  std::string_view mantissa = text.substr(0, e);
  // The exponent is read from the text alone: the buffer is not terminated.
  std::string_view exponent_text = text.substr(e + 1);
  if (!exponent_text.empty() && exponent_text.front() == '+') exponent_text.remove_prefix(1);
  int exponent = 0;
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
  std::string out;
  if (!mantissa.empty() && mantissa.front() == '-') {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (const char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  // The decimal point goes after `point` digits.
  const long point = static_cast<long>(exponent) + 1;
  const auto count = static_cast<long>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= count) {
    out += digits;
    out.append(static_cast<std::size_t>(point - count), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point), std::string::npos);
  }
  return out;
}

class SnapshotReader {
 public:
  explicit SnapshotReader(SnapshotByteSource& source) : t_(source) {}

  std::expected<ExchangeScheduleSnapshot, SnapshotJsonError> read() {
    ExchangeScheduleSnapshot snapshot;
    const bool ok = read_document(snapshot);
    QEL_ASSERT(ok || t_.failed(), "a failed snapshot reading records its error");
    if (t_.failed()) return std::unexpected(t_.take_error());
    return snapshot;
  }

 private:
  using Number = JsonTokenizer::Number;

  bool read_document(ExchangeScheduleSnapshot& snapshot) {
    if (t_.skip_whitespace() < 0) return t_.fail_consumed("EOF while parsing a value");
    if (!read_snapshot(snapshot)) return false;
    if (t_.skip_whitespace() >= 0) return t_.fail_peeked("trailing characters");
    return true;
  }

  // At a peeked `[` or `{`.
  bool enter() {
    if (depth_ >= kMaxDepth) return t_.fail_peeked("recursion limit exceeded");
    ++depth_;
    t_.bump();
    return true;
  }
  void leave() { --depth_; }

  // "invalid type: {found}, expected {expected}" for the value at the peeked
  // byte, which is read as far as its description needs.
  bool invalid_type(std::string_view expected) {
    const int c = t_.peek();
    const auto fail = [&](std::string_view found, bool peeked) {
      auto message = fmt::format("invalid type: {}, expected {}", found, expected);
      return peeked ? t_.fail_peeked(std::move(message)) : t_.fail_consumed(std::move(message));
    };
    switch (c) {
      case -1:
        return t_.fail_consumed("EOF while parsing a value");
      case 'n':
        t_.bump();
        return t_.expect_ident("ull") && fail("null", false);
      case 't':
        t_.bump();
        return t_.expect_ident("rue") && fail("boolean `true`", false);
      case 'f':
        t_.bump();
        return t_.expect_ident("alse") && fail("boolean `false`", false);
      case '"': {
        t_.bump();
        std::string_view text;
        if (!t_.parse_string(text)) return false;
        return fail("string " + qel_support::quote_debug(text), false);
      }
      case '[':
        return fail("sequence", true);
      case '{':
        return fail("map", true);
      default:
        break;
    }
    if (c == '-' || is_digit(c)) {
      Number number;
      if (!t_.scan_number(number, true)) return false;
      return fail(found_number(number), true) ;
    }
    return t_.fail_peeked("expected value");
  }

  // The found-value text of a number just read; empty after recording
  // "number out of range" for a number too large even for a double.
  std::string found_number(const Number& number) {
    const std::string text = t_.number_text(number);
    // An integer of up to 64 bits is held exactly; a longer one must at least
    // round to a finite double.
    double value = 0;
    if ((number.fraction_or_exponent || number.beyond_u64) && !number_value(text, number.negative, value)) {
      t_.fail_peeked("number out of range");
      return {};
    }
    if (!number.fraction_or_exponent) return fmt::format("integer `{}`", text);
    return fmt::format("floating point `{}`", float_text(value));
  }

  template <typename T>
  bool read_integer(T& out, std::string_view type_name) {
    const int c = t_.skip_whitespace();
    if (std::uint64_t small = 0; t_.scan_small_integer(small)) {
      if (small <= std::numeric_limits<T>::max()) {
        out = static_cast<T>(small);
        return true;
      }
      return t_.fail_peeked(fmt::format("invalid value: integer `{}`, expected {}", small, type_name));
    }
    if (c == '-' || is_digit(c)) {
      Number number;
      if (!t_.scan_number(number, true)) return false;
      if (!number.fraction_or_exponent && !number.beyond_u64 && (!number.negative || number.magnitude == 0) &&
          number.magnitude <= std::numeric_limits<T>::max()) {
        out = static_cast<T>(number.magnitude);
        return true;
      }
      const std::string found = found_number(number);
      if (t_.failed()) return false;
      // An integer outside the field's range is the wrong value; a fraction
      // or an exponent makes it the wrong type.
      return t_.fail_peeked(fmt::format("{}: {}, expected {}",
                                        number.fraction_or_exponent ? "invalid type" : "invalid value", found,
                                        type_name));
    }
    return invalid_type(type_name);
  }
  bool read_u16(std::uint16_t& out) { return read_integer(out, "u16"); }
  bool read_u32(std::uint32_t& out) { return read_integer(out, "u32"); }

  // A JSON array whose elements `element()` reads.
  template <typename Element>
  bool read_list(Element&& element) {
    const int c = t_.skip_whitespace();
    if (c != '[') return invalid_type("a sequence");
    return enter() && list_elements(element);
  }

  // The elements of an entered array up to and past its `]`.
  template <typename Element>
  bool list_elements(Element&& element) {
    for (bool first = true;; first = false) {
      int d = t_.skip_whitespace();
      if (d == ']') break;
      if (!first) {
        if (d < 0) return t_.fail_consumed("EOF while parsing a list");
        if (d != ',') return t_.fail_peeked("expected `,` or `]`");
        t_.bump();
        d = t_.skip_whitespace();
        if (d == ']') return t_.fail_peeked("trailing comma");
        if (d < 0) return t_.fail_consumed("EOF while parsing a value");
      } else if (d < 0) {
        return t_.fail_consumed("EOF while parsing a list");
      }
      if (!element()) return false;
    }
    t_.bump();
    leave();
    return true;
  }

  // A record as an object of its fields in any order or as an array of them
  // in declaration order; `field(i)` reads the value of field i.
  template <std::size_t N, typename Field>
  bool read_record(const RecordForm<N>& form, Field&& field) {
    const int c = t_.skip_whitespace();
    if (c == '{') return enter() && read_object_form(form, field);
    if (c == '[') return enter() && read_array_form(form, field);
    return invalid_type(form.description);
  }

  template <std::size_t N, typename Field>
  bool read_object_form(const RecordForm<N>& form, Field& field) {
    std::array<bool, N> seen{};
    const auto member = [&] {
      std::size_t index = N;
      if (!t_.parse_key(form.fields, index)) return false;
      if (index < N && seen[index]) {
        return t_.fail_consumed(fmt::format("duplicate field `{}`", form.fields[index]));
      }
      if (!read_colon()) return false;
      if (index == N) return skip_value();
      seen[index] = true;
      return field(index);
    };
    const auto all_seen = [&] {
      for (std::size_t i = 0; i < N; ++i) {
        if (!seen[i]) return t_.fail_peeked(fmt::format("missing field `{}`", form.fields[i]));
      }
      return true;
    };
    return object_members(member, all_seen);
  }

  // The members of an entered object up to and past its `}`: `member()`
  // reads each from just after its key's opening quote; `close()` runs at
  // the closing brace, before it is consumed.
  template <typename Member, typename Close>
  bool object_members(Member&& member, Close&& close) {
    for (bool first = true;; first = false) {
      int c = t_.skip_whitespace();
      if (c == '}') break;
      if (!first) {
        if (c < 0) return t_.fail_consumed("EOF while parsing an object");
        if (c != ',') return t_.fail_peeked("expected `,` or `}`");
        t_.bump();
        c = t_.skip_whitespace();
        if (c == '}') return t_.fail_peeked("trailing comma");
        if (c < 0) return t_.fail_consumed("EOF while parsing a value");
      } else if (c < 0) {
        return t_.fail_consumed("EOF while parsing an object");
      }
      if (c != '"') return t_.fail_peeked("key must be a string");
      t_.bump();
      if (!member()) return false;
    }
    if (!close()) return false;
    t_.bump();
    leave();
    return true;
  }


  template <std::size_t N, typename Field>
  bool read_array_form(const RecordForm<N>& form, Field& field) {
    for (std::size_t i = 0; i < N; ++i) {
      int c = t_.skip_whitespace();
      if (c == ']') {
        return t_.fail_peeked(fmt::format("invalid length {}, expected {}", i, form.length_description));
      }
      if (i > 0) {
        if (c < 0) return t_.fail_consumed("EOF while parsing a list");
        if (c != ',') return t_.fail_peeked("expected `,` or `]`");
        t_.bump();
        c = t_.skip_whitespace();
        if (c == ']') return t_.fail_peeked("trailing comma");
        if (c < 0) return t_.fail_consumed("EOF while parsing a value");
      } else if (c < 0) {
        return t_.fail_consumed("EOF while parsing a list");
      }
      if (!field(i)) return false;
    }
    // Every field is read: only the closing bracket may follow.
    int c = t_.skip_whitespace();
    if (c == ',') {
      t_.bump();
      c = t_.skip_whitespace();
      if (c == ']') return t_.fail_peeked("trailing comma");
      if (c < 0) return t_.fail_consumed("EOF while parsing a list");
      return t_.fail_peeked("trailing characters");
    }
    if (c < 0) return t_.fail_consumed("EOF while parsing a list");
    if (c != ']') return t_.fail_peeked("trailing characters");
    t_.bump();
    leave();
    return true;
  }

  bool read_colon() {
    const int c = t_.skip_whitespace();
    if (c == ':') {
      t_.bump();
      return true;
    }
    if (c < 0) return t_.fail_consumed("EOF while parsing an object");
    return t_.fail_peeked("expected `:`");
  }

  // At a consumed variant name.
  bool width_from_name(std::string_view name, ExchangeItemWidth& width) {
    if (name == "Word32") {
      width = ExchangeItemWidth::Word32;
      return true;
    }
    if (name == "Paired64") {
      width = ExchangeItemWidth::Paired64;
      return true;
    }
    return t_.fail_consumed(
        fmt::format("unknown variant `{}`, expected `Word32` or `Paired64`", name));
  }

  // "Word32", "Paired64", or an object of one of these keys with the value
  // null.
  bool read_width(ExchangeItemWidth& width) {
    int c = t_.skip_whitespace();
    if (c == '"') {
      t_.bump();
      std::string_view name;
      return t_.parse_string(name) && width_from_name(name, width);
    }
    if (c < 0) return t_.fail_consumed("EOF while parsing a value");
    if (c != '{') return t_.fail_peeked("expected value");
    if (!enter()) return false;
    c = t_.skip_whitespace();
    if (c < 0) return t_.fail_consumed("EOF while parsing a value");
    if (c == '}') return t_.fail_peeked("expected value");
    if (c != '"') return t_.fail_peeked("key must be a string");
    t_.bump();
    std::string_view name;
    if (!t_.parse_string(name) || !width_from_name(name, width) || !read_colon()) return false;
    c = t_.skip_whitespace();
    if (c != 'n') return invalid_type("unit");
    t_.bump();
    if (!t_.expect_ident("ull")) return false;
    c = t_.skip_whitespace();
    if (c == '}') {
      t_.bump();
      leave();
      return true;
    }
    if (c == ',') {
      t_.bump();
      c = t_.skip_whitespace();
      if (c == '}') return t_.fail_peeked("trailing comma");
      if (c < 0) return t_.fail_consumed("EOF while parsing a value");
      return t_.fail_peeked("expected value");
    }
    if (c < 0) return t_.fail_consumed("EOF while parsing an object");
    return t_.fail_peeked("expected value");
  }

  // Reads past any well-formed value, checking its syntax but not the range
  // of its numbers or the text of its strings.
  bool skip_value() {
    const int c = t_.skip_whitespace();
    switch (c) {
      case -1:
        return t_.fail_consumed("EOF while parsing a value");
      case 'n':
        t_.bump();
        return t_.expect_ident("ull");
      case 't':
        t_.bump();
        return t_.expect_ident("rue");
      case 'f':
        t_.bump();
        return t_.expect_ident("alse");
      case '"':
        t_.bump();
        return t_.skip_string();
      case '[':
        return enter() && skip_array();
      case '{':
        return enter() && skip_object();
      default:
        break;
    }
    if (c == '-' || is_digit(c)) {
      Number number;
      return t_.scan_number(number, false);
    }
    return t_.fail_peeked("expected value");
  }

  bool skip_array() {
    return list_elements([&] { return skip_value(); });
  }

  bool skip_object() {
    return object_members([&] { return t_.skip_string() && read_colon() && skip_value(); },
                          [] { return true; });
  }


  bool read_destination(ExchangeScheduleDestination& destination) {
    return read_record(kDestinationForm, [&](std::size_t field) {
      return field == 0 ? read_u16(destination.tile) : read_u32(destination.address);
    });
  }

  bool read_transfer(ExchangeScheduleTransfer& transfer) {
    return read_record(kTransferForm, [&](std::size_t field) {
      switch (field) {
        case 0:
          return read_u16(transfer.source);
        case 1: {
          // Gathered apart so that each list is allocated once at its size.
          addresses_.clear();
          if (!read_list([&] {
                std::uint32_t address = 0;
                if (!read_u32(address)) return false;
                addresses_.push_back(address);
                return true;
              })) {
            return false;
          }
          transfer.source_addresses.assign(addresses_.begin(), addresses_.end());
          return true;
        }
        case 2: {
          destinations_.clear();
          if (!read_list([&] {
                ExchangeScheduleDestination destination;
                if (!read_destination(destination)) return false;
                destinations_.push_back(destination);
                return true;
              })) {
            return false;
          }
          transfer.destinations.assign(destinations_.begin(), destinations_.end());
          return true;
        }
        case 3:
          return read_u32(transfer.words);
        default:
          return read_width(transfer.width);
      }
    });
  }

  bool read_problem(ExchangeScheduleProblem& problem) {
    return read_record(kProblemForm, [&](std::size_t field) {
      if (field == 0) return read_u32(problem.phase);
      auto& transfers = problem.transfers;
      if (!read_list([&] { return read_transfer(transfers.emplace_back()); })) return false;
      transfers.shrink_to_fit();
      return true;
    });
  }

  bool read_snapshot(ExchangeScheduleSnapshot& snapshot) {
    return read_record(kSnapshotForm, [&](std::size_t field) {
      switch (field) {
        case 0:
          return read_u32(snapshot.schema_version);
        case 1:
          return read_u16(snapshot.tile_count);
        default: {
          auto& phases = snapshot.phases;
          if (!read_list([&] { return read_problem(phases.emplace_back()); })) return false;
          phases.shrink_to_fit();
          return true;
        }
      }
    });
  }

  JsonTokenizer t_;
  std::size_t depth_ = 0;
  std::vector<std::uint32_t> addresses_;
  std::vector<ExchangeScheduleDestination> destinations_;
};

}  // namespace

std::expected<ExchangeScheduleSnapshot, SnapshotJsonError> read_snapshot(SnapshotByteSource& source) {
  return SnapshotReader(source).read();
}

std::expected<ExchangeScheduleSnapshot, SnapshotJsonError> read_snapshot_from_fd(int fd) {
  FdByteSource source(fd);
  return read_snapshot(source);
}

std::expected<ExchangeScheduleSnapshot, SnapshotJsonError> read_snapshot_from_text(std::string_view text) {
  TextByteSource source(text);
  return read_snapshot(source);
}

}  // namespace qel_codegen::exchange
