#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "qel_support/variant_value.h"

namespace qel_exchange {

// The largest item count of one transfer; also shown by the `Count` text.
inline constexpr std::uint32_t kMaxItemCount = 4148;

// The one error type of the exchange program encoder. A small value that owns
// nothing: the `Schedule` text always points at a string literal.
class ExchangeError : public qel_support::VariantAccessors<ExchangeError> {
 public:
  struct ValidationBudgetExceeded {
    friend bool operator==(const ValidationBudgetExceeded&,
                           const ValidationBudgetExceeded&) = default;
  };
  // A logical tile.
  struct Tile {
    std::uint16_t tile;
    friend bool operator==(const Tile&, const Tile&) = default;
  };
  struct DuplicateTile {
    friend bool operator==(const DuplicateTile&, const DuplicateTile&) = default;
  };
  // An item count.
  struct Count {
    std::uint32_t count;
    friend bool operator==(const Count&, const Count&) = default;
  };
  struct ReceiverSet {
    friend bool operator==(const ReceiverSet&, const ReceiverSet&) = default;
  };
  // Names the rule or field that could not be expressed in words.
  struct Schedule {
    std::string_view text;
    friend bool operator==(const Schedule&, const Schedule&) = default;
  };
  struct PlanOffsetRange {
    std::uint32_t cycles;
    std::uint32_t maximum;
    friend bool operator==(const PlanOffsetRange&, const PlanOffsetRange&) = default;
  };
  // A byte address.
  struct Address {
    std::uint32_t address;
    friend bool operator==(const Address&, const Address&) = default;
  };
  struct HostPacket {
    friend bool operator==(const HostPacket&, const HostPacket&) = default;
  };

  // Alternatives in discriminant order.
  using Variant = std::variant<ValidationBudgetExceeded, Tile, DuplicateTile, Count, ReceiverSet,
                               Schedule, PlanOffsetRange, Address, HostPacket>;

  template <typename V>
  requires std::is_constructible_v<Variant, V> ExchangeError(V value)
      : value_(std::move(value)) {}  // NOLINT: implicit by design

  const Variant& value() const { return value_; }

  // True for a `Schedule` error with exactly this text.
  bool is_schedule(std::string_view text) const {
    const auto* s = get_if<Schedule>();
    return s != nullptr && s->text == text;
  }

  // The encoder found no way to put a SENDPICP at an even word index. Unlike
  // every other encoder failure, a later offset may avoid it: the validating
  // placement search moves on one cycle, and a strategy whose deferred
  // placements end in it places its order again with validation.
  static constexpr std::string_view kAlignmentFailure = "SENDPICP instruction alignment";
  bool is_alignment_failure() const { return is_schedule(kAlignmentFailure); }

  friend bool operator==(const ExchangeError&, const ExchangeError&) = default;

 private:
  Variant value_;
};

// The display text, e.g. "logical tile 3 is out of range".
std::string display(const ExchangeError& error);
// The debug form, e.g. `Tile(3)`, `Schedule("sender delay")`,
// `PlanOffsetRange { cycles: 5, maximum: 4 }`.
std::string debug(const ExchangeError& error);

// Writes the debug form (for test failure messages).
std::ostream& operator<<(std::ostream& out, const ExchangeError& error);

// Shorthand for the most common error of the encoder.
inline ExchangeError schedule_error(std::string_view text) { return ExchangeError::Schedule{text}; }

}  // namespace qel_exchange
