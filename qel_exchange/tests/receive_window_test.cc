/*
 * Checks how a receiver's timing row is shifted to an absolute cycle, turned into a receive
 * window, and related to the receive before it. The row builders give an unpaired and a paired
 * shape, and a case table varies the row, offset, payload length and previous receive. That table
 * is run against expected events and cycles, and again through a single reused window that has to
 * match a fresh one. The last two tests cover the link between receives: which older events a new
 * window replaces, and the record of one receive that later windows are judged against.
 */
#include "qel_exchange/receive_window.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qel_exchange {
namespace {

using K = ReceiveEventKind;

// The unpaired receiver row of a 3-item multicast from k410 tile 0 to tile 2:
// source at 1, teardown at 4, pointer at 55, end at 63, destination 0x50000.
ReceiveRowTiming unpaired_row(std::uint32_t pointer_address = 0x50000) {
  // The source, teardown and pointer cycles are held twice, in the event list and in the fields. A
  // case that moves one of them has to change both for the row to stay consistent.
  ReceiveRowTiming row;
  // The pointer word carries the address in 4-byte units, masked to 18 bits: 0x50000 >> 2 is
  // 0x14000, which gives 0x61914000, the word the hand-written event lists below use.
  row.events = {{1, 0x64000000, K::Source},
                {4, 0x64008640, K::Teardown},
                {55, 0x61900000 | ((pointer_address >> 2) & 0x3FFFF), K::Pointer}};
  row.source = 1;
  row.teardown = 4;
  row.pointer = 55;
  // The full byte address is kept beside the masked word, so a high address such as 0xFFFFFFF8 is
  // still exact here although its upper bits do not fit in the event.
  row.pointer_address = pointer_address;
  row.end = 63;
  return row;
}

// The paired receiver rows of a 4-item paired multicast from tile 0 to the
// pair (2, 3): the closer tile has a paired source and teardown, both have
// the format start at 54 (direction 1), the pointer at 56 and the format end
// at 58.
ReceiveRowTiming paired_row(bool closer) {
  // For the farther tile, source and teardown stay empty, so a window built from that row has to
  // take its start from the format start.
  ReceiveRowTiming row;
  if (closer) {
    row.events = {{1, 0x64002000, K::PairedSource}, {5, 0x6400E640, K::PairedTeardown}};
    row.source = 1;
    row.teardown = 5;
  }
  // These follow the optional source and teardown, so the format start is at index 2 for the
  // closer tile and at index 0 for the other. Tests that index into the events depend on this
  // order.
  row.events.push_back({54, 0x61840001, K::PairedFormat});
  row.events.push_back({56, 0x60080000, K::PairedPointer});
  row.events.push_back({58, 0x600C0000, K::PairedFormat});
  row.format_start = 54;
  row.format_end = 58;
  row.pointer = 56;
  // Zero is a real destination here, not a missing one; a row without a pointer has this field
  // empty instead.
  row.pointer_address = 0;
  row.end = 65;
  row.paired = true;
  return row;
}

// Reduces events to cycle and kind, keeping their order. Comparisons made through it therefore
// check placement and sorting, while control words need a check of their own.
std::vector<std::pair<std::uint32_t, K>> timed_kinds(std::span<const ReceiveEvent> events) {
  std::vector<std::pair<std::uint32_t, K>> out;
  for (const ReceiveEvent& e : events) out.emplace_back(e.cycle, e.kind);
  return out;
}

// Gives the bare text of a schedule error so that a case can state it as a plain string. An error
// of another kind falls back to its debug form, which then shows up in the failed comparison.
std::string error_text(const ExchangeError& e) {
  const auto* s = e.get_if<ExchangeError::Schedule>();
  return s ? std::string(s->text) : debug(e);
}

TEST(ReceiveRowTimingFromBase, MovesEveryCycleAndKeepsTheRest) {
  // The closer tile's row has each cycle field filled in, so a field that was not shifted would
  // show.
  const ReceiveRowTiming row = paired_row(true);
  const auto shifted = receive_row_timing_from_base(row, 1000);
  ASSERT_TRUE(shifted.has_value());
  EXPECT_EQ(timed_kinds(shifted->events),
            (std::vector<std::pair<std::uint32_t, K>>{{1001, K::PairedSource},
                                                      {1005, K::PairedTeardown},
                                                      {1054, K::PairedFormat},
                                                      {1056, K::PairedPointer},
                                                      {1058, K::PairedFormat}}));
  // Index 2 is the format start. The base is added to cycles only, so the control word has to come
  // through unchanged, as do the address and the paired flag below.
  EXPECT_EQ(shifted->events[2].control_word, 0x61840001u);
  EXPECT_EQ(shifted->source, 1001u);
  EXPECT_EQ(shifted->teardown, 1005u);
  EXPECT_EQ(shifted->format_start, 1054u);
  EXPECT_EQ(shifted->format_end, 1058u);
  EXPECT_EQ(shifted->pointer, 1056u);
  EXPECT_EQ(shifted->pointer_address, 0u);
  EXPECT_EQ(shifted->end, 1065u);
  EXPECT_TRUE(shifted->paired);

  // Only the end leaves u32: still an overflow.
  ReceiveRowTiming bare;
  bare.end = 1;
  const auto overflow = receive_row_timing_from_base(bare, 0xFFFFFFFF);
  ASSERT_FALSE(overflow.has_value());
  EXPECT_EQ(overflow.error(), schedule_error("receive offset overflow"));
  // Zero plus 0xFFFFFFFF is exactly the largest u32 value, so the limit itself is still accepted.
  bare.end = 0;
  EXPECT_TRUE(receive_row_timing_from_base(bare, 0xFFFFFFFF).has_value());
}

TEST(ScheduledReceiveWindow, PlacesAnUnpairedRow) {
  // The row's cycles move by 100, then the payload of 3 sets the derived ones: the teardown is 101
  // + 3 = 104 and the payload ends at 155 + 3 = 158. The window's end is the row's own, 63 + 100 =
  // 163, because it lies beyond both.
  const auto w = scheduled_receive_window(unpaired_row(), 100, 3, std::nullopt);
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(timed_kinds(w->events), (std::vector<std::pair<std::uint32_t, K>>{
                                        {101, K::Source}, {104, K::Teardown}, {155, K::Pointer}}));
  EXPECT_EQ(w->pointer_address, 0x50000u);
  EXPECT_EQ(w->start, 101u);
  EXPECT_EQ(w->teardown, 104u);
  EXPECT_EQ(w->pointer, 155u);
  EXPECT_EQ(w->payload_end, 158u);
  EXPECT_EQ(w->end, 163u);
  EXPECT_FALSE(w->continues_format);
}

// One call of the window builder with its expected result. The expectations after the error have
// defaults, so a failing case can stop at its error text.
struct WindowCase {
  std::string name;
  ReceiveRowTiming row;
  std::uint32_t offset;
  std::uint32_t payload;
  // The receive that came before this one, or empty for a first receive. It decides whether a
  // pointer or a format start can be dropped.
  std::optional<LastReceiveState> last;
  std::string error;  // empty: the window builds
  std::vector<std::pair<std::uint32_t, K>> events = {};
  std::uint32_t start = 0;
  // The expected teardown field is the window's start plus the payload, even where the paired
  // teardown event sits at another cycle or the row has no teardown event.
  std::uint32_t teardown = 0;
  // The expected end is the latest of three cycles: the shifted row end, the pointer plus the
  // payload, and the teardown.
  std::uint32_t end = 0;
  bool continues_format = false;
};

// A previous unpaired receive with no format. Its next address is where its data stopped, and a
// following unpaired receive to that same address needs no new pointer.
LastReceiveState unpaired_last(std::optional<std::uint32_t> next_address) {
  LastReceiveState last;
  last.next_address = next_address;
  last.teardown = 90;
  last.payload_end = 95;
  return last;
}

// A previous paired receive. The format and its end cycle are the two values a following paired
// row has to match to continue the format, so the cases vary just those.
LastReceiveState paired_last(std::uint32_t format, std::uint32_t format_end) {
  LastReceiveState last;
  last.format = format;
  last.format_end = format_end;
  last.next_address = 0x100;
  last.teardown = 20;
  last.payload_end = 40;
  last.paired = true;
  return last;
}

// Replaces the events and leaves the cycle fields as they were. A caller that moves the source,
// teardown or pointer must also set the matching field.
ReceiveRowTiming with_events(ReceiveRowTiming row, std::vector<ReceiveEvent> events) {
  row.events = std::move(events);
  return row;
}

std::vector<WindowCase> window_cases() {
  std::vector<WindowCase> cases;
  // The start of a window is its source, or the format start without one.
  cases.push_back({"paired row with a source starts at the source",
                   paired_row(true),
                   10,
                   4,
                   std::nullopt,
                   "",
                   {{11, K::PairedSource},
                    {15, K::PairedTeardown},
                    {64, K::PairedFormat},
                    {66, K::PairedPointer},
                    {68, K::PairedFormat}},
                   11,
                   15,
                   75});
  // With offset 10 the format start 54 becomes the window start 64. The teardown field is then 64
  // + 4 = 68, although no teardown event exists in this row.
  cases.push_back({"paired row without a source starts at the format start",
                   paired_row(false),
                   10,
                   4,
                   std::nullopt,
                   "",
                   {{64, K::PairedFormat}, {66, K::PairedPointer}, {68, K::PairedFormat}},
                   64,
                   68,
                   75});
  // A Teardown follows the payload wherever the row put it; a PairedTeardown
  // stays where the row put it.
  {
    // The row puts its teardown at 40 in both places, yet the result has it at 1 + 3 = 4: the
    // payload length decides, not the row.
    ReceiveRowTiming row = unpaired_row();
    row.events[1].cycle = 40;
    row.teardown = 40;
    cases.push_back({"teardown moved to start plus payload",
                     row,
                     0,
                     3,
                     std::nullopt,
                     "",
                     {{1, K::Source}, {4, K::Teardown}, {55, K::Pointer}},
                     1,
                     4,
                     63});
  }
  // A payload of 10 separates the two teardowns: the event stays at cycle 5 while the field
  // becomes 1 + 10 = 11. The end is 66, from the pointer at 56 plus 10, which passes the row's end
  // of 65.
  cases.push_back({"paired teardown keeps its cycle",
                   paired_row(true),
                   0,
                   10,
                   std::nullopt,
                   "",
                   {{1, K::PairedSource},
                    {5, K::PairedTeardown},
                    {54, K::PairedFormat},
                    {56, K::PairedPointer},
                    {58, K::PairedFormat}},
                   1,
                   11,
                   66});
  // A moved teardown is sorted in among the other events.
  cases.push_back({"teardown moved past the pointer",
                   unpaired_row(),
                   0,
                   60,
                   std::nullopt,
                   "",
                   {{1, K::Source}, {55, K::Pointer}, {61, K::Teardown}},
                   1,
                   61,
                   115});
  {
    // A pointer set before the source: the teardown is the window's last
    // cycle.
    ReceiveRowTiming row = with_events(
        unpaired_row(),
        {{0, 0x61914000, K::Pointer}, {1, 0x64000000, K::Source}, {4, 0x64008640, K::Teardown}});
    // With the pointer at 0 and the row ending at 10, the payload ends at 0 + 20 = 20. The
    // teardown at 1 + 20 = 21 is later than both and so sets the window's end.
    row.pointer = 0;
    row.end = 10;
    cases.push_back({"teardown ends the window",
                     row,
                     0,
                     20,
                     std::nullopt,
                     "",
                     {{0, K::Pointer}, {1, K::Source}, {21, K::Teardown}},
                     1,
                     21,
                     21});
  }
  // An unpaired receive behind the previous unpaired one keeps writing there.
  cases.push_back({"same address drops the pointer",
                   unpaired_row(0x50000),
                   100,
                   3,
                   unpaired_last(0x50000),
                   "",
                   {{101, K::Source}, {104, K::Teardown}},
                   101,
                   104,
                   163});
  // One word past the previous receive's next address is enough to need a pointer again; the match
  // has to be exact.
  cases.push_back({"other address keeps the pointer",
                   unpaired_row(0x50004),
                   100,
                   3,
                   unpaired_last(0x50000),
                   "",
                   {{101, K::Source}, {104, K::Teardown}, {155, K::Pointer}},
                   101,
                   104,
                   163});
  {
    // The address matches, so the previous receive being paired is the sole reason the pointer
    // stays.
    LastReceiveState last = unpaired_last(0x50000);
    last.paired = true;
    cases.push_back({"after a paired receive the pointer stays",
                     unpaired_row(0x50000),
                     100,
                     3,
                     last,
                     "",
                     {{101, K::Source}, {104, K::Teardown}, {155, K::Pointer}},
                     101,
                     104,
                     163});
  }
  // Paired format continuation: same direction, format start at the previous
  // format end.
  cases.push_back({"continued format drops the format start",
                   paired_row(false),
                   10,
                   4,
                   paired_last(1, 64),
                   "",
                   {{66, K::PairedPointer}, {68, K::PairedFormat}},
                   64,
                   68,
                   75,
                   true});
  // The previous format ends at 63 and this one starts at 64. Being adjacent is not enough: the
  // format start is dropped only when both cycles are equal, as in the case above, where the
  // window still starts at 64 without that event.
  cases.push_back({"format start one cycle after the previous end",
                   paired_row(false),
                   10,
                   4,
                   paired_last(1, 63),
                   "",
                   {{64, K::PairedFormat}, {66, K::PairedPointer}, {68, K::PairedFormat}},
                   64,
                   68,
                   75});
  // The cycles match at 64 but the previous direction is 2 and this row's is 1, so the format has
  // to be set anew.
  cases.push_back({"format in the other direction",
                   paired_row(false),
                   10,
                   4,
                   paired_last(2, 64),
                   "",
                   {{64, K::PairedFormat}, {66, K::PairedPointer}, {68, K::PairedFormat}},
                   64,
                   68,
                   75});
  // The simultaneous-control rule on the window's own events.
  {
    // A source and a pointer may share a cycle. The fields are moved along with the events, so the
    // payload of 3 puts the teardown at 55 + 3 = 58.
    ReceiveRowTiming row = with_events(
        unpaired_row(),
        {{55, 0x64000000, K::Source}, {55, 0x61914000, K::Pointer}, {60, 0x64000640, K::Teardown}});
    row.source = 55;
    row.teardown = 60;
    cases.push_back({"pointer with source at one cycle",
                     row,
                     0,
                     3,
                     std::nullopt,
                     "",
                     {{55, K::Source}, {55, K::Pointer}, {58, K::Teardown}},
                     55,
                     58,
                     63});
  }
  // The row has no clash of its own; the payload of 54 moves the teardown to 1 + 54 = 55, onto the
  // pointer. That pair is allowed, and the end becomes 55 + 54 = 109.
  cases.push_back({"teardown moved onto the pointer",
                   unpaired_row(),
                   0,
                   54,
                   std::nullopt,
                   "",
                   {{1, K::Source}, {55, K::Teardown}, {55, K::Pointer}},
                   1,
                   55,
                   109});
  // A plain source may share the pointer's cycle, but a paired source may not, so the rule depends
  // on the kinds and not just on the number of events.
  cases.push_back({"pointer with paired source at one cycle",
                   with_events(unpaired_row(), {{1, 0x64000000, K::Source},
                                                {4, 0x64008640, K::Teardown},
                                                {55, 0x61914000, K::Pointer},
                                                {55, 0x64002000, K::PairedSource}}),
                   0, 3, std::nullopt, "incompatible simultaneous receive controls"});
  // Two pointers clash even though there are only two events at the cycle.
  cases.push_back({"two pointers at one cycle",
                   with_events(unpaired_row(), {{1, 0x64000000, K::Source},
                                                {4, 0x64008640, K::Teardown},
                                                {55, 0x61914000, K::Pointer},
                                                {55, 0x61914004, K::Pointer}}),
                   0, 3, std::nullopt, "incompatible simultaneous receive controls"});
  // The row has just a pointer and a source at 55, which is allowed. The payload of 54 brings the
  // teardown there as the third control, so the check has to see the events after the teardown has
  // moved.
  cases.push_back({"three controls at one cycle",
                   with_events(unpaired_row(), {{1, 0x64000000, K::Source},
                                                {4, 0x64008640, K::Teardown},
                                                {55, 0x61914000, K::Pointer},
                                                {55, 0x64000007, K::Source}}),
                   0, 54, std::nullopt, "incompatible simultaneous receive controls"});
  // Failures, in the order the window meets them.
  cases.push_back(
      {"largest offset", unpaired_row(), 0xFFFFFFFF, 3, std::nullopt, "receive offset overflow"});
  // This offset puts the row's end at exactly 0xFFFFFFFF, so shifting succeeds, and the source at
  // 0xFFFFFFC1 plus 0x20 still fits. The pointer at 0xFFFFFFF7 plus 0x20 does not, which isolates
  // the payload error.
  cases.push_back({"payload passes the top of u32 at the pointer", unpaired_row(), 0xFFFFFFFF - 63,
                   0x20, std::nullopt, "receive payload timing overflow"});
  // Both 1 + 0xFFFFFFFF and 55 + 0xFFFFFFFF leave u32. The source error is the one expected, which
  // fixes the order of the two checks.
  cases.push_back({"payload passes the top of u32 at the source", unpaired_row(), 0, 0xFFFFFFFF,
                   std::nullopt, "receive source timing overflow"});
  {
    ReceiveRowTiming row = unpaired_row();
    // The source event is still in the list; only the field is cleared. The start therefore has to
    // come from the fields and not from a search of the events.
    row.source.reset();
    cases.push_back(
        {"no source and no format start", row, 0, 3, std::nullopt, "receive source timing"});
  }
  {
    ReceiveRowTiming row = unpaired_row();
    // The pointer cycle and its address are cleared together, since they describe the same event.
    row.pointer.reset();
    row.pointer_address.reset();
    cases.push_back({"no pointer", row, 0, 3, std::nullopt, "receive pointer event"});
  }
  return cases;
}

TEST(ScheduledReceiveWindow, EdgeCases) {
  for (const WindowCase& c : window_cases()) {
    // Puts the case name into any failure message, as the checks below are shared by the whole
    // table.
    SCOPED_TRACE(c.name);
    const auto w = scheduled_receive_window(c.row, c.offset, c.payload, c.last);
    if (!c.error.empty()) {
      // A failing case has no window to compare, so the loop moves on once the text matches. The
      // assertion comes first because reading the error needs a result that holds one.
      ASSERT_FALSE(w.has_value());
      EXPECT_EQ(error_text(w.error()), c.error);
      continue;
    }
    ASSERT_TRUE(w.has_value()) << error_text(w.error());
    EXPECT_EQ(timed_kinds(w->events), c.events);
    EXPECT_EQ(w->start, c.start);
    EXPECT_EQ(w->teardown, c.teardown);
    EXPECT_EQ(w->end, c.end);
    EXPECT_EQ(w->continues_format, c.continues_format);
  }
}

// One window reused through every case, forwards and backwards, ends each
// successful call equal to the window built afresh: nothing of an earlier
// window (events, a continued format, a pointer address) stays behind.
TEST(ScheduledReceiveWindow, ReusedWindowEqualsAFreshOne) {
  const std::vector<WindowCase> cases = window_cases();
  // Declared outside both loops so that each call finds whatever the call before it left,
  // including calls that failed.
  ScheduledReceiverWindow reused;
  for (int pass = 0; pass < 2; ++pass) {
    for (std::size_t i = 0; i < cases.size(); ++i) {
      // The second pass runs backwards, so neighbouring cases meet in both orders. For example, a
      // continued format is followed by a plain one in one pass and preceded by it in the other.
      const WindowCase& c = cases[pass == 0 ? i : cases.size() - 1 - i];
      SCOPED_TRACE(c.name);
      const auto fresh = scheduled_receive_window(c.row, c.offset, c.payload, c.last);
      const auto built = scheduled_receive_window_into(c.row, c.offset, c.payload, c.last, reused);
      ASSERT_EQ(built.has_value(), fresh.has_value());
      // After a failure only the errors are compared; the contents of the reused window are not
      // checked until the next successful call.
      if (fresh) {
        EXPECT_EQ(reused, *fresh);
      } else {
        ASSERT_FALSE(built.has_value());
        EXPECT_EQ(built.error(), fresh.error());
      }
    }
  }
}

TEST(WindowSupersedes, Rules) {
  // The row tells the rules whether the new receive is paired; the window and the previous receive
  // supply the cycles and the format state.
  const ReceiveRowTiming unpaired = unpaired_row();
  const ReceiveRowTiming paired = paired_row(true);
  ScheduledReceiverWindow at_teardown;  // starts where the previous receive tore down
  at_teardown.start = 90;
  ScheduledReceiverWindow later = at_teardown;
  later.start = 91;
  ScheduledReceiverWindow continuing;
  // The start equals the previous paired teardown at 20, and the window below differs only in its
  // flag. A changed result between the two therefore comes from the continued format.
  continuing.start = 20;
  continuing.continues_format = true;
  ScheduledReceiverWindow paired_plain = continuing;
  paired_plain.continues_format = false;

  const LastReceiveState last_unpaired = unpaired_last(0x50000);  // teardown 90
  const LastReceiveState last_paired = paired_last(1, 64);        // teardown 20, format end 64

  // The window and row are pointers to the locals above, which outlive the table. The event is one
  // already scheduled, and the flag says whether the new window replaces it.
  struct Case {
    std::string name;
    const ScheduledReceiverWindow* w;
    const ReceiveRowTiming* r;
    std::optional<LastReceiveState> last;
    ReceiveEvent x;
    bool superseded;
  };
  // An unpaired window replaces the old teardown only if the event, the previous teardown and the
  // new start share one cycle, here 90. Under a continued format, the old paired teardown at 20
  // and the old format end at 64 are replaced instead. Most negative cases change one condition of
  // a positive one.
  const Case cases[] = {
      {"old teardown at the new start",
       &at_teardown,
       &unpaired,
       last_unpaired,
       {90, 0x64000640, K::Teardown},
       true},
      {"teardown at another cycle",
       &at_teardown,
       &unpaired,
       last_unpaired,
       {91, 0x64000640, K::Teardown},
       false},
      {"window starting later",
       &later,
       &unpaired,
       last_unpaired,
       {90, 0x64000640, K::Teardown},
       false},
      {"source at the old teardown",
       &at_teardown,
       &unpaired,
       last_unpaired,
       {90, 0x64000001, K::Source},
       false},
      {"paired row after an unpaired receive",
       &at_teardown,
       &paired,
       last_unpaired,
       {90, 0x64000640, K::Teardown},
       false},
      {"no last receive",
       &at_teardown,
       &unpaired,
       std::nullopt,
       {90, 0x64000640, K::Teardown},
       false},
      {"paired teardown under a continued format",
       &continuing,
       &paired,
       last_paired,
       {20, 0x64002640, K::PairedTeardown},
       true},
      {"paired teardown without a continued format",
       &paired_plain,
       &paired,
       last_paired,
       {20, 0x64002640, K::PairedTeardown},
       false},
      {"plain teardown between paired receives",
       &continuing,
       &paired,
       last_paired,
       {20, 0x64000640, K::Teardown},
       false},
      {"format end under a continued format",
       &continuing,
       &paired,
       last_paired,
       {64, 0x60040000, K::PairedFormat},
       true},
      {"format event at another cycle",
       &continuing,
       &paired,
       last_paired,
       {65, 0x60040000, K::PairedFormat},
       false},
      {"format end without a continued format",
       &paired_plain,
       &paired,
       last_paired,
       {64, 0x60040000, K::PairedFormat},
       false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(window_supersedes(*c.w, *c.r, c.last, c.x), c.superseded) << c.name;
  }
}

TEST(LastReceiveRecord, RecordsTheReceive) {
  {
    const ReceiveRowTiming row = unpaired_row();
    const auto w = scheduled_receive_window(row, 100, 3, std::nullopt);
    ASSERT_TRUE(w.has_value());
    const auto last = last_receive_record(*w, row, 100, 3);
    ASSERT_TRUE(last.has_value());
    LastReceiveState expected;
    // Three items of 4 bytes: 0x50000 + 3 * 4 = 0x5000C. The next unpaired receive compares its
    // pointer address with this value.
    expected.next_address = 0x5000C;
    expected.teardown = 104;
    expected.payload_end = 158;
    EXPECT_EQ(*last, expected);
  }
  {
    ReceiveRowTiming row = paired_row(true);
    // A non-zero address makes the advance visible as an addition to the row's address.
    row.pointer_address = 0x1000;
    const auto w = scheduled_receive_window(row, 10, 4, std::nullopt);
    ASSERT_TRUE(w.has_value());
    const auto last = last_receive_record(*w, row, 10, 4);
    ASSERT_TRUE(last.has_value());
    LastReceiveState expected;
    expected.format = 1;
    // The row's format end 58 plus the offset 10. A following paired row continues the format only
    // if its shifted format start lands on this cycle.
    expected.format_end = 68;
    expected.next_address = 0x1020;  // 4 pairs of 8 bytes
    expected.teardown = 15;
    expected.payload_end = 70;
    expected.paired = true;
    EXPECT_EQ(*last, expected);

    // The format is the one at the format start; without it there is none.
    row.events[2].cycle = 55;
    // Only the row was changed, not the window, so the format has to come from the row's events.
    // The format start field still says 54, and no event is left at that cycle.
    EXPECT_EQ(last_receive_record(*w, row, 10, 4)->format, std::nullopt);
  }
  {
    // Two items need 0xFFFFFFF8 + 8, which is one past the largest u32 value. Building the window
    // does not fail on this; the error comes when the next address is recorded.
    const ReceiveRowTiming row = unpaired_row(0xFFFFFFF8);
    const auto w = scheduled_receive_window(row, 0, 2, std::nullopt);
    ASSERT_TRUE(w.has_value());
    const auto past = last_receive_record(*w, row, 0, 2);
    ASSERT_FALSE(past.has_value());
    EXPECT_EQ(past.error(), schedule_error("receive address overflow"));
    // With one item the next address is 0xFFFFFFF8 + 4 = 0xFFFFFFFC and fits. The window was built
    // for two items, so the address follows the payload passed in here.
    EXPECT_EQ(last_receive_record(*w, row, 0, 1)->next_address, 0xFFFFFFFCu);
  }
}

}  // namespace
}  // namespace qel_exchange
