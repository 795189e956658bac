#include "qel_codegen/exchange/run_validation.h"

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "qel_codegen/exchange/memory_element.h"
#include "qel_exchange/diagnostic.h"
#include "qel_exchange/topology.h"

namespace qel_codegen::exchange {
namespace {

std::unexpected<ExchangeLoweringError> invariant(std::string text) {
  return std::unexpected(ExchangeLoweringError::invariant(std::move(text)));
}

std::unexpected<ExchangeLoweringError> exchange(qel_exchange::ExchangeError error) {
  return std::unexpected(ExchangeLoweringError::exchange(std::move(error)));
}

using Interval = std::pair<std::uint32_t, std::uint32_t>;

// Sorted by start, then end: an interval that starts before its
// predecessor's end overlaps it.
bool any_overlap(std::vector<Interval> intervals) {
  std::sort(intervals.begin(), intervals.end());
  for (std::size_t i = 1; i < intervals.size(); ++i) {
    if (intervals[i].first < intervals[i - 1].second) return true;
  }
  return false;
}

}  // namespace

std::expected<void, ExchangeLoweringError> validate_exchange_schedule(
    std::uint16_t tile_count, const ExchangeScheduleProblem& problem,
    const ExchangeScheduleRun& run) {
  const std::uint32_t phase = problem.phase;
  const auto& transfers = problem.transfers;

  if (run.phase != phase) {
    return invariant(fmt::format("phase id {} differs from snapshot phase {}", run.phase, phase));
  }

  const std::pair<std::size_t, const char*> shapes[] = {
      {run.active.size(), "active"},
      {run.programs.size(), "programs"},
      {run.incoming_bases.size(), "incoming bases"},
      {run.tile_horizons.size(), "tile horizons"},
      {run.activities.size(), "activities"},
      {run.repeat_patches.size(), "repeat patches"},
      {run.outgoing_bases.size(), "outgoing bases"},
  };
  for (const auto& [length, name] : shapes) {
    if (length != tile_count) {
      return invariant(
          fmt::format("phase {} has {} {} entries for {} tiles", phase, length, name, tile_count));
    }
  }

  const bool relocated =
      std::any_of(run.repeat_patches.begin(), run.repeat_patches.end(),
                  [](const auto& patches) { return !patches.empty(); }) ||
      std::any_of(run.outgoing_bases.begin(), run.outgoing_bases.end(),
                  [](const auto& base) { return base.has_value(); });
  if (relocated) {
    return invariant(fmt::format("standalone phase {} unexpectedly contains repeat relocation", phase));
  }

  const std::uint32_t widest =
      run.tile_horizons.empty() ? 0 : *std::max_element(run.tile_horizons.begin(), run.tile_horizons.end());
  if (run.horizon != widest) {
    return invariant(fmt::format("phase {} horizon {} differs from maximum tile horizon {}", phase,
                                 run.horizon, widest));
  }

  // Partners are looked up on the preset, not on the run's own topology,
  // so that the check does not lean on what the scheduler built.
  const auto preset = qel_exchange::Topology::k410();
  std::vector<std::uint64_t> sends(transfers.size(), 0);
  std::vector<std::uint64_t> partner_busy(transfers.size(), 0);
  std::vector<std::vector<std::uint64_t>> receives(transfers.size());
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    receives[i].assign(transfers[i].destinations.size(), 0);
  }
  std::set<std::uint16_t> partners;
  for (const auto& transfer : transfers) {
    if (transfer.width != ExchangeItemWidth::Paired64) continue;
    auto partner = preset.paired_logical(transfer.source);
    if (!partner) return exchange(std::move(partner.error()));
    partners.insert(*partner);
  }

  using Kind = ExchangeActivityKind;
  for (std::uint32_t t = 0; t < tile_count; ++t) {
    auto decoded = qel_exchange::diagnostic::diagnose_plan_program(run.programs[t]);
    if (!decoded) return exchange(std::move(decoded.error()));
    const std::uint32_t horizon = run.tile_horizons[t];
    if (decoded->end_cycle != horizon) {
      return invariant(fmt::format("phase {} tile {} decoded horizon {} differs from {}", phase, t,
                                   decoded->end_cycle, horizon));
    }

    const auto& activities = run.activities[t];
    const bool expected_active = !activities.empty() || partners.contains(static_cast<std::uint16_t>(t));
    const bool active = run.active[t];
    if (active != expected_active || active != (horizon != 0)) {
      return invariant(fmt::format("phase {} tile {} has inconsistent active state", phase, t));
    }

    for (const auto& a : activities) {
      if (!(a.start <= a.bus_end && a.bus_end <= a.end && a.end <= horizon)) {
        return invariant(fmt::format("phase {} tile {} transfer {} has invalid cycle interval", phase,
                                     t, a.transfer));
      }
      if (a.transfer >= transfers.size()) {
        return invariant(
            fmt::format("phase {} tile {} references missing transfer {}", phase, t, a.transfer));
      }
      const auto& transfer = transfers[a.transfer];
      if (a.words != transfer.words) {
        return invariant(fmt::format("phase {} tile {} transfer {} has wrong word count", phase, t,
                                     a.transfer));
      }
      const bool carries_first_source = !transfer.source_addresses.empty() &&
                                        a.address == transfer.source_addresses.front();
      switch (a.kind) {
        case Kind::Send:
          if (transfer.source != t || !carries_first_source) {
            return invariant(fmt::format("phase {} transfer {} has a mismatched send activity",
                                         phase, a.transfer));
          }
          ++sends[a.transfer];
          break;
        case Kind::Receive: {
          const auto& destinations = transfer.destinations;
          const auto found = std::find_if(destinations.begin(), destinations.end(), [&](const auto& d) {
            return d.tile == t && d.address == a.address;
          });
          if (found == destinations.end()) {
            return invariant(fmt::format(
                "phase {} transfer {} has an unexpected receive activity on tile {}", phase,
                a.transfer, t));
          }
          ++receives[a.transfer][static_cast<std::size_t>(found - destinations.begin())];
          break;
        }
        case Kind::PartnerBusy: {
          const auto mismatch = [&] {
            return invariant(fmt::format(
                "phase {} transfer {} has a mismatched partner-busy activity", phase, a.transfer));
          };
          if (transfer.width == ExchangeItemWidth::Word32) return mismatch();
          auto partner = preset.paired_logical(transfer.source);
          if (!partner) return exchange(std::move(partner.error()));
          if (*partner != t || !carries_first_source) return mismatch();
          ++partner_busy[a.transfer];
          break;
        }
      }
    }

    for (const auto kind : {Kind::Send, Kind::Receive}) {
      std::vector<Interval> bus;
      for (const auto& a : activities) {
        if (a.kind == kind) bus.emplace_back(a.start, a.bus_end);
      }
      if (any_overlap(std::move(bus))) {
        return invariant(fmt::format("phase {} tile {} has overlapping {} bus intervals", phase, t,
                                     debug(kind)));
      }
    }

    for (const auto& s : activities) {
      if (s.kind != Kind::Send) continue;
      for (const auto& r : activities) {
        if (r.kind != Kind::Receive || !(s.start < r.end && r.start < s.end)) continue;
        for (const auto x : transfers[s.transfer].source_addresses) {
          if (spans_share_effective_memory_element(x, s.words, r.address, r.words)) {
            return invariant(fmt::format(
                "phase {} tile {} overlaps send/receive access to one SRAM element", phase, t));
          }
        }
      }
    }

    for (const auto& p : activities) {
      if (p.kind != Kind::PartnerBusy) continue;
      for (const auto& x : activities) {
        if (x.transfer != p.transfer && x.kind != Kind::Receive && x.start < p.bus_end &&
            p.start < x.bus_end) {
          return invariant(fmt::format(
              "phase {} tile {} overlaps borrowed and local transmit intervals", phase, t));
        }
      }
    }
  }

  for (std::size_t i = 0; i < transfers.size(); ++i) {
    if (sends[i] != 1) {
      return invariant(fmt::format("phase {} transfer {} has {} send activities", phase, i, sends[i]));
    }
  }
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    const std::uint64_t expected = transfers[i].width == ExchangeItemWidth::Paired64 ? 1 : 0;
    if (partner_busy[i] != expected) {
      return invariant(fmt::format("phase {} transfer {} has {} partner-busy activities, expected {}",
                                   phase, i, partner_busy[i], expected));
    }
  }
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    if (std::any_of(receives[i].begin(), receives[i].end(), [](auto n) { return n != 1; })) {
      return invariant(fmt::format(
          "phase {} transfer {} does not have exactly one activity per destination", phase, i));
    }
  }
  return {};
}

}  // namespace qel_codegen::exchange
