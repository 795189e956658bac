/*
 * Scans instruction words in order and patches the first receive pointer it meets, stepping over
 * two-word forms as a unit.
 */
#include "qel_exchange/instruction_word.h"

namespace qel_exchange {

std::expected<void, ExchangeError> rewrite_receive_pointer(std::span<std::uint32_t> words,
                                                           std::uint32_t byte_address) {
  if (!is_receive_address_encodable(byte_address))
    return std::unexpected(ExchangeError::Address{byte_address});
  std::size_t i = 0;
  while (i < words.size()) {
    const std::uint32_t w = words[i];
    if (is_sendpicp_first_word(w)) {
      if (!sendpicp_carries_pointer(w)) {
        // The payload word must not be classified: an XPIC value of 0x1800 shifted up by 18 is
        // 0x60000000, which would pass for a PIC pointer word.
        i += 2;
        continue;
      }
      if (i + 1 >= words.size())
        return std::unexpected(schedule_error("truncated SENDPICP payload"));
      words[i + 1] = sendpicp_second_word_at(words[i + 1], byte_address);
      return {};
    }
    if (is_pic_pointer_word(w)) {
      words[i] = pic_pointer_word_at(w, byte_address);
      return {};
    }
    ++i;
  }
  return std::unexpected(ExchangeError::Address{byte_address});
}

}  // namespace qel_exchange
