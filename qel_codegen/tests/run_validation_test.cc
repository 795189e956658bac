#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "qel_codegen/exchange/run_validation.h"

namespace {

using namespace qel_codegen::exchange;
using Kind = ExchangeActivityKind;

constexpr std::uint32_t kEnd = 0x43A00000;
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
  ExchangeScheduleProblem problem{7, {word32(0, 0x0, {{1, 0x100}}, 4)}};
  ExchangeScheduleRun run;
  std::uint16_t tiles = 4;

  Fixture() {
    run.phase = 7;
    run.active = {true, true, false, false};
    run.programs = {{delay(20), kEnd}, {delay(20), kEnd}, {kEnd}, {kEnd}};
    run.incoming_bases = {0, 0x100, 0, 0};
    run.tile_horizons = {20, 20, 0, 0};
    run.activities = {{ExchangeActivity{0, 0, 4, 4, 0x0, 4, 1, Kind::Send}},
                      {ExchangeActivity{0, 5, 9, 9, 0x100, 4, 1, Kind::Receive}},
                      {},
                      {}};
    run.repeat_patches.resize(4);
    run.outgoing_bases.resize(4);
    run.horizon = 20;
  }

  std::string failure() const {
    const auto result = validate_exchange_schedule(tiles, problem, run);
    return result ? std::string("ok") : debug(result.error());
  }
};

std::string invariant(const std::string& text) { return "Invariant(\"" + text + "\")"; }

TEST(RunValidation, AcceptsAConsistentRun) { EXPECT_EQ(Fixture().failure(), "ok"); }

TEST(RunValidation, RejectsEachBrokenCheckWithItsText) {
  struct Case {
    const char* what;
    std::function<void(Fixture&)> edit;
    std::string expected;
  };
  const auto& second_send = [](Fixture& f) { f.run.activities[0].push_back(f.run.activities[0][0]); };
  const Case cases[] = {
      {"phase", [](Fixture& f) { f.run.phase = 8; },
       invariant("phase id 8 differs from snapshot phase 7")},
      {"shape", [](Fixture& f) { f.run.activities.pop_back(); },
       invariant("phase 7 has 3 activities entries for 4 tiles")},
      {"earlier shape wins",
       [](Fixture& f) {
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
      {"decoded horizon", [](Fixture& f) { f.run.programs[1] = {delay(19), kEnd}; },
       invariant("phase 7 tile 1 decoded horizon 19 differs from 20")},
      {"idle tile marked active", [](Fixture& f) { f.run.active[3] = true; },
       invariant("phase 7 tile 3 has inconsistent active state")},
      {"active tile with horizon 0",
       [](Fixture& f) {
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
      {"send without source addresses", [](Fixture& f) { f.problem.transfers[0].source_addresses.clear(); },
       invariant("phase 7 transfer 0 has a mismatched send activity")},
      {"unexpected receive", [](Fixture& f) { f.run.activities[1][0].address = 0x200; },
       invariant("phase 7 transfer 0 has an unexpected receive activity on tile 1")},
      {"partner-busy of a Word32 transfer",
       [](Fixture& f) {
         f.run.activities[0].push_back(ExchangeActivity{0, 10, 12, 12, 0x0, 4, 1, Kind::PartnerBusy});
       },
       invariant("phase 7 transfer 0 has a mismatched partner-busy activity")},
      {"overlapping sends",
       [](Fixture& f) {
         f.problem.transfers.push_back(word32(0, 0x1000, {{1, 0x2000}}, 4));
         f.run.activities[0].push_back(ExchangeActivity{1, 3, 7, 7, 0x1000, 4, 1, Kind::Send});
       },
       invariant("phase 7 tile 0 has overlapping Send bus intervals")},
      {"overlapping receives",
       [](Fixture& f) {
         f.problem.transfers.push_back(word32(0, 0x1000, {{1, 0x2000}}, 4));
         f.run.activities[0].push_back(ExchangeActivity{1, 4, 8, 8, 0x1000, 4, 1, Kind::Send});
         f.run.activities[1].push_back(ExchangeActivity{1, 8, 12, 12, 0x2000, 4, 1, Kind::Receive});
       },
       invariant("phase 7 tile 1 has overlapping Receive bus intervals")},
      {"send and receive of one memory element",
       [](Fixture& f) {
         // Tile 1 sends from 0x200 while it receives at 0x100.
         f.problem.transfers.push_back(word32(1, 0x200, {{2, 0x0}}, 4));
         f.run.activities[1].push_back(ExchangeActivity{1, 6, 10, 10, 0x200, 4, 1, Kind::Send});
         f.run.activities[2].push_back(ExchangeActivity{1, 11, 15, 15, 0x0, 4, 1, Kind::Receive});
         f.run.programs[2] = {delay(20), kEnd};
         f.run.tile_horizons[2] = 20;
         f.run.active[2] = true;
       },
       invariant("phase 7 tile 1 overlaps send/receive access to one SRAM element")},
      {"two sends", second_send, invariant("phase 7 tile 0 has overlapping Send bus intervals")},
      {"no send", [](Fixture& f) { f.run.activities[0].clear(); f.run.active[0] = false;
                                   f.run.tile_horizons[0] = 0; f.run.programs[0] = {kEnd}; },
       invariant("phase 7 transfer 0 has 0 send activities")},
      {"missing receive",
       [](Fixture& f) { f.problem.transfers[0].destinations.push_back({2, 0x300}); },
       invariant("phase 7 transfer 0 does not have exactly one activity per destination")},
  };
  for (const auto& c : cases) {
    Fixture f;
    c.edit(f);
    EXPECT_EQ(f.failure(), c.expected) << c.what;
  }
}

TEST(RunValidation, CountsSendsAndPartnerBusyPerTransfer) {
  // Two sends that do not overlap reach the send count.
  Fixture twice;
  twice.run.activities[0].push_back(ExchangeActivity{0, 4, 8, 8, 0x0, 4, 1, Kind::Send});
  EXPECT_EQ(twice.failure(), invariant("phase 7 transfer 0 has 2 send activities"));

  // A Paired64 transfer from tile 0 whose partner-busy activity on tile 1 is
  // missing. Tile 1 is the preset partner of tile 0 and must be active.
  Fixture paired;
  paired.problem.transfers[0] = {0, {0x0}, {{2, 0x100}}, 4, ExchangeItemWidth::Paired64};
  paired.run.activities[1].clear();
  paired.run.activities[2] = {ExchangeActivity{0, 5, 7, 7, 0x100, 4, 1, Kind::Receive}};
  paired.run.programs[2] = {delay(20), kEnd};
  paired.run.tile_horizons[2] = 20;
  paired.run.active[2] = true;
  EXPECT_EQ(paired.failure(), invariant("phase 7 transfer 0 has 0 partner-busy activities, expected 1"));

  paired.run.activities[1] = {ExchangeActivity{0, 0, 2, 2, 0x0, 4, 1, Kind::PartnerBusy}};
  EXPECT_EQ(paired.failure(), "ok");

  // The borrowed transmit may overlap a receive of another transfer but not
  // a send.
  paired.problem.transfers.push_back(word32(1, 0x1000, {{3, 0x0}}, 4));
  paired.run.activities[1].push_back(ExchangeActivity{1, 1, 5, 5, 0x1000, 4, 1, Kind::Send});
  paired.run.activities[3] = {ExchangeActivity{1, 6, 10, 10, 0x0, 4, 1, Kind::Receive}};
  paired.run.programs[3] = {delay(20), kEnd};
  paired.run.tile_horizons[3] = 20;
  paired.run.active[3] = true;
  EXPECT_EQ(paired.failure(), invariant("phase 7 tile 1 overlaps borrowed and local transmit intervals"));
}

TEST(RunValidation, LooksUpPartnersOnThePreset) {
  // A partner tile with no activity of its own must still be active.
  Fixture f;
  f.problem.transfers.push_back({2, {0x0}, {}, 0, ExchangeItemWidth::Paired64});
  EXPECT_EQ(f.failure(), invariant("phase 7 tile 3 has inconsistent active state"));

  Fixture outside;
  outside.problem.transfers.push_back({1472, {0x0}, {}, 0, ExchangeItemWidth::Paired64});
  EXPECT_EQ(outside.failure(), "Exchange(Tile(1472))");
}

TEST(RunValidation, ZeroTilesNeedEmptyListsAndNoTransfers) {
  ExchangeScheduleRun run;
  EXPECT_TRUE(validate_exchange_schedule(0, ExchangeScheduleProblem{}, run).has_value());
  ExchangeScheduleProblem one{0, {word32(0, 0, {{1, 0}}, 4)}};
  EXPECT_EQ(debug(validate_exchange_schedule(0, one, run).error()),
            invariant("phase 0 transfer 0 has 0 send activities"));
}

}  // namespace
