#pragma once

#include <cstdint>

namespace qel_codegen::exchange {

// The cycles at which one tile's send port and its receive port were last
// released.
struct PortClocks {
  std::uint32_t send = 0;
  std::uint32_t receive = 0;

  bool operator==(const PortClocks&) const = default;
};

}  // namespace qel_codegen::exchange
