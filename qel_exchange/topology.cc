#include "qel_exchange/topology.h"

#include <algorithm>
#include <cstdlib>

#include "qel_support/assert.h"

namespace qel_exchange {

std::expected<Topology, ExchangeError> Topology::create(std::vector<std::uint16_t> tiles) {
  if (tiles.empty()) return std::unexpected(ExchangeError::ReceiverSet{});
  // More than 65536 entries cannot be distinct u16 ids, so every logical
  // index of an accepted list fits u16.
  std::vector<IdEntry> by_id;
  by_id.reserve(tiles.size());
  for (std::size_t i = 0; i < tiles.size() && i <= 0xFFFF; ++i)
    by_id.push_back(IdEntry{tiles[i], static_cast<std::uint16_t>(i)});
  std::sort(by_id.begin(), by_id.end());
  const bool repeated =
      tiles.size() > 0x10000 ||
      std::adjacent_find(by_id.begin(), by_id.end(), [](const IdEntry& a, const IdEntry& b) {
        return a.physical == b.physical;
      }) != by_id.end();
  if (repeated) return std::unexpected(ExchangeError::ReceiverSet{});
  return Topology(std::move(tiles), std::move(by_id));
}

Topology Topology::k410() {
  // 32 logical columns of 23 rows, down the even columns and up the odd
  // ones; each row position holds two partner tiles 2k and 2k + 1.
  std::vector<std::uint16_t> tiles;
  tiles.reserve(1472);
  for (std::uint32_t i = 0; i < 1472; ++i) {
    const std::uint32_t a = i / 2;
    const std::uint32_t c = a / 23;
    const std::uint32_t r = a % 23;
    const std::uint32_t s = c % 2 == 0 ? r : 22 - r;
    tiles.push_back(static_cast<std::uint16_t>(64 * s + 4 * (c / 2) + (c % 2) + 2 * (i % 2)));
  }
  auto topology = create(std::move(tiles));
  QEL_ASSERT(topology.has_value(), "k410 tile ids are distinct");
  return *std::move(topology);
}

std::optional<std::uint16_t> Topology::logical_of(std::uint16_t physical) const {
  const auto it = std::lower_bound(by_id_.begin(), by_id_.end(), IdEntry{physical, 0});
  if (it == by_id_.end() || it->physical != physical) return std::nullopt;
  return it->logical;
}

std::expected<std::uint16_t, ExchangeError> Topology::paired_logical(std::uint16_t logical) const {
  if (logical >= tiles_.size()) return std::unexpected(ExchangeError::Tile{logical});
  // Ids are distinct, so the one entry with the partner id is also the first.
  const auto partner = logical_of(static_cast<std::uint16_t>(tiles_[logical] ^ 2u));
  if (!partner) return std::unexpected(ExchangeError::Tile{logical});
  return *partner;
}

namespace tile_geometry {

std::int32_t lane_distance(std::uint16_t s, std::uint16_t r) {
  // Receiver lane offset k(r): never a multiple of 6, so D is never 0.
  const bool same_half = half(r) == side_bit(r);
  const std::int32_t k = partner_bit(r) == 0 ? (same_half ? 1 : 5) : (same_half ? 2 : 4);
  const std::int32_t folds = static_cast<std::int32_t>(fold(r)) -
                             static_cast<std::int32_t>(fold(s)) -
                             static_cast<std::int32_t>(side_bit(s) ^ half(s));
  return k + 6 * folds;
}

}  // namespace tile_geometry

std::int32_t time_to_mux(std::uint16_t sender, std::uint16_t receiver) {
  using namespace tile_geometry;
  const auto i = [](std::uint32_t v) { return static_cast<std::int32_t>(v); };
  const std::int32_t d = lane_distance(sender, receiver);
  const std::int32_t span =
      half(sender) == half(receiver) ? i(column(sender) & 7) + 1 : 16 - i(column(sender) & 7);
  return 8 * i(half(sender)) + 3 - i(column(receiver)) + 4 * (i(fold(sender)) - i(fold(receiver))) +
         span + 2 * (i(row(sender)) - i(row(receiver))) + std::abs(d) - 34;
}

std::uint8_t direction(std::uint16_t sender, std::uint16_t receiver) {
  return tile_geometry::lane_distance(sender, receiver) > 0 ? 1 : 2;
}

}  // namespace qel_exchange
