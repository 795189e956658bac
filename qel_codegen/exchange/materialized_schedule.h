#pragma once

// Placement of an order of pending transfers into one phase program builder,
// with the scheduler's own bookkeeping: port clocks, memory histories that
// keep sends and receives of one memory element apart in time, per-tile
// activities and per-transfer placements.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "qel_codegen/exchange/hazards/memory_history.h"
#include "qel_codegen/exchange/lowering_error.h"
#include "qel_codegen/exchange/pending_transfer.h"
#include "qel_codegen/exchange/phase_to_place.h"
#include "qel_codegen/exchange/port_clocks.h"
#include "qel_codegen/exchange/scheduling_problem.h"
#include "qel_codegen/exchange/snapshot.h"
#include "qel_exchange/instruction_word.h"
#include "qel_exchange/phase_program_builder.h"
#include "qel_exchange/topology.h"

namespace qel_codegen::exchange {

// Per tile: send windows recorded on its source memory elements (reads) and
// receive windows recorded on its destination memory elements (writes).
struct TileMemorySchedule {
  hazards::MemoryHistory reads;
  hazards::MemoryHistory writes;
};

struct TransferPlacement {
  // The transfer that last used the anchor tile's port.
  std::optional<std::size_t> previous;
  // The transfer's send start.
  std::uint32_t start = 0;
  // Completion: the latest of its send end and all its payload ends; the
  // ready time that its memory successors inherit.
  std::uint32_t end = 0;
  // Logical tile whose port clock bounded the placement.
  std::uint16_t anchor = 0;

  bool operator==(const TransferPlacement&) const = default;
};

// Last users of a tile's ports within one materialization.
struct TilePortOwners {
  // Last transfer that used the send port, as source or as partner tile.
  std::optional<std::size_t> last_send;
  // Last transfer that had the tile among its destinations.
  std::optional<std::size_t> last_receive;

  bool operator==(const TilePortOwners&) const = default;
};

enum class ExchangeActivityKind : std::uint8_t {
  Send = 0,
  Receive = 1,
  PartnerBusy = 2,
};

// "Send", "Receive" or "PartnerBusy".
std::string debug(ExchangeActivityKind kind);

// What one transfer did on one tile; start <= bus_end <= end.
struct ExchangeActivity {
  std::uint32_t transfer = 0;
  std::uint32_t start = 0;
  // End of the port (bus) occupancy.
  std::uint32_t bus_end = 0;
  // End of the memory window.
  std::uint32_t end = 0;
  // First source address for Send and PartnerBusy, destination address for
  // Receive.
  std::uint32_t address = 0;
  std::uint32_t words = 0;
  std::uint16_t receivers = 0;
  ExchangeActivityKind kind = ExchangeActivityKind::Send;
  ExchangeItemWidth width = ExchangeItemWidth::Word32;

  bool operator==(const ExchangeActivity&) const = default;
};

std::string debug(const ExchangeActivity& activity);

struct MaterializedSchedule {
  qel_exchange::PhaseProgramBuilder builder;
  // Per tile: when its ports were last released by a placed transfer.
  std::vector<PortClocks> port_free;
  std::vector<TileMemorySchedule> memory;
  // Per tile, in placement order until finish_horizon sorts them by start.
  std::vector<std::vector<ExchangeActivity>> activities;
  // Transfer indices in placement order.
  std::vector<std::size_t> order;
  // Per transfer, absent until placed.
  std::vector<std::optional<TransferPlacement>> placements;
  // Cycle count of the phase; 0 until finish_horizon.
  std::uint32_t horizon = 0;
  // The programs of the encodability check that ended the materialization,
  // when the caller keeps them for the run. They stay true only while
  // nothing more is placed, so append drops them.
  std::optional<qel_exchange::PhasePrograms> checked_programs;

  // Empty schedule for the phase, its builder carrying the validation work
  // budget sized from every tile's sends and receives. Every tile the
  // transfers name must be below tile_count.
  static MaterializedSchedule create(std::uint16_t tile_count,
                                     std::span<const PendingTransfer> transfers);

  // Places transfer `index` no earlier than `ready`, at the earliest offset
  // the builder accepts that keeps every memory element free of a
  // simultaneous send and receive, and returns its completion. With
  // `incremental`, every candidate offset is validated by encoding. Every
  // failure except the transfer-index Overflow leaves the schedule unchanged.
  std::expected<std::uint32_t, ExchangeLoweringError> append(
      const qel_exchange::Topology& topology, std::span<const PendingTransfer> transfers,
      std::span<const std::uint32_t> incoming_bases, std::span<const std::uint64_t> receive_counts,
      std::size_t index, std::uint32_t ready, bool incremental, std::span<TilePortOwners> owners);

  // Delay that a receive window [start, end) of `words` words at `address` on
  // `tile` needs to clear every recorded send window reading one of its
  // memory elements; absent when none overlaps.
  std::optional<std::uint32_t> memory_safe_transfer_offset(std::uint16_t tile,
                                                           std::uint32_t address,
                                                           std::uint32_t words, std::uint32_t start,
                                                           std::uint32_t end) const;

  // Sets the horizon to the builder's event cycles and sorts every tile's
  // activities stably by start.
  void finish_horizon();
};

// The validation work budget for a phase of these transfers: at least 2^29.
std::uint64_t validation_budget(std::uint16_t tile_count,
                                std::span<const PendingTransfer> transfers);

// Places a whole topological order of the problem's transfers, sets the
// horizon and checks that every tile program encodes.
std::expected<MaterializedSchedule, ExchangeLoweringError> materialize_schedule_order(
    const PhaseToPlace& phase, std::span<const std::size_t> order, bool incremental);
std::expected<MaterializedSchedule, ExchangeLoweringError> materialize_schedule_order(
    const qel_exchange::Topology& topology, const SchedulingProblem& problem,
    std::span<const std::uint32_t> incoming_bases, std::span<const std::uint64_t> receive_counts,
    std::span<const std::size_t> order, bool incremental);

// The same, keeping the checked programs in `checked_programs`, so that a
// schedule that goes straight into its run is not finished a second time.
std::expected<MaterializedSchedule, ExchangeLoweringError> materialize_checked_schedule_order(
    const PhaseToPlace& phase, std::span<const std::size_t> order, bool incremental);

// materialize_checked_schedule_order without validation and, only when its
// check fails on SENDPICP alignment, once more with every placement
// validated; the result of the last attempt. The validated attempt follows
// the searches of the first wherever its tiles have not diverged from it,
// which changes nothing but the work.
std::expected<MaterializedSchedule, ExchangeLoweringError> materialize_schedule_order_with_retry(
    const PhaseToPlace& phase, std::span<const std::size_t> order);

}  // namespace qel_codegen::exchange
