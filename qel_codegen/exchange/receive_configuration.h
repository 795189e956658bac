#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "qel_codegen/exchange/lowering_error.h"
#include "qel_codegen/exchange/pending_transfer.h"

namespace qel_codegen::exchange {

// What each tile of a phase receives, one entry per tile.
struct ReceiveConfiguration {
  // The number of (transfer, destination) pairs that write to the tile.
  std::vector<std::uint64_t> receive_counts;
  // The address of the tile's only payload when that payload comes from a
  // single-destination transfer; 0 otherwise.
  std::vector<std::uint32_t> incoming_bases;

  friend bool operator==(const ReceiveConfiguration&, const ReceiveConfiguration&) = default;
};

// Fails with `InvalidDestination` for a destination tile not below
// `tile_count`, which screened transfers never have.
std::expected<ReceiveConfiguration, ExchangeLoweringError> receive_configuration(
    std::span<const PendingTransfer> transfers, std::uint16_t tile_count);

}  // namespace qel_codegen::exchange
