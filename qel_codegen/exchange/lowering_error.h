#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "qel_support/variant_value.h"

#include "qel_codegen/storage/storage_error.h"
#include "qel_exchange/error.h"

namespace qel_codegen::exchange {

// The one error type of the exchange scheduler. Wrapped encoder and storage
// errors show only through the texts: the error has no underlying cause of
// its own.
class ExchangeLoweringError : public qel_support::VariantAccessors<ExchangeLoweringError> {
 public:
  // An encoder failure met while scheduling or validating.
  struct Exchange {
    qel_exchange::ExchangeError error;
    friend bool operator==(const Exchange&, const Exchange&) = default;
  };
  struct Storage {
    storage::StorageError error;
    friend bool operator==(const Storage&, const Storage&) = default;
  };
  struct UnplacedShard {
    friend bool operator==(const UnplacedShard&, const UnplacedShard&) = default;
  };
  struct InvalidDestination {
    friend bool operator==(const InvalidDestination&, const InvalidDestination&) = default;
  };
  struct UnalignedPayload {
    friend bool operator==(const UnalignedPayload&, const UnalignedPayload&) = default;
  };
  struct SizeMismatch {
    friend bool operator==(const SizeMismatch&, const SizeMismatch&) = default;
  };
  struct Overflow {
    friend bool operator==(const Overflow&, const Overflow&) = default;
  };
  // The text always points at a string literal.
  struct IncompatibleRepeatRows {
    std::string_view text;
    friend bool operator==(const IncompatibleRepeatRows&, const IncompatibleRepeatRows&) = default;
  };
  struct DiagnosticTile {
    std::uint16_t tile = 0;
    friend bool operator==(const DiagnosticTile&, const DiagnosticTile&) = default;
  };
  struct InvalidSnapshot {
    std::string text;
    friend bool operator==(const InvalidSnapshot&, const InvalidSnapshot&) = default;
  };
  struct Invariant {
    std::string text;
    friend bool operator==(const Invariant&, const Invariant&) = default;
  };

  // Alternatives in discriminant order, 0 (Exchange) to 10 (Invariant).
  using Variant = std::variant<Exchange, Storage, UnplacedShard, InvalidDestination,
                               UnalignedPayload, SizeMismatch, Overflow, IncompatibleRepeatRows,
                               DiagnosticTile, InvalidSnapshot, Invariant>;

  template <typename V>
  requires std::is_constructible_v<Variant, V> ExchangeLoweringError(V value)
      : value_(std::move(value)) {}  // NOLINT: implicit by design

  static ExchangeLoweringError exchange(qel_exchange::ExchangeError error) {
    return Exchange{error};
  }
  static ExchangeLoweringError storage(storage::StorageError error) {
    return Storage{std::move(error)};
  }
  static ExchangeLoweringError unplaced_shard() { return UnplacedShard{}; }
  static ExchangeLoweringError invalid_destination() { return InvalidDestination{}; }
  static ExchangeLoweringError unaligned_payload() { return UnalignedPayload{}; }
  static ExchangeLoweringError size_mismatch() { return SizeMismatch{}; }
  static ExchangeLoweringError overflow() { return Overflow{}; }
  static ExchangeLoweringError incompatible_repeat_rows(std::string_view text) {
    return IncompatibleRepeatRows{text};
  }
  static ExchangeLoweringError diagnostic_tile(std::uint16_t tile) { return DiagnosticTile{tile}; }
  static ExchangeLoweringError invalid_snapshot(std::string text) {
    return InvalidSnapshot{std::move(text)};
  }
  static ExchangeLoweringError invariant(std::string text) { return Invariant{std::move(text)}; }

  const Variant& value() const { return value_; }

  friend bool operator==(const ExchangeLoweringError&, const ExchangeLoweringError&) = default;

 private:
  Variant value_;
};

// The display text; `Exchange` and `Storage` show the wrapped error's own.
std::string display(const ExchangeLoweringError& error);
// e.g. `Overflow`, `Exchange(Tile(7))`, `DiagnosticTile(12)`,
// `InvalidSnapshot("phase 3 transfer 0 has no destinations")`.
std::string debug(const ExchangeLoweringError& error);

}  // namespace qel_codegen::exchange
