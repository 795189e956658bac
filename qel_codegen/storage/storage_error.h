/*
 * Defines a closed set of reasons for a failed storage layout as a variant wrapped in a class,
 * with two functions that render it as text. Code that fails returns one of the nested structs,
 * which converts to the error by itself. There is no default constructor, so an error states its
 * reason from the start.
 */
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "qel_support/variant_value.h"

#include "qel_codegen/mid/layout.h"

namespace qel_codegen::storage {

// Why a tensor's storage could not be laid out.
class StorageError : public qel_support::VariantAccessors<StorageError> {
 public:
  struct WrongShard {
    friend bool operator==(const WrongShard&, const WrongShard&) = default;
  };
  struct InvalidView {
    friend bool operator==(const InvalidView&, const InvalidView&) = default;
  };
  struct MatrixRank {
    friend bool operator==(const MatrixRank&, const MatrixRank&) = default;
  };
  struct AmpBlock {
    mid::layout::AmpOrder role = mid::layout::AmpOrder::Left;
    friend bool operator==(const AmpBlock&, const AmpBlock&) = default;
  };
  struct BlockMajorBlock {
    // Unlike the AMP role this has no default, so whoever builds the error names the order.
    mid::layout::BlockMajorOrder order;
    friend bool operator==(const BlockMajorBlock&, const BlockMajorBlock&) = default;
  };
  struct Overflow {
    friend bool operator==(const Overflow&, const Overflow&) = default;
  };

  // Alternatives in declaration order.
  using Variant =
      std::variant<WrongShard, InvalidView, MatrixRank, AmpBlock, BlockMajorBlock, Overflow>;

  // The constraint removes unrelated types from overload resolution instead of failing inside the
  // constructor body.
  template <typename V>
  requires std::is_constructible_v<Variant, V> StorageError(V value)
      : value_(std::move(value)) {}  // NOLINT: implicit by design

  const Variant& value() const { return value_; }

  // Equal means the same alternative with the same payload: two AmpBlock errors with different
  // roles differ.
  friend bool operator==(const StorageError&, const StorageError&) = default;

 private:
  Variant value_;
};

// e.g. "tensor storage size overflowed"
std::string display(const StorageError& error);
// e.g. `Overflow`, `AmpBlock { role: Left }`
std::string debug(const StorageError& error);

}  // namespace qel_codegen::storage
