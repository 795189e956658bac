#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "kestrun/command_line.h"
#include "kestrun/replay_limits.h"
#include "test_support/generated_phases.h"
#include "test_support/snapshot_file.h"

// The runs of a replay on worker threads print what they print in turn: the
// same lines, the same first error.
namespace kestrun {
namespace {

using qel_codegen::exchange::ExchangeScheduleProblem;
using qel_codegen::exchange::ExchangeScheduleSnapshot;
namespace generated = qel_codegen::exchange::generated;

struct Replayed {
  std::string out;
  std::string error;  // the debug form; empty on success

  friend bool operator==(const Replayed&, const Replayed&) = default;
};

std::ostream& operator<<(std::ostream& os, const Replayed& r) {
  return os << "{out: \"" << r.out << "\", error: \"" << r.error << "\"}";
}

Replayed replay(const std::vector<std::string>& arguments, const std::optional<RunLimits>& limits) {
  StringLineOutput out;
  const auto done = main(arguments, out, limits);
  return Replayed{out.text(), done ? "" : debug(done.error())};
}

// Phases of every shape, small so that many pairs run quickly, and two that
// fail the screening at a transfer in their middle, so that a pair fails in
// its second run and differently in its fused one.
class ParallelReplay : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ExchangeScheduleSnapshot snapshot;
    snapshot.schema_version = 1;
    snapshot.tile_count = generated::kTiles;
    snapshot.phases = {
        generated::neighbours_phase(1, 40),
        generated::gather_phase(2, 40),
        generated::mixed_phase(3, 40),
        generated::hubs::multicast_phase(4, 10),
        generated::hubs::paired_random_phase(5, 40),
    };
    ExchangeScheduleProblem no_destination = generated::gather_phase(6, 30);
    no_destination.transfers[17].destinations.clear();
    ExchangeScheduleProblem no_words = generated::neighbours_phase(7, 30);
    no_words.transfers[9].words = 0;
    snapshot.phases.push_back(std::move(no_destination));
    snapshot.phases.push_back(std::move(no_words));
    path_ = "/tmp/kestrun-parallel-" + std::to_string(getpid()) + ".json";
    ASSERT_TRUE(test_support::write_snapshot_json(snapshot, path_));
  }
  static void TearDownTestSuite() { std::remove(path_.c_str()); }

  static constexpr std::size_t kGood = 5;
  static constexpr std::size_t kPhases = 7;

  // Replays `positions` in turn and on worker threads under several limits
  // (and the process's own), expecting the same everywhere.
  static Replayed expect_same_in_every_way(const std::vector<std::string>& positions) {
    std::vector<std::string> arguments = {"kestrun", "replay", path_};
    arguments.insert(arguments.end(), positions.begin(), positions.end());
    const Replayed in_turn = replay(arguments, RunLimits{1, UINT64_MAX});
    const std::uint64_t one_run = estimated_run_bytes(1, 1, 1);
    for (const std::optional<RunLimits>& limits :
         {std::optional<RunLimits>{RunLimits{4, UINT64_MAX}},
          std::optional<RunLimits>{RunLimits{3, 2 * one_run}},
          std::optional<RunLimits>{RunLimits{8, 0}}, std::optional<RunLimits>{}}) {
      EXPECT_EQ(replay(arguments, limits), in_turn)
          << (limits ? limits->workers : 0) << " workers, " << testing::PrintToString(positions);
    }
    return in_turn;
  }

  static std::string path_;
};

std::string ParallelReplay::path_;

TEST_F(ParallelReplay, PrintsWhatTheRunsInTurnPrint) {
  // Every good pair once and repeated, equal positions among them.
  std::vector<std::string> all;
  for (std::size_t a = 0; a < kGood; ++a) {
    for (std::size_t b = 0; b < kGood; ++b) {
      all.push_back(std::to_string(a));
      all.push_back(std::to_string(b));
    }
  }
  const Replayed every = expect_same_in_every_way(all);
  EXPECT_EQ(every.error, "");
  EXPECT_EQ(std::count(every.out.begin(), every.out.end(), '\n'), 25);
  EXPECT_EQ(expect_same_in_every_way({"2", "2"}).error, "");
  EXPECT_EQ(expect_same_in_every_way({}), (Replayed{"", ""}));
}

TEST_F(ParallelReplay, EndsAtTheFirstFailureInTheOrderOfThePairs) {
  struct Case {
    std::vector<std::string> positions;
    std::size_t lines;  // printed before the failure
  };
  const Case cases[] = {
      // The second run fails first in turn; the fused one, started first on
      // the workers, fails with another transfer's index.
      {{"0", "1", "2", "5", "3", "4"}, 1},
      {{"5", "0", "1", "1"}, 0},
      // A failing pair before a faulty position: the failure wins.
      {{"0", "1", "6", "6", "0", "9"}, 1},
      // A faulty position after good pairs, and one without its partner.
      {{"1", "2", "3", "1", "0", "7"}, 2},
      {{"1", "2", "3", "1", "0"}, 2},
      {{"4", "4", "-1", "0"}, 1},
  };
  for (const auto& c : cases) {
    const Replayed r = expect_same_in_every_way(c.positions);
    EXPECT_NE(r.error, "") << testing::PrintToString(c.positions);
    EXPECT_EQ(static_cast<std::size_t>(std::count(r.out.begin(), r.out.end(), '\n')), c.lines)
        << testing::PrintToString(c.positions);
  }
}

TEST_F(ParallelReplay, RandomListsOfPairs) {
  std::mt19937 random(23);
  for (int round = 0; round < 6; ++round) {
    const std::size_t pairs = 1 + random() % 40;
    std::vector<std::string> positions;
    for (std::size_t p = 0; p < 2 * pairs; ++p) {
      // Mostly good phases, now and then a failing one or a faulty position.
      const auto draw = random() % 200;
      positions.push_back(draw < 2   ? std::to_string(kGood + draw)
                          : draw < 3 ? std::to_string(kPhases)
                                     : std::to_string(random() % kGood));
    }
    if (random() % 3 == 0) positions.pop_back();
    expect_same_in_every_way(positions);
  }
}

TEST(ReplayLimits, EstimatesARunFromItsShareOfTheFile) {
  ExchangeScheduleProblem problem = generated::mixed_phase(1, 50);
  std::uint64_t entries = problem.transfers.size();
  for (const auto& t : problem.transfers) {
    entries += t.source_addresses.size() + t.destinations.size();
  }
  EXPECT_EQ(problem_entries(problem), entries);
  EXPECT_EQ(problem_entries(ExchangeScheduleProblem{}), 0u);

  EXPECT_EQ(estimated_run_bytes(1000, 1, 4), kRunFixedBytes + 2500);
  EXPECT_EQ(estimated_run_bytes(1000, 8, 4), kRunFixedBytes + 20000);  // a fused pair of one phase
  EXPECT_EQ(estimated_run_bytes(1000, 0, 0), kRunFixedBytes);
  EXPECT_EQ(estimated_run_bytes(~std::uint64_t{0}, 3, 1), ~std::uint64_t{0});
}

TEST(ReplayLimits, FewerRunAtOnceWhereLessMemoryIsLeft) {
  constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
  struct Case {
    std::size_t runs;
    std::size_t cpus;
    std::uint64_t headroom;
    std::size_t workers;
  };
  const Case cases[] = {
      {42, 15, 20 * kGiB, 15}, {3, 15, 20 * kGiB, 3},
      {42, 1, 20 * kGiB, 1},   {42, 0, 20 * kGiB, 1},
      {42, 15, kGiB, 3},       {42, 15, 0, 1},
      {0, 15, 20 * kGiB, 1},   {42, 15, 4 * kWorkerBytes, 1},
  };
  for (const auto& c : cases) {
    const RunLimits limits = replay_limits(c.runs, c.cpus, c.headroom);
    EXPECT_EQ(limits.workers, c.workers) << c.runs << " " << c.cpus << " " << c.headroom;
    const std::uint64_t left =
        c.headroom > limits.workers * kWorkerBytes ? c.headroom - limits.workers * kWorkerBytes : 0;
    EXPECT_EQ(limits.memory_bytes, left - left / 4);
  }
}

}  // namespace
}  // namespace kestrun
