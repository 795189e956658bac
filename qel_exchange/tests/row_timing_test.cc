/*
 * Checks how an encoded sender or receiver row is turned into the cycles at which its sends and
 * receive controls happen. Plans on the K410 tile order are prepared as a whole, or their rows are
 * timed one at a time against a base cycle that shifts every result. Hand-written rows add
 * padding, combined control words and malformed input with the exact error text. The last test
 * covers the event list, which holds a few events inline and must behave the same once it spills.
 */
#include <gtest/gtest.h>

#include <vector>

#include "qel_exchange/row_timing.h"

namespace {

using namespace qel_exchange;
using Kind = ReceiveEventKind;

const Topology& k410() {
  static const Topology topology = Topology::k410();
  return topology;
}

// Wraps a point-to-point exchange in a plan with one receiver, so that it takes the same prepare
// path as a multicast. Here a and b index the tile list, while the finalizer gets the sender's
// entry from that list, so the two numberings must not be mixed. Both results are dereferenced
// unchecked; pass only pairs that the topology accepts.
MulticastPlan point_plan(std::uint16_t a, std::uint16_t b, std::uint32_t n) {
  const auto p2p = *k410().point_to_point(a, b, n);
  return MulticastPlan{{*finalize_point_receiver(p2p.receiver, k410().tiles()[a])}, p2p.sender};
}

// Each expected payload span equals the item count: 143 to 144 for one item, 31 to 131 for a
// hundred. Each expected receive row ends at its pointer cycle plus the item count plus five, such
// as 55 + 100 + 5 = 160, which helps when a case is added.
TEST(RowTiming, WorkedPlans) {
  // The brace lists below rely on this field order. An empty source or teardown means that the row
  // does not set that control itself.
  struct Row {
    std::optional<std::uint32_t> source, teardown, pointer, pointer_address;
    std::uint32_t end;
    bool paired;
  };
  struct Case {
    const char* name;
    MulticastPlan plan;
    SenderRowTiming sender;
    std::vector<Row> rows;
  };
  const std::vector<std::uint16_t> r23{2, 3}, r2{2};
  // The two multicast receivers run one cycle apart, with sources at 1 and 2 and ends at 160 and
  // 161. In the paired plan only the first receiver carries a source and a teardown, yet both
  // share the pointer at 56 and the end at 65.
  const Case cases[] = {
      {"point-to-point 0 -> 2, 1 item",
       point_plan(0, 2, 1),
       {143, 144, 144},
       {{113, 114, 167, 0, 173, false}}},
      {"multicast 0 -> [2, 3], 100 items",
       *k410().multicast(0, r23, 100, 0),
       {31, 131, 131},
       {{1, 103, 55, 0x50000, 160, false}, {2, 104, 56, 0x50000, 161, false}}},
      {"multicast 0 -> [2], 3 items",
       *k410().multicast(0, r2, 3, 0),
       {31, 34, 34},
       {{1, 4, 55, 0x50000, 63, false}}},
      {"paired 0 -> [2, 3], 4 items",
       *k410().paired_multicast(0, r23, 4),
       {31, 35, 35},
       {{1, 5, 56, 0, 65, true}, {std::nullopt, std::nullopt, 56, 0, 65, true}}},
  };
  for (const auto& c : cases) {
    const auto prepared = c.plan.prepare();
    ASSERT_TRUE(prepared.has_value()) << c.name << ": " << prepared.error();
    // send_end closes the payload, while sender_end also counts what follows it in the row.
    // Nothing follows in these plans, so the two agree.
    EXPECT_EQ((SenderRowTiming{prepared->send_start, prepared->send_end, prepared->sender_end}),
              c.sender)
        << c.name;
    ASSERT_EQ(prepared->receive_rows.size(), c.rows.size()) << c.name;
    for (std::size_t k = 0; k < c.rows.size(); ++k) {
      const auto& got = prepared->receive_rows[k];
      const auto& want = c.rows[k];
      EXPECT_EQ(got.source, want.source) << c.name << " row " << k;
      EXPECT_EQ(got.teardown, want.teardown) << c.name << " row " << k;
      EXPECT_EQ(got.pointer, want.pointer) << c.name << " row " << k;
      EXPECT_EQ(got.pointer_address, want.pointer_address) << c.name << " row " << k;
      EXPECT_EQ(got.end, want.end) << c.name << " row " << k;
      EXPECT_EQ(got.paired, want.paired) << c.name << " row " << k;
    }
    EXPECT_EQ(prepared->plan, c.plan) << c.name;
  }
}

// Compares the complete event list of each row, words and kinds included. The paired format runs
// from a word with value 1 to a word with value 0, and its length is the item count: 54 to 58 for
// four items, 54 to 55 for one.
TEST(RowTiming, EventsInWordOrder) {
  struct Case {
    const char* name;
    PlanRow row;
    std::vector<ReceiveEvent> events;
    std::optional<std::uint32_t> format_start, format_end;
  };
  const auto paired = *k410().paired_multicast(0, std::vector<std::uint16_t>{2, 3}, 4);
  const auto paired_one = *k410().paired_multicast(0, std::vector<std::uint16_t>{2, 3}, 1);
  // The last case has a two-word instruction. Its second word, 0x16944000, is 0x5A5 << 18 plus
  // 0x4000, so the upper bits come back in the source word 0x640005A5 and the lower bits in the
  // pointer word 0x60004000. The teardown at 11 is a control word of its own.
  const Case cases[] = {
      {"point-to-point receiver",
       point_plan(0, 2, 1).receivers[0],
       {{113, 0x641C0000, Kind::Source},
        {114, 0x64000640, Kind::Teardown},
        {167, 0x61A00000, Kind::Pointer}},
       std::nullopt,
       std::nullopt},
      {"paired closer tile",
       paired.receivers[0],
       {{1, 0x64002000, Kind::PairedSource},
        {5, 0x6400E640, Kind::PairedTeardown},
        {54, 0x61840001, Kind::PairedFormat},
        {56, 0x60080000, Kind::PairedPointer},
        {58, 0x600C0000, Kind::PairedFormat}},
       54,
       58},
      {"paired farther tile",
       paired.receivers[1],
       {{54, 0x61AC0001, Kind::PairedFormat},
        {56, 0x60080000, Kind::PairedPointer},
        {58, 0x600C0000, Kind::PairedFormat}},
       54,
       58},
      // One item: the format ends before the pointer is set.
      {"paired, 1 item, farther tile",
       paired_one.receivers[1],
       {{54, 0x61AC0001, Kind::PairedFormat},
        {55, 0x60040000, Kind::PairedFormat},
        {56, 0x60000000, Kind::PairedPointer}},
       54,
       55},
      // A SENDPICP sets both controls one cycle after it issues; their words
      // are rebuilt with delay field 0.
      {"SENDPICP",
       {kEntryWord, 0xF1200000, 0x16944000, 0x64000640, kEndWord},
       {{1, 0x640005A5, Kind::Source},
        {1, 0x60004000, Kind::Pointer},
        {11, 0x64000640, Kind::Teardown}},
       std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    const auto t = receive_row_timing(c.row, 0);
    ASSERT_TRUE(t.has_value()) << c.name << ": " << t.error();
    EXPECT_EQ(t->events, c.events) << c.name;
    EXPECT_EQ(t->format_start, c.format_start) << c.name;
    EXPECT_EQ(t->format_end, c.format_end) << c.name;
    // Read from a later entry, every cycle moves by the same amount.
    const auto shifted = receive_row_timing(c.row, 1000);
    ASSERT_TRUE(shifted.has_value());
    for (std::size_t i = 0; i < c.events.size(); ++i)
      EXPECT_EQ(shifted->events[i].cycle, c.events[i].cycle + 1000);
    EXPECT_EQ(shifted->end, t->end + 1000);
  }
  // A SENDPICP row: pointer 0x4000 words is byte address 0x10000.
  EXPECT_EQ(receive_row_timing(cases[4].row, 0)->pointer_address, 0x10000u);
  // Both checks pick the SENDPICP case by position, so a case inserted before it would make them
  // read another row. This row ends with its teardown at 11, unlike the planned rows, which run on
  // past their pointer.
  EXPECT_EQ(receive_row_timing(cases[4].row, 0)->end, 11u);
}

// Consecutive payload words form one span: the two sends of the second case take 243 - 143 = 100
// cycles after the delay. Base 7 moves all three results by seven. In the last case the sends with
// controls and the closing delay carry the row end to 23, while send_end stays at 5.
TEST(RowTiming, SenderRows) {
  struct Case {
    PlanRow row;
    std::uint32_t base;
    SenderRowTiming expected;
  };
  const Case cases[] = {
      // The pad delay after the payload counts toward the row end only.
      {{kEntryWord, 0x78800001, 0x40A00000, kEndWord}, 0, {0, 5, 6}},
      {{kEntryWord, 0x40A0008E, 0x7FE00001, 0x74600001, kEndWord}, 0, {143, 243, 243}},
      {{kEntryWord, 0x40A0008E, 0x7FE00001, 0x74600001, kEndWord}, 7, {150, 250, 250}},
      // Controls carried by the send continue it but are not payload words.
      {{kEntryWord, 0x78800001, 0x70981234, 0xF1200001, 0x16944000, 0x40A00002, kEndWord},
       0,
       {0, 5, 23}},
  };
  for (const auto& c : cases) {
    const auto t = sender_row_timing(c.row, c.base);
    ASSERT_TRUE(t.has_value()) << t.error();
    EXPECT_EQ(*t, c.expected);
  }
}

// Pins which rule refuses which row. A delay alone, or a send that carries a control, does not
// make a payload. Cycles that no longer fit in 32 bits are an error and do not wrap: a single send
// from base 0xFFFFFFFF is enough.
TEST(RowTiming, FailureTexts) {
  struct Case {
    bool sender;
    PlanRow row;
    std::uint32_t base;
    const char* text;
  };
  // The paired source and teardown used below are the ordinary words plus 0x2000, so 0x64000640
  // becomes 0x64002640.
  const std::uint32_t entry = kEntryWord, end = kEndWord;
  const std::uint32_t source = 0x64000005, teardown = 0x64000640, pointer = 0x60000100;
  const std::uint32_t format_start = 0x60040001, format_end = 0x60040000;
  // A paired source counts together with the source inside a SENDPICP, so having both is an error.
  // A format start, or a paired source or teardown, makes a row paired, and it then needs both
  // ends of the format. A format end alone does not, so that row is judged as an ordinary one and
  // fails for its missing source.
  const Case cases[] = {
      {true, {0, 0x78000001, end}, 0, "sender row entry"},
      {true, {entry, 0x78000001}, 0, "sender row return"},
      {true, {entry, end}, 0, "sender payload"},
      {true, {entry, 0x70981234, end}, 0, "sender payload"},
      {true, {entry, 0x40A00005, end}, 0, "sender payload"},
      {true, {entry, 0x78000001, end}, 0xFFFFFFFF, "sender event horizon overflow"},
      {false, {0x41800002, source, teardown, end}, 0, "receive row entry"},
      {false, {entry, source, teardown}, 0, "receive row return"},
      {false, {entry, 0x40A7FFFF, end}, 0xFFFFFFF0, "receive event horizon overflow"},
      {false, {entry, 0xF1200000, 0x16944000, end}, 0xFFFFFFFF, "receive event horizon overflow"},
      {false, {entry, source, source, teardown, end}, 0, "multiple receive sources"},
      {false, {entry, 0xF1200000, 0x00000100, 0x64002000, end}, 0, "multiple receive sources"},
      {false, {entry, source, teardown, teardown, end}, 0, "multiple receive teardowns"},
      {false, {entry, source, pointer, pointer, teardown, end}, 0, "multiple receive pointers"},
      {false,
       {entry, format_start, format_start, format_end, end},
       0,
       "multiple paired format starts"},
      {false, {entry, format_start, format_end, format_end, end}, 0, "multiple paired format ends"},
      {false, {entry, source, 0x60040003, teardown, end}, 0, "paired receive format value"},
      {false, {entry, format_start, pointer, end}, 0, "incomplete paired receive format"},
      {false, {entry, 0x64002005, pointer, end}, 0, "incomplete paired receive format"},
      {false, {entry, source, 0x64002640, pointer, end}, 0, "incomplete paired receive format"},
      {false, {entry, end}, 0, "incomplete ordinary receive mux"},
      {false, {entry, source, pointer, end}, 0, "incomplete ordinary receive mux"},
      {false, {entry, format_end, teardown, end}, 0, "incomplete ordinary receive mux"},
  };
  for (const auto& c : cases) {
    const auto error = c.sender ? sender_row_timing(c.row, c.base).error()
                                : receive_row_timing(c.row, c.base).error();
    EXPECT_EQ(error, schedule_error(c.text)) << c.text;
  }
  // A lone format end is kept on an ordinary row.
  const auto lone = receive_row_timing({entry, source, format_end, teardown, end}, 0);
  ASSERT_TRUE(lone.has_value());
  // The source is set at 1 and the format end one cycle later, at 2.
  EXPECT_EQ(lone->format_end, 2u);
  EXPECT_FALSE(lone->paired);
}

// Shows the order of checking and who owns the result. With two bad receivers the error belongs to
// the first, with its wrong entry word, and not to the row without controls behind it. Once the
// sender is broken too, its error wins, so the sender is timed before the receivers.
TEST(RowTiming, PrepareStopsAtTheFirstFailingRowAndOwnsItsPlan) {
  const PlanRow bad_entry{0, 0x64000000, 0x64000640, kEndWord};
  const PlanRow no_mux{kEntryWord, kEndWord};
  auto plan = *k410().multicast(0, std::vector<std::uint16_t>{2, 3}, 100, 0);
  auto broken = plan;
  broken.receivers = {plan.receivers[0], bad_entry, no_mux};
  const auto at_entry = broken.prepare();
  ASSERT_FALSE(at_entry.has_value());
  EXPECT_EQ(at_entry.error(), schedule_error("receive row entry"));
  broken.sender = PlanRow{kEntryWord, kEndWord};
  const auto at_payload = broken.prepare();
  ASSERT_FALSE(at_payload.has_value());
  EXPECT_EQ(at_payload.error(), schedule_error("sender payload"));

  // Declared outside the block so that it outlives the plan it came from. If the result only
  // referred to that plan, the checks after the block would read a dead object.
  std::optional<PreparedTransfer> prepared;
  {
    const MulticastPlan scoped = plan;
    prepared = *scoped.prepare();
  }
  EXPECT_EQ(prepared->plan.sender, plan.sender);
  EXPECT_EQ(prepared->receive_rows.size(), 2u);
}

}  // namespace

namespace {

// Lists on both sides of the inline capacity, refilled after a clear: a
// spilled list must give back every event in order, a shorter refill must
// not see the events of the longer list before it, and a list moved from
// is empty and usable again.
TEST(ReceiveEventList, KeepsOrderAcrossTheInlineCapacity) {
  // Sizes are taken relative to the inline capacity, so the test follows a change of that
  // constant.
  constexpr std::size_t n = ReceiveEventList::kInline;
  const auto event = [](std::size_t i) {
    return ReceiveEvent{static_cast<std::uint32_t>(i), 0x64000000u | static_cast<std::uint32_t>(i),
                        Kind::Source};
  };
  ReceiveEventList reused;
  // Long and short sizes alternate, so a spilled list has to shrink back: 3n is followed by an
  // empty list, and n + 1 by exactly n.
  for (const std::size_t size : {3 * n, std::size_t{0}, n + 1, n, std::size_t{1}, 2 * n}) {
    std::vector<ReceiveEvent> expected;
    // The offset 100 * size makes an event left over from an earlier round differ from the one
    // expected at the same index.
    for (std::size_t i = 0; i < size; ++i) expected.push_back(event(100 * size + i));
    reused.clear();
    for (const ReceiveEvent& e : expected) reused.push_back(e);
    ASSERT_EQ(reused.size(), size);
    EXPECT_TRUE(std::ranges::equal(reused, expected)) << size;
    const ReceiveEventList copy = reused;
    EXPECT_EQ(copy, reused) << size;
    EXPECT_EQ(ReceiveEventList(expected), reused) << size;
    // An empty list has no last event, and size - 1 would wrap.
    if (size > 0) {
      ReceiveEventList changed = copy;
      // Only the last event is altered, so equality has to compare to the very end, beyond the
      // inline part for the longer sizes.
      changed[size - 1].cycle += 1;
      EXPECT_NE(changed, reused) << size;
    }
    ReceiveEventList source = copy;
    const ReceiveEventList moved = std::move(source);
    EXPECT_EQ(moved, reused) << size;
    EXPECT_TRUE(source.empty()) << size;
    source.push_back(event(0));
    EXPECT_EQ(source, ReceiveEventList({event(0)})) << size;
  }
}

}  // namespace
