#pragma once

// The per-phase builder of tile programs: one schedule per tile, the search
// for the earliest offset at which a transfer fits, the commit of a
// transfer and the final encoding and check of every tile program.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "qel_exchange/error.h"
#include "qel_exchange/plan_rows.h"
#include "qel_exchange/receive_window.h"
#include "qel_exchange/row_timing.h"
#include "qel_exchange/tile_program_schedule.h"

namespace qel_exchange {

// A staged copy of one touched tile's schedule.
struct StagedTile {
  std::uint16_t tile = 0;
  TileProgramSchedule schedule;
};

// Staged copies of the touched tile schedules: the sender first, then every
// receiver that is not the sender, in receiver order. Owns its copies (which
// share chunks with the committed schedules).
using StagedTiles = std::vector<StagedTile>;

// One transfer as the builder is asked to place it. It borrows what it
// names; the offset travels beside it, as it is what a search finds and
// what staging, timing and commit are given.
struct TransferRequest {
  std::uint16_t sender = 0;
  // Tiles that take part in the send without rows of their own (the
  // partner of a paired send); staging and timing ignore them.
  std::span<const std::uint16_t> extra_tiles;
  // By position with the prepared transfer's `receive_rows`.
  std::span<const std::uint16_t> receivers;
  const PreparedTransfer& prepared;
  std::uint32_t payload = 0;  // the transfer's item count
};

// A request that a validating search proved encodable, with the tile copies
// that validating it produced (each with its encoding cache filled).
struct StagedTransfer {
  std::vector<std::uint16_t> receivers;
  MulticastPlan plan;  // a copy of the request's rows
  StagedTiles tiles;
  std::uint32_t offset = 0;
  std::uint32_t payload = 0;
  std::uint16_t sender = 0;

  // Two requests are identical when sender, receiver list, every word of
  // the plan rows (and their number), offset and payload agree. Extra tiles
  // and derived cycles take no part: the cycles follow from the rows.
  bool matches(const TransferRequest& request, std::uint32_t request_offset) const;
};

// The cycles of one transfer placed at an offset; the lists have one entry
// per receiver, in receiver order.
struct PhaseTransferTiming {
  std::vector<std::uint32_t> pointer_cycles;
  std::vector<std::uint32_t> payload_ends;
  std::vector<std::uint32_t> window_ends;
  std::uint32_t send_start = 0;
  std::uint32_t send_end = 0;
  std::uint32_t sender_end = 0;
  std::uint32_t end = 0;  // max(sender_end, every window end)

  friend bool operator==(const PhaseTransferTiming&, const PhaseTransferTiming&) = default;
};

// The finished phase: one entry per tile.
struct PhasePrograms {
  // Absent for a tile whose horizon is 0; otherwise ends with the end word.
  std::vector<std::optional<std::vector<std::uint32_t>>> programs;
  std::vector<std::uint32_t> tile_horizons;
  std::uint32_t event_cycles = 0;  // the largest horizon, 0 without tiles

  friend bool operator==(const PhasePrograms&, const PhasePrograms&) = default;
};

// Tile arguments are logical tiles below the builder's tile count.
// `receivers` correspond by position to the prepared transfer's
// `receive_rows`; `extra_tiles` take part in the send without rows of their
// own (the partner of a paired send); `payload` is the transfer's item count.
//
// Committed schedules change only when `append_transfer_at` succeeds, all
// together; every other call leaves them as they were (apart from filling
// their encoding caches).
class PhaseProgramBuilder {
 public:
  // `tile_count` empty schedules, nothing staged, no budget.
  explicit PhaseProgramBuilder(std::uint16_t tile_count);
  static PhaseProgramBuilder create(std::uint16_t tile_count) {
    return PhaseProgramBuilder(tile_count);
  }

  // Attaches a new shared counter holding `budget` units of validation work,
  // releasing any earlier one.
  PhaseProgramBuilder with_validation_budget(std::uint64_t budget) &&;

  // The earliest offset >= min_offset at which the transfer fits the
  // committed tiles and at which the touched tiles still encode. Charges
  // the validation budget (unless the request is the staged one) and keeps
  // the validated copies as the staged candidate.
  std::expected<std::uint32_t, ExchangeError> earliest_transfer_offset(
      std::uint16_t sender, std::span<const std::uint16_t> extra_tiles,
      std::span<const std::uint16_t> receivers, const PreparedTransfer& prepared,
      std::uint32_t payload, std::uint32_t min_offset);

  // The same search without encoding: never charges the budget and never
  // touches the staged candidate; `finish` finds out whether the tiles
  // encode.
  std::expected<std::uint32_t, ExchangeError> earliest_transfer_offset_deferred(
      std::uint16_t sender, std::span<const std::uint16_t> extra_tiles,
      std::span<const std::uint16_t> receivers, const PreparedTransfer& prepared,
      std::uint32_t payload, std::uint32_t min_offset);

  // The transfer staged at `offset` on copies of the touched tiles; with
  // `encode` every copy is encoded after its change. Fills encoding caches
  // of committed tiles at most.
  std::expected<StagedTiles, ExchangeError> prepare_transfer_at(
      std::uint16_t sender, std::span<const std::uint16_t> receivers,
      const PreparedTransfer& prepared, std::uint32_t offset, std::uint32_t payload,
      bool encode) const;

  // The transfer's cycles at `offset`, each receiver timed against its
  // committed tile alone. Changes nothing.
  std::expected<PhaseTransferTiming, ExchangeError> transfer_timing_at(
      std::uint16_t sender, std::span<const std::uint16_t> receivers,
      const PreparedTransfer& prepared, std::uint32_t offset, std::uint32_t payload) const;
  // The same timing written into `timing`, whose lists keep their storage
  // from one candidate offset to the next; on an error its content is
  // unspecified.
  std::expected<void, ExchangeError> transfer_timing_into(std::uint16_t sender,
                                                          std::span<const std::uint16_t> receivers,
                                                          const PreparedTransfer& prepared,
                                                          std::uint32_t offset,
                                                          std::uint32_t payload,
                                                          PhaseTransferTiming& timing) const;

  // Commits the transfer at `offset` and returns the timing that
  // `transfer_timing_at` gave before the commit. Reuses the staged copies
  // when the request is the staged one. Empties the staged candidate once
  // the timing is known, whether or not the commit succeeds.
  std::expected<PhaseTransferTiming, ExchangeError> append_transfer_at(
      std::uint16_t sender, std::span<const std::uint16_t> extra_tiles,
      std::span<const std::uint16_t> receivers, const PreparedTransfer& prepared,
      std::uint32_t offset, std::uint32_t payload);

  // The largest tile horizon, 0 without tiles.
  std::uint32_t event_cycles() const;

  // Encodes and checks every tile program; the first failing tile decides
  // the error. May be called any number of times.
  std::expected<PhasePrograms, ExchangeError> finish() const;

  const std::vector<TileProgramSchedule>& tiles() const { return tiles_; }
  const std::optional<StagedTransfer>& staged() const { return staged_; }
  // Remaining validation work; null means unlimited.
  const std::shared_ptr<std::atomic<std::uint64_t>>& validation_budget() const {
    return validation_budget_;
  }

 private:
  // One receiver's window and last-receive record, checked against its
  // committed tile.
  struct PlannedReceive {
    ScheduledReceiverWindow window;
    LastReceiveState record;
  };
  // Everything staging a transfer checks, computed from the committed tiles
  // before any change: the send's cycles and row index, and the receivers in
  // order up to the first whose checks fail.
  struct TransferPlan {
    std::vector<PlannedReceive> receives;
    // The error of receiver receives.size(), if any.
    std::optional<ExchangeError> receiver_error;
    // Whether that receiver's tile was in range and not a duplicate.
    bool receiver_error_read_tile = false;
    std::uint64_t row_index = 0;
    std::uint32_t send_start = 0;
    std::uint32_t send_end = 0;
    std::uint32_t sender_end = 0;
  };

  // The public operations above, on the request they were given.
  std::expected<std::uint32_t, ExchangeError> earliest_transfer_offset_impl(
      const TransferRequest& request, std::uint32_t min_offset, bool validate);
  std::expected<StagedTiles, ExchangeError> prepare_transfer_at(const TransferRequest& request,
                                                                std::uint32_t offset,
                                                                bool encode) const;
  std::expected<void, ExchangeError> transfer_timing_into(const TransferRequest& request,
                                                          std::uint32_t offset,
                                                          PhaseTransferTiming& timing) const;
  std::expected<PhaseTransferTiming, ExchangeError> append_transfer_at(
      const TransferRequest& request, std::uint32_t offset);

  // The sender's errors fail the plan; a receiver's error is kept in it, as
  // staging reports it only once the receivers before it are staged. Written
  // into `plan`, whose receive list keeps its storage from one call to the
  // next; on an error its content is unspecified.
  std::expected<void, ExchangeError> plan_transfer_at(const TransferRequest& request,
                                                      std::uint32_t offset,
                                                      TransferPlan& plan) const;
  // One receiver's window checked against its committed tile `t`.
  static std::expected<PlannedReceive, ExchangeError> plan_receive(const TileProgramSchedule& t,
                                                                   const ReceiveRowTiming& row,
                                                                   std::uint32_t offset,
                                                                   std::uint32_t payload);
  static void apply_send(TileProgramSchedule& s, const PreparedTransfer& prepared,
                         const TransferPlan& plan);
  static void apply_receive(TileProgramSchedule& t, const ReceiveRowTiming& row,
                            const PlannedReceive& planned);
  // Commits the copies of a staged candidate, with the extra tiles raised;
  // the copies are moved out (or left unchanged when the commit fails).
  std::expected<void, ExchangeError> commit_staged(StagedTiles& staged,
                                                   const TransferRequest& request,
                                                   std::uint32_t sender_end);
  // Commits the request on the committed tiles themselves, all checks first.
  std::expected<void, ExchangeError> commit_in_place(const TransferRequest& request,
                                                     std::uint32_t offset,
                                                     std::uint32_t sender_end);
  std::expected<void, ExchangeError> check_extra_tiles(const TransferRequest& request) const;
  // Drops the staged candidate, its tile copies at once, and keeps its lists
  // as storage for the next one.
  void release_staged();
  static void raise_extra_tile(TileProgramSchedule& schedule, std::uint32_t sender_end);

  // One pass of the search from m: the offset at which sender, extra tiles
  // and receivers are all satisfied in turn (equal to m when nothing moved).
  std::expected<std::uint32_t, ExchangeError> search_pass(const TransferRequest& request,
                                                          std::uint32_t m) const;

  // Whether the touched tiles encode with the transfer staged at `offset`;
  // false only for the SENDPICP alignment failure, which a later offset may
  // avoid.
  std::expected<bool, ExchangeError> transfer_is_encodable_at(const TransferRequest& request,
                                                              std::uint32_t offset);
  // Takes the work of validating the request from the budget, all or
  // nothing.
  std::expected<void, ExchangeError> charge_validation(const TransferRequest& request);

  // Storage that the searches and timings reuse from one call to the next,
  // so that trying an offset allocates nothing. It holds no state: a copy of
  // the builder starts with its own, empty.
  struct Scratch {
    ScheduledReceiverWindow window;
    TransferPlan plan;
    // The lists of the last staged candidate, emptied of its tile copies.
    StagedTransfer spare;

    Scratch() = default;
    Scratch(const Scratch&) {}
    Scratch& operator=(const Scratch&) { return *this; }
  };

  std::vector<TileProgramSchedule> tiles_;
  std::optional<StagedTransfer> staged_;
  std::shared_ptr<std::atomic<std::uint64_t>> validation_budget_;
  mutable Scratch scratch_;
};

}  // namespace qel_exchange
