/*
 * Turns encoded exchange words back into instructions with start and end cycles, and holds such a
 * decoding against the schedule it should carry out. Decoding is one walk over the words with a
 * running cycle count that starts at zero. Validation runs that walk, checks length and word
 * forms, then flattens the instructions into timed controls and outgoing intervals and compares
 * these with the receive events and the sender rows. The first step that fails decides the error.
 * Nothing is kept between calls; a control mismatch is also logged.
 */
#include "qel_exchange/diagnostic.h"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "qel_exchange/instruction_word.h"
#include "qel_support/checked.h"
#include "qel_support/event_log.h"

namespace qel_exchange::diagnostic {
namespace {

using qel_support::checked_add;
using qel_support::checked_mul;

// One step of the decoding walk: cycles moves the clock and words moves the index. words is at
// least 1 in every case, so the walk advances even over words that take no time.
struct Decoded {
  PlanInstructionKind kind;
  std::uint32_t cycles;
  std::uint32_t words;  // 2 for a SENDPICP
};

// One instruction starting at words[i]; a SENDPICP must have its second word.
Decoded decode_word(std::span<const std::uint32_t> words, std::size_t i) {
  using Kind = PlanInstructionKind;
  const std::uint32_t w = words[i];
  switch (classify_word(w)) {
    // Takes no cycles and does not stop the walk: words after an end word are decoded too.
    case WordForm::End:
      return {Kind::End{}, 0, 1};
    case WordForm::Delay:
      return {Kind::Delay{}, delay_word_cycles(w), 1};
    case WordForm::XpicControl:
      // The delay field holds one less than the word's length, so field 0 still takes one cycle. A
      // control issued at cycle 10 for cycle 15 has field 4, lasts 5 cycles and ends at 15, the
      // cycle it takes effect.
      return {Kind::Control{{IncomingControlStream::Xpic, xpic_control_value(w)}},
              xpic_delay_field(w) + 1, 1};
    case WordForm::PicControl:
      return {Kind::Control{{IncomingControlStream::Pic, pic_control_value(w)}},
              pic_delay_field(w) + 1, 1};
    case WordForm::Sendpicp: {
      const std::uint32_t second = words[i + 1];
      const std::uint32_t n = send_count(w);
      // The PIC value is assembled from both words, while the XPIC value needs only the second.
      Kind::Send send{{{IncomingControlStream::Xpic, sendpicp_xpic_value(second)},
                       {IncomingControlStream::Pic, sendpicp_pic_value(w, second)}},
                      n,
                      address_field(w),
                      static_cast<std::uint8_t>(send_control(w)),
                      SendEncoding::Sendpicp};
      // The two words are one instruction of n cycles; the second adds to the word count but not
      // to the time.
      return {std::move(send), n, 2};
    }
    case WordForm::SendWithControl: {
      const std::uint32_t n = send_count(w);
      const IncomingControl control{
          send_with_control_is_pic(w) ? IncomingControlStream::Pic : IncomingControlStream::Xpic,
          send_with_control_value(w)};
      // The operand is the low 18 bits of the word. This form yields no send control, which is
      // kept apart from a send control of 0.
      return {Kind::Send{{control}, n, w & 0x3FFFFu, std::nullopt, SendEncoding::WithControl}, n,
              1};
    }
    case WordForm::InitialSend: {
      const std::uint32_t n = send_count(w);
      return {Kind::Send{{},
                         n,
                         address_field(w),
                         static_cast<std::uint8_t>(send_control(w)),
                         SendEncoding::Initial},
              n, 1};
    }
    case WordForm::ContinuationSend: {
      const std::uint32_t n = continuation_count(w);
      return {Kind::Send{{},
                         n,
                         continuation_operand(w),
                         static_cast<std::uint8_t>(send_control(w)),
                         SendEncoding::Continuation},
              n, 1};
    }
    case WordForm::Entry:
      return {Kind::Marker{static_cast<std::uint8_t>(entry_operand(w))}, 0, 1};
    case WordForm::Unknown:
      break;
  }
  // Keeps the raw word and takes no time, so decoding carries on and still describes the rest of
  // the program; rejecting the word is left to check_program_shape.
  return {Kind::Unknown{w}, 0, 1};
}

// Half-open range of cycles: a send of 3 cycles issued at 10 is stored as 10 and 13, and the next
// may start at 13.
struct OutgoingInterval {
  std::uint32_t start;
  std::uint32_t end;
  SendEncoding encoding;
};

std::string stream_name(IncomingControlStream stream) {
  return stream == IncomingControlStream::Pic ? "Pic" : "Xpic";
}

// The event field for an element that may lie past the end of its list.
std::string element_or_none(const std::vector<TimedControl>& list, std::size_t k) {
  return k < list.size() ? debug(list[k]) : std::string("None");
}

std::string window_or_none(const std::vector<TimedControl>& list, std::size_t lo, std::size_t hi) {
  // Equal bounds print as an empty list; only a list that stops before lo gives None. The test
  // also keeps the unsigned hi - lo from wrapping.
  if (hi < lo) return "None";
  return debug(std::span<const TimedControl>(list.data() + lo, hi - lo));
}

// k is the first index at which the lists differ and may equal the length of the shorter one.
void log_control_mismatch(std::uint64_t tile, const std::vector<TimedControl>& actual,
                          const std::vector<TimedControl>& expected, std::size_t k) {
  using namespace qel_support::event_log;
  log(Level::Debug, "qel_exchange::diagnostic",
      "encoded incoming controls differ from the phase schedule", [&] {
        // Shows up to three controls on each side of k: for k = 10 the window is 7 up to, not
        // including, 14. The test for k < 3 keeps the unsigned subtraction from wrapping.
        const std::size_t lo = k < 3 ? 0 : k - 3;
        const std::size_t hi = std::min(std::max(actual.size(), expected.size()), k + 4);
        // The lists can differ in length, so each window is clipped to its own list.
        const std::size_t hi_a = std::min(actual.size(), hi);
        const std::size_t hi_e = std::min(expected.size(), hi);
        return std::vector<Field>{
            field("tile", tile),
            field("first_mismatch", static_cast<std::uint64_t>(k)),
            field("actual_len", static_cast<std::uint64_t>(actual.size())),
            field("expected_len", static_cast<std::uint64_t>(expected.size())),
            field("actual", element_or_none(actual, k)),
            field("expected", element_or_none(expected, k)),
            field("actual_window", window_or_none(actual, lo, hi_a)),
            field("expected_window", window_or_none(expected, lo, hi_e)),
        };
      });
}

// Brings a scheduled event into the form that decoding yields, so both sides compare with plain
// equality. The event's kind picks the stream, and the mask drops all bits of the control word
// above the value.
IncomingControl expected_control(const ReceiveEvent& event) {
  switch (event.kind) {
    case ReceiveEventKind::Source:
    case ReceiveEventKind::Teardown:
    case ReceiveEventKind::PairedSource:
    case ReceiveEventKind::PairedTeardown:
      return {IncomingControlStream::Xpic, event.control_word & 0x3FFFu};
    // Every kind not listed above counts as PIC, so a new XPIC kind must be added to the cases.
    default:
      return {IncomingControlStream::Pic, event.control_word & 0x7FFFFu};
  }
}

// The program ends at the tile's horizon and holds only known words.
std::expected<void, ExchangeError> check_program_shape(const PlanProgramDiagnostic& program,
                                                       const TileProgramSchedule& schedule) {
  if (program.end_cycle != schedule.horizon()) {
    return std::unexpected(schedule_error("encoded tile horizon mismatch"));
  }
  for (const DecodedPlanInstruction& ins : program.instructions) {
    // Unknown words take no cycles, so the horizon test above cannot notice them.
    if (ins.kind.is<PlanInstructionKind::Unknown>()) {
      return std::unexpected(schedule_error("unknown encoded exchange instruction"));
    }
  }
  return {};
}

// What a decoded program does: the controls it sets, sorted, and the
// intervals in which it sends, in instruction order.
struct EncodedActivity {
  std::vector<TimedControl> controls;
  std::vector<OutgoingInterval> outgoing;
};

EncodedActivity encoded_activity(const PlanProgramDiagnostic& program) {
  EncodedActivity activity;
  for (const DecodedPlanInstruction& ins : program.instructions) {
    if (const auto* control = ins.kind.get_if<PlanInstructionKind::Control>()) {
      // The word's length includes its delay, so the control takes effect at the end cycle, unlike
      // the controls carried by a send.
      activity.controls.push_back(TimedControl{ins.end_cycle, control->control});
    } else if (const auto* send = ins.kind.get_if<PlanInstructionKind::Send>()) {
      // A carried control takes effect one cycle after its word issues; the
      // sum cannot overflow since the word lasts at least one cycle.
      for (const IncomingControl& c : send->controls) {
        activity.controls.push_back(TimedControl{ins.start_cycle + 1, c});
      }
      // A receive-only SENDPICP (send control 0) sends nothing.
      if (!(send->send_control && *send->send_control == 0)) {
        // A send-with-control word has no send control at all and so counts as sending.
        activity.outgoing.push_back({ins.start_cycle, ins.end_cycle, send->encoding});
      }
    }
  }
  // A SENDPICP lists XPIC before PIC for the same cycle, while the sorted order puts PIC first.
  sort_timed_controls(activity.controls);
  return activity;
}

// The sorted controls equal the schedule's receive events, as controls.
std::expected<void, ExchangeError> check_incoming_controls(std::uint64_t tile,
                                                           const std::vector<TimedControl>& actual,
                                                           const TileProgramSchedule& schedule) {
  std::vector<TimedControl> expected;
  expected.reserve(static_cast<std::size_t>(schedule.receive_events().len()));
  for (const ReceiveEvent& event : schedule.receive_events()) {
    expected.push_back(TimedControl{event.cycle, expected_control(event)});
  }
  // Sorting both sides alike makes the order of events within one cycle irrelevant to the
  // comparison.
  sort_timed_controls(expected);
  if (actual == expected) return {};
  // With both ends given, the search stops at the shorter list. If 5 actual controls match the
  // first 5 of 6 expected ones, k is 5 and the event shows None as the actual control.
  const auto first_difference =
      std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end()).first;
  const auto k = static_cast<std::size_t>(first_difference - actual.begin());
  log_control_mismatch(tile, actual, expected, k);
  return std::unexpected(schedule_error("encoded incoming-control mismatch"));
}

// Every sender row is covered exactly by back-to-back outgoing intervals,
// and every interval lies inside a row.
std::expected<void, ExchangeError> check_sender_intervals(
    const std::vector<OutgoingInterval>& outgoing, const Chunked<ScheduledSenderRow>& rows) {
  // Intervals follow instruction order, so both they and the rows are sorted
  // by start and do not overlap: each row's intervals are found by bisection.
  const auto sender_interval_mismatch = [] {
    return std::unexpected(schedule_error("encoded sender interval mismatch"));
  };
  for (const ScheduledSenderRow& row : rows) {
    // Finds the first interval that ends after the row starts. For a row from 10 to 20, an
    // interval from 8 to 12 is found here and then refused, because it does not start at 10.
    auto it = std::partition_point(outgoing.begin(), outgoing.end(),
                                   [&](const OutgoingInterval& o) { return o.end <= row.start; });
    if (it == outgoing.end() || !(it->start < row.end) || it->start != row.start) {
      return sender_interval_mismatch();
    }
    std::uint32_t reached = it->end;
    // Each further interval must start where the last one ended, so a gap or an overlap fails.
    // Intervals 10 to 14 and 14 to 20 move reached to 14, then 20.
    for (++it; it != outgoing.end() && it->start < row.end; ++it) {
      if (it->start != reached) return sender_interval_mismatch();
      reached = it->end;
    }
    // Catches both a row left short and a last interval that runs past the row's end.
    if (reached != row.end) return sender_interval_mismatch();
  }

  // The loop over rows never looks at intervals lying wholly between rows, so each interval is
  // also checked from its own side.
  for (const OutgoingInterval& o : outgoing) {
    const std::uint64_t after =
        rows.partition_point([&](const ScheduledSenderRow& r) { return r.start <= o.start; });
    // after - 1 is the last row starting at or before the interval, and 0 means the interval
    // precedes all rows. With rows 10 to 20 and 30 to 40, an interval from 22 to 25 gives after =
    // 1 and fails, since 25 is past 20.
    if (after == 0 || !(o.end <= rows.get(after - 1).end)) {
      return std::unexpected(schedule_error("unexpected encoded outgoing interval"));
    }
  }
  return {};
}

}  // namespace

void sort_timed_controls(std::vector<TimedControl>& controls) {
  // Shifts allowed before giving up for the full sort: linear in the length.
  const std::size_t budget = 2 * controls.size() + 16;
  std::size_t shifts = 0;
  for (std::size_t i = 1; i < controls.size(); ++i) {
    if (!(controls[i] < controls[i - 1])) continue;
    // The copy is needed because the shifts below overwrite slot i.
    const TimedControl moving = controls[i];
    std::size_t j = i;
    for (; j > 0 && moving < controls[j - 1]; --j) controls[j] = controls[j - 1];
    controls[j] = moving;
    shifts += i - j;
    // Tested only after the moving control is back in its slot, so the full sort sees a complete
    // list. For 100 controls the budget is 216 shifts.
    if (shifts > budget) {
      std::sort(controls.begin(), controls.end());
      return;
    }
  }
}

std::string debug(const IncomingControl& control) {
  return fmt::format("IncomingControl {{ stream: {}, value: {} }}", stream_name(control.stream),
                     control.value);
}

std::string debug(const TimedControl& timed) {
  return fmt::format("({}, {})", timed.cycle, debug(timed.control));
}

std::string debug(std::span<const TimedControl> timed) {
  std::string out = "[";
  for (std::size_t i = 0; i < timed.size(); ++i) {
    if (i != 0) out += ", ";
    out += debug(timed[i]);
  }
  out += "]";
  return out;
}

std::expected<PlanProgramDiagnostic, ExchangeError> diagnose_plan_program(
    std::span<const std::uint32_t> words, std::optional<std::uint32_t> base_address) {
  PlanProgramDiagnostic result;
  result.instructions.reserve(words.size());
  std::uint32_t t = 0;
  std::size_t i = 0;
  while (i < words.size()) {
    // Must come before decode_word, which reads the second word without a bounds check.
    if (is_sendpicp_first_word(words[i]) && i + 1 >= words.size()) {
      return std::unexpected(schedule_error("truncated SENDPICP payload"));
    }
    Decoded d = decode_word(words, i);
    const auto end = checked_add(t, d.cycles);
    if (!end) return std::unexpected(schedule_error("diagnostic event horizon overflow"));
    std::optional<std::uint32_t> row_address;
    // Addresses count words, not instructions: with base 256, the instruction at word 3 gets 268,
    // and one following a SENDPICP lies 8 bytes after it. Without a base, no address is computed
    // and none can overflow.
    if (base_address) {
      // Word indices beyond u32 cannot be addressed either.
      const auto index = qel_support::checked_cast<std::uint32_t>(i);
      const auto bytes = index ? checked_mul(*index, 4u) : std::nullopt;
      row_address = bytes ? checked_add(*base_address, *bytes) : std::nullopt;
      if (!row_address) return std::unexpected(schedule_error("diagnostic row address overflow"));
    }
    result.instructions.push_back(DecodedPlanInstruction{std::move(d.kind), row_address,
                                                         static_cast<std::uint32_t>(i), t, *end});
    t = *end;
    // Steps over the second word of a SENDPICP, which would otherwise be decoded as an instruction
    // of its own.
    i += d.words;
  }
  result.end_cycle = t;
  result.word_count = static_cast<std::uint32_t>(words.size());
  return result;
}

std::expected<PlanProgramDiagnostic, ExchangeError> validate_tile_program(
    std::uint64_t tile, const TileProgramSchedule& schedule, std::span<const std::uint32_t> words) {
  // No base address is passed, so the instructions returned on success have no row address.
  auto decoded = diagnose_plan_program(words);
  if (!decoded) return decoded;
  // Runs first because the later checks do not look at unknown words and would pass over them in
  // silence.
  if (auto shape = check_program_shape(*decoded, schedule); !shape) {
    return std::unexpected(shape.error());
  }
  const EncodedActivity encoded = encoded_activity(*decoded);
  // tile is used only to label the logged mismatch; the returned error does not name it.
  if (auto controls = check_incoming_controls(tile, encoded.controls, schedule); !controls) {
    return std::unexpected(controls.error());
  }
  if (auto sends = check_sender_intervals(encoded.outgoing, schedule.sender_rows()); !sends) {
    return std::unexpected(sends.error());
  }
  return decoded;
}

}  // namespace qel_exchange::diagnostic
