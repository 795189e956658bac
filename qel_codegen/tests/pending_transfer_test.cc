/*
 * Pins how pending_from_problem screens a schedule problem and what it derives from a valid one,
 * and how receive_configuration sums up the result per tile. The screening table gives one problem
 * per row and compares the exact error, message included, so it also fixes which of several faults
 * is reported first. The later tests check the derived source elements, pair partners and
 * resources, then the payload counts and base addresses. Small builders supply the transfers, so
 * each row shows just what matters to it.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qel_codegen/exchange/pending_transfer.h"
#include "qel_codegen/exchange/receive_configuration.h"

namespace {

using qel_codegen::exchange::ExchangeItemWidth;
using qel_codegen::exchange::ExchangeLoweringError;
using qel_codegen::exchange::ExchangeMemoryElement;
using qel_codegen::exchange::ExchangeScheduleProblem;
using qel_codegen::exchange::ExchangeScheduleTransfer;
using qel_codegen::exchange::pending_from_problem;
using qel_codegen::exchange::PendingTransfer;
using qel_codegen::exchange::receive_configuration;
using qel_codegen::exchange::ReceiveConfiguration;

constexpr auto W32 = ExchangeItemWidth::Word32;
constexpr auto P64 = ExchangeItemWidth::Paired64;

// Builds a transfer without checking it, since many rows need an invalid one. Destinations are
// pairs of tile and address, kept in the given order.
ExchangeScheduleTransfer snapshot_transfer(
    std::uint16_t source, std::vector<std::uint32_t> sources,
    std::vector<std::pair<std::uint16_t, std::uint32_t>> destinations, std::uint32_t words,
    ExchangeItemWidth width = W32) {
  ExchangeScheduleTransfer t;
  t.source = source;
  t.source_addresses = std::move(sources);
  for (const auto& [tile, address] : destinations) t.destinations.push_back({tile, address});
  t.words = words;
  t.width = width;
  return t;
}

// Wraps the message so that a row compares kind and text together; changing the wording of a
// message means changing its row.
ExchangeLoweringError snapshot_error(std::string text) {
  return ExchangeLoweringError::InvalidSnapshot{std::move(text)};
}

// The rows fix the order of the checks as well as the checks. Addresses are screened one after
// another, so an overflow at the first source address is reported before a misaligned second one.
TEST(PendingFromProblem, ScreensTransfersInOrder) {
  struct Case {
    const char* name;
    std::uint32_t phase;
    std::uint16_t tile_count;
    std::vector<ExchangeScheduleTransfer> transfers;
    // Absent when every transfer passes.
    std::optional<ExchangeLoweringError> error;
  };
  // Four words from here end exactly at 2^32 and count as overflow; three words end at 0xFFFFFFFC
  // and pass.
  const std::uint32_t top16 = 0xFFFFFFF0;  // 16 bytes below 2^32
  // 0x104 is a multiple of 4 but not of 8, so it suits word items and not paired ones. A source
  // tile may be its own destination if there is another destination and no element is shared: with
  // the source at 0, address 0x4000 passes, while four words at 0x3FFC still touch the first
  // element and are refused. Paired tile 2 fails with three tiles because its partner would be
  // tile 3.
  const std::vector<Case> cases = {
      {"source outside the tiles",
       9,
       4,
       {snapshot_transfer(4, {0}, {{1, 0}}, 4)},
       snapshot_error("phase 9 transfer 0 has source tile 4 outside 0..4")},
      {"no words",
       1,
       4,
       {snapshot_transfer(0, {0}, {{1, 0}}, 0)},
       snapshot_error("phase 1 transfer 0 has invalid word count 0")},
      {"too many words",
       1,
       4,
       {snapshot_transfer(0, {0}, {{1, 0}}, 4149)},
       snapshot_error("phase 1 transfer 0 has invalid word count 4149")},
      {"largest payload", 1, 4, {snapshot_transfer(0, {0}, {{1, 0}}, 4148)}, std::nullopt},
      {"odd paired payload",
       1,
       4,
       {snapshot_transfer(0, {0}, {{2, 0}}, 3, P64)},
       snapshot_error("phase 1 transfer 0 has invalid 3-word paired payload")},
      {"no source addresses",
       2,
       4,
       {snapshot_transfer(0, {}, {{1, 0}}, 4)},
       snapshot_error("phase 2 transfer 0 has no source addresses")},
      {"paired source off its item size",
       3,
       4,
       {snapshot_transfer(0, {0x104}, {{2, 0}}, 4, P64)},
       snapshot_error("phase 3 transfer 0 has unaligned source address 0x104")},
      {"word source at 0x104", 3, 4, {snapshot_transfer(0, {0x104}, {{2, 0}}, 4)}, std::nullopt},
      {"unaligned source in lower-case hex",
       3,
       4,
       {snapshot_transfer(0, {0x10, 0xABE}, {{2, 0}}, 4)},
       snapshot_error("phase 3 transfer 0 has unaligned source address 0xabe")},
      {"source span ending at 2^32",
       3,
       4,
       {snapshot_transfer(0, {top16}, {{2, 0}}, 4)},
       ExchangeLoweringError::Overflow{}},
      {"source span ending just below 2^32",
       3,
       4,
       {snapshot_transfer(0, {top16}, {{2, 0}}, 3)},
       std::nullopt},
      {"overflow of an earlier address comes first",
       3,
       4,
       {snapshot_transfer(0, {top16, 0x2}, {{2, 0}}, 4)},
       ExchangeLoweringError::Overflow{}},
      {"no destinations",
       3,
       4,
       {snapshot_transfer(0, {0}, {}, 4)},
       snapshot_error("phase 3 transfer 0 has no destinations")},
      {"destination outside the tiles",
       3,
       4,
       {snapshot_transfer(0, {0}, {{4, 0}}, 4)},
       snapshot_error("phase 3 transfer 0 has invalid destination tile 4")},
      {"source as its only destination",
       5,
       4,
       {snapshot_transfer(0, {0}, {{0, 0x4000}}, 4)},
       snapshot_error("phase 5 transfer 0 has invalid destination tile 0")},
      {"source beside another destination, other element",
       5,
       4,
       {snapshot_transfer(0, {0}, {{0, 0x4000}, {1, 0}}, 4)},
       std::nullopt},
      {"source beside another destination, shared element",
       5,
       4,
       {snapshot_transfer(0, {0}, {{0, 0x3FFC}, {1, 0}}, 4)},
       snapshot_error("phase 5 transfer 0 has invalid destination tile 0")},
      {"a later source span shares the element",
       5,
       4,
       {snapshot_transfer(0, {0, 0x4000}, {{1, 0}, {0, 0x4010}}, 4)},
       snapshot_error("phase 5 transfer 0 has invalid destination tile 0")},
      {"repeated destination before its alignment",
       6,
       4,
       {snapshot_transfer(0, {0}, {{1, 0x0}, {1, 0x2}}, 4)},
       snapshot_error("phase 6 transfer 0 has invalid destination tile 1")},
      {"unaligned destination before the repeat",
       6,
       4,
       {snapshot_transfer(0, {0}, {{1, 0x2}, {1, 0x0}}, 4)},
       snapshot_error("phase 6 transfer 0 has unaligned destination address 0x2")},
      {"paired destination off its item size",
       6,
       4,
       {snapshot_transfer(0, {0}, {{2, 0x104}}, 4, P64)},
       snapshot_error("phase 6 transfer 0 has unaligned destination address 0x104")},
      {"destination span ending at 2^32",
       6,
       4,
       {snapshot_transfer(0, {0}, {{1, top16}}, 4)},
       ExchangeLoweringError::Overflow{}},
      {"the first faulty transfer is reported",
       7,
       4,
       {snapshot_transfer(0, {0}, {{1, 0}}, 4), snapshot_transfer(0, {0}, {}, 4),
        snapshot_transfer(9, {0}, {{1, 0}}, 4)},
       snapshot_error("phase 7 transfer 1 has no destinations")},
      {"partner beyond an odd tile count",
       8,
       3,
       {snapshot_transfer(2, {0}, {{0, 0}}, 4, P64)},
       ExchangeLoweringError::Exchange{qel_exchange::ExchangeError::Tile{2}}},
      {"partner beyond the preset",
       8,
       1500,
       {snapshot_transfer(1480, {0}, {{0, 0}}, 4, P64)},
       ExchangeLoweringError::Exchange{qel_exchange::ExchangeError::Tile{1480}}},
  };
  for (const Case& c : cases) {
    // The phase number has no influence on which row passes; it returns in the message text.
    const ExchangeScheduleProblem problem{c.phase, c.transfers};
    const auto result = pending_from_problem(problem, c.tile_count);
    if (c.error) {
      // Stops the test here on an unexpected success, because error() may not be called on a
      // result that holds a value.
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error(), *c.error) << c.name << ": " << debug(result.error());
    } else {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a valid result.
      EXPECT_TRUE(result.has_value()) << c.name << ": " << debug(result.error());
    }
  }
}

TEST(PendingFromProblem, BuildsPendingTransfers) {
  // The first transfer also lists its own source tile 2 as a destination. That is accepted because
  // tile 5 is there too and 0x4000 lies outside the source elements.
  const ExchangeScheduleProblem problem{
      4,
      {snapshot_transfer(2, {0x7FFF8, 0x10, 0x7FFF0}, {{5, 0x100}, {2, 0x4000}}, 4),
       snapshot_transfer(1, {0x8}, {{3, 0x10}, {4, 0x20}}, 6, P64)}};
  const auto result = pending_from_problem(problem, 6);
  ASSERT_TRUE(result.has_value()) << debug(result.error());
  ASSERT_EQ(result->size(), 2u);

  // The span at 0x7FFF8 crosses 0x80000 and touches {0, 31} and {1, 0}; the one at 0x7FFF0 ends
  // exactly there and adds just {0, 31} again. Addresses keep their order, elements do not.
  const PendingTransfer& word = (*result)[0];
  EXPECT_EQ(word.source, 2);
  EXPECT_EQ(word.width, W32);
  EXPECT_EQ(word.words, 4u);
  EXPECT_EQ(word.source_addresses, (std::vector<std::uint32_t>{0x7FFF8, 0x10, 0x7FFF0}));
  // Every source span, sorted, each element once.
  EXPECT_EQ(word.source_elements, (std::vector<ExchangeMemoryElement>{{0, 0}, {0, 31}, {1, 0}}));
  EXPECT_EQ(word.destinations,
            (std::vector<std::pair<std::uint16_t, std::uint32_t>>{{5, 0x100}, {2, 0x4000}}));
  EXPECT_EQ(word.paired, std::nullopt);
  EXPECT_EQ(word.id, 0u);
  EXPECT_EQ(word.items(), 4u);
  // Source first, then the destinations in order, without removing repeats: tile 2 appears as
  // sender and as receiver.
  EXPECT_EQ(word.pressure_resources(), (std::vector<std::uint16_t>{2, 5, 2}));

  const PendingTransfer& pair = (*result)[1];
  // Tile 1 is paired with tile 0. The partner also takes a place in the pressure resources, right
  // after the source.
  EXPECT_EQ(pair.paired, std::optional<std::uint16_t>(0));
  EXPECT_EQ(pair.id, 1u);
  // A paired item holds two words, so 6 words make 3 items.
  EXPECT_EQ(pair.items(), 3u);
  EXPECT_EQ(pair.pressure_resources(), (std::vector<std::uint16_t>{1, 0, 3, 4}));
}

TEST(PendingTransfer, RefreshSourceElementsFollowsTheAddresses) {
  PendingTransfer t;
  t.words = 2;
  // The two words at 0x7FFC cross into element 2, and 0x4000 lies in element 1 again, so the
  // result must be sorted and free of repeats.
  t.source_addresses = {0x7FFC, 0x4000};
  t.refresh_source_elements();
  EXPECT_EQ(t.source_elements, (std::vector<ExchangeMemoryElement>{{0, 1}, {0, 2}}));
  t.source_addresses = {0x80000};
  // A second call replaces the earlier elements instead of adding to them. The elements are
  // stored, so they must be refreshed after the addresses change.
  t.refresh_source_elements();
  EXPECT_EQ(t.source_elements, (std::vector<ExchangeMemoryElement>{{1, 0}}));
}

// Fills in the width, a small payload and one source address, and leaves the other fields at their
// defaults; the rows below vary destinations and width.
PendingTransfer pending(std::vector<std::pair<std::uint16_t, std::uint32_t>> destinations,
                        ExchangeItemWidth width = W32) {
  PendingTransfer t;
  t.width = width;
  t.words = 2;
  t.source_addresses = {0};
  t.destinations = std::move(destinations);
  return t;
}

// A tile gets a base only if it receives exactly one payload and that payload has a single
// destination. Tiles 5 and 6 fed by one shared transfer each count 1 but keep base 0, while tile 7
// with a transfer of its own gets 0x2000.
TEST(ReceiveConfiguration, CountsPayloadsAndFindsSingleBases) {
  struct Case {
    const char* name;
    std::vector<PendingTransfer> transfers;
    std::vector<std::uint64_t> counts;
    std::vector<std::uint32_t> bases;
  };
  // Both vectors have one entry per tile, eight here, and tiles that receive nothing stay at 0.
  const std::vector<Case> cases = {
      {"nothing received", {}, {0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0}},
      {"two transfers into one tile",
       {pending({{5, 0x100}}), pending({{5, 0x200}})},
       {0, 0, 0, 0, 0, 2, 0, 0},
       {0, 0, 0, 0, 0, 0, 0, 0}},
      {"one transfer to two tiles",
       {pending({{5, 0x100}, {6, 0x200}})},
       {0, 0, 0, 0, 0, 1, 1, 0},
       {0, 0, 0, 0, 0, 0, 0, 0}},
      {"the only payload of a tile",
       {pending({{7, 0x2000}}), pending({{5, 0x100}, {6, 0x200}})},
       {0, 0, 0, 0, 0, 1, 1, 1},
       {0, 0, 0, 0, 0, 0, 0, 0x2000}},
      {"paired payloads have bases too",
       {pending({{3, 0x40}}, P64)},
       {0, 0, 0, 1, 0, 0, 0, 0},
       {0, 0, 0, 0x40, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    const auto result = receive_configuration(c.transfers, 8);
    ASSERT_TRUE(result.has_value()) << c.name;
    EXPECT_EQ(*result, (ReceiveConfiguration{c.counts, c.bases})) << c.name;
  }
  // With eight tiles the last valid one is 7. The valid first transfer does not rescue the result:
  // one destination outside the range fails the whole call.
  const std::vector<PendingTransfer> outside = {pending({{1, 0}}), pending({{8, 0}})};
  const auto result = receive_configuration(outside, 8);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), ExchangeLoweringError(ExchangeLoweringError::InvalidDestination{}));
}

}  // namespace
