/*
 * Exercises the placement of exchange transfers into a schedule at two levels. The smaller tests
 * append single transfers through a shared fixture, or call one step directly, and compare cycles,
 * port clocks, owners and errors with worked values. The larger ones hand a whole order to the
 * materialization, which needs a topological permutation, and check the result as a unit. The last
 * test takes a generated problem through pending transfers, dependency graph, order, schedule and
 * finished run, then decodes each tile's program and reconciles it with the recorded activities.
 */
#include "qel_codegen/exchange/materialized_schedule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <queue>
#include <string>
#include <tuple>
#include <vector>

#include "qel_codegen/exchange/pending_transfer.h"
#include "qel_codegen/exchange/receive_configuration.h"
#include "qel_codegen/exchange/schedule_run.h"
#include "qel_codegen/exchange/scheduling_problem.h"
#include "qel_exchange/diagnostic.h"
#include "qel_exchange/plan_rows.h"
#include "qel_exchange/topology.h"
#include "test_support/generated_phases.h"

namespace qel_codegen::exchange {
namespace {

using qel_exchange::ExchangeError;
using qel_exchange::PlanRow;
using qel_exchange::Topology;
using Destinations = std::vector<std::pair<std::uint16_t, std::uint32_t>>;

// The message expected when a transfer writes to its own source tile in a way that cannot be
// scheduled; the rejection table uses it twice.
constexpr const char* kLoopback =
    "multicast loopback requires separate source and destination memory elements";

using generated::paired64;
using generated::word32;
// The run topology of the first `tiles` tiles of the preset order.
constexpr auto run_topology = &generated::PreparedPhase::run_topology;

// One materialization driven transfer by transfer through `append`.
struct Phase {
  // The configuration and the schedule are built from the member list, not from the parameter,
  // which has been moved from by then. Members initialize in declaration order, so transfers must
  // stay declared ahead of both. The configuration is dereferenced unchecked, so the list must be
  // one that receive_configuration accepts.
  Phase(std::uint16_t tiles, std::vector<PendingTransfer> list)
      : topology(run_topology(tiles)),
        transfers(std::move(list)),
        config(*receive_configuration(transfers, tiles)),
        schedule(MaterializedSchedule::create(tiles, transfers)),
        owners(tiles) {
    // Ids equal list positions, so an index passed to place or only names the same transfer as its
    // id.
    for (std::size_t i = 0; i < transfers.size(); ++i)
      transfers[i].id = static_cast<std::uint32_t>(i);
  }

  // Successive calls work on the same schedule and owners, so each placement sees the ports and
  // memory windows left by the earlier ones. The configuration covers the full list from the
  // start, including transfers that a test never places.
  std::expected<std::uint32_t, ExchangeLoweringError> place(std::size_t index,
                                                            std::uint32_t ready = 0,
                                                            bool incremental = false) {
    return schedule.append(topology, transfers, config.incoming_bases, config.receive_counts, index,
                           ready, incremental, owners);
  }

  // Finds the one activity of a given kind that a transfer has on a tile. A duplicate or a missing
  // one fails the test without stopping it, because the fatal assertions of GoogleTest cannot be
  // used in a function that returns a value.
  const ExchangeActivity& only(std::uint16_t tile, std::size_t transfer,
                               ExchangeActivityKind kind) const {
    const ExchangeActivity* found = nullptr;
    for (const ExchangeActivity& a : schedule.activities[tile]) {
      if (a.transfer == transfer && a.kind == kind) {
        EXPECT_EQ(found, nullptr) << "two activities of one kind";
        found = &a;
      }
    }
    EXPECT_NE(found, nullptr) << "tile " << tile << " transfer " << transfer << " " << debug(kind);
    // Static, because the function returns a reference that has to outlive the call; the caller
    // then compares against an all-default activity instead of following a null pointer.
    static const ExchangeActivity missing{};
    return found ? *found : missing;
  }

  Topology topology;
  std::vector<PendingTransfer> transfers;
  ReceiveConfiguration config;
  MaterializedSchedule schedule;
  std::vector<TilePortOwners> owners;
};

// Renders either outcome of a placement, so that an assertion can print the completion cycle or
// the error with one expression.
std::string text(const std::expected<std::uint32_t, ExchangeLoweringError>& result) {
  return result ? "completion " + std::to_string(*result) : debug(result.error());
}

// The floor is 0x20000000, or 536,870,912. In the fan-in case tile 1 contributes 44,896,700 and
// tile 0 contributes 134,676,700; four times their sum is 718,293,600, which exceeds the floor and
// is therefore used as it is.
TEST(MaterializedSchedule, ValidationBudgetGrowsWithSendsAndReceivesAboveItsFloor) {
  struct Case {
    const char* name;
    std::vector<PendingTransfer> transfers;
    std::uint64_t budget;
  };
  std::vector<PendingTransfer> fan_in;
  for (int i = 0; i < 6700; ++i) fan_in.push_back(word32(1, 1, 0, {{0, 0}}));
  const std::vector<Case> cases = {
      {"no transfers", {}, 0x20000000},
      {"small phase",
       {word32(0, 4, 0, {{1, 0}, {2, 0}}), paired64(2, 4, 0, {{0, 8}, {1, 8}})},
       0x20000000},
      // Tile 1: 6700 × 6701; tile 0: 6700 × (3 × 6700 + 1); the sum times 4.
      {"6700 transfers into one tile", fan_in, 718'293'600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(validation_budget(4, c.transfers), c.budget);
    const MaterializedSchedule schedule = MaterializedSchedule::create(4, c.transfers);
    // Fatal, since the next line reads through the pointer.
    ASSERT_NE(schedule.builder.validation_budget(), nullptr);
    EXPECT_EQ(schedule.builder.validation_budget()->load(), c.budget);
    // A new schedule already has one slot per tile and one empty placement per transfer, so later
    // code can index by tile or transfer without growing anything.
    EXPECT_EQ(schedule.port_free, std::vector<PortClocks>(4));
    EXPECT_EQ(schedule.memory.size(), 4u);
    EXPECT_EQ(schedule.activities, std::vector<std::vector<ExchangeActivity>>(4));
    EXPECT_TRUE(schedule.order.empty());
    EXPECT_EQ(schedule.placements,
              std::vector<std::optional<TransferPlacement>>(c.transfers.size()));
    EXPECT_EQ(schedule.horizon, 0u);
  }
}

// With no transfers the order is empty too, which is a valid permutation and not an error: the
// horizon is 0 and all four tiles still get their own, empty, activity list.
TEST(MaterializedSchedule, EmptyOrderGivesAnEmptyPhase) {
  const Topology topology = run_topology(4);
  const std::vector<PendingTransfer> none;
  const SchedulingProblem problem = SchedulingProblem::create(none, 4);
  const std::vector<std::uint32_t> bases(4, 0);
  const std::vector<std::uint64_t> counts(4, 0);
  auto schedule = materialize_schedule_order(topology, problem, bases, counts, {}, false);
  ASSERT_TRUE(schedule) << debug(schedule.error());
  EXPECT_EQ(schedule->horizon, 0u);
  EXPECT_EQ(schedule->activities, std::vector<std::vector<ExchangeActivity>>(4));
}

// The chosen rows show in the cycles: a point-to-point sender waits until
// cycle 143 to reach tile 2 at cycle 112, a multicast or paired one starts as
// early as the latency allows.
TEST(MaterializedSchedule, RouteFollowsWidthDestinationsAndReceiveConfiguration) {
  // Each case places only transfer 0. The send window has one cycle per item: 3 words from 31 end
  // at 34, while 8 paired words are 4 items and end at 35. Tile 2 starts receiving 24 cycles after
  // the send and tile 3 after 25, but in the paired case both start after 25.
  struct Case {
    const char* name;
    std::vector<PendingTransfer> transfers;
    std::uint32_t send_start, send_end;
    std::vector<std::uint32_t> pointers;  // receive starts of transfer 0, in destination order
  };
  const std::vector<Case> cases = {
      {"only receive of tile 2 at its base: point to point",
       {word32(0, 1, 0, {{2, 0x1000}})},
       143,
       144,
       {167}},
      {"a second receive into tile 2: multicast",
       {word32(0, 3, 0, {{2, 0x1000}}), word32(4, 3, 0, {{2, 0x2000}, {3, 0x2000}})},
       31,
       34,
       {55}},
      {"several destinations: multicast",
       {word32(0, 100, 0, {{2, 0x1000}, {3, 0x1000}})},
       31,
       131,
       {55, 56}},
      {"paired: paired rows", {paired64(0, 8, 0, {{2, 0x1000}, {3, 0x1000}})}, 31, 35, {56, 56}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The second case depends on the configuration counting the unplaced transfer: its receive
    // into tile 2 is enough to take transfer 0 off the point-to-point route.
    Phase phase(8, c.transfers);
    auto completion = phase.place(0);
    ASSERT_TRUE(completion) << text(completion);
    const PendingTransfer& t = phase.transfers[0];
    const ExchangeActivity& send = phase.only(t.source, 0, ExchangeActivityKind::Send);
    EXPECT_EQ(send.start, c.send_start);
    EXPECT_EQ(send.bus_end, c.send_end);
    // Completion is the last bus cycle over the send and all receives. In the 100-word multicast
    // the send ends at 131 and the receives at 155 and 156, so 156 is expected.
    std::uint32_t latest = send.bus_end;
    for (std::size_t i = 0; i < t.destinations.size(); ++i) {
      const ExchangeActivity& receive =
          phase.only(t.destinations[i].first, 0, ExchangeActivityKind::Receive);
      EXPECT_EQ(receive.start, c.pointers[i]);
      EXPECT_EQ(receive.address, t.destinations[i].second);
      EXPECT_EQ(receive.bus_end, receive.start + t.items());
      latest = std::max(latest, receive.bus_end);
    }
    EXPECT_EQ(*completion, latest);
    EXPECT_EQ(phase.schedule.placements[0]->end, latest);
    EXPECT_EQ(phase.schedule.placements[0]->start, c.send_start);
  }
}

// Source tile 0 has tile 1 as its partner. Tile 1 is neither source nor destination, yet it gets
// an activity, a send clock and an owner, since a paired send occupies its port as well.
TEST(MaterializedSchedule, ActivitiesPortClocksAndOwnersOfAPairedTransfer) {
  Phase phase(8, {paired64(0, 8, 0x40, {{2, 0x1000}, {3, 0x2000}})});
  ASSERT_TRUE(phase.place(0));
  const auto& a = phase.schedule.activities;
  using K = ExchangeActivityKind;
  const auto w = ExchangeItemWidth::Paired64;
  EXPECT_EQ(a[0], (std::vector<ExchangeActivity>{{0, 31, 35, 35, 0x40, 8, 2, K::Send, w}}));
  EXPECT_EQ(a[1], (std::vector<ExchangeActivity>{{0, 31, 35, 35, 0x40, 8, 2, K::PartnerBusy, w}}));
  ASSERT_EQ(a[2].size(), 1u);
  EXPECT_EQ(a[2][0].kind, K::Receive);
  EXPECT_EQ(a[2][0].address, 0x1000u);
  EXPECT_EQ(a[2][0].start, 56u);
  EXPECT_EQ(a[2][0].bus_end, 60u);
  // Only a lower bound is checked here: a receive may stay open past its last bus cycle, whereas
  // the port clock below takes the bus end, 60.
  EXPECT_GE(a[2][0].end, a[2][0].bus_end);
  ASSERT_EQ(a[3].size(), 1u);
  EXPECT_EQ(a[3][0].address, 0x2000u);
  // The first clock is the send port and the second the receive port. They advance separately, so
  // the senders keep a receive clock of 0 and the receivers a send clock of 0.
  EXPECT_EQ(phase.schedule.port_free[0], (PortClocks{35, 0}));
  EXPECT_EQ(phase.schedule.port_free[1], (PortClocks{35, 0}));
  EXPECT_EQ(phase.schedule.port_free[2], (PortClocks{0, 60}));
  EXPECT_EQ(phase.schedule.port_free[3], (PortClocks{0, 60}));
  EXPECT_EQ(phase.owners[0], (TilePortOwners{0, std::nullopt}));
  EXPECT_EQ(phase.owners[1], (TilePortOwners{0, std::nullopt}));
  EXPECT_EQ(phase.owners[2], (TilePortOwners{std::nullopt, 0}));
  EXPECT_EQ(phase.schedule.order, std::vector<std::size_t>{0});
}

// A paired sender row starting at cycle 0 with 4 items ends its send at 4
// but its row at 6: the partner's port stays busy to the row's end.
TEST(MaterializedSchedule, PartnerPortIsHeldUntilTheSenderRowEnds) {
  // Tile 30 reaches tiles 0 and 1 with latencies 1 and 2, so no wait.
  Phase phase(32, {paired64(30, 8, 0x40, {{0, 0x1000}, {1, 0x2000}})});
  ASSERT_TRUE(phase.place(0));
  const ExchangeActivity& send = phase.only(30, 0, ExchangeActivityKind::Send);
  EXPECT_EQ(std::make_tuple(send.start, send.bus_end, send.end), std::make_tuple(0u, 4u, 6u));
  const ExchangeActivity& busy = phase.only(31, 0, ExchangeActivityKind::PartnerBusy);
  EXPECT_EQ(std::make_tuple(busy.start, busy.bus_end, busy.end), std::make_tuple(0u, 6u, 6u));
  // The clocks of the two tiles part here, 4 for the source and 6 for its partner. In the
  // preceding test both ends fall on 35, so it could not tell a clock taken from the bus end from
  // one taken from the row end.
  EXPECT_EQ(phase.schedule.port_free[30].send, 4u);
  EXPECT_EQ(phase.schedule.port_free[31].send, 6u);
}

// The anchor is the tile whose port becomes free last among those the transfer uses, and previous
// is the transfer that held that port before. If the ready cycle is later than every such clock,
// the source becomes the anchor. The steps build on each other, so their order and the earlier
// placements are part of the expected values.
TEST(MaterializedSchedule, AnchorIsTheLatestPortAndPreviousItsLastUser) {
  struct Step {
    std::size_t transfer;
    std::uint32_t ready;
    std::uint16_t anchor;
    std::optional<std::size_t> previous;
    const char* why;
  };
  Phase phase(8, {
                     word32(0, 10, 0, {{2, 0x1000}, {3, 0x1000}}),   // 0
                     word32(4, 10, 0, {{2, 0x2000}}),                // 1
                     word32(0, 10, 0x100, {{5, 0x1000}}),            // 2
                     word32(7, 10, 0, {{5, 0x2000}}),                // 3
                     paired64(6, 8, 0, {{0, 0x4000}, {1, 0x4000}}),  // 4
                     word32(5, 10, 0x8000, {{4, 0x1000}}),           // 5
                     word32(7, 10, 0x100, {{3, 0x2000}}),            // 6
                     word32(3, 10, 0x100, {{2, 0x3000}}),            // 7
                 });
  // Only the port in the needed direction counts. By step 5 tile 4 has sent and tile 5 has
  // received, but transfer 5 sends from 5 and receives on 4, so both clocks that matter are still
  // 0. Step 6 finds transfer 4 as the last user of tile 7's send port although tile 6 was its
  // source.
  const std::vector<Step> steps = {
      {0, 0, 0, std::nullopt, "all clocks 0: lowest tile, the source"},
      {1, 0, 2, 0, "tile 2 still receives transfer 0: its last receiver"},
      {2, 10000, 0, 0, "ready later than every clock: the source, its last sender"},
      {3, 0, 5, 2, "tile 5 receives transfer 2 until after 10000"},
      {4, 0, 7, 3, "the partner tile sent transfer 3 last"},
      {5, 0, 4, std::nullopt, "clocks 0 on source 5 and destination 4: the lower tile"},
      {6, 0, 7, 4, "the partner's send port counts as its last send"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.why);
    auto completion = phase.place(s.transfer, s.ready);
    ASSERT_TRUE(completion) << text(completion);
    const auto& placement = phase.schedule.placements[s.transfer];
    ASSERT_TRUE(placement);
    EXPECT_EQ(placement->anchor, s.anchor);
    EXPECT_EQ(placement->previous, s.previous);
    // A placement may start later than its ready cycle because of ports or latency, but not before
    // it.
    EXPECT_GE(placement->start, s.ready);
  }
  // A ready time equal to the latest clock keeps that endpoint as anchor.
  const std::uint32_t clock = phase.schedule.port_free[2].receive;
  // Makes sure that the destination really holds the latest clock; tile 3 has only received so
  // far. Were the clocks level, the lower tile would win, and the tie between ready cycle and
  // clock would go untested.
  ASSERT_GT(clock, phase.schedule.port_free[3].send);
  ASSERT_TRUE(phase.place(7, clock));
  EXPECT_EQ(phase.schedule.placements[7]->anchor, 2);
  // Transfer 1 was the last one received on tile 2, after transfer 0, so it is the one reported.
  EXPECT_EQ(phase.schedule.placements[7]->previous, 1u);
  EXPECT_EQ(phase.schedule.order, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6, 7}));
}

// A pointer field has 18 bits and holds a word address, the byte address divided by 4. The top
// byte address 0xFFFFC gives 0x3FFFF, which just fills the field; 0x100000 would give 0x40000 and
// need a nineteenth bit. An address that is no multiple of 4 has no word address at all.
TEST(MaterializedSchedule, ReceivePointerPatching) {
  const Topology topology = run_topology(8);
  const PlanRow multicast =
      topology.multicast(0, std::vector<std::uint16_t>{2}, 3, 0)->receivers[0];
  const PlanRow paired =
      topology.paired_multicast(0, std::vector<std::uint16_t>{2, 3}, 4)->receivers[0];
  // Finds the first word whose top six bits are 011000 and whose bit 18 is clear. A word such as
  // 0x64000001 has 011001 on top and does not match. Without a match the result is the row length,
  // which the assertions against 9 below turn into a failure.
  const auto pointer_index = [](const PlanRow& row) {
    for (std::size_t k = 0; k < row.size(); ++k) {
      if ((row[k] & 0xFC040000) == 0x60000000) return k;
    }
    return row.size();
  };
  const std::size_t m = pointer_index(multicast);
  const std::size_t p = pointer_index(paired);
  ASSERT_LT(m, 9u);
  ASSERT_LT(p, 9u);
  const auto with = [](PlanRow row, std::size_t k, std::uint32_t word) {
    row[k] = word;
    return row;
  };
  // These rows are written by hand to put the two SENDPICP forms at chosen positions. Its payload
  // word must not be taken for an instruction, and in the last-word rows no room is left for that
  // payload.
  const PlanRow sendpicp_paired = {0x41800003, 0xF8000000, 0x00040001, 0x61A14000, 0x43A00000,
                                   0,          0,          0,          0};
  const PlanRow sendpicp_pointer = {0x41800003, 0xF1200000, 0x16954000, 0x43A00000, 0, 0, 0, 0, 0};
  const PlanRow sendpicp_last = {0x41800003, 0x64000001, 0x40A00003, 0x43A00000, 0,
                                 0,          0,          0,          0xF1200000};
  const PlanRow paired_last = {0x41800003, 0x64000001, 0x43A00000, 0, 0, 0, 0, 0, 0xF8000000};
  const PlanRow no_pointer = {0x41800003, 0x641C0000, 0x64000640, 0x40A00005, 0x43A00000,
                              0,          0,          0,          0};

  struct Case {
    const char* name;
    PlanRow row;
    std::uint32_t address;
    std::optional<PlanRow> patched;  // absent: the call fails with `error`
    std::optional<ExchangeError> error;
  };
  // Patching replaces the low 18 bits and keeps the rest. Address 0x40 is word 0x10, so 0x61A14000
  // becomes 0x61A00010. In the payload 0x16954000 bit 18 is set and has to survive, which gives
  // 0x16940010. When no pointer is found, the error names the requested address even though that
  // address itself could be encoded.
  const std::vector<Case> cases = {
      {"top address becomes word address 0x3FFFF", multicast, 0xFFFFC,
       with(multicast, m, (multicast[m] & 0xFFF80000) | 0x3FFFF), std::nullopt},
      {"paired row pointer, format controls untouched", paired, 0x2008,
       with(paired, p, paired[p] | 0x802), std::nullopt},
      {"0x100000 is out of reach", multicast, 0x100000, std::nullopt,
       ExchangeError::Address{0x100000}},
      {"unaligned", multicast, 0x1002, std::nullopt, ExchangeError::Address{0x1002}},
      {"paired-format SENDPICP skipped whole", sendpicp_paired, 0x40,
       with(sendpicp_paired, 3, 0x61A00010), std::nullopt},
      {"pointer SENDPICP keeps its XPIC bits", sendpicp_pointer, 0x40,
       with(sendpicp_pointer, 2, 0x16940010), std::nullopt},
      {"pointer SENDPICP at the last word", sendpicp_last, 0x40, std::nullopt,
       qel_exchange::schedule_error("truncated SENDPICP payload")},
      {"paired SENDPICP at the last word is skipped", paired_last, 0x40, std::nullopt,
       ExchangeError::Address{0x40}},
      {"no pointer control", no_pointer, 0x40, std::nullopt, ExchangeError::Address{0x40}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rewrite changes its argument in place, so each case works on a copy.
    PlanRow row = c.row;
    auto result = qel_exchange::rewrite_receive_pointer(row, c.address);
    if (c.patched) {
      ASSERT_TRUE(result) << debug(result.error());
      EXPECT_EQ(row, *c.patched);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), *c.error);
    }
  }
  EXPECT_EQ(display(ExchangeLoweringError::exchange(ExchangeError::Address{0x100000})),
            "tile address 0x100000 is not encodable");
}

// A rejected transfer must leave no trace, because the clocks, owners and placements steer every
// later placement. Half an update would shift the transfers that follow it.
TEST(MaterializedSchedule, RejectedTransfersLeaveTheScheduleUnchanged) {
  // The element list is emptied by hand while the word count stays at 4, so that this case fails
  // for its missing elements and not for its length.
  PendingTransfer no_elements = word32(0, 4, 0, {{2, 0}});
  no_elements.source_elements.clear();
  struct Case {
    const char* name;
    std::vector<PendingTransfer> transfers;
    ExchangeLoweringError error;
  };
  // A paired item takes two words, so 7 words are no whole number of items and 4 words are 2
  // items, a length that is refused for its coinciding controls. In the second loopback case
  // 0x3FF0 lies just below 0x4000, in the same memory element that the source reads from address
  // 0.
  const std::vector<Case> cases = {
      {"0 words", {word32(0, 0, 0, {{2, 0}})}, ExchangeLoweringError::unaligned_payload()},
      {"no source elements", {no_elements}, ExchangeLoweringError::unaligned_payload()},
      {"odd paired payload",
       {paired64(0, 7, 0, {{2, 0}, {3, 0}})},
       ExchangeLoweringError::unaligned_payload()},
      {"single destination on the source",
       {word32(0, 4, 0, {{0, 0x4000}})},
       ExchangeLoweringError::invariant(kLoopback)},
      {"loopback into a source element",
       {word32(0, 4, 0, {{1, 0}, {0, 0x3FF0}})},
       ExchangeLoweringError::invariant(kLoopback)},
      {"multicast address above 0xFFFFC",
       {word32(0, 4, 0, {{2, 0x100000}, {3, 0}})},
       ExchangeLoweringError::exchange(ExchangeError::Address{0x100000})},
      {"paired with one destination at its tile's base stays paired",
       {paired64(0, 8, 0, {{2, 0x1000}})},
       ExchangeLoweringError::exchange(ExchangeError::ReceiverSet{})},
      {"paired of 2 items",
       {paired64(0, 4, 0, {{2, 0x1000}, {3, 0x1000}})},
       ExchangeLoweringError::exchange(
           qel_exchange::schedule_error("paired receive coincident controls"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Phase phase(8, c.transfers);
    auto result = phase.place(0);
    ASSERT_FALSE(result) << text(result);
    EXPECT_EQ(result.error(), c.error) << debug(result.error());
    // After the failure every container is compared with its freshly created state, and the
    // builder must not have gained a cycle either.
    EXPECT_TRUE(phase.schedule.order.empty());
    EXPECT_FALSE(phase.schedule.placements[0]);
    EXPECT_EQ(phase.schedule.activities, std::vector<std::vector<ExchangeActivity>>(8));
    EXPECT_EQ(phase.schedule.port_free, std::vector<PortClocks>(8));
    EXPECT_EQ(phase.owners, std::vector<TilePortOwners>(8));
    EXPECT_EQ(phase.schedule.builder.event_cycles(), 0u);
  }
  // A loopback into elements the source does not read is fine.
  Phase fine(8, {word32(0, 4, 0, {{1, 0}, {0, 0x4000}})});
  // The loopback is one of two destinations here. With the source tile as the only destination the
  // transfer is refused even at 0x4000, as the table above shows.
  auto placed = fine.place(0);
  EXPECT_TRUE(placed) << text(placed);
}

// A point-to-point receiver writes at its tile's incoming base without a
// pointer of its own, so an address no pointer can hold passes there; once
// the tile receives twice its rows are multicast rows and the address fails.
TEST(MaterializedSchedule, PointToPointReceiverKeepsItsPointer) {
  // Address 0x100000 is one past what a pointer can hold, so this placement succeeds only if no
  // pointer is written for it.
  Phase alone(8, {word32(0, 4, 0, {{2, 0x100000}})});
  EXPECT_TRUE(alone.place(0));
  Phase twice(8, {word32(0, 4, 0, {{2, 0x100000}}), word32(4, 4, 0, {{2, 0x200}})});
  // Transfer 1 is never placed. Being in the list raises the receive count of tile 2 to 2, and
  // that alone changes the rows of transfer 0.
  auto result = twice.place(0);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), ExchangeLoweringError::exchange(ExchangeError::Address{0x100000}));
}

// The second transfer shares a memory element with the first on one tile,
// once as a receive into what the tile sends and once as a send of what the
// tile receives; with a disjoint element it overlaps the first in time.
TEST(MaterializedSchedule, MemoryHazardsKeepSendAndReceiveWindowsApart) {
  // The two transfers meet on tile 2, one on its send port and the other on its receive port, so
  // no port clock keeps them apart. The ready cycle is 0 as well, which leaves the memory element
  // as the only cause of a wait. Each window of 1000 words takes 4000 bytes and stays inside one
  // 0x4000-byte element.
  struct Case {
    const char* name;
    PendingTransfer first;
    PendingTransfer second;
    std::uint16_t tile;  // where the two meet
    bool hazard;
  };
  const std::vector<Case> cases = {
      {"receive into a sending element waits", word32(2, 1000, 0x0, {{4, 0}, {5, 0}}),
       word32(0, 1000, 0, {{2, 0x100}, {3, 0}}), 2, true},
      {"receive into another element overlaps", word32(2, 1000, 0x0, {{4, 0}, {5, 0}}),
       word32(0, 1000, 0, {{2, 0x4000}, {3, 0}}), 2, false},
      {"send from a receiving element waits", word32(0, 1000, 0, {{2, 0x0}, {3, 0}}),
       word32(2, 1000, 0x100, {{4, 0}, {5, 0}}), 2, true},
      {"send from another element overlaps", word32(0, 1000, 0, {{2, 0x0}, {3, 0}}),
       word32(2, 1000, 0x4000, {{4, 0}, {5, 0}}), 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Phase phase(8, {c.first, c.second});
    ASSERT_TRUE(phase.place(0));
    auto second = phase.place(1);
    ASSERT_TRUE(second) << text(second);
    // Tells which role the shared tile has in the first transfer; the second transfer then has the
    // opposite one there.
    const bool first_sends = c.first.source == c.tile;
    const ExchangeActivity& a = phase.only(
        c.tile, 0, first_sends ? ExchangeActivityKind::Send : ExchangeActivityKind::Receive);
    const ExchangeActivity& b = phase.only(
        c.tile, 1, first_sends ? ExchangeActivityKind::Receive : ExchangeActivityKind::Send);
    if (c.hazard) {
      // The wait is measured against the end of the first activity, which can lie beyond its last
      // bus cycle.
      EXPECT_GE(b.start, a.end) << debug(a) << " / " << debug(b);
    } else {
      EXPECT_LT(b.start, a.end) << debug(a) << " / " << debug(b);
    }
  }
}

// The result is the delay that moves the window's start to the end of the recorded send, not an
// absolute cycle. Against the send over [10, 50), a start at 20 must move by 30 and a start at 5
// by 45. Windows are half open, so one that merely touches 10 or 50 needs no delay, and the
// function then returns nothing.
TEST(MaterializedSchedule, MemorySafeOffsetIsTheOverlapWithRecordedSends) {
  MaterializedSchedule schedule = MaterializedSchedule::create(2, {});
  schedule.memory[1].reads.record(effective_memory_elements(0x100, 4), 10, 50);
  struct Case {
    std::uint32_t address, words, start, end;
    std::optional<std::uint32_t> delay;
  };
  // Two words from 0x3FFC cover the bytes up to 0x4004 and so cross into the next element; sharing
  // just one of the two elements with the send is enough for a conflict.
  const std::vector<Case> cases = {
      {0x0, 1, 20, 30, 30},    // same element (0, 0)
      {0x3FFC, 2, 5, 11, 45},  // touches (0, 0) and (0, 1)
      {0x4000, 4, 20, 30, std::nullopt},
      {0x0, 1, 50, 60, std::nullopt},  // starts where the send ends
      {0x0, 1, 0, 10, std::nullopt},   // ends where the send starts
  };
  for (const Case& c : cases) {
    EXPECT_EQ(schedule.memory_safe_transfer_offset(1, c.address, c.words, c.start, c.end), c.delay)
        << c.address << " [" << c.start << ", " << c.end << ")";
  }
  // The send was recorded on tile 1, so the same window on tile 0 is free.
  EXPECT_EQ(schedule.memory_safe_transfer_offset(0, 0x0, 1, 20, 30), std::nullopt);
}

// Activities with equal starts must keep their recorded order, or the result would depend on the
// sort. The starts 30, 10, 30, 10, 20 of transfers 0 to 4 give the order 1, 3, 4, 0, 2.
TEST(MaterializedSchedule, FinishHorizonSortsActivitiesStablyByStart) {
  MaterializedSchedule schedule = MaterializedSchedule::create(2, {});
  const auto at = [](std::uint32_t transfer, std::uint32_t start) {
    return ExchangeActivity{transfer,
                            start,
                            start,
                            start,
                            0,
                            1,
                            1,
                            ExchangeActivityKind::Receive,
                            ExchangeItemWidth::Word32};
  };
  schedule.activities[1] = {at(0, 30), at(1, 10), at(2, 30), at(3, 10), at(4, 20)};
  schedule.finish_horizon();
  // The horizon follows the builder's programs, which are empty here, and not the activities that
  // were put into the list by hand.
  EXPECT_EQ(schedule.horizon, 0u);
  EXPECT_EQ(schedule.activities[1],
            (std::vector<ExchangeActivity>{at(1, 10), at(3, 10), at(4, 20), at(0, 30), at(2, 30)}));
}

TEST(MaterializedSchedule, OrderMustBeATopologicalPermutation) {
  // Transfer 1 sends what transfer 0 writes on tile 2, so 0 precedes 1.
  const std::vector<PendingTransfer> transfers = {
      word32(0, 10, 0, {{2, 0x0}, {3, 0}}),
      word32(2, 10, 0x0, {{4, 0}, {5, 0}}),
      word32(6, 10, 0, {{7, 0}, {1, 0}}),
  };
  const Topology topology = run_topology(8);
  const SchedulingProblem problem = SchedulingProblem::create(transfers, 8);
  // The cases below mean something only if this dependency is found, so a missing edge stops the
  // test at once.
  ASSERT_EQ(problem.predecessors[1], std::vector<std::size_t>{0});
  const ReceiveConfiguration config = *receive_configuration(transfers, 8);
  const ExchangeLoweringError not_topological =
      ExchangeLoweringError::invariant("exchange order is not a topological permutation");
  struct Case {
    std::vector<std::size_t> order;
    std::optional<ExchangeLoweringError> error;
  };
  // An order of the wrong length is reported as overflow, before its contents matter: the four
  // entries contain a duplicate and still give that error. With the right length, a repeated
  // index, an index past the end and a successor placed before its predecessor all give the same
  // invariant error. Transfer 2 is independent and may stand anywhere.
  const std::vector<Case> cases = {
      {{0, 1}, ExchangeLoweringError::overflow()},
      {{0, 1, 2, 0}, ExchangeLoweringError::overflow()},
      {{0, 0, 2}, not_topological},
      {{0, 1, 3}, not_topological},
      {{1, 0, 2}, not_topological},
      {{0, 2, 1}, std::nullopt},
      {{2, 0, 1}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.order));
    auto schedule = materialize_schedule_order(topology, problem, config.incoming_bases,
                                               config.receive_counts, c.order, false);
    if (c.error) {
      ASSERT_FALSE(schedule);
      EXPECT_EQ(schedule.error(), *c.error) << debug(schedule.error());
      continue;
    }
    ASSERT_TRUE(schedule) << debug(schedule.error());
    EXPECT_EQ(schedule->order, c.order);
    // The successor is ready only once its predecessor completed.
    EXPECT_GE(schedule->placements[1]->start, schedule->placements[0]->end);
    EXPECT_EQ(schedule->horizon, schedule->builder.event_cycles());
    EXPECT_GT(schedule->horizon, 0u);
  }
}

// A multicast that also lands on its own source tile: the placement search
// does not look inside one transfer, so when the loopback teardown falls one
// cycle after the send start, at as many items as the tile's latency to
// itself (29 cycles on tile 0, 28 on tile 1), the program cannot be encoded.
TEST(MaterializedSchedule, LoopbackTeardownRightAfterTheSendStartDoesNotEncode) {
  struct Case {
    std::uint16_t source;
    std::uint32_t words;
    bool encodes;
  };
  // The counts surround the failing one on both sides, so the table shows a single unencodable
  // length per tile and not a limit: on tile 0 only 29 fails, while 28 and 30 pass.
  const std::vector<Case> cases = {{0, 28, true}, {0, 29, false}, {0, 30, true},
                                   {1, 27, true}, {1, 28, false}, {1, 29, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "tile " << c.source << ", " << c.words << " words");
    // Flipping the lowest bit gives the other tile of the pair, 1 for 0 and 0 for 1. The second
    // destination is needed because a transfer whose only destination is its source is refused
    // earlier, with a different error.
    const std::uint16_t other = c.source ^ 1;
    const std::vector<PendingTransfer> transfers = {
        word32(c.source, c.words, 0, {{other, 0}, {c.source, 0x4000}})};
    const Topology topology = run_topology(4);
    const SchedulingProblem problem = SchedulingProblem::create(transfers, 4);
    const ReceiveConfiguration config = *receive_configuration(transfers, 4);
    const std::vector<std::size_t> order = {0};
    auto schedule = materialize_schedule_order(topology, problem, config.incoming_bases,
                                               config.receive_counts, order, false);
    if (c.encodes) {
      EXPECT_TRUE(schedule) << debug(schedule.error());
    } else {
      ASSERT_FALSE(schedule);
      EXPECT_EQ(schedule.error(), ExchangeLoweringError::exchange(qel_exchange::schedule_error(
                                      "unencodable initial send control")))
          << debug(schedule.error());
    }
  }
}

// A deterministic phase of a few hundred transfers of every route on 64 tiles.
std::vector<ExchangeScheduleTransfer> mixed_transfers(std::size_t count) {
  // A linear congruential generator with a fixed seed makes the phase the same on each run. Its
  // arithmetic wraps modulo 2 to the 64th, which is defined for unsigned values, and the shift
  // discards the low bits, whose periods are short in such a generator.
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  const auto next = [&state](std::uint32_t bound) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<std::uint32_t>((state >> 33) % bound);
  };
  std::vector<ExchangeScheduleTransfer> transfers;
  // Tiles 48 to 63 each receive exactly one single-destination payload at a
  // fixed base: point-to-point.
  for (std::uint16_t tile = 48; tile < 64; ++tile) {
    // Sources come from tiles 0 to 47, so none of these transfers loops back.
    ExchangeScheduleTransfer t;
    t.source = static_cast<std::uint16_t>(next(48));
    t.words = 1 + next(200);
    t.source_addresses = {0x10000 + 8 * next(0x1000)};
    t.destinations = {{tile, 0x40000}};
    transfers.push_back(t);
  }
  // Drafts dropped by a continue are not counted, so the list reaches the requested size exactly,
  // given that it is at least 16. All destinations drawn here are below 48; a single one on tiles
  // 48 to 63 would raise a receive count and end the point-to-point route there.
  while (transfers.size() < count) {
    ExchangeScheduleTransfer t;
    // Kind 0 is a single destination, kind 1 a multicast to two to four tiles, and kind 2 a paired
    // transfer to one or two receiver pairs.
    const std::uint32_t kind = next(3);
    const std::uint16_t source = static_cast<std::uint16_t>(next(48));
    t.source = source;
    if (kind == 2) {
      // Paired: whole receiver pairs, never 2 items.
      t.width = ExchangeItemWidth::Paired64;
      t.words = 2 * (3 + next(300));
      std::uint16_t pair = static_cast<std::uint16_t>(2 * next(24));
      t.destinations = {{pair, 8 * next(0x2000)},
                        {static_cast<std::uint16_t>(pair + 1), 8 * next(0x2000)}};
      if (next(2) == 0) {
        // The step from one pair to the other is 1 to 22 modulo 24, never 0, so no pair is listed
        // twice. From pair 23 (tiles 46 and 47), the largest step gives 45 modulo 24, which is 21,
        // hence tiles 42 and 43.
        const std::uint16_t other =
            static_cast<std::uint16_t>(2 * ((pair / 2 + 1 + next(22)) % 24));
        t.destinations.push_back({other, 8 * next(0x2000)});
        t.destinations.push_back({static_cast<std::uint16_t>(other + 1), 8 * next(0x2000)});
      }
      // A paired source never receives its own payload here.
      bool loop = false;
      for (const auto& d : t.destinations) loop = loop || d.tile == source;
      if (loop) continue;
      t.source_addresses = {8 * next(0x2000)};
    } else {
      t.width = ExchangeItemWidth::Word32;
      t.words = 1 + next(kind == 0 ? 64 : 600);
      // These are the lengths at which a loopback on tile 1 or tile 0 cannot be encoded. They are
      // left out for every transfer of this branch, whether it loops back or not.
      if (t.words == 28 || t.words == 29) continue;
      const std::uint32_t receivers = kind == 0 ? 1 : 2 + next(3);
      std::vector<std::uint16_t> tiles;
      while (tiles.size() < receivers) {
        const std::uint16_t tile = static_cast<std::uint16_t>(next(48));
        // Destinations must be distinct, so a repeated tile is drawn again. The source is excluded
        // only when it would be the sole destination; among several it stays and becomes a
        // loopback.
        if (std::find(tiles.begin(), tiles.end(), tile) != tiles.end()) continue;
        if (tile == source && receivers == 1) continue;
        tiles.push_back(tile);
      }
      // Sources read below 0x40000, a loopback writes above it.
      t.source_addresses = {4 * next(0x8000)};
      for (const std::uint16_t tile : tiles) {
        // The highest start here is 4 × 0x3BFFF, or 0xEFFFC, and 600 words add 2400 bytes, so even
        // the longest payload ends below the pointer limit of 0x100000.
        t.destinations.push_back(
            {tile, tile == source ? 0x40000 + 4 * next(0x8000) : 4 * next(0x3C000)});
      }
    }
    transfers.push_back(t);
  }
  return transfers;
}

// Checks one large phase from the problem to the decoded programs, in both search modes. Exact
// cycles are not pinned; the test relies on relations that must hold for any valid schedule.
TEST(MaterializedSchedule, MixedPhaseMaterializesIntoARunThatDecodes) {
  constexpr std::uint16_t kTiles = 64;
  ExchangeScheduleProblem problem_in;
  problem_in.phase = 3;
  problem_in.transfers = mixed_transfers(300);
  auto pending = pending_from_problem(problem_in, kTiles);
  ASSERT_TRUE(pending) << debug(pending.error());
  const Topology topology = run_topology(kTiles);
  const SchedulingProblem problem = SchedulingProblem::create(*pending, kTiles);
  const ReceiveConfiguration config = *receive_configuration(*pending, kTiles);

  // A topological order that is not the index order: ready transfers by
  // descending index.
  std::vector<std::size_t> indegree(pending->size());
  // The queue yields its largest element first, hence descending indexes among the ready
  // transfers.
  std::priority_queue<std::size_t> ready;
  for (std::size_t i = 0; i < pending->size(); ++i) {
    indegree[i] = problem.predecessors[i].size();
    if (indegree[i] == 0) ready.push(i);
  }
  std::vector<std::size_t> order;
  while (!ready.empty()) {
    const std::size_t i = ready.top();
    ready.pop();
    order.push_back(i);
    // A transfer becomes ready when its last remaining predecessor is taken, and so enters the
    // queue once.
    for (const std::size_t s : problem.successors[i]) {
      if (--indegree[s] == 0) ready.push(s);
    }
  }
  // A shorter order would mean a cycle, or predecessor and successor lists that disagree, and
  // could not be materialized.
  ASSERT_EQ(order.size(), pending->size());

  // Every route occurs.
  std::size_t point_to_point = 0, loopback = 0, paired = 0;
  // Guards the generator: if a change to it lost one of the routes, the checks below would still
  // pass without covering that route. A transfer counts as point-to-point when its single
  // destination is the tile's only receive and lies at its incoming base.
  for (const PendingTransfer& t : *pending) {
    if (t.width == ExchangeItemWidth::Paired64) ++paired;
    if (t.destinations.size() == 1 &&
        config.incoming_bases[t.destinations[0].first] == t.destinations[0].second &&
        config.receive_counts[t.destinations[0].first] == 1) {
      ++point_to_point;
    }
    for (const auto& d : t.destinations) loopback += d.first == t.source;
  }
  EXPECT_GE(point_to_point, 16u);
  EXPECT_GT(loopback, 0u);
  EXPECT_GT(paired, 50u);

  // Deferred (with the alignment retry) and validated at every placement.
  for (const bool incremental : {false, true}) {
    SCOPED_TRACE(incremental ? "validated" : "deferred");
    auto schedule = materialize_schedule_order(topology, problem, config.incoming_bases,
                                               config.receive_counts, order, incremental);
    const ExchangeLoweringError alignment = ExchangeLoweringError::exchange(
        qel_exchange::schedule_error("SENDPICP instruction alignment"));
    // Only the deferred mode gets a second attempt, and only for this one error, which validating
    // each placement can avoid. Any other error, or a failure of the validating mode, reaches the
    // assertion below.
    if (!incremental && !schedule && schedule.error() == alignment) {
      schedule = materialize_schedule_order(topology, problem, config.incoming_bases,
                                            config.receive_counts, order, true);
    }
    ASSERT_TRUE(schedule) << debug(schedule.error());
    EXPECT_EQ(schedule->order, order);

    // Every memory predecessor completed before its successor started.
    for (std::size_t i = 0; i < pending->size(); ++i) {
      for (const std::size_t p : problem.predecessors[i]) {
        EXPECT_GE(schedule->placements[i]->start, schedule->placements[p]->end) << p << " -> " << i;
      }
    }

    // Copied out first, because the schedule is moved into the candidate in the same expression
    // that needs its horizon.
    const std::uint32_t horizon = schedule->horizon;
    auto run =
        finish_exchange_run(kTiles, problem_in.phase, config.incoming_bases,
                            ScheduleCandidate{std::move(*schedule), "compact-streams", 0, horizon,
                                              endpoint_work_lower_bound(*pending, kTiles)});
    ASSERT_TRUE(run) << debug(run.error());
    EXPECT_EQ(run->horizon, horizon);
    // The bound is computed from the transfers alone, so a horizon below it would mean that some
    // port work had been lost or overlapped.
    EXPECT_GE(run->horizon, run->lower_bound);
    EXPECT_EQ(run->horizon,
              *std::max_element(run->tile_horizons.begin(), run->tile_horizons.end()));
    // Counted afresh for each mode and summed over all tiles, then compared with the transfers at
    // the end.
    std::vector<std::size_t> sends(pending->size()), partners(pending->size()),
        receives(pending->size());
    for (std::uint16_t t = 0; t < kTiles; ++t) {
      SCOPED_TRACE(t);
      // Decoding the finished words checks the encoding separately from the schedule's own
      // records: the cycle at which the decoded program ends must be the horizon stored for that
      // tile.
      auto decoded = qel_exchange::diagnostic::diagnose_plan_program(run->programs[t]);
      ASSERT_TRUE(decoded) << debug(decoded.error());
      EXPECT_EQ(decoded->end_cycle, run->tile_horizons[t]);
      EXPECT_EQ(run->active[t], run->tile_horizons[t] != 0);
      EXPECT_TRUE(std::is_sorted(
          run->activities[t].begin(), run->activities[t].end(),
          [](const ExchangeActivity& a, const ExchangeActivity& b) { return a.start < b.start; }));
      for (const ExchangeActivity& a : run->activities[t]) {
        // The bus window lies inside the activity and the activity inside the tile's program, so
        // no port is recorded as busy after the program has ended.
        EXPECT_LE(a.start, a.bus_end);
        EXPECT_LE(a.bus_end, a.end);
        EXPECT_LE(a.end, run->tile_horizons[t]);
        const PendingTransfer& x = (*pending)[a.transfer];
        switch (a.kind) {
          case ExchangeActivityKind::Send:
            EXPECT_EQ(t, x.source);
            ++sends[a.transfer];
            break;
          case ExchangeActivityKind::PartnerBusy:
            EXPECT_EQ(t, x.paired);
            ++partners[a.transfer];
            break;
          case ExchangeActivityKind::Receive:
            ++receives[a.transfer];
            break;
        }
      }
    }
    // Each transfer must be sent exactly once, occupy a partner only if it has one, and be
    // received once per destination. A multicast to three tiles thus gives 1, 0 and 3, with a
    // loopback counted like any other receive.
    for (std::size_t i = 0; i < pending->size(); ++i) {
      EXPECT_EQ(sends[i], 1u) << i;
      EXPECT_EQ(partners[i], (*pending)[i].paired ? 1u : 0u) << i;
      EXPECT_EQ(receives[i], (*pending)[i].destinations.size()) << i;
    }
  }
}

}  // namespace
}  // namespace qel_codegen::exchange
