/*
 * Reads a phase position as an unsigned 64-bit number and renders the reasons for refusing one.
 * The parser stops at the first fault and returns its kind, which the two text functions turn into
 * a sentence or a debug form.
 */
#include "kestrun/phase_position.h"

#include "qel_support/checked.h"

namespace kestrun {
namespace {

std::string_view kind_name(ParseIntError::Kind kind) {
  switch (kind) {
    case ParseIntError::Kind::Empty:
      return "Empty";
    case ParseIntError::Kind::InvalidDigit:
      return "InvalidDigit";
    case ParseIntError::Kind::PosOverflow:
      return "PosOverflow";
  }
  // Reached only by a value outside the enumerators, since each of them returns above.
  return "InvalidDigit";
}

}  // namespace

std::string display(const ParseIntError& error) {
  switch (error.kind) {
    case ParseIntError::Kind::Empty:
      return "cannot parse integer from empty string";
    case ParseIntError::Kind::InvalidDigit:
      return "invalid digit found in string";
    case ParseIntError::Kind::PosOverflow:
      return "number too large to fit in target type";
  }
  return {};
}

std::string debug(const ParseIntError& error) {
  return "ParseIntError { kind: " + std::string(kind_name(error.kind)) + " }";
}

std::expected<std::uint64_t, ParseIntError> parse_phase_position(std::string_view text) {
  using Kind = ParseIntError::Kind;
  if (text.empty()) return std::unexpected(ParseIntError{Kind::Empty});
  // Just one plus is dropped, so "++1" fails at its second sign. A minus is left in place and
  // fails as a digit, even in "-0".
  if (text.front() == '+') text.remove_prefix(1);
  // A lone sign has no digits: an invalid digit, not an empty text.
  if (text.empty()) return std::unexpected(ParseIntError{Kind::InvalidDigit});
  // Digits are taken in order, so whichever fault comes first is reported.
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::unexpected(ParseIntError{Kind::InvalidDigit});
    const auto digit = static_cast<std::uint64_t>(c - '0');  // 0..9, checked above
    // Both steps are checked because either may overflow. For 18446744073709551616, the first 19
    // digits times 10 give 18446744073709551610, which still fits; adding the last 6 does not.
    const auto scaled = qel_support::checked_mul<std::uint64_t>(value, 10);
    const auto next =
        scaled ? qel_support::checked_add<std::uint64_t>(*scaled, digit) : std::nullopt;
    if (!next) return std::unexpected(ParseIntError{Kind::PosOverflow});
    value = *next;
  }
  return value;
}

}  // namespace kestrun
