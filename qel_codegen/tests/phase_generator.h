#pragma once

// Generated exchange phases of realistic shapes, for tests and benchmarks.

#include <cstdint>
#include <random>
#include <vector>

#include "qel_codegen/exchange/snapshot.h"

namespace qel_codegen::exchange::testing {

enum class PhaseShape {
  // Every ordered pair among the first 64 tiles.
  AllToAll64,
  // One source to several destinations.
  Multicast,
  // Paired 64-bit transfers from even tiles to partner pairs.
  Paired,
  // Transfers that reuse a few addresses, so that memory dependencies chain.
  DependencyChains,
  // A mix of all of the above.
  Mixed,
};

class PhaseGenerator {
 public:
  explicit PhaseGenerator(std::uint32_t seed, std::uint16_t tile_count = 1472)
      : rng_(seed), tiles_(tile_count) {}

  ExchangeScheduleProblem phase(PhaseShape shape, std::size_t transfers, std::uint32_t number = 0) {
    ExchangeScheduleProblem problem{number, {}};
    problem.transfers.reserve(transfers);
    for (std::size_t i = 0; i < transfers; ++i) problem.transfers.push_back(transfer(shape, i));
    return problem;
  }

 private:
  std::uint32_t below(std::uint32_t n) { return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng_); }
  std::uint16_t tile() { return static_cast<std::uint16_t>(below(tiles_)); }
  std::uint16_t other_tile(std::uint16_t not_this) {
    std::uint16_t t = tile();
    while (t == not_this) t = tile();
    return t;
  }
  // Word-aligned, below 0x80000 so that sources and destinations of
  // different slots do not collide by accident.
  std::uint32_t slot_address(std::uint32_t slot) { return 0x1000 * (slot % 120); }

  ExchangeScheduleTransfer transfer(PhaseShape shape, std::size_t i) {
    const auto words = [&] { return std::uint32_t{4} << below(5); };  // 4 to 64
    switch (shape) {
      case PhaseShape::AllToAll64: {
        const auto pair = static_cast<std::uint32_t>(i % (64 * 63));
        const auto source = static_cast<std::uint16_t>(pair / 63);
        auto destination = static_cast<std::uint16_t>(pair % 63);
        if (destination >= source) ++destination;
        return {source,
                {slot_address(destination)},
                {{destination, 0x80000 + 0x400 * (source % 64) + 0x40000 * static_cast<std::uint32_t>(i / (64 * 63) % 2)}},
                words(),
                ExchangeItemWidth::Word32};
      }
      case PhaseShape::Multicast: {
        const std::uint16_t source = tile();
        ExchangeScheduleTransfer t{source, {slot_address(below(120))}, {}, words(), ExchangeItemWidth::Word32};
        const std::uint32_t count = 2 + below(5);
        while (t.destinations.size() < count) {
          const std::uint16_t d = other_tile(source);
          bool seen = false;
          for (const auto& existing : t.destinations) seen |= existing.tile == d;
          if (!seen) t.destinations.push_back({d, 0x80000 + 0x800 * static_cast<std::uint32_t>(i % 64)});
        }
        return t;
      }
      case PhaseShape::Paired: {
        const auto pairs = static_cast<std::uint32_t>(tiles_ / 2);
        const auto source_pair = below(pairs);
        auto destination_pair = below(pairs);
        while (destination_pair == source_pair) destination_pair = below(pairs);
        const std::uint32_t w = 8u << below(4);  // 8 to 64 words: at least 4 items
        const std::uint32_t address = 0x80000 + 0x800 * static_cast<std::uint32_t>(i % 64);
        return {static_cast<std::uint16_t>(2 * source_pair),
                {0x8 * 0x100 * (static_cast<std::uint32_t>(i) % 64)},
                {{static_cast<std::uint16_t>(2 * destination_pair), address},
                 {static_cast<std::uint16_t>(2 * destination_pair + 1), address}},
                w,
                ExchangeItemWidth::Paired64};
      }
      case PhaseShape::DependencyChains: {
        // Few tiles and few addresses: what one transfer writes, a later
        // one reads or overwrites.
        const auto source = static_cast<std::uint16_t>(below(16));
        auto destination = static_cast<std::uint16_t>(below(16));
        if (destination == source) destination = static_cast<std::uint16_t>((source + 1) % 16);
        return {source, {0x100 * below(8)}, {{destination, 0x100 * below(8)}}, 4 * (1 + below(16)),
                ExchangeItemWidth::Word32};
      }
      case PhaseShape::Mixed:
        break;
    }
    static constexpr PhaseShape kShapes[] = {PhaseShape::AllToAll64, PhaseShape::Multicast,
                                             PhaseShape::Paired, PhaseShape::DependencyChains};
    return transfer(kShapes[below(4)], i);
  }

  std::mt19937 rng_;
  std::uint16_t tiles_;
};

}  // namespace qel_codegen::exchange::testing
