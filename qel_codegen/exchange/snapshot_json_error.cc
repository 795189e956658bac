/*
 * Formats a snapshot read error as a plain message or as a quoted debug form.
 */
#include "qel_codegen/exchange/snapshot_json_error.h"

#include <fmt/format.h>

#include "qel_support/escape.h"

namespace qel_codegen::exchange {

std::string display(const SnapshotJsonError& error) {
  if (error.line == 0) return error.message;
  return fmt::format("{} at line {} column {}", error.message, error.line, error.column);
}

// Unlike `display`, this prints the position even when the line is 0.
std::string debug(const SnapshotJsonError& error) {
  return fmt::format("Error({}, line: {}, column: {})", qel_support::quote_debug(error.message),
                     error.line, error.column);
}

}  // namespace qel_codegen::exchange
