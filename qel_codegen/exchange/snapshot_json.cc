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

constexpr RecordForm<3> kSnapshotForm{"struct ExchangeScheduleSnapshot",
                                      "struct ExchangeScheduleSnapshot with 3 elements",
                                      {"schema_version", "tile_count", "phases"}};
constexpr RecordForm<2> kProblemForm{"struct ExchangeScheduleProblem",
                                     "struct ExchangeScheduleProblem with 2 elements",
                                     {"phase", "transfers"}};
constexpr RecordForm<5> kTransferForm{
    "struct ExchangeScheduleTransfer",
    "struct ExchangeScheduleTransfer with 5 elements",
    {"source", "source_addresses", "destinations", "words", "width"}};
constexpr RecordForm<2> kDestinationForm{"struct ExchangeScheduleDestination",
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
  const std::int64_t magnitude =
      integer_zero ? exponent - leading_fraction_zeros : integer_digits + exponent;
  if (any_nonzero && magnitude > 0) return false;
  value = negative ? -0.0 : 0.0;
  return true;
}

// The shortest digits that read back as the same double, written out without
// an exponent: 1.5e300 as 15 and 299 zeros, 2.5e-3 as 0.0025.
std::string float_text(double value) {
  char buffer[64];
  const auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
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

  // Where the step between two elements of an array or object leaves the
  // reader.
  enum class Separator { Close, Next, Failed };

  bool read_document(ExchangeScheduleSnapshot& snapshot) {
    if (t_.skip_whitespace() < 0) return t_.fail_consumed("EOF while parsing a value");
    if (!read_snapshot(snapshot)) return false;
    if (t_.skip_whitespace() >= 0) return t_.fail_peeked("trailing characters");
    return true;
  }

  // The snapshot's records, from the outside in.

  bool read_snapshot(ExchangeScheduleSnapshot& snapshot) {
    return read_record(kSnapshotForm, [&](std::size_t field) {
      switch (field) {
        case 0:
          return read_u32(snapshot.schema_version);
        case 1:
          return read_u16(snapshot.tile_count);
        default:
          return read_records(snapshot.phases, [&](ExchangeScheduleProblem& problem) {
            return read_problem(problem);
          });
      }
    });
  }

  bool read_problem(ExchangeScheduleProblem& problem) {
    return read_record(kProblemForm, [&](std::size_t field) {
      if (field == 0) return read_u32(problem.phase);
      return read_records(problem.transfers, [&](ExchangeScheduleTransfer& transfer) {
        return read_transfer(transfer);
      });
    });
  }

  bool read_transfer(ExchangeScheduleTransfer& transfer) {
    return read_record(kTransferForm, [&](std::size_t field) {
      switch (field) {
        case 0:
          return read_u16(transfer.source);
        case 1:
          return read_gathered(addresses_, transfer.source_addresses,
                               [&](std::uint32_t& address) { return read_u32(address); });
        case 2:
          return read_gathered(destinations_, transfer.destinations,
                               [&](ExchangeScheduleDestination& d) { return read_destination(d); });
        case 3:
          return read_u32(transfer.words);
        default:
          return read_width(transfer.width);
      }
    });
  }

  bool read_destination(ExchangeScheduleDestination& destination) {
    return read_record(kDestinationForm, [&](std::size_t field) {
      return field == 0 ? read_u16(destination.tile) : read_u32(destination.address);
    });
  }

  // "Word32", "Paired64", or an object of one of these keys with the value
  // null.
  bool read_width(ExchangeItemWidth& width) {
    const int c = t_.skip_whitespace();
    if (c == '"') {
      t_.bump();
      std::string_view name;
      return t_.parse_string(name) && width_from_name(name, width);
    }
    if (c < 0) return t_.fail_consumed("EOF while parsing a value");
    if (c != '{') return t_.fail_peeked("expected value");
    return enter() && read_width_object(width);
  }

  // The object form of a width, entered: its one key, then null.
  bool read_width_object(ExchangeItemWidth& width) {
    const int c = t_.skip_whitespace();
    if (c < 0) return t_.fail_consumed("EOF while parsing a value");
    if (c == '}') return t_.fail_peeked("expected value");
    if (c != '"') return t_.fail_peeked("key must be a string");
    t_.bump();
    std::string_view name;
    if (!t_.parse_string(name) || !width_from_name(name, width) || !read_colon()) return false;
    if (t_.skip_whitespace() != 'n') return invalid_type("unit");
    t_.bump();
    if (!t_.expect_ident("ull")) return false;
    // A second key is not read: whatever follows the comma is wrong.
    return close_after_last('}', "EOF while parsing a value", "expected value");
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

  // Records, lists and the step between their elements.

  // A list of records, each read in place, then trimmed to its size.
  template <typename Record, typename ReadOne>
  bool read_records(std::vector<Record>& records, ReadOne&& read_one) {
    if (!read_list([&] { return read_one(records.emplace_back()); })) return false;
    records.shrink_to_fit();
    return true;
  }

  // A list of small values, gathered in `scratch` first so that `out` is
  // allocated once at its size.
  template <typename Value, typename ReadOne>
  bool read_gathered(std::vector<Value>& scratch, std::vector<Value>& out, ReadOne&& read_one) {
    scratch.clear();
    const bool ok = read_list([&] {
      Value value{};
      if (!read_one(value)) return false;
      scratch.push_back(value);
      return true;
    });
    if (!ok) return false;
    out.assign(scratch.begin(), scratch.end());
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

  template <std::size_t N, typename Field>
  bool read_array_form(const RecordForm<N>& form, Field& field) {
    for (std::size_t i = 0; i < N; ++i) {
      switch (next_element(']', i == 0)) {
        case Separator::Close:
          return t_.fail_peeked(
              fmt::format("invalid length {}, expected {}", i, form.length_description));
        case Separator::Next:
          if (!field(i)) return false;
          break;
        case Separator::Failed:
          return false;
      }
    }
    // Every field is read: only the closing bracket may follow.
    return close_after_last(']', "EOF while parsing a list", "trailing characters");
  }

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
      switch (next_element(']', first)) {
        case Separator::Close:
          return close();
        case Separator::Next:
          if (!element()) return false;
          break;
        case Separator::Failed:
          return false;
      }
    }
  }

  // The members of an entered object up to and past its `}`: `member()`
  // reads each from just after its key's opening quote; `at_close()` runs at
  // the closing brace, before it is consumed.
  template <typename Member, typename AtClose>
  bool object_members(Member&& member, AtClose&& at_close) {
    for (bool first = true;; first = false) {
      switch (next_element('}', first)) {
        case Separator::Close:
          return at_close() && close();
        case Separator::Next:
          if (t_.peek() != '"') return t_.fail_peeked("key must be a string");
          t_.bump();
          if (!member()) return false;
          break;
        case Separator::Failed:
          return false;
      }
    }
  }

  // The step before an element of an array or object that the reader reads
  // to its end: the separator, and then no end of input. It runs once per
  // element of every list, so it and `separator` are kept inline: called,
  // they make reading a large snapshot about a tenth slower.
  [[gnu::always_inline]] Separator next_element(char closing, bool first) {
    const Separator step =
        separator(closing, first, closing == ']' ? "expected `,` or `]`" : "expected `,` or `}`");
    if (step == Separator::Next && t_.peek() < 0) {
      t_.fail_consumed("EOF while parsing a value");
      return Separator::Failed;
    }
    return step;
  }

  // The step between the elements of an entered array or object, or before
  // its `first`: at its closing bracket `closing`, stops there (peeked, not
  // consumed). Otherwise end of input fails, and unless at the first element
  // a comma must come (anything else fails with `unexpected`) with no closing
  // bracket after it; at Next the reader is past the comma and the white
  // space after it.
  [[gnu::always_inline]] Separator separator(char closing, bool first,
                                             std::string_view unexpected) {
    const int c = t_.skip_whitespace();
    if (c == closing) return Separator::Close;
    if (c < 0) {
      t_.fail_consumed(closing == ']' ? "EOF while parsing a list" : "EOF while parsing an object");
      return Separator::Failed;
    }
    if (first) return Separator::Next;
    if (c != ',') {
      t_.fail_peeked(std::string(unexpected));
      return Separator::Failed;
    }
    t_.bump();
    if (t_.skip_whitespace() == closing) {
      t_.fail_peeked("trailing comma");
      return Separator::Failed;
    }
    return Separator::Next;
  }

  // After the last element that an entered array or object may hold: its
  // closing bracket `closing`, consumed. Anything else fails with
  // `unexpected`, end of input after a comma with `eof_after_comma`.
  bool close_after_last(char closing, std::string_view eof_after_comma,
                        std::string_view unexpected) {
    switch (separator(closing, false, unexpected)) {
      case Separator::Close:
        return close();
      case Separator::Next:
        if (t_.peek() < 0) return t_.fail_consumed(std::string(eof_after_comma));
        return t_.fail_peeked(std::string(unexpected));
      case Separator::Failed:
        break;
    }
    return false;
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

  // At a peeked `[` or `{`.
  bool enter() {
    if (depth_ >= kMaxDepth) return t_.fail_peeked("recursion limit exceeded");
    ++depth_;
    t_.bump();
    return true;
  }

  // At the peeked closing bracket of an entered array or object.
  bool close() {
    t_.bump();
    --depth_;
    return true;
  }

  // Numbers.

  template <typename T>
  bool read_integer(T& out, std::string_view type_name) {
    const int c = t_.skip_whitespace();
    if (std::uint64_t small = 0; t_.scan_small_integer(small)) {
      if (small <= std::numeric_limits<T>::max()) {
        out = static_cast<T>(small);
        return true;
      }
      return t_.fail_peeked(
          fmt::format("invalid value: integer `{}`, expected {}", small, type_name));
    }
    if (c == '-' || is_digit(c)) return read_number_as_integer(out, type_name);
    return invalid_type(type_name);
  }
  bool read_u16(std::uint16_t& out) { return read_integer(out, "u16"); }
  bool read_u32(std::uint32_t& out) { return read_integer(out, "u32"); }

  // A number that is not a small plain integer, at its peeked first byte.
  template <typename T>
  bool read_number_as_integer(T& out, std::string_view type_name) {
    Number number;
    if (!t_.scan_number(number, true)) return false;
    if (!number.fraction_or_exponent && !number.beyond_u64 &&
        (!number.negative || number.magnitude == 0) &&
        number.magnitude <= std::numeric_limits<T>::max()) {
      out = static_cast<T>(number.magnitude);
      return true;
    }
    const std::string found = found_number(number);
    if (t_.failed()) return false;
    // An integer outside the field's range is the wrong value; a fraction
    // or an exponent makes it the wrong type.
    return t_.fail_peeked(fmt::format(
        "{}: {}, expected {}", number.fraction_or_exponent ? "invalid type" : "invalid value",
        found, type_name));
  }

  // The found-value text of a number just read; empty after recording
  // "number out of range" for a number too large even for a double.
  std::string found_number(const Number& number) {
    const std::string text = t_.number_text(number);
    // An integer of up to 64 bits is held exactly; a longer one must at least
    // round to a finite double.
    double value = 0;
    if ((number.fraction_or_exponent || number.beyond_u64) &&
        !number_value(text, number.negative, value)) {
      t_.fail_peeked("number out of range");
      return {};
    }
    if (!number.fraction_or_exponent) return fmt::format("integer `{}`", text);
    return fmt::format("floating point `{}`", float_text(value));
  }

  // Values of no field.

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

  // "invalid type: {found}, expected {expected}" for the value at the peeked
  // byte, which is read as far as its description needs.
  bool invalid_type(std::string_view expected) {
    const int c = t_.peek();
    switch (c) {
      case -1:
        return t_.fail_consumed("EOF while parsing a value");
      case 'n':
        t_.bump();
        return t_.expect_ident("ull") && wrong_type_consumed("null", expected);
      case 't':
        t_.bump();
        return t_.expect_ident("rue") && wrong_type_consumed("boolean `true`", expected);
      case 'f':
        t_.bump();
        return t_.expect_ident("alse") && wrong_type_consumed("boolean `false`", expected);
      case '"': {
        t_.bump();
        std::string_view text;
        if (!t_.parse_string(text)) return false;
        return wrong_type_consumed("string " + qel_support::quote_debug(text), expected);
      }
      case '[':
        return t_.fail_peeked(wrong_type("sequence", expected));
      case '{':
        return t_.fail_peeked(wrong_type("map", expected));
      default:
        break;
    }
    if (c == '-' || is_digit(c)) {
      Number number;
      if (!t_.scan_number(number, true)) return false;
      const std::string found = found_number(number);
      return !t_.failed() && t_.fail_peeked(wrong_type(found, expected));
    }
    return t_.fail_peeked("expected value");
  }

  static std::string wrong_type(std::string_view found, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", found, expected);
  }
  bool wrong_type_consumed(std::string_view found, std::string_view expected) {
    return t_.fail_consumed(wrong_type(found, expected));
  }

  JsonTokenizer t_;
  std::size_t depth_ = 0;
  std::vector<std::uint32_t> addresses_;
  std::vector<ExchangeScheduleDestination> destinations_;
};

}  // namespace

std::expected<ExchangeScheduleSnapshot, SnapshotJsonError> read_snapshot(
    SnapshotByteSource& source) {
  return SnapshotReader(source).read();
}

std::expected<ExchangeScheduleSnapshot, SnapshotJsonError> read_snapshot_from_fd(int fd) {
  FdByteSource source(fd);
  return read_snapshot(source);
}

std::expected<ExchangeScheduleSnapshot, SnapshotJsonError> read_snapshot_from_text(
    std::string_view text) {
  TextByteSource source(text);
  return read_snapshot(source);
}

}  // namespace qel_codegen::exchange
