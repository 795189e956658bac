#pragma once

#include <chrono>
#include <cstdint>

namespace qel_support {

// A point in time of the steady clock, for measuring how long a step took;
// unaffected by changes of the wall clock.
class MonotonicInstant {
 public:
  static MonotonicInstant now();

  // Whole milliseconds elapsed since this instant.
  std::uint64_t elapsed_ms() const;

 private:
  explicit MonotonicInstant(std::chrono::steady_clock::time_point at) : at_(at) {}

  std::chrono::steady_clock::time_point at_;
};

}  // namespace qel_support
