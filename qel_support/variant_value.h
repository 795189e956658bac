#pragma once

#include <cstdint>
#include <variant>

namespace qel_support {

// The accessors of an enumeration with payloads kept as a small value type:
// `Derived` holds its alternatives in a `std::variant` that `value()`
// returns.
template <typename Derived>
class VariantAccessors {
 public:
  // Position of the alternative, in declaration order from 0.
  std::uint16_t discriminant() const { return static_cast<std::uint16_t>(self().value().index()); }

  template <typename V>
  bool is() const {
    return std::holds_alternative<V>(self().value());
  }
  template <typename V>
  const V* get_if() const {
    return std::get_if<V>(&self().value());
  }

  friend bool operator==(const VariantAccessors&, const VariantAccessors&) = default;

 private:
  const Derived& self() const { return static_cast<const Derived&>(*this); }
};

}  // namespace qel_support
