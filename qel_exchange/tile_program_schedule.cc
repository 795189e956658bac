/*
 * Keeps one tile's schedule in step with its lazily built encoding. encoded() returns the cached
 * encoding or builds one, handing the encoder the last encoding as a base together with the number
 * of leading rows and events it still shares. Edits that affect the program call rebase_encoding()
 * before they change any state, which turns a filled cache into that base. The two free functions
 * check which receive controls may share a cycle.
 */
#include "qel_exchange/tile_program_schedule.h"

#include <algorithm>

#include "qel_exchange/block_cache.h"
#include "qel_exchange/encoding.h"
#include "qel_support/assert.h"

namespace qel_exchange {

std::expected<SharedEncoding, ExchangeError> TileProgramSchedule::encoded() const {
  if (encoded_) return encoded_;
  std::optional<encoding::EncodingBase> base;
  if (base_encoding_)
    base = encoding::EncodingBase{base_encoding_.get(), reuse_rows_, reuse_events_};
  auto built = encoding::build_scheduled_program(sender_rows_, receive_events_, horizon_, base);
  if (!built) return std::unexpected(built.error());
  // Nothing between the check above and here can fill the cache.
  QEL_ASSERT(!encoded_, "successful encoding was cached");
  encoded_ = std::allocate_shared<const encoding::EncodedSchedule>(
      CachedAllocator<encoding::EncodedSchedule>{}, std::move(*built));
  encoded_checked_ = false;
  return encoded_;
}

void TileProgramSchedule::rebase_encoding() {
  // With no new encoding since the last edit, the older base and its counts must stay. If 10 rows
  // were encoded, an insert at 7 sets reuse_rows_ to 7, and a further insert at 9 keeps it at 7.
  if (!encoded_) return;
  base_encoding_ = std::move(encoded_);
  encoded_.reset();
  encoded_checked_ = false;
  reuse_rows_ = sender_rows_.len();
  reuse_events_ = receive_events_.len();
}

void TileProgramSchedule::insert_sender_row(std::uint64_t index, const ScheduledSenderRow& row) {
  rebase_encoding();
  sender_rows_.insert(index, row);
  // The index is given the list with the row already in it, so this follows the insert.
  sender_gaps_.row_inserted(sender_rows_, index);
  reuse_rows_ = std::min(reuse_rows_, index);
}

std::optional<std::uint64_t> TileProgramSchedule::first_sender_gap_at_least(
    std::uint64_t i, std::uint32_t length) const {
  if (!sender_gaps_.in_order()) return std::nullopt;
  return sender_gaps_.first_gap_at_least(sender_rows_, i, length);
}

void TileProgramSchedule::insert_receive_event(std::uint64_t index, const ReceiveEvent& event) {
  rebase_encoding();
  receive_events_.insert(index, event);
  reuse_events_ = std::min(reuse_events_, index);
}

void TileProgramSchedule::remove_receive_event(std::uint64_t index) {
  rebase_encoding();
  receive_events_.remove(index);
  reuse_events_ = std::min(reuse_events_, index);
}

void TileProgramSchedule::raise_horizon(std::uint32_t cycle) {
  if (cycle <= horizon_) return;
  rebase_encoding();
  horizon_ = cycle;
}

// The floor is no input of the encoder, so a filled cache still matches.
void TileProgramSchedule::raise_floor(std::uint32_t cycle) { floor_ = std::max(floor_, cycle); }

bool compatible_simultaneous_controls(const ReceiveEvent& a, const ReceiveEvent& b) {
  const auto pointer_with_mux = [](const ReceiveEvent& p, const ReceiveEvent& m) {
    return p.kind == ReceiveEventKind::Pointer &&
           (m.kind == ReceiveEventKind::Source || m.kind == ReceiveEventKind::Teardown);
  };
  return pointer_with_mux(a, b) || pointer_with_mux(b, a);
}

bool simultaneous_controls_allowed(std::span<const ReceiveEvent> sorted_events) {
  std::size_t i = 0;
  while (i < sorted_events.size()) {
    std::size_t j = i + 1;
    while (j < sorted_events.size() && sorted_events[j].cycle == sorted_events[i].cycle) ++j;
    const std::size_t run = j - i;
    // Only a pair can be compatible, so three events in one cycle fail without a look at their
    // kinds.
    if (run > 2) return false;
    if (run == 2 && !compatible_simultaneous_controls(sorted_events[i], sorted_events[i + 1])) {
      return false;
    }
    i = j;
  }
  return true;
}

}  // namespace qel_exchange
