#include "qel_codegen/exchange/order/stream_waves.h"

#include <algorithm>
#include <array>
#include <bit>
#include <compare>
#include <limits>
#include <numeric>
#include <optional>
#include <queue>
#include <tuple>

#include "qel_codegen/exchange/order/binary_heap.h"
#include "qel_codegen/exchange/order/cover_sweep.h"
#include "qel_codegen/exchange/order/monotone_queue.h"
#include "qel_support/assert.h"

namespace qel_codegen::exchange::order {
namespace {

using Destination = decltype(PendingTransfer::destinations)::value_type;

std::uint16_t tile_of(const Destination& destination) { return destination.first; }
std::uint32_t address_of(const Destination& destination) { return destination.second; }

// Streams compare by source, then partner (absent first), then destination
// tiles lexicographically.
std::strong_ordering compare_streams(const PendingTransfer& a, const PendingTransfer& b) {
  if (const auto c = a.source <=> b.source; c != 0) return c;
  if (const auto c = a.paired <=> b.paired; c != 0) return c;
  const auto& x = a.destinations;
  const auto& y = b.destinations;
  const std::size_t common = std::min(x.size(), y.size());
  for (std::size_t k = 0; k < common; ++k) {
    if (const auto c = tile_of(x[k]) <=> tile_of(y[k]); c != 0) return c;
  }
  return x.size() <=> y.size();
}

template <typename Visit>
void for_each_port(const PendingTransfer& transfer, Visit&& visit) {
  transfer.for_each_endpoint(
      [&](std::uint16_t tile, EndpointSide side) { visit(endpoint_port(tile, side)); });
}

using Port = PortClock;

// The largest time and the largest remaining work over a set of ports (0
// when the set is empty); the two may come from different ports.
struct PortsLatest {
  std::uint64_t time = 0;
  std::uint64_t remaining = 0;

  void add(const Port& port) {
    time = std::max(time, port.time);
    remaining = std::max(remaining, port.remaining);
  }
};

// The balancing of one wave. A chunk's key is (largest time of its ports,
// largest remaining work of its ports, ordinal), served by smallest time,
// then most remaining work, then ordinal; ordinals are distinct within a wave
// and chunks are numbered in ordinal order, so the chunk number stands for
// the ordinal.
//
// Each step serves the chunk with the smallest current key: keys only move
// later (port times only rise, remaining work only falls), so the lazy heap of
// the plain statement of the rule serves exactly that minimum, and any other
// way of finding the minimum gives the same sequence. Re-evaluating every chunk
// that shares a port with the placed one costs the whole wave per placement
// when a few ports (gather roots, a destination pair, a broadcast group) are
// shared by most chunks, so the minimum is found another way:
//
// - Ports used by many chunks of the wave are hubs. A chunk's anchors are its
//   hubs, or all its ports when it has none; chunks with the same anchors form
//   a group, whose time and remaining work are the largest of its anchors',
//   read from them when needed, so a hub moves all the chunks of its groups
//   at once. A group of one chunk is read directly from the chunk's ports.
// - A chunk's other ports (few chunks use them) give it a rival time and a
//   rival remaining work, their largest. Its key is (max(rival time, group
//   time), max(rival work, group work), chunk).
// - A member whose rival time is at most the group's time is "level": its
//   time is the group's. Among the level members the smallest key is the one
//   with the largest rival work above the group's (ties by chunk), else the
//   smallest chunk. Rival work only falls, so it is stored as an upper bound
//   and refreshed only when it reaches the top above the group's work.
// - A member is marked level when it was last found so; a placement may have
//   raised one of its rival ports since. Every member at the top of the
//   level order is checked before it counts, and one whose rival time is now
//   above the group's gets ahead. Members below the top need no check: one
//   that is really ahead is later than every level one, so it hides none.
// - The other members are "ahead" and sit in a heap of their full keys,
//   stored no later than the true ones and refreshed at the top, as in the
//   plain rule; a refreshed member that its group has caught up with turns
//   level.
// - A queue holds one entry per group under a key served no later than the
//   group's smallest; members never change group and their keys only move
//   later, so the stored keys stay valid. The top is refreshed until its
//   stored key is exact, and is then the minimum over all chunks. A refreshed
//   key is no earlier than the one it replaces, which was the smallest
//   queued, so the queue never holds a time below its smallest one and keeps
//   only the entries at that time ordered: most refreshes of a chunk whose
//   port moved carry it to a later time and cost an append, not a sift.
// - A placement sets all of the chunk's ports to its end and touches no
//   other chunk: the members it moves ahead are found at the top, and the
//   chunks of other groups at their refresh.
class WaveBalancer {
 public:
  struct Chunk {
    // Members: [members_begin, members_end) of the sorted transfer list.
    std::uint32_t members_begin;
    std::uint32_t members_end;
    // Incidences: [ports_begin, ports_end) of the wave's incidence arrays.
    std::uint32_t ports_begin;
    std::uint32_t ports_end;
    std::uint64_t work;
  };

  // Ports of the wave, numbered locally from 0, with their state while the
  // wave is balanced.
  std::vector<Port> ports;
  std::vector<Chunk> chunks;
  // Per incidence: the local port and its multiplicity in the chunk's port
  // list; a chunk lists each port once.
  std::vector<std::uint32_t> incidence_port;
  std::vector<std::uint32_t> incidence_count;
  // Waves of at least this many chunks, each alone in its group and wide,
  // are served by the cover sweep.
  std::size_t sweep_from = kSweepFromChunks;

  // Prepares the per-port and per-chunk state once `time`, `remaining`,
  // `chunks` and the incidences are filled.
  void start();
  // The chunk with the smallest key, or none when the wave is placed.
  std::optional<std::uint32_t> next();
  // Places chunk `c`, the last one `next` gave.
  void place(std::uint32_t c);

 private:
  struct RivalEntry {
    std::uint64_t rival;
    std::uint32_t chunk;
    std::uint32_t stint;
  };
  struct MemberEntry {
    std::uint32_t chunk;
    std::uint32_t stint;
  };
  struct GroupKey {
    std::uint64_t time = 0;
    std::uint64_t remaining = 0;
    std::uint32_t chunk = 0;
    bool empty = true;
    friend bool operator==(const GroupKey&, const GroupKey&) = default;
  };
  struct AheadEntry {
    GroupKey key;
    std::uint32_t stint;
  };
  // A group's place in the queue; a group of one carries its member's ports
  // so that refreshing it reads nothing else.
  struct GroupEntry {
    GroupKey key;
    std::uint32_t group;
    std::uint32_t ports_begin;
    std::uint32_t ports_end;
    // The offset of the member's port bits in `port_bits_`, or kNone.
    std::uint32_t bits;
  };
  struct Group {
    // Anchors: [anchors_begin, anchors_end) of `anchors_`.
    std::uint32_t anchors_begin;
    std::uint32_t anchors_end;
    // The member of a group of one, whose key is read directly; else kNone.
    std::uint32_t single;
    std::vector<RivalEntry> rivals;
    std::vector<MemberEntry> members;
    std::vector<AheadEntry> aheads;
  };
  static bool served_before(const GroupKey& a, const GroupKey& b) {
    if (a.empty || b.empty) return !a.empty && b.empty;
    return std::tie(a.time, b.remaining, a.chunk) < std::tie(b.time, a.remaining, b.chunk);
  }
  static bool rival_before(const RivalEntry& a, const RivalEntry& b) {
    return std::tie(b.rival, a.chunk) < std::tie(a.rival, b.chunk);
  }
  static bool member_before(const MemberEntry& a, const MemberEntry& b) {
    return a.chunk < b.chunk;
  }
  static bool ahead_before(const AheadEntry& a, const AheadEntry& b) {
    return served_before(a.key, b.key);
  }
  static bool group_before(const GroupEntry& a, const GroupEntry& b) {
    return served_before(a.key, b.key);
  }
  struct GroupTime {
    std::uint64_t operator()(const GroupEntry& entry) const { return entry.key.time; }
  };
  using Rivals = BinaryHeap<RivalEntry, decltype(&rival_before)>;
  using Members = BinaryHeap<MemberEntry, decltype(&member_before)>;
  using Aheads = BinaryHeap<AheadEntry, decltype(&ahead_before)>;
  using Groups = MonotoneQueue<GroupEntry, decltype(&group_before), GroupTime>;

  // Per chunk, its anchors ascending: [begin[c], begin[c + 1]) of `ports`.
  struct AnchorLists {
    std::vector<std::uint32_t> ports;
    std::vector<std::uint32_t> begin;
    std::span<const std::uint32_t> of(std::uint32_t c) const {
      return std::span<const std::uint32_t>(ports).subspan(begin[c], begin[c + 1] - begin[c]);
    }
  };

  // The steps of `start`: per-chunk state cleared; hubs, the ports listed by
  // at least 64 chunks and an eighth as many as the busiest port; each
  // chunk's anchors, its other ports marked rival; groups of equal anchors,
  // numbered in anchor order; the level and ahead members of every group
  // larger than one; one queue entry per group.
  void reset();
  // Starts the cover sweep when it serves the wave; false otherwise.
  bool start_sweep();
  std::vector<char> hub_ports() const;
  AnchorLists anchors_per_chunk(const std::vector<char>& is_hub);
  void group_by_anchors(const AnchorLists& anchors);
  void seed_members();
  void seed_queue();

  bool current(std::uint32_t chunk, std::uint32_t stint) const {
    return !placed_[chunk] && stint_[chunk] == stint;
  }
  // Over the ports of the incidences [begin, end).
  PortsLatest ports_latest(std::uint32_t begin, std::uint32_t end) const;
  // Over the chunk's rival ports.
  PortsLatest rivals(std::uint32_t c) const;
  // Over the group's anchors.
  PortsLatest group_state(const Group& group) const;
  void make_level(std::uint32_t c, std::uint64_t rival_work);
  void make_ahead(std::uint32_t c, std::uint64_t rival_time, std::uint64_t rival_work,
                  std::uint64_t own);
  GroupKey level_key(Group& group, std::uint64_t latest, std::uint64_t own);
  GroupKey ahead_key(Group& group, std::uint64_t latest, std::uint64_t own);
  GroupKey group_key(std::uint32_t g);

  std::vector<Group> groups_;
  std::vector<std::uint32_t> anchors_;
  std::vector<std::uint32_t> group_;
  std::vector<std::uint32_t> stint_;
  std::vector<char> placed_;
  std::vector<char> level_;
  // Members turned ahead so far.
  std::uint64_t moved_ahead_ = 0;
  // Per incidence, whether its port is a rival port of the chunk.
  std::vector<char> rival_port_;
  // One entry per group with members left, under a key served no later than
  // the group's smallest. The smallest key of all chunks only moves later,
  // so a refreshed top never goes below the smallest time queued.
  Groups queue_;
  std::vector<GroupEntry> initial_;

  // A chunk of one group with many ports (multicasts to random tiles) is
  // blocked by one of them at nearly every time the queue reaches, and
  // reading all its ports at each refresh costs the wave's size per
  // placement. Such a chunk keeps its ports as bits, and the wave keeps one
  // bit per port that a placement sets and that is cleared once a refresh
  // finds the port's time no later than the stored time it is refreshed at
  // (those only move later): a clear bit is a free port. Refreshing the
  // chunk intersects the two bit sets up to the first port really busy and
  // stores its time: that is no later than its true time, so the stored key
  // stays no later than the true one, which is all that serving the exact
  // minimum needs. Only a chunk with no busy port has its ports read, and
  // its time is then exact. Kept only when some chunk has such bits.
  //
  // The latest time of the first `kBusyRead` busy ports of the chunk, 0 when
  // none is busy at `time`. Reading them all would make the stored time
  // exact, yet saves few refreshes: a blocked chunk's ports are all free
  // again within one placement's length, by when others have been placed
  // (on a multicast phase of 16,000 transfers, reading every busy port
  // saves 4% of the refreshes). Reading one costs least.
  static constexpr std::uint32_t kBusyRead = 1;
  std::uint64_t latest_busy(std::uint32_t bits_offset, std::uint64_t time);
  // In a wave of narrow chunks only, a group of one is read from its ports
  // as the queue reaches its stored time, before the heap at that time is
  // ordered: most of them are blocked and move on to a later time at the
  // cost of an append, not of a sift through the heap. The key read is the
  // true key at that moment, so stored keys stay no later than the true
  // ones. With wide chunks in the wave, their ports busy most of the time,
  // this is not done: a chunk read before the placements at its time takes
  // an earlier time than one read at the top, and is refreshed more often.
  // False when the entry's time was raised.
  bool screen(GroupEntry& entry) const;
  // Ports per chunk from which it keeps port bits: at most 46 words of bits
  // (1472 tiles) stay within twice the size of its port list.
  static constexpr std::size_t kBitsFrom = 24;
  bool tracking_ = false;
  // Whether the wave is served by the cover sweep instead of the queue.
  bool sweeping_ = false;
  CoverSweep sweep_;
  std::vector<std::uint64_t> busy_;
  std::vector<std::uint64_t> port_bits_;
  static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
};

std::uint64_t WaveBalancer::latest_busy(std::uint32_t bits_offset, std::uint64_t time) {
  const std::uint64_t* bits = port_bits_.data() + bits_offset;
  std::uint64_t latest = 0;
  std::uint32_t seen = 0;
  for (std::size_t w = 0; w < busy_.size(); ++w) {
    for (std::uint64_t m = bits[w] & busy_[w]; m != 0; m &= m - 1) {
      const int bit = std::countr_zero(m);
      const std::uint64_t port_time = ports[64 * w + static_cast<std::size_t>(bit)].time;
      if (port_time <= time) {
        busy_[w] &= ~(std::uint64_t{1} << bit);
        continue;
      }
      latest = std::max(latest, port_time);
      if (++seen == kBusyRead) return latest;
    }
  }
  return latest;
}

PortsLatest WaveBalancer::ports_latest(std::uint32_t begin, std::uint32_t end) const {
  PortsLatest latest;
  for (std::uint32_t k = begin; k < end; ++k) latest.add(ports[incidence_port[k]]);
  return latest;
}

PortsLatest WaveBalancer::rivals(std::uint32_t c) const {
  PortsLatest latest;
  for (std::uint32_t k = chunks[c].ports_begin; k < chunks[c].ports_end; ++k) {
    if (rival_port_[k]) latest.add(ports[incidence_port[k]]);
  }
  return latest;
}

PortsLatest WaveBalancer::group_state(const Group& group) const {
  PortsLatest latest;
  for (std::uint32_t i = group.anchors_begin; i < group.anchors_end; ++i)
    latest.add(ports[anchors_[i]]);
  return latest;
}

void WaveBalancer::make_ahead(std::uint32_t c, std::uint64_t rival_time, std::uint64_t rival_work,
                              std::uint64_t own) {
  const std::uint32_t stint = ++stint_[c];
  level_[c] = 0;
  ++moved_ahead_;
  Aheads::push(groups_[group_[c]].aheads,
               AheadEntry{GroupKey{rival_time, std::max(rival_work, own), c, false}, stint},
               ahead_before);
}

void WaveBalancer::make_level(std::uint32_t c, std::uint64_t rival_work) {
  const std::uint32_t stint = ++stint_[c];
  level_[c] = 1;
  Group& group = groups_[group_[c]];
  Rivals::push(group.rivals, RivalEntry{rival_work, c, stint}, rival_before);
  Members::push(group.members, MemberEntry{c, stint}, member_before);
}

WaveBalancer::GroupKey WaveBalancer::level_key(Group& group, std::uint64_t latest,
                                               std::uint64_t own) {
  auto& rivals = group.rivals;
  while (!rivals.empty()) {
    RivalEntry top = rivals.front();
    if (!current(top.chunk, top.stint)) {
      Rivals::pop(rivals, rival_before);
      continue;
    }
    // No level member's rival work exceeds the group's: they all share the
    // group's and the smallest chunk number decides.
    if (top.rival <= own) break;
    const auto [time, now] = this->rivals(top.chunk);
    if (time > latest) {
      make_ahead(top.chunk, time, now, own);
      continue;
    }
    if (now != top.rival) {
      top.rival = now;
      Rivals::replace_top(rivals, top, rival_before);
      continue;
    }
    return GroupKey{latest, now, top.chunk, false};
  }
  auto& members = group.members;
  while (!members.empty()) {
    const MemberEntry top = members.front();
    if (!current(top.chunk, top.stint)) {
      Members::pop(members, member_before);
      continue;
    }
    const auto [time, work] = this->rivals(top.chunk);
    if (time <= latest) break;
    make_ahead(top.chunk, time, work, own);
  }
  if (members.empty()) return GroupKey{};
  return GroupKey{latest, own, members.front().chunk, false};
}

WaveBalancer::GroupKey WaveBalancer::ahead_key(Group& group, std::uint64_t group_time,
                                               std::uint64_t own) {
  auto& aheads = group.aheads;
  while (!aheads.empty()) {
    AheadEntry top = aheads.front();
    const std::uint32_t c = top.key.chunk;
    if (!current(c, top.stint)) {
      Aheads::pop(aheads, ahead_before);
      continue;
    }
    const auto [latest, most] = rivals(c);
    if (latest <= group_time) {
      Aheads::pop(aheads, ahead_before);
      make_level(c, most);
      continue;
    }
    const GroupKey now{latest, std::max(most, own), c, false};
    if (now == top.key) return now;
    top.key = now;
    Aheads::replace_top(aheads, top, ahead_before);
  }
  return GroupKey{};
}

WaveBalancer::GroupKey WaveBalancer::group_key(std::uint32_t g) {
  Group& group = groups_[g];
  if (group.single != kNone) {
    const std::uint32_t c = group.single;
    if (placed_[c]) return GroupKey{};
    const PortsLatest latest = ports_latest(chunks[c].ports_begin, chunks[c].ports_end);
    return GroupKey{latest.time, latest.remaining, c, false};
  }
  const auto [latest, own] = group_state(group);
  // Refreshing the ahead members may turn some level, and checking the level
  // ones may turn some ahead; nothing moves twice, as the times stay put.
  while (true) {
    const GroupKey ahead = ahead_key(group, latest, own);
    const std::uint64_t moved = moved_ahead_;
    const GroupKey level = level_key(group, latest, own);
    if (moved == moved_ahead_) return served_before(ahead, level) ? ahead : level;
  }
}

void WaveBalancer::start() {
  reset();
  const AnchorLists anchors = anchors_per_chunk(hub_ports());
  group_by_anchors(anchors);
  if (start_sweep()) return;
  seed_members();
  seed_queue();
}

bool WaveBalancer::start_sweep() {
  sweeping_ = false;
  if (chunks.size() < sweep_from || groups_.size() != chunks.size() ||
      !CoverSweep::suits(chunks.size(), ports.size(), incidence_port.size()))
    return false;
  std::vector<ChunkPorts> spans;
  spans.reserve(chunks.size());
  for (const Chunk& chunk : chunks) {
    if (chunk.ports_begin == chunk.ports_end) return false;
    spans.push_back(ChunkPorts{chunk.ports_begin, chunk.ports_end});
  }
  sweep_.start(std::move(spans), incidence_port, ports);
  sweeping_ = true;
  tracking_ = false;
  return true;
}

void WaveBalancer::reset() {
  const auto chunk_count = static_cast<std::uint32_t>(chunks.size());
  stint_.assign(chunk_count, 0);
  placed_.assign(chunk_count, 0);
  level_.assign(chunk_count, 0);
  group_.assign(chunk_count, 0);
  rival_port_.assign(incidence_port.size(), 0);
}

std::vector<char> WaveBalancer::hub_ports() const {
  std::vector<std::uint32_t> users(ports.size(), 0);
  for (const auto q : incidence_port) ++users[q];
  const std::uint32_t busiest = users.empty() ? 0 : *std::max_element(users.begin(), users.end());
  const std::uint32_t hub = std::max<std::uint32_t>(64, busiest / 8);
  std::vector<char> is_hub(ports.size(), 0);
  for (std::size_t q = 0; q < ports.size(); ++q) is_hub[q] = users[q] >= hub;
  return is_hub;
}

WaveBalancer::AnchorLists WaveBalancer::anchors_per_chunk(const std::vector<char>& is_hub) {
  const auto chunk_count = static_cast<std::uint32_t>(chunks.size());
  AnchorLists anchors;
  anchors.begin.assign(chunk_count + 1, 0);
  for (std::uint32_t c = 0; c < chunk_count; ++c) {
    anchors.begin[c] = static_cast<std::uint32_t>(anchors.ports.size());
    bool hubs = false;
    for (std::uint32_t k = chunks[c].ports_begin; k < chunks[c].ports_end; ++k) {
      hubs |= is_hub[incidence_port[k]] != 0;
    }
    for (std::uint32_t k = chunks[c].ports_begin; k < chunks[c].ports_end; ++k) {
      if (!hubs || is_hub[incidence_port[k]]) {
        anchors.ports.push_back(incidence_port[k]);
      } else {
        rival_port_[k] = 1;
      }
    }
    std::sort(anchors.ports.begin() + anchors.begin[c], anchors.ports.end());
  }
  anchors.begin[chunk_count] = static_cast<std::uint32_t>(anchors.ports.size());
  return anchors;
}

void WaveBalancer::group_by_anchors(const AnchorLists& anchors) {
  const auto chunk_count = static_cast<std::uint32_t>(chunks.size());
  std::vector<std::uint32_t> by_anchors(chunk_count);
  std::iota(by_anchors.begin(), by_anchors.end(), std::uint32_t{0});
  std::sort(by_anchors.begin(), by_anchors.end(), [&](std::uint32_t a, std::uint32_t b) {
    const auto x = anchors.of(a);
    const auto y = anchors.of(b);
    const auto order =
        std::lexicographical_compare_three_way(x.begin(), x.end(), y.begin(), y.end());
    return order != 0 ? order < 0 : a < b;
  });
  groups_.clear();
  anchors_.clear();
  for (std::uint32_t i = 0; i < chunk_count; ++i) {
    const std::uint32_t c = by_anchors[i];
    if (i == 0 || !std::ranges::equal(anchors.of(c), anchors.of(by_anchors[i - 1]))) {
      Group group;
      group.anchors_begin = static_cast<std::uint32_t>(anchors_.size());
      for (const auto q : anchors.of(c)) anchors_.push_back(q);
      group.anchors_end = static_cast<std::uint32_t>(anchors_.size());
      group.single = c;
      groups_.push_back(std::move(group));
    } else {
      groups_.back().single = kNone;
    }
    group_[c] = static_cast<std::uint32_t>(groups_.size() - 1);
  }
}

void WaveBalancer::seed_members() {
  const auto chunk_count = static_cast<std::uint32_t>(chunks.size());
  // A group of one keeps no level or ahead state.
  for (std::uint32_t c = 0; c < chunk_count; ++c) {
    if (groups_[group_[c]].single != kNone) continue;
    const auto [latest, most] = rivals(c);
    Group& group = groups_[group_[c]];
    const auto [group_time, own] = group_state(group);
    if (latest <= group_time) {
      level_[c] = 1;
      group.rivals.push_back(RivalEntry{most, c, 0});
      group.members.push_back(MemberEntry{c, 0});
    } else {
      group.aheads.push_back(AheadEntry{GroupKey{latest, std::max(most, own), c, false}, 0});
    }
  }
  for (auto& group : groups_) {
    Rivals::make(group.rivals, rival_before);
    Members::make(group.members, member_before);
    Aheads::make(group.aheads, ahead_before);
  }
}

void WaveBalancer::seed_queue() {
  const auto group_count = static_cast<std::uint32_t>(groups_.size());
  const std::size_t words = (ports.size() + 63) / 64;
  port_bits_.clear();
  initial_.clear();
  for (std::uint32_t g = 0; g < group_count; ++g) {
    GroupEntry entry{group_key(g), g, 0, 0, kNone};
    if (const std::uint32_t c = groups_[g].single; c != kNone) {
      entry.ports_begin = chunks[c].ports_begin;
      entry.ports_end = chunks[c].ports_end;
      if (entry.ports_end - entry.ports_begin >= kBitsFrom) {
        entry.bits = static_cast<std::uint32_t>(port_bits_.size());
        port_bits_.resize(port_bits_.size() + words, 0);
        for (std::uint32_t k = entry.ports_begin; k < entry.ports_end; ++k) {
          const std::uint32_t q = incidence_port[k];
          port_bits_[entry.bits + q / 64] |= std::uint64_t{1} << (q % 64);
        }
      }
    }
    initial_.push_back(entry);
  }
  // Every chunk's first key is exact, so a port that no placement of this
  // wave moves is no later than any time the chunk is refreshed at: only the
  // ports placed in this wave need bits.
  tracking_ = !port_bits_.empty();
  if (tracking_) busy_.assign(words, 0);
  queue_.assign(initial_, group_before);
}

bool WaveBalancer::screen(GroupEntry& entry) const {
  if (entry.ports_begin == entry.ports_end) return true;
  const PortsLatest latest = ports_latest(entry.ports_begin, entry.ports_end);
  entry.key.remaining = latest.remaining;
  if (latest.time == entry.key.time) return true;
  entry.key.time = latest.time;
  return false;
}

std::optional<std::uint32_t> WaveBalancer::next() {
  if (sweeping_) {
    return sweep_.next();
  }
  const auto screen = [this](GroupEntry& entry) { return tracking_ || this->screen(entry); };
  while (!queue_.empty()) {
    // Stored keys are never served later than the true ones, so a top whose
    // stored key is exact holds the smallest key of all chunks.
    GroupEntry top = queue_.top(group_before, screen);
    if (top.ports_begin != top.ports_end) {
      GroupKey exact = top.key;
      exact.time = 0;
      exact.remaining = 0;
      if (top.bits != kNone) {
        // A port busy beyond the stored time makes the chunk's time the
        // latest such port's; the stored remaining work, which only falls,
        // stays an upper bound, so the key stays no later than the true one.
        if (const std::uint64_t latest = latest_busy(top.bits, top.key.time); latest != 0) {
          top.key.time = latest;
          queue_.replace_top(top, group_before);
          continue;
        }
        // No port is later than the stored time, which is no later than the
        // true one: the time is exact.
        exact.time = top.key.time;
        for (std::uint32_t k = top.ports_begin; k < top.ports_end; ++k) {
          exact.remaining = std::max(exact.remaining, ports[incidence_port[k]].remaining);
        }
      } else {
        const PortsLatest latest = ports_latest(top.ports_begin, top.ports_end);
        exact.time = latest.time;
        exact.remaining = latest.remaining;
      }
      if (exact == top.key) {
        // The group is empty once its member is placed.
        queue_.pop(group_before);
        return exact.chunk;
      }
      top.key = exact;
      queue_.replace_top(top, group_before);
      continue;
    }
    const GroupKey exact = group_key(top.group);
    if (exact == top.key) return exact.chunk;
    if (exact.empty) {
      queue_.pop(group_before);
    } else {
      top.key = exact;
      queue_.replace_top(top, group_before);
    }
  }
  return std::nullopt;
}

void WaveBalancer::place(std::uint32_t c) {
  placed_[c] = 1;
  const Chunk& chunk = chunks[c];
  const std::uint64_t end =
      std::max(group_state(groups_[group_[c]]).time, rivals(c).time) + chunk.work;
  for (std::uint32_t k = chunk.ports_begin; k < chunk.ports_end; ++k) {
    const std::uint32_t q = incidence_port[k];
    ports[q].time = end;
    // The port is listed as often as it occurs; each listing takes the work.
    ports[q].remaining -= incidence_count[k] * chunk.work;
    if (tracking_) busy_[q / 64] |= std::uint64_t{1} << (q % 64);
  }
  if (sweeping_) sweep_.placed(c, ports);
}

// Transfers sorted by (wave, ordinal, position, index): each chunk is a run
// of them, and each wave a run of chunks in ordinal order.
std::vector<std::uint32_t> by_wave_and_chunk(std::span<const StreamOrderKey> keys) {
  std::vector<std::uint32_t> sorted(keys.size());
  std::iota(sorted.begin(), sorted.end(), std::uint32_t{0});
  std::sort(sorted.begin(), sorted.end(), [&](std::uint32_t a, std::uint32_t b) {
    return std::tie(keys[a].wave, keys[a].group, keys[a].position, a) <
           std::tie(keys[b].wave, keys[b].group, keys[b].position, b);
  });
  return sorted;
}

// Every port that a transfer uses, idle and with the work of all of them.
std::vector<Port> ports_with_all_work(std::span<const PendingTransfer> transfers) {
  std::size_t port_count = 0;
  for (const auto& transfer : transfers) {
    for_each_port(transfer, [&](std::size_t port) { port_count = std::max(port_count, port + 1); });
  }
  std::vector<Port> ports(port_count);
  for (const auto& transfer : transfers) {
    const auto d = transfer.work_items();
    for_each_port(transfer, [&](std::size_t port) { ports[port].remaining += d; });
  }
  return ports;
}

// Hands the chunks of one wave to the balancer with the wave's ports
// numbered locally in order of first use, and writes the ports' clocks back
// once the wave is placed.
class WaveLoader {
 public:
  explicit WaveLoader(std::size_t port_count) : local_(port_count, kUnset) {}

  // The chunks of the transfers [begin, end) of `sorted`, one wave; the
  // balancer is started on them.
  void load(std::span<const PendingTransfer> transfers, std::span<const StreamOrderKey> keys,
            std::span<const std::uint32_t> sorted, std::size_t begin, std::size_t end,
            std::span<const Port> ports, WaveBalancer& balancer) {
    global_.clear();
    balancer.ports.clear();
    balancer.chunks.clear();
    balancer.incidence_port.clear();
    balancer.incidence_count.clear();
    listed_by_.clear();
    listed_at_.clear();
    for (std::size_t i = begin; i < end;) {
      const std::uint64_t ordinal = keys[sorted[i]].group;
      std::size_t j = i;
      while (j < end && keys[sorted[j]].group == ordinal) ++j;
      const auto c = static_cast<std::uint32_t>(balancer.chunks.size());
      WaveBalancer::Chunk chunk{static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j),
                                static_cast<std::uint32_t>(balancer.incidence_port.size()), 0, 0};
      // Members of a chunk share their ports: the first one lists them.
      for_each_port(transfers[sorted[i]],
                    [&](std::size_t port) { list(c, port, ports, balancer); });
      chunk.ports_end = static_cast<std::uint32_t>(balancer.incidence_port.size());
      for (std::size_t k = i; k < j; ++k) chunk.work += transfers[sorted[k]].work_items();
      balancer.chunks.push_back(chunk);
      i = j;
    }
    balancer.start();
  }

  void store(const WaveBalancer& balancer, std::span<Port> ports) {
    for (std::size_t l = 0; l < global_.size(); ++l) {
      ports[global_[l]] = balancer.ports[l];
      local_[global_[l]] = kUnset;
    }
  }

 private:
  static constexpr std::uint32_t kUnset = std::numeric_limits<std::uint32_t>::max();

  // Lists `port` for chunk `c`, or counts it again when `c` listed it last.
  void list(std::uint32_t c, std::size_t port, std::span<const Port> ports,
            WaveBalancer& balancer) {
    std::uint32_t& l = local_[port];
    if (l == kUnset) {
      l = static_cast<std::uint32_t>(global_.size());
      global_.push_back(port);
      balancer.ports.push_back(ports[port]);
      listed_by_.push_back(kUnset);
      listed_at_.push_back(0);
    }
    if (listed_by_[l] == c) {
      ++balancer.incidence_count[listed_at_[l]];
      return;
    }
    listed_by_[l] = c;
    listed_at_[l] = static_cast<std::uint32_t>(balancer.incidence_port.size());
    balancer.incidence_port.push_back(l);
    balancer.incidence_count.push_back(1);
  }

  // Global port -> local port of the wave, and back.
  std::vector<std::uint32_t> local_;
  std::vector<std::size_t> global_;
  // Per local port, the chunk that last listed it and at which incidence.
  std::vector<std::uint32_t> listed_by_;
  std::vector<std::uint32_t> listed_at_;
};

// Gives the members of each chunk of the loaded wave their chunk's place in
// the balanced sequence.
void place_chunks_of_wave(std::uint64_t wave, std::span<const std::uint32_t> sorted,
                          WaveBalancer& balancer, std::span<StreamOrderKey> keys) {
  std::uint64_t sequence = 0;
  while (const auto c = balancer.next()) {
    const auto& chunk = balancer.chunks[*c];
    for (std::uint32_t k = chunk.members_begin; k < chunk.members_end; ++k) {
      auto& key = keys[sorted[k]];
      key = StreamOrderKey{wave, 0, sequence, key.position};
    }
    balancer.place(*c);
    ++sequence;
  }
}

}  // namespace

StreamWaves stream_wave_order(std::span<const PendingTransfer> transfers, std::uint32_t wave_size) {
  const std::size_t n = transfers.size();
  for (const auto& t : transfers) {
    QEL_ASSERT(!t.destinations.empty() && !t.source_addresses.empty(),
               "pending transfer has a destination and a source address");
  }
  // Streams in key order, each stream's members by (first destination
  // address, first source address, index).
  std::vector<std::size_t> sorted(n);
  std::iota(sorted.begin(), sorted.end(), std::size_t{0});
  std::sort(sorted.begin(), sorted.end(), [&](std::size_t a, std::size_t b) {
    const auto& x = transfers[a];
    const auto& y = transfers[b];
    if (const auto c = compare_streams(x, y); c != 0) return c < 0;
    return std::tuple(address_of(x.destinations.front()), x.source_addresses.front(), a) <
           std::tuple(address_of(y.destinations.front()), y.source_addresses.front(), b);
  });

  StreamWaves waves;
  waves.keys.resize(n);
  waves.stream_of.resize(n);
  std::uint64_t ordinal = 0;
  for (std::size_t begin = 0; begin < n; ++ordinal) {
    std::size_t end = begin + 1;
    while (end < n && compare_streams(transfers[sorted[begin]], transfers[sorted[end]]) == 0) ++end;
    std::uint64_t total = 0;
    for (std::size_t k = begin; k < end; ++k) total += transfers[sorted[k]].words;
    std::uint64_t running = 0;
    for (std::size_t k = begin; k < end; ++k) {
      const auto i = sorted[k];
      waves.keys[i] = StreamOrderKey{running / wave_size, total, ordinal, k - begin};
      waves.stream_of[i] = static_cast<std::size_t>(ordinal);
      running += transfers[i].words;
    }
    waves.streams.emplace_back(sorted.begin() + static_cast<std::ptrdiff_t>(begin),
                               sorted.begin() + static_cast<std::ptrdiff_t>(end));
    begin = end;
  }
  return waves;
}

void balance_stream_chunks(std::span<const PendingTransfer> transfers, StreamWaves& waves) {
  balance_stream_chunks(transfers, waves, kSweepFromChunks);
}

void balance_stream_chunks(std::span<const PendingTransfer> transfers, StreamWaves& waves,
                           std::size_t sweep_from) {
  auto& keys = waves.keys;
  const std::vector<std::uint32_t> sorted = by_wave_and_chunk(keys);
  std::vector<Port> ports = ports_with_all_work(transfers);
  WaveLoader loader(ports.size());
  WaveBalancer balancer;
  balancer.sweep_from = sweep_from;
  const std::size_t n = transfers.size();
  for (std::size_t begin = 0; begin < n;) {
    const std::uint64_t wave = keys[sorted[begin]].wave;
    std::size_t end = begin;
    while (end < n && keys[sorted[end]].wave == wave) ++end;
    loader.load(transfers, keys, sorted, begin, end, ports, balancer);
    place_chunks_of_wave(wave, sorted, balancer, keys);
    loader.store(balancer, ports);
    begin = end;
  }
}

std::vector<std::size_t> stream_topological_order(const SchedulingProblem& problem,
                                                  const StreamWaves& waves) {
  const std::size_t n = problem.transfers.size();
  std::vector<std::uint64_t> level(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    for (const auto p : problem.predecessors[i]) level[i] = std::max(level[i], level[p] + 1);
  }
  for (const auto& members : waves.streams) {
    std::uint64_t deepest = 0;
    for (const auto i : members) deepest = std::max(deepest, level[i]);
    for (const auto i : members) level[i] = deepest;
  }

  using Key = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t,
                         std::size_t>;
  const auto key_of = [&](std::size_t i) {
    const auto& k = waves.keys[i];
    // Larger weight first: stored inverted so one ascending comparison serves.
    return Key{level[i], k.wave, ~k.weight, k.group, k.position, i};
  };
  std::priority_queue<Key, std::vector<Key>, std::greater<>> ready;
  std::vector<std::size_t> indegree(n);
  for (std::size_t i = 0; i < n; ++i) {
    indegree[i] = problem.predecessors[i].size();
    if (indegree[i] == 0) ready.push(key_of(i));
  }
  std::vector<std::size_t> order;
  order.reserve(n);
  while (!ready.empty()) {
    const std::size_t i = std::get<5>(ready.top());
    ready.pop();
    order.push_back(i);
    for (const auto s : problem.successors[i]) {
      if (--indegree[s] == 0) ready.push(key_of(s));
    }
  }
  return order;
}

}  // namespace qel_codegen::exchange::order
