#pragma once

// An order of a phase of point-to-point transfers in waves: each wave is a
// maximum matching between source and destination tiles over the ready
// transfers, so that no two transfers of a wave share a port; wherever
// transfers compete, the one earlier in the current schedule wins.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "qel_codegen/exchange/materialized_schedule.h"
#include "qel_codegen/exchange/pending_transfer.h"
#include "qel_codegen/exchange/scheduling_problem.h"

namespace qel_codegen::exchange::order {

// Layer of a source tile that the current search has not reached.
inline constexpr std::uint64_t kUnreachedLayer = ~std::uint64_t{0};

// A topological order of the problem in matching waves, built from the
// schedule's order. Absent when the phase has fewer than 2 transfers, a
// transfer with other than one destination, a port so much busier than the
// others (more than twice the transfers per matched tile) that waves would
// mostly hold one transfer, a transfer without a valid item count, or a
// wave that comes out empty.
std::optional<std::vector<std::size_t>> point_to_point_matching_wave_order(
    const SchedulingProblem& problem, const MaterializedSchedule& schedule);

// One depth-first augmenting-path search from the unmatched source tile `u`
// over its candidate transfers (candidates[u], in order), following only
// sources one layer deeper. Updates the matching and, on failure, marks `u`
// unreached.
bool augment_ready_matching(std::uint16_t u, std::span<const PendingTransfer> transfers,
                            const std::vector<std::vector<std::size_t>>& candidates,
                            std::vector<std::optional<std::size_t>>& source_match,
                            std::vector<std::optional<std::uint16_t>>& destination_match,
                            std::vector<std::uint64_t>& layer);

}  // namespace qel_codegen::exchange::order
