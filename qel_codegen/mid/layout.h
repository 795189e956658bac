#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace qel_codegen::mid::layout {

// Order of a block-major tensor layout, with its block shape.
class BlockMajorOrder {
 public:
  struct Matrix {
    std::uint16_t row_block = 0;
    std::uint16_t column_block = 0;
    friend bool operator==(const Matrix&, const Matrix&) = default;
  };
  struct TransposedMatrix {
    std::uint16_t row_block = 0;
    std::uint16_t column_block = 0;
    friend bool operator==(const TransposedMatrix&, const TransposedMatrix&) = default;
  };

  // Alternatives in discriminant order.
  using Variant = std::variant<Matrix, TransposedMatrix>;

  template <typename V>
  requires std::is_constructible_v<Variant, V> BlockMajorOrder(V value)
      : value_(std::move(value)) {}  // NOLINT: implicit by design

  const Variant& value() const { return value_; }
  // 0 for Matrix, 1 for TransposedMatrix.
  std::uint16_t discriminant() const { return static_cast<std::uint16_t>(value_.index()); }

  friend bool operator==(const BlockMajorOrder&, const BlockMajorOrder&) = default;

 private:
  Variant value_;
};

// `Matrix { row_block: 4, column_block: 8 }`
std::string debug(const BlockMajorOrder& order);

// Role of an operand in an AMP storage layout.
enum class AmpOrder : std::uint8_t {
  Left = 0,
  TransposedLeft = 1,
  TransposedRight = 2,
  Output = 3,
  TransposedOutput = 4,
};

// The variant name, e.g. `TransposedLeft`.
std::string debug(AmpOrder order);

}  // namespace qel_codegen::mid::layout
