/*
 * Checks the rows that a topology assembles for point-to-point, multicast and paired sends, first
 * as literal words for a few tile pairs and then as cycle timings read back from the rows. The
 * literal tests pin the encoding, while the timing tests recompute each cycle from tile latency,
 * tile row and item count, and sweep the counts up to kMaxItemCount. Other tests cover the order
 * in which bad arguments are detected, the edits made to a finished sender row, and the debug
 * events that the constructors log. They share one topology, which the tests only read, so they
 * can run in any order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "qel_exchange/plan_rows.h"
#include "qel_support/event_log.h"

namespace {

using namespace qel_exchange;
using Words = std::vector<std::uint32_t>;

// A row as a list: its words with the zero padding after the end word cut.
Words trimmed(const PlanRow& row) {
  // Works on a copy and pops zeros from the back only, so a zero word in the middle of a row would
  // survive and show up as a mismatch. An all-zero row becomes an empty list.
  Words w(row.begin(), row.end());
  while (!w.empty() && w.back() == 0) w.pop_back();
  return w;
}
// Receiver templates are eight words while a PlanRow is longer. The template is copied into a
// zero-filled row first, so the added words are cut like any other padding and both kinds can be
// compared with the same literals.
Words trimmed(const std::array<std::uint32_t, 8>& words) {
  PlanRow row{};
  std::copy(words.begin(), words.end(), row.begin());
  return trimmed(row);
}

// Built on first use and then shared. The reference stays valid for the whole run, so tests may
// hold on to what its accessors return.
const Topology& k410() {
  static const Topology topology = Topology::k410();
  return topology;
}

ExchangeError schedule(const char* text) { return schedule_error(text); }

TEST(PlanRows, PointToPointWords) {
  struct Case {
    std::uint16_t sender, receiver;
    std::uint32_t count;
    Words sender_row, receiver_template;
  };
  // The send starts at 112 minus the latency, so that the payload arrives at cycle 112 for every
  // pair. From 0 to 2 the latency is -31 and the send waits until 143; from 781 to 0 it is 112 and
  // the send starts at 0.
  const Case cases[] = {
      {0,
       2,
       1,
       {0x41800003, 0x40A0008E, 0x78000001, 0x43A00000},
       {0x41800003, 0x641C0000, 0x64000640, 0x61A00000, 0x40A00005, 0x43A00000}},
      {0,
       2,
       100,
       {0x41800003, 0x40A0008E, 0x7FE00001, 0x74600001, 0x43A00000},
       {0x41800003, 0x641C0000, 0x61A80000, 0x640BC640, 0x40A00038, 0x43A00000}},
      // Latency 112 from physical 1442 to 0: no leading delay, one pad cycle.
      {781,
       0,
       5,
       {0x41800003, 0x78800002, 0x40A00000, 0x43A00000},
       {0x41800003, 0x641C0000, 0x64010640, 0x61700000, 0x40A00009, 0x43A00000}},
  };
  for (const auto& c : cases) {
    const auto plan = k410().point_to_point(c.sender, c.receiver, c.count);
    ASSERT_TRUE(plan.has_value()) << c.sender << "->" << c.receiver;
    EXPECT_EQ(trimmed(plan->sender), c.sender_row) << c.sender << "->" << c.receiver;
    // The receiver half is still a template: the word at this index has its sender field at zero,
    // and finalize_point_receiver fills it in later.
    EXPECT_EQ(plan->receiver.patch_index, 1u);
    EXPECT_EQ(trimmed(plan->receiver.words), c.receiver_template) << c.sender << "->" << c.receiver;
  }
}

TEST(PlanRows, FinalizePointReceiver) {
  const auto plan = *k410().point_to_point(0, 2, 1);
  // Patching in sender 0 leaves the words of the template as they were, so this also shows that
  // the result is padded with zeros to a full row.
  const auto same = finalize_point_receiver(plan.receiver, 0);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(*same, (PlanRow{0x41800003, 0x641C0000, 0x64000640, 0x61A00000, 0x40A00005, 0x43A00000,
                            0, 0, 0}));
  // 0x1FFF is the largest sender value that is accepted: it sets the low 13 bits of word 1 and
  // leaves the rest alone. The next value, 0x2000, is refused below.
  EXPECT_EQ((*finalize_point_receiver(plan.receiver, 0x1FFF))[1], 0x641C1FFFu);

  auto bad_index = plan.receiver;
  // The template has words 0 to 7, so 8 is the first index past its end. A sender that is too
  // large is reported with the same error text as a bad index.
  bad_index.patch_index = 8;
  for (const auto& refused :
       {finalize_point_receiver(bad_index, 0), finalize_point_receiver(plan.receiver, 0x2000)}) {
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), schedule("point receiver patch index"));
  }
}

// In the paired case the second row is two words shorter than the first. Tile 3 is the farther
// tile of its pair and gets no source or teardown control, only the format and pointer controls
// that both tiles need.
TEST(PlanRows, MulticastAndPairedWords) {
  struct Case {
    const char* name;
    std::expected<MulticastPlan, ExchangeError> plan;
    Words sender_row;
    std::vector<Words> receiver_rows;
  };
  const std::vector<std::uint16_t> r23{2, 3}, r2{2};
  const Case cases[] = {
      {"multicast 0 -> [2, 3], 100 items",
       k410().multicast(0, r23, 100, 0),
       {0x41800003, 0x40A0001E, 0x7FE00003, 0x74600003, 0x43A00000},
       {{0x41800003, 0x64000000, 0x61A94000, 0x640BC640, 0x40A00038, 0x43A00000},
        {0x41800003, 0x64004000, 0x61A94000, 0x640BC640, 0x40A00038, 0x43A00000}}},
      {"multicast 0 -> [2], 3 items",
       k410().multicast(0, r2, 3, 0),
       {0x41800003, 0x40A0001E, 0x78400001, 0x43A00000},
       {{0x41800003, 0x64000000, 0x64008640, 0x61914000, 0x40A00007, 0x43A00000}}},
      {"paired 0 -> [2, 3], 4 items",
       k410().paired_multicast(0, r23, 4),
       {0x41800003, 0x40A0001E, 0x78600005, 0x43A00000},
       {{0x41800003, 0x64002000, 0x6400E640, 0x61840001, 0x60080000, 0x600C0000, 0x40A00006,
         0x43A00000},
        {0x41800003, 0x61AC0001, 0x60080000, 0x600C0000, 0x40A00006, 0x43A00000}}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.plan.has_value()) << c.name << ": " << debug(c.plan.error());
    EXPECT_EQ(trimmed(c.plan->sender), c.sender_row) << c.name;
    ASSERT_EQ(c.plan->receivers.size(), c.receiver_rows.size()) << c.name;
    for (std::size_t k = 0; k < c.receiver_rows.size(); ++k)
      EXPECT_EQ(trimmed(c.plan->receivers[k]), c.receiver_rows[k]) << c.name << " row " << k;
  }
}

TEST(PlanRows, ReceiverOrderAndLoopback) {
  // Paired rows follow the caller's order.
  const std::vector<std::uint16_t> r32{3, 2}, r23{2, 3};
  const auto swapped = *k410().paired_multicast(0, r32, 4);
  const auto straight = *k410().paired_multicast(0, r23, 4);
  EXPECT_EQ(swapped.receivers[0], straight.receivers[1]);
  EXPECT_EQ(swapped.receivers[1], straight.receivers[0]);
  // With two or more receivers the sender may receive its own send.
  const std::vector<std::uint16_t> loop{0, 2};
  const auto loopback = k410().multicast(0, loop, 3, 0);
  ASSERT_TRUE(loopback.has_value());
  EXPECT_EQ(loopback->receivers.size(), 2u);
  // The send word is at index 2 because a leading delay takes index 1. A row whose send starts at
  // cycle 0, such as 781 -> 0 in PointToPointWords, has no such delay and holds the send at index
  // 1.
  EXPECT_EQ(send_control(loopback->sender[2]), 3u);
  // A sender paired with its own partner's pair gets both directions.
  const std::vector<std::uint16_t> own{0, 1};
  // An ordinary paired send, such as 0 to 2 and 3, carries control 5. The value changes to 7 only
  // because the receivers are the sender's own pair.
  EXPECT_EQ(send_control(k410().paired_multicast(0, own, 4)->sender[2]), 7u);
}

TEST(PlanRows, ConstructorErrorsInCheckOrder) {
  // A point-to-point send would have to start at 112 minus the latency, which is -2 here and -1
  // for the next topology. A row cannot wait a negative time, so both are refused; latency 112,
  // with a start of 0, is the last that works.
  const auto far = *Topology::create({1504, 0});           // latency 114 from logical 0 to 1
  const auto just_too_far = *Topology::create({1504, 2});  // latency 113
  const std::vector<std::uint16_t> none{}, self{0}, r2{2}, r22{2, 2}, r23{2, 3}, r24{2, 4},
      r2_out{2, 1472}, out_pair{1472, 1473};
  struct Case {
    const char* name;
    std::optional<ExchangeError> got;
    std::optional<ExchangeError> expected;  // none: the call succeeds
  };
  // Maps success to an empty optional, so a case can expect either a given error or no error
  // through the same comparison.
  auto err = [](const auto& result) {
    return result.has_value() ? std::nullopt : std::optional<ExchangeError>(result.error());
  };
  // Several cases pass more than one bad argument, and the error that comes back shows which check
  // runs first: multicast from 1472 to no receivers reports the count, then the sender tile once
  // the count is valid. The cycle cases sit on a limit of 4095. From 0 to 2 the send starts at 31,
  // and 31 + 4065 = 4096 is refused. From 781 to 0 the payload arrives at 112, so offset 3984
  // gives 4096 and fails, while 3983 gives 4095 and passes.
  const Case cases[] = {
      {"p2p count 0", err(k410().point_to_point(0, 2, 0)), ExchangeError::Count{0}},
      {"p2p count before tiles", err(k410().point_to_point(5, 5, 4149)),
       ExchangeError::Count{4149}},
      {"p2p duplicate", err(k410().point_to_point(5, 5, 1)), ExchangeError::DuplicateTile{}},
      {"p2p sender tile", err(k410().point_to_point(1500, 1600, 1)), ExchangeError::Tile{1500}},
      {"p2p receiver tile", err(k410().point_to_point(0, 1472, 1)), ExchangeError::Tile{1472}},
      {"p2p sender delay", err(far.point_to_point(0, 1, 1)), schedule("sender delay")},
      {"p2p sender delay at 113", err(just_too_far.point_to_point(0, 1, 1)),
       schedule("sender delay")},
      {"multicast count", err(k410().multicast(1472, none, 0, 0)), ExchangeError::Count{0}},
      {"multicast sender tile", err(k410().multicast(1472, none, 1, 0)), ExchangeError::Tile{1472}},
      {"multicast no receivers", err(k410().multicast(0, none, 1, 0)),
       ExchangeError::ReceiverSet{}},
      {"multicast sender alone", err(k410().multicast(0, self, 1, 0)),
       ExchangeError::ReceiverSet{}},
      {"multicast repeat", err(k410().multicast(0, r22, 1, 0)), ExchangeError::ReceiverSet{}},
      {"multicast receiver tile", err(k410().multicast(0, r2_out, 1, 0)),
       ExchangeError::ReceiverSet{}},
      {"multicast start cycle", err(k410().multicast(0, r2, 1, 4065)),
       schedule("multicast start cycle")},
      {"multicast start overflow", err(k410().multicast(0, r2, 1, 0xFFFFFFFF)),
       schedule("multicast start cycle")},
      {"multicast receive cycle",
       err(k410().multicast(781, std::vector<std::uint16_t>{0}, 1, 3984)),
       schedule("multicast receive cycle")},
      {"multicast last receive cycle",
       err(k410().multicast(781, std::vector<std::uint16_t>{0}, 1, 3983)), std::nullopt},
      {"paired count", err(k410().paired_multicast(0, r23, 4149)), ExchangeError::Count{4149}},
      {"paired no receivers", err(k410().paired_multicast(0, none, 1)),
       ExchangeError::ReceiverSet{}},
      {"paired odd", err(k410().paired_multicast(0, r2, 1)), ExchangeError::ReceiverSet{}},
      {"paired repeat", err(k410().paired_multicast(0, r22, 1)), ExchangeError::ReceiverSet{}},
      {"paired partner missing", err(k410().paired_multicast(0, r24, 1)),
       ExchangeError::ReceiverSet{}},
      {"paired receiver tile", err(k410().paired_multicast(0, out_pair, 1)),
       ExchangeError::ReceiverSet{}},
      {"paired sender tile", err(k410().paired_multicast(1472, r23, 1)), ExchangeError::Tile{1472}},
      {"paired n = 2", err(k410().paired_multicast(0, r23, 2)),
       schedule("paired receive coincident controls")},
      {"paired row sender tile", err(k410().paired_receiver_row(1472, 1473, 1, 0)),
       ExchangeError::Tile{1472}},
      {"paired row receiver tile", err(k410().paired_receiver_row(0, 1473, 1, 0)),
       ExchangeError::Tile{1473}},
      {"paired source before entry", err(k410().paired_receiver_row(0, 2, 4, 100)),
       schedule("paired source timing")},
      {"paired source at entry", err(k410().paired_receiver_row(0, 2, 4, -29)),
       schedule("paired source timing")},
      {"paired horizon", err(k410().paired_receiver_row(0, 2, 0xFFFFFFF0, -30)),
       schedule("paired receive horizon overflow")},
      {"paired capacity", err(k410().paired_receiver_row(0, 2, 4, -1000030)),
       schedule("paired receive row capacity")},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.name;

  // The farther tile of a pair has no source control, so its row may start
  // its controls later without one at the entry cycle.
  EXPECT_TRUE(k410().paired_receiver_row(0, 3, 4, -29).has_value());
  // Long waits before a control are cut into delay words within the row.
  const auto waited = k410().paired_receiver_row(0, 3, 4, -200000);
  ASSERT_TRUE(waited.has_value());
  EXPECT_EQ(classify_word((*waited)[1]), WordForm::Delay);
}

TEST(PlanRows, RowEdits) {
  const auto unpaired = k410().multicast(0, std::vector<std::uint16_t>{2, 3}, 100, 0)->sender;
  const auto paired = k410().paired_multicast(0, std::vector<std::uint16_t>{2, 3}, 4)->sender;
  const PlanRow no_send{0x41800003, 0x40A00005, 0x43A00000};

  auto row = unpaired;
  // A payload of 100 items needs two send words, and the control must change in both: 0x7FE00003
  // and 0x74600003 each end in 2 afterwards.
  ASSERT_TRUE(set_sender_control(row, 2).has_value());
  EXPECT_EQ(trimmed(row), (Words{0x41800003, 0x40A0001E, 0x7FE00002, 0x74600002, 0x43A00000}));
  ASSERT_TRUE(patch_sender_address(row, 0x4C000).has_value());
  // The address field counts items, not bytes. An unpaired item is 4 bytes, so 0x4C000 is stored
  // as 0x13000; a paired item is 8 bytes, so the same address is stored as 0x9800 further down.
  EXPECT_EQ(address_field(row[2]), 0x4C000u / 4);
  // Only the first send word takes the address. The second keeps the value it had after the
  // control edit.
  EXPECT_EQ(row[3], 0x74600002u);
  // The highest word address fills the field (0x100000 below does not fit).
  ASSERT_TRUE(patch_sender_address(row, 0xFFFFC).has_value());
  EXPECT_EQ(address_field(row[2]), 0x3FFFFu);
  row = paired;
  ASSERT_TRUE(patch_sender_address(row, 0x4C000).has_value());
  EXPECT_EQ(address_field(row[2]), 0x4C000u / 8);
  EXPECT_EQ(send_control(row[2]), 5u);

  struct Failure {
    const char* name;
    PlanRow row;
    std::function<std::expected<void, ExchangeError>(PlanRow&)> edit;
    ExchangeError expected;
  };
  // 0x4C004 is a multiple of 4 but not of 8, so it is refused for the paired row only. 0x100000 is
  // aligned, but divided by 4 it is 0x40000, one more than the field can hold.
  const Failure failures[] = {
      {"control 0", unpaired, [](PlanRow& r) { return set_sender_control(r, 0); },
       schedule("send control")},
      {"control 8", unpaired, [](PlanRow& r) { return set_sender_control(r, 8); },
       schedule("send control")},
      {"no send words", no_send, [](PlanRow& r) { return set_sender_control(r, 3); },
       schedule("sender payload")},
      {"unaligned", unpaired, [](PlanRow& r) { return patch_sender_address(r, 0x4C002); },
       ExchangeError::Address{0x4C002}},
      {"paired unaligned", paired, [](PlanRow& r) { return patch_sender_address(r, 0x4C004); },
       ExchangeError::Address{0x4C004}},
      {"field too wide", unpaired, [](PlanRow& r) { return patch_sender_address(r, 0x100000); },
       ExchangeError::Address{0x100000}},
      {"no initial send", no_send, [](PlanRow& r) { return patch_sender_address(r, 0); },
       ExchangeError::Address{0}},
  };
  for (const auto& f : failures) {
    // The edit runs on a copy so that the row can be compared with the original afterwards. A
    // failed edit must leave the row exactly as it was, with no send word half updated.
    auto edited = f.row;
    const auto result = f.edit(edited);
    ASSERT_FALSE(result.has_value()) << f.name;
    EXPECT_EQ(result.error(), f.expected) << f.name;
    EXPECT_EQ(edited, f.row) << f.name << " changed the row";
  }
  EXPECT_EQ(display(ExchangeError::Address{0x4C002}), "tile address 0x4c002 is not encodable");
}

TEST(PlanRows, ConstructorsLogOneDebugEvent) {
  namespace log = qel_support::event_log;
  // Has to exist before the constructors run, since it records the events logged while it is
  // alive.
  log::CapturingRecorder recorder;
  const std::vector<std::uint16_t> r23{2, 3};
  ASSERT_TRUE(k410().point_to_point(0, 2, 100).has_value());
  ASSERT_TRUE(k410().multicast(0, r23, 7, 9).has_value());
  ASSERT_TRUE(k410().paired_multicast(0, r23, 4).has_value());
  // A refused call logs nothing: the expected list holds three events for four calls, and the
  // comparison is exact.
  ASSERT_FALSE(k410().multicast(0, r23, 0, 0).has_value());
  const std::vector<log::Event> expected{
      {"qel_exchange",
       log::Level::Debug,
       "assembled point-to-point exchange",
       {{"sender_logical", "0"}, {"receiver_logical", "2"}, {"count", "100"}}},
      {"qel_exchange",
       log::Level::Debug,
       "assembled multicast exchange",
       {{"sender_logical", "0"},
        {"receiver_logical", "[2, 3]"},
        {"count", "7"},
        {"schedule_offset", "9"}}},
      {"qel_exchange",
       log::Level::Debug,
       "assembled multicast exchange",
       {{"sender_logical", "0"},
        {"receiver_logical", "[2, 3]"},
        {"count", "4"},
        {"schedule_offset", "0"}}},
  };
  EXPECT_EQ(recorder.events(), expected);
}

// The unpaired receiver-row timing and the sender-row timing, read back by
// the row readers, for every item count.
struct TilePair {
  std::uint16_t sender, receiver;
};

class RowTimingTable : public ::testing::TestWithParam<TilePair> {};

TEST_P(RowTimingTable, HoldsForEveryCount) {
  const auto [a, b] = GetParam();
  const std::uint16_t s = k410().tiles()[a], r = k410().tiles()[b];
  const std::uint32_t rr = tile_geometry::row(r);
  const std::int32_t latency = time_to_mux(s, r);
  for (std::uint32_t n = 1; n <= kMaxItemCount; ++n) {
    // Both forms of the same transfer are checked with one set of formulas, which depend only on
    // the cycle the send starts and the cycle the payload arrives. Point-to-point fixes the
    // arrival at 112 and moves the start. Multicast starts as early as it can: with latency -31 it
    // starts at 31 and arrives at 0, with latency 112 it starts at 0 and arrives at 112.
    struct Variant {
      PlanRow sender, receiver;
      std::uint32_t start, arrival;
    };
    const auto p2p = *k410().point_to_point(a, b, n);
    const auto mc = *k410().multicast(a, std::vector<std::uint16_t>{b}, n, 0);
    const auto mc_start = static_cast<std::uint32_t>(std::max(0, -latency));
    const Variant variants[] = {
        {p2p.sender, *finalize_point_receiver(p2p.receiver, s),
         static_cast<std::uint32_t>(112 - latency), 112},
        {mc.sender, mc.receivers[0], mc_start,
         static_cast<std::uint32_t>(latency + static_cast<std::int32_t>(mc_start))},
    };
    for (const auto& v : variants) {
      const auto sender = sender_row_timing(v.sender, 0);
      ASSERT_TRUE(sender.has_value()) << n;
      // A sender row lasts at least 6 cycles, even if its send is over sooner. With start 0 and
      // one item the send ends at 1, but the row ends at 6.
      ASSERT_EQ(*sender, (SenderRowTiming{v.start, v.start + n, std::max(v.start + n, 6u)})) << n;
      const auto t = receive_row_timing(v.receiver, 0);
      ASSERT_TRUE(t.has_value()) << n << ": " << debug(t.error());
      const std::uint32_t k = v.arrival;
      // Up to 51 items the teardown comes before the pointer, which is at k + 53 + 2 * rr; from 52
      // on it comes after it. With k = 0 and rr = 1 the pointer is at 55 and the teardown at 52
      // for 51 items, 56 for both 52 and 53, and 57 for 54.
      const std::uint32_t teardown = n <= 51   ? k + 1 + n
                                     : n == 52 ? k + 54 + 2 * rr
                                               : k + 1 + 2 * rr + n;
      const std::uint32_t end = n <= 51 ? k + 58 + 2 * rr + n : teardown + 57;
      ASSERT_EQ(t->source, k + 1) << n;
      ASSERT_EQ(t->pointer, k + 53 + 2 * rr) << n;
      ASSERT_EQ(t->teardown, teardown) << n;
      ASSERT_EQ(t->end, end) << n;
      ASSERT_FALSE(t->paired);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(TilePairs, RowTimingTable,
                         ::testing::Values(TilePair{0, 2}, TilePair{781, 0}, TilePair{0, 1471},
                                           TilePair{44, 1200}, TilePair{1471, 44}));

TEST(PlanRows, PairedTimingForEveryCount) {
  // Receivers 44 and 45 (physical 1408 and 1410, row 22) and 2 and 3 (row 1).
  struct Pair {
    std::uint16_t first, second;
  };
  for (const Pair pair : {Pair{2, 3}, Pair{44, 45}}) {
    const std::vector<std::uint16_t> receivers{pair.first, pair.second};
    const std::uint16_t s = k410().tiles()[0];
    const std::uint16_t r0 = k410().tiles()[pair.first], r1 = k410().tiles()[pair.second];
    const std::int32_t l0 = time_to_mux(s, r0), l1 = time_to_mux(s, r1);
    const std::uint32_t rr = tile_geometry::row(r0);
    // Delays the send just enough for the source control to fall at cycle 1 or later, since it may
    // not share the entry cycle. With a larger latency of -30 the start is 31 and the source is at
    // 1; a latency of 1 or more needs no delay.
    const auto start = static_cast<std::uint32_t>(std::max(0, 1 - std::max(l0, l1)));
    const auto source =
        static_cast<std::uint32_t>(std::max(l0, l1) + static_cast<std::int32_t>(start));
    const std::uint32_t format = source + 2 * rr + 51;
    for (std::uint32_t n = 1; n <= kMaxItemCount; ++n) {
      const auto plan = k410().paired_multicast(0, receivers, n);
      // At these counts two controls of a row would fall on one cycle. With 2 items the format end
      // meets the pointer, both at format + 2. The teardown, at source + n, meets the format start
      // when n is 2 * rr + 51 and the pointer when n is 2 * rr + 53. For row 1 those counts are 53
      // and 55, for row 22 they are 95 and 97.
      if (n == 2 || n == 2 * rr + 51 || n == 2 * rr + 53) {
        ASSERT_FALSE(plan.has_value()) << n;
        ASSERT_EQ(plan.error(), schedule("paired receive coincident controls")) << n;
        continue;
      }
      ASSERT_TRUE(plan.has_value()) << n << ": " << debug(plan.error());
      const auto prepared = plan->prepare();
      ASSERT_TRUE(prepared.has_value()) << n << ": " << debug(prepared.error());
      ASSERT_EQ(prepared->send_start, start) << n;
      ASSERT_EQ(prepared->send_end, start + n) << n;
      for (std::size_t k = 0; k < 2; ++k) {
        const auto& t = prepared->receive_rows[k];
        // The tile with the smaller latency is the closer one, and it alone carries the source and
        // teardown controls. The cycles themselves come from the larger latency of the two, so
        // both tiles of the pair run on the same schedule.
        const bool closer = (k == 0) == (l0 < l1);
        ASSERT_TRUE(t.paired);
        ASSERT_EQ(t.format_start, format) << n;
        ASSERT_EQ(t.pointer, format + 2) << n;
        ASSERT_EQ(t.format_end, format + n) << n;
        ASSERT_EQ(t.source, closer ? std::optional(source) : std::nullopt) << n;
        ASSERT_EQ(t.teardown, closer ? std::optional(source + n) : std::nullopt) << n;
        // The row ends 7 cycles after its last control. That is normally the format end, but with
        // one item the format ends at format + 1, before the pointer at format + 2, so the pointer
        // decides.
        ASSERT_EQ(t.end, std::max(format + n, format + 2) + 7) << n;
      }
    }
  }
}

}  // namespace
