#pragma once

// The schedule of one tile for one exchange phase: its sender rows, the
// receive controls its mux must see (both in phase cycles), its latest
// receive and a lazily built, shared encoding of its program.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>

#include "qel_exchange/chunked.h"
#include "qel_exchange/error.h"
#include "qel_exchange/row_timing.h"
#include "qel_exchange/sender_gap_index.h"

namespace qel_exchange::encoding {
struct EncodedSchedule;
}  // namespace qel_exchange::encoding

namespace qel_exchange {

// One sender row placed on a tile; it occupies [start, end) of the send port.
struct ScheduledSenderRow {
  std::array<std::uint32_t, 9> words{};  // the plan's sender row, word for word
  std::uint32_t start = 0;               // offset + send_start
  std::uint32_t end = 0;                 // offset + send_end

  friend bool operator==(const ScheduledSenderRow&, const ScheduledSenderRow&) = default;
};

// What the next receive on a tile needs to know of the latest one.
struct LastReceiveState {
  std::optional<std::uint32_t> format;        // direction of the format start (1 or 2)
  std::optional<std::uint32_t> format_end;    // phase cycle of the format end
  std::optional<std::uint32_t> next_address;  // byte address just behind the payload
  std::uint32_t teardown = 0;
  std::uint32_t payload_end = 0;
  bool paired = false;

  friend bool operator==(const LastReceiveState&, const LastReceiveState&) = default;
};

using SharedEncoding = std::shared_ptr<const encoding::EncodedSchedule>;

// Copies are cheap: the chunked lists and the gap index share their storage
// and the encodings are shared, never written after they are built.
//
// Rows, events and horizon change only through the mutators below. Each of
// them first rebases a filled cache (so a filled cache always matches the
// current state) and lowers the matching reuse count to the changed index,
// so the next encoding resumes only inside the unchanged prefix.
class TileProgramSchedule {
 public:
  TileProgramSchedule() = default;

  const Chunked<ScheduledSenderRow>& sender_rows() const { return sender_rows_; }
  const Chunked<ReceiveEvent>& receive_events() const { return receive_events_; }
  // The filled cache, or null when it is empty.
  const SharedEncoding& encoded_cache() const { return encoded_; }
  const SharedEncoding& base_encoding() const { return base_encoding_; }
  std::uint64_t reuse_rows() const { return reuse_rows_; }
  std::uint64_t reuse_events() const { return reuse_events_; }
  const std::optional<LastReceiveState>& last_receive() const { return last_receive_; }
  std::uint32_t floor() const { return floor_; }
  std::uint32_t horizon() const { return horizon_; }

  // The first row j >= i (i below the row count) followed by a gap of at
  // least `length` cycles before row j + 1, the last row counting as
  // followed by an unbounded gap; none when the rows are not in order (see
  // SenderGapIndex). Logarithmic in the row count.
  std::optional<std::uint64_t> first_sender_gap_at_least(std::uint64_t i,
                                                         std::uint32_t length) const;

  // The tile's encoding, built on first use and cached; a failure leaves the
  // cache empty. Logically const: it only fills the cache.
  std::expected<SharedEncoding, ExchangeError> encoded() const;

  // Whether the filled cache has passed the tile-program check against this
  // schedule. The check depends only on the schedule and its encoding, and
  // the cache always matches the schedule, so the mark travels with the
  // cache (to copies, too) and is dropped with it.
  bool encoding_checked() const { return encoded_ && encoded_checked_; }
  void mark_encoding_checked() const { encoded_checked_ = encoded_ != nullptr; }

  // Moves a filled cache into base_encoding, with reuse counts covering every
  // row and event; with an empty cache nothing changes.
  void rebase_encoding();

  // Inserts before index (index <= length), so that the row ends at index.
  void insert_sender_row(std::uint64_t index, const ScheduledSenderRow& row);
  void insert_receive_event(std::uint64_t index, const ReceiveEvent& event);
  void remove_receive_event(std::uint64_t index);
  // horizon = max(horizon, cycle); floor = max(floor, cycle).
  void raise_horizon(std::uint32_t cycle);
  void raise_floor(std::uint32_t cycle);
  void set_last_receive(const LastReceiveState& last) { last_receive_ = last; }

 private:
  Chunked<ScheduledSenderRow> sender_rows_;
  Chunked<ReceiveEvent> receive_events_;
  SenderGapIndex sender_gaps_;
  mutable SharedEncoding encoded_;
  mutable bool encoded_checked_ = false;
  SharedEncoding base_encoding_;
  std::uint64_t reuse_rows_ = 0;
  std::uint64_t reuse_events_ = 0;
  std::optional<LastReceiveState> last_receive_;
  std::uint32_t floor_ = 0;
  std::uint32_t horizon_ = 0;
};

// The simultaneous-control rule for two controls taking effect in one cycle:
// only a Pointer with a Source or a Teardown, in either order (the encoder
// issues that pair as one SENDPICP).
bool compatible_simultaneous_controls(const ReceiveEvent& a, const ReceiveEvent& b);

// The rule over a cycle-sorted list: every run of equal cycle is a single
// event or a compatible pair.
bool simultaneous_controls_allowed(std::span<const ReceiveEvent> sorted_events);

}  // namespace qel_exchange
