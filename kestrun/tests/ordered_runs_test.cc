/*
 * Drives run_in_order with pieces that sleep, cost memory and fail as told, and checks that
 * results arrive in index order whatever the workers, start order or memory limit. Most tests go
 * through one helper that builds the callbacks and records what they saw; a run with a single
 * worker gives the expected result for the parallel ones. The exception test builds its own
 * callbacks, and the last test compares the CPU count with the affinity mask of the process.
 */
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kestrun/ordered_runs.h"

namespace kestrun {
namespace {

using Result = std::expected<int, std::string>;
using namespace std::chrono_literals;

// What one piece does: sleep, then give its value or fail.
struct Piece {
  std::chrono::microseconds sleep{0};
  bool fails = false;
  std::uint64_t cost = 0;
};

// Everything a run of the pool was seen to do.
struct Trace {
  std::vector<std::string> taken;  // "i=value" or "i!error", in the order taken
  // Holds an index once for each call of the work callback, so a piece that is tried again appears
  // again.
  std::vector<std::size_t> started;
  std::uint64_t most_cost_at_once = 0;
  std::size_t most_at_once = 0;
};

// An empty start_order stands for index order. The callbacks refer to locals of this function, so
// run_in_order must be done with them when it returns. The mutex guards the counters and
// `started`, which worker threads change; `taken` is written without it and relies on calls of
// `take` not overlapping.
Trace run(const std::vector<Piece>& pieces, const RunLimits& limits,
          std::vector<std::size_t> start_order = {}, std::size_t stop_after_taking = SIZE_MAX) {
  if (start_order.empty()) {
    start_order.resize(pieces.size());
    std::iota(start_order.begin(), start_order.end(), std::size_t{0});
  }
  Trace trace;
  std::mutex mutex;
  std::uint64_t cost_now = 0;
  std::size_t now = 0;
  std::vector<std::uint64_t> costs;
  for (const auto& piece : pieces) costs.push_back(piece.cost);
  const std::function<Result(std::size_t)> work = [&](std::size_t i) -> Result {
    {
      const std::lock_guard lock(mutex);
      trace.started.push_back(i);
      cost_now += pieces[i].cost;
      ++now;
      trace.most_cost_at_once = std::max(trace.most_cost_at_once, cost_now);
      trace.most_at_once = std::max(trace.most_at_once, now);
    }
    // The sleep is outside the lock. Were the lock held here, pieces would run one after another
    // and most_at_once could not exceed 1.
    std::this_thread::sleep_for(pieces[i].sleep);
    {
      const std::lock_guard lock(mutex);
      cost_now -= pieces[i].cost;
      --now;
    }
    if (pieces[i].fails) return std::unexpected("piece " + std::to_string(i));
    return static_cast<int>(i) * 10;
  };
  const std::function<bool(std::size_t, Result &&)> take = [&](std::size_t i, Result&& result) {
    trace.taken.push_back(std::to_string(i) +
                          (result ? "=" + std::to_string(*result) : "!" + result.error()));
    // With a limit of 3, the third result makes the size 3, and 3 < 3 is false: three results are
    // recorded and then the run is told to stop.
    return trace.taken.size() < stop_after_taking;
  };
  run_in_order<int, std::string>(pieces.size(), start_order, costs, work, take, limits);
  return trace;
}

// The reference for the parallel runs: one worker and no effective memory limit.
std::vector<std::string> taken_in_turn(const std::vector<Piece>& pieces) {
  return run(pieces, RunLimits{1, UINT64_MAX}).taken;
}

TEST(OrderedRuns, HandsOnResultsAndTheFirstFailureAsIfRunInTurn) {
  // The fixed seed gives the same pieces each time, so a failing round can be repeated.
  std::mt19937 random(7);
  for (int round = 0; round < 40; ++round) {
    std::vector<Piece> pieces(1 + random() % 30);
    for (auto& piece : pieces) {
      piece.sleep = std::chrono::microseconds(random() % 400);
      piece.fails = random() % 12 == 0;
      piece.cost = random() % 8;
    }
    const std::vector<std::string> expected = taken_in_turn(pieces);
    // Costs go up to 7, so a memory of 10 keeps some pairs apart, such as 5 and 6, while
    // UINT64_MAX leaves only the worker count to limit the run.
    for (const RunLimits limits :
         {RunLimits{2, UINT64_MAX}, RunLimits{8, UINT64_MAX}, RunLimits{8, 10}, RunLimits{3, 0}}) {
      std::vector<std::size_t> reversed(pieces.size());
      // Filling through reverse iterators puts 0 last: three pieces start in the order 2, 1, 0.
      std::iota(reversed.rbegin(), reversed.rend(), std::size_t{0});
      EXPECT_EQ(run(pieces, limits).taken, expected) << round << " " << limits.workers;
      EXPECT_EQ(run(pieces, limits, reversed).taken, expected) << round << " reversed";
    }
  }
}

TEST(OrderedRuns, AnEarlierFailureWinsOverOneThatCameSooner) {
  // Piece 2 fails at once and piece 1 only after 100 ms, yet the failure handed on must be that of
  // piece 1, and nothing after it.
  const std::vector<Piece> pieces = {
      {.sleep = 0us}, {.sleep = 100ms, .fails = true}, {.sleep = 0us, .fails = true}, {}};
  const Trace trace = run(pieces, RunLimits{4, UINT64_MAX});
  EXPECT_EQ(trace.taken, (std::vector<std::string>{"0=0", "1!piece 1"}));
}

TEST(OrderedRuns, NothingLaterStartsOnceAFailureIsKnown) {
  // Piece 1 fails while piece 0 still runs: of the rest, nothing starts, as
  // the run will end at piece 1 at the latest.
  std::vector<Piece> pieces(12, Piece{.sleep = 1ms});
  pieces[0].sleep = 300ms;
  pieces[1] = Piece{.sleep = 0us, .fails = true};
  const Trace trace = run(pieces, RunLimits{2, UINT64_MAX});
  EXPECT_EQ(trace.taken, (std::vector<std::string>{"0=0", "1!piece 1"}));
  std::vector<std::size_t> started = trace.started;
  // Pieces 0 and 1 may start on two threads in either order, so only the set of started pieces is
  // compared.
  std::sort(started.begin(), started.end());
  EXPECT_EQ(started, (std::vector<std::size_t>{0, 1}));

  // Started late first, a failing piece still lets every earlier one run.
  const std::vector<std::size_t> last_first = {3, 0, 1, 2};
  const std::vector<Piece> four = {{.sleep = 5ms}, {.sleep = 5ms}, {.sleep = 5ms}, {.fails = true}};
  EXPECT_EQ(run(four, RunLimits{2, UINT64_MAX}, last_first).taken,
            (std::vector<std::string>{"0=0", "1=10", "2=20", "3!piece 3"}));
}

TEST(OrderedRuns, StopsWhenTakingSaysSo) {
  const std::vector<Piece> pieces(20, Piece{.sleep = 200us});
  for (const std::size_t workers : {std::size_t{1}, std::size_t{4}}) {
    const Trace trace = run(pieces, RunLimits{workers, UINT64_MAX}, {}, 3);
    EXPECT_EQ(trace.taken, (std::vector<std::string>{"0=0", "1=10", "2=20"})) << workers;
  }
}

TEST(OrderedRuns, KeepsTheCostOfWhatRunsAtOnceWithinTheMemory) {
  std::mt19937 random(11);
  std::vector<Piece> pieces(60);
  for (auto& piece : pieces) {
    piece.sleep = std::chrono::microseconds(200 + random() % 800);
    piece.cost = 1 + random() % 6;
  }
  const Trace fitting = run(pieces, RunLimits{8, 10});
  EXPECT_LE(fitting.most_cost_at_once, 10u);
  // Without this check, a pool that ran one piece at a time would pass too, as it also stays
  // within the cost.
  EXPECT_GT(fitting.most_at_once, 1u);
  EXPECT_EQ(fitting.taken, taken_in_turn(pieces));

  // A piece above the memory runs, alone.
  pieces[5].cost = 50;
  const Trace over = run(pieces, RunLimits{8, 10});
  EXPECT_EQ(over.taken, taken_in_turn(pieces));
  // The piece of cost 50 must start exactly once, not be tried beside others and then repeated.
  EXPECT_EQ(std::count(over.started.begin(), over.started.end(), 5u), 1);

  // Memory for one piece at a time: never two at once.
  EXPECT_EQ(run(pieces, RunLimits{8, 0}).most_at_once, 1u);
}

// Throws std::bad_alloc when `live` says another piece runs beside it.
TEST(OrderedRuns, RunsAgainAloneWhatRanOutOfMemoryBesideOthers) {
  std::atomic<int> live = 0;
  std::atomic<int> tries_of_3 = 0;
  const std::vector<std::uint64_t> costs(10, 0);
  const std::function<Result(std::size_t)> work = [&](std::size_t i) -> Result {
    const int beside = live.fetch_add(1);
    std::this_thread::sleep_for(2ms);
    // `beside` counts the pieces already running when this one began; the second load also sees
    // those that joined during the sleep.
    const bool crowded = beside > 0 || live.load() > 1;
    live.fetch_sub(1);
    if (i == 3) {
      ++tries_of_3;
      if (crowded) throw std::bad_alloc();
    }
    if (i == 6) throw std::bad_alloc();  // even alone
    return static_cast<int>(i);
  };
  std::vector<std::size_t> taken;
  const std::function<bool(std::size_t, Result &&)> take = [&](std::size_t i, Result&&) {
    taken.push_back(i);
    return true;
  };
  const std::vector<std::size_t> order = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  const auto in_order = [&](const std::function<Result(std::size_t)>& pieces) {
    run_in_order<int, std::string>(10, order, costs, pieces, take, RunLimits{4, UINT64_MAX});
  };
  // Piece 6 runs out of memory even alone, so its exception reaches the caller, but only after 0
  // to 5 have been taken.
  EXPECT_THROW(in_order(work), std::bad_alloc);
  EXPECT_EQ(taken, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5}));
  // Whether piece 3 had company on its first try depends on timing, so only a lower bound can be
  // checked.
  EXPECT_GE(tries_of_3.load(), 1);

  // Any other exception leaves at its place in the order too.
  const std::function<Result(std::size_t)> throwing = [](std::size_t i) -> Result {
    if (i == 2) throw std::runtime_error("two");
    std::this_thread::sleep_for(1ms);
    return static_cast<int>(i);
  };
  // Both runs share `take`, which appends to this vector.
  taken.clear();
  EXPECT_THROW(in_order(throwing), std::runtime_error);
  EXPECT_EQ(taken, (std::vector<std::size_t>{0, 1}));
}

TEST(OrderedRuns, CountsTheCpusOfTheAffinityMask) {
  const std::size_t cpus = usable_cpu_count();
  EXPECT_GE(cpus, 1u);
  // hardware_concurrency may return 0 when the count is unknown, hence the floor of 1.
  EXPECT_LE(cpus, std::max<std::size_t>(std::thread::hardware_concurrency(), 1));

  // Held to one CPU, as `taskset -c N` holds it (in a child, so that this
  // process keeps its CPUs).
  const pid_t pid = fork();
  if (pid == 0) {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) _exit(2);
    // Takes the first CPU the mask allows, as CPU 0 may be outside it.
    std::size_t first = 0;
    while (!CPU_ISSET(first, &set)) ++first;
    CPU_ZERO(&set);
    CPU_SET(first, &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0) _exit(2);
    // _exit skips the exit handlers and buffered output copied from the parent. Status 1 means a
    // wrong count, 2 a failed affinity call.
    _exit(usable_cpu_count() == 1 ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace kestrun
