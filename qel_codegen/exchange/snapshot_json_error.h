#pragma once

#include <cstdint>
#include <string>

namespace qel_codegen::exchange {

// Why a snapshot could not be read: the message and where reading stopped.
// `line` counts from 1 and `column` is the number of bytes of that line read
// so far, the byte that revealed the fault included. A failed read of the
// stream has line 0 and column 0 and the operating system's text with its
// error number, e.g. "Is a directory (os error 21)".
struct SnapshotJsonError {
  std::string message;
  std::uint64_t line = 0;
  std::uint64_t column = 0;

  friend bool operator==(const SnapshotJsonError&, const SnapshotJsonError&) = default;
};

// "{message} at line {line} column {column}", or the message alone for line 0.
std::string display(const SnapshotJsonError& error);
// Error("trailing characters", line: 1, column: 49)
std::string debug(const SnapshotJsonError& error);

}  // namespace qel_codegen::exchange
