#pragma once

// Placing one receiver row on a tile: the row moved to a phase offset and
// fitted after the tile's previous receive, with the rules that the
// placement search and the staging of a transfer share.

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "qel_exchange/error.h"
#include "qel_exchange/row_timing.h"
#include "qel_exchange/tile_program_schedule.h"

namespace qel_exchange {

// One receiver row placed at an offset; every cycle is a phase cycle.
struct ScheduledReceiverWindow {
  ReceiveEventList events;  // filtered, retimed, sorted by cycle
  std::optional<std::uint32_t> pointer_address;
  std::uint32_t start = 0;        // source control, or format start without a source
  std::uint32_t teardown = 0;     // start + payload
  std::uint32_t pointer = 0;      // pointer control
  std::uint32_t payload_end = 0;  // pointer + payload
  std::uint32_t end = 0;          // max(teardown, payload_end, offset + row end)
  bool continues_format = false;  // continues the previous receive's paired format

  friend bool operator==(const ScheduledReceiverWindow&, const ScheduledReceiverWindow&) = default;
};

// The row with every cycle moved by base; "receive offset overflow" when a
// cycle leaves u32.
std::expected<ReceiveRowTiming, ExchangeError> receive_row_timing_from_base(
    const ReceiveRowTiming& row, std::uint32_t base);

// The window of row entered at offset with payload items, after the tile's
// latest receive last (absent before the tile's first receive).
std::expected<ScheduledReceiverWindow, ExchangeError> scheduled_receive_window(
    const ReceiveRowTiming& row, std::uint32_t offset, std::uint32_t payload,
    const std::optional<LastReceiveState>& last);

// The same window written into w, whose event list keeps its storage from
// one call to the next; on an error w's content is unspecified.
std::expected<void, ExchangeError> scheduled_receive_window_into(
    const ReceiveRowTiming& row, std::uint32_t offset, std::uint32_t payload,
    const std::optional<LastReceiveState>& last, ScheduledReceiverWindow& w);

// Whether the window w of row r, placed after the tile's latest receive last,
// supersedes the tile's existing event x (which is then treated as absent,
// or removed when the window is staged). Without a last receive nothing is
// superseded.
bool window_supersedes(const ScheduledReceiverWindow& w, const ReceiveRowTiming& r,
                       const std::optional<LastReceiveState>& last, const ReceiveEvent& x);

// The last-receive record of window w of row r placed at offset with payload
// items; "receive address overflow" when the next address leaves u32.
std::expected<LastReceiveState, ExchangeError> last_receive_record(const ScheduledReceiverWindow& w,
                                                                   const ReceiveRowTiming& r,
                                                                   std::uint32_t offset,
                                                                   std::uint32_t payload);

}  // namespace qel_exchange
