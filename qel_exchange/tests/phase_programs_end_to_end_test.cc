// A phase of hand-placed transfers on the k410 preset, from plan rows
// through placement to finished programs that decode back to their
// schedule.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "qel_exchange/diagnostic.h"
#include "qel_exchange/encoding.h"
#include "qel_exchange/phase_program_builder.h"
#include "qel_exchange/plan_rows.h"
#include "qel_exchange/topology.h"
#include "test_support/dice.h"

namespace qel_exchange {
namespace {

using Tiles = std::vector<std::uint16_t>;

struct Transfer {
  std::uint16_t sender;
  Tiles extra;
  Tiles receivers;
  PreparedTransfer prepared;
  std::uint32_t payload;
};

// The receive pointer of a multicast or paired receiver row.
void patch_receive_pointer(PlanRow& row, std::uint32_t address) {
  const auto patched = rewrite_receive_pointer(row, address);
  ASSERT_TRUE(patched.has_value()) << debug(patched.error());
}

class Fixture {
 public:
  // Receive addresses follow each other on a tile, so that consecutive
  // unpaired receives continue the previous receive's address.
  std::uint32_t receive_address(std::uint16_t tile, std::uint32_t bytes) {
    const std::uint32_t address = next_[tile];
    next_[tile] = (address + bytes) % 0x40000u;
    return address;
  }

  Transfer point_to_point(std::uint16_t sender, std::uint16_t receiver, std::uint32_t count) {
    auto plan = topology_.point_to_point(sender, receiver, count);
    EXPECT_TRUE(plan.has_value());
    auto row = finalize_point_receiver(plan->receiver, topology_.tiles()[sender]);
    EXPECT_TRUE(row.has_value());
    MulticastPlan rows{{*row}, plan->sender};
    EXPECT_TRUE(patch_sender_address(rows.sender, 0x1000 + 4 * count).has_value());
    return finish(sender, {}, {receiver}, rows, count);
  }

  Transfer multicast(std::uint16_t sender, const Tiles& receivers, std::uint32_t count) {
    auto plan = topology_.multicast(sender, receivers, count, 0);
    EXPECT_TRUE(plan.has_value());
    EXPECT_TRUE(patch_sender_address(plan->sender, 0x2000).has_value());
    for (std::size_t k = 0; k < receivers.size(); ++k) {
      patch_receive_pointer(plan->receivers[k], receive_address(receivers[k], 4 * count));
    }
    return finish(sender, {}, receivers, *plan, count);
  }

  // Absent for a count whose paired controls would coincide.
  std::optional<Transfer> paired(std::uint16_t sender, const Tiles& receivers,
                                 std::uint32_t count) {
    auto plan = topology_.paired_multicast(sender, receivers, count);
    if (!plan) {
      EXPECT_TRUE(plan.error().is_schedule("paired receive coincident controls"));
      return std::nullopt;
    }
    auto partner = topology_.paired_logical(sender);
    EXPECT_TRUE(partner.has_value());
    EXPECT_TRUE(patch_sender_address(plan->sender, 0x3000).has_value());
    for (std::size_t k = 0; k < receivers.size(); ++k) {
      patch_receive_pointer(plan->receivers[k], receive_address(receivers[k], 8 * count));
    }
    return finish(sender, {*partner}, receivers, *plan, count);
  }

 private:
  Transfer finish(std::uint16_t sender, Tiles extra, Tiles receivers, const MulticastPlan& plan,
                  std::uint32_t count) {
    auto prepared = plan.prepare();
    EXPECT_TRUE(prepared.has_value());
    return {sender, std::move(extra), std::move(receivers), *prepared, count};
  }

  Topology topology_ = Topology::k410();
  std::vector<std::uint32_t> next_ = std::vector<std::uint32_t>(Topology::kK410Tiles, 0x8000);
};

// Three dozen transfers among the first 24 tiles, so that their schedules
// interleave: point-to-point, multicast with the sender among its
// receivers, and paired sends with the partner as extra tile.
std::vector<Transfer> phase_transfers() {
  Fixture fixture;
  test_support::LcgDice lcg(0x5eed);
  std::vector<Transfer> transfers;
  const std::uint32_t counts[] = {1, 3, 17, 51, 52, 53, 64, 65, 100, 130};
  for (int i = 0; i < 12; ++i) {
    const auto a = static_cast<std::uint16_t>(lcg.below(24));
    const auto b = static_cast<std::uint16_t>((a + 1 + lcg.below(23)) % 24);
    const auto c = static_cast<std::uint16_t>((b + 1 + lcg.below(22)) % 24);
    const std::uint32_t count = counts[lcg.below(10)];
    transfers.push_back(fixture.point_to_point(a, b, count));
    if (c != a) {
      transfers.push_back(fixture.multicast(a, {b, a, c}, counts[lcg.below(10)]));
    } else {
      transfers.push_back(fixture.multicast(a, {a, b}, counts[lcg.below(10)]));
    }
    const auto pair = static_cast<std::uint16_t>(2 * lcg.below(12));
    const auto other = static_cast<std::uint16_t>(2 * ((pair / 2 + 1 + lcg.below(11)) % 12));
    const Tiles receivers = (i % 2 == 0) ? Tiles{pair, static_cast<std::uint16_t>(pair + 1)}
                                         : Tiles{static_cast<std::uint16_t>(other + 1), pair, other,
                                                 static_cast<std::uint16_t>(pair + 1)};
    const auto sender = static_cast<std::uint16_t>(lcg.below(24));
    for (;;) {
      if (auto t = fixture.paired(sender, receivers, 1 + lcg.below(80))) {
        transfers.push_back(std::move(*t));
        break;
      }
    }
  }
  return transfers;
}

// Places every transfer by search and append, from cycle 0 so that later
// transfers fill the gaps left by earlier ones.
std::vector<std::uint32_t> place(PhaseProgramBuilder& builder,
                                 const std::vector<Transfer>& transfers, bool validate) {
  std::vector<std::uint32_t> offsets;
  for (const Transfer& t : transfers) {
    auto offset = validate ? builder.earliest_transfer_offset(t.sender, t.extra, t.receivers,
                                                              t.prepared, t.payload, 0)
                           : builder.earliest_transfer_offset_deferred(
                                 t.sender, t.extra, t.receivers, t.prepared, t.payload, 0);
    EXPECT_TRUE(offset.has_value()) << debug(offset.error());
    if (!offset) return offsets;
    auto timing = builder.transfer_timing_at(t.sender, t.receivers, t.prepared, *offset, t.payload);
    auto appended =
        builder.append_transfer_at(t.sender, t.extra, t.receivers, t.prepared, *offset, t.payload);
    EXPECT_TRUE(appended.has_value()) << debug(appended.error());
    if (!appended) return offsets;
    EXPECT_EQ(*appended, *timing);
    offsets.push_back(*offset);
  }
  return offsets;
}

void expect_programs_decode(const PhaseProgramBuilder& builder) {
  auto programs = builder.finish();
  ASSERT_TRUE(programs.has_value()) << debug(programs.error());
  ASSERT_EQ(programs->programs.size(), Topology::kK410Tiles);
  EXPECT_EQ(programs->event_cycles, builder.event_cycles());
  std::size_t active = 0;
  for (std::size_t t = 0; t < programs->programs.size(); ++t) {
    const auto& program = programs->programs[t];
    EXPECT_EQ(program.has_value(), programs->tile_horizons[t] != 0) << t;
    if (!program) continue;
    ++active;
    auto decoded = diagnostic::diagnose_plan_program(*program);
    ASSERT_TRUE(decoded.has_value()) << t;
    EXPECT_EQ(decoded->end_cycle, programs->tile_horizons[t]) << t;
    EXPECT_TRUE(diagnostic::validate_tile_program(t, builder.tiles()[t], *program).has_value())
        << t;
  }
  EXPECT_EQ(active, 24u);
}

TEST(PhaseProgramsEndToEnd, PlacedPhaseDecodesToItsSchedule) {
  const std::vector<Transfer> transfers = phase_transfers();
  ASSERT_EQ(transfers.size(), 36u);

  PhaseProgramBuilder deferred = PhaseProgramBuilder::create(Topology::kK410Tiles);
  const std::vector<std::uint32_t> offsets = place(deferred, transfers, false);
  ASSERT_EQ(offsets.size(), transfers.size());
  expect_programs_decode(deferred);

  // Validating each placement gives the same offsets, except where an
  // offset fails to encode; from there on the phases differ.
  PhaseProgramBuilder validated = PhaseProgramBuilder::create(Topology::kK410Tiles)
                                      .with_validation_budget(std::uint64_t{1} << 29);
  for (std::size_t k = 0; k < transfers.size(); ++k) {
    const Transfer& t = transfers[k];
    auto offset = validated.earliest_transfer_offset(t.sender, t.extra, t.receivers, t.prepared,
                                                     t.payload, 0);
    ASSERT_TRUE(offset.has_value()) << debug(offset.error());
    if (*offset != offsets[k]) {
      auto staged = validated.prepare_transfer_at(t.sender, t.receivers, t.prepared, offsets[k],
                                                  t.payload, true);
      ASSERT_FALSE(staged.has_value()) << k;
      EXPECT_TRUE(staged.error().is_schedule("SENDPICP instruction alignment")) << k;
      ADD_FAILURE() << "the fixture should place without alignment failures (transfer " << k << ")";
      break;
    }
    ASSERT_TRUE(
        validated.append_transfer_at(t.sender, t.extra, t.receivers, t.prepared, *offset, t.payload)
            .has_value());
  }
  expect_programs_decode(validated);
  EXPECT_EQ(validated.finish().value(), deferred.finish().value());
}

// The encoding that a tile's cache resumes from its earlier encodings,
// checked against the direct statement of the program: an encoding of the
// tile's rows, events and horizon from nothing. Every word, every
// checkpoint and every error agree.
void expect_fresh_encoding(const TileProgramSchedule& tile, std::size_t index) {
  SCOPED_TRACE("tile " + std::to_string(index));
  const auto cached = tile.encoded();
  const auto fresh =
      encoding::build_scheduled_program(tile.sender_rows(), tile.receive_events(), tile.horizon());
  ASSERT_EQ(cached.has_value(), fresh.has_value())
      << (fresh ? debug(cached.error()) : debug(fresh.error()));
  if (!fresh) {
    EXPECT_EQ(cached.error(), fresh.error());
    return;
  }
  const auto& resumed = **cached;
  EXPECT_TRUE(std::ranges::equal(resumed.words, fresh->words));
  EXPECT_TRUE(std::ranges::equal(resumed.checkpoints, fresh->checkpoints));
}

// A long phase of every kind of transfer on few tiles, each searched from a
// lower bound that often lies far behind the tiles' ends, so that sends land
// behind long runs of receives and receives between earlier ones. After
// every commit each touched tile's resumed encoding must be the fresh one;
// the finished programs (checked once, then taken again unchecked) too.
TEST(PhaseProgramsEndToEnd, ResumedEncodingsMatchFreshOnesThroughoutAPhase) {
  Fixture fixture;
  test_support::LcgDice lcg(0x5eed);
  constexpr std::uint16_t kTiles = 12;
  PhaseProgramBuilder builder = PhaseProgramBuilder::create(Topology::kK410Tiles)
                                    .with_validation_budget(std::uint64_t{1} << 40);
  std::uint32_t reach = 0;
  int placed = 0;
  for (int i = 0; i < 360; ++i) {
    const auto a = static_cast<std::uint16_t>(lcg.below(kTiles));
    const auto b = static_cast<std::uint16_t>((a + 1 + lcg.below(kTiles - 1)) % kTiles);
    const auto c = static_cast<std::uint16_t>((b + 1 + lcg.below(kTiles - 2)) % kTiles);
    const std::uint32_t count = 1 + lcg.below(i % 7 == 0 ? 600 : 70);
    std::optional<Transfer> t;
    switch (lcg.below(4)) {
      case 0:
        t = fixture.point_to_point(a, b, count);
        break;
      case 1:
        t = fixture.multicast(a, c == a ? Tiles{a, b} : Tiles{b, a, c}, count);
        break;
      case 2:
        t = fixture.multicast(a, Tiles{b, c == a ? static_cast<std::uint16_t>(kTiles) : c}, count);
        break;
      default: {
        const auto pair = static_cast<std::uint16_t>(2 * lcg.below(kTiles / 2));
        t = fixture.paired(a, Tiles{pair, static_cast<std::uint16_t>(pair + 1)}, count);
        break;
      }
    }
    if (!t) continue;
    const bool validate = lcg.below(3) != 0;
    const std::uint32_t from = lcg.below(2) == 0 ? 0 : lcg.below(reach + 1);
    auto offset = validate ? builder.earliest_transfer_offset(t->sender, t->extra, t->receivers,
                                                              t->prepared, t->payload, from)
                           : builder.earliest_transfer_offset_deferred(
                                 t->sender, t->extra, t->receivers, t->prepared, t->payload, from);
    // A transfer whose own rows cannot encode (a loopback control right
    // behind its send start) fails the validating search; leave it out.
    if (!offset) {
      ASSERT_TRUE(validate) << debug(offset.error());
      continue;
    }
    auto timing = builder.append_transfer_at(t->sender, t->extra, t->receivers, t->prepared,
                                             *offset, t->payload);
    ASSERT_TRUE(timing.has_value()) << debug(timing.error());
    reach = std::max(reach, timing->end);
    ++placed;
    std::set<std::uint16_t> touched(t->receivers.begin(), t->receivers.end());
    touched.insert(t->sender);
    touched.insert(t->extra.begin(), t->extra.end());
    for (const std::uint16_t tile : touched) {
      expect_fresh_encoding(builder.tiles()[tile], tile);
      if (testing::Test::HasFailure()) return;
    }
  }
  EXPECT_GT(placed, 300);

  const auto first = builder.finish();
  const auto again = builder.finish();
  ASSERT_EQ(first.has_value(), again.has_value());
  if (first) {
    EXPECT_EQ(*first, *again);
  }
  for (std::uint16_t tile = 0; tile <= kTiles; ++tile) {
    expect_fresh_encoding(builder.tiles()[tile], tile);
  }
}

}  // namespace
}  // namespace qel_exchange
