#include "qel_exchange/row_timing.h"

#include "qel_support/checked.h"

namespace qel_exchange {
namespace {

// Index of the first end word among words 2 to 8.
std::optional<std::size_t> end_index(const PlanRow& row) {
  for (std::size_t i = 2; i < row.size(); ++i)
    if (is_end_word(row[i])) return i;
  return std::nullopt;
}

bool is_payload_send_word(std::uint32_t w) {
  return is_initial_send_word(w) || is_continuation_send_word(w);
}

// Index of the row's end word: word 1 for a row that only enters and
// returns, otherwise the first among words 2 to 8.
std::expected<std::size_t, ExchangeError> receive_row_end(const PlanRow& row) {
  if (row[0] != kEntryWord) return std::unexpected(schedule_error("receive row entry"));
  if (is_end_word(row[1])) return 1;
  const auto found = end_index(row);
  if (!found) return std::unexpected(schedule_error("receive row return"));
  return *found;
}

// The receive controls of the words before the end word, each at the cycle
// it takes effect, appended to `events`; returns the cycle the words end.
std::expected<std::uint32_t, ExchangeError> read_receive_events(const PlanRow& row, std::size_t end,
                                                                std::uint32_t base,
                                                                ReceiveEventList& events) {
  std::uint32_t cur = base;
  const auto advance = [&cur](std::uint32_t cycles) {
    const auto next = qel_support::checked_add(cur, cycles);
    if (next) cur = *next;
    return next.has_value();
  };
  const auto overflow = [] {
    return std::unexpected(schedule_error("receive event horizon overflow"));
  };
  for (std::size_t i = 1; i < end;) {
    const std::uint32_t w = row[i];
    if (is_sendpicp_first_word(w)) {
      // Standing just before the end word, the SENDPICP takes the end word as
      // its second word and the reading stops there.
      const std::uint32_t second = row[i + 1];
      const auto effect = qel_support::checked_add(cur, 1u);
      if (!effect) return overflow();
      const std::uint32_t xpic = sendpicp_xpic_value(second);
      const std::uint32_t pic = sendpicp_pic_value(w, second);
      events.push_back({*effect, 0x64000000u | xpic, xpic_value_kind(xpic)});
      events.push_back({*effect, 0x60000000u | pic, pic_value_kind(pic)});
      if (!advance(send_count(w))) return overflow();
      i += 2;
      continue;
    }
    if (!advance(word_cycles(w))) return overflow();
    // A control word takes effect at its end.
    if (is_xpic_control_word(w)) events.push_back({cur, w, xpic_value_kind(xpic_control_value(w))});
    if (is_pic_control_word(w)) events.push_back({cur, w, pic_value_kind(pic_control_value(w))});
    ++i;
  }
  return cur;
}

// The cycles of the row's source, teardown, pointer and paired format
// controls, each of which may occur once; returns whether a paired source
// or teardown was among them.
std::expected<bool, ExchangeError> note_control_cycles(ReceiveRowTiming& timing) {
  bool paired_source_or_teardown = false;
  for (const auto& e : timing.events) {
    switch (e.kind) {
      case ReceiveEventKind::Source:
      case ReceiveEventKind::PairedSource:
        if (timing.source) return std::unexpected(schedule_error("multiple receive sources"));
        timing.source = e.cycle;
        break;
      case ReceiveEventKind::Teardown:
      case ReceiveEventKind::PairedTeardown:
        if (timing.teardown) return std::unexpected(schedule_error("multiple receive teardowns"));
        timing.teardown = e.cycle;
        break;
      case ReceiveEventKind::Pointer:
      case ReceiveEventKind::PairedPointer:
        if (timing.pointer) return std::unexpected(schedule_error("multiple receive pointers"));
        timing.pointer = e.cycle;
        timing.pointer_address = (e.control_word << 2) & kMaxReceiveAddress;
        break;
      case ReceiveEventKind::PairedFormat: {
        const std::uint32_t v = e.control_word & 0x3FFFFu;
        if (v == 1 || v == 2) {
          if (timing.format_start)
            return std::unexpected(schedule_error("multiple paired format starts"));
          timing.format_start = e.cycle;
        } else if (v == 0) {
          if (timing.format_end)
            return std::unexpected(schedule_error("multiple paired format ends"));
          timing.format_end = e.cycle;
        } else {
          return std::unexpected(schedule_error("paired receive format value"));
        }
        break;
      }
    }
    if (e.kind == ReceiveEventKind::PairedSource || e.kind == ReceiveEventKind::PairedTeardown)
      paired_source_or_teardown = true;
  }
  return paired_source_or_teardown;
}

// A paired row has both format controls, and its pointer is a paired one;
// an ordinary row has no paired control and both a source and a teardown.
std::expected<void, ExchangeError> settle_receive_format(ReceiveRowTiming& timing,
                                                         bool paired_source_or_teardown) {
  if (timing.format_start) {
    if (!timing.format_end)
      return std::unexpected(schedule_error("incomplete paired receive format"));
    timing.paired = true;
    for (auto& e : timing.events)
      if (e.kind == ReceiveEventKind::Pointer) e.kind = ReceiveEventKind::PairedPointer;
  } else {
    if (paired_source_or_teardown)
      return std::unexpected(schedule_error("incomplete paired receive format"));
    if (!timing.source || !timing.teardown)
      return std::unexpected(schedule_error("incomplete ordinary receive mux"));
  }
  return {};
}

}  // namespace

std::expected<SenderRowTiming, ExchangeError> sender_row_timing(const PlanRow& row,
                                                                std::uint32_t base) {
  if (row[0] != kEntryWord) return std::unexpected(schedule_error("sender row entry"));
  if (is_end_word(row[1])) return std::unexpected(schedule_error("sender payload"));
  const auto end = end_index(row);
  if (!end) return std::unexpected(schedule_error("sender row return"));

  std::uint32_t t = base;
  std::optional<std::uint32_t> send_start;
  std::uint32_t send_end = 0;
  for (std::size_t i = 1; i < *end; ++i) {
    const std::uint32_t w = row[i];
    const bool payload = is_payload_send_word(w);
    if (payload && !send_start) send_start = t;
    const auto next = qel_support::checked_add(t, word_cycles(w));
    if (!next) return std::unexpected(schedule_error("sender event horizon overflow"));
    t = *next;
    if (payload) send_end = t;
    // A SENDPICP takes its second word with it.
    if (is_sendpicp_first_word(w)) ++i;
  }
  if (!send_start) return std::unexpected(schedule_error("sender payload"));
  return SenderRowTiming{*send_start, send_end, t};
}

std::expected<ReceiveRowTiming, ExchangeError> receive_row_timing(const PlanRow& row,
                                                                  std::uint32_t base) {
  const auto end = receive_row_end(row);
  if (!end) return std::unexpected(end.error());
  ReceiveRowTiming timing;
  const auto end_cycle = read_receive_events(row, *end, base, timing.events);
  if (!end_cycle) return std::unexpected(end_cycle.error());
  const auto paired_source_or_teardown = note_control_cycles(timing);
  if (!paired_source_or_teardown) return std::unexpected(paired_source_or_teardown.error());
  if (auto format = settle_receive_format(timing, *paired_source_or_teardown); !format) {
    return std::unexpected(format.error());
  }
  timing.end = *end_cycle;
  return timing;
}

std::expected<PreparedTransfer, ExchangeError> MulticastPlan::prepare() const {
  const auto sender_timing = sender_row_timing(sender, 0);
  if (!sender_timing) return std::unexpected(sender_timing.error());
  PreparedTransfer prepared;
  prepared.receive_rows.reserve(receivers.size());
  for (const auto& row : receivers) {
    auto timing = receive_row_timing(row, 0);
    if (!timing) return std::unexpected(timing.error());
    prepared.receive_rows.push_back(*std::move(timing));
  }
  prepared.plan = *this;
  prepared.send_start = sender_timing->send_start;
  prepared.send_end = sender_timing->send_end;
  prepared.sender_end = sender_timing->end;
  return prepared;
}

}  // namespace qel_exchange
