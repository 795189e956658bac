/*
 * Checks exchange instruction words as bit patterns: which form a word has, which fields it
 * carries, how many cycles it takes, and how words are composed and patched. The decoding and
 * composing tests share many constants, so the two directions hold each other in step. The later
 * tests work on word sequences, where a SENDPICP instruction takes two words and the second must
 * not be read as an instruction of its own. Receive pointers are rewritten in place, and a failed
 * rewrite leaves the row as it was.
 */
#include <gtest/gtest.h>

#include <vector>

#include "qel_exchange/instruction_word.h"

namespace {

using namespace qel_exchange;

TEST(InstructionWord, ClassifiesAndReadsFields) {
  struct Case {
    std::uint32_t word;
    WordForm form;
    std::uint32_t cycles;
  };
  // A delay stores its cycles less one in 19 bits: 0x40A00000 lasts 1 cycle and 0x40A7FFFF lasts
  // 0x80000, while 0x40A80000 sets a bit beyond the field and is no known form. A continuation
  // splits its count: 0x74604001 holds 35 in one part and 1 in the part worth 64, so it lasts 35 +
  // 64 + 1 = 100 cycles.
  const Case cases[] = {
      {0x43A00000, WordForm::End, 0},
      {0x40A7FFFF, WordForm::Delay, 0x80000},
      {0x40A00000, WordForm::Delay, 1},
      {0x40A80000, WordForm::Unknown, 0},
      {0x60194000, WordForm::PicControl, 4},
      {0x64024640, WordForm::XpicControl, 10},
      {0x7FE20001, WordForm::InitialSend, 64},
      {0x74604001, WordForm::ContinuationSend, 100},
      {0x70981234, WordForm::SendWithControl, 5},
      {0x709405A5, WordForm::SendWithControl, 5},
      {0xF1200000, WordForm::Sendpicp, 10},
      {0x41800003, WordForm::Entry, 0},
      {0x00000000, WordForm::Unknown, 0},
      {0x12345678, WordForm::Unknown, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_word(c.word), c.form) << std::hex << c.word;
    EXPECT_EQ(word_cycles(c.word), c.cycles) << std::hex << c.word;
  }

  // 0x60194000 holds delay 3 above a 19-bit control value and lasts one cycle more than that
  // field, 4. The XPIC word does the same with 9 above a 14-bit value, for 10 cycles.
  EXPECT_EQ(pic_delay_field(0x60194000), 3u);
  EXPECT_EQ(pic_control_value(0x60194000), 0x14000u);
  EXPECT_TRUE(is_pic_pointer_word(0x60194000));
  EXPECT_EQ(xpic_delay_field(0x64024640), 9u);
  EXPECT_EQ(xpic_control_value(0x64024640), kXpicTeardown);
  EXPECT_EQ(send_count(0x7FE20001), 64u);
  EXPECT_EQ(address_field(0x7FE20001), 0x4000u);
  EXPECT_EQ(send_control(0x7FE20001), 1u);
  EXPECT_EQ(continuation_count(0x74604001), 100u);
  EXPECT_EQ(send_control(0x74604001), 1u);
  EXPECT_TRUE(send_with_control_is_pic(0x70981234));
  EXPECT_EQ(send_with_control_value(0x70981234), 0x1234u);
  EXPECT_FALSE(send_with_control_is_pic(0x709405A5));
  EXPECT_EQ(send_with_control_value(0x709405A5), 0x25A5u);
  EXPECT_EQ(sendpicp_xpic_value(0x16944000), 0x5A5u);
  // The PIC value of a SENDPICP is split over both words: the second gives the low 18 bits, and
  // bit 27 of the first stands for 0x40000. So 0xF9200000 with 0x16940001 reads as 0x40001.
  EXPECT_EQ(sendpicp_pic_value(0xF1200000, 0x16944000), 0x4000u);
  EXPECT_EQ(sendpicp_pic_value(0xF9200000, 0x16940001), 0x40001u);
  EXPECT_EQ(send_control(0xF1200000), 0u);
  EXPECT_EQ(entry_operand(0x41800003), 3u);
}

TEST(InstructionWord, ComposesEveryForm) {
  struct Case {
    std::uint32_t composed, expected;
  };
  const Case cases[] = {
      {delay_word(0x80000), 0x40A7FFFF},
      {delay_word(143), 0x40A0008E},
      {pic_control_word(3, 0x14000), 0x60194000},
      {xpic_control_word(9, kXpicTeardown), 0x64024640},
      {xpic_control_word(112, 0), 0x641C0000},
      {initial_send_word(64, 0x4000, 1), 0x7FE20001},
      {resized_initial_send_word(0x7FE20001, 1), 0x78020001},
      {continuation_send_word(100, 1), 0x74604001},
      {continuation_send_word(4096, 7), 0x77EFC007},
      {send_with_pic_control_word(5, 0x1234), 0x70981234},
      {send_with_xpic_control_word(5, 0x25A5), 0x709405A5},
      {sendpicp_words(10, 0x5A5, 0x4000, 0, 0)[0], 0xF1200000},
      {sendpicp_words(10, 0x5A5, 0x4000, 0, 0)[1], 0x16944000},
      {sendpicp_words(1, 0x2640, 0x40002, 0x3FFFF, 7)[0], 0xF81FFFFF},
      {sendpicp_words(1, 0x2640, 0x40002, 0x3FFFF, 7)[1], 0x99000002},
  };
  for (const auto& c : cases) EXPECT_EQ(c.composed, c.expected) << std::hex << c.expected;

  // Every composed word reads back as its own form with its own fields.
  EXPECT_EQ(continuation_count(continuation_send_word(4096, 7)), 4096u);
  EXPECT_EQ(classify_word(send_with_xpic_control_word(64, kXpicPairedTeardown)),
            WordForm::SendWithControl);
  EXPECT_EQ(send_with_control_value(send_with_xpic_control_word(64, kXpicPairedTeardown)),
            kXpicPairedTeardown);
  EXPECT_EQ(send_with_control_value(send_with_pic_control_word(1, 0x40001)), 0x40001u);

  std::vector<std::uint32_t> delays;
  // The longest single delay goes out twice, and the remaining 3 cycles become a field of 2. A
  // zero delay must emit no word, since even a field of 0 waits 1 cycle.
  emit_delay_words(2 * 0x80000 + 3, [&](std::uint32_t w) { delays.push_back(w); });
  EXPECT_EQ(delays, (std::vector<std::uint32_t>{0x40A7FFFF, 0x40A7FFFF, 0x40A00002}));
  delays.clear();
  emit_delay_words(0, [&](std::uint32_t w) { delays.push_back(w); });
  EXPECT_TRUE(delays.empty());
}

TEST(InstructionWord, ProgramLengthIsTheSumOfItsWords) {
  const std::vector<std::uint32_t> program{0x41800003, 0x40A0008E, 0x7FE00001, 0x74600001,
                                           0x70981234, 0xF1200000, 0x16944000, 0x43A00000};
  std::uint64_t cycles = 0;
  for (std::size_t i = 0; i < program.size(); ++i) {
    cycles += word_cycles(program[i]);
    if (is_sendpicp_first_word(program[i])) ++i;  // the second word goes with it
  }
  // The entry and end words add nothing; 64 + 36 is a 100-cycle send split over an initial send
  // and its continuation.
  EXPECT_EQ(cycles, 143u + 64 + 36 + 5 + 10);
}

TEST(InstructionWord, RewritesReceivePointers) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> words;
    std::uint32_t address;
    std::vector<std::uint32_t> expected;  // empty: the call fails
    ExchangeError error = ExchangeError::HostPacket{};
  };
  const std::vector<std::uint32_t> multicast_row{
      0x41800003, 0x64000000, 0x61A94000, 0x640BC640, 0x40A00038, 0x43A00000, 0, 0, 0};
  const std::vector<std::uint32_t> paired_row{0x41800003, 0x64002000, 0x6400E640,
                                              0x61840001, 0x60080000, 0x600C0000,
                                              0x40A00006, 0x43A00000, 0};
  // Takes the row by value, so each case starts from an unpatched base row.
  auto with = [](std::vector<std::uint32_t> w, std::size_t i, std::uint32_t v) {
    w[i] = v;
    return w;
  };
  // The pointer field holds the address divided by 4 in 18 bits: 0x4C000 becomes 0x13000, and
  // 0xFFFFC fills the field with 0x3FFFF. 0x100000 would give 0x40000, the bit that the skipped
  // format controls carry, hence the upper limit. In the paired-format case the payload 0x60000000
  // looks just like a pointer word, so the real pointer behind it is reached only by skipping both
  // SENDPICP words together.
  const Case cases[] = {
      {"control word keeps opcode and delay", multicast_row, 0x4C000,
       with(multicast_row, 2, 0x61A93000)},
      {"highest address", multicast_row, 0xFFFFC, with(multicast_row, 2, 0x61ABFFFF)},
      {"format controls are skipped", paired_row, 0x100, with(paired_row, 4, 0x60080040)},
      {"SENDPICP pair keeps its XPIC value",
       {0x41800003, 0xF1200000, 0x16944000, 0x43A00000},
       0x80,
       {0x41800003, 0xF1200000, 0x16940020, 0x43A00000}},
      {"paired-format SENDPICP is skipped whole",
       {0xF9200000, 0x60000000, 0x60000000},
       0x8,
       {0xF9200000, 0x60000000, 0x60000002}},
      {"address not a multiple of 4", multicast_row, 0x4C002, {}, ExchangeError::Address{0x4C002}},
      {"address above the pointer range",
       multicast_row,
       0x100000,
       {},
       ExchangeError::Address{0x100000}},
      {"no pointer", {0x41800003, 0x64000000, 0x43A00000}, 0x40, {}, ExchangeError::Address{0x40}},
      {"truncated SENDPICP",
       {0x41800003, 0xF1200000},
       0x40,
       {},
       schedule_error("truncated SENDPICP payload")},
  };
  for (const auto& c : cases) {
    auto words = c.words;
    const auto result = rewrite_receive_pointer(words, c.address);
    if (c.expected.empty()) {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error(), c.error) << c.name;
      EXPECT_EQ(words, c.words) << c.name;
    } else {
      ASSERT_TRUE(result.has_value()) << c.name;
      EXPECT_EQ(words, c.expected) << c.name;
    }
  }
}

}  // namespace
