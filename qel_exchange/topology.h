#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "qel_exchange/error.h"
#include "qel_exchange/instruction_word.h"

namespace qel_exchange {

// Defined in plan_rows.h, which also defines the row constructors below.
struct PointToPointPlan;
struct MulticastPlan;

// The map from logical tiles (indices) to physical tile ids. Never empty, no
// id twice.
class Topology {
 public:
  // Logical tile i maps to tiles[i]; nothing is sorted. An empty list or a
  // repeated id fails with `ReceiverSet`.
  static std::expected<Topology, ExchangeError> create(std::vector<std::uint16_t> tiles);

  // The 1472-tile preset in its logical order (see topology.cc).
  static Topology k410();
  // Its tile count, for sizing by the preset without building it.
  static constexpr std::uint16_t kK410Tiles = 1472;

  // Physical id of each logical tile; the index is the logical tile.
  const std::vector<std::uint16_t>& tiles() const { return tiles_; }
  std::size_t tile_count() const { return tiles_.size(); }

  // The partner of a logical tile (physical id XOR 2), as a logical tile of
  // this topology; `Tile(logical)` when the tile or its partner is missing.
  std::expected<std::uint16_t, ExchangeError> paired_logical(std::uint16_t logical) const;

  // Plan-row constructors; defined in plan_rows.cc (include plan_rows.h).
  std::expected<PointToPointPlan, ExchangeError> point_to_point(std::uint16_t sender_logical,
                                                                std::uint16_t receiver_logical,
                                                                std::uint32_t count) const;
  std::expected<MulticastPlan, ExchangeError> multicast(
      std::uint16_t sender_logical, std::span<const std::uint16_t> receiver_logical,
      std::uint32_t count, std::uint32_t schedule_offset) const;
  std::expected<MulticastPlan, ExchangeError> paired_multicast(
      std::uint16_t sender_logical, std::span<const std::uint16_t> receiver_logical,
      std::uint32_t count) const;
  // m is the earliest pair arrival computed by `paired_multicast`.
  std::expected<PlanRow, ExchangeError> paired_receiver_row(std::uint16_t sender_logical,
                                                            std::uint16_t receiver_logical,
                                                            std::uint32_t count,
                                                            std::int32_t m) const;

  friend bool operator==(const Topology& a, const Topology& b) { return a.tiles_ == b.tiles_; }

 private:
  // A physical id and the logical tile that holds it; ordered by id.
  struct IdEntry {
    std::uint16_t physical = 0;
    std::uint16_t logical = 0;

    friend auto operator<=>(const IdEntry&, const IdEntry&) = default;
  };

  Topology(std::vector<std::uint16_t> tiles, std::vector<IdEntry> by_id)
      : tiles_(std::move(tiles)), by_id_(std::move(by_id)) {}

  // Logical tile of a physical id, if present.
  std::optional<std::uint16_t> logical_of(std::uint16_t physical) const;

  std::vector<std::uint16_t> tiles_;
  // Sorted by id: the partner lookup bisects it instead of scanning the
  // list.
  std::vector<IdEntry> by_id_;
};

// Free form of the partner lookup.
inline std::expected<std::uint16_t, ExchangeError> paired_logical(const Topology& topology,
                                                                  std::uint16_t logical) {
  return topology.paired_logical(logical);
}

// Geometry of a physical tile id (bits 11 to 15 take no part).
namespace tile_geometry {
constexpr std::uint32_t side_bit(std::uint16_t t) { return t & 1u; }
constexpr std::uint32_t partner_bit(std::uint16_t t) { return (t >> 1) & 1u; }
constexpr std::uint32_t column(std::uint16_t t) { return (t >> 2) & 15u; }
constexpr std::uint32_t half(std::uint16_t t) { return column(t) >> 3; }
constexpr std::uint32_t fold(std::uint16_t t) { return column(t) < 8 ? column(t) : 15 - column(t); }
constexpr std::uint32_t row(std::uint16_t t) { return (t >> 6) & 31u; }
// Signed lane distance D from sender s to receiver r; never 0.
std::int32_t lane_distance(std::uint16_t s, std::uint16_t r);
}  // namespace tile_geometry

// Cycles from a send issuing on physical tile `sender` to its data reaching
// the receive mux of physical tile `receiver`; may be negative.
std::int32_t time_to_mux(std::uint16_t sender, std::uint16_t receiver);

// Fabric direction from sender to receiver: 1 or 2.
std::uint8_t direction(std::uint16_t sender, std::uint16_t receiver);

}  // namespace qel_exchange
