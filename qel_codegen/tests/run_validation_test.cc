/*
 * Tests validate_exchange_schedule on hand-built runs and pins the text of the first error it
 * reports. Two builders supply most of the input: Fixture starts as a valid four-tile run that a
 * test then edits, and BusyTile piles activities onto tile 0 while keeping that tile's horizon and
 * program in step. Because only the first error is reported, an edit must leave the earlier checks
 * satisfied, which is why many edits also touch programs, horizons and active flags. For memory
 * and borrowed-transmit conflicts, plain pair loops give a second opinion on random tiles.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "qel_codegen/exchange/run_validation.h"
#include "test_support/dice.h"

namespace {

using namespace qel_codegen::exchange;
using Kind = ExchangeActivityKind;

constexpr std::uint32_t kEnd = 0x43A00000;
// The low bits hold the count minus one, so delay(20) is 0x40A00013 and decodes to 20 cycles.
// `cycles` must be at least 1: zero would wrap and set every bit.
std::uint32_t delay(std::uint32_t cycles) { return 0x40A00000 | (cycles - 1); }

ExchangeScheduleTransfer word32(std::uint16_t source, std::uint32_t source_address,
                                std::vector<ExchangeScheduleDestination> destinations,
                                std::uint32_t words) {
  return {source, {source_address}, std::move(destinations), words, ExchangeItemWidth::Word32};
}

// A valid run over four tiles: transfer 0 sends 4 words from tile 0 to tile
// 1 at 0x100. Programs are plain delays: validation only decodes their
// length.
struct Fixture {
  // The phase number 7 must equal run.phase below, and it appears in the expected error texts.
  ExchangeScheduleProblem problem{7, {word32(0, 0x0, {{1, 0x100}}, 4)}};
  ExchangeScheduleRun run;
  std::uint16_t tiles = 4;

  Fixture() {
    run.phase = 7;
    run.active = {true, true, false, false};
    // Each program must decode to its tile's horizon: a delay of 20 gives 20, and the end word
    // alone gives 0 for the idle tiles 2 and 3.
    run.programs = {{delay(20), kEnd}, {delay(20), kEnd}, {kEnd}, {kEnd}};
    run.incoming_bases = {0, 0x100, 0, 0};
    run.tile_horizons = {20, 20, 0, 0};
    // The numbers after the transfer index are start, bus end and window end, then address and
    // word count. The send holds cycles 0 to 4 and the receive 5 to 9, with the end cycle
    // excluded.
    run.activities = {{ExchangeActivity{0, 0, 4, 4, 0x0, 4, 1, Kind::Send}},
                      {ExchangeActivity{0, 5, 9, 9, 0x100, 4, 1, Kind::Receive}},
                      {},
                      {}};
    // One empty entry per tile: the lists must have the right length, yet a standalone phase must
    // not contain any repeat relocation.
    run.repeat_patches.resize(4);
    run.outgoing_bases.resize(4);
    // Must equal the largest tile horizon, so an edit that changes the horizons has to keep a
    // maximum of 20 or adjust this too.
    run.horizon = 20;
  }

  std::string failure() const {
    const auto result = validate_exchange_schedule(tiles, problem, run);
    return result ? std::string("ok") : debug(result.error());
  }
};

// Spells an invariant error the way debug() prints it. Errors of other kinds, such as the decoding
// one, are written out in full in their cases.
std::string invariant(const std::string& text) { return "Invariant(\"" + text + "\")"; }

// Shows that the untouched fixture passes, so that a failure in the cases below comes from their
// edit.
TEST(RunValidation, AcceptsAConsistentRun) { EXPECT_EQ(Fixture().failure(), "ok"); }

TEST(RunValidation, RejectsEachBrokenCheckWithItsText) {
  struct Case {
    const char* what;
    std::function<void(Fixture&)> edit;
    std::string expected;
  };
  // Repeats the send of transfer 0 at the same cycles. The bus overlap is found before the sends
  // per transfer are counted; CountsSendsAndPartnerBusyPerTransfer reaches that count with sends
  // that do not overlap.
  const auto& second_send = [](Fixture& f) {
    f.run.activities[0].push_back(f.run.activities[0][0]);
  };
  const Case cases[] = {
      {"phase", [](Fixture& f) { f.run.phase = 8; },
       invariant("phase id 8 differs from snapshot phase 7")},
      {"shape", [](Fixture& f) { f.run.activities.pop_back(); },
       invariant("phase 7 has 3 activities entries for 4 tiles")},
      {"earlier shape wins",
       [](Fixture& f) {
         // Three lists are too short at once. The error names the tile horizons, so the order of
         // the checks decides and not the order of these edits.
         f.run.activities.pop_back();
         f.run.tile_horizons.pop_back();
         f.run.repeat_patches.pop_back();
       },
       invariant("phase 7 has 3 tile horizons entries for 4 tiles")},
      {"repeat patches", [](Fixture& f) { f.run.repeat_patches[3].push_back({}); },
       invariant("standalone phase 7 unexpectedly contains repeat relocation")},
      {"outgoing base", [](Fixture& f) { f.run.outgoing_bases[2] = ExchangeOutgoingBase{}; },
       invariant("standalone phase 7 unexpectedly contains repeat relocation")},
      {"horizon", [](Fixture& f) { f.run.horizon = 21; },
       invariant("phase 7 horizon 21 differs from maximum tile horizon 20")},
      {"decoding", [](Fixture& f) { f.run.programs[2] = {0xF1200000}; },
       "Exchange(Schedule(\"truncated SENDPICP payload\"))"},
      {"decoded horizon",
       [](Fixture& f) {
         // The program now decodes to 19 cycles while the tile's horizon still says 20.
         f.run.programs[1] = {delay(19), kEnd};
       },
       invariant("phase 7 tile 1 decoded horizon 19 differs from 20")},
      {"idle tile marked active", [](Fixture& f) { f.run.active[3] = true; },
       invariant("phase 7 tile 3 has inconsistent active state")},
      {"active tile with horizon 0",
       [](Fixture& f) {
         // The tile has an activity and is marked active, but its horizon of 0 contradicts that.
         // The window is empty at cycle 0 so that it does not reach past this horizon.
         f.run.activities[2].push_back(ExchangeActivity{0, 0, 0, 0, 0x100, 4, 1, Kind::Receive});
         f.run.active[2] = true;
       },
       invariant("phase 7 tile 2 has inconsistent active state")},
      {"cycle interval", [](Fixture& f) { f.run.activities[1][0].bus_end = 10; },
       invariant("phase 7 tile 1 transfer 0 has invalid cycle interval")},
      {"interval past the horizon", [](Fixture& f) { f.run.activities[1][0].end = 21; },
       invariant("phase 7 tile 1 transfer 0 has invalid cycle interval")},
      {"missing transfer", [](Fixture& f) { f.run.activities[1][0].transfer = 1; },
       invariant("phase 7 tile 1 references missing transfer 1")},
      {"word count", [](Fixture& f) { f.run.activities[0][0].words = 5; },
       invariant("phase 7 tile 0 transfer 0 has wrong word count")},
      {"send address", [](Fixture& f) { f.run.activities[0][0].address = 4; },
       invariant("phase 7 transfer 0 has a mismatched send activity")},
      {"send without source addresses",
       [](Fixture& f) { f.problem.transfers[0].source_addresses.clear(); },
       invariant("phase 7 transfer 0 has a mismatched send activity")},
      {"unexpected receive", [](Fixture& f) { f.run.activities[1][0].address = 0x200; },
       invariant("phase 7 transfer 0 has an unexpected receive activity on tile 1")},
      {"receive of a wrong word count at an unexpected address",
       [](Fixture& f) {
         // Both the word count and the address are wrong, and the word count is reported. The
         // differential test has a mutation with the same pair of faults.
         f.run.activities[1][0].words = 5;
         f.run.activities[1][0].address = 0x200;
       },
       invariant("phase 7 tile 1 transfer 0 has wrong word count")},
      {"partner-busy of a Word32 transfer",
       [](Fixture& f) {
         // Cycles 10 to 12 lie after the send, so the activity disturbs nothing and is refused
         // only because a Word32 transfer borrows no partner.
         f.run.activities[0].push_back(
             ExchangeActivity{0, 10, 12, 12, 0x0, 4, 1, Kind::PartnerBusy});
       },
       invariant("phase 7 transfer 0 has a mismatched partner-busy activity")},
      {"partner-busy on the source tile instead of its partner",
       [](Fixture& f) {
         // The transfer is now paired, so a partner-busy activity is allowed, but it belongs on
         // tile 1, the partner of source tile 0.
         f.problem.transfers[0].width = ExchangeItemWidth::Paired64;
         f.run.activities[0].push_back(ExchangeActivity{0, 0, 4, 4, 0x0, 4, 1, Kind::PartnerBusy});
       },
       invariant("phase 7 transfer 0 has a mismatched partner-busy activity")},
      {"overlapping sends",
       [](Fixture& f) {
         // The new send holds cycles 3 to 7 and shares cycle 3 with the fixture's send. Its
         // receive is left out, because the overlap is reported before receives per destination
         // are counted.
         f.problem.transfers.push_back(word32(0, 0x1000, {{1, 0x2000}}, 4));
         f.run.activities[0].push_back(ExchangeActivity{1, 3, 7, 7, 0x1000, 4, 1, Kind::Send});
       },
       invariant("phase 7 tile 0 has overlapping Send bus intervals")},
      {"overlapping receives",
       [](Fixture& f) {
         // The sends hold 0 to 4 and 4 to 8 and only touch, so tile 0 passes. The receives hold 5
         // to 9 and 8 to 12 and share cycle 8.
         f.problem.transfers.push_back(word32(0, 0x1000, {{1, 0x2000}}, 4));
         f.run.activities[0].push_back(ExchangeActivity{1, 4, 8, 8, 0x1000, 4, 1, Kind::Send});
         f.run.activities[1].push_back(ExchangeActivity{1, 8, 12, 12, 0x2000, 4, 1, Kind::Receive});
       },
       invariant("phase 7 tile 1 has overlapping Receive bus intervals")},
      {"send and receive of one memory element",
       [](Fixture& f) {
         // Tile 1 sends from 0x200 while it receives at 0x100.
         f.problem.transfers.push_back(word32(1, 0x200, {{2, 0x0}}, 4));
         // This send holds cycles 6 to 10 while the fixture's receive holds 5 to 9. Overlap in
         // time alone is allowed; it fails because 0x100 and 0x200 lie in one memory element.
         f.run.activities[1].push_back(ExchangeActivity{1, 6, 10, 10, 0x200, 4, 1, Kind::Send});
         f.run.activities[2].push_back(ExchangeActivity{1, 11, 15, 15, 0x0, 4, 1, Kind::Receive});
         // Tile 2 now has an activity, so its program, horizon and active flag must change
         // together, or an earlier check would fail first.
         f.run.programs[2] = {delay(20), kEnd};
         f.run.tile_horizons[2] = 20;
         f.run.active[2] = true;
       },
       invariant("phase 7 tile 1 overlaps send/receive access to one SRAM element")},
      {"two sends", second_send, invariant("phase 7 tile 0 has overlapping Send bus intervals")},
      {"no send",
       [](Fixture& f) {
         // Without its only activity tile 0 must look idle in every respect, or its active state
         // or horizon would be reported instead. The run's horizon stays 20 because tile 1 still
         // has it.
         f.run.activities[0].clear();
         f.run.active[0] = false;
         f.run.tile_horizons[0] = 0;
         f.run.programs[0] = {kEnd};
       },
       invariant("phase 7 transfer 0 has 0 send activities")},
      {"destination beyond the tile count",
       [](Fixture& f) {
         // Tile 4 is the first one past the four tiles. No activity list exists for it, so this
         // destination cannot have a receive.
         f.problem.transfers[0].destinations.push_back({4, 0x100});
       },
       invariant("phase 7 transfer 0 does not have exactly one activity per destination")},
      {"missing receive",
       [](Fixture& f) {
         // Tile 2 exists but holds no receive, so this destination ends with zero activities
         // instead of one.
         f.problem.transfers[0].destinations.push_back({2, 0x300});
       },
       invariant("phase 7 transfer 0 does not have exactly one activity per destination")},
  };
  for (const auto& c : cases) {
    // A new fixture per case, so that edits do not add up.
    Fixture f;
    c.edit(f);
    EXPECT_EQ(f.failure(), c.expected) << c.what;
  }
}

TEST(RunValidation, CountsSendsAndPartnerBusyPerTransfer) {
  // Two sends that do not overlap reach the send count.
  Fixture twice;
  // Starts at cycle 4, just where the first send ends. Touching intervals do not overlap, so the
  // run passes the bus check and fails on the count of two.
  twice.run.activities[0].push_back(ExchangeActivity{0, 4, 8, 8, 0x0, 4, 1, Kind::Send});
  EXPECT_EQ(twice.failure(), invariant("phase 7 transfer 0 has 2 send activities"));

  // A Paired64 transfer from tile 0 whose partner-busy activity on tile 1 is
  // missing. Tile 1 is the preset partner of tile 0 and must be active.
  Fixture paired;
  paired.problem.transfers[0] = {0, {0x0}, {{2, 0x100}}, 4, ExchangeItemWidth::Paired64};
  // Tile 1 loses its receive but keeps its active flag and horizon of 20, as the partner of a
  // paired source needs. The missing partner-busy activity is then the only fault.
  paired.run.activities[1].clear();
  paired.run.activities[2] = {ExchangeActivity{0, 5, 7, 7, 0x100, 4, 1, Kind::Receive}};
  paired.run.programs[2] = {delay(20), kEnd};
  paired.run.tile_horizons[2] = 20;
  paired.run.active[2] = true;
  EXPECT_EQ(paired.failure(),
            invariant("phase 7 transfer 0 has 0 partner-busy activities, expected 1"));

  // Adding the one expected activity makes the same run valid, which shows that nothing else was
  // wrong with it.
  paired.run.activities[1] = {ExchangeActivity{0, 0, 2, 2, 0x0, 4, 1, Kind::PartnerBusy}};
  EXPECT_EQ(paired.failure(), "ok");

  // The borrowed transmit may overlap a receive of another transfer but not
  // a send.
  paired.problem.transfers.push_back(word32(1, 0x1000, {{3, 0x0}}, 4));
  // The local send holds cycles 1 to 5 and shares cycle 1 with the borrowed transmit, which holds
  // 0 to 2.
  paired.run.activities[1].push_back(ExchangeActivity{1, 1, 5, 5, 0x1000, 4, 1, Kind::Send});
  // Gives the new transfer its receive and makes tile 3 a consistent active tile, so that the
  // transmit overlap is the only fault.
  paired.run.activities[3] = {ExchangeActivity{1, 6, 10, 10, 0x0, 4, 1, Kind::Receive}};
  paired.run.programs[3] = {delay(20), kEnd};
  paired.run.tile_horizons[3] = 20;
  paired.run.active[3] = true;
  EXPECT_EQ(paired.failure(),
            invariant("phase 7 tile 1 overlaps borrowed and local transmit intervals"));
}

TEST(RunValidation, LooksUpPartnersOnThePreset) {
  // A partner tile with no activity of its own must still be active.
  Fixture f;
  // The transfer has no destinations and no words, but its source, tile 2, makes tile 3 its
  // partner. The active flag of tile 3 is checked before the missing send of this transfer is
  // noticed.
  f.problem.transfers.push_back({2, {0x0}, {}, 0, ExchangeItemWidth::Paired64});
  EXPECT_EQ(f.failure(), invariant("phase 7 tile 3 has inconsistent active state"));

  Fixture outside;
  // The preset does not know tile 1472, so the partner lookup itself fails. Its error comes
  // through as it is, not wrapped as an invariant.
  outside.problem.transfers.push_back({1472, {0x0}, {}, 0, ExchangeItemWidth::Paired64});
  EXPECT_EQ(outside.failure(), "Exchange(Tile(1472))");
}

TEST(RunValidation, ZeroTilesNeedEmptyListsAndNoTransfers) {
  ExchangeScheduleRun run;
  EXPECT_TRUE(validate_exchange_schedule(0, ExchangeScheduleProblem{}, run).has_value());
  // With zero tiles there is no list that could hold this transfer's send, so the count of sends
  // per transfer refuses the problem.
  ExchangeScheduleProblem one{0, {word32(0, 0, {{1, 0}}, 4)}};
  const auto refused = validate_exchange_schedule(0, one, run);
  ASSERT_FALSE(refused);
  EXPECT_EQ(debug(refused.error()), invariant("phase 0 transfer 0 has 0 send activities"));
}

}  // namespace

namespace {

// Tile 0 of a four-tile run carries sends (to tile 2), receives (from tile
// 1) and borrowed transmits of Paired64 transfers from tile 1, whose preset
// partner is tile 0. Bus intervals of one kind never overlap, so every
// check before the memory and borrowed-transmit checks passes on tile 0.
struct BusyTile {
  // Starts without transfers; add() appends one per activity, so that no two activities on tile 0
  // belong to the same transfer.
  ExchangeScheduleProblem problem{3, {}};
  ExchangeScheduleRun run;

  BusyTile() {
    run.phase = 3;
    // Tile 0 is marked active from the start although its horizon is still 0. That state is
    // inconsistent until the first add(), so a tile without activities does not get past the
    // active check.
    run.active = {true, true, false, false};
    run.programs = {{kEnd}, {delay(1), kEnd}, {kEnd}, {kEnd}};
    run.incoming_bases.resize(4);
    // Tile 1 gets a horizon of one cycle to go with its active flag, without any activity.
    run.tile_horizons = {0, 1, 0, 0};
    run.activities.resize(4);
    run.repeat_patches.resize(4);
    run.outgoing_bases.resize(4);
    run.horizon = 1;
  }

  // Creates a transfer that makes this activity of tile 0 legitimate, then records the activity.
  // The other side, such as the receive on tile 2 for a send, is not recorded, so a run without
  // conflicts can still fail when activities per transfer are counted.
  void add(Kind kind, std::uint32_t start, std::uint32_t bus_end, std::uint32_t end,
           std::uint32_t address, std::uint32_t words) {
    // Taken before the push below, so it is the index the new transfer will get.
    const auto index = static_cast<std::uint32_t>(problem.transfers.size());
    switch (kind) {
      case Kind::Send:
        problem.transfers.push_back(word32(0, address, {{2, 0x0}}, words));
        break;
      case Kind::Receive:
        problem.transfers.push_back(word32(1, 0x0, {{0, address}}, words));
        break;
      case Kind::PartnerBusy:
        // The source is tile 1, so that its partner, tile 0, is the tile whose transmit is
        // borrowed.
        problem.transfers.push_back({1, {address}, {{2, 0x0}}, words, ExchangeItemWidth::Paired64});
        break;
    }
    run.activities[0].push_back(
        ExchangeActivity{index, start, bus_end, end, address, words, 1, kind});
    // The tile's horizon covers every window.
    const std::uint32_t horizon = std::max(run.tile_horizons[0], end + 1);
    run.tile_horizons[0] = horizon;
    // The program, the tile's horizon and the run's horizon must agree, so all three are updated
    // on each call.
    run.programs[0] = {delay(horizon), kEnd};
    run.horizon = std::max(horizon, run.tile_horizons[1]);
  }

  std::string failure() const {
    const auto result = validate_exchange_schedule(4, problem, run);
    return result ? std::string("ok") : debug(result.error());
  }
};

const std::string kSharedElement =
    invariant("phase 3 tile 0 overlaps send/receive access to one SRAM element");
const std::string kBorrowedTransmit =
    invariant("phase 3 tile 0 overlaps borrowed and local transmit intervals");

// The two checks as pair loops over the tile's activities.
std::string reference_conflict(const BusyTile& tile) {
  const auto& activities = tile.run.activities[0];
  for (const auto& s : activities) {
    if (s.kind != Kind::Send) continue;
    for (const auto& r : activities) {
      // Windows run up to `end`, which is excluded, and both comparisons are strict. Windows 10 to
      // 20 and 20 to 30 do not overlap, while the empty window 10 to 10 does overlap 0 to 30.
      if (r.kind != Kind::Receive || !(s.start < r.end && r.start < s.end)) continue;
      if (spans_share_effective_memory_element(s.address, s.words, r.address, r.words)) {
        return kSharedElement;
      }
    }
  }
  for (const auto& p : activities) {
    if (p.kind != Kind::PartnerBusy) continue;
    for (const auto& x : activities) {
      // Compares bus intervals, not memory windows. Skipping the same transfer also skips the
      // activity itself; what remains are sends and other borrowed transmits, since receives do
      // not use the transmit side.
      if (x.transfer != p.transfer && x.kind != Kind::Receive && x.start < p.bus_end &&
          p.start < x.bus_end) {
        return kBorrowedTransmit;
      }
    }
  }
  return "";
}

TEST(RunValidation, FindsMemoryAndBorrowedTransmitConflictsAmongManyActivities) {
  struct Case {
    const char* what;
    std::function<void(BusyTile&)> build;
    std::string expected;
  };
  // Forty sends, ten cycles apart, whose windows do not overlap one another. The last one, k = 39,
  // runs from 490 to 498 at address 0x12700.
  const auto many_quiet_sends = [](BusyTile& b) {
    for (std::uint32_t k = 0; k < 40; ++k)
      b.add(Kind::Send, 100 + 10 * k, 105 + 10 * k, 108 + 10 * k, 0x10000 + 0x100 * k, 4);
  };
  const Case cases[] = {
      {"an early long receive window meets the last of many sends",
       [&](BusyTile& b) {
         // The bus is busy only until cycle 2, but the window lasts until 600 and covers the last
         // send at 0x12700. The 30 later receives end by cycle 304, so a search that keeps only
         // the latest receive would miss this one.
         b.add(Kind::Receive, 0, 2, 600, 0x10000 + 0x100 * 39, 4);
         for (std::uint32_t k = 0; k < 30; ++k)
           b.add(Kind::Receive, 10 + 10 * k, 12 + 10 * k, 14 + 10 * k, 0x40000 + 0x100 * k, 4);
         many_quiet_sends(b);
       },
       kSharedElement},
      {"the same windows on other memory",
       [&](BusyTile& b) {
         // Same cycles as before, but at 0x80000, far from the sends, so overlap in time must not
         // be enough.
         b.add(Kind::Receive, 0, 2, 600, 0x80000, 4);
         many_quiet_sends(b);
       },
       "ok-or-later"},
      {"windows that only touch do not overlap",
       [](BusyTile& b) {
         // The three windows use the same address and meet at cycles 10 and 20 without sharing a
         // cycle.
         b.add(Kind::Send, 10, 12, 20, 0x1000, 4);
         b.add(Kind::Receive, 20, 22, 30, 0x1000, 4);
         b.add(Kind::Receive, 0, 2, 10, 0x1000, 4);
       },
       "ok-or-later"},
      {"an empty send window inside a receive window overlaps it",
       [](BusyTile& b) {
         b.add(Kind::Receive, 0, 2, 30, 0x1000, 4);
         // The window 10 to 10 counts as overlapping because 10 is below 30 and 0 is below 10.
         b.add(Kind::Send, 10, 10, 10, 0x1000, 4);
       },
       kSharedElement},
      {"an empty send window at a receive window's start does not",
       [](BusyTile& b) {
         b.add(Kind::Receive, 10, 12, 30, 0x1000, 4);
         // Here the receive starts at 10 as well, and 10 is not below 10, so there is no overlap.
         b.add(Kind::Send, 10, 10, 10, 0x1000, 4);
       },
       "ok-or-later"},
      {"a borrowed transmit over a receive of another transfer",
       [](BusyTile& b) {
         b.add(Kind::Receive, 0, 20, 20, 0x1000, 4);
         b.add(Kind::PartnerBusy, 5, 10, 10, 0x2000, 4);
       },
       "ok-or-later"},
      {"a borrowed transmit over a late send of another transfer",
       [&](BusyTile& b) {
         // The interval 480 to 510 covers the bus time of the last two sends, 480 to 485 and 490
         // to 495.
         b.add(Kind::PartnerBusy, 480, 510, 510, 0x2000, 4);
         many_quiet_sends(b);
       },
       kBorrowedTransmit},
      {"two borrowed transmits of different transfers",
       [](BusyTile& b) {
         // The two intervals share cycle 9. Their addresses differ, which does not matter for the
         // transmit side.
         b.add(Kind::PartnerBusy, 0, 10, 10, 0x2000, 4);
         b.add(Kind::PartnerBusy, 9, 20, 20, 0x3000, 4);
       },
       kBorrowedTransmit},
  };
  for (const auto& c : cases) {
    BusyTile b;
    c.build(b);
    const std::string got = b.failure();
    if (c.expected == "ok-or-later") {
      // Such a run may fail a later check because the other tiles' activities are absent, so only
      // the two conflict errors are ruled out.
      EXPECT_NE(got, kSharedElement) << c.what;
      EXPECT_NE(got, kBorrowedTransmit) << c.what;
    } else {
      EXPECT_EQ(got, c.expected) << c.what;
    }
    // Holds the pair loops to the same hand-written expectations, since the random test below
    // relies on them.
    EXPECT_EQ(reference_conflict(b), c.expected == "ok-or-later" ? "" : c.expected) << c.what;
  }
}

TEST(RunValidation, ConflictChecksAgreeWithPairLoopsOnRandomTiles) {
  test_support::Dice dice(11);
  int conflicts = 0;
  for (int trial = 0; trial < 300; ++trial) {
    BusyTile b;
    // Sends and receives each on their own timeline of disjoint bus
    // intervals; memory windows reach past them and overlap freely.
    for (const Kind kind : {Kind::Send, Kind::Receive}) {
      std::uint32_t cycle = dice.below(20);
      for (std::uint32_t k = dice.below(12); k > 0; --k) {
        // Bus intervals last 0 to 5 cycles, so empty ones occur too.
        const std::uint32_t bus_end = cycle + dice.below(6);
        // Windows outlast the bus interval by up to 39 cycles. Addresses fall into 24 blocks
        // 0x4000 apart, so some pairs come close in memory and others do not.
        b.add(kind, cycle, bus_end, bus_end + dice.below(40),
              0x4000 * dice.below(24) + 16 * dice.below(64), 1 + dice.below(8));
        // The next interval starts 0 to 14 cycles after this one ends, which keeps the bus
        // intervals of one kind disjoint. An overlap would be reported before the conflicts under
        // test.
        cycle = bus_end + dice.below(15);
      }
    }
    for (std::uint32_t k = dice.below(3); k > 0; --k) {
      // Borrowed transmits are placed without regard to the other activities or to each other, so
      // that they can collide.
      const std::uint32_t start = dice.below(150);
      const std::uint32_t bus_end = start + dice.below(8);
      b.add(Kind::PartnerBusy, start, bus_end, bus_end, 0x8000 + 8 * dice.below(16),
            2 + 2 * dice.below(4));
    }
    // The oracle reads only tile 0's activities, while the validator sees the whole run.
    const std::string expected = reference_conflict(b);
    const std::string got = b.failure();
    if (expected.empty()) {
      EXPECT_NE(got, kSharedElement) << trial;
      EXPECT_NE(got, kBorrowedTransmit) << trial;
    } else {
      EXPECT_EQ(got, expected) << trial;
      ++conflicts;
    }
  }
  // The trials meet conflicts of both kinds and runs without any.
  EXPECT_GT(conflicts, 30);
  EXPECT_LT(conflicts, 270);
}

TEST(RunValidation, MatchesReceivesOfWideMulticastsToTheirFirstDestination) {
  // Transfer 0 of the fixture gets 19 more destinations; each receive
  // activity counts for the first destination with its tile and address.
  const auto widen = [](Fixture& f, std::vector<ExchangeScheduleDestination> more) {
    f.tiles = 24;
    auto& run = f.run;
    // Every per-tile list must grow to the new tile count, or the shape check fails first. New
    // tiles start idle, with a program of length 0.
    run.active.resize(24, false);
    run.programs.resize(24, {kEnd});
    run.incoming_bases.resize(24, 0);
    run.tile_horizons.resize(24, 0);
    run.activities.resize(24);
    run.repeat_patches.resize(24);
    run.outgoing_bases.resize(24);
    for (const auto& d : more) {
      f.problem.transfers[0].destinations.push_back(d);
      // A tile that receives needs its active flag, program and horizon set together. The run's
      // horizon stays 20 because no tile exceeds it.
      run.active[d.tile] = true;
      run.programs[d.tile] = {delay(20), kEnd};
      run.tile_horizons[d.tile] = 20;
      run.activities[d.tile].push_back(
          ExchangeActivity{0, 5, 9, 9, d.address, 4, 20, Kind::Receive});
    }
  };
  std::vector<ExchangeScheduleDestination> more;
  // Tiles 4 to 22 are 19 destinations, each with its own address: tile 9 gets 0x900. With the
  // fixture's tile 1 that makes 20, and tile 23 stays idle.
  for (std::uint16_t tile = 4; tile < 23; ++tile) more.push_back({tile, 0x100u * tile});

  Fixture wide;
  widen(wide, more);
  EXPECT_EQ(wide.failure(), "ok");

  Fixture stray;
  widen(stray, more);
  // Right tile, wrong address: 0x904 instead of 0x900. Matching by tile alone would accept it.
  stray.run.activities[9][0].address = 0x904;
  EXPECT_EQ(stray.failure(),
            invariant("phase 7 transfer 0 has an unexpected receive activity on tile 9"));

  // A destination named twice: both receives count for the first one.
  Fixture twice;
  widen(twice, more);
  twice.problem.transfers[0].destinations.push_back({9, 0x900});
  // Cycles 10 to 14 follow the first receive's 5 to 9, so the bus check passes. The first entry
  // for tile 9 then has two activities and the repeated one has none.
  twice.run.activities[9].push_back(ExchangeActivity{0, 10, 14, 14, 0x900, 4, 20, Kind::Receive});
  EXPECT_EQ(twice.failure(),
            invariant("phase 7 transfer 0 does not have exactly one activity per destination"));
}

}  // namespace
