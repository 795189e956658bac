#include "qel_codegen/exchange/greedy_schedule.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "qel_support/event_log.h"
#include "test_support/generated_phases.h"

namespace qel_codegen::exchange {
namespace {

using generated::PreparedPhase;
namespace event_log = qel_support::event_log;

TEST(ReadyTransfer, ServesEarlierReadyThenPressureReceiversDurationSourceIndex) {
  const ReadyTransfer base{
      .pressure = 10, .transfer = 5, .ready = 100, .duration = 8, .receivers = 2, .source = 7};
  struct Case {
    const char* name;
    ReadyTransfer better;
  };
  const auto with = [&](auto change) {
    ReadyTransfer r = base;
    change(r);
    return r;
  };
  // Each better entry wins on one field while losing on every later one.
  const Case cases[] = {
      {"earlier ready", with([](ReadyTransfer& r) {
         r.ready = 99;
         r.pressure = 0;
         r.receivers = 0;
       })},
      {"more pressure", with([](ReadyTransfer& r) {
         r.pressure = 11;
         r.receivers = 1;
         r.duration = 1;
       })},
      {"more receivers", with([](ReadyTransfer& r) {
         r.receivers = 3;
         r.duration = 1;
         r.source = 9;
       })},
      {"longer", with([](ReadyTransfer& r) {
         r.duration = 9;
         r.source = 100;
         r.transfer = 100;
       })},
      {"lower source", with([](ReadyTransfer& r) {
         r.source = 6;
         r.transfer = 100;
       })},
      {"lower index", with([](ReadyTransfer& r) { r.transfer = 4; })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_GT(c.better, base);
    EXPECT_LT(base, c.better);
    EXPECT_NE(c.better, base);
  }
}

TEST(GreedyMode, FollowsThePriorityAndTheDestinationCounts) {
  const std::vector<PendingTransfer> none;
  const std::vector<PendingTransfer> singles{generated::word32(0, 4, 0, {{1, 0x100}}),
                                             generated::word32(1, 4, 0, {{2, 0x100}})};
  std::vector<PendingTransfer> with_multicast = singles;
  with_multicast.push_back(generated::word32(2, 4, 0, {{3, 0x100}, {4, 0x100}}));
  struct Case {
    std::uint32_t priority;
    GreedyMode none, singles, multicast;
  };
  const GreedyMode tile{false, false}, tile_refresh{false, true}, port{true, false},
      port_refresh{true, true};
  const Case cases[] = {
      {0, port_refresh, port_refresh, tile_refresh},
      {1, tile, tile, tile_refresh},
      {2, port, port, port},
      {3, tile_refresh, tile_refresh, tile_refresh},
      {4, port_refresh, port_refresh, port_refresh},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.priority);
    EXPECT_EQ(greedy_mode(c.priority, none), c.none);
    EXPECT_EQ(greedy_mode(c.priority, singles), c.singles);
    EXPECT_EQ(greedy_mode(c.priority, with_multicast), c.multicast);
  }
}

TEST(TransferScheduler, RebuildsTheMainHeapOnlyWhenStaleTopsAreFrequent) {
  struct Case {
    std::size_t heap;
    std::uint64_t stale;
    bool rebuild;
  };
  const Case cases[] = {
      {0, 1000, false},        {127, 1000000, false},  {128, 4, false}, {128, 5, true},
      {255, 9, false},         {255, 10, true},        {256, 7, false}, {256, 8, true},
      {1 << 20, 13107, false}, {1 << 20, 13108, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(stale_heap_needs_rebuild(c.heap, c.stale), c.rebuild) << c.heap << " " << c.stale;
  }
}

// The list scheduler without heaps or groups: every step scores every ready
// transfer afresh and takes the greatest. The heap picks the same as long as
// no placement moves a port clock back, since then a waiting entry can only
// look better than it is.
std::vector<std::size_t> reference_order(const PreparedPhase& phase, std::uint32_t priority) {
  const GreedyMode mode = greedy_mode(priority, phase.pending);
  const auto& transfers = phase.pending;
  std::vector<std::uint64_t> loads;
  const auto send_entry = [&](std::uint16_t t) { return mode.per_port ? 2 * std::size_t{t} : t; };
  const auto receive_entry = [&](std::uint16_t t) {
    return mode.per_port ? 2 * std::size_t{t} + 1 : t;
  };
  const auto resources = [&](const PendingTransfer& t) {
    std::vector<std::size_t> entries{send_entry(t.source)};
    if (t.paired) entries.push_back(send_entry(*t.paired));
    for (const auto& d : t.destinations) entries.push_back(receive_entry(d.first));
    return entries;
  };
  loads.assign(mode.per_port ? 2 * std::size_t{phase.tiles} : phase.tiles, 0);
  for (const PendingTransfer& t : transfers) {
    for (const std::size_t e : resources(t)) loads[e] += t.items();
  }
  const auto pressure = [&](std::size_t i) {
    std::uint64_t sum = 0;
    for (const std::size_t e : resources(transfers[i])) sum += loads[e];
    return sum;
  };

  MaterializedSchedule schedule = MaterializedSchedule::create(phase.tiles, transfers);
  std::vector<TilePortOwners> owners(phase.tiles);
  std::vector<std::size_t> remaining(transfers.size());
  std::vector<std::uint32_t> ready_time(transfers.size(), 0);
  std::vector<std::uint64_t> pushed_pressure(transfers.size(), 0);
  std::set<std::size_t> ready;
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    remaining[i] = phase.problem.predecessors[i].size();
    if (remaining[i] == 0) {
      ready.insert(i);
      pushed_pressure[i] = pressure(i);
    }
  }
  while (!ready.empty()) {
    std::optional<ReadyTransfer> best;
    for (const std::size_t i : ready) {
      const PendingTransfer& t = transfers[i];
      std::uint32_t r = std::max(ready_time[i], schedule.port_free[t.source].send);
      if (t.paired) r = std::max(r, schedule.port_free[*t.paired].send);
      for (const auto& d : t.destinations) r = std::max(r, schedule.port_free[d.first].receive);
      const ReadyTransfer key{
          mode.refresh ? pressure(i) : pushed_pressure[i],   i,       r, t.items(),
          static_cast<std::uint16_t>(t.destinations.size()), t.source};
      if (!best || key > *best) best = key;
    }
    const std::size_t x = best->transfer;
    ready.erase(x);
    const auto completion =
        schedule.append(phase.topology, transfers, phase.config.incoming_bases,
                        phase.config.receive_counts, x, ready_time[x], false, owners);
    EXPECT_TRUE(completion.has_value());
    if (!completion) return {};
    if (mode.refresh) {
      for (const std::size_t e : resources(transfers[x])) {
        loads[e] -= std::min<std::uint64_t>(loads[e], transfers[x].items());
      }
    }
    for (const std::size_t s : phase.problem.successors[x]) {
      ready_time[s] = std::max(ready_time[s], *completion);
      if (--remaining[s] == 0) {
        ready.insert(s);
        pushed_pressure[s] = pressure(s);
      }
    }
  }
  return schedule.order;
}

// Repeated endpoints (groups of initially ready transfers), multicasts,
// paired sends and chains of memory dependencies.
ExchangeScheduleProblem grouped_phase() {
  ExchangeScheduleProblem problem{1, {}};
  for (std::uint32_t copy = 0; copy < 3; ++copy) {
    for (auto t : generated::all_to_all(6, 2 + copy)) {
      t.source_addresses[0] += 0x400 * copy;
      t.destinations[0].address += 0x400 * copy;
      problem.transfers.push_back(t);
    }
  }
  generated::Dice dice(5);
  generated::add_multicasts(dice, 20, problem.transfers);
  generated::add_paired(dice, 20, problem.transfers);
  generated::add_reuse_chains(dice, 60, problem.transfers);
  return problem;
}

TEST(TransferScheduler, PicksWhatAFullRescanWouldPick) {
  struct Case {
    const char* name;
    ExchangeScheduleProblem problem;
  };
  const Case cases[] = {
      {"grouped", grouped_phase()},
      {"mixed", generated::mixed_phase(21, 300)},
      {"all to all", {2, generated::all_to_all(64, 2)}},
  };
  std::uint64_t rebuilds = 0;
  for (const Case& c : cases) {
    const PreparedPhase phase(c.problem);
    for (std::uint32_t priority = 0; priority <= 4; ++priority) {
      SCOPED_TRACE(std::string(c.name) + " priority " + std::to_string(priority));
      MaterializedSchedule schedule = MaterializedSchedule::create(phase.tiles, phase.pending);
      TransferScheduler scheduler(phase.problem, greedy_mode(priority, phase.pending));
      ASSERT_TRUE(scheduler.place_all(schedule, phase.to_place(), false));
      EXPECT_TRUE(generated::is_topological_order(phase.problem, schedule.order));
      EXPECT_EQ(schedule.order, reference_order(phase, priority));
      rebuilds += scheduler.rebuilds();
    }
  }
  // The large phase makes stale tops frequent enough to re-evaluate the
  // whole heap at least once.
  EXPECT_GT(rebuilds, 0u);
}

TEST(TransferScheduler, InitiallyReadyTransfersWithOneEndpointListWaitInTheirGroup) {
  // Transfers 0 and 1 go from tile 0 to tile 1; 2 from tile 0 to tile 1 and
  // 2 (one group of its own); 3 from tile 0 to tiles 2 and 1 (another
  // group: the destination order differs).
  const PreparedPhase phase(
      {generated::word32(0, 8, 0x0, {{1, 0x100}}), generated::word32(0, 16, 0x100, {{1, 0x200}}),
       generated::word32(0, 4, 0x200, {{1, 0x300}, {2, 0x300}}),
       generated::word32(0, 4, 0x300, {{2, 0x400}, {1, 0x400}})},
      8);
  MaterializedSchedule schedule = MaterializedSchedule::create(phase.tiles, phase.pending);
  TransferScheduler scheduler(phase.problem, greedy_mode(2, phase.pending));
  ASSERT_TRUE(scheduler.place_all(schedule, phase.to_place(), false));
  // All four are ready at 0 with pressures from per-port loads: the two
  // multicasts lead on pressure (tile 1 and 2 receive ports), 2 before 3 by
  // nothing but the index; within the first group the longer transfer 1
  // goes before 0.
  EXPECT_EQ(schedule.order, reference_order(phase, 2));
  EXPECT_EQ(schedule.order, (std::vector<std::size_t>{2, 3, 1, 0}));
}

TEST(TransferScheduler, AWaitingEntryKeepsItsReadyCycleUntilItReachesTheTop) {
  // A placement may fit into a gap before the last one on a port and so
  // move that port's clock back; entries below the top keep the later ready
  // cycle they were scored with. Here 1 goes first and holds tile 6's send
  // port late; 0 then fits in before it. 4, which waited in 0's group, takes
  // 0's place with 0's late ready cycle, so 2, released by 0, goes ahead of
  // it, where a fresh look at every ready transfer would take 4 first.
  const PreparedPhase phase(
      ExchangeScheduleProblem{
          1,
          {{6, {0x1b0}, {{4, 0x198}, {5, 0x198}}, 18, ExchangeItemWidth::Paired64},
           {6, {0x308, 0x90}, {{7, 0x224}}, 95, ExchangeItemWidth::Word32},
           {1, {0x3dc}, {{2, 0x180}, {4, 0x1bc}}, 4, ExchangeItemWidth::Word32},
           {7, {0x290}, {{0, 0x210}, {6, 0x3b4}, {2, 0xdc}}, 10, ExchangeItemWidth::Word32},
           {6, {0xd0}, {{4, 0xa8}, {5, 0xa8}}, 16, ExchangeItemWidth::Paired64}}},
      8);
  for (const std::uint32_t priority : {2u, 4u}) {
    SCOPED_TRACE(priority);
    MaterializedSchedule schedule = MaterializedSchedule::create(phase.tiles, phase.pending);
    TransferScheduler scheduler(phase.problem, greedy_mode(priority, phase.pending));
    ASSERT_TRUE(scheduler.place_all(schedule, phase.to_place(), false));
    ASSERT_LT(schedule.placements[0]->start, schedule.placements[1]->start);
    EXPECT_EQ(schedule.order, (std::vector<std::size_t>{1, 0, 2, 4, 3}));
    EXPECT_EQ(reference_order(phase, priority), (std::vector<std::size_t>{1, 0, 4, 2, 3}));
  }
}

TEST(GreedySchedule, AnEmptyPhasePlacesNothing) {
  const PreparedPhase phase(std::vector<PendingTransfer>{}, 4);
  for (std::uint32_t priority = 0; priority <= 4; ++priority) {
    auto schedule = materialize_greedy_schedule_with_priority(
        phase.topology, phase.problem, phase.config.incoming_bases, phase.config.receive_counts,
        priority);
    ASSERT_TRUE(schedule) << debug(schedule.error());
    EXPECT_EQ(schedule->horizon, 0u);
    EXPECT_TRUE(schedule->order.empty());
  }
}

std::vector<event_log::Event> scheduler_events(const event_log::CapturingRecorder& recorder) {
  std::vector<event_log::Event> events;
  for (const auto& e : recorder.events()) {
    if (e.target == "qel_codegen::exchange") events.push_back(e);
  }
  return events;
}

TEST(GreedySchedule, RetriesWithValidatedPlacementsOnlyAfterAnAlignmentFailure) {
  // Without validation the greedy order of this small all-to-all phase
  // cannot put every SENDPICP at an even word at priority 0, but can at
  // priority 1.
  const PreparedPhase phase(ExchangeScheduleProblem{4, generated::all_to_all(4, 1)});
  auto first =
      materialize_greedy_schedule_impl(phase.topology, phase.problem, phase.config.incoming_bases,
                                       phase.config.receive_counts, 0, false);
  ASSERT_TRUE(first);
  const auto finished = first->builder.finish();
  ASSERT_FALSE(finished);
  ASSERT_EQ(finished.error(), qel_exchange::schedule_error("SENDPICP instruction alignment"));

  event_log::CapturingRecorder recorder;
  auto retried = materialize_greedy_schedule_with_priority(
      phase.topology, phase.problem, phase.config.incoming_bases, phase.config.receive_counts, 0);
  ASSERT_TRUE(retried) << debug(retried.error());
  EXPECT_TRUE(retried->builder.finish().has_value());
  auto validated =
      materialize_greedy_schedule_impl(phase.topology, phase.problem, phase.config.incoming_bases,
                                       phase.config.receive_counts, 0, true);
  ASSERT_TRUE(validated);
  EXPECT_EQ(retried->order, validated->order);
  EXPECT_EQ(retried->horizon, validated->horizon);

  const auto events = scheduler_events(recorder);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, event_log::Level::Info);
  EXPECT_EQ(events[0].message,
            "retrying exchange schedule with incremental instruction-alignment validation");
  EXPECT_EQ(events[0].fields, (std::vector{event_log::field("transfers", std::uint64_t{12})}));
  EXPECT_EQ(events[1].level, event_log::Level::Info);
  EXPECT_EQ(events[1].message, "finished incremental instruction-alignment validation");
  ASSERT_EQ(events[1].fields.size(), 3u);
  EXPECT_EQ(events[1].fields[0], event_log::field("transfers", std::uint64_t{12}));
  EXPECT_EQ(events[1].fields[1].name, "elapsed_ms");
  EXPECT_EQ(events[1].fields[2], event_log::field("success", std::string("true")));

  recorder.clear();
  ASSERT_TRUE(materialize_greedy_schedule_with_priority(
      phase.topology, phase.problem, phase.config.incoming_bases, phase.config.receive_counts, 1));
  EXPECT_TRUE(scheduler_events(recorder).empty());
}

TEST(GreedySchedule, APlacementErrorEndsThePassUnchanged) {
  // Two items put a paired receiver's pointer and format end on one cycle.
  const PreparedPhase phase({generated::word32(4, 4, 0x0, {{5, 0x100}}),
                             generated::paired64(0, 4, 0x0, {{2, 0x100}, {3, 0x100}})},
                            8);
  event_log::CapturingRecorder recorder;
  for (std::uint32_t priority = 0; priority <= 4; ++priority) {
    auto schedule = materialize_greedy_schedule_with_priority(
        phase.topology, phase.problem, phase.config.incoming_bases, phase.config.receive_counts,
        priority);
    ASSERT_FALSE(schedule);
    EXPECT_EQ(schedule.error(), ExchangeLoweringError::exchange(qel_exchange::schedule_error(
                                    "paired receive coincident controls")));
  }
  EXPECT_TRUE(scheduler_events(recorder).empty());
}

}  // namespace
}  // namespace qel_codegen::exchange
