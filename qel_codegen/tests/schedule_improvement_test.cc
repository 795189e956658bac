/*
 * Checks that improving a greedy schedule keeps a matching-waves trial or a repair only when it
 * shortens the phase. The tests prepare a phase, build its greedy schedule, hand that over, and
 * compare the candidate's label, repair count, order and horizon with the start. They then rebuild
 * orders with the same order functions and place them again, to show why a step was taken or why
 * the passes stopped. The start schedule is moved into the improvement, so its horizon, its order
 * and the waves derived from it have to be taken beforehand.
 */
#include "qel_codegen/exchange/schedule_improvement.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qel_codegen/exchange/greedy_schedule.h"
#include "qel_codegen/exchange/order/critical_neighborhood.h"
#include "qel_codegen/exchange/order/matching_waves.h"
#include "test_support/generated_phases.h"

namespace qel_codegen::exchange {
namespace {

using generated::PreparedPhase;

// Builds the start schedule. It uses the same incoming bases and receive counts as improve and
// trial_horizon, which is what makes the horizons of the three comparable.
MaterializedSchedule greedy(const PreparedPhase& phase, std::uint32_t priority) {
  auto schedule = materialize_greedy_schedule_with_priority(phase.topology, phase.problem,
                                                            phase.config.incoming_bases,
                                                            phase.config.receive_counts, priority);
  EXPECT_TRUE(schedule) << debug(schedule.error());
  return std::move(*schedule);
}

ScheduleCandidate improve(const PreparedPhase& phase, MaterializedSchedule schedule) {
  return improve_pending_schedule(phase.topology, phase.problem, phase.config.incoming_bases,
                                  phase.config.receive_counts, std::move(schedule));
}

// Places the order from scratch, without validated placements, and returns the resulting horizon.
// A failed placement becomes nullopt instead of a test failure, because some callers expect
// exactly that.
std::optional<std::uint32_t> trial_horizon(const PreparedPhase& phase,
                                           const std::vector<std::size_t>& order) {
  auto schedule =
      materialize_schedule_order(phase.topology, phase.problem, phase.config.incoming_bases,
                                 phase.config.receive_counts, order, false);
  if (!schedule) return std::nullopt;
  return schedule->horizon;
}

TEST(ScheduleImprovement, ASingleTransferKeepsTheGreedySchedule) {
  const PreparedPhase phase({generated::word32(0, 8, 0x0, {{1, 0x100}})}, 4);
  MaterializedSchedule schedule = greedy(phase, 0);
  const std::uint32_t horizon = schedule.horizon;
  ASSERT_GT(horizon, 0u);
  const ScheduleCandidate candidate = improve(phase, std::move(schedule));
  // A single transfer has only one order, so neither waves nor a repair can change anything and
  // the label stays that of the greedy schedule.
  EXPECT_EQ(candidate.label, "full-duplex");
  EXPECT_EQ(candidate.repairs, 0u);
  EXPECT_EQ(candidate.initial_cycles, horizon);
  EXPECT_EQ(candidate.schedule.horizon, horizon);
  // Eight Word32 words from one sender to one receiver count as 8 units of work at either end. The
  // horizon is only required to equal the greedy one, not this bound.
  EXPECT_EQ(candidate.lower_bound, 8u);
  EXPECT_EQ(candidate.schedule.order, (std::vector<std::size_t>{0}));
}

// Works on its own copy of the problem. The added transfer has two destinations, so the phase is
// no longer purely point to point.
ExchangeScheduleProblem with_multicast(ExchangeScheduleProblem problem) {
  problem.transfers.push_back(ExchangeScheduleTransfer{
      1000, {0x0}, {{1001, 0x100}, {1002, 0x100}}, 4, ExchangeItemWidth::Word32});
  return problem;
}

TEST(ScheduleImprovement, AcceptsOnlyStrictlyShorterTrialsAndStopsAtTheFirstThatIsNot) {
  // Each generator draws from its own Dice, so a change in what one of them draws leaves the other
  // problem as it was.
  generated::Dice paired_dice(11), chain_dice(11);
  ExchangeScheduleProblem paired{2, {}}, chains{3, {}};
  generated::add_paired(paired_dice, 1000, paired.transfers);
  generated::add_reuse_chains(chain_dice, 1000, chains.transfers);
  struct Case {
    const char* name;
    ExchangeScheduleProblem problem;
    std::uint32_t priority;
    std::string_view label;
    // Counts accepted repairs only; a matching-waves order that is taken leaves it at 0.
    std::uint64_t repairs;
    // Whether the matching-waves trial beats the greedy schedule, or only
    // ties it.
    bool waves_shorter = false;
    bool waves_tie = false;
  };
  // Transfers 0 to 1 and 2 to 3 share no tile, so the greedy schedule can already overlap them and
  // a wave order has nothing left to gain.
  const ExchangeScheduleProblem two_disjoint{
      1,
      {{0, {0x0}, {{1, 0x100}}, 4, ExchangeItemWidth::Word32},
       {2, {0x0}, {{3, 0x100}}, 4, ExchangeItemWidth::Word32}}};
  // The label names the last step accepted. In the second case the waves order is shorter than
  // greedy and one repair is shorter still, so the result reads "critical-neighborhood" with 1
  // repair, not "matching-waves".
  const Case cases[] = {
      {"matching waves win", {1, generated::all_to_all(5, 7)}, 0, "matching-waves", 0, true},
      {"matching waves, then one repair",
       {1, generated::all_to_all(8, 1)},
       0,
       "critical-neighborhood",
       1,
       true},
      // The same all-to-all with one multicast among other tiles: no
      // matching-waves trial, but the repair passes still run.
      {"a multicast rules out matching waves", with_multicast({1, generated::all_to_all(5, 7)}), 0,
       "critical-neighborhood", 1},
      {"paired sends repaired", paired, 0, "critical-neighborhood", 1},
      {"dependency chains keep the greedy schedule", chains, 0, "full-duplex", 0},
      {"matching waves that only tie are not taken", two_disjoint, 0, "full-duplex", 0, false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PreparedPhase phase(c.problem);
    MaterializedSchedule start = greedy(phase, c.priority);
    const std::uint32_t greedy_horizon = start.horizon;
    // Derived from the greedy schedule, so this has to run before start is moved away below.
    const std::optional<std::vector<std::size_t>> waves =
        order::point_to_point_matching_wave_order(phase.problem, start);
    const ScheduleCandidate candidate = improve(phase, std::move(start));

    EXPECT_EQ(candidate.label, c.label);
    EXPECT_EQ(candidate.repairs, c.repairs);
    EXPECT_EQ(candidate.initial_cycles, greedy_horizon);
    EXPECT_EQ(candidate.lower_bound, endpoint_work_lower_bound(phase.pending, phase.tiles));
    // Together with the next check this means that a label other than "full-duplex" implies a
    // strictly shorter horizon, and that an equal horizon implies the greedy label.
    EXPECT_EQ(candidate.label == "full-duplex", candidate.schedule.horizon == greedy_horizon);
    EXPECT_LE(candidate.schedule.horizon, greedy_horizon);
    EXPECT_TRUE(generated::is_topological_order(phase.problem, candidate.schedule.order));
    // The kept schedule is what its order places.
    EXPECT_EQ(trial_horizon(phase, candidate.schedule.order), candidate.schedule.horizon);
    if (c.waves_shorter) {
      ASSERT_TRUE(waves);
      const auto horizon = trial_horizon(phase, *waves);
      ASSERT_TRUE(horizon);
      EXPECT_LT(*horizon, greedy_horizon);
      // Not an equality, because a repair accepted after the waves may have shortened the schedule
      // further.
      EXPECT_GE(*horizon, candidate.schedule.horizon);
      if (c.label == "matching-waves") {
        EXPECT_EQ(candidate.schedule.order, *waves);
      }
    }
    if (c.waves_tie) {
      ASSERT_TRUE(waves);
      // Equal horizons show that the trial was possible and was turned down for being no shorter,
      // not for failing to place.
      EXPECT_EQ(trial_horizon(phase, *waves), greedy_horizon);
    }
    // The passes ended because the next repair brings nothing.
    auto next = order::critical_neighborhood_order(phase.problem, candidate.schedule, false);
    // The call with true is only a fallback for when the call with false yields no order.
    if (!next) next = order::critical_neighborhood_order(phase.problem, candidate.schedule, true);
    ASSERT_TRUE(next);
    // An order equal to the current one would place the same schedule again, so there is nothing
    // to try. Otherwise the order must either fail to place or be no shorter; a tie counts as no
    // gain.
    if (*next != candidate.schedule.order) {
      const auto horizon = trial_horizon(phase, *next);
      EXPECT_TRUE(!horizon || *horizon >= candidate.schedule.horizon);
    }
  }
}

TEST(ScheduleImprovement, ARepairOrderThatFailsToMaterializeEndsThePasses) {
  // In both phases some repair order cannot put every SENDPICP at an even
  // word without validated placements: the first one in the first phase,
  // the one after an accepted repair in the second. The failure is dropped
  // and the passes end with what they had reached.
  const auto word = ExchangeItemWidth::Word32;
  struct Case {
    const char* name;
    ExchangeScheduleProblem problem;
    // Has to exceed the highest tile number used: 15 covers tile 13 in the first case, and 3
    // covers tiles 0 to 2 in the second.
    std::uint16_t tiles;
    // Selects the greedy start, and the repairs depend on that start, so the expected label and
    // count hold for this priority only.
    std::uint32_t priority;
    std::string_view label;
    std::uint64_t repairs;
  };
  // Whether an order can be placed depends on these exact addresses, word counts and widths.
  // Changing one of them can make the failing repair succeed, and the case would then no longer
  // reach the path it is there for.
  const Case cases[] = {
      {"the first repair fails",
       {1,
        {{7, {0x174}, {{6, 0x44}}, 4, word},
         {6, {0x160}, {{10, 0xc8}, {11, 0xc8}}, 8, ExchangeItemWidth::Paired64},
         {13, {0x2c4}, {{0, 0x0}}, 50, word},
         {12, {0x274}, {{7, 0x2b0}, {0, 0x3f0}}, 2, word}}},
       15,
       0,
       "full-duplex",
       0},
      {"the second repair fails",
       {1,
        {{0, {0x1ac}, {{2, 0xe8}, {1, 0x170}}, 9, word},
         {0, {0x2ac}, {{1, 0x14c}}, 8, word},
         {2, {0x1c}, {{1, 0xcc}}, 116, word},
         {0, {0x238, 0x94}, {{1, 0x2c}}, 7, word},
         {2, {0x268}, {{1, 0x3ac}, {0, 0x34}}, 1, word},
         {2, {0x3a8}, {{1, 0x360}}, 34, word},
         {0, {0x3d8}, {{1, 0x3e8}}, 8, word},
         {2, {0x70}, {{0, 0x130}}, 2, word},
         {2, {0xf0}, {{0, 0x128}}, 195, word},
         {0, {0x208}, {{1, 0x39c}}, 8, word},
         {0, {0x1d0}, {{1, 0x2b8}}, 164, word}}},
       3,
       2,
       "critical-neighborhood",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PreparedPhase phase(c.problem, c.tiles);
    MaterializedSchedule start = greedy(phase, c.priority);
    const std::uint32_t greedy_horizon = start.horizon;
    const std::vector<std::size_t> greedy_order = start.order;
    const ScheduleCandidate candidate = improve(phase, std::move(start));

    EXPECT_EQ(candidate.label, c.label);
    EXPECT_EQ(candidate.repairs, c.repairs);
    EXPECT_EQ(candidate.initial_cycles, greedy_horizon);
    // With no repair accepted the candidate must be the greedy schedule itself, order included, so
    // the failed trial has left no trace in it.
    if (c.repairs == 0) {
      EXPECT_EQ(candidate.schedule.order, greedy_order);
      EXPECT_EQ(candidate.schedule.horizon, greedy_horizon);
    } else {
      EXPECT_LT(candidate.schedule.horizon, greedy_horizon);
    }
    // The order the passes stopped at is new and does not materialize.
    auto next = order::critical_neighborhood_order(phase.problem, candidate.schedule, false);
    if (!next) next = order::critical_neighborhood_order(phase.problem, candidate.schedule, true);
    ASSERT_TRUE(next);
    // Rules out the other way for the passes to end, where the next order merely repeats the
    // current one.
    EXPECT_NE(*next, candidate.schedule.order);
    // Comparing with nullopt demands a failed placement; an order that places but is longer would
    // not pass.
    EXPECT_EQ(trial_horizon(phase, *next), std::nullopt);
  }
}

}  // namespace
}  // namespace qel_codegen::exchange
