/*
 * Checks an exchange run against its schedule problem and returns the first violation found, or
 * success. Whole-run checks come first, because the per-tile loop indexes the run's vectors by
 * tile and needs the partner set. That loop decodes a tile's program, ties its activities to
 * transfers, counts them in a tally, then looks for conflicts among them. The tally is read only
 * after the last tile, since one transfer's activities spread over several tiles. When a run
 * breaks several rules, the order of the checks decides which error is returned, so reordering
 * them changes the result.
 */
#pragma once

// The run validation stated directly, one check after another; kept as the
// oracle of the differential test that holds the validation against it. Its
// receive matching and counting are the earlier per-transfer form: a scan of
// a transfer's destinations, or a sorted index of them for wide multicasts,
// and one count per destination of each transfer.

#include <algorithm>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "qel_codegen/exchange/lowering_error.h"
#include "qel_codegen/exchange/memory_element.h"
#include "qel_codegen/exchange/schedule_run.h"
#include "qel_codegen/exchange/snapshot.h"
#include "qel_exchange/diagnostic.h"
#include "qel_exchange/topology.h"

namespace qel_codegen::exchange::reference {

namespace validation {

// Largest destination count still searched by a plain scan: 16 destinations are scanned, 17 get an
// index.
constexpr std::size_t kScannedDestinations = 16;

using DestinationIndex = std::vector<std::tuple<std::uint16_t, std::uint32_t, std::size_t>>;

// The position is the last tuple field, so equal (tile, address) pairs sort by their place in the
// transfer and the earliest one comes first.
inline DestinationIndex index_destinations(
    const std::vector<ExchangeScheduleDestination>& destinations) {
  DestinationIndex index;
  index.reserve(destinations.size());
  for (std::size_t k = 0; k < destinations.size(); ++k) {
    index.emplace_back(destinations[k].tile, destinations[k].address, k);
  }
  std::sort(index.begin(), index.end());
  return index;
}

// Both paths return the lowest matching position, so the choice between scan and index does not
// affect the result. An empty index selects the scan.
inline std::optional<std::size_t> matching_destination(
    const std::vector<ExchangeScheduleDestination>& destinations, const DestinationIndex& index,
    std::uint32_t tile, std::uint32_t address) {
  if (index.empty()) {
    for (std::size_t k = 0; k < destinations.size(); ++k) {
      if (destinations[k].tile == tile && destinations[k].address == address) return k;
    }
    return std::nullopt;
  }
  // Indexed tiles are 16 bits wide, so a larger number cannot match; the cast below would turn
  // 65539 into 3.
  if (tile > std::numeric_limits<std::uint16_t>::max()) return std::nullopt;
  // Position 0 is the smallest possible third field, so the lower bound lands on the first entry
  // of this tile and address if there is one. Otherwise it lands on a later entry or the end,
  // which the next test rejects.
  const auto key = std::tuple(static_cast<std::uint16_t>(tile), address, std::size_t{0});
  const auto found = std::lower_bound(index.begin(), index.end(), key);
  if (found == index.end() || std::get<0>(*found) != tile || std::get<1>(*found) != address) {
    return std::nullopt;
  }
  return std::get<2>(*found);
}

// Activity counts for a whole run, indexed by transfer; receives are split further by destination
// position. The vectors are sized once here, so a transfer index must be range-checked before it
// is used on them.
struct Tally {
  explicit Tally(const std::vector<ExchangeScheduleTransfer>& transfers)
      : sends(transfers.size(), 0),
        partner_busy(transfers.size(), 0),
        receives(transfers.size()),
        destination_index(transfers.size()) {
    for (std::size_t i = 0; i < transfers.size(); ++i) {
      receives[i].assign(transfers[i].destinations.size(), 0);
    }
  }

  std::vector<std::uint64_t> sends;
  std::vector<std::uint64_t> partner_busy;
  std::vector<std::vector<std::uint64_t>> receives;
  // Stays empty until a wide transfer meets its first receive activity, and stays empty for
  // transfers narrow enough to scan.
  std::vector<DestinationIndex> destination_index;
};

// Intervals are half-open: [0,4) and [4,8) do not overlap, [0,5) and [4,8) do. Comparing
// neighbours after sorting is enough as long as no interval ends before it starts, which the cycle
// interval check guarantees for the caller.
inline bool any_overlap(std::vector<std::pair<std::uint32_t, std::uint32_t>> intervals) {
  std::sort(intervals.begin(), intervals.end());
  for (std::size_t i = 1; i < intervals.size(); ++i) {
    if (intervals[i].first < intervals[i - 1].second) return true;
  }
  return false;
}

}  // namespace validation

inline std::expected<void, ExchangeLoweringError> reference_validate_exchange_schedule(
    std::uint16_t tile_count, const ExchangeScheduleProblem& problem,
    const ExchangeScheduleRun& run) {
  using Kind = ExchangeActivityKind;
  const auto fail = [](std::string text) {
    return std::unexpected(ExchangeLoweringError::invariant(std::move(text)));
  };
  const auto wrapped = [](qel_exchange::ExchangeError error) {
    return std::unexpected(ExchangeLoweringError::exchange(std::move(error)));
  };
  const std::uint32_t phase = problem.phase;
  const auto& transfers = problem.transfers;

  // 1. Phase.
  if (run.phase != phase) {
    return fail(fmt::format("phase id {} differs from snapshot phase {}", run.phase, phase));
  }
  // 2. Shape.
  const std::pair<std::size_t, const char*> shapes[] = {
      {run.active.size(), "active"},
      {run.programs.size(), "programs"},
      {run.incoming_bases.size(), "incoming bases"},
      {run.tile_horizons.size(), "tile horizons"},
      {run.activities.size(), "activities"},
      {run.repeat_patches.size(), "repeat patches"},
      {run.outgoing_bases.size(), "outgoing bases"},
  };
  // These lengths must hold before anything below indexes the vectors by tile.
  for (const auto& [length, name] : shapes) {
    if (length != tile_count) {
      return fail(
          fmt::format("phase {} has {} {} entries for {} tiles", phase, length, name, tile_count));
    }
  }
  // 3. Standalone phase.
  for (const auto& patches : run.repeat_patches) {
    if (!patches.empty()) {
      return fail(
          fmt::format("standalone phase {} unexpectedly contains repeat relocation", phase));
    }
  }
  for (const auto& base : run.outgoing_bases) {
    if (base.has_value()) {
      return fail(
          fmt::format("standalone phase {} unexpectedly contains repeat relocation", phase));
    }
  }
  // 4. Horizon.
  std::uint32_t widest = 0;
  // The maximum starts at zero, so a run without tiles must have horizon 0.
  for (const std::uint32_t h : run.tile_horizons) widest = std::max(widest, h);
  if (run.horizon != widest) {
    return fail(fmt::format("phase {} horizon {} differs from maximum tile horizon {}", phase,
                            run.horizon, widest));
  }
  // 5. Counters and partner set.
  const auto preset = qel_exchange::Topology::k410();
  validation::Tally tally(transfers);
  std::set<std::uint16_t> partners;
  // Collected before the tile loop because a partner tile counts as active even when it has no
  // activities of its own.
  for (const auto& transfer : transfers) {
    if (transfer.width != ExchangeItemWidth::Paired64) continue;
    auto partner = preset.paired_logical(transfer.source);
    if (!partner) return wrapped(std::move(partner.error()));
    partners.insert(*partner);
  }
  const auto carries_first_source = [](const ExchangeActivity& a,
                                       const ExchangeScheduleTransfer& transfer) {
    // The emptiness test protects front(); a transfer without source addresses matches no send or
    // partner-busy activity.
    return !transfer.source_addresses.empty() && a.address == transfer.source_addresses.front();
  };

  // 6. Tiles.
  for (std::uint32_t t = 0; t < tile_count; ++t) {
    const auto& activities = run.activities[t];
    const std::uint32_t horizon = run.tile_horizons[t];
    auto decoded = qel_exchange::diagnostic::diagnose_plan_program(run.programs[t]);
    if (!decoded) return wrapped(std::move(decoded.error()));
    if (decoded->end_cycle != horizon) {
      return fail(fmt::format("phase {} tile {} decoded horizon {} differs from {}", phase, t,
                              decoded->end_cycle, horizon));
    }
    // Three things must agree: the active flag, having activities or being a partner, and a
    // nonzero horizon. An idle tile with horizon 5 fails even if its flag is false.
    const bool expected_active =
        !activities.empty() || partners.contains(static_cast<std::uint16_t>(t));
    if (run.active[t] != expected_active || run.active[t] != (horizon != 0)) {
      return fail(fmt::format("phase {} tile {} has inconsistent active state", phase, t));
    }
    for (const auto& a : activities) {
      if (!(a.start <= a.bus_end && a.bus_end <= a.end && a.end <= horizon)) {
        return fail(fmt::format("phase {} tile {} transfer {} has invalid cycle interval", phase, t,
                                a.transfer));
      }
      // Must precede each lookup by a.transfer, both here and in the conflict loops and tally
      // updates further down.
      if (a.transfer >= transfers.size()) {
        return fail(
            fmt::format("phase {} tile {} references missing transfer {}", phase, t, a.transfer));
      }
      const auto& transfer = transfers[a.transfer];
      if (a.words != transfer.words) {
        return fail(
            fmt::format("phase {} tile {} transfer {} has wrong word count", phase, t, a.transfer));
      }
      if (a.kind == Kind::Send) {
        if (transfer.source != t || !carries_first_source(a, transfer)) {
          return fail(fmt::format("phase {} transfer {} has a mismatched send activity", phase,
                                  a.transfer));
        }
        ++tally.sends[a.transfer];
      } else if (a.kind == Kind::Receive) {
        // Held by reference so that an index built for one tile is reused by the transfer's
        // receives on later tiles.
        auto& index = tally.destination_index[a.transfer];
        if (index.empty() && transfer.destinations.size() > validation::kScannedDestinations) {
          index = validation::index_destinations(transfer.destinations);
        }
        const auto found =
            validation::matching_destination(transfer.destinations, index, t, a.address);
        if (!found) {
          return fail(
              fmt::format("phase {} transfer {} has an unexpected receive activity on tile {}",
                          phase, a.transfer, t));
        }
        // If a transfer lists the same tile and address twice, both receives land on the first
        // position, giving counts 2 and 0, and the final count check rejects the run.
        ++tally.receives[a.transfer][*found];
      } else {
        const auto mismatch = fmt::format(
            "phase {} transfer {} has a mismatched partner-busy activity", phase, a.transfer);
        // A Word32 transfer borrows no partner, so a partner-busy activity for it is wrong on
        // whichever tile it appears.
        if (transfer.width == ExchangeItemWidth::Word32) return fail(mismatch);
        auto partner = preset.paired_logical(transfer.source);
        if (!partner) return wrapped(std::move(partner.error()));
        if (*partner != t || !carries_first_source(a, transfer)) return fail(mismatch);
        ++tally.partner_busy[a.transfer];
      }
    }
    // Sends and receives are compared only within their own kind; a send may run alongside a
    // receive, subject to the memory check that follows.
    for (const auto kind : {Kind::Send, Kind::Receive}) {
      std::vector<std::pair<std::uint32_t, std::uint32_t>> bus;
      for (const auto& a : activities) {
        if (a.kind == kind) bus.emplace_back(a.start, a.bus_end);
      }
      if (validation::any_overlap(std::move(bus))) {
        return fail(fmt::format("phase {} tile {} has overlapping {} bus intervals", phase, t,
                                debug(kind)));
      }
    }
    for (const auto& s : activities) {
      if (s.kind != Kind::Send) continue;
      for (const auto& r : activities) {
        // Memory access is compared up to end, not bus_end as in the bus check above, so a pair
        // can conflict here after its bus time is over.
        if (r.kind != Kind::Receive || !(s.start < r.end && r.start < s.end)) continue;
        // The activity carries just the first source address, so the transfer's full list is
        // tested against the received span.
        for (const std::uint32_t x : transfers[s.transfer].source_addresses) {
          if (spans_share_effective_memory_element(x, s.words, r.address, r.words)) {
            return fail(fmt::format(
                "phase {} tile {} overlaps send/receive access to one SRAM element", phase, t));
          }
        }
      }
    }
    for (const auto& p : activities) {
      if (p.kind != Kind::PartnerBusy) continue;
      for (const auto& x : activities) {
        // The inner loop also meets p itself, hence the skip for the same transfer. A second
        // partner-busy activity of one transfer is left to the count check. Receives are exempt
        // because the conflict concerns transmitting only.
        if (x.transfer != p.transfer && x.kind != Kind::Receive && x.start < p.bus_end &&
            p.start < x.bus_end) {
          return fail(fmt::format("phase {} tile {} overlaps borrowed and local transmit intervals",
                                  phase, t));
        }
      }
    }
  }

  // 7. to 9. The counts, each kind over all transfers before the next.
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    // If transfer 0 lacks its partner-busy activity and transfer 1 lacks its send, the error names
    // transfer 1, because the send counts are finished first.
    if (tally.sends[i] != 1) {
      return fail(
          fmt::format("phase {} transfer {} has {} send activities", phase, i, tally.sends[i]));
    }
  }
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    const std::uint64_t expected = transfers[i].width == ExchangeItemWidth::Paired64 ? 1 : 0;
    if (tally.partner_busy[i] != expected) {
      return fail(fmt::format("phase {} transfer {} has {} partner-busy activities, expected {}",
                              phase, i, tally.partner_busy[i], expected));
    }
  }
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    const auto& receives = tally.receives[i];
    // A transfer with no destinations has no counts and passes.
    if (std::any_of(receives.begin(), receives.end(), [](auto n) { return n != 1; })) {
      return fail(fmt::format(
          "phase {} transfer {} does not have exactly one activity per destination", phase, i));
    }
  }
  return {};
}

}  // namespace qel_codegen::exchange::reference
