/*
 * Runs schedule_exchange_problem_with_priority on empty, hand-written and generated phases and
 * checks what comes back. Most hand-written cases go through outcome, which schedules a problem,
 * hands the result to validate_exchange_schedule and folds success, a scheduling error or a
 * validation error into one string to compare. The generated phases have no fixed results to
 * compare with, so they are checked by validation, by the bounds around the horizon and by running
 * the scheduler twice and expecting equal output.
 */
#include <gtest/gtest.h>

#include <string>

#include "qel_codegen/exchange/replay/scheduler_entry.h"
#include "qel_codegen/exchange/run_validation.h"
#include "test_support/generated_phases.h"

namespace {

using namespace qel_codegen::exchange;
using replay::schedule_exchange_problem_with_priority;

// An empty destination list passes through unchanged, which is how the wave size test gets a
// problem that screening rejects.
ExchangeScheduleTransfer word32(std::uint16_t source, std::uint32_t source_address,
                                std::vector<ExchangeScheduleDestination> destinations,
                                std::uint32_t words) {
  return {source, {source_address}, std::move(destinations), words, ExchangeItemWidth::Word32};
}

// The three endings begin differently, so a test that finds "cycles " at the front knows that the
// schedule was both produced and accepted by the validator.
std::string outcome(std::uint16_t tiles, const ExchangeScheduleProblem& problem,
                    std::uint32_t priority, std::uint32_t wave_size) {
  const auto run = schedule_exchange_problem_with_priority(tiles, problem, priority, wave_size);
  if (!run) return debug(run.error());
  if (const auto valid = validate_exchange_schedule(tiles, problem, *run); !valid) {
    return "invalid: " + debug(valid.error());
  }
  return "cycles " + std::to_string(run->horizon);
}

TEST(SchedulerEntry, ChecksTheTileCountAgainstThePreset) {
  // With no transfers, the tile count is the one thing left to reject. 1472 passes and 1473 fails,
  // so the upper limit is inclusive.
  const ExchangeScheduleProblem empty{3, {}};
  EXPECT_EQ(outcome(0, empty, 6, 1024),
            "InvalidSnapshot(\"tile count 0 is outside the K410 topology\")");
  EXPECT_EQ(outcome(1473, empty, 6, 1024),
            "InvalidSnapshot(\"tile count 1473 is outside the K410 topology\")");
  EXPECT_EQ(outcome(1472, empty, 6, 1024), "cycles 0");
}

TEST(SchedulerEntry, AnEmptyPhaseLeavesEveryTileIdle) {
  const auto run =
      schedule_exchange_problem_with_priority(4, ExchangeScheduleProblem{9, {}}, 6, 1024);
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->horizon, 0u);
  EXPECT_EQ(run->phase, 9u);
  // An idle tile still has a program of one word, not an empty one.
  EXPECT_EQ(run->programs, (std::vector<std::vector<std::uint32_t>>(4, {0x43A00000})));
}

TEST(SchedulerEntry, RejectsAZeroWaveSizeOnlyAfterScreening) {
  const ExchangeScheduleProblem good{2, {word32(0, 0, {{1, 0x100}}, 4)}};
  // Differs from good just in its missing destinations. Given wave size 0 as well it has two
  // faults, and the message shows which check comes first.
  const ExchangeScheduleProblem bad{2, {word32(0, 0, {}, 4)}};
  EXPECT_EQ(outcome(4, good, 6, 0), "InvalidSnapshot(\"stream wave size must be nonzero\")");
  EXPECT_EQ(outcome(4, bad, 6, 0), "InvalidSnapshot(\"phase 2 transfer 0 has no destinations\")");
}

TEST(SchedulerEntry, StreamPrioritiesScheduleAndValidate) {
  const ExchangeScheduleProblem problem{
      1,
      {word32(0, 0, {{1, 0x100}}, 4), word32(1, 0x400, {{2, 0x100}, {3, 0x100}}, 40),
       word32(2, 0x800, {{0, 0x800}}, 100)}};
  const auto balanced = outcome(4, problem, 6, 1024);
  // rfind from position 0 can match only at the front, which makes it a prefix test.
  EXPECT_EQ(balanced.rfind("cycles ", 0), 0u) << balanced;
  // Priority 7 behaves like priority 5.
  EXPECT_EQ(outcome(4, problem, 7, 1024), outcome(4, problem, 5, 1024));
  // Deterministic: a second run gives the same programs.
  const auto a = schedule_exchange_problem_with_priority(4, problem, 6, 1024);
  const auto b = schedule_exchange_problem_with_priority(4, problem, 6, 1024);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->programs, b->programs);
  EXPECT_EQ(a->initial_cycles, a->horizon);
  EXPECT_EQ(a->repairs, 0u);
}

TEST(SchedulerEntry, GreedyPrioritiesScheduleAndValidateWithoutAWaveSize) {
  const ExchangeScheduleProblem problem{
      1,
      {word32(0, 0, {{1, 0x100}}, 4), word32(1, 0x400, {{2, 0x100}, {3, 0x100}}, 40),
       word32(2, 0x800, {{0, 0x800}}, 100)}};
  for (std::uint32_t priority = 0; priority <= 4; ++priority) {
    SCOPED_TRACE(priority);
    const auto first = outcome(4, problem, priority, 0);
    EXPECT_EQ(first.rfind("cycles ", 0), 0u) << first;
    const auto run = schedule_exchange_problem_with_priority(4, problem, priority, 0);
    ASSERT_TRUE(run);
    EXPECT_LE(run->horizon, run->initial_cycles);
    EXPECT_GE(run->horizon, run->lower_bound);
    // The bound equals the 100 words of the longest transfer. Tile 2 receives 40 words and sends
    // 100, so a bound that added both directions would be 140.
    EXPECT_EQ(run->lower_bound, 100u);
    EXPECT_FALSE(run->reused);
  }
}

TEST(SchedulerEntry, EveryPrioritySchedulesGeneratedPhasesOnTheFullOrder) {
  namespace generated = qel_codegen::exchange::generated;
  // The phase number also seeds the dice, so a kind draws the same transfers in every run.
  const auto kind = [](std::uint32_t phase, auto add) {
    generated::Dice dice(phase);
    ExchangeScheduleProblem problem{phase, {}};
    add(dice, 600, problem.transfers);
    return problem;
  };
  const std::pair<const char*, ExchangeScheduleProblem> phases[] = {
      {"all to all among 64 tiles", {1, generated::all_to_all(64, 2)}},
      {"multicasts", kind(2, generated::add_multicasts)},
      {"paired sends", kind(3, generated::add_paired)},
      {"chains through reused addresses", kind(4, generated::add_reuse_chains)},
      {"mixed", generated::mixed_phase(5, 1000)},
  };
  for (const auto& [name, problem] : phases) {
    // The greedy priorities ignore the wave size; the stream ones use it.
    for (std::uint32_t priority = 0; priority <= 6; ++priority) {
      SCOPED_TRACE(std::string(name) + " priority " + std::to_string(priority));
      const auto a =
          schedule_exchange_problem_with_priority(generated::kTiles, problem, priority, 1024);
      // The streamed text is evaluated only when the assertion fails, so error() is not called on
      // a run that holds a value.
      ASSERT_TRUE(a) << debug(a.error());
      const auto valid = validate_exchange_schedule(generated::kTiles, problem, *a);
      EXPECT_TRUE(valid) << debug(valid.error());
      const auto b =
          schedule_exchange_problem_with_priority(generated::kTiles, problem, priority, 1024);
      ASSERT_TRUE(b) << debug(b.error());
      EXPECT_EQ(a->programs, b->programs);
      EXPECT_EQ(a->activities, b->activities);
      EXPECT_EQ(a->horizon, b->horizon);
      EXPECT_EQ(a->repairs, b->repairs);
      EXPECT_EQ(a->initial_cycles, b->initial_cycles);
      EXPECT_LE(a->horizon, a->initial_cycles);
      EXPECT_GE(a->horizon, a->lower_bound);
    }
  }
}

}  // namespace
