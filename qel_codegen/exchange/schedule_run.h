#pragma once

// The result of scheduling one exchange phase, and the step that turns a
// strategy's placed schedule into it.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "qel_codegen/exchange/lowering_error.h"
#include "qel_codegen/exchange/materialized_schedule.h"
#include "qel_codegen/exchange/pending_transfer.h"

namespace qel_codegen::exchange {

// A placed schedule with the figures of the strategy that produced it.
struct ScheduleCandidate {
  MaterializedSchedule schedule;
  // "compact-streams", "full-duplex", "matching-waves" or
  // "critical-neighborhood"; always a static text.
  std::string_view label;
  std::uint64_t repairs = 0;
  // Horizon of the strategy's first schedule, before any improvement.
  std::uint32_t initial_cycles = 0;
  std::uint32_t lower_bound = 0;
};

// Repeat-relocation patch of a tile program. Runs of a standalone phase never
// hold one; the type exists so that a run can say so.
struct ExchangeRowPatch {
  std::uint32_t row = 0;
  std::vector<std::uint32_t> words;

  bool operator==(const ExchangeRowPatch&) const = default;
};

// Outgoing base of a tile in a relocated phase; likewise never present in a
// standalone run.
struct ExchangeOutgoingBase {
  std::uint32_t address = 0;

  bool operator==(const ExchangeOutgoingBase&) const = default;
};

// One scheduled phase. The first seven lists have one entry per logical tile.
struct ExchangeScheduleRun {
  // False for an idle tile (horizon 0).
  std::vector<bool> active;
  // Every tile's program; an idle tile holds the single end word.
  std::vector<std::vector<std::uint32_t>> programs;
  std::vector<std::uint32_t> incoming_bases;
  std::vector<std::uint32_t> tile_horizons;
  // Stably sorted by start cycle.
  std::vector<std::vector<ExchangeActivity>> activities;
  std::vector<std::vector<ExchangeRowPatch>> repeat_patches;
  std::vector<std::optional<ExchangeOutgoingBase>> outgoing_bases;
  std::uint32_t phase = 0;
  // Largest tile horizon; 0 without tiles or transfers.
  std::uint32_t horizon = 0;
  std::uint64_t repairs = 0;
  std::uint32_t initial_cycles = 0;
  std::uint32_t lower_bound = 0;
  bool reused = false;

  bool operator==(const ExchangeScheduleRun&) const = default;
};

// Finishes the candidate's builder for the programs and assembles the run.
// The candidate and the incoming bases are consumed on either outcome.
std::expected<ExchangeScheduleRun, ExchangeLoweringError> finish_exchange_run(
    std::uint16_t tile_count, std::uint32_t phase, std::vector<std::uint32_t> incoming_bases,
    ScheduleCandidate candidate);

// The busiest endpoint port of the phase in items (sends counted on the
// source and on a paired source's partner), saturated to u32.
std::uint32_t endpoint_work_lower_bound(std::span<const PendingTransfer> transfers,
                                        std::uint16_t tile_count);

}  // namespace qel_codegen::exchange
