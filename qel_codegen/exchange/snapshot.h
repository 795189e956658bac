#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace qel_codegen::exchange {

// Item width of a transfer's payload. The value is the shift that turns a
// word count into an item count (items = words >> value).
enum class ExchangeItemWidth : std::uint8_t {
  // Items of one 32-bit word.
  Word32 = 0,
  // Items of two words (8 bytes), sent by the source tile together with its
  // partner tile.
  Paired64 = 1,
};

// "Word32" or "Paired64".
std::string_view debug(ExchangeItemWidth width);

// Items of a payload of `words` words at this width.
constexpr std::uint32_t item_count(std::uint32_t words, ExchangeItemWidth width) {
  return words >> static_cast<std::uint8_t>(width);
}

// A receiving tile with the byte address where the payload is written (a span
// of 4 * words bytes).
struct ExchangeScheduleDestination {
  std::uint16_t tile = 0;
  std::uint32_t address = 0;

  friend bool operator==(const ExchangeScheduleDestination&,
                         const ExchangeScheduleDestination&) = default;
};

// One transfer of a phase as the snapshot gives it. Reading accepts any value
// that fits the field types; what the scheduler can take is screened later.
// Members are in the order of the array form of the record.
struct ExchangeScheduleTransfer {
  // Logical tile that sends.
  std::uint16_t source = 0;
  // Byte addresses on the source tile, each starting a span of 4 * words
  // bytes; the first is the address the send reads from.
  std::vector<std::uint32_t> source_addresses;
  // Receiving tiles in the order in which they are handed to the encoder.
  std::vector<ExchangeScheduleDestination> destinations;
  // Payload length in 32-bit words.
  std::uint32_t words = 0;
  ExchangeItemWidth width = ExchangeItemWidth::Word32;

  friend bool operator==(const ExchangeScheduleTransfer&,
                         const ExchangeScheduleTransfer&) = default;
};

// One exchange phase: its number and its transfers. A transfer's index is its
// position in `transfers`.
struct ExchangeScheduleProblem {
  std::uint32_t phase = 0;
  std::vector<ExchangeScheduleTransfer> transfers;

  friend bool operator==(const ExchangeScheduleProblem&, const ExchangeScheduleProblem&) = default;
};

// The input of a replay: the tile count of the run (tiles 0 .. tile_count - 1)
// and the exchange problems, named by their position in `phases`.
struct ExchangeScheduleSnapshot {
  // Read and otherwise ignored.
  std::uint32_t schema_version = 0;
  std::uint16_t tile_count = 0;
  std::vector<ExchangeScheduleProblem> phases;

  friend bool operator==(const ExchangeScheduleSnapshot&,
                         const ExchangeScheduleSnapshot&) = default;
};

}  // namespace qel_codegen::exchange
