#include "qel_codegen/exchange/pending_transfer.h"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "qel_exchange/topology.h"
#include "qel_support/checked.h"

namespace qel_codegen::exchange {

namespace {

constexpr std::uint32_t kMaxWords = 4148;

bool span_fits(std::uint32_t address, std::uint32_t words) {
  return std::uint64_t{address} + 4 * std::uint64_t{words} <= 0xFFFFFFFFull;
}

ExchangeLoweringError invalid(std::string text) {
  return ExchangeLoweringError::InvalidSnapshot{std::move(text)};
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
  const std::uint32_t phase = problem.phase;
  // Built only when a paired transfer needs its partner.
  std::optional<qel_exchange::Topology> k410;

  std::vector<PendingTransfer> pending;
  pending.reserve(problem.transfers.size());
  for (std::size_t i = 0; i < problem.transfers.size(); ++i) {
    const ExchangeScheduleTransfer& transfer = problem.transfers[i];
    const bool paired = transfer.width == ExchangeItemWidth::Paired64;
    const std::uint32_t item_bytes = paired ? 8 : 4;
    const std::uint32_t words = transfer.words;

    if (transfer.source >= tile_count) {
      return std::unexpected(invalid(fmt::format("phase {} transfer {} has source tile {} outside 0..{}",
                                                 phase, i, transfer.source, tile_count)));
    }
    if (words == 0 || words > kMaxWords) {
      return std::unexpected(
          invalid(fmt::format("phase {} transfer {} has invalid word count {}", phase, i, words)));
    }
    if (paired && words % 2 != 0) {
      return std::unexpected(invalid(
          fmt::format("phase {} transfer {} has invalid {}-word paired payload", phase, i, words)));
    }
    if (transfer.source_addresses.empty()) {
      return std::unexpected(
          invalid(fmt::format("phase {} transfer {} has no source addresses", phase, i)));
    }
    for (const std::uint32_t x : transfer.source_addresses) {
      if (x % item_bytes != 0) {
        return std::unexpected(invalid(
            fmt::format("phase {} transfer {} has unaligned source address {:#x}", phase, i, x)));
      }
      if (!span_fits(x, words)) return std::unexpected(ExchangeLoweringError::Overflow{});
    }
    if (transfer.destinations.empty()) {
      return std::unexpected(
          invalid(fmt::format("phase {} transfer {} has no destinations", phase, i)));
    }

    std::vector<std::pair<std::uint16_t, std::uint32_t>> destinations;
    destinations.reserve(transfer.destinations.size());
    for (const ExchangeScheduleDestination& destination : transfer.destinations) {
      const std::uint16_t d = destination.tile;
      const std::uint32_t a = destination.address;
      auto invalid_tile = [&] {
        return std::unexpected(invalid(
            fmt::format("phase {} transfer {} has invalid destination tile {}", phase, i, d)));
      };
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
      if (a % item_bytes != 0) {
        return std::unexpected(invalid(
            fmt::format("phase {} transfer {} has unaligned destination address {:#x}", phase, i, a)));
      }
      if (!span_fits(a, words)) return std::unexpected(ExchangeLoweringError::Overflow{});
      destinations.emplace_back(d, a);
    }

    const auto id = qel_support::checked_cast<std::uint32_t>(i);
    if (!id) return std::unexpected(ExchangeLoweringError::Overflow{});

    std::optional<std::uint16_t> partner;
    if (paired) {
      if (!k410) k410.emplace(qel_exchange::Topology::k410());
      const auto found = qel_exchange::paired_logical(*k410, transfer.source);
      if (!found) return std::unexpected(ExchangeLoweringError::Exchange{found.error()});
      // The run uses only the first tile-count tiles of the preset; the
      // partner of the last tile of an odd count is not among them.
      if (*found >= tile_count) {
        return std::unexpected(ExchangeLoweringError::Exchange{
            qel_exchange::ExchangeError::Tile{transfer.source}});
      }
      partner = *found;
    }

    PendingTransfer& out = pending.emplace_back();
    out.source = transfer.source;
    out.width = transfer.width;
    out.words = words;
    out.source_addresses = transfer.source_addresses;
    out.destinations = std::move(destinations);
    out.paired = partner;
    out.id = *id;
    out.refresh_source_elements();
  }
  return pending;
}

}  // namespace qel_codegen::exchange
