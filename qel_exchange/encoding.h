#pragma once

// Incremental encoding of one tile's schedule into its exchange program.
//
// The result keeps a checkpoint of the encoder's state after every record,
// so a later encoding of the same tile resumes from the newest checkpoint of
// an earlier result (the base) that its change left valid, instead of
// starting again at cycle 0. Results share their chunks with the base.

#include <cstdint>
#include <expected>
#include <optional>

#include "qel_exchange/chunked.h"
#include "qel_exchange/error.h"
#include "qel_exchange/row_timing.h"
#include "qel_exchange/tile_program_schedule.h"

namespace qel_exchange::encoding {

// The encoder's state right after one record (a receive record, or a whole
// sender row with the controls inside it):
// - `limit`: present exactly when the record was a receive-only SENDPICP,
//   the bound that cut its length;
// - `sender_rows`, `receive_events`, `words`: the sender rows and receive
//   events completely encoded and the words written;
// - `cycle`: the cycle at which the next word issues.
//
// An encoding keeps one per record, and a resumed encoding copies the chunk
// of them that it cuts, so checkpoints are a large part of what a run holds
// (nearly half at its peak on wide multicasts). The three counts therefore
// share two words, 42 bits each, which makes a checkpoint 24 bytes instead
// of 40: they count elements of lists held in memory, far below 2^42.
class Checkpoint {
 public:
  static constexpr unsigned kCountBits = 42;
  static constexpr std::uint64_t kCountLimit = (std::uint64_t{1} << kCountBits) - 1;

  // Requires each count to be at most kCountLimit.
  Checkpoint(std::optional<std::uint32_t> limit, std::uint64_t sender_rows,
             std::uint64_t receive_events, std::uint64_t words, std::uint32_t cycle);

  std::optional<std::uint32_t> limit() const {
    if ((bits_[1] >> kLimitBit % 64 & 1) == 0) return std::nullopt;
    return limit_;
  }
  std::uint64_t sender_rows() const { return count(kRowsAt); }
  std::uint64_t receive_events() const { return count(kEventsAt); }
  std::uint64_t words() const { return count(kWordsAt); }
  std::uint32_t cycle() const { return cycle_; }

  // An absent limit is stored as 0, so equal fields are equal bits.
  friend bool operator==(const Checkpoint&, const Checkpoint&) = default;

 private:
  // Bit offsets in bits_: the three counts, then whether a limit is present.
  static constexpr unsigned kRowsAt = 0;
  static constexpr unsigned kEventsAt = kRowsAt + kCountBits;
  static constexpr unsigned kWordsAt = kEventsAt + kCountBits;
  static constexpr unsigned kLimitBit = kWordsAt + kCountBits;
  static_assert(kLimitBit == 126);

  std::uint64_t count(unsigned at) const {
    const unsigned word = at / 64;
    const unsigned shift = at % 64;
    std::uint64_t value = bits_[word] >> shift;
    if (shift + kCountBits > 64) value |= bits_[word + 1] << (64 - shift);
    return value & kCountLimit;
  }
  void set_count(unsigned at, std::uint64_t value) {
    const unsigned word = at / 64;
    const unsigned shift = at % 64;
    bits_[word] |= value << shift;
    if (shift + kCountBits > 64) bits_[word + 1] |= value >> (64 - shift);
  }

  std::uint64_t bits_[2] = {0, 0};
  std::uint32_t limit_ = 0;
  std::uint32_t cycle_ = 0;
};
static_assert(sizeof(Checkpoint) == 24);

// One tile program with its checkpoints, one per record in program order.
// The words hold no entry word and end with the end word. Never changed
// after it is built; copies share its chunks.
struct EncodedSchedule {
  Chunked<Checkpoint> checkpoints;
  Chunked<std::uint32_t> words;
};

// An earlier encoding of the same tile, with the counts of leading sender
// rows and receive events that have not changed since it was built.
struct EncodingBase {
  const EncodedSchedule* schedule = nullptr;
  std::uint64_t reuse_rows = 0;
  std::uint64_t reuse_events = 0;
};

// Encodes a tile's sender rows (sorted by start, not overlapping) and receive
// events (sorted by cycle) into a program that ends at `horizon`, resuming
// from `base` when one is given. Fails with an `ExchangeError::Schedule`;
// inputs and base are never changed.
std::expected<EncodedSchedule, ExchangeError> build_scheduled_program(
    const Chunked<ScheduledSenderRow>& sender_rows, const Chunked<ReceiveEvent>& receive_events,
    std::uint32_t horizon, std::optional<EncodingBase> base = std::nullopt);

// ---- The encoder's steps ----------------------------------------------------
// Each appends to `words` and advances `cycle`, the cycle at which the next
// word issues. Events are given as the index range [first, last) of the
// tile's event list.

// Encodes the receive events [first, last), all at or before `bound`, one
// record per run of equal cycle with a checkpoint each (counting
// `sender_rows` rows done), then waits up to `bound`.
std::expected<void, ExchangeError> append_receive_events_record(
    Chunked<std::uint32_t>& words, std::uint32_t& cycle, const Chunked<ReceiveEvent>& events,
    std::uint64_t first, std::uint64_t last, std::uint32_t bound, std::uint64_t sender_rows,
    Chunked<Checkpoint>& checkpoints);

// Encodes one sender row with the receive events [first, last) that take
// effect inside it (row start < cycle <= row end).
std::expected<void, ExchangeError> append_sender_message(Chunked<std::uint32_t>& words,
                                                         std::uint32_t& cycle,
                                                         const ScheduledSenderRow& row,
                                                         const Chunked<ReceiveEvent>& events,
                                                         std::uint64_t first, std::uint64_t last);

// The payload in progress of one sender row.
struct SenderMessage {
  std::uint32_t initial_word = 0;  // the row's initial send word
  std::uint32_t send_control = 0;  // its bits 0-2
  std::uint32_t address = 0;       // its source address field
  std::uint32_t remaining = 0;     // items still to send
  std::uint32_t sent = 0;          // items sent so far
  bool initial_written = false;
};

// Writes `items` plain payload items of `message`; with `aligned` the words
// end at an even word index, ready for a SENDPICP.
std::expected<void, ExchangeError> emit_sender_words(Chunked<std::uint32_t>& words,
                                                     std::uint32_t& cycle, SenderMessage& message,
                                                     std::uint32_t items, bool aligned);

}  // namespace qel_exchange::encoding
