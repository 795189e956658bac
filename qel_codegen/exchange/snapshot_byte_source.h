#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string_view>

namespace qel_codegen::exchange {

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
  explicit TextByteSource(std::string_view text, std::size_t chunk = 0)
      : text_(text), chunk_(chunk) {}
  std::expected<std::size_t, int> read(std::span<char> buffer) override;

 private:
  std::string_view text_;
  std::size_t chunk_;
};

}  // namespace qel_codegen::exchange
