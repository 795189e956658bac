#pragma once

// A repair order for a placed schedule: the transfers near its critical path
// are favoured in a replay of the whole phase as a list schedule over a
// simple port model (one send and one receive clock per tile, a transfer
// holding its ports for its item count).

#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "qel_codegen/exchange/materialized_schedule.h"
#include "qel_codegen/exchange/pending_transfer.h"
#include "qel_codegen/exchange/port_clocks.h"
#include "qel_codegen/exchange/scheduling_problem.h"

namespace qel_codegen::exchange::order {

// Priority of a ready transfer in the replay; the greater record is the
// better one. Fields are compared in declaration order: smaller
// `local_bucket`, smaller `ready`, smaller `bucket`, more `continuations`,
// `near_critical` first, more `endpoint_work`, smaller `position`, smaller
// `index`.
struct RepairReady {
  // The position bucket in local mode, 0 in broader mode.
  std::uint64_t local_bucket = 0;
  // Earliest cycle at which every port of the transfer is free.
  std::uint32_t ready = 0;
  // Position in the current order divided by the bucket width.
  std::uint64_t bucket = 0;
  // Destinations whose address continues the last received range of their
  // tile.
  std::uint64_t continuations = 0;
  bool near_critical = false;
  // Remaining endpoint work summed over the transfer's tiles.
  std::uint64_t endpoint_work = 0;
  std::uint64_t position = 0;
  std::uint64_t index = 0;

  friend std::strong_ordering operator<=>(const RepairReady& a, const RepairReady& b);
  friend bool operator==(const RepairReady&, const RepairReady&) = default;
};

// The transfers of the current schedule's critical path, and those near it
// on some tile.
struct CriticalNeighborhood {
  std::vector<bool> critical;
  std::vector<bool> near_critical;
};

// The critical path follows the placements' `previous` links back from the
// transfer that completes last (the larger index on equal ends). On every
// tile's list of transfers (in current order) each critical transfer marks
// the transfers within the integer square root of the list's length as near.
CriticalNeighborhood critical_neighborhood(const SchedulingProblem& problem,
                                           const MaterializedSchedule& schedule);

// The replay's view of the phase, shared by every priority computation.
struct RepairTables {
  // Per tile, as the replay of the order has advanced them.
  std::vector<PortClocks> port_clocks;
  // Per tile, the byte address just past its last received range.
  std::vector<std::optional<std::uint32_t>> continuations;
  // Per tile.
  std::vector<std::uint64_t> remaining_work;
  // Per transfer, its index in the current order.
  std::vector<std::uint64_t> positions;
  // Not 0.
  std::uint64_t bucket_width = 1;
  std::vector<bool> near_critical;
};

// The record of transfer `t` against the tables, with `local_bucket` equal
// to `bucket` (broader mode zeroes it).
RepairReady repair_ready(std::size_t t, std::span<const PendingTransfer> transfers,
                         const RepairTables& tables);

// The record of a waiting transfer that never changes: buckets from its
// position, its own `near_critical`, `position` and `index`, the rest 0.
RepairReady repair_static_key(std::size_t t, const RepairTables& tables);

// Transfers that share a source tile, a partner tile and the set of
// destination tiles, hence their ports.
struct RepairGroup {
  // Static keys of the ready transfers not yet ordered; the greatest is the
  // representative.
  std::set<RepairReady> ready;
  // (destination tile, address) -> the group's transfers with such a
  // destination, by (position bucket, index).
  std::map<std::pair<std::uint16_t, std::uint32_t>,
           std::vector<std::pair<std::uint64_t, std::size_t>>>
      by_destination;
  // Raised each time the group's best is pushed again after a change.
  std::uint64_t stamp = 0;

  // The representative's record, or that of a ready transfer of the same
  // bucket that continues a received range of one of the representative's
  // destination tiles when it is better; none without a ready transfer.
  std::optional<RepairReady> best(std::span<const PendingTransfer> transfers,
                                  const RepairTables& tables, bool local) const;
};

// A topological order of the problem that repairs the schedule around its
// critical path: a copy of the current order when there is nothing to
// repair (fewer than 2 transfers or near-critical transfers, an end cycle
// beyond 32 bits, a transfer of more than 0x3FFFFFFF words); absent only
// when broader mode (`local` false) runs out of its budget of
// max(8n, 65536) heap pops. Local mode ranks the position bucket first and
// has no budget.
std::optional<std::vector<std::size_t>> critical_neighborhood_order(
    const SchedulingProblem& problem, const MaterializedSchedule& schedule, bool local);

}  // namespace qel_codegen::exchange::order
