/*
 * Turns a placed candidate into the final record of a phase, and computes from the transfers a
 * floor on the phase's length. The run is assembled only after the tile programs exist and their
 * length agrees with the candidate's horizon; the large lists are then moved over, not copied. The
 * floor is computed separately, and reaches the run as a figure in the candidate.
 */
#include "qel_codegen/exchange/schedule_run.h"

#include <fmt/format.h>
#include <algorithm>
#include <limits>
#include <utility>

#include "qel_exchange/instruction_word.h"
#include "qel_support/assert.h"
#include "qel_support/checked.h"

namespace qel_codegen::exchange {

std::expected<ExchangeScheduleRun, ExchangeLoweringError> finish_exchange_run(
    std::uint16_t tile_count, std::uint32_t phase, std::vector<std::uint32_t> incoming_bases,
    ScheduleCandidate candidate) {
  // The materialization finished the builder once as an encodability test.
  // Where it kept those programs, nothing was placed since (placing drops
  // them), and a finish depends on the committed tiles alone, so finishing
  // again would give them once more.
  auto finished = candidate.schedule.checked_programs
                      ? std::expected<qel_exchange::PhasePrograms, qel_exchange::ExchangeError>(
                            std::move(*candidate.schedule.checked_programs))
                      : candidate.schedule.builder.finish();
  if (!finished) return std::unexpected(ExchangeLoweringError::exchange(finished.error()));
  qel_exchange::PhasePrograms& programs = *finished;

  // The horizon is what trials were compared by, so a disagreement with the encoded programs is
  // reported before any of the run is built.
  if (programs.event_cycles != candidate.schedule.horizon) {
    return std::unexpected(ExchangeLoweringError::invariant(
        fmt::format("phase {} row horizon {} differs from scheduled horizon {}", phase,
                    programs.event_cycles, candidate.schedule.horizon)));
  }

  ExchangeScheduleRun run;
  run.active.reserve(programs.programs.size());
  run.programs.reserve(programs.programs.size());
  for (std::optional<std::vector<std::uint32_t>>& program : programs.programs) {
    // The builder leaves out the program of every tile whose horizon is 0.
    run.active.push_back(program.has_value());
    // An idle tile still gets an entry, which keeps the list indexable by tile.
    run.programs.push_back(program ? std::move(*program)
                                   : std::vector<std::uint32_t>{qel_exchange::kEndWord});
  }
  run.incoming_bases = std::move(incoming_bases);
  run.tile_horizons = std::move(programs.tile_horizons);
  run.activities = std::move(candidate.schedule.activities);
  // One empty list and, below, one empty optional per tile.
  run.repeat_patches.resize(tile_count);
  run.outgoing_bases.resize(tile_count);
  run.phase = phase;
  run.horizon = candidate.schedule.horizon;
  run.repairs = candidate.repairs;
  run.initial_cycles = candidate.initial_cycles;
  run.lower_bound = candidate.lower_bound;
  run.reused = candidate.label == "reused";
  return run;
}

std::uint32_t endpoint_work_lower_bound(std::span<const PendingTransfer> transfers,
                                        std::uint16_t tile_count) {
  using qel_support::saturating_add;
  // Sending and receiving are tallied apart because they may overlap in time: a tile that sends 10
  // items and receives 8 contributes 10, not 18.
  std::vector<std::uint64_t> send_work(tile_count, 0);
  std::vector<std::uint64_t> receive_work(tile_count, 0);
  for (const PendingTransfer& t : transfers) {
    const std::uint64_t items = t.work_items();
    QEL_ASSERT(t.source < tile_count, "lower-bound source is below the tile count");
    // Saturating, since a wrapped sum would turn a huge load into a small bound.
    send_work[t.source] = saturating_add(send_work[t.source], items);
    if (t.paired) {
      QEL_ASSERT(*t.paired < tile_count, "lower-bound partner is below the tile count");
      send_work[*t.paired] = saturating_add(send_work[*t.paired], items);
    }
    // The source is charged once however many tiles listen, but each destination in full: 8 items
    // from tile 0 to tiles 1 and 2 count 8 on each of the three.
    for (const auto& [tile, address] : t.destinations) {
      QEL_ASSERT(tile < tile_count, "lower-bound destination is below the tile count");
      receive_work[tile] = saturating_add(receive_work[tile], items);
    }
  }
  std::uint64_t bound = 0;
  for (std::size_t tile = 0; tile < tile_count; ++tile) {
    bound = std::max({bound, send_work[tile], receive_work[tile]});
  }
  // Clamped before narrowing, as a bare cast would turn 2^32 + 5 into 5.
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(bound, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace qel_codegen::exchange
