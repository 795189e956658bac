// The run validation against its reference, a direct statement of the
// checks with the per-transfer receive matching kept as the oracle, on runs
// the scheduler made for generated phases and on faulty copies of them: the
// same result, and for a faulty run the same first error with the same text.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "qel_codegen/exchange/replay/scheduler_entry.h"
#include "qel_codegen/exchange/run_validation.h"
#include "test_support/dice.h"
#include "test_support/generated_phases.h"
#include "test_support/reference_run_validation.h"

namespace qel_codegen::exchange {
namespace {

using Kind = ExchangeActivityKind;
using test_support::Dice;

// Folds success and failure into one string, so that a single EXPECT_EQ compares whether a run
// passes and, if not, the full error text.
std::string outcome(const std::expected<void, ExchangeLoweringError>& result) {
  return result ? std::string("ok") : debug(result.error());
}

// A scheduled phase with the tile count it was scheduled for.
struct ScheduledPhase {
  std::string name;
  // The scheduler and both validators get this count. It is kept per phase because one phase uses
  // 40 tiles instead of generated::kTiles.
  std::uint16_t tiles;
  ExchangeScheduleProblem problem;
  ExchangeScheduleRun run;
};

// Word32 multicasts among the first `tiles` tiles to 1 to 24 others, so
// that both narrow and wide transfers meet tiles beyond the tile count
// that the preset still knows.
ExchangeScheduleProblem few_tiles_phase(std::uint32_t seed, std::uint16_t tiles,
                                        std::size_t count) {
  // The seed fixes the draws and also becomes the phase number, so the same arguments give the
  // same phase.
  Dice dice(seed);
  std::vector<ExchangeScheduleTransfer> transfers;
  for (std::size_t k = 0; k < count; ++k) {
    ExchangeScheduleTransfer t;
    t.source = static_cast<std::uint16_t>(dice.below(tiles));
    t.words = 1 + dice.below(16);
    t.width = ExchangeItemWidth::Word32;
    // Source addresses are multiples of 4 below 0x20000 and destinations start at 0x80000, so no
    // transfer reads from a range that another one writes.
    t.source_addresses = {4 * dice.below(0x8000)};
    // Listing the source first keeps a transfer from being sent to its own tile. The redraw loop
    // ends only if a free tile is left: the last of 24 destinations needs a 25th distinct tile, so
    // `tiles` must be at least 25.
    std::vector<std::uint16_t> taken{t.source};
    for (std::uint32_t d = 1 + dice.below(24); d > 0; --d) {
      std::uint16_t tile = static_cast<std::uint16_t>(dice.below(tiles));
      while (std::find(taken.begin(), taken.end(), tile) != taken.end()) {
        tile = static_cast<std::uint16_t>(dice.below(tiles));
      }
      taken.push_back(tile);
      t.destinations.push_back({tile, 0x80000 + 4 * dice.below(0x10000)});
    }
    transfers.push_back(std::move(t));
  }
  return ExchangeScheduleProblem{seed, std::move(transfers)};
}

// Scheduling happens once, on the first call, and both tests share the result. A caller must copy
// a phase before changing it.
const std::vector<ScheduledPhase>& scheduled_phases() {
  static const std::vector<ScheduledPhase> phases = [] {
    std::vector<std::pair<std::string, ExchangeScheduleProblem>> problems;
    for (auto& [name, problem] : generated::every_shape_phases()) {
      problems.emplace_back(name, std::move(problem));
    }
    problems.emplace_back("wide multicasts", generated::hubs::multicast_phase(8, 120));
    std::vector<ScheduledPhase> scheduled;
    for (auto& [name, problem] : problems) {
      scheduled.push_back({name, generated::kTiles, std::move(problem), {}});
    }
    scheduled.push_back({"forty tiles", 40, few_tiles_phase(9, 40, 150), {}});
    for (auto& phase : scheduled) {
      auto run =
          replay::schedule_exchange_problem_with_priority(phase.tiles, phase.problem, 6, 1024);
      // The result is dereferenced next, which is valid only if it holds a run.
      QEL_ASSERT(run.has_value(), "a generated phase schedules");
      phase.run = std::move(*run);
    }
    return scheduled;
  }();
  return phases;
}

// One faulty copy of a run and its problem.
struct Faulty {
  // Problem and run are copies, so that edits do not reach the phases that scheduled_phases()
  // keeps for later trials.
  ExchangeScheduleProblem problem;
  ExchangeScheduleRun run;
  std::uint16_t tiles;
  // Shared with the caller, not copied: draws advance one sequence, so repeated trials of a
  // mutation can pick different spots.
  Dice& dice;

  // A random activity of `kind` as (tile, position), if the run has any.
  std::optional<std::pair<std::uint32_t, std::size_t>> pick(Kind kind) {
    // Lists the matches first and draws an index among them, so that an activity's chance does not
    // depend on how crowded its tile is. Without a match nothing is drawn.
    std::vector<std::pair<std::uint32_t, std::size_t>> found;
    for (std::uint32_t t = 0; t < run.activities.size(); ++t) {
      for (std::size_t k = 0; k < run.activities[t].size(); ++k) {
        if (run.activities[t][k].kind == kind) found.emplace_back(t, k);
      }
    }
    if (found.empty()) return std::nullopt;
    return found[dice.index(found.size())];
  }
  // The pointer goes into the tile's list and is valid only until that list grows or shrinks.
  ExchangeActivity* pick_activity(Kind kind) {
    const auto at = pick(kind);
    return at ? &run.activities[at->first][at->second] : nullptr;
  }
  // A copy of a random receive of a transfer of the problem, with its tile.
  std::optional<std::pair<std::uint32_t, ExchangeActivity>> pick_receive() {
    const auto at = pick(Kind::Receive);
    if (!at) return std::nullopt;
    const ExchangeActivity& a = run.activities[at->first][at->second];
    // When faults are combined, an earlier one may have made this receive name a missing transfer.
    // Callers index the problem's transfers with it, so it is refused here.
    if (a.transfer >= problem.transfers.size()) return std::nullopt;
    return std::pair(at->first, a);
  }
  // The destinations of a random transfer, unless it has none.
  std::vector<ExchangeScheduleDestination>* pick_destinations() {
    auto& destinations = problem.transfers[dice.index(problem.transfers.size())].destinations;
    return destinations.empty() ? nullptr : &destinations;
  }
  ExchangeScheduleDestination& pick_in(std::vector<ExchangeScheduleDestination>& destinations) {
    return destinations[dice.index(destinations.size())];
  }
  void insert_into(std::vector<ExchangeScheduleDestination>& destinations,
                   ExchangeScheduleDestination d) {
    // The index may equal the size, which appends. `d` is taken by value, so a caller may pass an
    // element of this same list although the insertion moves elements.
    destinations.insert(
        destinations.begin() + static_cast<std::ptrdiff_t>(dice.index(destinations.size() + 1)), d);
  }

  // Removes a random activity of `kind`; returns it with its tile.
  std::optional<std::pair<std::uint32_t, ExchangeActivity>> take(Kind kind) {
    const auto at = pick(kind);
    if (!at) return std::nullopt;
    auto& list = run.activities[at->first];
    const ExchangeActivity a = list[at->second];
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(at->second));
    return std::pair(at->first, a);
  }
  // A random activity of `kind` once more on its tile, after its last cycle.
  void duplicate_at_end(Kind kind) {
    if (const auto at = pick(kind)) add_at_end(at->first, run.activities[at->first][at->second]);
  }

  // `a` once more on `tile`, as an empty window at the tile's horizon: it
  // overlaps no bus interval and no memory window there.
  void add_at_end(std::uint32_t tile, ExchangeActivity a) {
    // With a horizon of 20 the window becomes 20 to 20, which still ends within the horizon, so
    // that later checks get to see the extra activity.
    a.start = a.bus_end = a.end = run.tile_horizons[tile];
    run.activities[tile].push_back(a);
  }
};

using Mutation = std::function<void(Faulty&)>;

// An edit that finds nothing to work on leaves the copy as it is, and a random choice may hit the
// original value. The comparison still holds then, since both validators see the same input.
std::vector<std::pair<const char*, Mutation>> mutations() {
  return {
      {"receive duplicated at the same cycles",
       [](Faulty& f) {
         if (const auto at = f.pick(Kind::Receive)) {
           auto& list = f.run.activities[at->first];
           // Copied because the insertion may reallocate the list. The duplicate keeps its bus
           // cycles and so collides with the original, unlike one added at the horizon.
           const ExchangeActivity a = list[at->second];
           list.insert(list.begin() + static_cast<std::ptrdiff_t>(at->second), a);
         }
       }},
      {"receive duplicated after the tile's last cycle",
       [](Faulty& f) { f.duplicate_at_end(Kind::Receive); }},
      {"receive dropped", [](Faulty& f) { f.take(Kind::Receive); }},
      {"receive moved to another tile",
       [](Faulty& f) {
         if (const auto taken = f.take(Kind::Receive)) {
           // The address stays, so the receive fits only if the drawn tile has a destination of
           // this transfer at that address.
           f.add_at_end(f.dice.below(f.tiles), taken->second);
         }
       }},
      {"receive moved to another destination of its transfer",
       [](Faulty& f) {
         auto taken = f.take(Kind::Receive);
         // On an early return the receive is already gone, so the fault becomes a dropped receive.
         if (!taken || taken->second.transfer >= f.problem.transfers.size()) return;
         ExchangeActivity& a = taken->second;
         const auto& destinations = f.problem.transfers[a.transfer].destinations;
         if (destinations.empty()) return;
         const auto& other = destinations[f.dice.index(destinations.size())];
         a.address = other.address;
         // An earlier fault may have listed a tile beyond the count, for which the run has no
         // horizon or activity list.
         if (other.tile < f.tiles) f.add_at_end(other.tile, a);
       }},
      {"receive at a shifted address",
       [](Faulty& f) {
         if (auto* a = f.pick_activity(Kind::Receive)) a->address += 4 * (1 + f.dice.below(4));
       }},
      {"receive naming another transfer",
       [](Faulty& f) {
         if (auto* a = f.pick_activity(Kind::Receive)) {
           a->transfer = f.dice.below(static_cast<std::uint32_t>(f.problem.transfers.size()));
         }
       }},
      {"receive naming a missing transfer",
       [](Faulty& f) {
         if (auto* a = f.pick_activity(Kind::Receive)) {
           // The first missing index is the size itself: with 150 transfers the draw gives 150,
           // 151 or 152.
           a->transfer = static_cast<std::uint32_t>(f.problem.transfers.size()) + f.dice.below(3);
         }
       }},
      {"receive with a wrong word count",
       [](Faulty& f) {
         if (auto* a = f.pick_activity(Kind::Receive)) a->words += 1;
       }},
      {"receive with a wrong word count at a wrong address",
       [](Faulty& f) {
         if (auto* a = f.pick_activity(Kind::Receive)) {
           // Two faults in one activity show which of the two checks reports first.
           a->words += 1;
           a->address ^= 0x40;
         }
       }},
      {"destination listed twice",
       [](Faulty& f) {
         if (auto* destinations = f.pick_destinations()) {
           f.insert_into(*destinations, f.pick_in(*destinations));
         }
       }},
      {"destination listed twice and received twice",
       [](Faulty& f) {
         if (const auto receive = f.pick_receive()) {
           const auto& [tile, a] = *receive;
           // Two destinations now face two receives, but the pairs are identical, so the result
           // hinges on how receives are assigned to destinations.
           f.problem.transfers[a.transfer].destinations.push_back(
               {static_cast<std::uint16_t>(tile), a.address});
           f.add_at_end(tile, a);
         }
       }},
      {"second destination on a tile, received",
       [](Faulty& f) {
         if (auto receive = f.pick_receive()) {
           auto& [tile, a] = *receive;
           // The tile now has two destinations of one transfer that only their addresses tell
           // apart, and the new one may precede the old one in the list.
           a.address = f.dice.below(2) == 0 ? a.address - 0x40 : a.address + 0x40;
           f.insert_into(f.problem.transfers[a.transfer].destinations,
                         {static_cast<std::uint16_t>(tile), a.address});
           f.add_at_end(tile, a);
         }
       }},
      {"destination beyond the tile count",
       [](Faulty& f) {
         // For the 40-tile phase these are 40, 47 and 65535: the first tile past the end, one a
         // little further, and the largest 16-bit value.
         const std::uint16_t beyond[] = {f.tiles, static_cast<std::uint16_t>(f.tiles + 7), 0xFFFF};
         if (auto* destinations = f.pick_destinations()) {
           f.insert_into(*destinations, {beyond[f.dice.below(3)], 0x80000});
         }
       }},
      {"destination dropped",
       [](Faulty& f) {
         if (auto* destinations = f.pick_destinations()) {
           // pick_in returns a reference into the vector, so its distance from data() is the index
           // to erase.
           destinations->erase(destinations->begin() +
                               (&f.pick_in(*destinations) - destinations->data()));
         }
       }},
      {"destinations' tiles swapped",
       [](Faulty& f) {
         if (auto* destinations = f.pick_destinations()) {
           // Only the tiles trade places; the addresses stay. Both draws may give the same
           // element, and then nothing changes.
           std::swap(f.pick_in(*destinations).tile, f.pick_in(*destinations).tile);
         }
       }},
      {"send duplicated after the tile's last cycle",
       [](Faulty& f) { f.duplicate_at_end(Kind::Send); }},
      {"send dropped", [](Faulty& f) { f.take(Kind::Send); }},
      {"partner-busy dropped", [](Faulty& f) { f.take(Kind::PartnerBusy); }},
  };
}

TEST(RunValidationDifferential, AcceptsTheScheduledRunsLikeTheReference) {
  for (const auto& phase : scheduled_phases()) {
    SCOPED_TRACE(phase.name);
    // Compared with "ok" and not with the reference's result, so that two validators failing alike
    // do not pass.
    EXPECT_EQ(outcome(validate_exchange_schedule(phase.tiles, phase.problem, phase.run)), "ok");
    EXPECT_EQ(outcome(reference::reference_validate_exchange_schedule(phase.tiles, phase.problem,
                                                                      phase.run)),
              "ok");
  }
}

TEST(RunValidationDifferential, FailsFaultyRunsWithTheReferencesFirstError) {
  const auto all = mutations();
  Dice dice(21);
  // The faults of receives and destinations that the runs must reach.
  std::map<std::string, int> met = {{"has an unexpected receive activity", 0},
                                    {"does not have exactly one activity per destination", 0},
                                    {"has wrong word count", 0},
                                    {"references missing transfer", 0},
                                    {"has overlapping Receive bus intervals", 0}};
  const auto compare = [&](const ScheduledPhase& phase, const std::string& what,
                           const std::vector<std::size_t>& chosen) {
    Faulty f{phase.problem, phase.run, phase.tiles, dice};
    // Applied in order, so a later fault works on what the earlier ones left behind.
    for (const std::size_t m : chosen) all[m].second(f);
    const std::string expected =
        outcome(reference::reference_validate_exchange_schedule(f.tiles, f.problem, f.run));
    EXPECT_EQ(outcome(validate_exchange_schedule(f.tiles, f.problem, f.run)), expected)
        << phase.name << ": " << what;
    // The comparison adds 0 or 1. It looks at the reference's text, so the tally does not depend
    // on the validator under test.
    for (auto& [text, count] : met) count += expected.find(text) != std::string::npos;
  };
  for (const auto& phase : scheduled_phases()) {
    for (std::size_t m = 0; m < all.size(); ++m) {
      for (int trial = 0; trial < 3; ++trial) compare(phase, all[m].first, {m});
    }
    // Several faults at once: the first one met in tile order, then in
    // transfer order, wins.
    for (int trial = 0; trial < 24; ++trial) {
      std::vector<std::size_t> chosen;
      std::string what = "together:";
      // Two to four faults, and the same one may be drawn more than once.
      for (std::uint32_t k = 2 + dice.below(3); k > 0; --k) {
        chosen.push_back(dice.index(all.size()));
        what += std::string(" ") + all[chosen.back()].first + ";";
      }
      compare(phase, what, chosen);
    }
  }
  // Without this the test could still pass after a change to the phases or mutations that no
  // longer provokes one of these errors.
  for (const auto& [text, count] : met) EXPECT_GT(count, 0) << text;
}

}  // namespace
}  // namespace qel_codegen::exchange
