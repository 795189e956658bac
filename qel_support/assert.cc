/*
 * Writes the message to standard error unformatted, flushes it, and ends the process with abort.
 */
#include "qel_support/assert.h"

#include <cstdio>
#include <cstdlib>

namespace qel_support {

void assertion_failed(std::string_view message) {
  std::fwrite(message.data(), 1, message.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  std::abort();
}

}  // namespace qel_support
