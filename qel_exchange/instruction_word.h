#pragma once

// The exchange instruction-word format: the one place where words are
// composed, classified and taken apart. Every writer and reader of plan rows
// and tile programs goes through these helpers.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "qel_exchange/error.h"
#include "qel_support/assert.h"

namespace qel_exchange {

// A plan row: nine words, the entry word first, the end word after its
// instructions, zeros after that.
inline constexpr std::size_t kPlanRowWords = 9;
using PlanRow = std::array<std::uint32_t, kPlanRowWords>;

inline constexpr std::uint32_t kEndWord = 0x43A00000;
inline constexpr std::uint32_t kEntryWord = 0x41800003;  // entry word with operand 3

inline constexpr std::uint32_t kMaxDelayCycles = 0x80000;  // one delay word
inline constexpr std::uint32_t kPicDelayWindow = 128;      // delay field 0..127, plus one
inline constexpr std::uint32_t kXpicDelayWindow = 4096;    // delay field 0..4095, plus one
inline constexpr std::uint32_t kMaxSendCount = 64;         // initial, SENDPICP, send-with-control
inline constexpr std::uint32_t kMaxContinuationCount = 4096;
inline constexpr std::uint32_t kMaxAddressField = 0x3FFFF;
inline constexpr std::uint32_t kMaxReceiveAddress = 0xFFFFC;  // byte address of a receive pointer

// XPIC values (14 bits).
inline constexpr std::uint32_t kXpicTeardown = 0x0640;
inline constexpr std::uint32_t kXpicPairedBit = 0x2000;
inline constexpr std::uint32_t kXpicPairedTeardown = 0x2640;
// PIC values (19 bits): bit 18 set is the paired format (low bits 1 or 2
// start it in that direction, 0 ends it); bit 18 clear is a receive pointer.
inline constexpr std::uint32_t kPicPairedFormat = 0x40000;

// Send control bits 0-2: direction mask in bits 0-1, bit 2 paired.
inline constexpr std::uint32_t kSendControlPaired = 4;

// Word forms, in the order a reader tests them.
enum class WordForm : std::uint8_t {
  End,
  Delay,
  XpicControl,
  PicControl,
  Sendpicp,  // first word of the two-word SENDPICP
  SendWithControl,
  InitialSend,
  ContinuationSend,
  Entry,
  Unknown,
};

// ---- Tests on a word --------------------------------------------------------

constexpr bool is_end_word(std::uint32_t w) { return w == kEndWord; }
constexpr bool is_delay_word(std::uint32_t w) { return (w & 0xFFF80000u) == 0x40A00000u; }
constexpr bool is_xpic_control_word(std::uint32_t w) { return (w & 0xFC000000u) == 0x64000000u; }
constexpr bool is_pic_control_word(std::uint32_t w) { return (w & 0xFC000000u) == 0x60000000u; }
constexpr bool is_sendpicp_first_word(std::uint32_t w) { return w >= 0xF0000000u; }
constexpr bool is_send_with_control_word(std::uint32_t w) {
  return (w & 0xF8100000u) == 0x70100000u;
}
constexpr bool is_initial_send_word(std::uint32_t w) { return (w & 0xF8000000u) == 0x78000000u; }
constexpr bool is_continuation_send_word(std::uint32_t w) {
  return (w & 0xF8100000u) == 0x70000000u;
}
constexpr bool is_entry_word(std::uint32_t w) { return (w & 0xFFFFFF00u) == 0x41800000u; }

constexpr WordForm classify_word(std::uint32_t w) {
  if (is_end_word(w)) return WordForm::End;
  if (is_delay_word(w)) return WordForm::Delay;
  if (is_xpic_control_word(w)) return WordForm::XpicControl;
  if (is_pic_control_word(w)) return WordForm::PicControl;
  if (is_sendpicp_first_word(w)) return WordForm::Sendpicp;
  if (is_send_with_control_word(w)) return WordForm::SendWithControl;
  if (is_initial_send_word(w)) return WordForm::InitialSend;
  if (is_continuation_send_word(w)) return WordForm::ContinuationSend;
  if (is_entry_word(w)) return WordForm::Entry;
  return WordForm::Unknown;
}

// ---- Fields -----------------------------------------------------------------

// Delay word: n cycles.
constexpr std::uint32_t delay_word_cycles(std::uint32_t w) { return (w & 0x7FFFFu) + 1; }
// Control words: the delay field d (the word takes d + 1 cycles) and the value.
constexpr std::uint32_t pic_delay_field(std::uint32_t w) { return (w >> 19) & 0x7Fu; }
constexpr std::uint32_t xpic_delay_field(std::uint32_t w) { return (w >> 14) & 0xFFFu; }
constexpr std::uint32_t pic_control_value(std::uint32_t w) { return w & 0x7FFFFu; }
constexpr std::uint32_t xpic_control_value(std::uint32_t w) { return w & 0x3FFFu; }
// Count of an initial send word, send-with-control word or SENDPICP first word.
constexpr std::uint32_t send_count(std::uint32_t w) { return ((w >> 21) & 0x3Fu) + 1; }
// Count of a continuation send word: low 6 bits in 21-26, high 6 in 14-19.
constexpr std::uint32_t continuation_count(std::uint32_t w) {
  return ((w >> 21) & 0x3Fu) + ((w >> 8) & 0xFC0u) + 1;
}
// Bits 3-13 of a continuation send word: written 0, kept by readers.
constexpr std::uint32_t continuation_operand(std::uint32_t w) { return (w >> 3) & 0x7FFu; }
// Initial send words and SENDPICP first words.
constexpr std::uint32_t send_control(std::uint32_t w) { return w & 7u; }
constexpr std::uint32_t address_field(std::uint32_t w) { return (w >> 3) & 0x3FFFFu; }
// SENDPICP: the XPIC value sits in the second word's top 14 bits; the PIC
// value's bit 18 in the first word's bit 27, its bits 0-17 in the second word.
constexpr std::uint32_t sendpicp_xpic_value(std::uint32_t second) { return second >> 18; }
constexpr std::uint32_t sendpicp_pic_value(std::uint32_t first, std::uint32_t second) {
  return ((first >> 9) & 0x40000u) | (second & 0x3FFFFu);
}
// Send-with-control word: bit 19 selects PIC (1) or XPIC (0).
constexpr bool send_with_control_is_pic(std::uint32_t w) { return (w >> 19) & 1u; }
constexpr std::uint32_t send_with_control_value(std::uint32_t w) {
  return send_with_control_is_pic(w) ? (((w >> 18) & 1u) << 18) | (w & 0x3FFFFu)
                                     : (((w >> 18) & 1u) << 13) | (w & 0x1FFFu);
}
constexpr std::uint32_t entry_operand(std::uint32_t w) { return w & 0xFFu; }

// Cycles a word takes (a SENDPICP counted on its first word; the second
// word is consumed with it). End, entry and unknown words take none.
constexpr std::uint32_t word_cycles(std::uint32_t w) {
  switch (classify_word(w)) {
    case WordForm::Delay:
      return delay_word_cycles(w);
    case WordForm::XpicControl:
      return xpic_delay_field(w) + 1;
    case WordForm::PicControl:
      return pic_delay_field(w) + 1;
    case WordForm::Sendpicp:
    case WordForm::SendWithControl:
    case WordForm::InitialSend:
      return send_count(w);
    case WordForm::ContinuationSend:
      return continuation_count(w);
    case WordForm::End:
    case WordForm::Entry:
    case WordForm::Unknown:
      return 0;
  }
  return 0;
}

// ---- Composing words --------------------------------------------------------
// Arguments out of range are caller faults (callers check them first).

// Delay of n cycles, 1 <= n <= 0x80000.
constexpr std::uint32_t delay_word(std::uint32_t n) {
  QEL_ASSERT(n >= 1 && n <= kMaxDelayCycles, "delay word cycles in 1..=0x80000");
  return 0x40A00000u | (n - 1);
}

// Writes delay words for `cycles` cycles through emit(word): whole words of
// 0x80000 cycles first, then one for the rest. Nothing for 0 cycles.
template <typename Emit>
constexpr void emit_delay_words(std::uint64_t cycles, Emit&& emit) {
  while (cycles > 0) {
    const auto n = static_cast<std::uint32_t>(cycles < kMaxDelayCycles ? cycles : kMaxDelayCycles);
    emit(delay_word(n));
    cycles -= n;
  }
}

// Control words with delay field d: they take d + 1 cycles and the value
// takes effect at their end.
constexpr std::uint32_t xpic_control_word(std::uint32_t delay_field, std::uint32_t value) {
  QEL_ASSERT(delay_field < kXpicDelayWindow && value <= 0x3FFFu, "XPIC control fields");
  return 0x64000000u | (delay_field << 14) | value;
}
constexpr std::uint32_t pic_control_word(std::uint32_t delay_field, std::uint32_t value) {
  QEL_ASSERT(delay_field < kPicDelayWindow && value <= 0x7FFFFu, "PIC control fields");
  return 0x60000000u | (delay_field << 19) | value;
}

// SENDPICP of n items (or n cycles when receive-only, send control 0).
constexpr std::array<std::uint32_t, 2> sendpicp_words(std::uint32_t n, std::uint32_t xpic_value,
                                                      std::uint32_t pic_value,
                                                      std::uint32_t address,
                                                      std::uint32_t control) {
  QEL_ASSERT(n >= 1 && n <= kMaxSendCount && xpic_value <= 0x3FFFu && pic_value <= 0x7FFFFu &&
                 address <= kMaxAddressField && control <= 7,
             "SENDPICP fields");
  return {
      0xF0000000u | (((pic_value >> 18) & 1u) << 27) | ((n - 1) << 21) | (address << 3) | control,
      (xpic_value << 18) | (pic_value & 0x3FFFFu)};
}

constexpr std::uint32_t send_with_pic_control_word(std::uint32_t n, std::uint32_t pic_value) {
  QEL_ASSERT(n >= 1 && n <= kMaxSendCount && pic_value <= 0x7FFFFu, "send-with-control fields");
  return 0x70100000u | ((n - 1) << 21) | (1u << 19) | (((pic_value >> 18) & 1u) << 18) |
         (pic_value & 0x3FFFFu);
}
constexpr std::uint32_t send_with_xpic_control_word(std::uint32_t n, std::uint32_t xpic_value) {
  QEL_ASSERT(n >= 1 && n <= kMaxSendCount && xpic_value <= 0x3FFFu, "send-with-control fields");
  return 0x70100000u | ((n - 1) << 21) | (((xpic_value >> 13) & 1u) << 18) | (xpic_value & 0x1FFFu);
}

constexpr std::uint32_t initial_send_word(std::uint32_t n, std::uint32_t address,
                                          std::uint32_t control) {
  QEL_ASSERT(n >= 1 && n <= kMaxSendCount && address <= kMaxAddressField && control <= 7,
             "initial send fields");
  return 0x78000000u | ((n - 1) << 21) | (address << 3) | control;
}
// The row's initial send word w with its count replaced by n; address field
// and send control stay.
constexpr std::uint32_t resized_initial_send_word(std::uint32_t w, std::uint32_t n) {
  QEL_ASSERT(n >= 1 && n <= kMaxSendCount, "initial send count in 1..=64");
  return (w & 0x781FFFFFu) | ((n - 1) << 21);
}

constexpr std::uint32_t continuation_send_word(std::uint32_t n, std::uint32_t control) {
  QEL_ASSERT(n >= 1 && n <= kMaxContinuationCount && control <= 7, "continuation send fields");
  const std::uint32_t e = n - 1;
  return 0x70000000u | ((e & 0x3Fu) << 21) | ((e >> 6) << 14) | control;
}

// ---- Receive pointers -------------------------------------------------------

// A PIC control word whose value is a receive pointer (bit 18 clear).
constexpr bool is_pic_pointer_word(std::uint32_t w) { return (w & 0xFC040000u) == 0x60000000u; }
// A SENDPICP carries a receive pointer when its first word's bit 27 is
// clear; otherwise a paired-format value.
constexpr bool sendpicp_carries_pointer(std::uint32_t first) { return (first & 0x08000000u) == 0; }
// A byte address that a receive pointer can hold.
constexpr bool is_receive_address_encodable(std::uint32_t byte_address) {
  return byte_address % 4 == 0 && byte_address <= kMaxReceiveAddress;
}
// The pointer word with its value replaced, opcode and delay kept.
constexpr std::uint32_t pic_pointer_word_at(std::uint32_t w, std::uint32_t byte_address) {
  QEL_ASSERT(is_receive_address_encodable(byte_address), "receive address encodable");
  return (w & 0x63F80000u) | (byte_address >> 2);
}
// The SENDPICP second word with its pointer bits replaced, XPIC value kept.
constexpr std::uint32_t sendpicp_second_word_at(std::uint32_t second, std::uint32_t byte_address) {
  QEL_ASSERT(is_receive_address_encodable(byte_address), "receive address encodable");
  return (second & 0xFFFC0000u) | (byte_address >> 2);
}

// Writes `byte_address` into the first receive pointer of the words (a PIC
// pointer control word, or a SENDPICP pair carrying a pointer; pairs carrying
// a paired format are skipped whole). Fails, changing nothing, with
// `Address(byte_address)` when the address is not a multiple of 4 or above
// 0xFFFFC or no pointer is found, and with `Schedule("truncated SENDPICP
// payload")` when a pointer-carrying SENDPICP has no second word.
std::expected<void, ExchangeError> rewrite_receive_pointer(std::span<std::uint32_t> words,
                                                           std::uint32_t byte_address);

}  // namespace qel_exchange
