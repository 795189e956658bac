/*
 * Exercises PhaseProgramBuilder from an empty set of tiles to finished per-tile programs. A
 * multicast plan is prepared into a transfer, an offset is given or searched for, and
 * append_transfer_at checks the request, commits its rows and controls to the tiles and returns
 * the timing. The validating search also leaves a staged candidate, which a matching append takes
 * over and a different one drops. Staging and failed appends must leave the committed tiles alone,
 * which the tests check by comparing snapshots from before and after.
 */
#include "qel_exchange/phase_program_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "qel_exchange/plan_rows.h"
#include "qel_exchange/tests/fixtures.h"
#include "qel_exchange/topology.h"

namespace qel_exchange {
namespace {

using fixtures::k410;
using fixtures::multicast;

using Tiles = std::vector<std::uint16_t>;

constexpr auto kSource = ReceiveEventKind::Source;
constexpr auto kTeardown = ReceiveEventKind::Teardown;
constexpr auto kPointer = ReceiveEventKind::Pointer;

// A send with no receive rows.
PreparedTransfer send_only(std::uint16_t sender, std::uint32_t count) {
  // Tile 2 serves only to build the plan and is then taken out. Both lists are cleared so that the
  // plan and its receive rows still agree with the empty receiver list the callers pass.
  PreparedTransfer prepared = multicast(sender, {2}, count);
  prepared.plan.receivers.clear();
  prepared.receive_rows.clear();
  return prepared;
}

// What a commit may change on a tile (the encoding caches aside).
struct TileState {
  std::vector<ScheduledSenderRow> rows;
  std::vector<ReceiveEvent> events;
  std::optional<LastReceiveState> last_receive;
  std::uint32_t floor = 0;
  std::uint32_t horizon = 0;

  friend bool operator==(const TileState&, const TileState&) = default;
};

TileState state_of(const TileProgramSchedule& tile) {
  // The braces fill TileState by position. Floor and horizon have the same type, so swapping them
  // here would still compile. Rows and events are copied out, so a snapshot keeps its contents
  // when the tile changes later.
  return {{tile.sender_rows().begin(), tile.sender_rows().end()},
          {tile.receive_events().begin(), tile.receive_events().end()},
          tile.last_receive(),
          tile.floor(),
          tile.horizon()};
}

std::vector<TileState> committed(const PhaseProgramBuilder& builder) {
  std::vector<TileState> states;
  // Reads the committed tiles and not the staged candidate, so two equal snapshots mean that a
  // call committed nothing.
  for (const TileProgramSchedule& tile : builder.tiles()) states.push_back(state_of(tile));
  return states;
}

struct Event {
  std::uint32_t cycle;
  ReceiveEventKind kind;
  friend bool operator==(const Event&, const Event&) = default;
};

std::vector<Event> events_of(const TileProgramSchedule& tile) {
  std::vector<Event> events;
  for (const ReceiveEvent& e : tile.receive_events()) events.push_back({e.cycle, e.kind});
  return events;
}

TEST(PhaseProgramBuilder, NewBuilderHasEmptyTilesAndFinishesWithoutPrograms) {
  const PhaseProgramBuilder builder = PhaseProgramBuilder::create(4);
  EXPECT_EQ(builder.tiles().size(), 4u);
  EXPECT_FALSE(builder.staged().has_value());
  EXPECT_EQ(builder.validation_budget(), nullptr);
  EXPECT_EQ(builder.event_cycles(), 0u);
  auto programs = builder.finish();
  ASSERT_TRUE(programs.has_value());
  // An unused tile has no program and a zero horizon, yet keeps its place, so index and tile
  // number stay equal. With no tiles at all the result is a default PhasePrograms.
  EXPECT_EQ(
      *programs,
      (PhasePrograms{{std::nullopt, std::nullopt, std::nullopt, std::nullopt}, {0, 0, 0, 0}, 0}));

  auto none = PhaseProgramBuilder::create(0).finish();
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, PhasePrograms{});
}

TEST(PhaseProgramBuilder, ValidationBudgetIsANewCounterEachTime) {
  PhaseProgramBuilder builder = PhaseProgramBuilder::create(2).with_validation_budget(7);
  ASSERT_NE(builder.validation_budget(), nullptr);
  EXPECT_EQ(builder.validation_budget()->load(), 7u);
  // Keeping a copy holds the first counter alive, so the second cannot land at the same address
  // and pass for it. It also leaves exactly one owner once the builder lets go.
  const auto first = builder.validation_budget();
  builder = std::move(builder).with_validation_budget(9);
  EXPECT_NE(builder.validation_budget(), first);
  EXPECT_EQ(builder.validation_budget()->load(), 9u);
  EXPECT_EQ(first.use_count(), 1);  // released by the builder
}

TEST(PhaseProgramBuilder, TransferTimingAtAnOffset) {
  PhaseProgramBuilder builder = PhaseProgramBuilder::create(8);
  // Rows: send (31, 131, 131); receivers source 1 and 2, pointer 55 and 56,
  // row ends 160 and 161.
  const PreparedTransfer p = multicast(0, {2, 3}, 100);
  const Tiles receivers = {2, 3};
  auto timing = builder.transfer_timing_at(0, receivers, p, 10, 100);
  ASSERT_TRUE(timing.has_value());
  // The rows move by the offset 10: the send from 31..131 to 41..141, the pointers from 55 and 56
  // to 65 and 66, the row ends from 160 and 161 to 170 and 171. The middle pair is pointer plus
  // count, 65 + 100 and 66 + 100. The last value, 171, is the latest end of all.
  EXPECT_EQ(*timing, (PhaseTransferTiming{{65, 66}, {165, 166}, {170, 171}, 41, 141, 141, 171}));
  // Asking for the timing is a pure query: the tiles still equal those of a fresh builder.
  EXPECT_EQ(committed(builder), committed(PhaseProgramBuilder::create(8)));

  // The append returns the timing of before the commit; a second receive on
  // tile 2 is then timed against the first.
  auto appended = builder.append_transfer_at(0, {}, receivers, p, 10, 100);
  ASSERT_TRUE(appended.has_value());
  EXPECT_EQ(*appended, *timing);
  EXPECT_EQ(builder.event_cycles(), 171u);
}

TEST(PhaseProgramBuilder, TransferWithoutReceiversTouchesOnlyTheSender) {
  PhaseProgramBuilder builder = PhaseProgramBuilder::create(4);
  const PreparedTransfer p = send_only(0, 3);  // send (31, 34, 34)
  auto staged = builder.prepare_transfer_at(0, {}, p, 10, 3, false);
  ASSERT_TRUE(staged.has_value());
  ASSERT_EQ(staged->size(), 1u);
  EXPECT_EQ((*staged)[0].tile, 0u);

  // Staging handed out a copy only. Had its row gone into tile 0, this append at the same offset
  // would meet a row with its own start and fail as overlapping.
  auto timing = builder.append_transfer_at(0, {}, {}, p, 10, 3);
  ASSERT_TRUE(timing.has_value());
  EXPECT_EQ(*timing, (PhaseTransferTiming{{}, {}, {}, 41, 44, 44, 44}));
  EXPECT_EQ(state_of(builder.tiles()[0]).rows,
            (std::vector<ScheduledSenderRow>{{p.plan.sender, 41, 44}}));
  EXPECT_EQ(builder.tiles()[0].horizon(), 44u);
  for (std::uint16_t t = 1; t < 4; ++t) EXPECT_EQ(builder.tiles()[t].horizon(), 0u);

  auto programs = builder.finish();
  ASSERT_TRUE(programs.has_value()) << debug(programs.error());
  EXPECT_TRUE(programs->programs[0].has_value());
  // A tile that no transfer touched keeps horizon 0, and finish gives it no program instead of an
  // empty one.
  EXPECT_FALSE(programs->programs[1].has_value());
  EXPECT_EQ(programs->tile_horizons, (std::vector<std::uint32_t>{44, 0, 0, 0}));
  EXPECT_EQ(programs->event_cycles, 44u);
}

TEST(PhaseProgramBuilder, LoopbackReceiveLandsOnTheSendersCopy) {
  PhaseProgramBuilder builder = PhaseProgramBuilder::create(4);
  const PreparedTransfer p = multicast(0, {0, 2}, 3);
  const Tiles receivers = {0, 2};
  auto staged = builder.prepare_transfer_at(0, receivers, p, 0, 3, true);
  ASSERT_TRUE(staged.has_value()) << debug(staged.error());
  // Tile 0 both sends and receives but is staged once, so one copy holds the sender row together
  // with the three controls of the receive. With separate copies, committing one would lose the
  // change made on the other.
  ASSERT_EQ(staged->size(), 2u);
  EXPECT_EQ((*staged)[0].tile, 0u);
  EXPECT_EQ((*staged)[1].tile, 2u);
  const TileProgramSchedule& own = (*staged)[0].schedule;
  EXPECT_EQ(own.sender_rows().len(), 1u);
  EXPECT_EQ(own.receive_events().len(), 3u);
  EXPECT_TRUE(own.last_receive().has_value());
  EXPECT_NE(own.encoded_cache(), nullptr);

  ASSERT_TRUE(builder.append_transfer_at(0, {}, receivers, p, 0, 3).has_value());
  EXPECT_EQ(builder.tiles()[0].sender_rows().len(), 1u);
  EXPECT_TRUE(builder.tiles()[0].last_receive().has_value());
  auto programs = builder.finish();
  ASSERT_TRUE(programs.has_value()) << debug(programs.error());

  // Offset 500 lies far behind the committed transfer, so the repeated tile is what is left to
  // reject. The pairs cover the sender's own tile as well as another one.
  for (const Tiles& twice : {Tiles{0, 0}, Tiles{2, 2}}) {
    auto duplicate = builder.prepare_transfer_at(0, twice, p, 500, 3, false);
    ASSERT_FALSE(duplicate.has_value());
    EXPECT_EQ(duplicate.error(), ExchangeError(ExchangeError::DuplicateTile{}));
  }
}

// Long receiver lists are checked for repeats by marking tiles rather than
// scanning: a repeat anywhere in the list, or a tile far past the builder's,
// is found as in a short list.
TEST(PhaseProgramBuilder, LongReceiverListsFindRepeatsAndForeignTiles) {
  Tiles distinct;
  for (std::uint16_t r = 1; r <= 20; ++r) distinct.push_back(static_cast<std::uint16_t>(70 * r));
  // The rows are built once from the unchanged list. A case replaces one entry and keeps the
  // length at 20, so the row count still fits and the tile itself decides the result.
  const PreparedTransfer p = multicast(0, distinct, 3);
  struct Case {
    std::size_t at;      // the entry replaced
    std::uint16_t tile;  // by this tile
    std::optional<ExchangeError> error;
  };
  // Tile 70 at the end repeats the first entry, the widest gap the list allows. Tile 1400 at index
  // 17 comes before the genuine 1400 at index 19, so there the repeat shows up at the last entry.
  // Tile 60000 is past the 1472 tiles and has to be range checked before it can index a mark.
  const Case cases[] = {
      {0, 70, std::nullopt},  // unchanged: accepted
      {19, 70, ExchangeError::DuplicateTile{}},
      {17, 1400, ExchangeError::DuplicateTile{}},
      {19, 60000, ExchangeError::Tile{60000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at);
    Tiles receivers = distinct;
    receivers[c.at] = c.tile;
    PhaseProgramBuilder builder = PhaseProgramBuilder::create(1472);
    auto staged = builder.prepare_transfer_at(0, receivers, p, 0, 3, false);
    ASSERT_EQ(staged.has_value(), !c.error.has_value());
    if (c.error) {
      EXPECT_EQ(staged.error(), *c.error);
    }
  }
}

// Errors of the three staging calls, in their order of detection, on a
// builder of 8 tiles that already holds 0 -> [2] (3 items) at offset 0.
TEST(PhaseProgramBuilder, StagingErrorsChangeNothing) {
  const PreparedTransfer to_2 = multicast(0, {2}, 3);
  const PreparedTransfer to_2_3 = multicast(0, {2, 3}, 3);
  const PreparedTransfer from_4 = multicast(4, {2}, 3);
  const PreparedTransfer from_4_to_3_2 = multicast(4, {3, 2}, 3);
  // Its source at 10, behind the teardown at 4, but its pointer at 55,
  // before the payload end at 58.
  PreparedTransfer late_source = from_4;
  // The source cycle is stored both in the row and in its first event, so the two have to move
  // together.
  late_source.receive_rows[0].source = 10;
  late_source.receive_rows[0].events[0].cycle = 10;
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  struct Case {
    std::string name;
    std::uint16_t sender;
    Tiles receivers;
    const PreparedTransfer* prepared;
    std::uint32_t offset;
    ExchangeError error;
    bool timing_fails;  // transfer_timing_at sees it too
  };
  // The first case carries two faults, one receiver against two prepared rows and sender 9 on
  // eight tiles, and the row count must win. In the horizon case the send end 34 on top of kMax -
  // 10 no longer fits 32 bits. The cases marked false pass the timing step and fail only when the
  // tiles are staged.
  const std::vector<Case> cases = {
      {"row count before tile", 9, {2}, &to_2_3, 100, schedule_error("receiver row count"), true},
      {"sender tile", 8, {2}, &to_2, 100, ExchangeError::Tile{8}, true},
      {"horizon", 0, {2}, &to_2, kMax - 10, schedule_error("sender event horizon overflow"), true},
      {"receiver tile", 0, {2, 8}, &to_2_3, 100, ExchangeError::Tile{8}, true},
      {"same row start", 0, {5}, &to_2, 0, schedule_error("overlapping outgoing messages"), false},
      {"stream overlap", 4, {2}, &from_4, 0, schedule_error("overlapping receive streams"), false},
      {"pointer before the payload end",
       4,
       {2},
       &late_source,
       0,
       schedule_error("overlapping receive streams"),
       false},
      // Errors of a later receiver, after the send and an earlier receiver
      // would have been staged.
      {"second receiver's stream overlap",
       4,
       {3, 2},
       &from_4_to_3_2,
       0,
       schedule_error("overlapping receive streams"),
       false},
      {"second receiver repeated",
       4,
       {3, 3},
       &from_4_to_3_2,
       0,
       ExchangeError::DuplicateTile{},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PhaseProgramBuilder builder = PhaseProgramBuilder::create(8);
    ASSERT_TRUE(builder.append_transfer_at(0, {}, Tiles{2}, to_2, 0, 3).has_value());
    // Taken after the first transfer, so an error that arrives once the send or an earlier
    // receiver was accepted would show here as a half-made commit.
    const auto before = committed(builder);

    auto staged =
        builder.prepare_transfer_at(c.sender, c.receivers, *c.prepared, c.offset, 3, true);
    ASSERT_FALSE(staged.has_value());
    EXPECT_EQ(staged.error(), c.error);
    auto timing = builder.transfer_timing_at(c.sender, c.receivers, *c.prepared, c.offset, 3);
    EXPECT_EQ(!timing.has_value(), c.timing_fails);
    if (!timing) {
      EXPECT_EQ(timing.error(), c.error);
    }
    auto appended = builder.append_transfer_at(c.sender, {}, c.receivers, *c.prepared, c.offset, 3);
    ASSERT_FALSE(appended.has_value());
    EXPECT_EQ(appended.error(), c.error);
    EXPECT_EQ(committed(builder), before);
  }
}

TEST(PhaseProgramBuilder, NewSenderRowAgainstAnExistingRow) {
  const PreparedTransfer p = send_only(0, 3);  // send (31, 34, 34)
  PhaseProgramBuilder builder = PhaseProgramBuilder::create(2);
  ASSERT_TRUE(builder.append_transfer_at(0, {}, {}, p, 100, 3).has_value());  // [131, 134)
  struct Case {
    std::uint32_t offset;
    bool accepted;
  };
  // Rows are half-open intervals, so touching at either end is allowed and sharing a single cycle
  // is not.
  const Case cases[] = {
      {100, false},  // starts where the row starts
      {98, false},   // [129, 132) ends after the row starts
      {102, false},  // starts inside the row
      {97, true},    // [128, 131) ends where the row starts
      {103, true},   // starts at the row's end
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    // Staging does not commit, so each offset is tried against the same single row.
    auto staged = builder.prepare_transfer_at(0, {}, p, c.offset, 3, false);
    EXPECT_EQ(staged.has_value(), c.accepted);
    if (!staged) {
      EXPECT_EQ(staged.error(), schedule_error("overlapping outgoing messages"));
    }
  }
}

TEST(PhaseProgramBuilder, SendMayNotStartAtOrJustBeforeAReceiveControl) {
  PhaseProgramBuilder builder = PhaseProgramBuilder::create(4);
  // Tile 0 receives from 2: controls at 1, 4 and 53.
  ASSERT_TRUE(builder.append_transfer_at(2, {}, Tiles{0}, multicast(2, {0}, 3), 0, 3).has_value());
  const PreparedTransfer p = send_only(0, 3);  // send starts 31 cycles after the offset
  struct Case {
    std::uint32_t send_start;
    bool accepted;
  };
  // The last control, a pointer, sits at 53. A send over [51, 54) still spans it and passes, so
  // what counts is the gap from the send start to the control: 0 and 1 fail, 2 passes. A start at
  // 54 has all three controls behind it.
  const Case cases[] = {{53, false}, {52, false}, {51, true}, {54, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.send_start);
    auto staged = builder.prepare_transfer_at(0, {}, p, c.send_start - 31, 3, false);
    EXPECT_EQ(staged.has_value(), c.accepted);
    if (!staged) {
      EXPECT_EQ(staged.error(), schedule_error("unencodable initial send control"));
    }
  }
}

TEST(PhaseProgramBuilder, ReceiveAtThePreviousTeardownReplacesIt) {
  PhaseProgramBuilder builder = PhaseProgramBuilder::create(4);
  const PreparedTransfer p = multicast(0, {2}, 3);  // source 1, teardown 4, pointer 55
  ASSERT_TRUE(builder.append_transfer_at(0, {}, Tiles{2}, p, 0, 3).has_value());
  // The second window starts at cycle 4, the first one's teardown.
  ASSERT_TRUE(builder.append_transfer_at(0, {}, Tiles{2}, p, 3, 3).has_value());
  // Shifted by 3, the second receive has source 4, teardown 7 and pointer 58. Its source takes the
  // place of the teardown at 4, so six controls become five. The pointer at 58 is just late
  // enough, since the first payload starts at 55 and ends at 58.
  EXPECT_EQ(events_of(builder.tiles()[2]),
            (std::vector<Event>{
                {1, kSource}, {4, kSource}, {7, kTeardown}, {55, kPointer}, {58, kPointer}}));
  auto programs = builder.finish();
  ASSERT_TRUE(programs.has_value()) << debug(programs.error());
}

TEST(PhaseProgramBuilder, ControlsOfOneCycleKeepTheirInsertionOrder) {
  PhaseProgramBuilder builder = PhaseProgramBuilder::create(8);
  ASSERT_TRUE(builder.append_transfer_at(0, {}, Tiles{2}, multicast(0, {2}, 3), 0, 3).has_value());
  // The next source lands on the pointer at 55; the two go out as one pair.
  ASSERT_TRUE(builder.append_transfer_at(4, {}, Tiles{2}, multicast(4, {2}, 3), 54, 3).has_value());
  // The pointer was committed first and stays ahead of the source that joins it at 55, so ordering
  // by cycle has to be stable. The new pointer falls at 54 + 55 = 109.
  EXPECT_EQ(events_of(builder.tiles()[2]), (std::vector<Event>{{1, kSource},
                                                               {4, kTeardown},
                                                               {55, kPointer},
                                                               {55, kSource},
                                                               {58, kTeardown},
                                                               {109, kPointer}}));
  auto programs = builder.finish();
  ASSERT_TRUE(programs.has_value()) << debug(programs.error());
}

TEST(PhaseProgramBuilder, ExtraTilesRaiseFloorAndHorizon) {
  PhaseProgramBuilder builder = PhaseProgramBuilder::create(8);
  const PreparedTransfer p = multicast(0, {2, 3}, 100);
  const Tiles receivers = {2, 3};
  // Tile 2 is an extra tile and a receiver; tile 5 takes part only.
  auto timing = builder.append_transfer_at(0, Tiles{2, 5}, receivers, p, 10, 100);
  ASSERT_TRUE(timing.has_value());
  const TileProgramSchedule& both = builder.tiles()[2];
  EXPECT_TRUE(both.last_receive().has_value());
  // The send end, 10 + 131 = 141, raises the floor of an extra tile but not that of tile 3, which
  // only receives. Tile 2 takes its horizon from its receive window, which ends later.
  EXPECT_EQ(both.floor(), timing->sender_end);
  EXPECT_EQ(both.horizon(), timing->window_ends[0]);
  EXPECT_EQ(builder.tiles()[3].floor(), 0u);
  const TileState extra = state_of(builder.tiles()[5]);
  // A tile that only takes part gets no rows or controls, but both its floor and its horizon move
  // up to the end of the send.
  EXPECT_EQ(extra, (TileState{{}, {}, std::nullopt, timing->sender_end, timing->sender_end}));
}

TEST(PhaseProgramBuilder, BadExtraTilesCommitNothingAndDropTheCandidate) {
  const PreparedTransfer p = multicast(0, {2}, 3);
  const Tiles receivers = {2};
  struct Case {
    Tiles extra;
    ExchangeError error;
  };
  // The sender may not be its own extra tile, and extra tiles may not repeat. In {5, 8} the first
  // entry is valid, so tile 5 would show a raised floor if entries were applied while the list was
  // still being checked.
  const std::vector<Case> cases = {
      {{0}, ExchangeError::DuplicateTile{}},
      {{5, 5}, ExchangeError::DuplicateTile{}},
      {{5, 8}, ExchangeError::Tile{8}},
  };
  for (const Case& c : cases) {
    // The validating search leaves a candidate and the deferred one does not; the append must fail
    // alike on both paths.
    for (const bool validated : {true, false}) {
      SCOPED_TRACE(debug(c.error) + (validated ? " with the candidate" : " without a candidate"));
      PhaseProgramBuilder builder = PhaseProgramBuilder::create(8);
      ASSERT_TRUE(builder.append_transfer_at(0, {}, receivers, p, 0, 3).has_value());
      auto offset = validated
                        ? builder.earliest_transfer_offset(0, {}, receivers, p, 3, 0)
                        : builder.earliest_transfer_offset_deferred(0, {}, receivers, p, 3, 0);
      ASSERT_TRUE(offset.has_value());
      ASSERT_EQ(builder.staged().has_value(), validated);
      const auto before = committed(builder);
      auto appended = builder.append_transfer_at(0, c.extra, receivers, p, *offset, 3);
      ASSERT_FALSE(appended.has_value());
      EXPECT_EQ(appended.error(), c.error);
      EXPECT_EQ(committed(builder), before);
      // The candidate is gone even though the append failed, so a later append cannot take it
      // over.
      EXPECT_FALSE(builder.staged().has_value());
    }
  }

  // An error of the timing step comes before the candidate is taken.
  PhaseProgramBuilder builder = PhaseProgramBuilder::create(8);
  ASSERT_TRUE(builder.earliest_transfer_offset(0, {}, receivers, p, 3, 0).has_value());
  EXPECT_FALSE(builder.append_transfer_at(0, {}, Tiles{8}, p, 0, 3).has_value());
  EXPECT_TRUE(builder.staged().has_value());
}

TEST(PhaseProgramBuilder, AppendReusesTheValidatedCandidateOnlyForTheSameRequest) {
  const PreparedTransfer p = multicast(0, {2, 3}, 100);
  const Tiles receivers = {2, 3};
  PhaseProgramBuilder builder = PhaseProgramBuilder::create(8);
  auto offset = builder.earliest_transfer_offset(0, Tiles{5}, receivers, p, 100, 0);
  ASSERT_TRUE(offset.has_value()) << debug(offset.error());
  ASSERT_TRUE(builder.staged().has_value());
  std::vector<const void*> staged_encodings;
  // Addresses are recorded to tell a reused encoding from a new one with equal content. The staged
  // tiles come sender first, then the receivers in request order.
  for (const auto& [tile, schedule] : builder.staged()->tiles) {
    ASSERT_NE(schedule.encoded_cache(), nullptr);
    staged_encodings.push_back(schedule.encoded_cache().get());
  }
  // Taken before the commit, because afterwards the tiles would already hold this very transfer.
  auto timing = builder.transfer_timing_at(0, receivers, p, *offset, 100);
  ASSERT_TRUE(timing.has_value());

  // Extra tiles take no part in the identity of a request.
  auto appended = builder.append_transfer_at(0, Tiles{5}, receivers, p, *offset, 100);
  ASSERT_TRUE(appended.has_value());
  EXPECT_EQ(*appended, *timing);
  EXPECT_FALSE(builder.staged().has_value());
  EXPECT_EQ(builder.tiles()[0].encoded_cache().get(), staged_encodings[0]);
  EXPECT_EQ(builder.tiles()[2].encoded_cache().get(), staged_encodings[1]);
  EXPECT_EQ(builder.tiles()[3].encoded_cache().get(), staged_encodings[2]);
  EXPECT_EQ(builder.tiles()[5].encoded_cache(), nullptr);
  EXPECT_EQ(builder.tiles()[5].floor(), timing->sender_end);

  // A candidate for another request is dropped; the commit stages afresh
  // without encoding.
  const PreparedTransfer q = multicast(0, {2}, 3);
  auto other = builder.earliest_transfer_offset(0, {}, Tiles{2}, q, 3, 0);
  ASSERT_TRUE(other.has_value());
  // One cycle of difference is enough to make this another request. The encodings that tiles 0 and
  // 2 kept from the first transfer no longer match their contents, so they have to go as well.
  ASSERT_TRUE(builder.append_transfer_at(0, {}, Tiles{2}, q, *other + 1, 3).has_value());
  EXPECT_FALSE(builder.staged().has_value());
  EXPECT_EQ(builder.tiles()[0].encoded_cache(), nullptr);
  EXPECT_EQ(builder.tiles()[2].encoded_cache(), nullptr);
  EXPECT_EQ(builder.tiles()[0].sender_rows().len(), 2u);
}

// A request differing from the validated one in any word of its rows is
// another request: the commit stages it afresh and holds its own words.
TEST(PhaseProgramBuilder, CandidateIdentityCoversEveryRowWord) {
  const Tiles receivers = {2, 3};
  const auto plan = k410().multicast(0, receivers, 100, 0);
  ASSERT_TRUE(plan.has_value());
  MulticastPlan other_receiver = *plan;
  // A pointer rewrite keeps opcode and delay, so this request has the same tiles, count and cycles
  // as the validated one and differs in a single word. Reusing the candidate would commit the old
  // address with no other sign of it.
  ASSERT_TRUE(rewrite_receive_pointer(other_receiver.receivers[1], 0x200).has_value());
  MulticastPlan other_sender = *plan;
  ASSERT_TRUE(patch_sender_address(other_sender.sender, 0x400).has_value());
  const PreparedTransfer validated = plan->prepare().value();
  for (const MulticastPlan* changed : {&other_receiver, &other_sender}) {
    const PreparedTransfer p = changed->prepare().value();
    PhaseProgramBuilder builder = PhaseProgramBuilder::create(8);
    auto offset = builder.earliest_transfer_offset(0, {}, receivers, validated, 100, 0);
    ASSERT_TRUE(offset.has_value()) << debug(offset.error());
    ASSERT_TRUE(builder.staged().has_value());
    ASSERT_TRUE(builder.append_transfer_at(0, {}, receivers, p, *offset, 100).has_value());
    EXPECT_FALSE(builder.staged().has_value());
    EXPECT_EQ(builder.tiles()[0].sender_rows().get(0).words, changed->sender);
    // Tile 3 is receivers[1], the row that other_receiver changes, so its control words show which
    // request was committed.
    const auto& events = builder.tiles()[3].receive_events();
    EXPECT_TRUE(std::ranges::equal(events, p.receive_rows[1].events, {},
                                   &ReceiveEvent::control_word, &ReceiveEvent::control_word));
    for (std::uint16_t t = 0; t < 4; ++t) EXPECT_EQ(builder.tiles()[t].encoded_cache(), nullptr);
  }
}

TEST(PhaseProgramBuilder, FinishChecksEveryProgramAndRepeats) {
  PhaseProgramBuilder builder = PhaseProgramBuilder::create(8);
  // Tile 2 receives from both transfers, so its program has to join two receives. The deferred
  // search below gives the second offset without leaving a candidate.
  const PreparedTransfer a = multicast(0, {2, 3}, 100);
  const PreparedTransfer b = multicast(4, {2}, 7);
  ASSERT_TRUE(builder.append_transfer_at(0, {}, Tiles{2, 3}, a, 0, 100).has_value());
  auto offset = builder.earliest_transfer_offset_deferred(4, {}, Tiles{2}, b, 7, 0);
  ASSERT_TRUE(offset.has_value());
  ASSERT_TRUE(builder.append_transfer_at(4, {}, Tiles{2}, b, *offset, 7).has_value());

  auto first = builder.finish();
  ASSERT_TRUE(first.has_value()) << debug(first.error());
  auto second = builder.finish();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(first->event_cycles, builder.event_cycles());
  for (std::size_t t = 0; t < 8; ++t) {
    EXPECT_EQ(first->tile_horizons[t], builder.tiles()[t].horizon());
    // A zero horizon and a missing program go together, and a program that is present closes with
    // the end word.
    EXPECT_EQ(first->programs[t].has_value(), builder.tiles()[t].horizon() != 0);
    if (first->programs[t]) {
      EXPECT_EQ(first->programs[t]->back(), 0x43A00000u);
    }
  }
}

// A paired send may name its partner among its receivers: the commit of a
// validated candidate must raise that tile on its staged copy, exactly as
// a commit without a candidate raises the committed tile.
TEST(PhaseProgramBuilder, ValidatedCommitRaisesAnExtraTileThatAlsoReceives) {
  const PreparedTransfer p = multicast(0, {2, 3}, 100);
  const Tiles receivers = {2, 3};
  const Tiles extra = {2};
  PhaseProgramBuilder validated = PhaseProgramBuilder::create(8);
  auto offset = validated.earliest_transfer_offset(0, extra, receivers, p, 100, 0);
  ASSERT_TRUE(offset.has_value()) << debug(offset.error());
  ASSERT_TRUE(validated.staged().has_value());
  auto timing = validated.append_transfer_at(0, extra, receivers, p, *offset, 100);
  ASSERT_TRUE(timing.has_value()) << debug(timing.error());
  EXPECT_FALSE(validated.staged().has_value());
  // Tile 2 is staged as a receiver and also raised as an extra tile. If the raise went to the
  // committed tile, putting the staged copy in its place would lose the new floor.
  const TileProgramSchedule& both = validated.tiles()[2];
  EXPECT_TRUE(both.last_receive().has_value());
  EXPECT_EQ(both.floor(), timing->sender_end);
  EXPECT_EQ(both.horizon(), std::max(timing->window_ends[0], timing->sender_end));

  // The reference builder gets the same offset but has no candidate, so it stages afresh. Encoding
  // caches may differ between the two builders, and the snapshots leave them out.
  PhaseProgramBuilder direct = PhaseProgramBuilder::create(8);
  ASSERT_TRUE(direct.append_transfer_at(0, extra, receivers, p, *offset, 100).has_value());
  EXPECT_EQ(committed(validated), committed(direct));
}

}  // namespace
}  // namespace qel_exchange
