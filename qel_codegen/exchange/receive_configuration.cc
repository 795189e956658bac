/*
 * Builds the per-tile receive tables in two passes: the first counts the payloads of every tile,
 * and the second sets bases, which needs the finished counts to tell a tile's only payload from
 * one of several.
 */
#include "qel_codegen/exchange/receive_configuration.h"

namespace qel_codegen::exchange {

std::expected<ReceiveConfiguration, ExchangeLoweringError> receive_configuration(
    std::span<const PendingTransfer> transfers, std::uint16_t tile_count) {
  ReceiveConfiguration configuration{std::vector<std::uint64_t>(tile_count, 0),
                                     std::vector<std::uint32_t>(tile_count, 0)};
  for (const PendingTransfer& transfer : transfers) {
    for (const auto& [tile, address] : transfer.destinations) {
      if (tile >= tile_count) return std::unexpected(ExchangeLoweringError::InvalidDestination{});
      ++configuration.receive_counts[tile];
    }
  }
  // The width is not consulted: materialization decides whether a base is
  // used for a point-to-point plan.
  for (const PendingTransfer& transfer : transfers) {
    if (transfer.destinations.size() != 1) continue;
    const auto [tile, address] = transfer.destinations.front();
    // A tile with one payload at 0x100 gets base 0x100; a second payload from another transfer
    // makes its count 2 and leaves the base 0.
    if (configuration.receive_counts[tile] == 1) configuration.incoming_bases[tile] = address;
  }
  return configuration;
}

}  // namespace qel_codegen::exchange
