#include "qel_codegen/exchange/run_validation.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "qel_codegen/exchange/interval_index.h"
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

// Windows of some activities of one tile.
using WindowIndex = IntervalIndex<const ExchangeActivity*>;

// Every destination of the problem, bucketed by its tile and sorted in
// each bucket by (transfer, address), with a receive count beside it. The
// tiles are checked in order, so matching and counting a tile's receives
// touches that tile's bucket alone; the transfers' own lists would be met
// in random order, a cache miss per receive on a large phase. The word
// counts are kept apart, densely, for the same reason.
class DestinationTally {
 public:
  DestinationTally(std::uint16_t tile_count, const std::vector<ExchangeScheduleTransfer>& transfers)
      : buckets_(tile_count) {
    words_.reserve(transfers.size());
    for (const auto& transfer : transfers) words_.push_back(transfer.words);
    // A destination beyond the tiles, or of a transfer that no activity can
    // name, is never received: its transfer fails the count.
    const auto reachable = [&](std::size_t i, const ExchangeScheduleDestination& d) {
      return d.tile < tile_count && i <= std::numeric_limits<std::uint32_t>::max();
    };
    for (std::size_t i = 0; i < transfers.size(); ++i) {
      for (const auto& d : transfers[i].destinations) {
        if (reachable(i, d)) {
          ++buckets_[d.tile].size;
        } else if (!first_unreachable_) {
          first_unreachable_ = i;
        }
      }
    }
    place_buckets();

    // Filled in transfer order, so each bucket is sorted by transfer and
    // only a transfer's own destinations on one tile can be out of order.
    std::vector<std::size_t> filled(tile_count, 0);
    for (std::size_t i = 0; i < transfers.size(); ++i) {
      for (const auto& d : transfers[i].destinations) {
        if (!reachable(i, d)) continue;
        buckets_[d.tile].keys[filled[d.tile]++] = key(static_cast<std::uint32_t>(i), d.address);
      }
    }
    for (const Bucket& b : buckets_) {
      if (!std::is_sorted(b.keys, b.keys + b.size)) std::sort(b.keys, b.keys + b.size);
    }
  }
  // Buckets point into the pieces.
  DestinationTally(const DestinationTally&) = delete;
  DestinationTally& operator=(const DestinationTally&) = delete;

  // The position in its tile's bucket of the first destination of
  // `transfer` on `tile` (below the tile count) at `address`, if any. A
  // destination named twice takes every receive on its first entry.
  std::optional<std::size_t> find(std::uint32_t tile, std::uint32_t transfer,
                                  std::uint32_t address) const {
    const Bucket& b = buckets_[tile];
    const std::uint64_t wanted = key(transfer, address);
    const std::uint64_t* found = std::lower_bound(b.keys, b.keys + b.size, wanted);
    if (found == b.keys + b.size || *found != wanted) return std::nullopt;
    return static_cast<std::size_t>(found - b.keys);
  }

  // Words of transfer `transfer` (below the transfer count).
  std::uint32_t words(std::uint32_t transfer) const { return words_[transfer]; }

  // Only whether a destination was received exactly once matters, so the
  // count stops at two.
  void count(std::uint32_t tile, std::size_t position) {
    std::uint8_t& n = buckets_[tile].receives[position];
    if (n < 2) ++n;
  }

  // The first transfer with a destination not received exactly once.
  std::optional<std::size_t> first_short_transfer() const {
    std::optional<std::size_t> first = first_unreachable_;
    for (const Piece& piece : pieces_) {
      for (std::size_t e = 0; e < piece.keys.size(); ++e) {
        if (piece.receives[e] == 1) continue;
        const std::size_t transfer = piece.keys[e] >> 32;
        if (!first || transfer < *first) first = transfer;
      }
    }
    return first;
  }

 private:
  // Entries of one allocation. The validation runs right after the
  // scheduler has released its working memory to the heap: blocks of this
  // size are carved from it, where larger ones would be fresh pages on top.
  static constexpr std::size_t kPieceEntries = 512;

  struct Piece {
    std::vector<std::uint64_t> keys;
    std::vector<std::uint8_t> receives;
  };
  struct Bucket {
    // Per destination: transfer in the high half, address in the low half.
    std::uint64_t* keys = nullptr;
    std::uint8_t* receives = nullptr;
    std::size_t size = 0;
  };

  static std::uint64_t key(std::uint32_t transfer, std::uint32_t address) {
    return std::uint64_t{transfer} << 32 | address;
  }

  // Consecutive buckets share a piece up to its size; a larger bucket is a
  // piece of its own.
  void place_buckets() {
    std::size_t first = 0;
    std::size_t entries = 0;
    for (std::size_t t = 0; t <= buckets_.size(); ++t) {
      if (t == buckets_.size() || (entries > 0 && entries + buckets_[t].size > kPieceEntries)) {
        Piece& piece = pieces_.emplace_back();
        piece.keys.resize(entries);
        piece.receives.assign(entries, 0);
        std::size_t offset = 0;
        for (; first < t; ++first) {
          buckets_[first].keys = piece.keys.data() + offset;
          buckets_[first].receives = piece.receives.data() + offset;
          offset += buckets_[first].size;
        }
        entries = 0;
      }
      if (t < buckets_.size()) entries += buckets_[t].size;
    }
  }

  // Per tile.
  std::vector<Bucket> buckets_;
  std::vector<Piece> pieces_;
  // Per transfer.
  std::vector<std::uint32_t> words_;
  std::optional<std::size_t> first_unreachable_;
};

using Result = std::expected<void, ExchangeLoweringError>;
using Kind = ExchangeActivityKind;

Result check_phase(const ExchangeScheduleRun& run, std::uint32_t phase) {
  if (run.phase != phase) {
    return invariant(fmt::format("phase id {} differs from snapshot phase {}", run.phase, phase));
  }
  return {};
}

// Every per-tile list of the run has one entry per tile; the first list that
// does not is named.
Result check_shape(std::uint16_t tile_count, const ExchangeScheduleRun& run, std::uint32_t phase) {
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
  return {};
}

Result check_standalone(const ExchangeScheduleRun& run, std::uint32_t phase) {
  const bool relocated = std::any_of(run.repeat_patches.begin(), run.repeat_patches.end(),
                                     [](const auto& patches) { return !patches.empty(); }) ||
                         std::any_of(run.outgoing_bases.begin(), run.outgoing_bases.end(),
                                     [](const auto& base) { return base.has_value(); });
  if (relocated) {
    return invariant(
        fmt::format("standalone phase {} unexpectedly contains repeat relocation", phase));
  }
  return {};
}

Result check_horizon(const ExchangeScheduleRun& run, std::uint32_t phase) {
  const std::uint32_t widest =
      run.tile_horizons.empty()
          ? 0
          : *std::max_element(run.tile_horizons.begin(), run.tile_horizons.end());
  if (run.horizon != widest) {
    return invariant(fmt::format("phase {} horizon {} differs from maximum tile horizon {}", phase,
                                 run.horizon, widest));
  }
  return {};
}

// The preset partner of every Paired64 source: such a tile lends its send
// port and must be active even without activities of its own.
std::expected<std::set<std::uint16_t>, ExchangeLoweringError> preset_partners(
    const qel_exchange::Topology& preset, const std::vector<ExchangeScheduleTransfer>& transfers) {
  std::set<std::uint16_t> partners;
  for (const auto& transfer : transfers) {
    if (transfer.width != ExchangeItemWidth::Paired64) continue;
    auto partner = preset.paired_logical(transfer.source);
    if (!partner) return exchange(std::move(partner.error()));
    partners.insert(*partner);
  }
  return partners;
}

// Activities met per transfer (and per destination) while the tiles are
// checked; each must come to exactly what the transfer needs.
struct Tally {
  Tally(std::uint16_t tile_count, const std::vector<ExchangeScheduleTransfer>& transfers)
      : sends(transfers.size(), 0),
        partner_busy(transfers.size(), 0),
        receives(tile_count, transfers) {}

  std::vector<std::uint64_t> sends;
  std::vector<std::uint64_t> partner_busy;
  DestinationTally receives;
};

// The checks of one tile against the problem, in the order they run.
class TileChecks {
 public:
  TileChecks(std::uint32_t phase, const std::vector<ExchangeScheduleTransfer>& transfers,
             const qel_exchange::Topology& preset, const std::set<std::uint16_t>& partners,
             Tally& tally)
      : phase_(phase), transfers_(transfers), preset_(preset), partners_(partners), tally_(tally) {}

  Result check(std::uint32_t t, const ExchangeScheduleRun& run) {
    const auto& activities = run.activities[t];
    const std::uint32_t horizon = run.tile_horizons[t];
    if (auto r = decoded_horizon(t, run.programs[t], horizon); !r) return r;
    if (auto r = active_state(t, run.active[t], horizon, activities); !r) return r;
    for (const auto& a : activities) {
      if (auto r = activity(t, horizon, a); !r) return r;
    }
    if (auto r = bus_intervals(t, activities); !r) return r;
    if (auto r = memory_elements(t, activities); !r) return r;
    return borrowed_transmits(t, activities);
  }

 private:
  Result decoded_horizon(std::uint32_t t, const std::vector<std::uint32_t>& program,
                         std::uint32_t horizon) const {
    auto decoded = qel_exchange::diagnostic::diagnose_plan_program(program);
    if (!decoded) return exchange(std::move(decoded.error()));
    if (decoded->end_cycle != horizon) {
      return invariant(fmt::format("phase {} tile {} decoded horizon {} differs from {}", phase_, t,
                                   decoded->end_cycle, horizon));
    }
    return {};
  }

  Result active_state(std::uint32_t t, bool active, std::uint32_t horizon,
                      const std::vector<ExchangeActivity>& activities) const {
    const bool expected_active =
        !activities.empty() || partners_.contains(static_cast<std::uint16_t>(t));
    if (active != expected_active || active != (horizon != 0)) {
      return invariant(fmt::format("phase {} tile {} has inconsistent active state", phase_, t));
    }
    return {};
  }

  // One activity against its transfer; counts it when it fits.
  Result activity(std::uint32_t t, std::uint32_t horizon, const ExchangeActivity& a) {
    if (!(a.start <= a.bus_end && a.bus_end <= a.end && a.end <= horizon)) {
      return invariant(fmt::format("phase {} tile {} transfer {} has invalid cycle interval",
                                   phase_, t, a.transfer));
    }
    if (a.transfer >= transfers_.size()) {
      return invariant(
          fmt::format("phase {} tile {} references missing transfer {}", phase_, t, a.transfer));
    }
    // A receive reads its word count from the tally, not from the
    // transfer: the transfers are met in random order.
    if (a.kind == Kind::Receive) return receive(t, a);
    const auto& transfer = transfers_[a.transfer];
    if (a.words != transfer.words) return wrong_word_count(t, a);
    switch (a.kind) {
      case Kind::Send:
        return send(t, a, transfer);
      case Kind::PartnerBusy:
        return borrowed(t, a, transfer);
      case Kind::Receive:
        break;  // matched above
    }
    return {};
  }

  Result wrong_word_count(std::uint32_t t, const ExchangeActivity& a) const {
    return invariant(
        fmt::format("phase {} tile {} transfer {} has wrong word count", phase_, t, a.transfer));
  }

  static bool carries_first_source(const ExchangeActivity& a,
                                   const ExchangeScheduleTransfer& transfer) {
    return !transfer.source_addresses.empty() && a.address == transfer.source_addresses.front();
  }

  Result send(std::uint32_t t, const ExchangeActivity& a,
              const ExchangeScheduleTransfer& transfer) {
    if (transfer.source != t || !carries_first_source(a, transfer)) {
      return invariant(
          fmt::format("phase {} transfer {} has a mismatched send activity", phase_, a.transfer));
    }
    ++tally_.sends[a.transfer];
    return {};
  }

  Result receive(std::uint32_t t, const ExchangeActivity& a) {
    if (a.words != tally_.receives.words(a.transfer)) return wrong_word_count(t, a);
    const auto found = tally_.receives.find(t, a.transfer, a.address);
    if (!found) {
      return invariant(
          fmt::format("phase {} transfer {} has an unexpected receive activity on tile {}", phase_,
                      a.transfer, t));
    }
    tally_.receives.count(t, *found);
    return {};
  }

  // A partner-busy activity sits on the preset partner of the source.
  Result borrowed(std::uint32_t t, const ExchangeActivity& a,
                  const ExchangeScheduleTransfer& transfer) {
    const auto mismatch = [&] {
      return invariant(fmt::format("phase {} transfer {} has a mismatched partner-busy activity",
                                   phase_, a.transfer));
    };
    if (transfer.width == ExchangeItemWidth::Word32) return mismatch();
    auto partner = preset_.paired_logical(transfer.source);
    if (!partner) return exchange(std::move(partner.error()));
    if (*partner != t || !carries_first_source(a, transfer)) return mismatch();
    ++tally_.partner_busy[a.transfer];
    return {};
  }

  // Bus intervals of one kind never overlap on a tile.
  Result bus_intervals(std::uint32_t t, const std::vector<ExchangeActivity>& activities) const {
    for (const auto kind : {Kind::Send, Kind::Receive}) {
      std::vector<Interval> bus;
      for (const auto& a : activities) {
        if (a.kind == kind) bus.emplace_back(a.start, a.bus_end);
      }
      if (any_overlap(std::move(bus))) {
        return invariant(fmt::format("phase {} tile {} has overlapping {} bus intervals", phase_, t,
                                     debug(kind)));
      }
    }
    return {};
  }

  // Memory windows of the receives against each send's.
  Result memory_elements(std::uint32_t t, const std::vector<ExchangeActivity>& activities) const {
    std::vector<WindowIndex::Window> receive_windows;
    for (const auto& r : activities) {
      if (r.kind == Kind::Receive) receive_windows.push_back({r.start, r.end, &r});
    }
    if (receive_windows.empty()) return {};
    const WindowIndex receive_index(std::move(receive_windows));
    for (const auto& s : activities) {
      if (s.kind != Kind::Send) continue;
      const auto& sources = transfers_[s.transfer].source_addresses;
      const bool shared =
          receive_index.any_overlapping(s.start, s.end, [&](const ExchangeActivity* r) {
            return std::any_of(sources.begin(), sources.end(), [&](std::uint32_t x) {
              return spans_share_effective_memory_element(x, s.words, r->address, r->words);
            });
          });
      if (shared) {
        return invariant(fmt::format(
            "phase {} tile {} overlaps send/receive access to one SRAM element", phase_, t));
      }
    }
    return {};
  }

  // Bus windows of the tile's own transmits (sends and borrowed ones)
  // against each borrowed transmit.
  Result borrowed_transmits(std::uint32_t t,
                            const std::vector<ExchangeActivity>& activities) const {
    if (std::none_of(activities.begin(), activities.end(),
                     [](const auto& a) { return a.kind == Kind::PartnerBusy; })) {
      return {};
    }
    std::vector<WindowIndex::Window> transmit_windows;
    for (const auto& x : activities) {
      if (x.kind != Kind::Receive) transmit_windows.push_back({x.start, x.bus_end, &x});
    }
    const WindowIndex transmit_index(std::move(transmit_windows));
    for (const auto& p : activities) {
      if (p.kind != Kind::PartnerBusy) continue;
      if (transmit_index.any_overlapping(p.start, p.bus_end, [&](const ExchangeActivity* x) {
            return x->transfer != p.transfer;
          })) {
        return invariant(fmt::format(
            "phase {} tile {} overlaps borrowed and local transmit intervals", phase_, t));
      }
    }
    return {};
  }

  std::uint32_t phase_;
  const std::vector<ExchangeScheduleTransfer>& transfers_;
  const qel_exchange::Topology& preset_;
  const std::set<std::uint16_t>& partners_;
  Tally& tally_;
};

// One send per transfer, one partner-busy per Paired64 transfer (none for
// Word32), one receive per destination; each kind checked over all
// transfers before the next.
Result check_tally(const Tally& tally, const std::vector<ExchangeScheduleTransfer>& transfers,
                   std::uint32_t phase) {
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    if (tally.sends[i] != 1) {
      return invariant(
          fmt::format("phase {} transfer {} has {} send activities", phase, i, tally.sends[i]));
    }
  }
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    const std::uint64_t expected = transfers[i].width == ExchangeItemWidth::Paired64 ? 1 : 0;
    if (tally.partner_busy[i] != expected) {
      return invariant(
          fmt::format("phase {} transfer {} has {} partner-busy activities, expected {}", phase, i,
                      tally.partner_busy[i], expected));
    }
  }
  if (const auto i = tally.receives.first_short_transfer()) {
    return invariant(fmt::format(
        "phase {} transfer {} does not have exactly one activity per destination", phase, *i));
  }
  return {};
}

}  // namespace

std::expected<void, ExchangeLoweringError> validate_exchange_schedule(
    std::uint16_t tile_count, const ExchangeScheduleProblem& problem,
    const ExchangeScheduleRun& run) {
  const std::uint32_t phase = problem.phase;
  const auto& transfers = problem.transfers;
  if (auto r = check_phase(run, phase); !r) return r;
  if (auto r = check_shape(tile_count, run, phase); !r) return r;
  if (auto r = check_standalone(run, phase); !r) return r;
  if (auto r = check_horizon(run, phase); !r) return r;

  // Partners are looked up on the preset, not on the run's own topology,
  // so that the check does not lean on what the scheduler built.
  const auto preset = qel_exchange::Topology::k410();
  Tally tally(tile_count, transfers);
  auto partners = preset_partners(preset, transfers);
  if (!partners) return std::unexpected(std::move(partners.error()));

  TileChecks tile_checks(phase, transfers, preset, *partners, tally);
  for (std::uint32_t t = 0; t < tile_count; ++t) {
    if (auto r = tile_checks.check(t, run); !r) return r;
  }
  return check_tally(tally, transfers, phase);
}

}  // namespace qel_codegen::exchange
