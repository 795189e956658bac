#include "qel_codegen/exchange/scheduling_problem.h"

#include <algorithm>
#include <optional>
#include <span>
#include <utility>

#include "qel_support/assert.h"

namespace qel_codegen::exchange {

namespace {

// One byte span of one transfer on one tile; exact byte addresses in 64 bits.
struct TransferAccess {
  std::size_t transfer;
  std::uint64_t start;
  std::uint64_t end;
  // A destination span; source spans are reads.
  bool write;
};

// The state of one elementary interval of a tile.
struct AccessFrontier {
  std::optional<std::size_t> last_writer;
  // Transfers that read the interval since that write.
  std::vector<std::size_t> readers;
};

using Edge = std::pair<std::size_t, std::size_t>;

// The edge set: (earlier, later) pairs, ordered and each once. An earlier
// transfer met on many intervals of one access is taken once as it is found;
// what repeats across accesses and tiles goes when the set is sealed. A
// sorted list is much cheaper here than a node-based set on dense phases.
class EdgeCollector {
 public:
  explicit EdgeCollector(std::size_t transfers) : seen_(transfers, 0) {}

  void begin_access(std::size_t later) {
    later_ = later;
    ++stamp_;
  }

  void add(std::size_t earlier) {
    if (earlier == later_ || seen_[earlier] == stamp_) return;
    seen_[earlier] = stamp_;
    edges_.emplace_back(earlier, later_);
  }

  // The edges in ascending order, each once.
  std::vector<Edge> seal() && {
    std::sort(edges_.begin(), edges_.end());
    edges_.erase(std::unique(edges_.begin(), edges_.end()), edges_.end());
    return std::move(edges_);
  }

 private:
  // Per transfer, the access during which it was last added.
  std::vector<std::uint64_t> seen_;
  std::uint64_t stamp_ = 0;
  std::size_t later_ = 0;
  std::vector<Edge> edges_;
};

std::uint64_t span_end(std::uint32_t address, std::uint32_t words) {
  return std::uint64_t{address} + 4 * std::uint64_t{words};
}

// The accesses of every tile in one array, tile by tile, in transfer order
// within a tile: counted first and then placed, rather than appended to one
// growing list per tile.
struct TileAccesses {
  std::vector<TransferAccess> accesses;
  // Per tile, where its accesses begin; one more entry ends the last tile.
  std::vector<std::size_t> begin;

  std::span<const TransferAccess> of(std::size_t tile) const {
    return std::span<const TransferAccess>(accesses).subspan(begin[tile],
                                                             begin[tile + 1] - begin[tile]);
  }
};

TileAccesses accesses_per_tile(std::span<const PendingTransfer> transfers,
                               std::uint16_t tile_count) {
  TileAccesses out;
  out.begin.assign(std::size_t{tile_count} + 1, 0);
  for (const PendingTransfer& t : transfers) {
    QEL_ASSERT(t.source < tile_count, "transfer source is below the tile count");
    out.begin[t.source + 1] += t.source_addresses.size();
    for (const auto& [tile, address] : t.destinations) {
      QEL_ASSERT(tile < tile_count, "transfer destination is below the tile count");
      ++out.begin[tile + 1];
    }
  }
  for (std::size_t tile = 0; tile < tile_count; ++tile) out.begin[tile + 1] += out.begin[tile];
  out.accesses.resize(out.begin[tile_count]);
  std::vector<std::size_t> next(out.begin.begin(), out.begin.end() - 1);
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    const PendingTransfer& t = transfers[i];
    for (const std::uint32_t x : t.source_addresses) {
      out.accesses[next[t.source]++] = {i, x, span_end(x, t.words), false};
    }
    for (const auto& [tile, address] : t.destinations) {
      out.accesses[next[tile]++] = {i, address, span_end(address, t.words), true};
    }
  }
  return out;
}

// Sweeps the elementary intervals of one tile, so that each access only
// meets the accesses it overlaps.
void tile_dependencies(std::span<const TransferAccess> accesses,
                       std::vector<std::uint64_t>& boundaries,
                       std::vector<AccessFrontier>& frontiers, EdgeCollector& edges) {
  boundaries.clear();
  for (const TransferAccess& access : accesses) {
    boundaries.push_back(access.start);
    boundaries.push_back(access.end);
  }
  std::sort(boundaries.begin(), boundaries.end());
  boundaries.erase(std::unique(boundaries.begin(), boundaries.end()), boundaries.end());

  const std::size_t intervals = boundaries.empty() ? 0 : boundaries.size() - 1;
  if (frontiers.size() < intervals) frontiers.resize(intervals);
  for (std::size_t k = 0; k < intervals; ++k) {
    frontiers[k].last_writer.reset();
    frontiers[k].readers.clear();
  }

  auto position = [&](std::uint64_t value) {
    const auto it = std::lower_bound(boundaries.begin(), boundaries.end(), value);
    return it != boundaries.end() && *it == value
               ? std::optional<std::size_t>(it - boundaries.begin())
               : std::nullopt;
  };
  for (const TransferAccess& access : accesses) {
    const auto s = position(access.start);
    QEL_ASSERT(s.has_value(), "access start is a boundary");
    const auto e = position(access.end);
    QEL_ASSERT(e.has_value(), "access end is a boundary");
    const std::size_t t = access.transfer;
    edges.begin_access(t);
    for (std::size_t k = *s; k < *e; ++k) {
      AccessFrontier& frontier = frontiers[k];
      if (frontier.last_writer) edges.add(*frontier.last_writer);
      if (access.write) {
        for (const std::size_t r : frontier.readers) edges.add(r);
        frontier.readers.clear();
        frontier.last_writer = t;
      } else if (frontier.readers.empty() || frontier.readers.back() != t) {
        frontier.readers.push_back(t);
      }
    }
  }
}

}  // namespace

SchedulingProblem SchedulingProblem::create(std::span<const PendingTransfer> transfers,
                                            std::uint16_t tile_count) {
  SchedulingProblem problem;
  problem.transfers = transfers;
  problem.tile_count = tile_count;
  problem.predecessors.resize(transfers.size());
  problem.successors.resize(transfers.size());
  problem.endpoint_work.assign(tile_count, 0);

  // An edge found on several tiles or intervals counts once.
  std::vector<Edge> edges;
  {
    const auto per_tile = accesses_per_tile(transfers, tile_count);
    std::vector<std::uint64_t> boundaries;
    std::vector<AccessFrontier> frontiers;
    EdgeCollector collector(transfers.size());
    for (std::size_t tile = 0; tile < tile_count; ++tile) {
      const std::span<const TransferAccess> accesses = per_tile.of(tile);
      if (!accesses.empty()) tile_dependencies(accesses, boundaries, frontiers, collector);
    }
    edges = std::move(collector).seal();
  }
  // Edges come in ascending (earlier, later) order, so both kinds of list
  // come out ascending; each list is sized once from its count.
  {
    std::vector<std::size_t> predecessor_count(transfers.size(), 0);
    std::vector<std::size_t> successor_count(transfers.size(), 0);
    for (const auto& [j, k] : edges) {
      ++predecessor_count[k];
      ++successor_count[j];
    }
    for (std::size_t i = 0; i < transfers.size(); ++i) {
      problem.predecessors[i].reserve(predecessor_count[i]);
      problem.successors[i].reserve(successor_count[i]);
    }
  }
  for (const auto& [j, k] : edges) {
    problem.predecessors[k].push_back(j);
    problem.successors[j].push_back(k);
  }

  for (const PendingTransfer& t : transfers) {
    const std::uint64_t items = t.items();
    t.for_each_pressure_resource([&](std::uint16_t tile) {
      QEL_ASSERT(tile < tile_count, "transfer tile is below the tile count");
      problem.endpoint_work[tile] += items;
    });
  }
  return problem;
}

}  // namespace qel_codegen::exchange
