/*
 * Checks the decoder that turns program words into timed instructions, and the validator that
 * compares such a program with its schedule. Decoding is tested first, on single words, a short
 * walk and its failures, because the validator hands back the decoder's own result when it
 * accepts. The validation tests take one program written by hand and damage a word or two at a
 * time; the random round trip then does the same to the encoder's output. Damaged programs keep
 * their length in cycles except where the length itself is under test, because a wrong end cycle
 * is reported ahead of an unknown word.
 */
#include "qel_exchange/diagnostic.h"

#include <gtest/gtest.h>

#include "qel_exchange/tests/fixtures.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "qel_exchange/encoding.h"
#include "qel_exchange/instruction_word.h"
#include "qel_support/event_log.h"

namespace qel_exchange::diagnostic {
namespace {

using fixtures::sender_row;

using K = ReceiveEventKind;
using Kind = PlanInstructionKind;
using Words = std::vector<std::uint32_t>;
constexpr auto Pic = IncomingControlStream::Pic;
constexpr auto Xpic = IncomingControlStream::Xpic;

// A schedule error yields its bare text, so a test can compare it with a literal. Another kind of
// error falls back to its debug form, which makes the comparison fail with a readable message.
std::string error_text(const ExchangeError& e) {
  const auto* s = e.get_if<ExchangeError::Schedule>();
  return s ? std::string(s->text) : debug(e);
}

// ---- Decoding ---------------------------------------------------------------

TEST(DiagnosePlanProgram, ClassifiesEveryWordForm) {
  // The words of a case start at cycle 0, so cycles is at once the length of the instruction, its
  // end cycle and the end cycle of the program.
  struct Case {
    Words words;
    Kind kind;
    std::uint32_t cycles;
  };
  // Length fields hold one less than the length: 0x40A7FFFF has 0x7FFFF in its low 19 bits and
  // waits 0x80000 cycles, while the next value, 0x40A80000, carries into bit 19 and is no delay
  // word any more. In 0x60194000 the field from bit 19 is 3, hence 4 cycles, and the bits below
  // give the PIC value 0x14000. The SENDPICP 0xF1200000 has 9 from bit 21, hence 10 cycles; its
  // second word holds 0x5A5 from bit 18 up and 0x4000 below.
  const Case cases[] = {
      {{0x43A00000}, Kind::End{}, 0},
      {{0x40A7FFFF}, Kind::Delay{}, 0x80000},
      {{0x40A80000}, Kind::Unknown{0x40A80000}, 0},
      {{0x60194000}, Kind::Control{{Pic, 0x14000}}, 4},
      {{0x64024640}, Kind::Control{{Xpic, 0x640}}, 10},
      {{0xF1200000, 0x16944000},
       Kind::Send{{{Xpic, 0x5A5}, {Pic, 0x4000}}, 10, 0, 0, SendEncoding::Sendpicp},
       10},
      // Bit 27 of the first word is bit 18 of the PIC value.
      {{0xF8600013, 0x00000002},
       Kind::Send{{{Xpic, 0}, {Pic, 0x40002}}, 4, 2, 3, SendEncoding::Sendpicp},
       4},
      {{0x70981234},
       Kind::Send{{{Pic, 0x1234}}, 5, 0x1234, std::nullopt, SendEncoding::WithControl},
       5},
      {{0x709405A5},
       Kind::Send{{{Xpic, 0x25A5}}, 5, 0x5A5, std::nullopt, SendEncoding::WithControl},
       5},
      {{0x7FE20001}, Kind::Send{{}, 64, 0x4000, 1, SendEncoding::Initial}, 64},
      {{0x74604001}, Kind::Send{{}, 100, 0, 1, SendEncoding::Continuation}, 100},
      // A continuation word keeps bits 3-13 as its operand.
      {{0x70003FFE}, Kind::Send{{}, 1, 0x7FF, 6, SendEncoding::Continuation}, 1},
      {{0x41800003}, Kind::Marker{3}, 0},
      {{0x00000000}, Kind::Unknown{0}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.words[0]);
    // Unknown and marker words decode without an error and take no cycles. Success alone therefore
    // does not say that a word was understood; the comparison of the kind does.
    const auto d = diagnose_plan_program(c.words);
    ASSERT_TRUE(d.has_value()) << error_text(d.error());
    ASSERT_EQ(d->instructions.size(), 1u);
    const DecodedPlanInstruction& ins = d->instructions[0];
    EXPECT_TRUE(ins.kind == c.kind);
    EXPECT_EQ(ins.start_cycle, 0u);
    EXPECT_EQ(ins.end_cycle, c.cycles);
    // Row addresses exist just for calls that pass a base address, and this one does not.
    EXPECT_EQ(ins.row_address, std::nullopt);
    EXPECT_EQ(d->end_cycle, c.cycles);
    EXPECT_EQ(d->word_count, c.words.size());
  }
}

// The address is the base plus four bytes per word, so the delay at word index 2 sits at 0x1008
// and the End at index 3 at 0x100C. The index counts words and not instructions, because the
// SENDPICP takes two. Cycles are chained from end to start: 0 to 10, then 5 more for 0x40A00004,
// then End at 15 with no length.
TEST(DiagnosePlanProgram, WalksWordsWithCyclesAndAddresses) {
  const Words words{0xF1200000, 0x16944000, 0x40A00004, 0x43A00000};
  const auto d = diagnose_plan_program(words, 0x1000);
  ASSERT_TRUE(d.has_value());
  const PlanProgramDiagnostic expected{
      {{Kind::Send{{{Xpic, 0x5A5}, {Pic, 0x4000}}, 10, 0, 0, SendEncoding::Sendpicp}, 0x1000, 0, 0,
        10},
       {Kind::Delay{}, 0x1008, 2, 10, 15},
       {Kind::End{}, 0x100C, 3, 15, 15}},
      15,
      4};
  EXPECT_TRUE(*d == expected);

  // An empty program is a valid, empty result, so success does not imply that there is an End
  // word.
  const auto empty = diagnose_plan_program({});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->instructions.empty());
  EXPECT_EQ(empty->end_cycle, 0u);
  EXPECT_EQ(empty->word_count, 0u);
}

TEST(DiagnosePlanProgram, Failures) {
  Words long_wait(0x2000, 0x40A7FFFF);  // 0x2000 × 0x80000 cycles = 2^32
  // 0x1FFF full waits reach 2^32 - 0x80000. The word added below waits 0x7FFFF more and stops at
  // 0xFFFFFFFF, the largest end cycle that fits.
  Words longest_wait(0x1FFF, 0x40A7FFFF);
  longest_wait.push_back(0x40A7FFFE);  // ends at 0xFFFFFFFF
  struct Case {
    std::string name;
    Words words;
    std::optional<std::uint32_t> base;
    std::string error;  // empty: decodes
  };
  // Decoding goes on behind an End word, which is why a SENDPICP cut off after one is still an
  // error and why a row of End words can run out of addresses. From base 0xFFFFFFF8 the first two
  // words sit at 0xFFFFFFF8 and 0xFFFFFFFC, and a third would need 2^32. Two words pass although
  // the address behind them no longer fits.
  const Case cases[] = {
      {"SENDPICP without its second word",
       {0xF1200000},
       std::nullopt,
       "truncated SENDPICP payload"},
      {"SENDPICP cut at the end",
       {0x43A00000, 0xF1200000},
       std::nullopt,
       "truncated SENDPICP payload"},
      {"cycles past u32", long_wait, std::nullopt, "diagnostic event horizon overflow"},
      {"cycles up to the top of u32", longest_wait, std::nullopt, ""},
      {"row address past u32",
       {0x43A00000, 0x43A00000, 0x43A00000},
       0xFFFFFFF8,
       "diagnostic row address overflow"},
      {"row address up to the top of u32", {0x43A00000, 0x43A00000}, 0xFFFFFFF8, ""},
  };
  for (const Case& c : cases) {
    const auto d = diagnose_plan_program(c.words, c.base);
    if (c.error.empty()) {
      EXPECT_TRUE(d.has_value()) << c.name;
    } else {
      ASSERT_FALSE(d.has_value()) << c.name;
      EXPECT_EQ(error_text(d.error()), c.error) << c.name;
    }
  }
}

// ---- Validation against a schedule -----------------------------------------

void add_event(TileProgramSchedule& s, const ReceiveEvent& e) {
  // Inserts behind the events of the same cycle, so controls of one cycle keep the order in which
  // a test adds them. The search needs a list sorted by cycle, and inserting at this place keeps
  // it sorted.
  const auto at =
      s.receive_events().partition_point([&](const ReceiveEvent& x) { return x.cycle <= e.cycle; });
  s.insert_receive_event(at, e);
}

// One row [10, 110) of 100 items, a teardown at 50 and a source with a
// pointer at 80, horizon 120; `program` is its encoding: the row's payload is
// split by a send-with-control word and a SENDPICP.
TileProgramSchedule sample_schedule() {
  TileProgramSchedule s;
  s.insert_sender_row(0, sender_row(10, 100));
  // The delay field of these control words is 0. The cycle in front says when the control takes
  // effect, and turning it into waits is the encoder's work.
  add_event(s, {50, 0x64000640, K::Teardown});
  add_event(s, {80, 0x64000009, K::Source});
  add_event(s, {80, 0x60000200, K::Pointer});
  s.raise_horizon(120);
  return s;
}
// By cycle: wait to 10, 39 items to 49, 29 items to 78, 1 item to 79, 31 items in the SENDPICP to
// 110, wait to 120. A control carried by a send takes effect one cycle after that word starts,
// hence 49 for the teardown at 50 and 79 for the pair at 80. The 30 items in between are cut into
// 29 and 1 so that the SENDPICP falls on an even word index, 4. Its address field is 0x55: the
// first send's 0x10 plus the 69 items sent before it.
const Words kSampleProgram{0x40A00009, 0x7CC00081, 0x73900640, 0x70000001,
                           0xF3C002A9, 0x00240200, 0x40A00009, 0x43A00000};

TEST(ValidateTileProgram, AcceptsTheEncodingOfItsSchedule) {
  const TileProgramSchedule s = sample_schedule();
  // Ties the constant to the encoder by the first word; the validation below covers what the other
  // words do.
  ASSERT_EQ(*s.encoded().value()->words.begin(), kSampleProgram[0]);
  const auto d = validate_tile_program(3, s, kSampleProgram);
  ASSERT_TRUE(d.has_value()) << error_text(d.error());
  // An accepted program comes back as its plain decoding, made without a base address.
  EXPECT_TRUE(*d == diagnose_plan_program(kSampleProgram).value());
  EXPECT_EQ(d->end_cycle, 120u);
}

// A program and the schedule it is measured against. The words are written by hand, so a case can
// hold a program that the encoder would not produce.
struct ValidationCase {
  std::string name;
  TileProgramSchedule schedule;
  Words words;
  std::string error;  // empty: valid
};

// Takes the program by value, so the shared constant stays as it is and calls can be nested to
// change two words. The index must lie inside the program.
Words with_word(Words words, std::size_t index, std::uint32_t word) {
  words[index] = word;
  return words;
}

std::vector<ValidationCase> validation_cases() {
  std::vector<ValidationCase> cases;
  const TileProgramSchedule sample = sample_schedule();
  // The last wait is 9 cycles instead of 10, so the program ends at 119 against a horizon of 120.
  // The stray word is a second fault, and the expected text shows that the horizon is compared
  // before unknown words are reported.
  cases.push_back({"one cycle short, also with a stray word",
                   sample,
                   {0x40A00009, 0x7CC00081, 0x73900640, 0x70000001, 0xF3C002A9, 0x00240200,
                    0x40A00008, 0x40A80000, 0x43A00000},
                   "encoded tile horizon mismatch"});
  // Here the stray word stands in a program of full length. It takes no cycles, so the horizon
  // agrees and the word itself is reported.
  cases.push_back({"a stray word",
                   sample,
                   {0x40A00009, 0x7CC00081, 0x73900640, 0x70000001, 0x40A80000, 0xF3C002A9,
                    0x00240200, 0x40A00009, 0x43A00000},
                   "unknown encoded exchange instruction"});
  // 40 items before the teardown word instead of 39, 28 carried with it.
  cases.push_back({"teardown one cycle late", sample,
                   with_word(with_word(kSampleProgram, 1, 0x7CE00081), 2, 0x73700640),
                   "encoded incoming-control mismatch"});
  cases.push_back({"pointer value changed", sample, with_word(kSampleProgram, 5, 0x00240201),
                   "encoded incoming-control mismatch"});
  // The 1-item continuation becomes a 1-cycle wait: a gap inside the row.
  cases.push_back({"gap between two sends of a row", sample,
                   with_word(kSampleProgram, 3, 0x40A00000), "encoded sender interval mismatch"});
  // Ten more items after the row's end, where the program waited.
  cases.push_back({"send behind the row", sample, with_word(kSampleProgram, 6, 0x79200001),
                   "unexpected encoded outgoing interval"});
  {
    // The same row without controls, 100 items from 10 to 110. The programs below all add up to
    // 120 cycles, so the horizon agrees and the sent interval decides.
    TileProgramSchedule s;
    s.insert_sender_row(0, sender_row(10, 100));
    s.raise_horizon(120);
    const Words sends{0x40A00009, 0x7FE00081, 0x74600001, 0x40A00009, 0x43A00000};
    // The two sends meet at cycle 74 and count as one interval from 10 to 110. How a row is
    // divided into words does not matter as long as there is no gap.
    cases.push_back({"row sent in two words", s, sends, ""});
    cases.push_back(
        {"row never sent", s, {0x40A00077, 0x43A00000}, "encoded sender interval mismatch"});
    cases.push_back({"row sent one cycle late",
                     s,
                     {0x40A0000A, 0x7FE00081, 0x74600001, 0x40A00008, 0x43A00000},
                     "encoded sender interval mismatch"});
    // This program sends from 11 to 110 and the next one from 10 to 109. One end of the interval
    // is right in both, so start and end each have to be compared.
    cases.push_back({"row sent from one cycle late to its end",
                     s,
                     {0x40A0000A, 0x7FE00081, 0x74400001, 0x40A00009, 0x43A00000},
                     "encoded sender interval mismatch"});
    cases.push_back({"row sent one item short",
                     s,
                     {0x40A00009, 0x7FE00081, 0x74400001, 0x40A0000A, 0x43A00000},
                     "encoded sender interval mismatch"});
  }
  {
    // Five items in five cycles against an empty row list: the send is refused for having no row,
    // not for wrong bounds.
    TileProgramSchedule s;
    s.raise_horizon(5);
    cases.push_back({"send without sender rows",
                     s,
                     {0x78800001, 0x43A00000},
                     "unexpected encoded outgoing interval"});
  }
  {
    // A receive-only SENDPICP sets two controls one cycle after it issues
    // and sends nothing.
    TileProgramSchedule s;
    add_event(s, {1, 0x64000007, K::Source});
    add_event(s, {1, 0x60000100, K::Pointer});
    s.raise_horizon(100);
    cases.push_back(
        {"receive-only SENDPICP", s, {0xF7E00000, 0x001C0100, 0x40A00023, 0x43A00000}, ""});
    // The lowest bit of the first word raises the send control from 0 to 1. The same 64 cycles now
    // count as sending, and there is no row for them.
    cases.push_back({"the same SENDPICP with a send control",
                     s,
                     {0xF7E00001, 0x001C0100, 0x40A00023, 0x43A00000},
                     "unexpected encoded outgoing interval"});
  }
  return cases;
}

TEST(ValidateTileProgram, ChecksInOrder) {
  for (const ValidationCase& c : validation_cases()) {
    const auto d = validate_tile_program(0, c.schedule, c.words);
    if (c.error.empty()) {
      // The message behind << is built just when the check fails, so error() is not read from a
      // result that holds a value.
      EXPECT_TRUE(d.has_value()) << c.name << ": " << error_text(d.error());
    } else {
      ASSERT_FALSE(d.has_value()) << c.name;
      EXPECT_EQ(error_text(d.error()), c.error) << c.name;
    }
  }
}

TEST(ValidateTileProgram, ReportsTheFirstControlMismatch) {
  using qel_support::event_log::CapturingRecorder;
  using qel_support::event_log::Field;
  using qel_support::event_log::Level;
  const std::string teardown_50 = "(50, IncomingControl { stream: Xpic, value: 1600 })";
  const std::string teardown_51 = "(51, IncomingControl { stream: Xpic, value: 1600 })";
  // The sample adds the source before the pointer, yet Pic stands first here: controls of one
  // cycle are put in a fixed order before the lists are compared and logged.
  const std::string pair_80 =
      "(80, IncomingControl { stream: Pic, value: 512 }), "
      "(80, IncomingControl { stream: Xpic, value: 9 })";
  const std::string pointer_115 = "(115, IncomingControl { stream: Pic, value: 768 })";
  {
    // 39 + 29 and 40 + 28 both make 68 items, so the row and the length stay the same and the
    // teardown alone moves, from 50 to 51. It is the first control, so the windows have nothing in
    // front of the mismatch.
    CapturingRecorder recorder;
    const auto d = validate_tile_program(
        7, sample_schedule(), with_word(with_word(kSampleProgram, 1, 0x7CE00081), 2, 0x73700640));
    ASSERT_FALSE(d.has_value());
    ASSERT_EQ(recorder.events().size(), 1u);
    const auto& e = recorder.events()[0];
    EXPECT_EQ(e.target, "qel_exchange::diagnostic");
    EXPECT_EQ(e.level, Level::Debug);
    EXPECT_EQ(e.message, "encoded incoming controls differ from the phase schedule");
    EXPECT_EQ(e.fields,
              (std::vector<Field>{{"tile", "7"},
                                  {"first_mismatch", "0"},
                                  {"actual_len", "3"},
                                  {"expected_len", "3"},
                                  {"actual", teardown_51},
                                  {"expected", teardown_50},
                                  {"actual_window", "[" + teardown_51 + ", " + pair_80 + "]"},
                                  {"expected_window", "[" + teardown_50 + ", " + pair_80 + "]"}}));
  }
  {
    // An expected control that the program never sets: the actual list ends
    // at the mismatch.
    TileProgramSchedule s = sample_schedule();
    // Cycle 115 lies within the horizon of 120, so the length still agrees. The program's three
    // controls match the first three expected ones, which puts the mismatch at index 3, just past
    // the end of the actual list.
    add_event(s, {115, 0x60000300, K::Pointer});
    CapturingRecorder recorder;
    ASSERT_FALSE(validate_tile_program(2, s, kSampleProgram).has_value());
    ASSERT_EQ(recorder.events().size(), 1u);
    EXPECT_EQ(recorder.events()[0].fields,
              (std::vector<Field>{{"tile", "2"},
                                  {"first_mismatch", "3"},
                                  {"actual_len", "3"},
                                  {"expected_len", "4"},
                                  {"actual", "None"},
                                  {"expected", pointer_115},
                                  {"actual_window", "[" + teardown_50 + ", " + pair_80 + "]"},
                                  {"expected_window", "[" + teardown_50 + ", " + pair_80 + ", " +
                                                          pointer_115 + "]"}}));
  }
  {
    // Windows reach three elements back and four ahead of the mismatch.
    TileProgramSchedule s;
    Words program;
    // Delay field 9 makes a control word last 10 cycles, so control i takes effect at 10 * (i + 1)
    // and the program ends at 100, the horizon. The control at index 5 carries 99 instead of 5.
    for (std::uint32_t i = 0; i < 10; ++i) {
      add_event(s, {10 * (i + 1), 0x60000000 + i, K::Pointer});
      program.push_back(pic_control_word(9, i == 5 ? 99 : i));
    }
    program.push_back(kEndWord);
    s.raise_horizon(100);
    CapturingRecorder recorder;
    ASSERT_FALSE(validate_tile_program(0, s, program).has_value());
    ASSERT_EQ(recorder.events().size(), 1u);
    const auto& f = recorder.events()[0].fields;
    const auto at = [](std::uint32_t i, std::uint32_t v) {
      return fmt::format("({}, IncomingControl {{ stream: Pic, value: {} }})", 10 * (i + 1), v);
    };
    // The fields have the order spelled out in the first block: 1 is first_mismatch, 4 is actual,
    // 6 and 7 are the two windows. For a mismatch at index 5 the window is the half-open range
    // from 5 - 3 to 5 + 4, that is the controls 2 to 8.
    EXPECT_EQ(f[1].value, "5");
    EXPECT_EQ(f[4].value, at(5, 99));
    EXPECT_EQ(f[6].value, "[" + at(2, 2) + ", " + at(3, 3) + ", " + at(4, 4) + ", " + at(5, 99) +
                              ", " + at(6, 6) + ", " + at(7, 7) + ", " + at(8, 8) + "]");
    EXPECT_EQ(f[7].value, "[" + at(2, 2) + ", " + at(3, 3) + ", " + at(4, 4) + ", " + at(5, 5) +
                              ", " + at(6, 6) + ", " + at(7, 7) + ", " + at(8, 8) + "]");
  }
  {
    // Without a recorder nothing is built or emitted, and the error stays.
    const auto d =
        validate_tile_program(0, sample_schedule(), with_word(kSampleProgram, 5, 0x00240201));
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(error_text(d.error()), "encoded incoming-control mismatch");
  }
}

// ---- Round trip over generated schedules -----------------------------------

// A random tile schedule: a few sender rows and receive controls between
// and inside them. Not every one encodes; the caller skips those.
TileProgramSchedule random_schedule(std::mt19937& rng) {
  auto pick = [&](std::uint32_t lo, std::uint32_t hi) {
    return std::uniform_int_distribution<std::uint32_t>(lo, hi)(rng);
  };
  // Rows follow one another with 0 to 60 cycles between them, so they do not overlap, and the
  // horizon lies at least one cycle past the last. Controls fall between 1 and the horizon without
  // regard to the rows. Cycle 0 is left out because a control needs at least one cycle to take
  // effect.
  TileProgramSchedule s;
  std::uint32_t cycle = pick(0, 30);
  const std::uint32_t rows = pick(0, 4);
  for (std::uint32_t r = 0; r < rows; ++r) {
    const std::uint32_t n = pick(1, 300);
    s.insert_sender_row(r, sender_row(cycle, n, pick(0, 0x3000), pick(1, 7)));
    cycle += n + pick(0, 60);
  }
  const std::uint32_t horizon = cycle + pick(1, 80);
  const std::uint32_t events = pick(0, 12);
  for (std::uint32_t e = 0; e < events; ++e) {
    // Cycles are drawn in no order and may repeat; add_event puts them in place. Three controls in
    // one cycle, for example, make a schedule that the encoder refuses.
    const std::uint32_t at = pick(1, horizon);
    switch (pick(0, 3)) {
      case 0:
        add_event(s, {at, xpic_control_word(0, pick(0, 0x5FF)), K::Source});
        break;
      case 1:
        add_event(s, {at, xpic_control_word(0, kXpicTeardown), K::Teardown});
        break;
      case 2:
        add_event(s, {at, pic_control_word(0, pick(0, 0x3FFFF)), K::Pointer});
        break;
      default:
        add_event(s, {at, xpic_control_word(0, pick(0, 0x5FF)), K::Source});
        add_event(s, {at, pic_control_word(0, pick(0, 0x3FFFF)), K::Pointer});
        break;
    }
  }
  s.raise_horizon(horizon);
  return s;
}

// A control word followed by a wait of two or more cycles takes effect one
// cycle later when its delay grows by one and the wait shrinks by one.
std::optional<Words> move_control_one_cycle(const Words& w) {
  // Delay field 3 before a wait of 10 becomes 4 before a wait of 9: 4 + 10 and 5 + 9 are both 14
  // cycles, so later words keep their times. A one-cycle wait cannot shrink, since a delay word
  // lasts at least one cycle, and a delay field at the top of its window cannot grow. The first
  // place that allows the change is used; nullopt means there is none.
  for (std::size_t i = 0; i + 1 < w.size(); ++i) {
    if (!is_delay_word(w[i + 1]) || delay_word_cycles(w[i + 1]) < 2) continue;
    Words out = w;
    if (is_pic_control_word(w[i]) && pic_delay_field(w[i]) + 1 < kPicDelayWindow) {
      out[i] = pic_control_word(pic_delay_field(w[i]) + 1, pic_control_value(w[i]));
    } else if (is_xpic_control_word(w[i]) && xpic_delay_field(w[i]) + 1 < kXpicDelayWindow) {
      out[i] = xpic_control_word(xpic_delay_field(w[i]) + 1, xpic_control_value(w[i]));
    } else {
      continue;
    }
    out[i + 1] = delay_word(delay_word_cycles(w[i + 1]) - 1);
    return out;
  }
  return std::nullopt;
}

// The last item of a row's last send word, split off behind a one-cycle
// gap; the wait after the row shrinks by one so the length stays.
std::optional<Words> split_off_send_word(const Words& w) {
  // A 36-item send before a 10-cycle wait becomes 35 items, a gap of 1, 1 item and a wait of 9,
  // which is 46 cycles as before. The send needs two items so that both parts have one, and the
  // wait needs two cycles so that one is left after the gap.
  for (std::size_t i = 0; i + 1 < w.size(); ++i) {
    if (!is_delay_word(w[i + 1]) || delay_word_cycles(w[i + 1]) < 2) continue;
    std::uint32_t first;
    std::uint32_t control;
    if (is_initial_send_word(w[i]) && send_count(w[i]) >= 2) {
      first = resized_initial_send_word(w[i], send_count(w[i]) - 1);
      control = send_control(w[i]);
    } else if (is_continuation_send_word(w[i]) && continuation_count(w[i]) >= 2) {
      control = send_control(w[i]);
      first = continuation_send_word(continuation_count(w[i]) - 1, control);
    } else {
      continue;
    }
    Words out(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(i));
    out.insert(out.end(), {first, delay_word(1), continuation_send_word(1, control),
                           delay_word(delay_word_cycles(w[i + 1]) - 1)});
    out.insert(out.end(), w.begin() + static_cast<std::ptrdiff_t>(i + 2), w.end());
    return out;
  }
  return std::nullopt;
}

// An unknown word of no cycles, anywhere but inside a SENDPICP.
Words with_stray_word(const Words& w, std::mt19937& rng) {
  // Collects the first word of every instruction, stepping two words over a SENDPICP: a word put
  // between its halves would be read as payload and not as an instruction. The program must not be
  // empty, or the upper bound of the draw below would wrap around.
  std::vector<std::size_t> positions;
  for (std::size_t i = 0; i < w.size(); i += is_sendpicp_first_word(w[i]) ? 2u : 1u) {
    positions.push_back(i);
  }
  const std::size_t at =
      positions[std::uniform_int_distribution<std::size_t>(0, positions.size() - 1)(rng)];
  Words out = w;
  out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), 0x40A80000);
  return out;
}

TEST(ValidateTileProgram, EncodedSchedulesPassAndDamagedOnesFail) {
  // A fixed seed repeats the run with a given standard library, but the distributions may draw
  // differently in another one. The counters at the end therefore have loose lower bounds, not
  // exact values.
  std::mt19937 rng(1218);
  int valid = 0, moved = 0, split = 0;
  for (int i = 0; i < 1500; ++i) {
    const TileProgramSchedule s = random_schedule(rng);
    const auto encoded = s.encoded();
    if (!encoded) continue;
    const Words words((*encoded)->words.begin(), (*encoded)->words.end());
    const auto d = validate_tile_program(static_cast<std::uint64_t>(i), s, words);
    ASSERT_TRUE(d.has_value()) << "schedule " << i << ": " << error_text(d.error());
    EXPECT_EQ(d->end_cycle, s.horizon());
    ++valid;

    // The damage keeps the length, adds no unknown word and leaves the sends alone, so the error
    // has to come from the comparison of controls.
    if (const auto w = move_control_one_cycle(words)) {
      ++moved;
      const auto damaged = validate_tile_program(0, s, *w);
      ASSERT_FALSE(damaged.has_value()) << "schedule " << i;
      EXPECT_EQ(error_text(damaged.error()), "encoded incoming-control mismatch")
          << "schedule " << i;
    }
    if (const auto w = split_off_send_word(words)) {
      ++split;
      const auto damaged = validate_tile_program(0, s, *w);
      ASSERT_FALSE(damaged.has_value()) << "schedule " << i;
      EXPECT_EQ(error_text(damaged.error()), "encoded sender interval mismatch")
          << "schedule " << i;
    }
    // Controls, rows and length still agree here; the added word takes no cycles and has to be
    // found by its kind.
    const auto stray = validate_tile_program(0, s, with_stray_word(words, rng));
    ASSERT_FALSE(stray.has_value()) << "schedule " << i;
    EXPECT_EQ(error_text(stray.error()), "unknown encoded exchange instruction")
        << "schedule " << i;
  }
  // The generator must reach every kind of damage often enough to mean
  // something.
  EXPECT_GT(valid, 300);
  EXPECT_GT(moved, 100);
  EXPECT_GT(split, 100);
}

// The sort that takes controls listed by cycle in one pass, against the
// plain sort: lists in cycle order with the controls of a cycle shuffled (as
// programs and schedules give them), lists with a few controls far out of
// place, and lists in no order at all, which exceed its budget of shifts.
TEST(SortTimedControls, SortsAsThePlainSortDoes) {
  std::mt19937 random(7);
  // n must be at least 1, because n - 1 wraps around at 0. The swaps below check the length first
  // for that reason.
  const auto below = [&](std::uint32_t n) {
    return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(random);
  };
  for (std::uint32_t round = 0; round < 600; ++round) {
    // Every third round stays below 8 entries and can be empty. The form below changes with a
    // period of four, so within twelve rounds each form meets both ranges of length.
    const std::uint32_t length = below(round % 3 == 0 ? 8 : 300);
    std::vector<TimedControl> controls;
    std::uint32_t cycle = 0;
    for (std::uint32_t k = 0; k < length; ++k) {
      // The cycle stands still in 7 of 15 steps on average (1/3 + 2/3 * 1/5), so many controls
      // share a cycle and their order by stream and value is tested too.
      cycle += below(3) == 0 ? 0 : below(5);
      controls.push_back(
          TimedControl{cycle, IncomingControl{below(2) == 0 ? Pic : Xpic, below(4)}});
    }
    const std::uint32_t form = round % 4;
    if (form == 1) {
      for (std::uint32_t k = below(4); k > 0 && length > 1; --k)
        std::swap(controls[below(length)], controls[below(length)]);
    } else if (form == 2) {
      std::shuffle(controls.begin(), controls.end(), random);
    } else if (form == 3) {
      std::reverse(controls.begin(), controls.end());
    }
    // The comparison relies on < telling apart any two controls that differ. Ties are then equal
    // controls, and it does not matter that std::sort leaves their order open.
    auto expected = controls;
    std::sort(expected.begin(), expected.end());
    sort_timed_controls(controls);
    ASSERT_EQ(controls, expected) << "round " << round;
  }
}

}  // namespace
}  // namespace qel_exchange::diagnostic
