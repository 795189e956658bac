/*
 * Exercises the reordering of an exchange schedule around its critical path, from the ranking of
 * single ready transfers up to whole orders. Small phases are given hand-written end cycles and
 * predecessor links, and the marked neighborhood or the new order is compared with one worked out
 * by hand. The broader mode ranks by ready cycle and can give up at a work budget, while the local
 * mode works through the position buckets in turn. Larger phases are checked for dependency order
 * and for the events logged.
 */
#include "qel_codegen/exchange/order/critical_neighborhood.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "qel_codegen/exchange/greedy_schedule.h"
#include "qel_support/event_log.h"
#include "test_support/generated_phases.h"

namespace qel_codegen::exchange::order {
namespace {

using generated::PreparedPhase;
using Order = std::vector<std::size_t>;
namespace event_log = qel_support::event_log;

// One hand-written placement. An empty previous means that no earlier transfer delayed this one,
// so a critical path ends here.
struct Placed {
  std::size_t transfer;
  std::uint32_t end;
  std::optional<std::size_t> previous;
};

// A schedule that holds only an order and placements, as the repair reads
// them.
MaterializedSchedule placed(const PreparedPhase& phase, Order order,
                            const std::vector<Placed>& placements) {
  // Transfers missing from the placements keep the empty state from create, which is how the cases
  // below get unplaced transfers.
  MaterializedSchedule schedule = MaterializedSchedule::create(phase.tiles, phase.pending);
  schedule.order = std::move(order);
  for (const Placed& p : placements) {
    // Start and anchor stay 0 in every placement: the expected results rest on the ends and links
    // alone.
    schedule.placements[p.transfer] =
        TransferPlacement{.previous = p.previous, .start = 0, .end = p.end, .anchor = 0};
  }
  return schedule;
}

Order index_order(std::size_t n) {
  Order order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  return order;
}

// Placements in which every transfer follows the one before it.
std::vector<Placed> chain(std::size_t n) {
  // Ends rise by one, so the last transfer ends latest and its links lead back through all n. For
  // n = 3 the ends are 1, 2, 3 and the path is 2, 1, 0, which makes every transfer critical.
  std::vector<Placed> placements;
  for (std::size_t i = 0; i < n; ++i) {
    placements.push_back({i, static_cast<std::uint32_t>(i + 1),
                          i == 0 ? std::nullopt : std::optional<std::size_t>(i - 1)});
  }
  return placements;
}

// Turns a list of indices into one flag per transfer; each index must be below n. flags(4, {0, 1})
// gives true, true, false, false.
std::vector<bool> flags(std::size_t n, std::vector<std::size_t> set) {
  std::vector<bool> result(n, false);
  for (const std::size_t i : set) result[i] = true;
  return result;
}

// Keeps the repair's own events, so that the exact counts expected below don't depend on what
// other targets log.
std::vector<event_log::Event> repair_events(const event_log::CapturingRecorder& recorder) {
  std::vector<event_log::Event> events;
  for (const auto& e : recorder.events()) {
    if (e.target == "qel_codegen::exchange::order") events.push_back(e);
  }
  return events;
}

// The record that should be served first compares greater, as in a max-heap. Lower is better for
// the buckets, ready, position and index; higher is better for continuations and endpoint work,
// and a set near-critical flag beats a clear one.
TEST(RepairReady, PrefersLocalBucketReadyBucketContinuationsNearWorkPositionIndex) {
  const RepairReady base{.local_bucket = 3,
                         .ready = 50,
                         .bucket = 3,
                         .continuations = 1,
                         .near_critical = true,
                         .endpoint_work = 40,
                         .position = 9,
                         .index = 9};
  // Copies the base for each case, so no change leaks into the next one.
  const auto with = [&](auto change) {
    RepairReady r = base;
    change(r);
    return r;
  };
  // Each better record wins on one field while losing on every later one.
  const std::pair<const char*, RepairReady> cases[] = {
      {"local bucket", with([](RepairReady& r) {
         r.local_bucket = 2;
         r.ready = 99;
         r.bucket = 9;
       })},
      {"ready", with([](RepairReady& r) {
         r.ready = 49;
         r.bucket = 9;
         r.continuations = 0;
       })},
      {"bucket", with([](RepairReady& r) {
         r.bucket = 2;
         r.continuations = 0;
         r.near_critical = false;
       })},
      {"continuations", with([](RepairReady& r) {
         r.continuations = 2;
         r.near_critical = false;
       })},
      {"near critical", with([](RepairReady& r) {
         r.near_critical = true;
         r.endpoint_work = 0;
       })},
      {"endpoint work", with([](RepairReady& r) {
         r.endpoint_work = 41;
         r.position = 99;
       })},
      {"position", with([](RepairReady& r) {
         r.position = 8;
         r.index = 99;
       })},
      {"index", with([](RepairReady& r) { r.index = 8; })},
  };
  // The base is already near-critical, so no record can beat it on that flag. That one case is
  // compared with a copy whose flag is cleared.
  RepairReady not_near = base;
  not_near.near_critical = false;
  for (const auto& [name, better] : cases) {
    SCOPED_TRACE(name);
    const RepairReady& worse = std::string(name) == "near critical" ? not_near : base;
    // Both directions are checked, since a faulty ordering could claim each record to be greater
    // than the other.
    EXPECT_GT(better, worse);
    EXPECT_LT(worse, better);
  }
}

TEST(CriticalNeighborhood, FollowsPlacementLinksAndMarksWindowsAroundCriticalTransfers) {
  // Transfers 0 to 9 from tile 0 to tiles 1 to 10; 10 to 12 from tile 20
  // to tile 4, the destination of transfer 3.
  std::vector<PendingTransfer> fan;
  // Each of these ten has its own destination tile, so tile 0 is all they share.
  for (std::uint16_t i = 0; i < 10; ++i) {
    fan.push_back(generated::word32(0, 4, 0x100 * i, {{static_cast<std::uint16_t>(i + 1), 0x100}}));
  }
  for (std::uint32_t i = 0; i < 3; ++i)
    fan.push_back(generated::word32(20, 4, 0x100 * i, {{4, 0x1000 + 0x100 * i}}));
  // The fan phase gives tile 0 enough transfers for a window to leave some out. In the pair phase
  // no two transfers share a tile, so a window adds nothing and near equals critical in its cases.
  const PreparedPhase fan_phase(fan, 32);
  const PreparedPhase pair_phase(
      {generated::word32(0, 4, 0, {{1, 0x100}}), generated::word32(2, 4, 0, {{3, 0x100}}),
       generated::word32(4, 4, 0, {{5, 0x100}})},
      8);
  struct Case {
    const char* name;
    const PreparedPhase& phase;
    std::vector<Placed> placements;
    std::vector<std::size_t> critical, near;
  };
  // The path starts at the placed transfer with the latest end and follows previous. In the first
  // case 9 ends at 10 and links to 5, which has no link, so 5 and 9 are critical. The chain from
  // 12 to 11 ends at 3 and is never entered. In the cycle case 1 ends latest, leads to 0, and 0
  // leads back to 1, which is already marked.
  const Case cases[] = {
      // Tile 0 lists all ten (window 3): 5 marks 2 to 8, 9 marks 6 to 9.
      // Transfer 3 is near on tile 4 too, but opens no window there.
      {"windows on a shared tile",
       fan_phase,
       {{0, 1, {}}, {5, 4, {}}, {9, 10, 5}, {10, 2, {}}, {11, 3, {}}, {12, 3, 11}},
       {5, 9},
       {2, 3, 4, 5, 6, 7, 8, 9}},
      {"equal ends go to the larger index",
       pair_phase,
       {{0, 7, {}}, {1, 7, {}}, {2, 1, {}}},
       {1},
       {1}},
      {"a cycle of links stops at a marked transfer",
       pair_phase,
       {{0, 3, 1}, {1, 5, 0}, {2, 1, {}}},
       {0, 1},
       {0, 1}},
      {"a link to an unplaced transfer ends the path",
       pair_phase,
       {{1, 2, {}}, {2, 5, 1}, {0, 0, {}}},
       {1, 2},
       {1, 2}},
      {"an unplaced predecessor is not marked", pair_phase, {{2, 5, 0}}, {2}, {2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t n = c.phase.pending.size();
    // The order matters as well as the placements, because windows count neighbors by their place
    // in it. Index order makes those neighbors the adjacent indices on a tile.
    const auto result =
        critical_neighborhood(c.phase.problem, placed(c.phase, index_order(n), c.placements));
    EXPECT_EQ(result.critical, flags(n, c.critical));
    EXPECT_EQ(result.near_critical, flags(n, c.near));
  }
}

TEST(CriticalNeighborhood, WithNothingToRepairTheCurrentOrderComesBack) {
  const PreparedPhase single({generated::word32(0, 4, 0, {{1, 0x100}})}, 4);
  EXPECT_EQ(critical_neighborhood_order(single.problem, placed(single, {0}, {{0, 5, {}}}), false),
            Order{0});
  // One critical transfer alone on its tiles: a single near-critical one.
  const PreparedPhase apart(
      {generated::word32(0, 4, 0, {{1, 0x100}}), generated::word32(2, 4, 0, {{3, 0x100}})}, 4);
  // Transfer 0 ends last but shares no tile with 1, so there is nothing to move it against. The
  // current order is deliberately not index order: a result rebuilt from the indices would be 0, 1
  // and fail.
  for (const bool local : {false, true}) {
    EXPECT_EQ(critical_neighborhood_order(apart.problem,
                                          placed(apart, {1, 0}, {{0, 9, {}}, {1, 3, {}}}), local),
              (Order{1, 0}));
  }
}

// Checks how each field of the rank is derived from the tables, with tile clocks given as send,
// then receive.
TEST(RepairReady, CountsPartnerPortsAndContinuedRanges) {
  RepairTables tables;
  // The paired transfer also needs tile 1's send port, so its ready cycle is max(5, 9, 7, 3) = 9.
  // The single one skips tile 1 and gets max(5, 7, 3) = 7.
  tables.port_clocks = {{5, 0}, {9, 0}, {0, 7}, {0, 3}};
  // The address at which each tile's last received range ended. Transfer 0 writes to 0x100 and
  // 0x200 and matches on tile 2 alone, giving 1; transfer 1 writes to 0x100 and 0x300 and matches
  // on both, giving 2.
  tables.continuations = {std::nullopt, std::nullopt, 0x100, 0x300};
  // Work is summed over every tile used, partner included: 10 + 20 + 30 + 40 = 100 for the paired
  // transfer, and 10 + 30 + 40 = 80 without tile 1.
  tables.remaining_work = {10, 20, 30, 40};
  tables.positions = {7, 2};
  // Buckets are the position divided by the width, rounded down: 7 / 3 = 2 and 2 / 3 = 0.
  tables.bucket_width = 3;
  tables.near_critical = {true, false};
  const std::vector<PendingTransfer> transfers{
      generated::paired64(0, 6, 0x0, {{2, 0x100}, {3, 0x200}}),
      generated::word32(0, 6, 0x0, {{2, 0x100}, {3, 0x300}})};
  const RepairReady paired = repair_ready(0, transfers, tables);
  EXPECT_EQ(paired, (RepairReady{.local_bucket = 2,
                                 .ready = 9,
                                 .bucket = 2,
                                 .continuations = 1,
                                 .near_critical = true,
                                 .endpoint_work = 100,
                                 .position = 7,
                                 .index = 0}));
  const RepairReady word = repair_ready(1, transfers, tables);
  EXPECT_EQ(word, (RepairReady{.local_bucket = 0,
                               .ready = 7,
                               .bucket = 0,
                               .continuations = 2,
                               .near_critical = false,
                               .endpoint_work = 80,
                               .position = 2,
                               .index = 1}));
  // The static key leaves ready, continuations and endpoint work at their defaults. Those depend
  // on clocks and tables that change as transfers are placed; the fields it fills do not.
  EXPECT_EQ(repair_static_key(0, tables),
            (RepairReady{
                .local_bucket = 2, .bucket = 2, .near_critical = true, .position = 7, .index = 0}));
}

TEST(CriticalNeighborhoodOrder, LocalModeKeepsBucketsWhereBroaderModeTakesTheEarlierReady) {
  // 0 and 1 share tile 0's send port and form the critical path; 2 and 3
  // are free at once but lie in the later position bucket (width 2).
  const PreparedPhase phase(
      {generated::word32(0, 16, 0x0, {{1, 0x100}}), generated::word32(0, 4, 0x100, {{2, 0x100}}),
       generated::word32(3, 4, 0x0, {{4, 0x100}}), generated::word32(5, 4, 0x0, {{6, 0x100}})},
      8);
  const MaterializedSchedule schedule =
      placed(phase, {0, 1, 2, 3}, {{0, 16, {}}, {1, 100, 0}, {2, 4, {}}, {3, 4, {}}});
  // Once 0 is placed, 1 has to wait until cycle 16 for tile 0. Local mode still takes it next,
  // because bucket 0 (positions 0 and 1) comes before bucket 1. The broader mode compares ready
  // cycles first, so 2 and 3, ready at 0, overtake it.
  EXPECT_EQ(critical_neighborhood_order(phase.problem, schedule, true), (Order{0, 1, 2, 3}));
  EXPECT_EQ(critical_neighborhood_order(phase.problem, schedule, false), (Order{0, 2, 3, 1}));
}

TEST(CriticalNeighborhoodOrder, AGroupPrefersATransferThatContinuesAReceivedRange) {
  // 0 writes [0x100, 0x110) on tile 1. 1 and 2 go from tile 0 to tile 1 (one
  // group, same bucket); 2 writes at 0x110, right after what 0 wrote, so it
  // goes first although 1 is near-critical and earlier in the order.
  const PreparedPhase phase(
      {generated::word32(2, 4, 0x0, {{1, 0x100}}), generated::word32(0, 4, 0x0, {{1, 0x200}}),
       generated::word32(0, 4, 0x10, {{1, 0x110}}), generated::word32(3, 4, 0x0, {{4, 0x100}})},
      8);
  const MaterializedSchedule schedule =
      placed(phase, {0, 3, 1, 2}, {{0, 50, {}}, {1, 20, {}}, {2, 30, {}}, {3, 4, {}}});
  const auto neighborhood = critical_neighborhood(phase.problem, schedule);
  // Guards the setup: 1 must be near-critical and 2 must not, or the flag would not speak against
  // the expected order and the test would prove less.
  ASSERT_EQ(neighborhood.near_critical, flags(4, {0, 1}));
  for (const bool local : {false, true}) {
    EXPECT_EQ(critical_neighborhood_order(phase.problem, schedule, local), (Order{0, 3, 2, 1}))
        << local;
  }
}

// A paired transfer sends two words per cycle, so six words take 3 cycles instead of 6.
TEST(CriticalNeighborhoodOrder, APairedTransferHoldsItsPortsForHalfItsWords) {
  // 0 (six words to tiles 2 and 3) holds tile 0 for which 1 waits; 2 holds
  // tile 5 for four cycles, for which 3 waits. Whether 1 or 3 is ready
  // first decides their order.
  struct Case {
    const char* name;
    PendingTransfer first;
    Order expected;
  };
  // Transfer 3 is ready at cycle 4 in both cases. Transfer 1 is ready at 3 after the paired send
  // and goes before it, but at 6 after the plain one and goes behind it.
  const Case cases[] = {
      {"paired: 3 cycles", generated::paired64(0, 6, 0x0, {{2, 0x100}, {3, 0x100}}),
       Order{0, 2, 1, 3}},
      {"word32: 6 cycles", generated::word32(0, 6, 0x0, {{2, 0x100}, {3, 0x100}}),
       Order{0, 2, 3, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PreparedPhase phase(
        {c.first, generated::word32(0, 4, 0x100, {{4, 0x100}}),
         generated::word32(5, 4, 0x0, {{6, 0x100}}), generated::word32(5, 1, 0x100, {{7, 0x100}})},
        8);
    // The given order has 3 before 1, so the paired case passes only if the repair really swaps
    // them. The link from 1 to 0 makes these two the critical path.
    const MaterializedSchedule schedule =
        placed(phase, {0, 2, 3, 1}, {{0, 6, {}}, {1, 100, 0}, {2, 4, {}}, {3, 5, {}}});
    EXPECT_EQ(critical_neighborhood_order(phase.problem, schedule, false), c.expected);
  }
}

// `fan` transfers from tile 0 to distinct tiles: every placement moves the
// port that all others wait for, so each waiting entry is popped stale
// again and again.
std::vector<PendingTransfer> contended(std::size_t fan, std::size_t others) {
  std::vector<PendingTransfer> transfers;
  for (std::size_t i = 0; i < fan; ++i) {
    transfers.push_back(
        generated::word32(0, 4, 0x100 * (i % 64), {{static_cast<std::uint16_t>(1 + i), 0x100}}));
  }
  // The others run among the remaining tiles, each pair distinct tiles.
  const std::size_t spare = generated::kTiles - fan - 1;
  // The offset from s to d runs from 1 to spare - 1, so a transfer never targets its own tile. k =
  // 0 goes from spare tile 0 to 1, and k = spare from 0 to 2. Adding fan + 1 keeps these tiles
  // clear of the contended ones. The tile count must exceed fan + 2, or the remainders would
  // divide by zero.
  for (std::size_t k = 0; k < others; ++k) {
    const std::size_t s = k % spare;
    const std::size_t d = (s + 1 + (k / spare) % (spare - 1)) % spare;
    transfers.push_back(generated::word32(static_cast<std::uint16_t>(fan + 1 + s), 4, 0x0,
                                          {{static_cast<std::uint16_t>(fan + 1 + d),
                                            0x1000 + 0x10 * static_cast<std::uint32_t>(k % 256)}}));
  }
  return transfers;
}

TEST(CriticalNeighborhoodOrder, BroaderModeStopsAtItsQueueWorkBudget) {
  struct Case {
    std::size_t fan, others;
    std::uint64_t budget;
  };
  // At most 8192 transfers: 65536 pops; above: 8 per transfer.
  const Case cases[] = {{400, 0, 65536}, {500, 8500, 72000}};
  for (const Case& c : cases) {
    const PreparedPhase phase(contended(c.fan, c.others));
    const std::size_t n = phase.pending.size();
    SCOPED_TRACE(n);
    // The chain makes the whole phase critical, so the repair can't return early for lack of
    // anything to move.
    const MaterializedSchedule schedule = placed(phase, index_order(n), chain(n));
    event_log::CapturingRecorder recorder;
    // Running out of budget yields no order at all, not a partial one, so callers have to handle
    // the empty result.
    EXPECT_EQ(critical_neighborhood_order(phase.problem, schedule, false), std::nullopt);
    auto events = repair_events(recorder);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, event_log::Level::Debug);
    EXPECT_EQ(events[0].message, "broader exchange repair reached its queue-work budget");
    // The pop that crosses the limit is counted too, hence one more than the budget.
    EXPECT_EQ(events[0].fields, (std::vector{event_log::field("transfers", std::uint64_t{n}),
                                             event_log::field("visits", c.budget + 1)}));

    // Drops the event of the broader run, so that the count below covers the local run alone.
    recorder.clear();
    // On the same phase the local mode must still deliver a complete order.
    const auto local = critical_neighborhood_order(phase.problem, schedule, true);
    ASSERT_TRUE(local);
    EXPECT_TRUE(generated::is_topological_order(phase.problem, *local));
    events = repair_events(recorder);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, "finished exchange repair ordering");
    ASSERT_EQ(events[0].fields.size(), 3u);
    EXPECT_EQ(events[0].fields[0], event_log::field("transfers", std::uint64_t{n}));
    // Just the name is checked here; the number of visits is left open.
    EXPECT_EQ(events[0].fields[1].name, "visits");
    EXPECT_EQ(events[0].fields[2], event_log::field("local", std::string("true")));
  }
}

TEST(CriticalNeighborhoodOrder, RepairsGeneratedGreedySchedulesIntoTopologicalOrders) {
  for (const std::uint32_t seed : {4u, 9u}) {
    SCOPED_TRACE(seed);
    const PreparedPhase phase(generated::mixed_phase(seed, 800));
    // Uses a real greedy schedule at priority 0, so links and ends come from actual placement
    // instead of being written by hand.
    auto schedule = materialize_greedy_schedule_with_priority(
        phase.topology, phase.problem, phase.config.incoming_bases, phase.config.receive_counts, 0);
    ASSERT_TRUE(schedule) << debug(schedule.error());
    // Created after the greedy pass and kept across both modes, so its events stand in the order
    // of the loop: broader first, then local.
    event_log::CapturingRecorder recorder;
    for (const bool local : {false, true}) {
      const auto order = critical_neighborhood_order(phase.problem, *schedule, local);
      ASSERT_TRUE(order);
      // No exact order is expected for these phases; what must hold is that every transfer comes
      // after the ones it depends on.
      EXPECT_TRUE(generated::is_topological_order(phase.problem, *order));
    }
    const auto events = repair_events(recorder);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].fields.back(), event_log::field("local", std::string("false")));
    EXPECT_EQ(events[1].fields.back(), event_log::field("local", std::string("true")));
  }
}

}  // namespace
}  // namespace qel_codegen::exchange::order
