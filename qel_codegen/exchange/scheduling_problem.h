#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "qel_codegen/exchange/pending_transfer.h"

namespace qel_codegen::exchange {

// The phase as the orderings and materialization see it: the pending
// transfers, the memory dependency graph between them and the item load of
// every tile.
//
// The graph keeps the memory contents that the transfer order implies: a
// transfer that reads bytes an earlier one writes, or writes bytes an
// earlier one reads or writes, comes after it. j is a predecessor of k
// exactly when k is a successor of j, and then j < k.
struct SchedulingProblem {
  // Per transfer, the transfers that must come before it; ascending, each
  // once.
  std::vector<std::vector<std::size_t>> predecessors;
  // Per transfer, the transfers that must come after it; ascending, each
  // once.
  std::vector<std::vector<std::size_t>> successors;
  // Per tile, the summed item counts of the transfers that touch it as
  // source, partner or destination (a tile named twice counts twice).
  std::vector<std::uint64_t> endpoint_work;
  // Borrowed: the caller keeps the transfers alive for the life of the
  // problem.
  std::span<const PendingTransfer> transfers;
  std::uint16_t tile_count = 0;

  // Every tile that a transfer names must be below `tile_count` (asserted).
  static SchedulingProblem create(std::span<const PendingTransfer> transfers,
                                  std::uint16_t tile_count);
};

}  // namespace qel_codegen::exchange
