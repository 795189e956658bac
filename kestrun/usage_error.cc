/*
 * Gives a usage error as its plain message or as a quoted debug text.
 */
#include "kestrun/usage_error.h"

#include "qel_support/escape.h"

namespace kestrun {

std::string display(const UsageError& error) { return error.message; }

std::string debug(const UsageError& error) {
  return "Usage(" + qel_support::quote_debug(error.message) + ")";
}

}  // namespace kestrun
