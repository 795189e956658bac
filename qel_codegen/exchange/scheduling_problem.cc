#include "qel_codegen/exchange/scheduling_problem.h"

#include <algorithm>
#include <cstddef>
#include <limits>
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

// The edges found, as (earlier, later) pairs; the same edge may come from
// several accesses and tiles. An earlier transfer met on many intervals of
// one access is taken once as it is found. Indices in 32 bits keep the list,
// which can hold many times the number of transfers on dense phases, small.
class EdgeCollector {
 public:
  explicit EdgeCollector(std::size_t transfers) : seen_(transfers, 0) {
    QEL_ASSERT(transfers <= std::numeric_limits<std::uint32_t>::max(),
               "transfer indices fit in 32 bits");
  }

  void begin_access(std::size_t later) {
    later_ = static_cast<std::uint32_t>(later);
    ++stamp_;
  }

  void add(std::size_t earlier) {
    if (earlier == later_ || seen_[earlier] == stamp_) return;
    seen_[earlier] = stamp_;
    edges_.push_back({static_cast<std::uint32_t>(earlier), later_});
  }

  // Per transfer, its predecessors ascending and each once. The edges are
  // placed by their later transfer with a counting pass, and only each
  // transfer's own short list is sorted, rather than the whole edge list.
  std::vector<std::vector<std::size_t>> predecessors() && {
    const std::size_t transfers = seen_.size();
    std::vector<std::size_t> begin(transfers + 1, 0);
    for (const Edge& e : edges_) ++begin[e.later + 1];
    for (std::size_t k = 0; k < transfers; ++k) begin[k + 1] += begin[k];
    std::vector<std::uint32_t> earlier(edges_.size());
    {
      std::vector<std::size_t> next(begin.begin(), begin.end() - 1);
      for (const Edge& e : edges_) earlier[next[e.later]++] = e.earlier;
    }
    edges_ = {};
    std::vector<std::vector<std::size_t>> out(transfers);
    for (std::size_t k = 0; k < transfers; ++k) {
      const auto first = earlier.begin() + static_cast<std::ptrdiff_t>(begin[k]);
      const auto last = earlier.begin() + static_cast<std::ptrdiff_t>(begin[k + 1]);
      std::sort(first, last);
      out[k].assign(first, std::unique(first, last));
    }
    return out;
  }

 private:
  struct Edge {
    std::uint32_t earlier;
    std::uint32_t later;
  };

  // Per transfer, the access during which it was last added.
  std::vector<std::uint64_t> seen_;
  std::uint64_t stamp_ = 0;
  std::uint32_t later_ = 0;
  std::vector<Edge> edges_;
};

// The index of `value` in the ascending `values`, which hold it. Without a
// branch per step: the steps go either way about equally often, and
// mispredicting them cost more than the search itself.
std::size_t position_of(std::span<const std::uint64_t> values, std::uint64_t value) {
  QEL_ASSERT(!values.empty(), "a position is looked up among some values");
  const std::uint64_t* base = values.data();
  std::size_t length = values.size();
  while (length > 1) {
    const std::size_t half = length / 2;
    // A mask rather than a conditional, which the compiler turns back into
    // a branch.
    const std::size_t below = base[half - 1] < value ? 1 : 0;
    base += half & (std::size_t{0} - below);
    length -= half;
  }
  const std::size_t at = static_cast<std::size_t>(base - values.data()) + (*base < value ? 1 : 0);
  QEL_ASSERT(at < values.size() && values[at] == value, "the value is among the values");
  return at;
}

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

  for (const TransferAccess& access : accesses) {
    const std::size_t s = position_of(boundaries, access.start);
    const std::size_t e = position_of(boundaries, access.end);
    const std::size_t t = access.transfer;
    edges.begin_access(t);
    for (std::size_t k = s; k < e; ++k) {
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
  problem.successors.resize(transfers.size());
  problem.endpoint_work.assign(tile_count, 0);

  // An edge found on several tiles or intervals counts once.
  {
    const auto per_tile = accesses_per_tile(transfers, tile_count);
    std::vector<std::uint64_t> boundaries;
    std::vector<AccessFrontier> frontiers;
    EdgeCollector collector(transfers.size());
    for (std::size_t tile = 0; tile < tile_count; ++tile) {
      const std::span<const TransferAccess> accesses = per_tile.of(tile);
      if (!accesses.empty()) tile_dependencies(accesses, boundaries, frontiers, collector);
    }
    problem.predecessors = std::move(collector).predecessors();
  }
  // Later transfers visited in ascending order give ascending successor
  // lists; each list is sized once from its count.
  {
    std::vector<std::size_t> successor_count(transfers.size(), 0);
    for (const std::vector<std::size_t>& list : problem.predecessors) {
      for (const std::size_t j : list) ++successor_count[j];
    }
    for (std::size_t j = 0; j < transfers.size(); ++j) {
      problem.successors[j].reserve(successor_count[j]);
    }
  }
  for (std::size_t k = 0; k < transfers.size(); ++k) {
    for (const std::size_t j : problem.predecessors[k]) problem.successors[j].push_back(k);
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
