#pragma once

#include <concepts>
#include <limits>
#include <optional>

namespace qel_support {

// Arithmetic that must not wrap: an absent result is an overflow for the
// caller to report.
template <std::unsigned_integral T>
constexpr std::optional<T> checked_add(T a, T b) {
  T r;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}

template <std::unsigned_integral T>
constexpr std::optional<T> checked_sub(T a, T b) {
  if (b > a) return std::nullopt;
  return static_cast<T>(a - b);
}

template <std::unsigned_integral T>
constexpr std::optional<T> checked_mul(T a, T b) {
  T r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

// Estimates saturate at the type's bounds instead.
template <std::unsigned_integral T>
constexpr T saturating_add(T a, T b) {
  T r;
  if (__builtin_add_overflow(a, b, &r)) return std::numeric_limits<T>::max();
  return r;
}

template <std::unsigned_integral T>
constexpr T saturating_sub(T a, T b) {
  return b > a ? T{0} : static_cast<T>(a - b);
}

template <std::unsigned_integral T>
constexpr T saturating_mul(T a, T b) {
  T r;
  if (__builtin_mul_overflow(a, b, &r)) return std::numeric_limits<T>::max();
  return r;
}

// A value converted to a narrower unsigned type, absent when it does not fit.
template <std::unsigned_integral To, std::integral From>
constexpr std::optional<To> checked_cast(From value) {
  if (value < 0 || static_cast<std::make_unsigned_t<From>>(value) > std::numeric_limits<To>::max())
    return std::nullopt;
  return static_cast<To>(value);
}

}  // namespace qel_support
