#pragma once

// Reads small numbers off the front of a fuzz input; zeros once it is used
// up, so every input decodes to something.

#include <cstddef>
#include <cstdint>
#include <span>

namespace qel_fuzz {

class ByteReader {
 public:
  ByteReader(const std::uint8_t* data, std::size_t size) : rest_(data, size) {}

  std::uint32_t bytes(std::size_t count) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < count && !rest_.empty(); ++i) {
      value = value << 8 | rest_.front();
      rest_ = rest_.subspan(1);
    }
    return value;
  }
  std::uint32_t u8() { return bytes(1); }
  std::uint32_t u16() { return bytes(2); }
  std::uint32_t u32() { return bytes(4); }
  // A number in [lo, hi].
  std::uint32_t in(std::uint32_t lo, std::uint32_t hi) {
    const std::uint32_t span = hi - lo + 1;
    const std::uint32_t raw = span <= 0x100 ? u8() : span <= 0x10000 ? u16() : u32();
    return span == 0 ? raw : lo + raw % span;
  }

  std::span<const std::uint8_t> rest() const { return rest_; }

 private:
  std::span<const std::uint8_t> rest_;
};

}  // namespace qel_fuzz
