#include "qel_codegen/exchange/pending_transfer.h"

#include <algorithm>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "qel_exchange/topology.h"
#include "qel_support/checked.h"

namespace qel_codegen::exchange {

namespace {

constexpr std::uint32_t kMaxWords = 4148;

bool span_fits(std::uint32_t address, std::uint32_t words) {
  return std::uint64_t{address} + 4 * std::uint64_t{words} <= 0xFFFFFFFFull;
}

// Where in the problem a transfer stands, for the texts of its faults.
struct TransferAt {
  std::uint32_t phase = 0;
  std::size_t index = 0;
};

// "phase P transfer I has <fault>"
std::unexpected<ExchangeLoweringError> invalid(const TransferAt& at, std::string_view fault) {
  return std::unexpected(ExchangeLoweringError{ExchangeLoweringError::InvalidSnapshot{
      fmt::format("phase {} transfer {} has {}", at.phase, at.index, fault)}});
}

std::uint32_t item_bytes(const ExchangeScheduleTransfer& transfer) {
  return transfer.width == ExchangeItemWidth::Paired64 ? 8 : 4;
}

// The source tile, the size and the source spans of a transfer, and that it
// has destinations at all.
std::expected<void, ExchangeLoweringError> check_source_side(
    const ExchangeScheduleTransfer& transfer, const TransferAt& at, std::uint16_t tile_count) {
  const std::uint32_t words = transfer.words;
  if (transfer.source >= tile_count) {
    return invalid(at, fmt::format("source tile {} outside 0..{}", transfer.source, tile_count));
  }
  if (words == 0 || words > kMaxWords)
    return invalid(at, fmt::format("invalid word count {}", words));
  if (transfer.width == ExchangeItemWidth::Paired64 && words % 2 != 0) {
    return invalid(at, fmt::format("invalid {}-word paired payload", words));
  }
  if (transfer.source_addresses.empty()) return invalid(at, "no source addresses");
  for (const std::uint32_t x : transfer.source_addresses) {
    if (x % item_bytes(transfer) != 0) {
      return invalid(at, fmt::format("unaligned source address {:#x}", x));
    }
    if (!span_fits(x, words)) return std::unexpected(ExchangeLoweringError::Overflow{});
  }
  if (transfer.destinations.empty()) return invalid(at, "no destinations");
  return {};
}

// The destinations as (tile, address), each checked against the tile count,
// the source and those before it.
std::expected<std::vector<std::pair<std::uint16_t, std::uint32_t>>, ExchangeLoweringError>
screened_destinations(const ExchangeScheduleTransfer& transfer, const TransferAt& at,
                      std::uint16_t tile_count) {
  const std::uint32_t words = transfer.words;
  std::vector<std::pair<std::uint16_t, std::uint32_t>> destinations;
  destinations.reserve(transfer.destinations.size());
  for (const ExchangeScheduleDestination& destination : transfer.destinations) {
    const std::uint16_t d = destination.tile;
    const std::uint32_t a = destination.address;
    auto invalid_tile = [&] { return invalid(at, fmt::format("invalid destination tile {}", d)); };
    if (d >= tile_count) return invalid_tile();
    // A source tile may receive its own payload only as one of several
    // destinations, and only into elements that none of its source spans
    // touches, so that its sends and receives never share an element.
    if (d == transfer.source) {
      if (transfer.destinations.size() < 2) return invalid_tile();
      for (const std::uint32_t x : transfer.source_addresses) {
        if (spans_share_effective_memory_element(x, words, a, words)) return invalid_tile();
      }
    }
    // Destinations are few; a scan of those accepted so far is cheapest.
    const bool repeated = std::any_of(destinations.begin(), destinations.end(),
                                      [&](const auto& accepted) { return accepted.first == d; });
    if (repeated) return invalid_tile();
    if (a % item_bytes(transfer) != 0) {
      return invalid(at, fmt::format("unaligned destination address {:#x}", a));
    }
    if (!span_fits(a, words)) return std::unexpected(ExchangeLoweringError::Overflow{});
    destinations.emplace_back(d, a);
  }
  return destinations;
}

// The partner of a paired transfer's source, from the k410 preset (built on
// first need); none for a Word32 transfer.
std::expected<std::optional<std::uint16_t>, ExchangeLoweringError> source_partner(
    const ExchangeScheduleTransfer& transfer, std::uint16_t tile_count,
    std::optional<qel_exchange::Topology>& k410) {
  if (transfer.width != ExchangeItemWidth::Paired64) return std::nullopt;
  if (!k410) k410.emplace(qel_exchange::Topology::k410());
  const auto found = qel_exchange::paired_logical(*k410, transfer.source);
  if (!found) return std::unexpected(ExchangeLoweringError::Exchange{found.error()});
  // The run uses only the first tile-count tiles of the preset; the partner
  // of the last tile of an odd count is not among them.
  if (*found >= tile_count) {
    return std::unexpected(
        ExchangeLoweringError::Exchange{qel_exchange::ExchangeError::Tile{transfer.source}});
  }
  return *found;
}

// One screened transfer of the problem.
std::expected<PendingTransfer, ExchangeLoweringError> screened_transfer(
    const ExchangeScheduleTransfer& transfer, const TransferAt& at, std::uint16_t tile_count,
    std::optional<qel_exchange::Topology>& k410) {
  if (auto checked = check_source_side(transfer, at, tile_count); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  auto destinations = screened_destinations(transfer, at, tile_count);
  if (!destinations) return std::unexpected(std::move(destinations.error()));
  const auto id = qel_support::checked_cast<std::uint32_t>(at.index);
  if (!id) return std::unexpected(ExchangeLoweringError::Overflow{});
  const auto partner = source_partner(transfer, tile_count, k410);
  if (!partner) return std::unexpected(partner.error());

  PendingTransfer out;
  out.source = transfer.source;
  out.width = transfer.width;
  out.words = transfer.words;
  out.source_addresses = transfer.source_addresses;
  out.destinations = std::move(*destinations);
  out.paired = *partner;
  out.id = *id;
  out.refresh_source_elements();
  return out;
}

}  // namespace

std::vector<std::uint16_t> PendingTransfer::pressure_resources() const {
  std::vector<std::uint16_t> tiles;
  tiles.reserve(destinations.size() + 2);
  for_each_pressure_resource([&](std::uint16_t tile) { tiles.push_back(tile); });
  return tiles;
}

std::vector<std::uint16_t> PendingTransfer::destination_tiles() const {
  std::vector<std::uint16_t> tiles;
  tiles.reserve(destinations.size());
  for (const auto& destination : destinations) tiles.push_back(destination.first);
  return tiles;
}

void PendingTransfer::refresh_source_elements() {
  source_elements.clear();
  for (const std::uint32_t address : source_addresses) {
    const auto elements = effective_memory_elements(address, words);
    source_elements.insert(source_elements.end(), elements.begin(), elements.end());
  }
  std::sort(source_elements.begin(), source_elements.end());
  source_elements.erase(std::unique(source_elements.begin(), source_elements.end()),
                        source_elements.end());
}

std::expected<std::vector<PendingTransfer>, ExchangeLoweringError> pending_from_problem(
    const ExchangeScheduleProblem& problem, std::uint16_t tile_count) {
  // Built only when a paired transfer needs its partner.
  std::optional<qel_exchange::Topology> k410;
  std::vector<PendingTransfer> pending;
  pending.reserve(problem.transfers.size());
  for (std::size_t i = 0; i < problem.transfers.size(); ++i) {
    auto transfer =
        screened_transfer(problem.transfers[i], TransferAt{problem.phase, i}, tile_count, k410);
    if (!transfer) return std::unexpected(std::move(transfer.error()));
    pending.push_back(std::move(*transfer));
  }
  return pending;
}

}  // namespace qel_codegen::exchange
