/*
 * Checks the encoder that turns sender rows, receive controls and a horizon into program words,
 * and the checkpoints from which a later run can continue. Plain encodings come first, as worked
 * programs and as failures with their texts. The resume tests then take an earlier result as base,
 * a schedule, and the number of leading rows and events the two share, and demand what a fresh
 * encoding gives. A failure counts as a result here: a resumed run has to fail with the same
 * error. Rows and events are given in cycle order unless a case tests that order.
 */
#include "qel_exchange/encoding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace qel_exchange::encoding {
namespace {

using Words = std::vector<std::uint32_t>;

constexpr auto kSource = ReceiveEventKind::Source;
constexpr auto kTeardown = ReceiveEventKind::Teardown;
constexpr auto kPointer = ReceiveEventKind::Pointer;
constexpr auto kPairedFormat = ReceiveEventKind::PairedFormat;

// The sender row of the worked examples: 64 + 36 = 100 items from address
// field 0x10 with send control 1.
constexpr std::array<std::uint32_t, 9> kRowWords = {
    0x41800003, 0x7FE00081, 0x74600001, 0x43A00000, 0, 0, 0, 0, 0};

// Plain vectors of what the encoder reads. encode builds new chunked lists from them on each call,
// so a test can edit a schedule freely between two calls.
struct Schedule {
  std::vector<ScheduledSenderRow> rows;
  std::vector<ReceiveEvent> events;
  std::uint32_t horizon = 0;
};

template <typename T>
Chunked<T> chunked(const std::vector<T>& values) {
  Chunked<T> list;
  for (const T& v : values) list.push(v);
  return list;
}

// Flattens a chunked list, so comparisons look at the values and not at how they are spread over
// chunks.
template <typename T>
std::vector<T> to_vector(const Chunked<T>& list) {
  return {list.begin(), list.end()};
}

// Without a base the whole program is encoded anew.
std::expected<EncodedSchedule, ExchangeError> encode(const Schedule& s,
                                                     std::optional<EncodingBase> base = {}) {
  return build_scheduled_program(chunked(s.rows), chunked(s.events), s.horizon, base);
}

// Gives the tables below their argument order: the limit, then how many rows, events and words are
// done, then the cycle reached.
Checkpoint cp(std::optional<std::uint32_t> limit, std::uint64_t rows, std::uint64_t events,
              std::uint64_t words, std::uint32_t cycle) {
  return Checkpoint{limit, rows, events, words, cycle};
}

// 100 items in 100 cycles, with 110 exclusive. The items of the send words have to add up to
// exactly this length.
const ScheduledSenderRow kRow{kRowWords, 10, 110};

// The counts share two words; each reads back as written, alone and beside
// the largest values of the others, and a limit of 0 is not an absent one.
TEST(Encoding, CheckpointsKeepEveryFieldApart) {
  // 0x2AAAAAAAAAA and 0x15555555555 have opposite bits throughout, so fields that overlap or sit
  // one bit off read back wrong. A maximum next to zeros shows bits spilling into a neighbour, and
  // the single bits of the last case show one that gets lost.
  constexpr std::uint64_t kTop = Checkpoint::kCountLimit;
  struct Fields {
    std::optional<std::uint32_t> limit;
    std::uint64_t rows, events, words;
    std::uint32_t cycle;
  };
  const Fields cases[] = {
      {std::nullopt, 0, 0, 0, 0},
      {0, 0, 0, 0, 0},
      {0xFFFFFFFF, kTop, 0, 0, 0xFFFFFFFF},
      {std::nullopt, 0, kTop, 0, 1},
      {7, 0, 0, kTop, 2},
      {std::nullopt, kTop, kTop, kTop, 3},
      {1, 0x2AAAAAAAAAA, 0x15555555555, 0x3FFFFFFFFFE, 4},
      {std::nullopt, 1, std::uint64_t{1} << 22, std::uint64_t{1} << 41, 5},
  };
  for (const Fields& f : cases) {
    const Checkpoint c = cp(f.limit, f.rows, f.events, f.words, f.cycle);
    EXPECT_EQ(c.limit(), f.limit);
    EXPECT_EQ(c.sender_rows(), f.rows);
    EXPECT_EQ(c.receive_events(), f.events);
    EXPECT_EQ(c.words(), f.words);
    EXPECT_EQ(c.cycle(), f.cycle);
  }
  // The counts and the cycle are equal here; equality has to tell a limit of 0 from no limit as
  // well.
  EXPECT_NE(cp(0, 1, 2, 3, 4), cp(std::nullopt, 1, 2, 3, 4));
  EXPECT_EQ(cp(9, 1, 2, 3, 4), cp(9, 1, 2, 3, 4));
}

TEST(Encoding, WorkedPrograms) {
  // A checkpoint counts words up to the end of its record, before the wait that follows, and has a
  // limit where the record is a pair outside a row. With a pair at 1 and a control at 11, the
  // control word must start at 10, so the SENDPICP is cut to 10 cycles and the limit is 10. With
  // nothing behind the pair the horizon, 100, is the limit, and the SENDPICP stops after 64
  // cycles.
  struct Case {
    const char* name;
    Schedule schedule;
    Words words;
    std::vector<Checkpoint> checkpoints;
  };
  // A control takes effect when its own word ends. For the source at 5000 the XPIC word covers
  // 4096 cycles, so a wait of 904 goes first; for the pointer at 200 the PIC word covers 128 after
  // a wait of 72. A pair takes effect one cycle after its SENDPICP starts, so the pair at 0x80001
  // starts at 0x80000. One delay word could wait that long, but the SENDPICP would then land on
  // odd index 1, so the wait is split into 0x7FFFF and 1.
  const Case cases[] = {
      {"empty", {{}, {}, 5}, {0x40A00004, 0x43A00000}, {}},
      {"xpic source brought within its window",
       {{}, {{5000, 0x64000007, kSource}}, 6000},
       {0x40A00387, 0x67FFC007, 0x40A003E7, 0x43A00000},
       {cp(std::nullopt, 0, 1, 2, 5000)}},
      {"pic pointer brought within its window",
       {{}, {{200, 0x60000123, kPointer}}, 200},
       {0x40A00047, 0x63F80123, 0x43A00000},
       {cp(std::nullopt, 0, 1, 2, 200)}},
      {"pair at cycle 1",
       {{}, {{1, 0x64000007, kSource}, {1, 0x60000100, kPointer}}, 100},
       {0xF7E00000, 0x001C0100, 0x40A00023, 0x43A00000},
       {cp(100, 0, 2, 2, 64)}},
      {"one delay word aligns the SENDPICP",
       {{},
        {{3, 0x64000640, kTeardown}, {20, 0x64000007, kSource}, {20, 0x60000100, kPointer}},
        100},
       {0x64008640, 0x40A0000F, 0xF7E00000, 0x001C0100, 0x40A00010, 0x43A00000},
       {cp(std::nullopt, 0, 1, 1, 3), cp(100, 0, 3, 4, 83)}},
      {"pair cut short by the next event",
       {{}, {{1, 0x64000007, kSource}, {1, 0x60000100, kPointer}, {11, 0x64000640, kTeardown}}, 20},
       {0xF1200000, 0x001C0100, 0x64000640, 0x40A00008, 0x43A00000},
       {cp(10, 0, 2, 2, 10), cp(std::nullopt, 0, 3, 3, 11)}},
      {"long wait before a pair, one extra delay word for an even index",
       {{}, {{0x80001, 0x64000007, kSource}, {0x80001, 0x60000100, kPointer}}, 0x80001},
       {0x40A7FFFE, 0x40A00000, 0xF0000000, 0x001C0100, 0x43A00000},
       {cp(0x80001, 0, 2, 4, 0x80001)}},
      {"long wait before a pair, two whole delay words",
       {{}, {{0x80002, 0x64000007, kSource}, {0x80002, 0x60000100, kPointer}}, 0x80002},
       {0x40A7FFFF, 0x40A00000, 0xF0000000, 0x001C0100, 0x43A00000},
       {cp(0x80002, 0, 2, 4, 0x80002)}},
      {"sender row",
       {{kRow}, {}, 120},
       {0x40A00009, 0x7FE00081, 0x74600001, 0x40A00009, 0x43A00000},
       {cp(std::nullopt, 1, 0, 3, 110)}},
      {"sender row with controls inside (look-ahead)",
       {{kRow},
        {{50, 0x64000640, kTeardown}, {80, 0x64000009, kSource}, {80, 0x60000200, kPointer}},
        120},
       {0x40A00009, 0x7CC00081, 0x73900640, 0x70000001, 0xF3C002A9, 0x00240200, 0x40A00009,
        0x43A00000},
       {cp(std::nullopt, 1, 3, 6, 110)}},
      {"sender row split for an even SENDPICP index",
       {{{kRowWords, 0, 100}}, {{50, 0x64000009, kSource}, {50, 0x60000200, kPointer}}, 100},
       {0x78000081, 0x75E00001, 0xF6400209, 0x00240200, 0x43A00000},
       {cp(std::nullopt, 1, 2, 4, 100)}},
      {"events before, inside and after a row",
       {{kRow},
        {{4, 0x64000007, kSource}, {60, 0x60000300, kPointer}, {115, 0x64000640, kTeardown}},
        130},
       {0x6400C007, 0x40A00005, 0x7E000081, 0x76580300, 0x64010640, 0x40A0000E, 0x43A00000},
       {cp(std::nullopt, 0, 1, 1, 4), cp(std::nullopt, 1, 2, 4, 110),
        cp(std::nullopt, 1, 3, 5, 115)}},
  };
  // Checkpoints are compared along with the words, because a wrong checkpoint leaves this program
  // intact and shows up later, when a run resumes from it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = encode(c.schedule);
    ASSERT_TRUE(result.has_value()) << debug(result.error());
    EXPECT_EQ(to_vector(result->words), c.words);
    EXPECT_EQ(to_vector(result->checkpoints), c.checkpoints);
  }
}

// Builds the nine words of a row: the leading word, the sends, the closing word and zeros behind
// it. Two places are taken, so at most seven sends fit.
std::array<std::uint32_t, 9> row_words(std::initializer_list<std::uint32_t> sends) {
  std::array<std::uint32_t, 9> words{};
  std::size_t i = 0;
  words[i++] = 0x41800003;
  for (std::uint32_t w : sends) words[i++] = w;
  words[i] = 0x43A00000;
  return words;
}

TEST(Encoding, ScheduleFailures) {
  struct Case {
    const char* name;
    Schedule schedule;
    std::string_view text;
  };
  // A pair that is valid by itself. Its SENDPICP starts at cycle 4, so a horizon of 3 lies before
  // the start and a horizon of 4 leaves it no cycles.
  const ReceiveEvent source5{5, 0x64000007, kSource};
  const ReceiveEvent pointer5{5, 0x60000100, kPointer};
  // In the alignment cases the SENDPICP would get an odd word index and there is nothing to split
  // in front of it: a pair at 2 starts at 1, and the single waiting cycle cannot become two words.
  // A single item inside a row is no different. In the operand case the address 0x3FFF0 plus the
  // 39 items sent before the pair gives 0x40017. The control at 11 would have to start at 10,
  // together with the row's first send word, which cannot carry one.
  const Case cases[] = {
      {"three controls in one cycle",
       {{}, {source5, pointer5, {5, 0x64000640, kTeardown}}, 10},
       "incompatible simultaneous receive controls"},
      {"two sources in one cycle",
       {{}, {source5, {5, 0x64000008, kSource}}, 10},
       "incompatible simultaneous receive controls"},
      {"events out of order",
       {{}, {{10, 0x64000007, kSource}, source5}, 20},
       "receive event order"},
      {"not a control word", {{}, {{5, 0x12345678, kSource}}, 10}, "receive timed event"},
      {"pair at phase entry",
       {{}, {{0, 0x64000007, kSource}, {0, 0x60000100, kPointer}}, 10},
       "receive control at phase entry"},
      {"event after the horizon", {{}, {{200, 0x64000007, kSource}}, 100}, "plan delay order"},
      {"pair one cycle ahead at an even index",
       {{}, {{2, 0x64000007, kSource}, {2, 0x60000100, kPointer}}, 10},
       "SENDPICP instruction alignment"},
      {"pair right after a control at an odd index",
       {{}, {{3, 0x64000007, kSource}, {4, 0x64000640, kTeardown}, {4, 0x60000100, kPointer}}, 10},
       "SENDPICP instruction alignment"},
      {"pair whose bound is before its issue",
       {{}, {source5, pointer5}, 3},
       "receive control order"},
      {"pair whose bound is its issue cycle",
       {{}, {source5, pointer5}, 4},
       "empty SENDPICP interval"},
      {"two initial sends",
       {{{row_words({0x7FE00081, 0x7FE00081}), 10, 138}}, {}, 200},
       "multiple initial sends"},
      {"no initial send", {{{row_words({0x74600001}), 10, 46}}, {}, 200}, "sender payload"},
      {"control after the payload ends",
       {{{kRowWords, 10, 200}}, {{150, 0x64000640, kTeardown}}, 300},
       "send control beyond payload"},
      {"SENDPICP address field too large",
       {{{row_words({0x7FFFFF81, 0x74600001}), 10, 110}},
        {{50, 0x64000009, kSource}, {50, 0x60000200, kPointer}},
        200},
       "SENDPICP operand"},
      {"payload not ending at the row end",
       {{{kRowWords, 10, 120}}, {}, 200},
       "sender payload horizon"},
      {"control on the first send word",
       {{kRow}, {{11, 0x64000640, kTeardown}}, 200},
       "unencodable initial send control"},
      {"pair right after a one-cycle control in a row",
       {{kRow},
        {{50, 0x64000640, kTeardown}, {51, 0x64000009, kSource}, {51, 0x60000200, kPointer}},
        200},
       "SENDPICP instruction alignment"},
      {"pair needing a split of one-item chunks",
       {{{kRowWords, 0, 100}}, {{2, 0x64000009, kSource}, {2, 0x60000200, kPointer}}, 200},
       "SENDPICP instruction alignment"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = encode(c.schedule);
    ASSERT_FALSE(result.has_value());
    // Compares the whole error and not just its text, so an error of another kind does not pass.
    EXPECT_EQ(result.error(), schedule_error(c.text)) << debug(result.error());
  }
}

// Failures that sorted inputs checked for simultaneous controls never reach,
// driven through the steps themselves.
TEST(Encoding, StepFailuresOnUncheckedInput) {
  // The steps append to lists and move a cycle that the caller owns, so a case has to state the
  // cycle it starts from. For the cases inside kRow that is the row's start, 10.
  struct Case {
    const char* name;
    std::vector<ReceiveEvent> events;
    std::uint32_t cycle;  // current cycle before the step
    bool in_row;          // encode as the controls inside kRow
    std::string_view text;
  };
  // Two controls of one cycle are treated as a pair with one PIC and one XPIC member. When both
  // belong to the same stream, the error names the one that is lacking. A control due at the
  // current cycle 5 fails because its word needs at least one cycle before it takes effect.
  const Case cases[] = {
      {"control at the current cycle",
       {{5, 0x64000007, kSource}},
       5,
       false,
       "receive control issue interval"},
      {"pair at the current cycle",
       {{5, 0x64000007, kSource}, {5, 0x60000100, kPointer}},
       5,
       false,
       "plan delay order"},
      {"two XPIC controls as a pair",
       {{5, 0x64000007, kSource}, {5, 0x64000640, kTeardown}},
       0,
       false,
       "SENDPICP PIC control"},
      {"two PIC controls as a pair",
       {{5, 0x60000100, kPointer}, {5, 0x60040001, kPairedFormat}},
       0,
       false,
       "SENDPICP XPIC control"},
      {"two XPIC controls inside a row",
       {{50, 0x64000007, kSource}, {50, 0x64000640, kTeardown}},
       10,
       true,
       "SENDPICP PIC control"},
      {"two PIC controls inside a row",
       {{50, 0x60000100, kPointer}, {50, 0x60040001, kPairedFormat}},
       10,
       true,
       "SENDPICP XPIC control"},
      {"control inside a row at phase entry",
       {{0, 0x64000640, kTeardown}},
       10,
       true,
       "send control at phase entry"},
      {"control inside a row before the current cycle",
       {{9, 0x64000640, kTeardown}},
       10,
       true,
       "send control order"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto events = chunked(c.events);
    // Each case starts from empty lists, and nothing is asserted about what a failed step leaves
    // in them.
    Chunked<std::uint32_t> words;
    Chunked<Checkpoint> checkpoints;
    std::uint32_t cycle = c.cycle;
    const auto result = c.in_row
                            ? append_sender_message(words, cycle, kRow, events, 0, events.len())
                            : append_receive_events_record(words, cycle, events, 0, events.len(),
                                                           100, 0, checkpoints);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), schedule_error(c.text)) << debug(result.error());
  }
}

// ---- Resuming from a base ---------------------------------------------------

// A tile with many records, long enough to fill several word chunks.
Schedule long_schedule(std::uint32_t rows) {
  // A period of 300 cycles holds a control at 3, a pair at 20, a row from 100 to 200 and a
  // teardown at 150. That makes three records, since the teardown is encoded within the row, and
  // 100 free cycles follow the row. Both lists come out in cycle order.
  Schedule s;
  std::uint32_t t = 0;
  for (std::uint32_t r = 0; r < rows; ++r) {
    s.events.push_back({t + 3, 0x64000007, kSource});
    s.events.push_back({t + 20, 0x64000009, kSource});
    s.events.push_back({t + 20, 0x60000200, kPointer});
    s.rows.push_back({kRowWords, t + 100, t + 200});
    s.events.push_back({t + 150, 0x64000640, kTeardown});
    t += 300;
  }
  s.horizon = t;
  return s;
}

// Compares identity and not content: a copied chunk with equal words does not count, so this tells
// whether a resume kept the base's storage.
bool shares_chunk(const Chunked<std::uint32_t>& a, const Chunked<std::uint32_t>& b, std::size_t k) {
  return a.chunk_identity(k) == b.chunk_identity(k);
}

TEST(EncodingResume, EverythingReusedYieldsTheBaseWords) {
  const Schedule s = long_schedule(60);
  const auto base = encode(s);
  ASSERT_TRUE(base.has_value());
  // Reuse counts equal to the full lengths declare that no row and no event differs from the base.
  // The pointer leads into base, which has to outlive the call.
  const auto again = encode(s, EncodingBase{&*base, s.rows.size(), s.events.size()});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(to_vector(again->words), to_vector(base->words));
  EXPECT_EQ(to_vector(again->checkpoints), to_vector(base->checkpoints));
  // Resumed from the last checkpoint: every chunk but the cut last one shared.
  ASSERT_GT(again->words.chunk_count(), 2u);
  for (std::size_t k = 0; k + 1 < again->words.chunk_count(); ++k)
    EXPECT_TRUE(shares_chunk(again->words, base->words, k)) << k;
  ASSERT_GT(again->checkpoints.chunk_count(), 1u);
  for (std::size_t k = 0; k + 1 < again->checkpoints.chunk_count(); ++k)
    EXPECT_EQ(again->checkpoints.chunk_identity(k), base->checkpoints.chunk_identity(k)) << k;
}

// Which checkpoint a resume used shows in the words it copied: the base is
// forged with a marker word inside the record before the last row, and the
// marker survives exactly when that record was not encoded again.
TEST(EncodingResume, ChangedLastRowReencodesFromTheCheckpointBeforeIt) {
  const Schedule s = long_schedule(40);
  const auto base = encode(s);
  ASSERT_TRUE(base.has_value());
  const auto checkpoints = to_vector(base->checkpoints);
  const std::size_t k = checkpoints.size();
  // The last period: a single control (k - 3), a pair (k - 2), the row (k - 1).
  ASSERT_EQ(checkpoints[k - 1].sender_rows(), s.rows.size());
  ASSERT_TRUE(checkpoints[k - 2].limit().has_value());
  ASSERT_EQ(checkpoints[k - 3].sender_rows(), s.rows.size() - 1);
  constexpr std::uint32_t kMarker = 0xDEADBEEF;
  // words() counts the words up to the end of the pair's record, so one less is the index of its
  // last word, the second half of the SENDPICP.
  const std::uint64_t pair_word = checkpoints[k - 2].words() - 1;
  Words forged_words = to_vector(base->words);
  forged_words[pair_word] = kMarker;
  // The forged base has the real checkpoints and differs from the real words in one place, so a
  // resume picks the same checkpoint from either of them.
  const EncodedSchedule forged{base->checkpoints, chunked(forged_words)};

  struct Case {
    const char* name;
    std::uint32_t shift;      // cycles the last row moves
    std::uint32_t address;    // new address field of the last row
    bool pair_record_reused;  // resumed after the pair rather than before it
  };
  const Case cases[] = {
      // Same start: the pair's limit (the row's start) still holds.
      {"row payload address changed", 0, 0x20, true},
      // A later start changes the limit that cut the pair's SENDPICP, so the
      // pair's checkpoint is not valid any more.
      {"row moved later", 5, 0x10, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Schedule changed = s;
    auto& row = changed.rows.back();
    // A shift of 5 moves the row to 105 to 205 of its period. The teardown at 150 is still inside,
    // so the events need no change.
    row.start += c.shift;
    row.end += c.shift;
    // Clears the 18 address bits above the three bits of the send control and sets the new
    // address. 0x7FE00081 with address 0x20 becomes 0x7FE00101; the count and the control stay.
    row.words[1] = (row.words[1] & ~(0x3FFFFu << 3)) | (c.address << 3);
    const auto fresh = encode(changed);
    ASSERT_TRUE(fresh.has_value());
    // The last row differs from the base and is left out of the count. The events are the same and
    // are counted in full, including the teardown inside that row. The pointer stays null until
    // one of the two bases is filled in below.
    const EncodingBase reuse{nullptr, changed.rows.size() - 1, changed.events.size()};

    EncodingBase real = reuse;
    real.schedule = &*base;
    const auto resumed = encode(changed, real);
    ASSERT_TRUE(resumed.has_value());
    EXPECT_EQ(to_vector(resumed->words), to_vector(fresh->words));
    EXPECT_EQ(to_vector(resumed->checkpoints), to_vector(fresh->checkpoints));

    EncodingBase fake = reuse;
    fake.schedule = &forged;
    const auto marked = encode(changed, fake);
    ASSERT_TRUE(marked.has_value());
    // With the real base both routes give the same words. The marker alone shows whether the
    // pair's record was copied or encoded again.
    EXPECT_EQ(marked->words.get(pair_word) == kMarker, c.pair_record_reused);
    EXPECT_NE(to_vector(fresh->words)[pair_word], kMarker);
  }
  // The base is left as it was.
  EXPECT_EQ(to_vector(base->words), to_vector(encode(s)->words));
}

// Each change leaves the reuse counts covering the base's records, yet makes
// the newest of them wrong to resume from; the result must still be that of
// a fresh encoding (success or failure alike).
TEST(EncodingResume, CheckpointsThatTheChangeInvalidatesAreSkipped) {
  // Alone in 100 cycles, this pair gets a SENDPICP from 0 to 64. A control due at 30 or a horizon
  // of 40 falls inside it, and a row starting at 10 needs those cycles for its own sends, so the
  // base's words no longer fit.
  const ReceiveEvent source1{1, 0x64000007, kSource};
  const ReceiveEvent pointer1{1, 0x60000100, kPointer};
  const Schedule pair_only{{}, {source1, pointer1}, 100};
  struct Case {
    const char* name;
    Schedule base;
    std::uint64_t reuse_rows;
    std::uint64_t reuse_events;
    Schedule schedule;
  };
  // The control at 110 seems to come after the row, but its word would start at 109, during the
  // last item, so the row has to be encoded again to carry it. In the last case the added control
  // makes two XPIC controls in cycle 10. A fresh encoding refuses that, and keeping the record of
  // the first one would hide it.
  const Case cases[] = {
      {"event appended inside the pair's SENDPICP",
       pair_only,
       0,
       2,
       {{}, {source1, pointer1, {30, 0x64000640, kTeardown}}, 100}},
      {"horizon shortened below the pair's limit", pair_only, 0, 2, {{}, {source1, pointer1}, 40}},
      {"row inserted after the pair",
       pair_only,
       0,
       2,
       {{{kRowWords, 10, 110}}, {source1, pointer1}, 120}},
      {"row inserted before a reused event",
       {{}, {{500, 0x64000640, kTeardown}}, 600},
       0,
       1,
       {{{kRowWords, 400, 500}}, {{500, 0x64000640, kTeardown}}, 600}},
      {"event appended at the end cycle of a reused row",
       {{kRow}, {}, 200},
       1,
       0,
       {{kRow}, {{110, 0x64000640, kTeardown}}, 200}},
      {"event joining the run of the last reused event",
       {{}, {{10, 0x64000007, kSource}}, 100},
       0,
       1,
       {{}, {{10, 0x64000007, kSource}, {10, 0x64000640, kTeardown}}, 100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto base = encode(c.base);
    ASSERT_TRUE(base.has_value());
    const auto fresh = encode(c.schedule);
    const auto resumed = encode(c.schedule, EncodingBase{&*base, c.reuse_rows, c.reuse_events});
    // When the two outcomes disagree, exactly one of them holds an error, and that one is printed.
    ASSERT_EQ(fresh.has_value(), resumed.has_value())
        << (fresh ? debug(resumed.error()) : debug(fresh.error()));
    if (fresh) {
      EXPECT_EQ(to_vector(resumed->words), to_vector(fresh->words));
      EXPECT_EQ(to_vector(resumed->checkpoints), to_vector(fresh->checkpoints));
    } else {
      EXPECT_EQ(resumed.error(), fresh.error());
    }
  }
}

// ---- Random schedules: resuming never changes the program -----------------

class ScheduleGenerator {
 public:
  // Schedules and the draws a test makes through pick share one random stream, so an additional
  // draw changes what comes after it.
  explicit ScheduleGenerator(std::uint32_t seed) : rng_(seed) {}

  Schedule make(std::uint32_t start_cycle = 0) {
    Schedule s;
    // Time moves on by at least one cycle per step and past the end of each row, so rows do not
    // overlap and both lists stay in cycle order. Of six equally likely draws, two give a single
    // control, one a pair and three a row.
    std::uint32_t t = start_cycle;
    const std::uint32_t steps = pick(5, 40);
    for (std::uint32_t step = 0; step < steps; ++step) {
      t += gap();
      switch (pick(0, 5)) {
        case 0:
        case 1:
          s.events.push_back(single(t));
          break;
        case 2:
          push_pair(s.events, t);
          break;
        default: {
          // The first send holds 1 to 64 items, the range of its six-bit count. Half of the rows
          // add a continuation of up to 300 items.
          const std::uint32_t first = pick(1, 64);
          const std::uint32_t rest = pick(0, 1) != 0 ? pick(1, 300) : 0;
          const std::uint32_t address = pick(0, 0x3000);
          const std::uint32_t control = pick(1, 7);
          // 64 items, address 0x10 and control 1 give 0x7FE00081, the first send of kRowWords.
          const std::uint32_t initial =
              0x78000000u | ((first - 1) << 21) | (address << 3) | control;
          auto words =
              rest > 0 ? row_words({initial, continuation(rest, control)}) : row_words({initial});
          const std::uint32_t payload = first + rest;
          s.rows.push_back({words, t, t + payload});
          // Controls inside the row, kept where a row can carry them.
          std::uint32_t u = t + 1;
          // u begins at t + 1 and grows before it is used, so the first control falls on t + 2 or
          // later; one at t + 1 would have to start with the row's first send word, which is
          // refused. Growing by at least 1 also keeps two draws off the same cycle. The loop goes
          // on with a chance of one in three, and a control at or past the row's end is dropped.
          while (payload > 4 && pick(0, 2) == 0) {
            u += pick(1, std::max<std::uint32_t>(2, payload / 3));
            if (u >= t + payload) break;
            if (pick(0, 2) == 0) {
              push_pair(s.events, u);
            } else {
              s.events.push_back(single(u));
            }
          }
          t += payload;
          break;
        }
      }
    }
    // A draw of 0 lets the schedule end right at its last row or control, with no closing wait.
    s.horizon = t + pick(0, 80);
    return s;
  }

  std::uint32_t pick(std::uint32_t lo, std::uint32_t hi) {
    return std::uniform_int_distribution<std::uint32_t>(lo, hi)(rng_);
  }

 private:
  static std::uint32_t continuation(std::uint32_t n, std::uint32_t control) {
    // The length minus one is split over two fields, its low six bits from bit 21 and the rest
    // from bit 14. 100 items give 99 = 64 + 35, so 35 goes into the first field and 1 into the
    // second; 300 items put 4 into the second.
    const std::uint32_t e = n - 1;
    return 0x70000000u | ((e & 0x3Fu) << 21) | ((e >> 6) << 14) | control;
  }

  std::uint32_t gap() {
    // One gap in ten is drawn from each long range. A delay word waits up to 0x80000 cycles, so
    // 0x7FFF0 to 0x80010 falls on both sides of the point where a second one is needed.
    switch (pick(0, 9)) {
      case 0:
        return pick(1000, 9000);  // beyond the XPIC window
      case 1:
        return pick(0x7FFF0, 0x80010);  // around one delay word
      default:
        return pick(1, 90);
    }
  }

  ReceiveEvent single(std::uint32_t cycle) {
    // A source value can equal the 0x640 of the teardown word; the two events then differ in their
    // kind alone.
    switch (pick(0, 2)) {
      case 0:
        return {cycle, 0x64000000u | pick(0, 0x1FFF), kSource};
      case 1:
        return {cycle, 0x64000640u, kTeardown};
      default:
        return {cycle, 0x60000000u | pick(0, 0x3FFFF), kPointer};
    }
  }

  void push_pair(std::vector<ReceiveEvent>& events, std::uint32_t cycle) {
    const ReceiveEvent mux = pick(0, 1) != 0
                                 ? ReceiveEvent{cycle, 0x64000000u | pick(0, 0x1FFF), kSource}
                                 : ReceiveEvent{cycle, 0x64000640u, kTeardown};
    const ReceiveEvent pointer{cycle, 0x60000000u | pick(0, 0x3FFFF), kPointer};
    // The worked programs list the XPIC control of a pair first. Here both orders occur, since it
    // is the shared cycle that makes two controls a pair.
    if (pick(0, 1) != 0) {
      events.push_back(mux);
      events.push_back(pointer);
    } else {
      events.push_back(pointer);
      events.push_back(mux);
    }
  }

  std::mt19937 rng_;
};

// A failed ASSERT leaves this helper and not the test that called it, so the caller has to look
// for failures itself.
void expect_same(const std::expected<EncodedSchedule, ExchangeError>& resumed,
                 const std::expected<EncodedSchedule, ExchangeError>& fresh) {
  ASSERT_EQ(resumed.has_value(), fresh.has_value())
      << (fresh ? debug(resumed.error()) : debug(fresh.error()));
  if (fresh) {
    EXPECT_EQ(to_vector(resumed->words), to_vector(fresh->words));
    EXPECT_EQ(to_vector(resumed->checkpoints), to_vector(fresh->checkpoints));
  } else {
    EXPECT_EQ(resumed.error(), fresh.error());
  }
}

// The base is built from the schedule's own prefix (rows and events before a
// cut cycle), from that prefix followed by a different tail, or from the
// whole schedule; resuming from it must give the program of a fresh encoding.
TEST(EncodingResume, RandomSchedulesResumeToTheFreshProgram) {
  ScheduleGenerator gen(2024);
  int encodable = 0;
  int resumed_checks = 0;
  for (int round = 0; round < 400; ++round) {
    const Schedule s = gen.make();
    const auto fresh = encode(s);
    if (fresh) ++encodable;
    for (int variant = 0; variant < 6; ++variant) {
      // A cut at 0 shares nothing with the base, and a cut at the horizon shares all that lies
      // before it.
      const std::uint32_t cut = gen.pick(0, s.horizon);
      Schedule base_schedule;
      std::uint64_t rows = 0;
      std::uint64_t events = 0;
      std::uint32_t prefix_end = 0;
      // Rows count by their start and controls by their cycle, so a row that spans the cut is in
      // the prefix while its later controls are not. A base built from the prefix alone then holds
      // that row without those controls, and the resume must not keep its record.
      for (const auto& row : s.rows) {
        if (row.start >= cut) break;
        base_schedule.rows.push_back(row);
        // Remembers how far the prefix reaches, so that neither the base's horizon nor a tail
        // falls inside a row that spans the cut.
        prefix_end = std::max(prefix_end, row.end);
        ++rows;
      }
      for (const auto& event : s.events) {
        if (event.cycle >= cut) break;
        base_schedule.events.push_back(event);
        prefix_end = std::max(prefix_end, event.cycle);
        ++events;
      }
      if (variant % 3 == 1) {
        // A different tail after the prefix: the base's later records are
        // not the schedule's.
        const Schedule tail = gen.make(std::max(cut, prefix_end) + 1);
        // rows and events keep the counts of the prefix, so the tail is part of the base without
        // being declared as shared.
        base_schedule.rows.insert(base_schedule.rows.end(), tail.rows.begin(), tail.rows.end());
        base_schedule.events.insert(base_schedule.events.end(), tail.events.begin(),
                                    tail.events.end());
        base_schedule.horizon = tail.horizon;
      } else if (variant % 3 == 2) {
        base_schedule = s;  // the whole schedule, with only a prefix counted as reused
      } else {
        // This horizon can lie before or after that of s, so a limit taken from it can be wrong
        // for s.
        base_schedule.horizon = std::max(prefix_end, cut) + gen.pick(0, 100);
      }
      const auto base = encode(base_schedule);
      // A base that does not encode offers nothing to resume from. A schedule s that does not
      // encode is still checked, because the resumed run has to fail in the same way.
      if (!base) continue;
      ++resumed_checks;
      SCOPED_TRACE("round " + std::to_string(round) + " variant " + std::to_string(variant));
      expect_same(encode(s, EncodingBase{&*base, rows, events}), fresh);
      // Stops at the first mismatch, so the output shows one round and variant instead of
      // repeating the failure.
      if (testing::Test::HasFailure()) return;
    }
  }
  // The generator must produce mostly encodable schedules for this to mean
  // anything.
  EXPECT_GT(encodable, 200);
  // At most 400 * 6 = 2400 resumes are possible; bases that do not encode lower the number.
  EXPECT_GT(resumed_checks, 1000);
}

}  // namespace
}  // namespace qel_exchange::encoding
