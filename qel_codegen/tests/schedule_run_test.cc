/*
 * Checks the last step of scheduling, which turns a schedule candidate into a finished run with
 * programs, horizons and activity for each tile, and the lower bound reported with it. Most tests
 * place a few hand-written transfers in index order, wrap the schedule as a candidate and finish
 * it. Placement and finishing must be given the same incoming bases, and the schedule's horizon
 * must agree with the programs or finishing fails. Other tests cover programs kept from an earlier
 * check, which must give the same run as finishing the builder again and must be dropped once
 * something more is placed.
 */
#include "qel_codegen/exchange/schedule_run.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "qel_codegen/exchange/materialized_schedule.h"
#include "qel_codegen/exchange/order/stream_waves.h"
#include "qel_codegen/exchange/pending_transfer.h"
#include "qel_codegen/exchange/receive_configuration.h"
#include "qel_codegen/exchange/replay/stream_schedule.h"
#include "qel_codegen/exchange/scheduling_problem.h"
#include "qel_exchange/topology.h"
#include "test_support/generated_phases.h"

namespace qel_codegen::exchange {
namespace {

using qel_exchange::Topology;
using Destinations = std::vector<std::pair<std::uint16_t, std::uint32_t>>;

// Uses the first ids of the preset, so tiles must not exceed the number of tiles the preset has.
Topology run_topology(std::uint16_t tiles) {
  const Topology preset = Topology::k410();
  std::vector<std::uint16_t> ids(preset.tiles().begin(), preset.tiles().begin() + tiles);
  return *Topology::create(std::move(ids));
}

PendingTransfer transfer(ExchangeItemWidth width, std::uint16_t source, std::uint32_t words,
                         Destinations destinations) {
  PendingTransfer t;
  t.source = source;
  t.width = width;
  t.words = words;
  t.source_addresses = {0};
  t.destinations = std::move(destinations);
  // Flipping the lowest bit pairs neighbouring tiles: source 0 gets partner 1, and source 3 gets
  // partner 2. A Word32 transfer leaves the field untouched.
  if (width == ExchangeItemWidth::Paired64) t.paired = static_cast<std::uint16_t>(source ^ 1);
  // Comes after the other fields are filled in, so that the refresh sees their final values.
  t.refresh_source_elements();
  return t;
}

constexpr auto W32 = ExchangeItemWidth::Word32;
constexpr auto P64 = ExchangeItemWidth::Paired64;

// Materializes the transfers in index order (always topological).
MaterializedSchedule materialize(std::uint16_t tiles, const std::vector<PendingTransfer>& transfers,
                                 std::vector<std::uint32_t>& bases) {
  const SchedulingProblem problem = SchedulingProblem::create(transfers, tiles);
  const ReceiveConfiguration config = *receive_configuration(transfers, tiles);
  // Handed back through the parameter because finish_exchange_run needs the same bases the
  // placement used.
  bases = config.incoming_bases;
  std::vector<std::size_t> order(transfers.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  auto schedule = materialize_schedule_order(run_topology(tiles), problem, config.incoming_bases,
                                             config.receive_counts, order, false);
  EXPECT_TRUE(schedule) << debug(schedule.error());
  return std::move(*schedule);
}

// Wraps the schedule as an unrepaired candidate whose initial cycles equal its own horizon. The
// horizon is copied first because braced initializers are evaluated left to right, so by the last
// fields the schedule has already been handed over.
ScheduleCandidate compact(MaterializedSchedule schedule, std::uint32_t lower_bound) {
  const std::uint32_t horizon = schedule.horizon;
  return ScheduleCandidate{std::move(schedule), "compact-streams", 0, horizon, lower_bound};
}

TEST(ScheduleRun, IdleTilesPartnersAndPerTileLists) {
  // Tile 1 only lends its send port to tile 0; tile 6 takes part in nothing.
  const std::vector<PendingTransfer> transfers = {
      transfer(P64, 0, 8, {{2, 0x100}, {3, 0x100}}),
      transfer(W32, 4, 5, {{5, 0x2000}}),
  };
  std::vector<std::uint32_t> bases;
  MaterializedSchedule schedule = materialize(8, transfers, bases);
  // Copied before the schedule is moved, to check that the run carries the activities over
  // unchanged.
  const auto activities = schedule.activities;
  // Tile 5 receives a single transfer, and its base is that transfer's destination address.
  EXPECT_EQ(bases[5], 0x2000u);
  auto run = finish_exchange_run(
      8, 11, bases, compact(std::move(schedule), endpoint_work_lower_bound(transfers, 8)));
  ASSERT_TRUE(run) << debug(run.error());

  // Tile 1 is neither a source nor a destination in the list, yet it counts as active because the
  // paired send occupies it. Tiles 6 and 7 are idle.
  EXPECT_EQ(run->active, (std::vector<bool>{true, true, true, true, true, true, false, false}));
  for (std::size_t t = 0; t < 8; ++t) {
    SCOPED_TRACE(t);
    EXPECT_FALSE(run->programs[t].empty());
    EXPECT_EQ(run->programs[t].back(), qel_exchange::kEndWord);
    // Ties the two results together: a tile has a zero horizon exactly when it is inactive.
    EXPECT_EQ(run->tile_horizons[t] == 0, !run->active[t]);
  }
  // An idle tile still gets a program. It consists of the end word alone, so the check on the last
  // word holds for idle tiles too.
  EXPECT_EQ(run->programs[6], std::vector<std::uint32_t>{0x43A00000});
  EXPECT_EQ(run->tile_horizons[6], 0u);
  EXPECT_TRUE(run->activities[6].empty());
  EXPECT_GT(run->tile_horizons[1], 0u);
  EXPECT_EQ(run->activities, activities);
  EXPECT_EQ(run->incoming_bases, bases);
  EXPECT_EQ(run->repeat_patches, std::vector<std::vector<ExchangeRowPatch>>(8));
  EXPECT_EQ(run->outgoing_bases, std::vector<std::optional<ExchangeOutgoingBase>>(8));
  EXPECT_EQ(run->phase, 11u);
  // The phase lasts as long as its slowest tile.
  EXPECT_EQ(run->horizon, *std::max_element(run->tile_horizons.begin(), run->tile_horizons.end()));
  EXPECT_EQ(run->initial_cycles, run->horizon);
  EXPECT_EQ(run->repairs, 0u);
  // The paired send moves 8 words as 4 items and the Word32 send moves 5 words one by one, so the
  // busiest endpoint has 5.
  EXPECT_EQ(run->lower_bound, 5u);
  EXPECT_FALSE(run->reused);
}

// With an empty transfer list the order is empty too, and finishing must still succeed, giving
// each tile the program that holds only the end word.
TEST(ScheduleRun, PhaseWithoutTransfersIsIdleEverywhere) {
  const std::vector<PendingTransfer> none;
  std::vector<std::uint32_t> bases;
  MaterializedSchedule schedule = materialize(3, none, bases);
  auto run = finish_exchange_run(3, 0, bases,
                                 compact(std::move(schedule), endpoint_work_lower_bound(none, 3)));
  ASSERT_TRUE(run) << debug(run.error());
  EXPECT_EQ(run->active, std::vector<bool>(3, false));
  EXPECT_EQ(run->programs, std::vector<std::vector<std::uint32_t>>(3, {0x43A00000}));
  EXPECT_EQ(run->tile_horizons, std::vector<std::uint32_t>(3, 0));
  EXPECT_EQ(run->horizon, 0u);
  EXPECT_EQ(run->lower_bound, 0u);
}

TEST(ScheduleRun, ReusedOnlyForTheExactLabel) {
  struct Case {
    std::string_view label;
    bool reused;
  };
  // The near misses differ in case, by a trailing space or by a missing letter, so a prefix match
  // or a comparison that ignores case would fail here.
  const std::vector<Case> cases = {
      {"compact-streams", false}, {"full-duplex", false},
      {"matching-waves", false},  {"critical-neighborhood", false},
      {"reused", true},           {"Reused", false},
      {"reused ", false},         {"reuse", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The values 3, 17 and 5 all differ, so a mix-up of fields would show. Nothing is placed in
    // this schedule, so 17 can only come from the candidate and not from a recomputed horizon.
    auto run = finish_exchange_run(
        2, 1, {0, 0}, ScheduleCandidate{MaterializedSchedule::create(2, {}), c.label, 3, 17, 5});
    ASSERT_TRUE(run) << debug(run.error());
    EXPECT_EQ(run->reused, c.reused);
    EXPECT_EQ(run->repairs, 3u);
    EXPECT_EQ(run->initial_cycles, 17u);
    EXPECT_EQ(run->lower_bound, 5u);
  }
}

TEST(ScheduleRun, FailuresOfTheSecondFinish) {
  // The finished programs must end where the schedule says the phase ends.
  {
    std::vector<std::uint32_t> bases;
    MaterializedSchedule schedule = materialize(4, {transfer(W32, 0, 4, {{2, 0x40}})}, bases);
    const std::uint32_t cycles = schedule.horizon;
    // One cycle too many is enough. The programs still end at the original horizon, and the
    // message has to name that value first and the altered one second.
    schedule.horizon = cycles + 1;
    auto run = finish_exchange_run(4, 9, bases, compact(std::move(schedule), 0));
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error(),
              ExchangeLoweringError::invariant(fmt::format(
                  "phase 9 row horizon {} differs from scheduled horizon {}", cycles, cycles + 1)));
  }
  // An encoder failure is passed on unchanged: a loopback whose teardown
  // comes one cycle after the send start, placed without the final check.
  {
    // Tile 0 is both the source and one of the destinations, which makes this a loopback; tile 1
    // is an ordinary receiver.
    const std::vector<PendingTransfer> transfers = {transfer(W32, 0, 29, {{1, 0}, {0, 0x4000}})};
    const ReceiveConfiguration config = *receive_configuration(transfers, 4);
    MaterializedSchedule schedule = MaterializedSchedule::create(4, transfers);
    std::vector<TilePortOwners> owners(4);
    // Placing must succeed here although the result cannot be encoded, so that the error arises in
    // finish_exchange_run. With the check switched on, append could reject the transfer first.
    ASSERT_TRUE(schedule.append(run_topology(4), transfers, config.incoming_bases,
                                config.receive_counts, 0, 0, false, owners));
    // Needed after the last append. The horizon has to match what was placed, or the run could
    // fail on the horizon comparison instead of the encoding.
    schedule.finish_horizon();
    auto run = finish_exchange_run(4, 9, config.incoming_bases, compact(std::move(schedule), 0));
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error(), ExchangeLoweringError::exchange(
                               qel_exchange::schedule_error("unencodable initial send control")));
  }
}

// The stream strategy hands its run the programs of its own encodability
// check; the run must be the one that finishing the builder again gives,
// also where the deferred attempt failed on alignment and the validated
// one was kept.
TEST(ScheduleRun, KeptProgramsGiveTheRunOfASecondFinish) {
  std::vector<generated::NamedPhase> cases = generated::every_shape_phases();
  cases.push_back({"hub gather", generated::hubs::gather_phase(8, 900)});
  cases.push_back({"hub neighbours", generated::hubs::neighbours_phase(9, 900)});
  // Counts the phases whose first attempt, without validated placements, fails. Without at least
  // one of them the test would not cover the case where the validated attempt is kept.
  std::size_t retried = 0;
  for (const generated::NamedPhase& c : cases) {
    SCOPED_TRACE(c.name);
    const generated::PreparedPhase phase(c.problem);
    // Rebuilds the stream order step by step: waves, then balancing in place, then a topological
    // order. The 1024 has to match the value given to materialize_stream_schedule below, or the
    // count of retries would describe a different order.
    auto waves = order::stream_wave_order(phase.problem.transfers, 1024);
    order::balance_stream_chunks(phase.problem.transfers, waves);
    const auto order = order::stream_topological_order(phase.problem, waves);
    const auto first =
        materialize_schedule_order(phase.topology, phase.problem, phase.config.incoming_bases,
                                   phase.config.receive_counts, order, false);
    if (!first) ++retried;

    auto schedule = replay::materialize_stream_schedule(phase.topology, phase.problem,
                                                        phase.config.incoming_bases,
                                                        phase.config.receive_counts, 1024, true);
    ASSERT_TRUE(schedule) << debug(schedule.error());
    // Without kept programs both runs below would finish the builder, and comparing them would
    // prove nothing.
    ASSERT_TRUE(schedule->checked_programs.has_value());
    // Copied before the original is moved. The two schedules then differ only in the kept
    // programs, and clearing them makes this one finish its builder.
    MaterializedSchedule finished_again = *schedule;
    finished_again.checked_programs.reset();
    const std::uint32_t bound = endpoint_work_lower_bound(phase.pending, phase.tiles);
    auto kept = finish_exchange_run(phase.tiles, 5, phase.config.incoming_bases,
                                    compact(std::move(*schedule), bound));
    auto reference = finish_exchange_run(phase.tiles, 5, phase.config.incoming_bases,
                                         compact(std::move(finished_again), bound));
    ASSERT_TRUE(kept) << debug(kept.error());
    ASSERT_TRUE(reference) << debug(reference.error());
    EXPECT_TRUE(*kept == *reference);
  }
  EXPECT_GT(retried, 0u);
}

TEST(ScheduleRun, PlacingDropsKeptPrograms) {
  const std::vector<PendingTransfer> transfers = {transfer(W32, 0, 4, {{2, 0x40}})};
  const ReceiveConfiguration config = *receive_configuration(transfers, 4);
  MaterializedSchedule schedule = MaterializedSchedule::create(4, transfers);
  // Finishing the still empty builder gives programs without any transfer, which are out of date
  // as soon as append places one.
  schedule.checked_programs = *schedule.builder.finish();
  std::vector<TilePortOwners> owners(4);
  ASSERT_TRUE(schedule.append(run_topology(4), transfers, config.incoming_bases,
                              config.receive_counts, 0, 0, false, owners));
  // Had they been kept, finish_exchange_run could use programs that lack the transfer just placed.
  EXPECT_FALSE(schedule.checked_programs.has_value());
  schedule.finish_horizon();
  auto run = finish_exchange_run(4, 2, config.incoming_bases, compact(std::move(schedule), 0));
  ASSERT_TRUE(run) << debug(run.error());
  // The sender and the receiver are both active, so the run reflects the transfer and not the
  // empty programs stored earlier.
  EXPECT_TRUE(run->active[0] && run->active[2]);
}

// The bound is the work of the busiest endpoint. Word32 transfers count words and Paired64
// transfers count pairs, and the work of several transfers at the same endpoint adds up.
TEST(ScheduleRun, EndpointWorkLowerBound) {
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  struct Case {
    const char* name;
    std::vector<PendingTransfer> transfers;
    std::uint16_t tiles;
    std::uint32_t bound;
  };
  // Eight paired words make 4 items, while 7 cannot be split into pairs and count as 7. Sending 8
  // words to two receivers costs the sender 8, not 16. A paired send from tile 0 also loads
  // partner 1, whose own 5 words bring it to 4 + 5 = 9; in the first such case receiver 2 reaches
  // 9 as well, in the second it gets only 4. Receiver 2 adds 3 + 4 = 7 from two senders. Two sends
  // of kMax words would wrap to kMax - 1 in 32 bits, so the sum has to stop at kMax.
  const std::vector<Case> cases = {
      {"no transfers", {}, 4, 0},
      {"no tiles", {}, 0, 0},
      {"paired counts items on source, partner and receivers",
       {transfer(P64, 0, 8, {{2, 0}, {3, 0}})},
       4,
       4},
      {"word32 counts words", {transfer(W32, 0, 8, {{2, 0}, {3, 0}})}, 4, 8},
      {"an odd paired payload counts its words", {transfer(P64, 0, 7, {{2, 0}, {3, 0}})}, 4, 7},
      {"the partner's send port adds up",
       {transfer(P64, 0, 8, {{2, 0}, {3, 0}}), transfer(W32, 1, 5, {{2, 0x100}})},
       4,
       9},
      {"the partner's send port alone is the busiest",
       {transfer(P64, 0, 8, {{2, 0}, {3, 0}}), transfer(W32, 1, 5, {{0, 0x100}})},
       4,
       9},
      {"the busiest receiver",
       {transfer(W32, 0, 3, {{2, 0}}), transfer(W32, 1, 4, {{2, 0x40}})},
       4,
       7},
      {"saturates at the u32 limit",
       {transfer(W32, 0, kMax, {{1, 0}}), transfer(W32, 0, kMax, {{2, 0}})},
       4,
       kMax},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(endpoint_work_lower_bound(c.transfers, c.tiles), c.bound);
  }
}

}  // namespace
}  // namespace qel_codegen::exchange
