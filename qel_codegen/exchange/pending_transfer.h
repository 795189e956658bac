#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <utility>
#include <vector>

#include "qel_codegen/exchange/lowering_error.h"
#include "qel_codegen/exchange/memory_element.h"
#include "qel_codegen/exchange/snapshot.h"

namespace qel_codegen::exchange {

// The port of its tile that an endpoint of a transfer uses: the source and
// its partner send, each destination receives.
enum class EndpointSide : std::uint8_t { Send, Receive };

// Ports numbered per tile, the send port of tile t as 2t and its receive port
// as 2t + 1.
constexpr std::size_t endpoint_port(std::uint16_t tile, EndpointSide side) {
  return 2 * static_cast<std::size_t>(tile) + (side == EndpointSide::Receive ? 1 : 0);
}

// A screened snapshot transfer: the form in which orderings, the memory
// dependency graph and materialization see it.
//
// Every source address x and destination address a is a multiple of the item
// size (4 bytes, 8 for Paired64), and x + 4 * words and a + 4 * words fit in
// 32 bits.
struct PendingTransfer {
  // Logical source tile, below the tile count.
  std::uint16_t source = 0;
  ExchangeItemWidth width = ExchangeItemWidth::Word32;
  // 1 to 4148, even for Paired64.
  std::uint32_t words = 0;
  // Not empty; the first is the address the send reads from.
  std::vector<std::uint32_t> source_addresses;
  // Elements of all source spans, ascending, each once.
  std::vector<ExchangeMemoryElement> source_elements;
  // (tile, address) in snapshot order; not empty, tiles distinct and below
  // the tile count.
  std::vector<std::pair<std::uint16_t, std::uint32_t>> destinations;
  // The source's partner tile for Paired64; absent for Word32.
  std::optional<std::uint16_t> paired;
  // Index of the transfer in its problem.
  std::uint32_t id = 0;

  // Items handed to the encoder: one per word, one per two words for
  // Paired64.
  std::uint32_t items() const { return item_count(words, width); }

  // Items as durations, loads and endpoint work count them: `items()`,
  // except that an odd paired payload (which screening never lets through)
  // counts its words.
  std::uint32_t work_items() const {
    return width == ExchangeItemWidth::Paired64 && words % 2 != 0 ? words : items();
  }

  // The endpoint tiles in order: source, partner when there is one (send
  // side), then each destination tile (receive side).
  std::vector<std::uint16_t> pressure_resources() const;

  // Calls `visit(tile, side)` for each tile of `pressure_resources`, in its
  // order, with the port of the tile that the transfer uses, without
  // building the list.
  template <typename Visit>
  void for_each_endpoint(Visit&& visit) const {
    visit(source, EndpointSide::Send);
    if (paired) visit(*paired, EndpointSide::Send);
    for (const auto& destination : destinations) visit(destination.first, EndpointSide::Receive);
  }

  // Calls `visit(tile)` for each tile of `pressure_resources`, in its order,
  // without building the list.
  template <typename Visit>
  void for_each_pressure_resource(Visit&& visit) const {
    for_each_endpoint([&](std::uint16_t tile, EndpointSide) { visit(tile); });
  }

  // The destination tiles in destination order.
  std::vector<std::uint16_t> destination_tiles() const;

  // Recomputes `source_elements` from `source_addresses` and `words`.
  void refresh_source_elements();

  friend bool operator==(const PendingTransfer&, const PendingTransfer&) = default;
};

// Screens every transfer of the problem for a run of `tile_count` tiles and
// returns one pending transfer per transfer, in order. The first faulty
// transfer ends the call (`InvalidSnapshot` with a text naming the phase,
// the transfer and the fault, `Overflow`, or `Exchange` from the partner
// lookup).
std::expected<std::vector<PendingTransfer>, ExchangeLoweringError> pending_from_problem(
    const ExchangeScheduleProblem& problem, std::uint16_t tile_count);

}  // namespace qel_codegen::exchange
