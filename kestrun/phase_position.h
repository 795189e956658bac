#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace kestrun {

// Why a text is not a phase position.
struct ParseIntError {
  enum class Kind { Empty, InvalidDigit, PosOverflow };
  Kind kind;

  friend bool operator==(const ParseIntError&, const ParseIntError&) = default;
};

std::string display(const ParseIntError& error);
// ParseIntError { kind: InvalidDigit }
std::string debug(const ParseIntError& error);

// An optional leading "+", then one or more decimal digits whose value fits
// in 64 bits.
std::expected<std::uint64_t, ParseIntError> parse_phase_position(std::string_view text);

}  // namespace kestrun
