/*
 * Reads the steady clock and gives the time since an earlier reading in whole milliseconds,
 * cutting off fractions and turning negatives into zero.
 */
#include "qel_support/monotonic_clock.h"

namespace qel_support {

MonotonicInstant MonotonicInstant::now() {
  return MonotonicInstant(std::chrono::steady_clock::now());
}

std::uint64_t MonotonicInstant::elapsed_ms() const {
  const auto elapsed = std::chrono::steady_clock::now() - at_;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace qel_support
