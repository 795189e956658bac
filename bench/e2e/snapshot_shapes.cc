#include "bench/e2e/snapshot_shapes.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "qel_codegen/exchange/pending_transfer.h"
#include "qel_codegen/exchange/schedule_run.h"
#include "qel_exchange/topology.h"
#include "qel_support/assert.h"
#include "test_support/dice.h"
#include "test_support/snapshot_file.h"

namespace kestrun_bench {

using qel_codegen::exchange::ExchangeItemWidth;
using qel_codegen::exchange::ExchangeScheduleDestination;
using qel_codegen::exchange::ExchangeScheduleProblem;
using qel_codegen::exchange::ExchangeScheduleSnapshot;
using qel_codegen::exchange::ExchangeScheduleTransfer;

namespace {

// Source buffers live in region 0 below the chain buffers; every payload is
// received in region 1, so no send waits for a receive on the same memory
// element except where the mixed shape reuses its chain buffers.
constexpr std::uint32_t kSendBase = 0x0;
constexpr std::uint32_t kSendLimit = 0x70000;
constexpr std::uint32_t kReceiveBase = 0x80000;
constexpr std::uint32_t kReceiveLimit = 0x100000;
// The fan-in root sends nothing, so all of its encodable memory takes
// receives, packed one word apart.
constexpr std::uint16_t kHub = 0;
constexpr std::uint32_t kHubLimit = 0x100000;
// Four buffers per chain tile in two memory elements, 0x400 bytes apart
// (room for the largest chain copy of 64 words).
constexpr std::uint32_t kChainBuffers[] = {0x70000, 0x70400, 0x78000, 0x78400};
constexpr std::uint32_t kChainTiles = 192;
constexpr std::uint32_t kRoots = 8;
constexpr std::uint32_t kWideRoots = 64;
constexpr std::uint32_t kHubPairs = 8;
// Broadcast groups: group g holds the tiles g, g + 8, g + 16, ... (184 tiles
// spread over the whole order).
constexpr std::uint32_t kGroups = 8;
// The reuse shape's receive window: 16.25 KiB of one memory element, just
// room for the largest payload (4148 words), so that a tile's receives wrap
// around about once per phase at 16K and three times at 50K and the element
// is written over and over.
constexpr std::uint32_t kReuseReceiveLimit = kReceiveBase + 0x4100;
// The multicast shape's tiles receive about 200,000 words per phase at 50K,
// more than region 1 holds: its sends take the first 64 KiB and its
// receives all the rest of the 1 MiB.
constexpr std::uint32_t kMulticastSendLimit = 0x10000;
// Earlier receives that the read-back shapes draw their sources from; once
// full, a new receive replaces a random one, so most are recent.
constexpr std::size_t kReadBackPool = 4096;

using Dice = test_support::Dice64;

constexpr std::uint32_t align_up(std::uint32_t value, std::uint32_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

// Where a shape's sends and receives go on every tile.
struct Areas {
  std::uint32_t send_base = kSendBase;
  std::uint32_t send_limit = kSendLimit;
  std::uint32_t receive_base = kReceiveBase;
  std::uint32_t receive_limit = kReceiveLimit;
};

// Bump allocation of send and receive buffers per tile, shared by both
// phases. An area that runs full starts again at its base, which makes
// later receives overwrite earlier ones (write-after-write dependencies);
// the shapes are sized so that this stays rare, except for the reuse shape
// whose small receive window is meant to wrap.
class Layout {
 public:
  explicit Layout(const Areas& areas)
      : areas_(areas),
        send_next_(kTiles, areas.send_base),
        receive_next_(kTiles, areas.receive_base) {}

  // The next word of the fan-in root's memory. Once the whole of it is
  // taken, receives start again at 0 and overwrite earlier ones.
  std::uint32_t hub_receive() {
    if (hub_next_ + 4 > kHubLimit) hub_next_ = 0;
    const std::uint32_t address = hub_next_;
    hub_next_ += 4;
    return address;
  }

  std::uint32_t send(std::uint16_t tile, std::uint32_t words) {
    return bump(send_next_[tile], 4 * words, areas_.send_base, areas_.send_limit);
  }
  std::uint32_t receive(std::uint16_t tile, std::uint32_t words) {
    return bump(receive_next_[tile], 4 * words, areas_.receive_base, areas_.receive_limit);
  }
  // One address free on every listed tile, as a multicast writes its payload
  // at the same address everywhere.
  std::uint32_t receive_common(std::span<const std::uint16_t> tiles, std::uint32_t words) {
    std::uint32_t next = areas_.receive_base;
    for (const std::uint16_t t : tiles) next = std::max(next, receive_next_[t]);
    const std::uint32_t address = bump(next, 4 * words, areas_.receive_base, areas_.receive_limit);
    for (const std::uint16_t t : tiles) receive_next_[t] = next;
    return address;
  }

 private:
  // Every start 8-byte aligned, which Paired64 payloads need.
  static std::uint32_t bump(std::uint32_t& next, std::uint32_t bytes, std::uint32_t base,
                            std::uint32_t limit) {
    std::uint32_t address = align_up(next, 8);
    if (address + bytes > limit) address = base;
    next = address + bytes;
    return address;
  }

  Areas areas_;
  std::vector<std::uint32_t> send_next_;
  std::vector<std::uint32_t> receive_next_;
  std::uint32_t hub_next_ = 0;
};

Areas areas_of(Shape shape) {
  switch (shape) {
    case Shape::Reuse:
      return {.receive_limit = kReuseReceiveLimit};
    case Shape::Multicast:
      return {.send_limit = kMulticastSendLimit,
              .receive_base = kMulticastSendLimit,
              .receive_limit = kHubLimit};
    default:
      return {};
  }
}

// Mostly short payloads with a tail of long ones.
std::uint32_t payload_words(Dice& dice) {
  const std::uint32_t roll = dice.below(100);
  if (roll < 70) return 1 + dice.below(16);
  if (roll < 95) return 17 + dice.below(112);
  return 129 + dice.below(384);
}

// 4 to 4148 words, mostly short, a few of them as long as a payload can be.
std::uint32_t reuse_words(Dice& dice) {
  const std::uint32_t roll = dice.below(100);
  if (roll < 70) return 4 + dice.below(61);
  if (roll < 95) return 65 + dice.below(960);
  return 1025 + dice.below(3124);
}

// `words` rounded down to whole items (at least one), then raised to the
// next item count that a paired receiver can encode: two items put its
// pointer and its format end on one cycle, and an odd count from 51 items
// on may meet the teardown with the format start or the pointer (at
// 2 x row + 51 and 2 x row + 53 items for the closer tile of the pair),
// both of which the encoder refuses.
std::uint32_t paired_words(std::uint32_t words) {
  std::uint32_t items = std::max(words / 2, 1u);
  if (items == 2 || (items >= 51 && items % 2 == 1)) ++items;
  return 2 * items;
}

// A receive that a later transfer may send again from where it landed.
struct Received {
  std::uint16_t tile;
  std::uint32_t address;
  std::uint32_t words;
};

// Recent receives, to draw read-back sources from.
class ReadBackPool {
 public:
  void add(Dice& dice, const Received& received) {
    if (pool_.size() < kReadBackPool) {
      pool_.push_back(received);
    } else {
      pool_[dice.below(kReadBackPool)] = received;
    }
  }
  // Half of the time one of them, when there is any.
  std::optional<Received> draw(Dice& dice) const {
    if (pool_.empty() || !dice.percent(50)) return std::nullopt;
    return pool_[dice.index(pool_.size())];
  }

 private:
  std::vector<Received> pool_;
};

// Everything the shapes share: the layout, the fixed tile sets and the
// partner pairs of the run's topology.
class Generator {
 public:
  explicit Generator(Shape shape) : layout_(areas_of(shape)) {
    const auto topology = qel_exchange::Topology::k410();
    partner_.resize(kTiles);
    for (std::uint16_t t = 0; t < kTiles; ++t) {
      const auto partner = topology.paired_logical(t);
      QEL_ASSERT(partner.has_value() && *partner < kTiles,
                 "every tile of the full order has a partner");
      partner_[t] = *partner;
      if (*partner > t) pairs_.push_back(t);
    }
    for (std::uint32_t r = 0; r < kRoots; ++r) {
      roots_.push_back(static_cast<std::uint16_t>(kTiles / kRoots / 2 + r * (kTiles / kRoots)));
    }
    for (std::uint32_t r = 0; r < kWideRoots; ++r) {
      wide_roots_.push_back(
          static_cast<std::uint16_t>(kTiles / kWideRoots / 2 + r * (kTiles / kWideRoots)));
    }
    Dice fixed(0x6e656967);
    for (std::uint32_t h = 0; h < kHubPairs; ++h) {
      hub_pairs_.push_back(pairs_[fixed.index(pairs_.size())]);
    }
    neighbours_.resize(kTiles);
    for (std::uint16_t t = 0; t < kTiles; ++t) {
      const std::uint32_t count = 3 + fixed.below(2);
      while (neighbours_[t].size() < count) {
        const std::int32_t offset = static_cast<std::int32_t>(1 + fixed.below(12));
        const std::int32_t n = fixed.below(2) == 0 ? t - offset : t + offset;
        if (n < 0 || n >= kTiles) continue;
        const auto tile = static_cast<std::uint16_t>(n);
        if (std::find(neighbours_[t].begin(), neighbours_[t].end(), tile) == neighbours_[t].end()) {
          neighbours_[t].push_back(tile);
        }
      }
    }
    for (std::uint32_t k = 0; k < kChainTiles; ++k) {
      chain_tiles_.push_back(static_cast<std::uint16_t>(3 + k * (kTiles / kChainTiles)));
    }
    for (std::uint16_t t = 0; t < kTiles; ++t) every_tile_.push_back(t);
  }

  ExchangeScheduleProblem phase(Shape shape, std::uint32_t number, std::uint32_t transfers,
                                std::uint64_t seed) {
    Dice dice(seed);
    ExchangeScheduleProblem problem{number, {}};
    problem.transfers.reserve(transfers);
    for (std::uint32_t k = 0; k < transfers; ++k) {
      problem.transfers.push_back(transfer(shape, dice));
    }
    return problem;
  }

 private:
  ExchangeScheduleTransfer transfer(Shape shape, Dice& dice) {
    switch (shape) {
      case Shape::Neighbours:
        return neighbour(dice, false);
      case Shape::Gather:
        return gather(dice, roots_, true);
      case Shape::Paired:
        return paired(dice, true);
      case Shape::Broadcast:
        return dice.below(16) == 0 ? broadcast(dice) : multicast(dice);
      case Shape::Fanout:
        return fanout(dice);
      case Shape::Fanin:
        return fanin(dice);
      case Shape::AllToAll:
        return all_to_all();
      case Shape::Multicast:
        return wide_multicast(dice);
      case Shape::Reuse:
        return reuse(dice);
      case Shape::NeighboursReadback:
        return neighbour(dice, true);
      case Shape::Gather64:
        return gather(dice, wide_roots_, true);
      case Shape::PairedRandom:
        return paired(dice, false);
      case Shape::Mixed:
        break;
    }
    const std::uint32_t roll = dice.below(1000);
    if (roll < 250) return neighbour(dice, false);
    if (roll < 400) return gather(dice, roots_, false);
    if (roll < 600) return paired(dice, true);
    if (roll < 680) return multicast(dice);
    if (roll < 685) return broadcast(dice);
    return chain_copy(dice);
  }

  static ExchangeScheduleTransfer word32(std::uint16_t source, std::uint32_t address,
                                         std::uint32_t words) {
    ExchangeScheduleTransfer t;
    t.source = source;
    t.source_addresses = {address};
    t.words = words;
    t.width = ExchangeItemWidth::Word32;
    return t;
  }

  // With `read_back`, half of the sources send an earlier receive again, to
  // one of the receiving tile's neighbours.
  ExchangeScheduleTransfer neighbour(Dice& dice, bool read_back) {
    const std::optional<Received> earlier = read_back ? read_back_.draw(dice) : std::nullopt;
    const std::uint16_t source = earlier ? earlier->tile : dice.tile();
    const std::uint32_t words = earlier ? earlier->words : payload_words(dice);
    const std::vector<std::uint16_t>& near = neighbours_[source];
    const std::uint16_t destination = near[dice.index(near.size())];
    ExchangeScheduleTransfer t =
        word32(source, earlier ? earlier->address : layout_.send(source, words), words);
    t.destinations.push_back({destination, layout_.receive(destination, words)});
    if (read_back) read_back_.add(dice, {destination, t.destinations.back().address, words});
    return t;
  }

  // Into one root or, with `spread`, one in five into two roots at once, so
  // that the destination lists (and with them the streams) grow with the
  // phase while each of them shares a root's receive port with a large
  // part of it.
  ExchangeScheduleTransfer gather(Dice& dice, const std::vector<std::uint16_t>& roots,
                                  bool spread) {
    std::uint16_t source = dice.tile();
    while (std::find(roots.begin(), roots.end(), source) != roots.end()) source = dice.tile();
    const std::uint32_t words = 1 + dice.below(spread ? 4 : 8);
    const std::uint32_t root_count = spread && dice.below(5) == 0 ? 2 : 1;
    std::vector<std::uint16_t> chosen;
    while (chosen.size() < root_count) {
      const std::uint16_t root = roots[dice.index(roots.size())];
      if (std::find(chosen.begin(), chosen.end(), root) == chosen.end()) chosen.push_back(root);
    }
    std::sort(chosen.begin(), chosen.end());
    ExchangeScheduleTransfer t = word32(source, layout_.send(source, words), words);
    for (const std::uint16_t root : chosen)
      t.destinations.push_back({root, layout_.receive(root, words)});
    return t;
  }

  // The lower tile of a random partner pair, or of a hub pair.
  std::uint16_t pair(Dice& dice, bool hub) {
    return hub ? hub_pairs_[dice.below(kHubPairs)] : pairs_[dice.index(pairs_.size())];
  }

  // Into one or two partner pairs, some of them hub pairs when `hubs`.
  ExchangeScheduleTransfer paired(Dice& dice, bool hubs) {
    const std::uint32_t words = paired_words(2 * (1 + dice.below(16)));
    const std::uint16_t source = pair(dice, false);
    ExchangeScheduleTransfer t = paired_from(source, layout_.send(source, words), words);
    const std::uint32_t pair_count = dice.percent(30) ? 2 : 1;
    while (t.destinations.size() < 2 * pair_count) add_pair(dice, t, hubs && dice.percent(40));
    return t;
  }

  static ExchangeScheduleTransfer paired_from(std::uint16_t source, std::uint32_t address,
                                              std::uint32_t words) {
    ExchangeScheduleTransfer t;
    t.source = source;
    t.words = words;
    t.width = ExchangeItemWidth::Paired64;
    t.source_addresses = {address};
    return t;
  }

  // Adds a random partner pair (or hub pair), both members at one address,
  // unless it is the source's pair or already a destination.
  void add_pair(Dice& dice, ExchangeScheduleTransfer& t, bool hub) {
    const std::uint16_t low = pair(dice, hub);
    if (low == t.source) return;
    for (const ExchangeScheduleDestination& d : t.destinations) {
      if (d.tile == low) return;
    }
    const std::uint16_t members[] = {low, partner_[low]};
    const std::uint32_t address = layout_.receive_common(members, t.words);
    for (const std::uint16_t m : members) t.destinations.push_back({m, address});
  }

  // 2 to 6 random receivers, each at its own address.
  ExchangeScheduleTransfer multicast(Dice& dice) {
    const std::uint16_t source = dice.tile();
    const std::uint32_t words = 1 + dice.below(48);
    ExchangeScheduleTransfer t = word32(source, layout_.send(source, words), words);
    std::vector<std::uint16_t> taken{source};
    for (std::uint32_t d = 2 + dice.below(5); d > 0; --d) {
      std::uint16_t tile = dice.tile();
      while (std::find(taken.begin(), taken.end(), tile) != taken.end()) tile = dice.tile();
      taken.push_back(tile);
      t.destinations.push_back({tile, layout_.receive(tile, words)});
    }
    return t;
  }

  // One group of 184 tiles (less the source when it is a member), all at one
  // address.
  ExchangeScheduleTransfer broadcast(Dice& dice) {
    const std::uint16_t source = dice.tile();
    const std::uint32_t group = dice.below(kGroups);
    const std::uint32_t words = 1 + dice.below(8);
    std::vector<std::uint16_t> members;
    for (std::uint32_t t = group; t < kTiles; t += kGroups) {
      if (t != source) members.push_back(static_cast<std::uint16_t>(t));
    }
    ExchangeScheduleTransfer t = word32(source, layout_.send(source, words), words);
    const std::uint32_t address = layout_.receive_common(members, words);
    for (const std::uint16_t m : members) t.destinations.push_back({m, address});
    return t;
  }

  // `count` distinct random tiles other than the source, ascending.
  std::vector<std::uint16_t> random_tiles(Dice& dice, std::uint16_t source, std::uint32_t count) {
    std::vector<std::uint16_t> tiles;
    tiles.reserve(count);
    taken_[source] = true;
    while (tiles.size() < count) {
      const std::uint16_t tile = dice.tile();
      if (taken_[tile]) continue;
      taken_[tile] = true;
      tiles.push_back(tile);
    }
    taken_[source] = false;
    for (const std::uint16_t tile : tiles) taken_[tile] = false;
    std::sort(tiles.begin(), tiles.end());
    return tiles;
  }

  // 8, 32 or 184 random receivers, each at its own address.
  ExchangeScheduleTransfer wide_multicast(Dice& dice) {
    constexpr std::uint32_t kFanouts[] = {8, 32, 184};
    const std::uint16_t source = dice.tile();
    const std::uint32_t count = kFanouts[dice.below(3)];
    const std::uint32_t words = dice.percent(50) ? 32 : 128;
    ExchangeScheduleTransfer t = word32(source, layout_.send(source, words), words);
    for (const std::uint16_t tile : random_tiles(dice, source, count)) {
      t.destinations.push_back({tile, layout_.receive(tile, words)});
    }
    return t;
  }

  // 15% Paired64 into one partner pair, 10% Word32 to 2 to 8 random tiles
  // at their own addresses, the rest Word32 to one random tile; all of them
  // into the small receive windows, and half of them sending an earlier
  // receive again (a Paired64 one only an earlier paired receive, from the
  // lower tile of the pair).
  ExchangeScheduleTransfer reuse(Dice& dice) {
    const std::uint32_t roll = dice.below(100);
    const bool paired = roll < 15;
    ReadBackPool& pool = paired ? paired_read_back_ : read_back_;
    const std::optional<Received> earlier = pool.draw(dice);
    ExchangeScheduleTransfer t;
    if (paired) {
      const std::uint16_t source = earlier ? earlier->tile : pair(dice, false);
      const std::uint32_t words = earlier ? earlier->words : paired_words(reuse_words(dice));
      t = paired_from(source, earlier ? earlier->address : layout_.send(source, words), words);
      while (t.destinations.empty()) add_pair(dice, t, false);
      paired_read_back_.add(dice, {t.destinations[0].tile, t.destinations[0].address, words});
    } else {
      const std::uint16_t source = earlier ? earlier->tile : dice.tile();
      const std::uint32_t words = earlier ? earlier->words : reuse_words(dice);
      t = word32(source, earlier ? earlier->address : layout_.send(source, words), words);
      for (const std::uint16_t tile :
           random_tiles(dice, source, roll < 25 ? 2 + dice.below(7) : 1)) {
        t.destinations.push_back({tile, layout_.receive(tile, words)});
      }
    }
    for (const ExchangeScheduleDestination& d : t.destinations)
      read_back_.add(dice, {d.tile, d.address, t.words});
    return t;
  }

  // A tile other than the hub.
  std::uint16_t spoke(Dice& dice) {
    return static_cast<std::uint16_t>(kHub + 1 + dice.below(kTiles - 1));
  }

  ExchangeScheduleTransfer fanout(Dice& dice) {
    const std::uint16_t destination = spoke(dice);
    // Once the send area is used up the hub reads its words again, which
    // makes no dependency.
    ExchangeScheduleTransfer t = word32(kHub, layout_.send(kHub, 1), 1);
    t.destinations.push_back({destination, layout_.receive(destination, 1)});
    return t;
  }

  ExchangeScheduleTransfer fanin(Dice& dice) {
    const std::uint16_t source = spoke(dice);
    ExchangeScheduleTransfer t = word32(source, layout_.send(source, 1), 1);
    t.destinations.push_back({kHub, layout_.hub_receive()});
    return t;
  }

  // The source receives its own word too: into region 1, away from the
  // memory element of its send in region 0, which the screening allows
  // for a transfer with several destinations.
  ExchangeScheduleTransfer all_to_all() {
    const auto source = static_cast<std::uint16_t>(next_sender_);
    next_sender_ = (next_sender_ + 1) % kTiles;
    ExchangeScheduleTransfer t = word32(source, layout_.send(source, 1), 1);
    const std::uint32_t address = layout_.receive_common(every_tile_, 1);
    t.destinations.reserve(kTiles);
    for (const std::uint16_t tile : every_tile_) t.destinations.push_back({tile, address});
    return t;
  }

  // A copy between two chain buffers. Half of them forward a buffer that a
  // recent copy wrote, so that chains of reads after writes form; every
  // copy overwrites a buffer that others read or wrote.
  ExchangeScheduleTransfer chain_copy(Dice& dice) {
    std::uint16_t source;
    std::uint32_t source_buffer;
    if (!recent_writes_.empty() && dice.percent(50)) {
      const auto& [tile, buffer] = recent_writes_[dice.index(recent_writes_.size())];
      source = tile;
      source_buffer = buffer;
    } else {
      source = chain_tiles_[dice.below(kChainTiles)];
      source_buffer = kChainBuffers[dice.below(4)];
    }
    std::uint16_t destination = chain_tiles_[dice.below(kChainTiles)];
    while (destination == source) destination = chain_tiles_[dice.below(kChainTiles)];
    const std::uint32_t destination_buffer = kChainBuffers[dice.below(4)];
    const std::uint32_t words = 4 * (1 + dice.below(16));
    ExchangeScheduleTransfer t = word32(source, source_buffer, words);
    t.destinations.push_back({destination, destination_buffer});
    if (recent_writes_.size() < 64) {
      recent_writes_.emplace_back(destination, destination_buffer);
    } else {
      recent_writes_[dice.below(64)] = {destination, destination_buffer};
    }
    return t;
  }

  Layout layout_;
  std::vector<std::uint16_t> partner_;
  std::vector<std::uint16_t> pairs_;
  std::vector<std::uint16_t> roots_;
  std::vector<std::uint16_t> wide_roots_;
  std::vector<std::uint16_t> hub_pairs_;
  std::vector<std::vector<std::uint16_t>> neighbours_;
  std::vector<std::uint16_t> chain_tiles_;
  std::vector<std::pair<std::uint16_t, std::uint32_t>> recent_writes_;
  std::vector<std::uint16_t> every_tile_;
  std::vector<bool> taken_ = std::vector<bool>(kTiles, false);
  ReadBackPool read_back_;
  ReadBackPool paired_read_back_;
  // Carried from the first phase into the second, as the layout is.
  std::uint32_t next_sender_ = 0;
};

constexpr std::string_view kShapeNames[] = {
    "neighbours",   "gather",   "paired",    "mixed", "broadcast",           "fanout",
    "fanin",        "alltoall", "multicast", "reuse", "neighbours-readback", "gather64",
    "paired-random"};
static_assert(std::size(kShapeNames) == std::size(kAllShapes), "one name per shape");

}  // namespace

std::string_view shape_name(Shape shape) { return kShapeNames[static_cast<std::size_t>(shape)]; }

std::span<const std::uint32_t> default_sizes(Shape shape) {
  switch (shape) {
    case Shape::Fanout:
    case Shape::Fanin:
      return kHubSizes;
    case Shape::AllToAll:
      return kAllToAllSizes;
    default:
      return kSizes;
  }
}

std::vector<std::uint32_t> sizes_for(Shape shape, std::span<const std::uint32_t> chosen) {
  const std::span<const std::uint32_t> sizes = chosen.empty() ? default_sizes(shape) : chosen;
  return {sizes.begin(), sizes.end()};
}

std::optional<Shape> shape_from_name(std::string_view name) {
  for (const Shape shape : kAllShapes) {
    if (shape_name(shape) == name) return shape;
  }
  return std::nullopt;
}

std::string size_name(std::uint32_t transfers) {
  if (transfers % 1000 == 0) return fmt::format("{}K", transfers / 1000);
  if (transfers > 1000 && transfers % 100 == 0)
    return fmt::format("{}.{}K", transfers / 1000, transfers / 100 % 10);
  return fmt::format("{}", transfers);
}

std::optional<std::uint32_t> size_from_name(std::string_view name) {
  constexpr std::uint32_t kLimit = 10'000'000;
  const auto number = [](std::string_view digits) -> std::optional<std::uint32_t> {
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size())
      return std::nullopt;
    return value;
  };
  std::optional<std::uint32_t> value;
  if (!name.empty() && (name.back() == 'K' || name.back() == 'k')) {
    name.remove_suffix(1);
    // Thousands with at most three decimals: "12.5K" is 12500.
    const std::size_t dot = name.find('.');
    const auto whole = number(name.substr(0, dot));
    std::string_view decimals =
        dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
    const auto fraction = decimals.empty() ? std::optional<std::uint32_t>(0) : number(decimals);
    if (!whole || !fraction || decimals.size() > 3 || *whole > kLimit / 1000) return std::nullopt;
    if (dot != std::string_view::npos && decimals.empty()) return std::nullopt;
    std::uint32_t scale = 1000;
    for (std::size_t k = 0; k < decimals.size(); ++k) scale /= 10;
    value = *whole * 1000 + *fraction * scale;
  } else {
    value = number(name);
  }
  if (!value || *value == 0 || *value > kLimit) return std::nullopt;
  return value;
}

std::string case_name(Shape shape, std::uint32_t transfers) {
  return fmt::format("{}-{}", shape_name(shape), size_name(transfers));
}

namespace {

// Each item of the list appended by `parse`, which returns false for an
// unknown name.
template <typename T, typename Parse>
std::optional<std::vector<T>> parse_list(std::string_view list, std::span<const T> all,
                                         Parse parse) {
  if (list.empty() || list == "all") return std::vector<T>(all.begin(), all.end());
  std::vector<T> out;
  while (true) {
    const std::size_t comma = list.find(',');
    if (!parse(list.substr(0, comma), out)) return std::nullopt;
    if (comma == std::string_view::npos) return out;
    list.remove_prefix(comma + 1);
  }
}

// A shape or a group of them by name.
bool add_shapes(std::string_view name, std::vector<Shape>& out) {
  const auto add = [&](std::span<const Shape> group) {
    out.insert(out.end(), group.begin(), group.end());
    return true;
  };
  if (name == "all") return add(kAllShapes);
  if (name == "stress") return add(kStressShapes);
  if (name == "variants") return add(kVariantShapes);
  const auto shape = shape_from_name(name);
  if (shape) out.push_back(*shape);
  return shape.has_value();
}

}  // namespace

std::optional<std::vector<Shape>> parse_shapes(std::string_view list) {
  if (list.empty()) return std::vector<Shape>(std::begin(kShapes), std::end(kShapes));
  return parse_list<Shape>(list, kAllShapes, add_shapes);
}

std::optional<std::vector<std::uint32_t>> parse_sizes(std::string_view list) {
  return parse_list<std::uint32_t>(list, {},
                                   [](std::string_view name, std::vector<std::uint32_t>& out) {
                                     const auto size = size_from_name(name);
                                     if (size) out.push_back(*size);
                                     return size.has_value();
                                   });
}

ExchangeScheduleSnapshot generate_snapshot(Shape shape, std::uint32_t transfers,
                                           std::uint32_t phases) {
  Generator generator(shape);
  ExchangeScheduleSnapshot snapshot;
  snapshot.schema_version = 1;
  snapshot.tile_count = kTiles;
  const std::uint64_t seed = 0x6b657374'72756e00ull ^ (static_cast<std::uint64_t>(shape) << 40) ^
                             (std::uint64_t{transfers} << 8);
  for (std::uint32_t number = 0; number < phases; ++number) {
    snapshot.phases.push_back(generator.phase(shape, number, transfers, seed + number));
  }
  return snapshot;
}

std::optional<RunBounds> run_bounds(const ExchangeScheduleSnapshot& snapshot, std::size_t first,
                                    std::size_t second) {
  using qel_codegen::exchange::endpoint_work_lower_bound;
  using qel_codegen::exchange::pending_from_problem;
  if (first >= snapshot.phases.size() || second >= snapshot.phases.size()) return std::nullopt;
  const ExchangeScheduleProblem& a = snapshot.phases[first];
  const ExchangeScheduleProblem& b = snapshot.phases[second];
  ExchangeScheduleProblem fused{a.phase, a.transfers};
  fused.transfers.insert(fused.transfers.end(), b.transfers.begin(), b.transfers.end());
  RunBounds bounds;
  const std::pair<const ExchangeScheduleProblem*, std::uint32_t*> runs[] = {
      {&a, &bounds.first}, {&b, &bounds.second}, {&fused, &bounds.fused}};
  for (const auto& [problem, bound] : runs) {
    const auto pending = pending_from_problem(*problem, snapshot.tile_count);
    if (!pending) return std::nullopt;
    *bound = endpoint_work_lower_bound(*pending, snapshot.tile_count);
  }
  return bounds;
}

std::string bounds_path(const std::string& snapshot_path) { return snapshot_path + ".bounds"; }

bool write_bounds(const RunBounds& bounds, const std::string& path) {
  std::ofstream out(path);
  out << bounds.first << ' ' << bounds.second << ' ' << bounds.fused << '\n';
  return static_cast<bool>(out);
}

std::optional<RunBounds> read_bounds(const std::string& path) {
  std::ifstream in(path);
  RunBounds bounds;
  if (!(in >> bounds.first >> bounds.second >> bounds.fused)) return std::nullopt;
  return bounds;
}

std::expected<std::string, std::string> ensure_case(const std::string& directory, Shape shape,
                                                    std::uint32_t transfers, std::uint32_t phases) {
  const std::string stem = phases == 2 ? case_name(shape, transfers)
                                       : fmt::format("{}-x{}", case_name(shape, transfers), phases);
  const std::string path = fmt::format("{}/{}.json", directory, stem);
  std::error_code error;
  if (std::filesystem::exists(path, error) && read_bounds(bounds_path(path))) return path;
  std::filesystem::create_directories(directory, error);
  if (error)
    return std::unexpected(fmt::format("cannot create {}: {}", directory, error.message()));
  const ExchangeScheduleSnapshot snapshot = generate_snapshot(shape, transfers, phases);
  const auto bounds = run_bounds(snapshot, 0, 1);
  if (!bounds) return std::unexpected(fmt::format("{} fails the transfer screening", path));
  // The bounds go last: a snapshot without them counts as unfinished.
  std::filesystem::remove(bounds_path(path), error);
  if (!test_support::write_snapshot_json(snapshot, path))
    return std::unexpected(fmt::format("cannot write {}", path));
  if (!write_bounds(*bounds, bounds_path(path))) {
    return std::unexpected(fmt::format("cannot write {}", bounds_path(path)));
  }
  return path;
}

}  // namespace kestrun_bench
