/*
 * Orders the transfers by taking one maximum matching after another out of the ready set, in the
 * Hopcroft-Karp manner. The main function first refuses unsuitable phases, then keeps per source
 * tile the transfers whose predecessors are all ordered. For each wave it layers the source tiles
 * breadth-first and lets the depth-first search flip augmenting paths along those layers, until no
 * free destination can be reached. Both steps share the two match arrays and the layers, which are
 * rebuilt for every wave. Emitting a wave releases successors into the ready set for the next one.
 */
#include "qel_codegen/exchange/order/matching_waves.h"

#include <algorithm>
#include <deque>
#include <map>
#include <set>
#include <utility>

#include "qel_support/assert.h"

namespace qel_codegen::exchange::order {

namespace {

// Marks a transfer not yet seen; no real index can equal it, so it also exposes duplicates.
constexpr std::uint64_t kNoPosition = ~std::uint64_t{0};

// Needs a non-empty destination list, so the single-destination check must come before any use.
std::uint16_t destination_tile(const PendingTransfer& t) { return t.destinations.front().first; }

// Per transfer its index in the current order.
std::vector<std::uint64_t> positions_in(const MaterializedSchedule& schedule, std::size_t n) {
  std::vector<std::uint64_t> position(n, kNoPosition);
  QEL_ASSERT(schedule.order.size() == n, "current order lists every transfer");
  for (std::size_t i = 0; i < schedule.order.size(); ++i) {
    const std::size_t t = schedule.order[i];
    // With the size check above, distinct indices below n make the order a permutation, so no
    // position stays unset.
    QEL_ASSERT(t < n && position[t] == kNoPosition, "current order lists every transfer once");
    position[t] = i;
  }
  return position;
}

// Whether the busiest port is close enough to the average that waves stay
// wide.
bool ports_are_balanced(std::span<const PendingTransfer> transfers, std::uint16_t tile_count) {
  // Sends and receives are counted apart, as a tile's two ports are separate; tile numbers must be
  // below `tile_count`.
  std::vector<std::uint64_t> leaving(tile_count, 0), entering(tile_count, 0);
  for (const PendingTransfer& t : transfers) {
    ++leaving[t.source];
    ++entering[destination_tile(t)];
  }
  std::uint64_t sources = 0, destinations = 0, largest = 0;
  for (std::uint16_t tile = 0; tile < tile_count; ++tile) {
    sources += leaving[tile] != 0;
    destinations += entering[tile] != 0;
    largest = std::max({largest, leaving[tile], entering[tile]});
  }
  const std::uint64_t n = transfers.size();
  const std::uint64_t m = std::max<std::uint64_t>(1, std::min(sources, destinations));
  // Rounded-up transfers per matched tile: 10 transfers from 4 sources to 3 destinations give m =
  // 3 and q = 4, so a port may carry up to 8.
  const std::uint64_t q = n / m + (n % m != 0);
  return largest <= 2 * q;
}

}  // namespace

// Each recursion goes exactly one layer deeper, so it ends. A destination held by another source
// is taken only once that source has rematched itself elsewhere, so overwriting its entry loses no
// match. Marking a failed source unreached keeps later searches of the same round from retrying a
// dead end.
bool augment_ready_matching(std::uint16_t u, std::span<const PendingTransfer> transfers,
                            const std::vector<std::vector<std::size_t>>& candidates,
                            std::vector<std::optional<std::size_t>>& source_match,
                            std::vector<std::optional<std::uint16_t>>& destination_match,
                            std::vector<std::uint64_t>& layer) {
  for (const std::size_t t : candidates[u]) {
    const std::uint16_t d = destination_tile(transfers[t]);
    bool take = !destination_match[d].has_value();
    if (!take) {
      const std::uint16_t v = *destination_match[d];
      take =
          layer[v] == layer[u] + 1 &&
          augment_ready_matching(v, transfers, candidates, source_match, destination_match, layer);
    }
    if (take) {
      source_match[u] = t;
      destination_match[d] = u;
      return true;
    }
  }
  layer[u] = kUnreachedLayer;
  return false;
}

std::optional<std::vector<std::size_t>> point_to_point_matching_wave_order(
    const SchedulingProblem& problem, const MaterializedSchedule& schedule) {
  const std::span<const PendingTransfer> transfers = problem.transfers;
  const std::size_t n = transfers.size();
  const std::uint16_t tile_count = problem.tile_count;
  if (n < 2) return std::nullopt;
  if (!std::all_of(transfers.begin(), transfers.end(),
                   [](const PendingTransfer& t) { return t.destinations.size() == 1; })) {
    return std::nullopt;
  }
  if (!ports_are_balanced(transfers, tile_count)) return std::nullopt;

  const std::vector<std::uint64_t> position = positions_in(schedule, n);
  // Counts predecessors not yet ordered; a transfer becomes ready at 0.
  std::vector<std::size_t> remaining(n);
  for (std::size_t i = 0; i < n; ++i) remaining[i] = problem.predecessors[i].size();

  // Per source tile: destination tile -> ready transfers by (position, index).
  using ReadySet = std::set<std::pair<std::uint64_t, std::size_t>>;
  std::vector<std::map<std::uint16_t, ReadySet>> ready(tile_count);
  const auto enter = [&](std::size_t t) {
    ready[transfers[t].source][destination_tile(transfers[t])].emplace(position[t], t);
  };
  for (std::size_t i = 0; i < n; ++i) {
    const PendingTransfer& t = transfers[i];
    if (t.words == 0 || (t.width == ExchangeItemWidth::Paired64 && (t.words & 1) != 0)) {
      return std::nullopt;
    }
    if (remaining[i] == 0) enter(i);
  }

  std::vector<std::size_t> result;
  result.reserve(n);
  std::vector<std::vector<std::size_t>> candidates(tile_count);
  std::vector<std::uint16_t> active;
  std::vector<std::size_t> wave;
  while (result.size() < n) {
    // Per source, the earliest ready transfer to each destination tile.
    active.clear();
    for (std::uint16_t source = 0; source < tile_count; ++source) {
      std::vector<std::size_t>& list = candidates[source];
      list.clear();
      // One transfer per destination is enough, since a wave can use a source-destination pair
      // only once. The sets here are never empty, because emptied ones are erased below.
      for (const auto& [destination, set] : ready[source]) list.push_back(set.begin()->second);
      if (list.empty()) continue;
      std::sort(list.begin(), list.end(),
                [&](std::size_t a, std::size_t b) { return position[a] < position[b]; });
      active.push_back(source);
    }
    if (active.size() >= 2) {
      // Sources holding the earliest ready transfers start their searches first.
      std::sort(active.begin(), active.end(), [&](std::uint16_t a, std::uint16_t b) {
        return position[candidates[a].front()] < position[candidates[b].front()];
      });
    }

    std::vector<std::optional<std::size_t>> source_match(tile_count);
    std::vector<std::optional<std::uint16_t>> destination_match(tile_count);
    std::vector<std::uint64_t> layer(tile_count, kUnreachedLayer);
    std::deque<std::uint16_t> queue;
    // `active` does not change here, so the loop ends through its breaks. If source 2 can only
    // reach tile 7, held by source 1, their layers are 0 and 1; when source 1 can move to tile 8,
    // source 2 then gets tile 7.
    while (!active.empty()) {
      for (const std::uint16_t s : active) {
        if (source_match[s]) {
          // A matched source may be entered only through the destination it holds, so it starts
          // unreached.
          layer[s] = kUnreachedLayer;
        } else {
          layer[s] = 0;
          queue.push_back(s);
        }
      }
      bool free_destination = false;
      while (!queue.empty()) {
        const std::uint16_t u = queue.front();
        queue.pop_front();
        for (const std::size_t t : candidates[u]) {
          const std::uint16_t d = destination_tile(transfers[t]);
          if (!destination_match[d]) {
            free_destination = true;
          } else if (const std::uint16_t v = *destination_match[d]; layer[v] == kUnreachedLayer) {
            layer[v] = layer[u] + 1;
            queue.push_back(v);
          }
        }
      }
      // With no free destination reachable from an unmatched source, no augmenting path exists and
      // the matching is maximum.
      if (!free_destination) break;
      bool augmented = false;
      for (const std::uint16_t s : active) {
        if (source_match[s]) continue;
        augmented |= augment_ready_matching(s, transfers, candidates, source_match,
                                            destination_match, layer);
      }
      if (!augmented) break;
    }

    wave.clear();
    for (std::uint16_t source = 0; source < tile_count; ++source) {
      if (source_match[source]) wave.push_back(*source_match[source]);
    }
    // Any ready transfer yields a match, so an empty wave means nothing is ready although
    // transfers remain, as with cyclic predecessors.
    if (wave.empty()) return std::nullopt;
    std::sort(wave.begin(), wave.end(),
              [&](std::size_t a, std::size_t b) { return position[a] < position[b]; });

    // Transfers released here wait for the next wave.
    for (const std::size_t t : wave) {
      auto& by_destination = ready[transfers[t].source];
      const auto entry = by_destination.find(destination_tile(transfers[t]));
      QEL_ASSERT(entry != by_destination.end(), "matched transfer is ready");
      entry->second.erase({position[t], t});
      // Dropping the empty set keeps the `begin()` read of the next wave valid.
      if (entry->second.empty()) by_destination.erase(entry);
      result.push_back(t);
      for (const std::size_t s : problem.successors[t]) {
        // Successor lists must mirror the predecessor lists, repeats included, for the count to
        // reach 0 exactly once.
        if (--remaining[s] == 0) enter(s);
      }
    }
  }
  return result;
}

}  // namespace qel_codegen::exchange::order
