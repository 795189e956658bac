#include "qel_exchange/receive_window.h"

#include <algorithm>

#include "qel_support/checked.h"

namespace qel_exchange {
namespace {

using qel_support::checked_add;
using qel_support::checked_mul;

// Moves a cycle that is known to fit by base.
void shift_cycle(std::uint32_t& cycle, std::uint32_t base) { cycle += base; }

void shift_cycle(std::optional<std::uint32_t>& cycle, std::uint32_t base) {
  if (cycle) *cycle += base;
}

// The first PairedFormat event of the list at cycle, if any.
const ReceiveEvent* paired_format_at(std::span<const ReceiveEvent> events, std::uint32_t cycle) {
  for (const ReceiveEvent& e : events) {
    if (e.kind == ReceiveEventKind::PairedFormat && e.cycle == cycle) return &e;
  }
  return nullptr;
}

// Whether every cycle of the row stays within u32 when moved by base.
bool row_fits_at(const ReceiveRowTiming& row, std::uint32_t base) {
  const auto fits = [base](std::uint32_t cycle) { return checked_add(cycle, base).has_value(); };
  const auto fits_opt = [&](const std::optional<std::uint32_t>& cycle) {
    return !cycle || fits(*cycle);
  };
  for (const ReceiveEvent& e : row.events) {
    if (!fits(e.cycle)) return false;
  }
  return fits_opt(row.teardown) && fits_opt(row.source) && fits_opt(row.format_start) &&
         fits_opt(row.format_end) && fits_opt(row.pointer) && fits(row.end);
}

}  // namespace

std::expected<ReceiveRowTiming, ExchangeError> receive_row_timing_from_base(
    const ReceiveRowTiming& row, std::uint32_t base) {
  if (!row_fits_at(row, base)) return std::unexpected(schedule_error("receive offset overflow"));
  ReceiveRowTiming shifted = row;
  for (ReceiveEvent& e : shifted.events) shift_cycle(e.cycle, base);
  shift_cycle(shifted.teardown, base);
  shift_cycle(shifted.source, base);
  shift_cycle(shifted.format_start, base);
  shift_cycle(shifted.format_end, base);
  shift_cycle(shifted.pointer, base);
  shift_cycle(shifted.end, base);
  return shifted;
}

// Works on the row in place, moving each cycle by the offset as it is read:
// the placement search builds windows at many offsets, so no shifted copy
// of the row is made. Once the row fits at the offset no sum below wraps.
namespace {

// A stable sort by cycle. A row has a handful of events, for which moving
// each one back past the later cycles before it beats a merge sort with its
// buffer; both give the one stable order.
void sort_events_by_cycle(std::span<ReceiveEvent> events) {
  constexpr std::size_t kInsertionLimit = 32;
  if (events.size() > kInsertionLimit) {
    std::stable_sort(
        events.begin(), events.end(),
        [](const ReceiveEvent& a, const ReceiveEvent& b) { return a.cycle < b.cycle; });
    return;
  }
  for (std::size_t i = 1; i < events.size(); ++i) {
    const ReceiveEvent e = events[i];
    std::size_t j = i;
    for (; j > 0 && events[j - 1].cycle > e.cycle; --j) events[j] = events[j - 1];
    events[j] = e;
  }
}

}  // namespace

std::expected<ScheduledReceiverWindow, ExchangeError> scheduled_receive_window(
    const ReceiveRowTiming& row, std::uint32_t offset, std::uint32_t payload,
    const std::optional<LastReceiveState>& last) {
  ScheduledReceiverWindow w;
  if (auto built = scheduled_receive_window_into(row, offset, payload, last, w); !built) {
    return std::unexpected(built.error());
  }
  return w;
}

std::expected<void, ExchangeError> scheduled_receive_window_into(
    const ReceiveRowTiming& row, std::uint32_t offset, std::uint32_t payload,
    const std::optional<LastReceiveState>& last, ScheduledReceiverWindow& w) {
  if (!row_fits_at(row, offset)) return std::unexpected(schedule_error("receive offset overflow"));

  w.events.clear();
  w.continues_format = false;
  if (row.source) {
    w.start = *row.source + offset;
  } else if (row.format_start) {
    w.start = *row.format_start + offset;
  } else {
    return std::unexpected(schedule_error("receive source timing"));
  }
  const auto teardown = checked_add(w.start, payload);
  if (!teardown) return std::unexpected(schedule_error("receive source timing overflow"));
  w.teardown = *teardown;

  // Cycles compared within the row are compared unshifted: the same offset
  // moves both sides.
  if (row.format_start && last && last->format && last->format_end &&
      *last->format_end == *row.format_start + offset) {
    const ReceiveEvent* format = paired_format_at(row.events, *row.format_start);
    w.continues_format = format != nullptr && (format->control_word & 0x3FFFFu) == *last->format;
  }

  // An unpaired receive that lands right behind the previous unpaired one
  // needs no new pointer: the mux keeps writing where it stopped.
  const bool continues_address = last && !row.paired && !last->paired && last->next_address &&
                                 row.pointer_address && *last->next_address == *row.pointer_address;

  if (!row.pointer) return std::unexpected(schedule_error("receive pointer event"));
  w.pointer = *row.pointer + offset;
  const auto payload_end = checked_add(w.pointer, payload);
  if (!payload_end) return std::unexpected(schedule_error("receive payload timing overflow"));
  w.payload_end = *payload_end;
  w.end = std::max({w.teardown, w.payload_end, row.end + offset});

  for (const ReceiveEvent& original : row.events) {
    ReceiveEvent e = original;
    e.cycle += offset;
    switch (e.kind) {
      case ReceiveEventKind::Teardown:
        // The mux is released once the payload has passed, wherever the
        // row put its teardown.
        e.cycle = w.teardown;
        break;
      case ReceiveEventKind::PairedFormat:
        if (w.continues_format && original.cycle == *row.format_start) continue;
        break;
      case ReceiveEventKind::Pointer:
        if (continues_address) continue;
        break;
      default:
        break;
    }
    w.events.push_back(e);
  }
  sort_events_by_cycle(w.events);
  if (!simultaneous_controls_allowed(w.events)) {
    return std::unexpected(schedule_error("incompatible simultaneous receive controls"));
  }
  w.pointer_address = row.pointer_address;
  return {};
}

bool window_supersedes(const ScheduledReceiverWindow& w, const ReceiveRowTiming& r,
                       const std::optional<LastReceiveState>& last, const ReceiveEvent& x) {
  if (!last) return false;
  if (w.continues_format && x.kind == ReceiveEventKind::PairedFormat && last->format_end &&
      x.cycle == *last->format_end) {
    return true;
  }
  if (w.start == last->teardown && x.cycle == last->teardown) {
    if (x.kind == ReceiveEventKind::Teardown && !r.paired && !last->paired) return true;
    if (x.kind == ReceiveEventKind::PairedTeardown && r.paired && last->paired &&
        w.continues_format) {
      return true;
    }
  }
  return false;
}

std::expected<LastReceiveState, ExchangeError> last_receive_record(const ScheduledReceiverWindow& w,
                                                                   const ReceiveRowTiming& r,
                                                                   std::uint32_t offset,
                                                                   std::uint32_t payload) {
  LastReceiveState last;
  if (r.format_start) {
    if (const ReceiveEvent* format = paired_format_at(r.events, *r.format_start)) {
      last.format = format->control_word & 0x3FFFFu;
    }
  }
  if (r.format_end) {
    // The window has already moved this cycle by the same offset.
    const auto format_end = checked_add(offset, *r.format_end);
    if (!format_end) return std::unexpected(schedule_error("receive offset overflow"));
    last.format_end = *format_end;
  }
  if (r.pointer_address) {
    const std::uint32_t unit = r.paired ? 8u : 4u;
    const auto bytes = checked_mul(payload, unit);
    const auto next = bytes ? checked_add(*r.pointer_address, *bytes) : std::nullopt;
    if (!next) return std::unexpected(schedule_error("receive address overflow"));
    last.next_address = *next;
  }
  last.teardown = w.teardown;
  last.payload_end = w.payload_end;
  last.paired = r.paired;
  return last;
}

}  // namespace qel_exchange
