#include "qel_codegen/exchange/run_validation.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <tuple>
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

// Windows [start, end) of some activities of one tile, sorted by start, with
// a tree of the largest end under every node. `any_overlapping` visits only
// the windows that overlap a query window, so a tile with thousands of
// activities costs a logarithmic walk per query plus the overlaps it meets,
// not a pass over every other activity.
class WindowIndex {
 public:
  struct Window {
    std::uint32_t start;
    std::uint32_t end;
    const ExchangeActivity* activity;
  };

  explicit WindowIndex(std::vector<Window> windows) : windows_(std::move(windows)) {
    std::sort(windows_.begin(), windows_.end(),
              [](const Window& a, const Window& b) { return a.start < b.start; });
    leaves_ = 1;
    while (leaves_ < windows_.size()) leaves_ *= 2;
    largest_end_.assign(2 * leaves_, 0);
    for (std::size_t i = 0; i < windows_.size(); ++i) largest_end_[leaves_ + i] = windows_[i].end;
    for (std::size_t node = leaves_ - 1; node > 0; --node) {
      largest_end_[node] = std::max(largest_end_[2 * node], largest_end_[2 * node + 1]);
    }
  }

  // Whether `accept` holds for some window w with w.start < end and
  // start < w.end (the overlap test of two windows, exactly as written, so
  // that an empty window inside another one counts).
  template <typename Accept>
  bool any_overlapping(std::uint32_t start, std::uint32_t end, Accept&& accept) const {
    const auto starting_before = static_cast<std::size_t>(
        std::partition_point(windows_.begin(), windows_.end(),
                             [&](const Window& w) { return w.start < end; }) -
        windows_.begin());
    return visit(1, 0, leaves_, starting_before, start, accept);
  }

 private:
  template <typename Accept>
  bool visit(std::size_t node, std::size_t low, std::size_t high, std::size_t limit,
             std::uint32_t start, Accept& accept) const {
    if (low >= limit || largest_end_[node] <= start) return false;
    if (high - low == 1) return accept(*windows_[low].activity);
    const std::size_t middle = low + (high - low) / 2;
    return visit(2 * node, low, middle, limit, start, accept) ||
           visit(2 * node + 1, middle, high, limit, start, accept);
  }

  std::vector<Window> windows_;
  std::size_t leaves_ = 1;
  std::vector<std::uint32_t> largest_end_;
};

// Above this many destinations a transfer's receive activities are matched
// through a sorted index instead of a scan of its destinations.
constexpr std::size_t kScannedDestinations = 16;

// (tile, address, position) of every destination, sorted: the first entry
// not below (tile, address, 0) is the first matching destination.
using DestinationIndex = std::vector<std::tuple<std::uint16_t, std::uint32_t, std::size_t>>;

DestinationIndex index_destinations(const std::vector<ExchangeScheduleDestination>& destinations) {
  DestinationIndex index;
  index.reserve(destinations.size());
  for (std::size_t k = 0; k < destinations.size(); ++k) {
    index.emplace_back(destinations[k].tile, destinations[k].address, k);
  }
  std::sort(index.begin(), index.end());
  return index;
}

// Position of the first destination on `tile` at `address`, if any.
std::optional<std::size_t> matching_destination(
    const std::vector<ExchangeScheduleDestination>& destinations, const DestinationIndex& index,
    std::uint32_t tile, std::uint32_t address) {
  if (index.empty()) {
    for (std::size_t k = 0; k < destinations.size(); ++k) {
      if (destinations[k].tile == tile && destinations[k].address == address) return k;
    }
    return std::nullopt;
  }
  if (tile > std::numeric_limits<std::uint16_t>::max()) return std::nullopt;
  const auto key = std::tuple(static_cast<std::uint16_t>(tile), address, std::size_t{0});
  const auto found = std::lower_bound(index.begin(), index.end(), key);
  if (found == index.end() || std::get<0>(*found) != tile || std::get<1>(*found) != address) {
    return std::nullopt;
  }
  return std::get<2>(*found);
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
  // Built on first use, for transfers with many destinations only.
  std::vector<DestinationIndex> destination_index(transfers.size());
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
          auto& index = destination_index[a.transfer];
          if (index.empty() && transfer.destinations.size() > kScannedDestinations) {
            index = index_destinations(transfer.destinations);
          }
          const auto found = matching_destination(transfer.destinations, index, t, a.address);
          if (!found) {
            return invariant(fmt::format(
                "phase {} transfer {} has an unexpected receive activity on tile {}", phase,
                a.transfer, t));
          }
          ++receives[a.transfer][*found];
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

    // Memory windows of the receives against each send's.
    std::vector<WindowIndex::Window> receive_windows;
    for (const auto& r : activities) {
      if (r.kind == Kind::Receive) receive_windows.push_back({r.start, r.end, &r});
    }
    if (!receive_windows.empty()) {
      const WindowIndex receive_index(std::move(receive_windows));
      for (const auto& s : activities) {
        if (s.kind != Kind::Send) continue;
        const auto& sources = transfers[s.transfer].source_addresses;
        const bool shared = receive_index.any_overlapping(s.start, s.end, [&](const ExchangeActivity& r) {
          return std::any_of(sources.begin(), sources.end(), [&](std::uint32_t x) {
            return spans_share_effective_memory_element(x, s.words, r.address, r.words);
          });
        });
        if (shared) {
          return invariant(fmt::format(
              "phase {} tile {} overlaps send/receive access to one SRAM element", phase, t));
        }
      }
    }

    // Bus windows of the tile's own transmits (sends and borrowed ones)
    // against each borrowed transmit.
    if (std::any_of(activities.begin(), activities.end(),
                    [](const auto& a) { return a.kind == Kind::PartnerBusy; })) {
      std::vector<WindowIndex::Window> transmit_windows;
      for (const auto& x : activities) {
        if (x.kind != Kind::Receive) transmit_windows.push_back({x.start, x.bus_end, &x});
      }
      const WindowIndex transmit_index(std::move(transmit_windows));
      for (const auto& p : activities) {
        if (p.kind != Kind::PartnerBusy) continue;
        if (transmit_index.any_overlapping(p.start, p.bus_end, [&](const ExchangeActivity& x) {
              return x.transfer != p.transfer;
            })) {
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
