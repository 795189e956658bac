#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "qel_codegen/exchange/snapshot.h"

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

// The reader pulls its input in chunks of this size and keeps no more of the
// text than one chunk and the token it is in.
inline constexpr std::size_t kSnapshotReadChunk = 8192;

// A stream of bytes that the reader pulls from.
class SnapshotByteSource {
 public:
  virtual ~SnapshotByteSource() = default;
  // Fills the start of `buffer` (at most `buffer.size()` bytes) and returns
  // the count, 0 only at the end of the stream; or an error number.
  virtual std::expected<std::size_t, int> read(std::span<char> buffer) = 0;
};

// Reads a POSIX file descriptor, retrying interrupted reads. Does not own the
// descriptor.
class FdByteSource final : public SnapshotByteSource {
 public:
  explicit FdByteSource(int fd) : fd_(fd) {}
  std::expected<std::size_t, int> read(std::span<char> buffer) override;

 private:
  int fd_;
};

// Reads text in memory, at most `chunk` bytes per read (0: no limit).
class TextByteSource final : public SnapshotByteSource {
 public:
  explicit TextByteSource(std::string_view text, std::size_t chunk = 0) : text_(text), chunk_(chunk) {}
  std::expected<std::size_t, int> read(std::span<char> buffer) override;

 private:
  std::string_view text_;
  std::size_t chunk_;
};

// Reads one snapshot from the whole stream: a complete snapshot or the first
// error, never a partial one.
std::expected<ExchangeScheduleSnapshot, SnapshotJsonError> read_snapshot(SnapshotByteSource& source);

// `read_snapshot` over a descriptor opened for reading; the caller closes it.
std::expected<ExchangeScheduleSnapshot, SnapshotJsonError> read_snapshot_from_fd(int fd);

// `read_snapshot` over text in memory.
std::expected<ExchangeScheduleSnapshot, SnapshotJsonError> read_snapshot_from_text(std::string_view text);

}  // namespace qel_codegen::exchange
