#pragma once

#include <string_view>

namespace qel_support {

// Stops the process for an invariant that no input can break: writes the
// message and a line feed to standard error, then aborts.
[[noreturn]] void assertion_failed(std::string_view message);

}  // namespace qel_support

// QEL_ASSERT(condition, "message"): the message is what standard error shows.
#define QEL_ASSERT(condition, message)          \
  do {                                          \
    if (!(condition)) [[unlikely]] {            \
      ::qel_support::assertion_failed(message); \
    }                                           \
  } while (false)
