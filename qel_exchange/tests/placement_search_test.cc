#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "qel_exchange/phase_program_builder.h"
#include "qel_exchange/plan_rows.h"
#include "qel_exchange/tests/fixtures.h"
#include "qel_exchange/topology.h"
#include "qel_support/checked.h"

namespace qel_exchange {
namespace {

using fixtures::k410;
using fixtures::multicast;

using Tiles = std::vector<std::uint16_t>;

// A transfer with hand-set cycles for the search alone (never encoded): a
// send occupying [send_start, send_end) from its entry, and receive rows.
PreparedTransfer shaped(std::uint32_t send_start, std::uint32_t send_end,
                        std::vector<ReceiveRowTiming> rows = {}) {
  PreparedTransfer prepared = multicast(0, {2}, 3);
  prepared.send_start = send_start;
  prepared.send_end = send_end;
  prepared.sender_end = send_end;
  prepared.plan.receivers.assign(rows.size(), prepared.plan.receivers[0]);
  prepared.receive_rows = std::move(rows);
  return prepared;
}

ReceiveEvent control(std::uint32_t cycle, ReceiveEventKind kind) {
  switch (kind) {
    case ReceiveEventKind::Source:
      return {cycle, 0x64000000u, kind};
    case ReceiveEventKind::Teardown:
      return {cycle, 0x64000640u, kind};
    case ReceiveEventKind::PairedFormat:
      return {cycle, 0x60040000u, kind};  // a format end
    default:
      return {cycle, 0x60000040u, kind};
  }
}

// An unpaired receive row: source, teardown one cycle later, pointer, and
// any further events.
ReceiveRowTiming unpaired_row(std::uint32_t source, std::uint32_t pointer,
                              std::vector<ReceiveEvent> more = {}) {
  ReceiveRowTiming row;
  row.events = {control(source, ReceiveEventKind::Source),
                control(source + 1, ReceiveEventKind::Teardown),
                control(pointer, ReceiveEventKind::Pointer)};
  for (const ReceiveEvent& e : more) row.events.push_back(e);
  row.source = source;
  row.teardown = source + 1;
  row.pointer = pointer;
  row.pointer_address = 0x100;
  for (const ReceiveEvent& e : more) {
    if (e.kind == ReceiveEventKind::PairedFormat) row.format_end = e.cycle;
  }
  row.end = pointer + 6;
  return row;
}

std::uint32_t search(PhaseProgramBuilder& builder, bool validate, std::uint16_t sender,
                     const Tiles& extra, const Tiles& receivers, const PreparedTransfer& p,
                     std::uint32_t payload, std::uint32_t min_offset) {
  auto offset =
      validate ? builder.earliest_transfer_offset(sender, extra, receivers, p, payload, min_offset)
               : builder.earliest_transfer_offset_deferred(sender, extra, receivers, p, payload,
                                                           min_offset);
  EXPECT_TRUE(offset.has_value()) << debug(offset.error());
  return offset.value_or(0);
}

struct Probe {
  std::uint32_t min_offset;
  std::uint32_t expected;
};

TEST(PlacementSearch, FreeTilesTakeTheLowerBound) {
  const PreparedTransfer p = multicast(0, {2, 3}, 100);
  for (const bool validate : {false, true}) {
    for (const std::uint32_t min_offset : {0u, 77u, 100000u}) {
      PhaseProgramBuilder builder = PhaseProgramBuilder::create(8);
      EXPECT_EQ(search(builder, validate, 0, {5}, {2, 3}, p, 100, min_offset), min_offset);
    }
  }
}

TEST(PlacementSearch, SenderRowsPushTheOffsetPastTheirEnd) {
  PhaseProgramBuilder builder = PhaseProgramBuilder::create(4);
  ASSERT_TRUE(builder.append_transfer_at(0, {}, {}, shaped(0, 10), 10, 3).has_value());  // [10, 20)
  const PreparedTransfer p = shaped(0, 5);
  const Probe probes[] = {{8, 20}, {6, 20}, {5, 5}, {4, 4}, {20, 20}, {25, 25}};
  for (const Probe& probe : probes) {
    SCOPED_TRACE(probe.min_offset);
    EXPECT_EQ(search(builder, false, 0, {}, {}, p, 3, probe.min_offset), probe.expected);
  }
}

TEST(PlacementSearch, ReceiveControlsOnTheSenderPushOneCycleAtATime) {
  PhaseProgramBuilder builder = PhaseProgramBuilder::create(4);
  // Tile 0 receives from 2: controls at 1, 4 and 53.
  ASSERT_TRUE(builder.append_transfer_at(2, {}, Tiles{0}, multicast(2, {0}, 3), 0, 3).has_value());
  const PreparedTransfer p = shaped(0, 1);
  const Probe probes[] = {{52, 54}, {53, 54}, {51, 51}, {0, 2}, {3, 5}};
  for (const Probe& probe : probes) {
    SCOPED_TRACE(probe.min_offset);
    EXPECT_EQ(search(builder, false, 0, {}, {}, p, 1, probe.min_offset), probe.expected);
  }
}

TEST(PlacementSearch, ExtraTilesRaiseTheOffsetToTheirFloorAndLastSend) {
  PhaseProgramBuilder builder = PhaseProgramBuilder::create(8);
  // Tile 5 was the extra tile of a send ending at 140; tile 6 sent [100, 110)
  // and [300, 310).
  ASSERT_TRUE(builder.append_transfer_at(4, Tiles{5}, {}, shaped(20, 40), 100, 3).has_value());
  ASSERT_TRUE(builder.append_transfer_at(6, {}, {}, shaped(0, 10), 300, 3).has_value());
  ASSERT_TRUE(builder.append_transfer_at(6, {}, {}, shaped(0, 10), 100, 3).has_value());
  ASSERT_EQ(builder.tiles()[5].floor(), 140u);
  const PreparedTransfer p = shaped(7, 9);
  struct Case {
    std::uint16_t sender;
    Tiles extra;
    std::uint32_t expected;
  };
  const std::vector<Case> cases = {
      {0, {}, 0},
      {0, {5}, 140},
      {0, {6}, 310},
      {0, {6, 5}, 310},
      // A sender's own floor bounds its send start, not its offset.
      {5, {}, 133},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    // The offset itself, not the send start, meets an extra tile's floor.
    EXPECT_EQ(search(builder, false, c.sender, c.extra, {}, p, 3, 0), c.expected);
  }
}

TEST(PlacementSearch, ReceiverBoundIsRecheckedAgainstTheSender) {
  PhaseProgramBuilder builder = PhaseProgramBuilder::create(8);
  const PreparedTransfer p = multicast(0, {2}, 3);  // send 31, source 1, pointer 55
  // Tile 2 last received at 200: teardown 204, payload end 258; so the new
  // window may start no earlier than offset 203.
  ASSERT_TRUE(
      builder.append_transfer_at(4, {}, Tiles{2}, multicast(4, {2}, 3), 200, 3).has_value());
  EXPECT_EQ(search(builder, false, 0, {}, {2}, p, 3, 0), 203u);
  // A send of tile 0 over [234, 237) blocks the send at 203 + 31; the next
  // pass moves to 237 - 31.
  const PreparedTransfer other = multicast(0, {6}, 3);
  ASSERT_EQ(other.send_start, 35u);
  ASSERT_TRUE(builder.append_transfer_at(0, {}, Tiles{6}, other, 199, 3).has_value());
  EXPECT_EQ(search(builder, false, 0, {}, {2}, p, 3, 0), 206u);
}

// A paired receive row without a source: format start, pointer two cycles
// later and format end `payload` cycles after the start.
ReceiveRowTiming paired_row(std::uint32_t format_start, std::uint32_t payload) {
  ReceiveRowTiming row;
  row.events = {{format_start, 0x60040001u, ReceiveEventKind::PairedFormat},
                {format_start + 2, 0x60000040u, ReceiveEventKind::PairedPointer},
                {format_start + payload, 0x60040000u, ReceiveEventKind::PairedFormat}};
  row.format_start = format_start;
  row.format_end = format_start + payload;
  row.pointer = format_start + 2;
  row.pointer_address = 0x100;
  row.end = format_start + payload + 6;
  row.paired = true;
  return row;
}

// Tile 2 last received a 4-item row entered at 0 with its source at 1 and
// its pointer at 20: teardown 5, payload end 24. Each bound on the next
// window, taken alone, lands on a cycle that no conflict would find.
TEST(PlacementSearch, ReceiverBoundsFollowThePreviousReceive) {
  struct Case {
    std::string name;
    ReceiveRowTiming row;
    std::uint32_t expected;
  };
  const std::vector<Case> cases = {
      // The new source may start at the old teardown (5 - 0).
      {"teardown", unpaired_row(0, 30), 5},
      // The new pointer may not come before the old payload end (24 - 5).
      {"payload end at the pointer", unpaired_row(0, 5), 19},
      // After an unpaired receive a format start waits for the old payload
      // end too (24 - 10), beyond the pointer's own bound (24 - 12).
      {"payload end at the format start", paired_row(10, 4), 14},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PhaseProgramBuilder builder = PhaseProgramBuilder::create(4);
    ASSERT_TRUE(
        builder.append_transfer_at(0, {}, Tiles{2}, shaped(0, 1, {unpaired_row(1, 20)}), 0, 4)
            .has_value());
    const PreparedTransfer next = shaped(0, 1, {c.row});
    EXPECT_EQ(search(builder, false, 1, {}, {2}, next, 4, 0), c.expected);
    // Staging at the bound passes the receive-stream checks.
    auto staged = builder.prepare_transfer_at(1, Tiles{2}, next, c.expected, 4, false);
    EXPECT_TRUE(staged.has_value()) << debug(staged.error());
  }
}

// Paired sends to one pair in turn from different senders: each one's format
// starts where the previous one's ends, in the same direction, so it
// continues that format instead of waiting for the previous payload end.
TEST(PlacementSearch, PairedReceivesContinueThePreviousFormat) {
  constexpr std::uint32_t kPayload = 10;
  const Tiles receivers = {2, 3};
  PhaseProgramBuilder builder = PhaseProgramBuilder::create(16);
  std::vector<std::uint32_t> offsets;
  for (const std::uint16_t sender : {std::uint16_t{4}, std::uint16_t{8}, std::uint16_t{12}}) {
    auto plan = k410().paired_multicast(sender, receivers, kPayload);
    ASSERT_TRUE(plan.has_value()) << debug(plan.error());
    auto prepared = plan->prepare();
    ASSERT_TRUE(prepared.has_value()) << debug(prepared.error());
    const Tiles partner = {k410().paired_logical(sender).value()};
    const std::uint32_t offset =
        search(builder, false, sender, partner, receivers, *prepared, kPayload, 0);
    ASSERT_TRUE(builder.append_transfer_at(sender, partner, receivers, *prepared, offset, kPayload)
                    .has_value());
    offsets.push_back(offset);
  }
  EXPECT_EQ(offsets, (std::vector<std::uint32_t>{0, 10, 20}));
  // Tile 3, the farther tile of its pair, keeps one format start and one
  // format end around the three payloads.
  std::vector<std::pair<std::uint32_t, ReceiveEventKind>> events;
  for (const ReceiveEvent& e : builder.tiles()[3].receive_events())
    events.emplace_back(e.cycle, e.kind);
  EXPECT_EQ(events, (std::vector<std::pair<std::uint32_t, ReceiveEventKind>>{
                        {54, ReceiveEventKind::PairedFormat},
                        {56, ReceiveEventKind::PairedPointer},
                        {66, ReceiveEventKind::PairedPointer},
                        {76, ReceiveEventKind::PairedPointer},
                        {84, ReceiveEventKind::PairedFormat}}));
  auto programs = builder.finish();
  EXPECT_TRUE(programs.has_value()) << debug(programs.error());
}

// Tile 2 holds a receive with controls at 1 (source), 5 (teardown), 20
// (pointer) and 30 (a format end), and sends over [40, 45). A new receive
// with its source at the offset, teardown 4 cycles later and pointer 40
// cycles later may start at 5 at the earliest.
TEST(PlacementSearch, WindowConflictsWithCommittedControlsAndSends) {
  PhaseProgramBuilder builder = PhaseProgramBuilder::create(4);
  ASSERT_TRUE(builder.append_transfer_at(2, {}, {}, shaped(0, 5), 40, 4).has_value());
  const PreparedTransfer first =
      shaped(0, 1, {unpaired_row(1, 20, {control(30, ReceiveEventKind::PairedFormat)})});
  ASSERT_TRUE(builder.append_transfer_at(0, {}, Tiles{2}, first, 0, 4).has_value());
  ASSERT_EQ(builder.tiles()[2].receive_events().len(), 4u);

  const PreparedTransfer next = shaped(0, 1, {unpaired_row(0, 40)});
  const Probe probes[] = {
      {0, 5},    // the source at the old teardown supersedes it
      {20, 20},  // a source may share its cycle with a pointer
      {30, 31},  // but not with a format control
      {36, 38},  // the teardown may not fall on a send start or one after it
      {39, 39},  // a source just before a send start is fine
      {40, 42},  // but not at the start or one cycle after it
  };
  for (const Probe& probe : probes) {
    SCOPED_TRACE(probe.min_offset);
    EXPECT_EQ(search(builder, false, 1, {}, {2}, next, 4, probe.min_offset), probe.expected);
  }
}

TEST(PlacementSearch, SearchErrorsInOrderOfDetection) {
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  const PreparedTransfer to_2 = multicast(0, {2}, 3);
  ReceiveRowTiming no_source = to_2.receive_rows[0];
  no_source.source.reset();
  ReceiveRowTiming no_pointer = to_2.receive_rows[0];
  no_pointer.pointer.reset();
  const PreparedTransfer sourceless = shaped(31, 34, {no_source});
  const PreparedTransfer pointerless = shaped(31, 34, {no_pointer});
  struct Case {
    std::string name;
    std::uint16_t sender;
    Tiles extra;
    Tiles receivers;
    const PreparedTransfer* prepared;
    std::uint32_t min_offset;
    ExchangeError error;
  };
  const std::vector<Case> cases = {
      {"row count", 9, {}, {2, 3}, &to_2, 0, schedule_error("receiver row count")},
      {"sender", 8, {9}, {2}, &to_2, 0, ExchangeError::Tile{8}},
      {"send overflow", 0, {9}, {2}, &to_2, kMax - 10, schedule_error("send offset overflow")},
      {"extra", 0, {9}, {10}, &to_2, 0, ExchangeError::Tile{9}},
      {"receiver", 0, {}, {10}, &to_2, 0, ExchangeError::Tile{10}},
      {"source", 0, {}, {2}, &sourceless, 0, schedule_error("receive source timing")},
      {"pointer", 0, {}, {2}, &pointerless, 0, schedule_error("receive pointer event")},
      {"window", 0, {}, {2}, &to_2, kMax - 40, schedule_error("receive offset overflow")},
  };
  for (const Case& c : cases) {
    for (const bool validate : {false, true}) {
      SCOPED_TRACE(c.name + (validate ? " validating" : " deferred"));
      PhaseProgramBuilder builder = PhaseProgramBuilder::create(8);
      // Tile 2 has received once, so its bounds are checked.
      ASSERT_TRUE(
          builder.append_transfer_at(4, {}, Tiles{2}, multicast(4, {2}, 3), 0, 3).has_value());
      const auto search_call = validate ? &PhaseProgramBuilder::earliest_transfer_offset
                                        : &PhaseProgramBuilder::earliest_transfer_offset_deferred;
      auto offset =
          (builder.*search_call)(c.sender, c.extra, c.receivers, *c.prepared, 3, c.min_offset);
      ASSERT_FALSE(offset.has_value());
      EXPECT_EQ(offset.error(), c.error);
    }
  }
}

TEST(PlacementSearch, ValidatingSearchStagesAndChargesOncePerRequest) {
  const PreparedTransfer p = multicast(0, {2, 3}, 100);
  const Tiles receivers = {2, 3};
  PhaseProgramBuilder builder = PhaseProgramBuilder::create(8).with_validation_budget(1000);
  // Sender 0 with one row, tile 2 with three events: work (1 + 0 + 1) +
  // (0 + 3 + 1) + (0 + 0 + 1).
  ASSERT_TRUE(builder.append_transfer_at(0, {}, Tiles{2}, multicast(0, {2}, 3), 0, 3).has_value());
  const auto before = builder.tiles()[0].sender_rows().len();

  const std::uint32_t offset = search(builder, true, 0, {}, receivers, p, 100, 0);
  EXPECT_EQ(builder.validation_budget()->load(), 1000u - 7u);
  ASSERT_TRUE(builder.staged().has_value());
  EXPECT_EQ(builder.staged()->offset, offset);
  EXPECT_EQ(builder.staged()->receivers, receivers);
  const void* staged_encoding = builder.staged()->tiles[0].schedule.encoded_cache().get();
  EXPECT_EQ(builder.tiles()[0].sender_rows().len(), before);  // nothing committed

  // The same request again: same offset, no charge, the same staged copies.
  EXPECT_EQ(search(builder, true, 0, {}, receivers, p, 100, 0), offset);
  EXPECT_EQ(builder.validation_budget()->load(), 1000u - 7u);
  EXPECT_EQ(builder.staged()->tiles[0].schedule.encoded_cache().get(), staged_encoding);

  // Another payload is another request: charged and staged anew.
  search(builder, true, 0, {}, receivers, p, 90, 0);
  EXPECT_EQ(builder.validation_budget()->load(), 1000u - 14u);
  EXPECT_EQ(builder.staged()->payload, 90u);

  // The deferred search neither charges nor touches the candidate.
  search(builder, false, 0, {}, receivers, p, 100, 0);
  EXPECT_EQ(builder.validation_budget()->load(), 1000u - 14u);
  EXPECT_EQ(builder.staged()->payload, 90u);
}

TEST(PlacementSearch, BudgetIsChargedAllOrNothing) {
  const PreparedTransfer p = multicast(0, {2, 3}, 100);
  const Tiles receivers = {2, 3};  // work 3 on empty tiles
  PhaseProgramBuilder builder = PhaseProgramBuilder::create(8).with_validation_budget(100);
  const PreparedTransfer q = multicast(0, {2}, 3);
  ASSERT_TRUE(builder.earliest_transfer_offset(0, {}, Tiles{2}, q, 3, 0).has_value());
  const void* staged_encoding = builder.staged()->tiles[0].schedule.encoded_cache().get();

  builder.validation_budget()->store(2);
  auto short_budget = builder.earliest_transfer_offset(0, {}, receivers, p, 100, 0);
  ASSERT_FALSE(short_budget.has_value());
  EXPECT_EQ(short_budget.error(), ExchangeError(ExchangeError::ValidationBudgetExceeded{}));
  EXPECT_EQ(builder.validation_budget()->load(), 2u);
  ASSERT_TRUE(builder.staged().has_value());  // left as it was
  EXPECT_EQ(builder.staged()->tiles[0].schedule.encoded_cache().get(), staged_encoding);
  // The staged request needs no charge; the deferred search none at all.
  EXPECT_TRUE(builder.earliest_transfer_offset(0, {}, Tiles{2}, q, 3, 0).has_value());
  EXPECT_TRUE(builder.earliest_transfer_offset_deferred(0, {}, receivers, p, 100, 0).has_value());

  builder.validation_budget()->store(3);
  EXPECT_TRUE(builder.earliest_transfer_offset(0, {}, receivers, p, 100, 0).has_value());
  EXPECT_EQ(builder.validation_budget()->load(), 0u);
}

TEST(PlacementSearch, AlignmentFailureMovesTheValidatingSearchOn) {
  PhaseProgramBuilder builder = PhaseProgramBuilder::create(8).with_validation_budget(100);
  const Tiles receivers = {2};
  ASSERT_TRUE(builder.append_transfer_at(0, {}, receivers, multicast(0, {2}, 1), 0, 1).has_value());
  // At 53 the new receive's controls fit the tile but do not encode.
  const PreparedTransfer p = multicast(4, {2}, 1);
  EXPECT_EQ(search(builder, false, 4, {}, receivers, p, 1, 53), 53u);
  auto at_53 = builder.prepare_transfer_at(4, receivers, p, 53, 1, true);
  ASSERT_FALSE(at_53.has_value());
  ASSERT_TRUE(at_53.error().is_schedule("SENDPICP instruction alignment"));

  const std::uint32_t next = search(builder, false, 4, {}, receivers, p, 1, 54);
  EXPECT_EQ(search(builder, true, 4, {}, receivers, p, 1, 53), next);
  EXPECT_EQ(builder.staged()->offset, next);
  // Both validations are charged: (0 + 0 + 1) for tile 4, (0 + 3 + 1) for tile 2.
  EXPECT_EQ(builder.validation_budget()->load(), 100u - 2u * 5u);
}

TEST(PlacementSearch, FailedValidationAfterTheChargeDropsTheCandidate) {
  const PreparedTransfer p = multicast(0, {2, 3}, 100);
  PhaseProgramBuilder builder = PhaseProgramBuilder::create(8).with_validation_budget(100);
  ASSERT_TRUE(builder.earliest_transfer_offset(0, {}, Tiles{2, 3}, p, 100, 0).has_value());
  ASSERT_TRUE(builder.staged().has_value());
  // The search does not look inside the request; staging it does.
  auto twice = builder.earliest_transfer_offset(0, {}, Tiles{2, 2}, p, 100, 0);
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error(), ExchangeError(ExchangeError::DuplicateTile{}));
  EXPECT_FALSE(builder.staged().has_value());
  EXPECT_EQ(builder.validation_budget()->load(), 100u - 3u - 3u);
}

// The sender's part of one search pass, walking the rows one at a time:
// the reference the search must agree with exactly, offsets and errors.
std::expected<std::uint32_t, ExchangeError> walk_sender_rows(const TileProgramSchedule& source,
                                                             const PreparedTransfer& prepared,
                                                             std::uint32_t m) {
  const auto send_overflow = [] { return std::unexpected(schedule_error("send offset overflow")); };
  std::uint32_t offset =
      std::max(m, source.floor() > prepared.send_start ? source.floor() - prepared.send_start : 0u);
  auto start = qel_support::checked_add(offset, prepared.send_start);
  if (!start) return send_overflow();
  const auto& rows = source.sender_rows();
  const auto& events = source.receive_events();
  std::uint64_t i = 0;
  for (;;) {
    const auto end = qel_support::checked_add(offset, prepared.send_end);
    if (!end) return send_overflow();
    while (i < rows.len() && rows.get(i).end <= *start) ++i;
    if (i < rows.len() && rows.get(i).start < *end) {
      offset = rows.get(i).end - prepared.send_start;
      ++i;
      start = qel_support::checked_add(offset, prepared.send_start);
      if (!start) return send_overflow();
      continue;
    }
    std::uint64_t e = 0;
    while (e < events.len() && events.get(e).cycle < *start) ++e;
    if (e < events.len() && events.get(e).cycle <= qel_support::saturating_add(*start, 1u)) {
      const auto next = qel_support::checked_add(offset, 1u);
      if (!next) return send_overflow();
      offset = *next;
      start = qel_support::checked_add(offset, prepared.send_start);
      if (!start) return send_overflow();
      continue;
    }
    return offset;
  }
}

// The deferred search with the sender walked row by row. The receiver's
// part of a pass (at most one receiver, whose part then settles in one
// pass) is taken from the builder's search for the same receive from
// `idle`, a tile with nothing scheduled, which leaves the offset alone.
std::expected<std::uint32_t, ExchangeError> reference_search(
    PhaseProgramBuilder& builder, std::uint16_t sender, const Tiles& extra, const Tiles& receivers,
    const PreparedTransfer& prepared, std::uint32_t payload, std::uint32_t min_offset,
    std::uint16_t idle) {
  PreparedTransfer receive_only = prepared;
  receive_only.send_start = 0;
  receive_only.send_end = 0;
  std::uint32_t m = min_offset;
  for (;;) {
    auto offset = walk_sender_rows(builder.tiles()[sender], prepared, m);
    if (!offset) return offset;
    for (const std::uint16_t x : extra) {
      const TileProgramSchedule& tile = builder.tiles()[x];
      *offset = std::max(*offset, tile.floor());
      if (!tile.sender_rows().is_empty()) {
        *offset = std::max(*offset, tile.sender_rows().get(tile.sender_rows().len() - 1).end);
      }
    }
    if (!receivers.empty()) {
      offset = builder.earliest_transfer_offset_deferred(idle, {}, receivers, receive_only, payload,
                                                         *offset);
      if (!offset) return offset;
    }
    if (*offset == m) return offset;
    m = *offset;
  }
}

// Random phases with many rows on two senders (back to back, or apart by
// gaps around the send lengths, or into holes), receive controls on the
// senders near their row starts, floors from extra tiles, and phases placed
// just below the end of the cycle range; every search agrees with the
// row-by-row walk.
TEST(PlacementSearch, SearchAgreesWithTheRowByRowSenderWalk) {
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  constexpr std::uint16_t kIdle = 7;    // never scheduled
  constexpr std::uint16_t kSource = 6;  // sends the receives to the senders
  struct Run {
    std::uint64_t seed;
    std::uint32_t base;  // the earliest offset used
    int steps;
    std::uint64_t min_rows;  // on sender 0 at the end
  };
  const Run runs[] = {
      {1, 0, 1500, 300}, {2, 0, 1500, 300}, {3, kMax - 6000, 1500, 300}, {4, kMax - 600, 400, 30}};
  for (const Run& run : runs) {
    SCOPED_TRACE(run.seed);
    std::mt19937_64 rng(run.seed);
    const auto below = [&](std::uint64_t n) { return static_cast<std::uint32_t>(rng() % n); };
    PhaseProgramBuilder builder = PhaseProgramBuilder::create(8);
    std::uint32_t tail[2] = {run.base, run.base};  // end of each sender's latest row, as offset
    int searched = 0;
    int failed = 0;
    for (int step = 0; step < run.steps; ++step) {
      const auto sender = static_cast<std::uint16_t>(below(2));
      const std::uint32_t action = below(10);
      if (action == 0) {
        // A receive onto a sender, its source control one cycle around a
        // row start.
        const auto& rows = builder.tiles()[sender].sender_rows();
        if (rows.is_empty()) continue;
        const std::uint32_t at =
            rows.get(rows.len() - 1 - below(std::min<std::uint64_t>(rows.len(), 20))).start;
        const std::uint32_t source = 2;
        const std::uint32_t offset = qel_support::saturating_sub(at + below(3), source + 1);
        const PreparedTransfer receive = shaped(0, 0, {unpaired_row(source, source + 4)});
        (void)builder.append_transfer_at(kSource, {}, Tiles{sender}, receive, offset, 1);
        continue;
      }
      // A send of 0 to 8 cycles, now and then a negative one on sender 1.
      const std::uint32_t send_start = below(40);
      std::uint32_t send_end = send_start + below(9);
      if (sender == 1 && below(100) == 0 && send_start > 3) send_end = send_start - 3;
      Tiles extra;
      if (below(6) == 0) extra.push_back(static_cast<std::uint16_t>(1 - sender));
      if (below(6) == 0) extra.push_back(5);
      Tiles receivers;
      std::vector<ReceiveRowTiming> rows;
      if (below(3) == 0) {
        receivers.push_back(static_cast<std::uint16_t>(2 + below(2)));
        const std::uint32_t source = below(30);
        rows.push_back(unpaired_row(source, source + 3 + below(30)));
      }
      const PreparedTransfer p = shaped(send_start, send_end, std::move(rows));
      const std::uint32_t d = send_end >= send_start ? send_end - send_start : 0;
      if (action <= 3) {
        // Placed directly: behind the sender's latest row by a gap around
        // the send's own length, or anywhere in its past.
        const std::uint32_t gap =
            action == 1 ? qel_support::saturating_add(d, below(3)) - 1 : below(12);
        std::uint32_t offset = qel_support::saturating_add(tail[sender], gap);
        if (action == 3) offset = run.base + below(tail[sender] - run.base + 1);
        if (builder.append_transfer_at(sender, extra, receivers, p, offset, 1)) {
          tail[sender] = std::max(tail[sender], qel_support::saturating_add(offset, d));
        }
        continue;
      }
      const std::uint32_t min_offsets[] = {run.base, run.base + below(tail[sender] - run.base + 1),
                                           qel_support::saturating_sub(tail[sender], below(3))};
      const std::uint32_t min_offset = min_offsets[below(3)];
      SCOPED_TRACE(testing::Message() << "step " << step << " sender " << sender << " min "
                                      << min_offset << " send " << send_start << ".." << send_end);
      const auto expected =
          reference_search(builder, sender, extra, receivers, p, 1, min_offset, kIdle);
      const auto offset =
          builder.earliest_transfer_offset_deferred(sender, extra, receivers, p, 1, min_offset);
      ASSERT_EQ(offset.has_value(), expected.has_value());
      ++searched;
      if (!offset) {
        ++failed;
        ASSERT_EQ(offset.error(), expected.error());
        continue;
      }
      ASSERT_EQ(*offset, *expected);
      if (builder.append_transfer_at(sender, extra, receivers, p, *offset, 1)) {
        tail[sender] = std::max(tail[sender], qel_support::saturating_add(*offset, d));
      }
    }
    // The runs reach long lists of rows and, near the top, the overflow.
    EXPECT_GE(builder.tiles()[0].sender_rows().len(), run.min_rows);
    // Sender 1 took a negative send, after which its rows are walked one
    // at a time.
    EXPECT_FALSE(builder.tiles()[1].first_sender_gap_at_least(0, 1).has_value());
    EXPECT_TRUE(builder.tiles()[0].first_sender_gap_at_least(0, 1).has_value());
    EXPECT_GT(searched, run.steps / 3);
    if (run.base > kMax - 1000) {
      EXPECT_GT(failed, 0);
    }
  }
}

}  // namespace
}  // namespace qel_exchange
