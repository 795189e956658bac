#pragma once

// Reading exchange programs back: decoding words into instructions with
// their cycles, and checking an encoded tile program against its schedule.

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <vector>
#include "qel_support/variant_value.h"

#include "qel_exchange/error.h"
#include "qel_exchange/tile_program_schedule.h"

namespace qel_exchange::diagnostic {

enum class IncomingControlStream : std::uint8_t { Pic = 0, Xpic = 1 };

// A control value that the tile's receive mux receives: the 19-bit PIC value
// or the 14-bit XPIC value. Ordered stream first, PIC before XPIC.
struct IncomingControl {
  IncomingControlStream stream = IncomingControlStream::Pic;
  std::uint32_t value = 0;

  friend bool operator==(const IncomingControl&, const IncomingControl&) = default;
  friend auto operator<=>(const IncomingControl&, const IncomingControl&) = default;
};

// The form of a send word.
enum class SendEncoding : std::uint8_t {
  Initial = 0,
  Continuation = 1,
  WithControl = 2,
  Sendpicp = 3
};

class PlanInstructionKind : public qel_support::VariantAccessors<PlanInstructionKind> {
 public:
  struct Delay {
    friend bool operator==(const Delay&, const Delay&) = default;
  };
  // A PIC or XPIC control word and the control it sets.
  struct Control {
    IncomingControl control;
    friend bool operator==(const Control&, const Control&) = default;
  };
  struct Send {
    // Two for a SENDPICP (XPIC first, then PIC), one for a send-with-control
    // word, none for initial and continuation send words.
    std::vector<IncomingControl> controls;
    std::uint32_t count = 0;    // items sent, one per cycle
    std::uint32_t operand = 0;  // the word's address (or operand) field
    // The 3-bit send control; absent for a send-with-control word.
    std::optional<std::uint8_t> send_control;
    SendEncoding encoding = SendEncoding::Initial;
    friend bool operator==(const Send&, const Send&) = default;
  };
  // An entry word with its operand (bits 0-7).
  struct Marker {
    std::uint8_t operand = 0;
    friend bool operator==(const Marker&, const Marker&) = default;
  };
  struct End {
    friend bool operator==(const End&, const End&) = default;
  };
  struct Unknown {
    std::uint32_t word = 0;
    friend bool operator==(const Unknown&, const Unknown&) = default;
  };

  using Variant = std::variant<Delay, Control, Send, Marker, End, Unknown>;

  template <typename V>
  requires std::is_constructible_v<Variant, V> PlanInstructionKind(V value)
      : value_(std::move(value)) {}  // NOLINT: implicit by design

  const Variant& value() const { return value_; }

  friend bool operator==(const PlanInstructionKind&, const PlanInstructionKind&) = default;

 private:
  Variant value_;
};

struct DecodedPlanInstruction {
  PlanInstructionKind kind;
  // base address + 4 × word_index, when a base address was given.
  std::optional<std::uint32_t> row_address;
  std::uint32_t word_index = 0;  // index of the instruction's first word
  std::uint32_t start_cycle = 0;
  std::uint32_t end_cycle = 0;

  friend bool operator==(const DecodedPlanInstruction&, const DecodedPlanInstruction&) = default;
};

struct PlanProgramDiagnostic {
  std::vector<DecodedPlanInstruction> instructions;  // in word order
  std::uint32_t end_cycle = 0;                       // sum of all instruction cycles
  std::uint32_t word_count = 0;                      // both words of a SENDPICP counted

  friend bool operator==(const PlanProgramDiagnostic&, const PlanProgramDiagnostic&) = default;
};

// Decodes a plan row or a whole tile program.
std::expected<PlanProgramDiagnostic, ExchangeError> diagnose_plan_program(
    std::span<const std::uint32_t> words, std::optional<std::uint32_t> base_address = std::nullopt);

// Checks the encoded program of tile against its schedule: its length is the
// horizon, it holds only known words, it sets exactly the scheduled receive
// controls at their cycles and sends exactly inside the sender rows. Returns
// the program's decoding; changes nothing.
std::expected<PlanProgramDiagnostic, ExchangeError> validate_tile_program(
    std::uint64_t tile, const TileProgramSchedule& schedule, std::span<const std::uint32_t> words);

// A control as the receive mux gets it, at the phase cycle it takes effect.
// Ordered by cycle, then by stream and value.
struct TimedControl {
  std::uint32_t cycle = 0;
  IncomingControl control;

  friend bool operator==(const TimedControl&, const TimedControl&) = default;
  friend auto operator<=>(const TimedControl&, const TimedControl&) = default;
};

// Sorts controls into their order. Programs and schedules list controls by
// cycle already, so mostly only the controls of one cycle are out of order:
// those cost one pass of insertion; a list far from sorted gets the full
// sort. Equal controls are identical, so the result is what any sort gives.
void sort_timed_controls(std::vector<TimedControl>& controls);

// Debug forms, as the mismatch event shows them:
// `IncomingControl { stream: Pic, value: 5 }`, `(7, IncomingControl { ... })`.
std::string debug(const IncomingControl& control);
std::string debug(const TimedControl& timed);
std::string debug(std::span<const TimedControl> timed);

}  // namespace qel_exchange::diagnostic
