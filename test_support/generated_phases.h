#pragma once

// Generated exchange phases on the full 1472-tile order, for tests and
// benchmarks of the scheduling strategies. Every generator is seeded and
// deterministic; every phase passes the transfer screening.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "qel_codegen/exchange/pending_transfer.h"
#include "qel_codegen/exchange/phase_to_place.h"
#include "qel_codegen/exchange/receive_configuration.h"
#include "qel_codegen/exchange/scheduling_problem.h"
#include "qel_codegen/exchange/snapshot.h"
#include "qel_exchange/topology.h"
#include "qel_support/assert.h"
#include "test_support/dice.h"

namespace qel_codegen::exchange::generated {

// The full order that the phases are generated on.
inline constexpr std::uint16_t kTiles = qel_exchange::Topology::kK410Tiles;

using test_support::Dice;

// A Word32 transfer from `source` of 1 to `max_words` words, read from one
// block of region 0; the caller adds its destinations.
inline ExchangeScheduleTransfer word32_from(Dice& dice, std::uint16_t source,
                                            std::uint32_t max_words) {
  ExchangeScheduleTransfer t;
  t.source = source;
  t.words = 1 + dice.below(max_words);
  t.width = ExchangeItemWidth::Word32;
  t.source_addresses = {4 * dice.below(0x8000)};
  return t;
}

// Every ordered pair of `tiles` tiles spread over the order sends `words`
// words; each send reads its own block and each receive writes its own, so
// the phase has no memory dependencies.
inline std::vector<ExchangeScheduleTransfer> all_to_all(std::uint32_t tiles, std::uint32_t words) {
  std::vector<ExchangeScheduleTransfer> transfers;
  const std::uint32_t stride = kTiles / tiles;
  for (std::uint32_t i = 0; i < tiles; ++i) {
    for (std::uint32_t j = 0; j < tiles; ++j) {
      if (i == j) continue;
      transfers.push_back(ExchangeScheduleTransfer{
          .source = static_cast<std::uint16_t>(i * stride),
          .source_addresses = {0x1000 + 4 * words * j},
          .destinations = {{static_cast<std::uint16_t>(j * stride), 0x40000 + 4 * words * i}},
          .words = words,
          .width = ExchangeItemWidth::Word32});
    }
  }
  return transfers;
}

// Word32 multicasts from random tiles to 2 to 6 other tiles; destinations
// write region 1 so that sends (region 0) and receives stay apart, except
// where two receives overlap.
inline void add_multicasts(Dice& dice, std::size_t count,
                           std::vector<ExchangeScheduleTransfer>& out) {
  for (std::size_t k = 0; k < count; ++k) {
    ExchangeScheduleTransfer t = word32_from(dice, dice.tile(), 48);
    std::vector<std::uint16_t> taken{t.source};
    for (std::uint32_t d = 2 + dice.below(5); d > 0; --d) {
      const std::uint16_t tile = dice.tile_except(taken);
      taken.push_back(tile);
      t.destinations.push_back({tile, 0x80000 + 4 * dice.below(0x10000)});
    }
    out.push_back(std::move(t));
  }
}

// A Paired64 transfer from a random even tile (whose partner is the next
// tile) of 1 to `max_items` items, with no destinations yet. Two items put a
// paired receiver's pointer and format end on one cycle, which the encoder
// refuses, so they become three; counts from 51 on can meet the teardown, so
// `max_items` stays below that.
inline ExchangeScheduleTransfer paired_from_even_tile(Dice& dice, std::uint32_t max_items) {
  ExchangeScheduleTransfer t;
  t.source = static_cast<std::uint16_t>(dice.tile() & ~1u);
  std::uint32_t items = 1 + dice.below(max_items);
  if (items == 2) items = 3;
  t.words = 2 * items;
  t.width = ExchangeItemWidth::Paired64;
  t.source_addresses = {8 * dice.below(0x4000)};
  return t;
}

// Paired64 transfers from even tiles (whose partner is the next tile) to 1
// or 2 partner pairs of other tiles; paired receivers come in whole pairs.
inline void add_paired(Dice& dice, std::size_t count, std::vector<ExchangeScheduleTransfer>& out) {
  for (std::size_t k = 0; k < count; ++k) {
    ExchangeScheduleTransfer t = paired_from_even_tile(dice, 24);
    std::vector<std::uint16_t> taken{t.source, static_cast<std::uint16_t>(t.source + 1)};
    for (std::uint32_t d = 1 + dice.below(2); d > 0; --d) {
      std::uint16_t tile = static_cast<std::uint16_t>(dice.tile_except(taken) & ~1u);
      while (std::find(taken.begin(), taken.end(), tile) != taken.end()) {
        tile = static_cast<std::uint16_t>(dice.tile() & ~1u);
      }
      const std::uint32_t address = 0x80000 + 8 * dice.below(0x8000);
      for (const std::uint16_t member : {tile, static_cast<std::uint16_t>(tile + 1)}) {
        taken.push_back(member);
        t.destinations.push_back({member, address});
      }
    }
    out.push_back(std::move(t));
  }
}

// Point-to-point copies between a few buffers on 48 tiles, so that later
// transfers read what earlier ones wrote and overwrite what others read:
// chains of memory dependencies through reused addresses.
inline void add_reuse_chains(Dice& dice, std::size_t count,
                             std::vector<ExchangeScheduleTransfer>& out) {
  constexpr std::uint32_t kChainTiles = 48;
  const auto tile = [&] { return static_cast<std::uint16_t>(1 + 30 * dice.below(kChainTiles)); };
  const auto buffer = [&] { return 0x100 * dice.below(4) + 0x8000 * dice.below(2); };
  for (std::size_t k = 0; k < count; ++k) {
    ExchangeScheduleTransfer t;
    t.source = tile();
    t.words = 4 * (1 + dice.below(16));
    t.width = ExchangeItemWidth::Word32;
    t.source_addresses = {buffer()};
    std::uint16_t destination = tile();
    while (destination == t.source) destination = tile();
    t.destinations.push_back({destination, buffer()});
    out.push_back(std::move(t));
  }
}

// All four kinds in one phase, interleaved by a shuffle.
inline ExchangeScheduleProblem mixed_phase(std::uint32_t seed, std::size_t count) {
  Dice dice(seed);
  std::vector<ExchangeScheduleTransfer> transfers;
  add_multicasts(dice, count / 4, transfers);
  add_paired(dice, count / 4, transfers);
  add_reuse_chains(dice, count / 4, transfers);
  std::vector<ExchangeScheduleTransfer> spread = all_to_all(64, 2);
  for (std::size_t k = 0; transfers.size() < count && k < spread.size(); ++k) {
    transfers.push_back(spread[(k * 97) % spread.size()]);
  }
  std::mt19937 shuffle(seed ^ 0x5eed);
  for (std::size_t i = transfers.size(); i > 1; --i) {
    std::swap(transfers[i - 1], transfers[shuffle() % i]);
  }
  return ExchangeScheduleProblem{seed, std::move(transfers)};
}

// Everything a strategy needs for one phase on the first `tiles` tiles:
// the run topology, the screened transfers, the receive configuration and
// the scheduling problem (which borrows the transfers, hence no moves).
struct PreparedPhase {
  PreparedPhase(std::vector<PendingTransfer> transfers, std::uint16_t tile_count = kTiles)
      : tiles(tile_count),
        topology(run_topology(tile_count)),
        pending(number(std::move(transfers))),
        config(*receive_configuration(pending, tile_count)),
        problem(SchedulingProblem::create(pending, tile_count)) {}
  explicit PreparedPhase(const ExchangeScheduleProblem& snapshot, std::uint16_t tile_count = kTiles)
      : PreparedPhase(screened(snapshot, tile_count), tile_count) {}
  PreparedPhase(const PreparedPhase&) = delete;
  PreparedPhase& operator=(const PreparedPhase&) = delete;

  static qel_exchange::Topology run_topology(std::uint16_t tile_count) {
    const auto preset = qel_exchange::Topology::k410();
    std::vector<std::uint16_t> ids(preset.tiles().begin(), preset.tiles().begin() + tile_count);
    return *qel_exchange::Topology::create(std::move(ids));
  }
  static std::vector<PendingTransfer> screened(const ExchangeScheduleProblem& snapshot,
                                               std::uint16_t tile_count) {
    auto pending = pending_from_problem(snapshot, tile_count);
    QEL_ASSERT(pending.has_value(), "generated phase passes the screening");
    return std::move(*pending);
  }
  static std::vector<PendingTransfer> number(std::vector<PendingTransfer> transfers) {
    for (std::size_t i = 0; i < transfers.size(); ++i) {
      transfers[i].id = static_cast<std::uint32_t>(i);
      if (transfers[i].source_elements.empty()) transfers[i].refresh_source_elements();
    }
    return transfers;
  }

  PhaseToPlace to_place() const {
    return PhaseToPlace{topology, problem, config.incoming_bases, config.receive_counts};
  }

  std::uint16_t tiles;
  qel_exchange::Topology topology;
  std::vector<PendingTransfer> pending;
  ReceiveConfiguration config;
  SchedulingProblem problem;
};

// A pending Word32 transfer; the partner stays absent.
inline PendingTransfer word32(std::uint16_t source, std::uint32_t words,
                              std::uint32_t source_address,
                              std::vector<std::pair<std::uint16_t, std::uint32_t>> destinations) {
  PendingTransfer t;
  t.source = source;
  t.width = ExchangeItemWidth::Word32;
  t.words = words;
  t.source_addresses = {source_address};
  t.destinations = std::move(destinations);
  t.refresh_source_elements();
  return t;
}

// A pending Paired64 transfer from `source`, whose partner is source ^ 1.
inline PendingTransfer paired64(std::uint16_t source, std::uint32_t words,
                                std::uint32_t source_address,
                                std::vector<std::pair<std::uint16_t, std::uint32_t>> destinations) {
  PendingTransfer t = word32(source, words, source_address, std::move(destinations));
  t.width = ExchangeItemWidth::Paired64;
  t.paired = static_cast<std::uint16_t>(source ^ 1);
  return t;
}

// Every transfer once, each after all its predecessors.
inline bool is_topological_order(const SchedulingProblem& problem,
                                 const std::vector<std::size_t>& order) {
  if (order.size() != problem.transfers.size()) return false;
  std::vector<bool> placed(order.size(), false);
  for (const std::size_t t : order) {
    if (t >= placed.size() || placed[t]) return false;
    for (const std::size_t p : problem.predecessors[t]) {
      if (!placed[p]) return false;
    }
    placed[t] = true;
  }
  return true;
}

// ---- Hub and neighbour shapes ---------------------------------------------
// Phases whose cost grows differently with their size: every tile sending
// to a few nearby tiles, many sources gathered into a few roots, multicasts
// to some hundred tiles, and gathers mixed with reuse chains. Each is a
// snapshot problem for the screening, seeded and deterministic.

// Each transfer from a random tile to one of its neighbours in the order.
inline ExchangeScheduleProblem neighbours_phase(std::uint32_t seed, std::size_t count) {
  Dice dice(seed);
  std::vector<ExchangeScheduleTransfer> transfers;
  constexpr int kSteps[] = {1, 2, 3, -1, -2, 46, -46};
  for (std::size_t k = 0; k < count; ++k) {
    ExchangeScheduleTransfer t;
    t.source = dice.tile();
    const int step = kSteps[dice.below(7)];
    const auto destination = static_cast<std::uint16_t>((t.source + kTiles + step) % kTiles);
    t.words = 1 + dice.below(32);
    t.width = ExchangeItemWidth::Word32;
    t.source_addresses = {4 * dice.below(0x8000)};
    t.destinations = {{destination, 0x80000 + 4 * dice.below(0x10000)}};
    transfers.push_back(std::move(t));
  }
  return ExchangeScheduleProblem{seed, std::move(transfers)};
}

// Sources all over the order into `roots` root tiles.
inline void add_gathers(Dice& dice, std::size_t count, std::uint32_t roots,
                        std::vector<ExchangeScheduleTransfer>& out) {
  for (std::size_t k = 0; k < count; ++k) {
    const auto root = static_cast<std::uint16_t>(dice.below(roots) * (kTiles / roots));
    ExchangeScheduleTransfer t = word32_from(dice, dice.tile_except({root}), 16);
    t.destinations = {{root, 0x80000 + 4 * dice.below(0x10000)}};
    out.push_back(std::move(t));
  }
}

inline ExchangeScheduleProblem gather_phase(std::uint32_t seed, std::size_t count) {
  Dice dice(seed);
  std::vector<ExchangeScheduleTransfer> transfers;
  add_gathers(dice, count, 8, transfers);
  return ExchangeScheduleProblem{seed, std::move(transfers)};
}

// Multicasts from random tiles to `fanout` other tiles, one address each.
inline ExchangeScheduleProblem broadcast_phase(std::uint32_t seed, std::size_t count,
                                               std::uint32_t fanout) {
  Dice dice(seed);
  std::vector<ExchangeScheduleTransfer> transfers;
  for (std::size_t k = 0; k < count; ++k) {
    ExchangeScheduleTransfer t = word32_from(dice, dice.tile(), 16);
    const std::uint32_t address = 0x80000 + 4 * dice.below(0x10000);
    std::vector<std::uint16_t> taken{t.source};
    for (std::uint32_t d = 0; d < fanout; ++d) {
      const std::uint16_t tile = dice.tile_except(taken);
      taken.push_back(tile);
      t.destinations.push_back({tile, address});
    }
    transfers.push_back(std::move(t));
  }
  return ExchangeScheduleProblem{seed, std::move(transfers)};
}

// Gathers, paired transfers and reuse chains in one phase, shuffled.
inline ExchangeScheduleProblem gather_chains_phase(std::uint32_t seed, std::size_t count) {
  Dice dice(seed);
  std::vector<ExchangeScheduleTransfer> transfers;
  add_gathers(dice, count / 3, 4, transfers);
  add_paired(dice, count / 3, transfers);
  add_reuse_chains(dice, count - 2 * (count / 3), transfers);
  std::mt19937 shuffle(seed ^ 0x9a7e);
  for (std::size_t i = transfers.size(); i > 1; --i) {
    std::swap(transfers[i - 1], transfers[shuffle() % i]);
  }
  return ExchangeScheduleProblem{seed, std::move(transfers)};
}

// One generated phase of each shape above, small enough for differential
// tests that run every strategy on each.
struct NamedPhase {
  const char* name;
  ExchangeScheduleProblem problem;
};
inline std::vector<NamedPhase> every_shape_phases() {
  std::vector<NamedPhase> phases;
  phases.push_back({"neighbours", neighbours_phase(3, 900)});
  phases.push_back({"gather", gather_phase(4, 700)});
  phases.push_back({"paired and mixed", mixed_phase(5, 800)});
  phases.push_back({"broadcast", broadcast_phase(6, 30, 185)});
  phases.push_back({"gather with reuse chains", gather_chains_phase(7, 900)});
  return phases;
}

}  // namespace qel_codegen::exchange::generated

// ---- Hub shapes: phases where a few ports are shared by most transfers ----
// In their own namespace: the stream balancing tests lean on their exact
// proportions, which differ from the shapes above of the same names.
namespace qel_codegen::exchange::generated::hubs {

// Many sources into `roots` root tiles; one transfer in five goes to two
// roots at once.
inline ExchangeScheduleProblem gather_phase(std::uint32_t seed, std::size_t count,
                                            std::uint32_t roots = 8) {
  Dice dice(seed);
  std::vector<std::uint16_t> root_tiles;
  for (std::uint32_t r = 0; r < roots; ++r)
    root_tiles.push_back(static_cast<std::uint16_t>(92 + 184 * r));
  std::vector<ExchangeScheduleTransfer> transfers;
  for (std::size_t k = 0; k < count; ++k) {
    ExchangeScheduleTransfer t;
    t.source = dice.tile_except(root_tiles);
    t.words = 1 + dice.below(4);
    t.width = ExchangeItemWidth::Word32;
    t.source_addresses = {16 * dice.below(64)};
    const std::uint16_t first = root_tiles[dice.below(roots)];
    t.destinations.push_back({first, 0x80000 + 16 * static_cast<std::uint32_t>(k)});
    if (dice.below(5) == 0) {
      std::uint16_t second = root_tiles[dice.below(roots)];
      while (second == first && roots > 1) second = root_tiles[dice.below(roots)];
      if (second != first)
        t.destinations.push_back({second, 0x80000 + 16 * static_cast<std::uint32_t>(k)});
    }
    transfers.push_back(std::move(t));
  }
  return ExchangeScheduleProblem{seed, std::move(transfers)};
}

// Small multicasts, and one transfer in sixteen a broadcast to one of eight
// groups of tiles (every eighth tile, the source left out).
inline ExchangeScheduleProblem broadcast_phase(std::uint32_t seed, std::size_t count) {
  Dice dice(seed);
  std::vector<ExchangeScheduleTransfer> transfers;
  while (transfers.size() < count) {
    if (dice.below(16) != 0) {
      add_multicasts(dice, 1, transfers);
      continue;
    }
    ExchangeScheduleTransfer t = word32_from(dice, dice.tile(), 8);
    for (std::uint32_t tile = dice.below(8); tile < kTiles; tile += 8) {
      if (tile != t.source) t.destinations.push_back({static_cast<std::uint16_t>(tile), 0x80000});
    }
    transfers.push_back(std::move(t));
  }
  return ExchangeScheduleProblem{seed, std::move(transfers)};
}

// Each tile sends to one to three tiles a few places along the order.
inline ExchangeScheduleProblem neighbours_phase(std::uint32_t seed, std::size_t count) {
  Dice dice(seed);
  std::vector<ExchangeScheduleTransfer> transfers;
  for (std::size_t k = 0; k < count; ++k) {
    ExchangeScheduleTransfer t = word32_from(dice, dice.tile(), 32);
    for (std::uint32_t d = 1 + dice.below(3); d > 0; --d) {
      const auto tile = static_cast<std::uint16_t>((t.source + 2 * d + dice.below(2)) % kTiles);
      t.destinations.push_back({tile, 0x80000 + 4 * dice.below(0x10000)});
    }
    transfers.push_back(std::move(t));
  }
  return ExchangeScheduleProblem{seed, std::move(transfers)};
}

// Paired64 transfers from even tiles into one of `pairs` destination pairs,
// some into two.
inline ExchangeScheduleProblem paired_hub_phase(std::uint32_t seed, std::size_t count,
                                                std::uint32_t pairs = 4) {
  Dice dice(seed);
  std::vector<ExchangeScheduleTransfer> transfers;
  for (std::size_t k = 0; k < count; ++k) {
    ExchangeScheduleTransfer t;
    std::uint16_t source = static_cast<std::uint16_t>(dice.tile() & ~1u);
    while (source % 368 == 100) source = static_cast<std::uint16_t>(dice.tile() & ~1u);
    t.source = source;
    std::uint32_t items = 1 + dice.below(24);
    if (items == 2) items = 3;
    t.words = 2 * items;
    t.width = ExchangeItemWidth::Paired64;
    t.source_addresses = {8 * dice.below(0x4000)};
    const std::uint32_t first = dice.below(pairs);
    for (const std::uint32_t pair : {first, (first + 1 + dice.below(pairs - 1)) % pairs}) {
      const auto tile = static_cast<std::uint16_t>(100 + 368 * pair);
      for (const std::uint16_t member : {tile, static_cast<std::uint16_t>(tile + 1)}) {
        t.destinations.push_back({member, 0x80000 + 8 * static_cast<std::uint32_t>(k)});
      }
      if (dice.below(3) != 0) break;
    }
    transfers.push_back(std::move(t));
  }
  return ExchangeScheduleProblem{seed, std::move(transfers)};
}

// Paired64 transfers from even tiles into one random partner pair, some
// into two: ports are shared evenly, so there are no hubs and every chunk
// is a group of its own on a few ports, each shared by few chunks.
inline ExchangeScheduleProblem paired_random_phase(std::uint32_t seed, std::size_t count) {
  Dice dice(seed);
  std::vector<ExchangeScheduleTransfer> transfers;
  for (std::size_t k = 0; k < count; ++k) {
    ExchangeScheduleTransfer t = paired_from_even_tile(dice, 16);
    const std::uint32_t pairs = dice.below(10) < 3 ? 2 : 1;
    while (t.destinations.size() < 2 * pairs) {
      const auto low = static_cast<std::uint16_t>(dice.tile() & ~1u);
      if (low == t.source) continue;
      if (!t.destinations.empty() && t.destinations.front().tile == low) continue;
      for (const std::uint16_t member : {low, static_cast<std::uint16_t>(low + 1)}) {
        t.destinations.push_back({member, 0x80000 + 8 * static_cast<std::uint32_t>(k)});
      }
    }
    transfers.push_back(std::move(t));
  }
  return ExchangeScheduleProblem{seed, std::move(transfers)};
}

// Every transfer a multicast from a random tile to 8, 32 or 184 other
// random tiles, of 32 or 128 words: no two transfers share a stream, so
// every chunk has ports of its own mix, and each receive port is shared by
// count * 75 / 1472 chunks on average, none of them a hub over the others.
inline ExchangeScheduleProblem multicast_phase(std::uint32_t seed, std::size_t count) {
  constexpr std::uint32_t kFanouts[] = {8, 32, 184};
  Dice dice(seed);
  std::vector<ExchangeScheduleTransfer> transfers;
  std::vector<bool> taken(kTiles, false);
  for (std::size_t k = 0; k < count; ++k) {
    ExchangeScheduleTransfer t;
    t.source = dice.tile();
    t.words = dice.below(2) == 0 ? 32 : 128;
    t.width = ExchangeItemWidth::Word32;
    t.source_addresses = {4 * dice.below(0x4000)};
    const std::uint32_t address = 0x80000 + 4 * dice.below(0x10000);
    taken[t.source] = true;
    for (std::uint32_t d = kFanouts[dice.below(3)]; d > 0; --d) {
      std::uint16_t tile = dice.tile();
      while (taken[tile]) tile = dice.tile();
      taken[tile] = true;
      t.destinations.push_back({tile, address});
    }
    taken[t.source] = false;
    for (const auto& destination : t.destinations) taken[destination.tile] = false;
    transfers.push_back(std::move(t));
  }
  return ExchangeScheduleProblem{seed, std::move(transfers)};
}

}  // namespace qel_codegen::exchange::generated::hubs
// ---- end of hub shapes ----
