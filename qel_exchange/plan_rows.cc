/*
 * Turns an exchange between tiles into fixed-size rows of control words, one for the sender and
 * one per receiver. Latencies between tiles decide the cycles: the sender start is chosen first,
 * and unpaired receiver rows are timed from the arrival that follows from it. Paired multicast
 * reuses the plain multicast plan for its sender row, then replaces the receiver rows with ones
 * built from a sorted list of controls. The functions at the end rewrite single fields of a
 * finished row: the send control, then the address, whose unit depends on that control.
 */
#include "qel_exchange/plan_rows.h"

#include <algorithm>
#include <limits>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "qel_support/assert.h"
#include "qel_support/event_log.h"

namespace qel_exchange {
namespace {

namespace log = qel_support::event_log;
using tile_geometry::row;

constexpr std::uint32_t kPointSourceDelay = 112;  // K of a point-to-point receiver row
// Limits the sender's start in multicast; receiver arrivals are checked apart, against
// kXpicDelayWindow.
constexpr std::uint32_t kMaxStartCycle = 4096;  // XPIC delay window of a receiver's source control

// Writes words one after another into a row; running past nine words is a
// fault of the row layouts below, which never need more.
class RowWriter {
 public:
  // Every row opens with the entry word, so the first word a caller pushes lands at index 1.
  RowWriter() { push(kEntryWord); }
  void push(std::uint32_t w) {
    QEL_ASSERT(size_ < kPlanRowWords, "plan row fits nine words");
    row_[size_++] = w;
  }
  // Call once, as it appends the end word itself. Positions behind the end word stay zero from the
  // initialisation of row_.
  PlanRow finish() {
    push(kEndWord);
    return row_;
  }

 private:
  PlanRow row_{};
  std::size_t size_ = 0;
};

// The lower bound matters to receiver_row, whose teardown delay is count - 1 and would wrap for 0.
bool count_in_range(std::uint32_t count) { return count >= 1 && count <= kMaxItemCount; }

// The sender row: wait until `start`, send `count` items with send control
// `control`, pad the row to at least six cycles.
PlanRow sender_row(std::uint32_t start, std::uint32_t count, std::uint32_t control) {
  RowWriter w;
  if (start > 0) w.push(delay_word(start));
  w.push(initial_send_word(std::min(count, kMaxSendCount), 0, control));
  // Items beyond the limit of one send word go into a single continuation word.
  if (count > kMaxSendCount) w.push(continuation_send_word(count - kMaxSendCount, control));
  // For example, start 0 and count 2 give a delay of 4. The test also keeps the unsigned
  // subtraction from wrapping.
  if (start + count < 6) w.push(delay_word(6 - start - count));
  return w.finish();
}

// The unpaired receiver row: data reaches the mux at `arrival`; the source
// control takes effect one cycle later, the pointer 52 + 2 x row cycles
// after the source, the teardown once the payload has passed.
PlanRow receiver_row(std::uint32_t arrival, std::uint32_t count, std::uint32_t mux_row,
                     std::uint32_t source_value, std::uint32_t pointer_value) {
  RowWriter w;
  // This must stay the first word after the entry word: point_to_point names index 1 as the place
  // to patch the sender in.
  w.push(xpic_control_word(arrival, source_value));
  // A control with delay d takes effect d + 1 cycles after the one before it, so the words must
  // follow in time order. Up to 51 items the teardown comes before the pointer. With count 10 and
  // mux row 3, the teardown falls at source + 10 and the pointer, delayed by 47, at source + 58,
  // which is 52 + 2 x 3.
  if (count <= 51) {
    w.push(xpic_control_word(count - 1, kXpicTeardown));
    w.push(pic_control_word(2 * mux_row + 51 - count, pointer_value));
    w.push(delay_word(count + 5));
  } else {
    // From 52 items on, 51 - count would wrap for mux row 0, so the pointer goes first and the
    // teardown is delayed relative to it.
    w.push(pic_control_word(2 * mux_row + 51, pointer_value));
    // Counts 52 and 53 both give delay 0, as the teardown can come no sooner than one cycle after
    // the pointer.
    w.push(xpic_control_word(count == 52 ? 0 : count - 53, kXpicTeardown));
    w.push(delay_word(57));
  }
  return w.finish();
}

std::string receivers_debug(std::span<const std::uint16_t> receivers) {
  return fmt::format("[{}]", fmt::join(receivers, ", "));
}

// A copy of the list, sorted, for membership and repeat tests.
std::vector<std::uint16_t> sorted_copy(std::span<const std::uint16_t> list) {
  // The caller's list keeps its order, because receiver rows are matched to receivers by position.
  std::vector<std::uint16_t> sorted(list.begin(), list.end());
  std::sort(sorted.begin(), sorted.end());
  return sorted;
}

// Needs sorted input, since only neighbours are compared.
bool has_repeat(const std::vector<std::uint16_t>& sorted) {
  return std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end();
}

// A control of a paired receive row at its row cycle (which may lie
// outside the u32 range until the row's bounds are checked).
struct PairedRowControl {
  std::int64_t cycle;
  // Built with delay 0; only its kind and value are used, and the real delay is worked out when
  // the row is laid out.
  std::uint32_t word;
};

// The row that sets the controls at their cycles, each issued as late as
// its delay window allows, and ends seven cycles after the last.
std::expected<PlanRow, ExchangeError> paired_row_of_controls(std::vector<PairedRowControl> events) {
  // The callers' order is not time order: with count 1 the closing format control precedes the
  // pointer, and a source teardown may fall before or after the format.
  std::stable_sort(
      events.begin(), events.end(),
      [](const PairedRowControl& a, const PairedRowControl& b) { return a.cycle < b.cycle; });
  // Two controls in one cycle cannot be expressed, because each takes effect at least one cycle
  // after its predecessor.
  for (std::size_t i = 1; i < events.size(); ++i)
    if (events[i].cycle == events[i - 1].cycle)
      return std::unexpected(schedule_error("paired receive coincident controls"));
  // Keeps the row end within 32 bits: 0xFFFFFFF8 + 7 is 0xFFFFFFFF. The list must not be empty
  // here.
  if (events.back().cycle > 0xFFFFFFF8)
    return std::unexpected(schedule_error("paired receive horizon overflow"));
  const std::int64_t bound = events.back().cycle + 7;

  std::vector<std::uint32_t> words{kEntryWord};
  // The cycle up to which the words emitted so far have advanced the row.
  std::int64_t g = 0;
  const auto emit = [&](std::uint32_t w) { words.push_back(w); };
  for (const auto& e : events) {
    const bool pic = is_pic_control_word(e.word);
    const std::int64_t window = pic ? kPicDelayWindow : kXpicDelayWindow;
    // Plain delay words cover only the excess, leaving exactly one window for the control itself,
    // so its delay is at most window - 1.
    if (e.cycle - g > window) {
      emit_delay_words(static_cast<std::uint64_t>(e.cycle - window - g), emit);
      g = e.cycle - window;
    }
    // The cycle must lie above g or this wraps. Sorting and the coincidence test ensure it between
    // controls; for the first one the caller must supply a cycle of at least 1.
    const auto delay = static_cast<std::uint32_t>(e.cycle - g - 1);
    words.push_back(pic ? pic_control_word(delay, pic_control_value(e.word))
                        : xpic_control_word(delay, xpic_control_value(e.word)));
    g = e.cycle;
  }
  emit_delay_words(static_cast<std::uint64_t>(bound - g), emit);
  words.push_back(kEndWord);
  // The number of delay words depends on the cycles, so the size is known only now; it must be
  // checked before the copy into the fixed-size row.
  if (words.size() > kPlanRowWords)
    return std::unexpected(schedule_error("paired receive row capacity"));
  PlanRow result{};
  std::copy(words.begin(), words.end(), result.begin());
  return result;
}

}  // namespace

std::expected<PointToPointPlan, ExchangeError> Topology::point_to_point(
    std::uint16_t sender_logical, std::uint16_t receiver_logical, std::uint32_t count) const {
  if (!count_in_range(count)) return std::unexpected(ExchangeError::Count{count});
  if (sender_logical == receiver_logical) return std::unexpected(ExchangeError::DuplicateTile{});
  if (sender_logical >= tiles_.size()) return std::unexpected(ExchangeError::Tile{sender_logical});
  if (receiver_logical >= tiles_.size())
    return std::unexpected(ExchangeError::Tile{receiver_logical});
  const std::uint16_t s = tiles_[sender_logical];
  const std::uint16_t r = tiles_[receiver_logical];
  // May be negative, hence the signed arithmetic below. A latency of 112 is the largest accepted
  // and starts the send at cycle 0; a latency of 30 starts it at 82.
  const std::int32_t h = time_to_mux(s, r);
  if (h >= static_cast<std::int32_t>(kPointSourceDelay) + 1)
    return std::unexpected(schedule_error("sender delay"));

  // The data reaches the receiver's mux at cycle 112 of the row.
  PointToPointPlan plan;
  plan.sender =
      sender_row(static_cast<std::uint32_t>(static_cast<std::int32_t>(kPointSourceDelay) - h),
                 count, direction(s, r));
  // The source value is left 0, so one template serves until finalize_point_receiver writes the
  // physical sender into it.
  const PlanRow receiver = receiver_row(kPointSourceDelay, count, row(r), 0, 0);
  plan.receiver.patch_index = 1;
  std::copy_n(receiver.begin(), plan.receiver.words.size(), plan.receiver.words.begin());

  log::log(log::Level::Debug, "qel_exchange", "assembled point-to-point exchange", [&] {
    return std::vector{log::field("sender_logical", std::uint64_t{sender_logical}),
                       log::field("receiver_logical", std::uint64_t{receiver_logical}),
                       log::field("count", std::uint64_t{count})};
  });
  return plan;
}

std::expected<PlanRow, ExchangeError> finalize_point_receiver(
    const PointReceiverTemplate& receiver_template, std::uint16_t sender_physical) {
  // The sender must fit the 13 bits that the mask below clears, or it would spill into the rest of
  // the control word.
  if (receiver_template.patch_index >= receiver_template.words.size() || sender_physical >= 0x2000)
    return std::unexpected(schedule_error("point receiver patch index"));
  PlanRow row{};
  std::copy(receiver_template.words.begin(), receiver_template.words.end(), row.begin());
  auto& w = row[receiver_template.patch_index];
  w = (w & 0xFFFFE000u) | sender_physical;
  return row;
}

std::expected<MulticastPlan, ExchangeError> Topology::multicast(
    std::uint16_t sender_logical, std::span<const std::uint16_t> receiver_logical,
    std::uint32_t count, std::uint32_t schedule_offset) const {
  if (!count_in_range(count)) return std::unexpected(ExchangeError::Count{count});
  if (sender_logical >= tiles_.size()) return std::unexpected(ExchangeError::Tile{sender_logical});
  // With two or more receivers the sender may be one of them (a loopback row).
  if (receiver_logical.empty() ||
      (receiver_logical.size() == 1 && receiver_logical[0] == sender_logical))
    return std::unexpected(ExchangeError::ReceiverSet{});
  const auto sorted = sorted_copy(receiver_logical);
  // The list is sorted, so checking its last entry covers the range of them all.
  if (sorted.back() >= tiles_.size() || has_repeat(sorted))
    return std::unexpected(ExchangeError::ReceiverSet{});

  const std::uint16_t s = tiles_[sender_logical];
  std::vector<std::int32_t> latencies;
  latencies.reserve(receiver_logical.size());
  for (const auto b : receiver_logical) latencies.push_back(time_to_mux(s, tiles_[b]));
  const std::int64_t earliest = *std::min_element(latencies.begin(), latencies.end());
  // Shifts the send so that no arrival is negative. Latencies -3 and 5 with schedule_offset 10
  // give start 13 and arrivals 10 and 18.
  const std::int64_t start = std::max<std::int64_t>(0, -earliest) + schedule_offset;
  if (start >= kMaxStartCycle) return std::unexpected(schedule_error("multicast start cycle"));
  const std::uint32_t control =
      receiver_logical.size() == 1 ? direction(s, tiles_[receiver_logical[0]]) : 3;

  MulticastPlan plan;
  plan.sender = sender_row(static_cast<std::uint32_t>(start), count, control);
  plan.receivers.reserve(receiver_logical.size());
  for (std::size_t i = 0; i < receiver_logical.size(); ++i) {
    const std::int64_t arrival = latencies[i] + start;  // never negative: start covers the earliest
    // The source control has to reach its cycle with its own delay field, as receiver_row puts no
    // delay word before it.
    if (arrival >= kXpicDelayWindow)
      return std::unexpected(schedule_error("multicast receive cycle"));
    plan.receivers.push_back(receiver_row(static_cast<std::uint32_t>(arrival), count,
                                          row(tiles_[receiver_logical[i]]), s & 0x1FFFu, 0x14000));
  }

  log::log(log::Level::Debug, "qel_exchange", "assembled multicast exchange", [&] {
    return std::vector{log::field("sender_logical", std::uint64_t{sender_logical}),
                       log::field("receiver_logical", receivers_debug(receiver_logical)),
                       log::field("count", std::uint64_t{count}),
                       log::field("schedule_offset", std::uint64_t{schedule_offset})};
  });
  return plan;
}

std::expected<MulticastPlan, ExchangeError> Topology::paired_multicast(
    std::uint16_t sender_logical, std::span<const std::uint16_t> receiver_logical,
    std::uint32_t count) const {
  if (!count_in_range(count)) return std::unexpected(ExchangeError::Count{count});
  if (receiver_logical.empty() || receiver_logical.size() % 2 != 0)
    return std::unexpected(ExchangeError::ReceiverSet{});
  const auto sorted = sorted_copy(receiver_logical);
  if (has_repeat(sorted)) return std::unexpected(ExchangeError::ReceiverSet{});
  // The receivers must come in whole partner pairs, in any order.
  for (const auto b : receiver_logical) {
    if (b >= tiles_.size()) return std::unexpected(ExchangeError::ReceiverSet{});
    const auto partner = paired_logical(b);
    if (!partner || !std::binary_search(sorted.begin(), sorted.end(), *partner))
      return std::unexpected(ExchangeError::ReceiverSet{});
  }

  // Also checks the sender's range, on which the table lookup below relies. Its receiver rows are
  // discarded further down, but their errors still fail the call.
  auto plan = multicast(sender_logical, receiver_logical, count, 0);
  if (!plan) return std::unexpected(plan.error());
  const std::uint16_t s = tiles_[sender_logical];
  const bool sender_receives = std::binary_search(sorted.begin(), sorted.end(), sender_logical);
  // Two receivers are always one partner pair here, so the direction of the first is used.
  // Otherwise 7 is multicast's 3 with the same bit 4 added.
  const std::uint8_t control =
      receiver_logical.size() == 2 && !sender_receives
          ? static_cast<std::uint8_t>(direction(s, tiles_[receiver_logical[0]]) | 4)
          : 7;
  if (auto set = set_sender_control(plan->sender, control); !set)
    return std::unexpected(set.error());

  // Earliest pair arrival: the later of the two partners, smallest over pairs.
  QEL_ASSERT(!receiver_logical.empty(), "paired multicast has receivers");
  std::int32_t m = std::numeric_limits<std::int32_t>::max();
  for (const auto b : receiver_logical) {
    const std::uint16_t r = tiles_[b];
    // Both partners yield the same maximum, so visiting each receiver does not disturb the minimum
    // over pairs.
    m = std::min(m, std::max(time_to_mux(s, r), time_to_mux(s, static_cast<std::uint16_t>(r ^ 2))));
  }

  std::vector<PlanRow> rows;
  rows.reserve(receiver_logical.size());
  for (const auto b : receiver_logical) {
    // The same m goes to every row, so all of them shift by the same amount.
    auto r = paired_receiver_row(sender_logical, b, count, m);
    if (!r) return std::unexpected(r.error());
    rows.push_back(*r);
  }
  plan->receivers = std::move(rows);
  return plan;
}

std::expected<PlanRow, ExchangeError> Topology::paired_receiver_row(std::uint16_t sender_logical,
                                                                    std::uint16_t receiver_logical,
                                                                    std::uint32_t count,
                                                                    std::int32_t m) const {
  if (sender_logical >= tiles_.size()) return std::unexpected(ExchangeError::Tile{sender_logical});
  if (receiver_logical >= tiles_.size())
    return std::unexpected(ExchangeError::Tile{receiver_logical});
  const std::uint16_t s = tiles_[sender_logical];
  const std::uint16_t r = tiles_[receiver_logical];
  const std::int64_t latency = time_to_mux(s, r);
  const std::int64_t partner_latency = time_to_mux(s, static_cast<std::uint16_t>(r ^ 2));
  const bool closer = latency < partner_latency;

  // Wide arithmetic: m is the caller's and may be anything.
  const std::int64_t source =
      std::max(latency, partner_latency) + std::max<std::int64_t>(0, 1 - std::int64_t{m});
  // A control takes at least one cycle to take effect, so a source control
  // cannot land on the row's entry cycle either.
  if (source < 0 || (closer && source == 0))
    return std::unexpected(schedule_error("paired source timing"));

  std::vector<PairedRowControl> events;
  // Only the partner with the strictly smaller latency carries the source control and its
  // teardown, though both rows are timed by the larger latency.
  if (closer) {
    // The sender's bit 1 is flipped when the receiver has bit 1 set: sender 8 gives 10 for
    // receiver 6 and stays 8 for receiver 4.
    events.push_back({source, xpic_control_word(0, kXpicPairedBit | ((s & 0x1FFFu) ^ (r & 2u)))});
    events.push_back({source + count, xpic_control_word(0, kXpicPairedTeardown)});
  }
  const std::int64_t format = source + 2 * std::int64_t{row(r)} + 51;
  events.push_back({format, pic_control_word(0, kPicPairedFormat | direction(s, r))});
  events.push_back({format + 2, pic_control_word(0, 0)});
  // With count 2 this lands on the pointer's cycle and the row is refused; on the closer partner,
  // a count that puts the source teardown on one of these cycles is refused too.
  events.push_back({format + count, pic_control_word(0, kPicPairedFormat)});
  return paired_row_of_controls(std::move(events));
}

std::expected<void, ExchangeError> set_sender_control(PlanRow& row, std::uint8_t control) {
  if (control < 1 || control > 7) return std::unexpected(schedule_error("send control"));
  // Edits a copy, so the caller's row is unchanged on an error.
  PlanRow updated = row;
  bool found = false;
  for (auto& w : updated) {
    // A SENDPICP first word whose low two bits are 0 keeps its control. All other send words are
    // changed together, so a continuation agrees with its initial send.
    const bool payload = is_initial_send_word(w) || is_continuation_send_word(w) ||
                         (is_sendpicp_first_word(w) && (w & 3u) != 0);
    if (!payload) continue;
    w = (w & 0xFFFFFFF8u) | control;
    found = true;
  }
  if (!found) return std::unexpected(schedule_error("sender payload"));
  row = updated;
  return {};
}

// Set the send control first: its paired bit selects the address unit, and changing it afterwards
// would leave the field in the wrong unit. Address 64 is stored as 16 unpaired and as 8 paired.
// Only the first initial send word is patched, and the row is unchanged on an error.
std::expected<void, ExchangeError> patch_sender_address(PlanRow& row, std::uint32_t address) {
  const auto it =
      std::find_if(row.begin(), row.end(), [](std::uint32_t w) { return is_initial_send_word(w); });
  if (it == row.end()) return std::unexpected(ExchangeError::Address{address});
  const std::uint32_t unit = (*it & kSendControlPaired) != 0 ? 8 : 4;
  if (address % unit != 0 || address / unit > kMaxAddressField)
    return std::unexpected(ExchangeError::Address{address});
  *it = (*it & 0xFFE00007u) | ((address / unit) << 3);
  return {};
}

}  // namespace qel_exchange
