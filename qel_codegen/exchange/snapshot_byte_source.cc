/*
 * Feeds the reader bytes from a descriptor or from a text view that shrinks as it is consumed.
 */
#include "qel_codegen/exchange/snapshot_byte_source.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qel_codegen::exchange {

std::expected<std::size_t, int> FdByteSource::read(std::span<char> buffer) {
  for (;;) {
    const ssize_t got = ::read(fd_, buffer.data(), buffer.size());
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return std::unexpected(errno);
  }
}

std::expected<std::size_t, int> TextByteSource::read(std::span<char> buffer) {
  std::size_t n = std::min(buffer.size(), text_.size());
  // With chunk 3 and a large buffer, 5 bytes of text come as 3, 2, then 0.
  if (chunk_ != 0) n = std::min(n, chunk_);
  std::memcpy(buffer.data(), text_.data(), n);
  text_.remove_prefix(n);
  return n;
}

}  // namespace qel_codegen::exchange
