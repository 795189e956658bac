#include "qel_exchange/encoding.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>

#include "qel_exchange/instruction_word.h"
#include "qel_exchange/tile_program_schedule.h"
#include "qel_support/assert.h"

namespace qel_exchange::encoding {

Checkpoint::Checkpoint(std::optional<std::uint32_t> limit, std::uint64_t sender_rows,
                       std::uint64_t receive_events, std::uint64_t words, std::uint32_t cycle)
    : limit_(limit.value_or(0)), cycle_(cycle) {
  QEL_ASSERT(sender_rows <= kCountLimit && receive_events <= kCountLimit && words <= kCountLimit,
             "checkpoint counts fit their bits");
  set_count(kRowsAt, sender_rows);
  set_count(kEventsAt, receive_events);
  set_count(kWordsAt, words);
  if (limit) bits_[1] |= std::uint64_t{1} << kLimitBit % 64;
}

namespace {

using Words = Chunked<std::uint32_t>;
using Events = Chunked<ReceiveEvent>;
using Rows = Chunked<ScheduledSenderRow>;

constexpr std::string_view kAlignment = ExchangeError::kAlignmentFailure;
constexpr std::string_view kIncompatible = "incompatible simultaneous receive controls";

std::unexpected<ExchangeError> fail(std::string_view text) {
  return std::unexpected(schedule_error(text));
}

bool is_xpic_event(const ReceiveEvent& e) { return is_xpic_kind(e.kind); }

std::uint32_t xpic_value_of(const ReceiveEvent& e) { return e.control_word & 0x3FFFu; }
std::uint32_t pic_value_of(const ReceiveEvent& e) { return e.control_word & 0x7FFFFu; }

// End of the run of equal cycle that starts at index i, within [i, last).
std::uint64_t run_end(const Events& events, std::uint64_t i, std::uint64_t last) {
  const std::uint32_t cycle = events.get(i).cycle;
  std::uint64_t j = i + 1;
  while (j < last && events.get(j).cycle == cycle) ++j;
  return j;
}

// Checks every run of simultaneous controls from the run that holds event
// `from` to the end; the runs before it were checked when the base was built.
std::expected<void, ExchangeError> check_simultaneous_controls(const Events& events,
                                                               std::uint64_t from) {
  const std::uint64_t count = events.len();
  if (from >= count) return {};
  const std::uint32_t first_cycle = events.get(from).cycle;
  // The run starts at most a step or two before `from`, which lies near the
  // end after a change late in the schedule.
  std::uint64_t i = events.partition_point_before(
      from, [first_cycle](const ReceiveEvent& e) { return e.cycle < first_cycle; });
  while (i < count) {
    const std::uint64_t j = run_end(events, i, count);
    if (j - i > 2 ||
        (j - i == 2 && !compatible_simultaneous_controls(events.get(i), events.get(i + 1)))) {
      return fail(kIncompatible);
    }
    i = j;
  }
  return {};
}

void push_delays(Words& words, std::uint64_t cycles) {
  emit_delay_words(cycles, [&words](std::uint32_t w) { words.push(w); });
}

// The two controls that one SENDPICP carries.
struct SendpicpControls {
  const ReceiveEvent* xpic;
  const ReceiveEvent* pic;
};

// The XPIC and the PIC control of a pair, whichever order they come in.
std::expected<SendpicpControls, ExchangeError> split_pair(const ReceiveEvent& a,
                                                          const ReceiveEvent& b) {
  const bool a_xpic = is_xpic_event(a);
  const bool b_xpic = is_xpic_event(b);
  if (a_xpic && b_xpic) return fail("SENDPICP PIC control");
  if (!a_xpic && !b_xpic) return fail("SENDPICP XPIC control");
  return a_xpic ? SendpicpControls{&a, &b} : SendpicpControls{&b, &a};
}

// A single receive control taking effect at its cycle, issued as late as its
// stream's delay window allows.
std::expected<void, ExchangeError> append_single_control(Words& words, std::uint32_t& cycle,
                                                         const ReceiveEvent& event) {
  const std::uint32_t c = event.cycle;
  const std::uint32_t g = cycle;
  if (c < g) return fail("receive event order");
  if (c == g) return fail("receive control issue interval");
  const bool pic = is_pic_control_word(event.control_word);
  if (!pic && !is_xpic_control_word(event.control_word)) return fail("receive timed event");
  const std::uint32_t window = pic ? kPicDelayWindow : kXpicDelayWindow;
  std::uint32_t issue = g;
  if (c - g > window) {
    push_delays(words, c - window - g);
    issue = c - window;
  }
  const std::uint32_t delay_field = c - issue - 1;
  words.push(pic ? pic_control_word(delay_field, event.control_word & 0x7FFFFu)
                 : xpic_control_word(delay_field, event.control_word & 0x3FFFu));
  cycle = c;
  return {};
}

// A pair of controls of one cycle as a receive-only SENDPICP issued one
// cycle earlier at an even word index; `limit` bounds its length.
std::expected<void, ExchangeError> append_control_pair(Words& words, std::uint32_t& cycle,
                                                       const ReceiveEvent& a, const ReceiveEvent& b,
                                                       std::uint32_t limit) {
  const std::uint32_t c = a.cycle;
  if (c == 0) return fail("receive control at phase entry");
  if (c <= cycle) return fail("plan delay order");
  const std::uint32_t wait = c - 1 - cycle;
  if (wait > 0) {
    // Cut the wait into one delay word more when that brings the SENDPICP
    // to an even index; every delay word needs at least one cycle.
    std::uint64_t delays = (std::uint64_t{wait} + kMaxDelayCycles - 1) / kMaxDelayCycles;
    if ((words.len() + delays) % 2 != 0) ++delays;
    if (delays > wait) return fail(kAlignment);
    std::uint64_t left = wait;
    for (std::uint64_t k = 0; k < delays; ++k) {
      const std::uint64_t after = delays - k - 1;
      const auto n =
          static_cast<std::uint32_t>(std::min<std::uint64_t>(left - after, kMaxDelayCycles));
      words.push(delay_word(n));
      left -= n;
    }
  } else if (words.len() % 2 != 0) {
    return fail(kAlignment);
  }
  const std::uint32_t g = c - 1;
  if (limit < g) return fail("receive control order");
  if (limit == g) return fail("empty SENDPICP interval");
  const std::uint32_t n = std::min<std::uint32_t>(limit - g, kMaxSendCount);
  const auto streams = split_pair(a, b);
  if (!streams) return std::unexpected(streams.error());
  const auto [xpic, pic] = *streams;
  const auto pair = sendpicp_words(n, xpic_value_of(*xpic), pic_value_of(*pic), 0, 0);
  words.extend_pair(pair[0], pair[1]);
  cycle = g + n;
  return {};
}

}  // namespace

std::expected<void, ExchangeError> append_receive_events_record(
    Words& words, std::uint32_t& cycle, const Events& events, std::uint64_t first,
    std::uint64_t last, std::uint32_t bound, std::uint64_t sender_rows,
    Chunked<Checkpoint>& checkpoints) {
  std::uint64_t i = first;
  while (i < last) {
    const std::uint64_t j = run_end(events, i, last);
    std::optional<std::uint32_t> limit;
    if (j - i == 1) {
      if (auto done = append_single_control(words, cycle, events.get(i)); !done) return done;
    } else if (j - i == 2) {
      std::uint32_t m = bound;
      if (j < last) {
        const std::uint32_t next = events.get(j).cycle;
        m = next == 0 ? 0 : next - 1;
      }
      if (auto done = append_control_pair(words, cycle, events.get(i), events.get(i + 1), m); !done)
        return done;
      limit = m;
    } else {
      return fail(kIncompatible);
    }
    checkpoints.push(Checkpoint{limit, sender_rows, j, words.len(), cycle});
    i = j;
  }
  if (bound < cycle) return fail("plan delay order");
  push_delays(words, bound - cycle);
  cycle = bound;
  return {};
}

std::expected<void, ExchangeError> emit_sender_words(Words& words, std::uint32_t& cycle,
                                                     SenderMessage& message, std::uint32_t items,
                                                     bool aligned) {
  if (items == 0) {
    // The row's first send word cannot carry a control.
    if (!message.initial_written) return fail("unencodable initial send control");
    if (aligned && words.len() % 2 != 0) return fail(kAlignment);
    return {};
  }
  // At most 64 + 8 * 4096 items fit in a row, so a few chunks always do.
  std::array<std::uint32_t, 16> chunks{};
  std::size_t count = 0;
  std::uint32_t rest = items;
  chunks[count++] = std::min(rest, message.initial_written ? kMaxContinuationCount : kMaxSendCount);
  rest -= chunks[0];
  while (rest > 0) {
    QEL_ASSERT(count + 1 < chunks.size(), "payload stretch fits its chunk table");
    chunks[count] = std::min(rest, kMaxContinuationCount);
    rest -= chunks[count++];
  }
  if (aligned && (words.len() + count) % 2 != 0) {
    // One word more puts the SENDPICP that follows on an even index.
    std::size_t split = count;
    for (std::size_t k = count; k-- > 0;) {
      if (chunks[k] >= 2) {
        split = k;
        break;
      }
    }
    if (split == count) return fail(kAlignment);
    for (std::size_t k = count; k > split + 1; --k) chunks[k] = chunks[k - 1];
    chunks[split + 1] = chunks[split] - 1;
    chunks[split] = 1;
    ++count;
  }
  for (std::size_t k = 0; k < count; ++k) {
    const std::uint32_t n = chunks[k];
    if (!message.initial_written) {
      words.push(resized_initial_send_word(message.initial_word, n));
      message.initial_written = true;
    } else {
      words.push(continuation_send_word(n, message.send_control));
    }
    cycle += n;
    message.remaining -= n;
    message.sent += n;
  }
  return {};
}

namespace {

// The row's message before any of it is written: its initial send word and
// the payload of all its send words.
std::expected<SenderMessage, ExchangeError> sender_message_of(const ScheduledSenderRow& row) {
  SenderMessage message;
  bool found = false;
  std::uint32_t payload = 0;
  for (const std::uint32_t w : row.words) {
    if (is_initial_send_word(w)) {
      if (found) return fail("multiple initial sends");
      found = true;
      message.initial_word = w;
      payload += send_count(w);
    } else if (is_continuation_send_word(w)) {
      payload += continuation_count(w);
    }
  }
  if (!found) return fail("sender payload");
  message.send_control = send_control(message.initial_word);
  message.address = address_field(message.initial_word);
  message.remaining = payload;
  return message;
}

// The receive controls of one cycle, events [i, j) of the row's events
// before `last`: the payload up to their issue cycle, then the send word
// that carries them (a SENDPICP for a pair).
std::expected<void, ExchangeError> append_controlled_send(Words& words, std::uint32_t& cycle,
                                                          SenderMessage& message,
                                                          const ScheduledSenderRow& row,
                                                          const Events& events, std::uint64_t i,
                                                          std::uint64_t j, std::uint64_t last) {
  const std::uint64_t size = j - i;
  if (size > 2) return fail(kIncompatible);
  const ReceiveEvent& event = events.get(i);
  const std::uint32_t u = event.cycle;
  if (u == 0) return fail("send control at phase entry");
  if (u - 1 < cycle) return fail("send control order");
  const std::uint32_t before = u - cycle - 1;
  if (before >= message.remaining) return fail("send control beyond payload");
  if (auto done = emit_sender_words(words, cycle, message, before, size == 2); !done) return done;

  // Room up to the next control's issue cycle or the row's end.
  std::int64_t room = static_cast<std::int64_t>(j < last ? events.get(j).cycle - 1 : row.end) -
                      static_cast<std::int64_t>(cycle);
  if (j < last && run_end(events, j, last) - j == 2 && room >= 2 && (words.len() + size) % 2 != 0) {
    // Leave one cycle for a payload word that brings the next SENDPICP
    // to an even index.
    --room;
  }
  QEL_ASSERT(room >= 1, "a control inside a row leaves room for its word");
  const auto y = static_cast<std::uint32_t>(
      std::min<std::int64_t>({room, message.remaining, std::int64_t{kMaxSendCount}}));
  if (size == 2) {
    const std::uint64_t address = std::uint64_t{message.address} + message.sent;
    if (address > kMaxAddressField) return fail("SENDPICP operand");
    const auto streams = split_pair(event, events.get(i + 1));
    if (!streams) return std::unexpected(streams.error());
    const auto [xpic, pic] = *streams;
    const auto pair = sendpicp_words(y, xpic_value_of(*xpic), pic_value_of(*pic),
                                     static_cast<std::uint32_t>(address), message.send_control);
    words.extend_pair(pair[0], pair[1]);
  } else if (is_xpic_event(event)) {
    words.push(send_with_xpic_control_word(y, xpic_value_of(event)));
  } else {
    words.push(send_with_pic_control_word(y, pic_value_of(event)));
  }
  cycle += y;
  message.remaining -= y;
  message.sent += y;
  return {};
}

// The rest of the payload, which must end exactly at the row's end.
std::expected<void, ExchangeError> append_payload_rest(Words& words, std::uint32_t& cycle,
                                                       SenderMessage& message,
                                                       std::uint32_t row_end) {
  // A long rest can run past the row's end, so the cycle is followed in 64
  // bits until it is checked.
  std::uint64_t g = cycle;
  if (!message.initial_written && message.remaining > 0) {
    const std::uint32_t n = std::min(message.remaining, kMaxSendCount);
    words.push(resized_initial_send_word(message.initial_word, n));
    message.initial_written = true;
    g += n;
    message.remaining -= n;
    message.sent += n;
  }
  while (message.remaining > 0) {
    const std::uint32_t n = std::min(message.remaining, kMaxContinuationCount);
    words.push(continuation_send_word(n, message.send_control));
    g += n;
    message.remaining -= n;
    message.sent += n;
  }
  if (g != row_end) return fail("sender payload horizon");
  cycle = row_end;
  return {};
}

}  // namespace

std::expected<void, ExchangeError> append_sender_message(Words& words, std::uint32_t& cycle,
                                                         const ScheduledSenderRow& row,
                                                         const Events& events, std::uint64_t first,
                                                         std::uint64_t last) {
  if (cycle < row.start) {
    push_delays(words, row.start - cycle);
    cycle = row.start;
  }
  auto message = sender_message_of(row);
  if (!message) return std::unexpected(message.error());
  for (std::uint64_t i = first; i < last;) {
    const std::uint64_t j = run_end(events, i, last);
    if (auto sent = append_controlled_send(words, cycle, *message, row, events, i, j, last);
        !sent) {
      return sent;
    }
    i = j;
  }
  return append_payload_rest(words, cycle, *message, row.end);
}

namespace {

// Whether the encoder, resumed from checkpoint c, would continue exactly as
// the base did: the checkpoint's cycle is not past the next bound, the next
// event is still ahead, the last encoded event still belongs before the
// bound, and a SENDPICP's length would be cut at the same limit.
bool checkpoint_resumable(const Checkpoint& c, const Rows& rows, const Events& events,
                          std::uint32_t horizon) {
  const std::uint32_t bound =
      c.sender_rows() < rows.len() ? rows.get(c.sender_rows()).start : horizon;
  if (c.cycle() > bound) return false;
  const bool has_next = c.receive_events() < events.len();
  if (has_next && events.get(c.receive_events()).cycle <= c.cycle()) return false;
  if (c.receive_events() >= 1 && c.receive_events() - 1 < events.len() &&
      events.get(c.receive_events() - 1).cycle >= bound)
    return false;
  if (c.limit()) {
    std::uint32_t limit = bound;
    if (has_next && events.get(c.receive_events()).cycle < bound) {
      const std::uint32_t next = events.get(c.receive_events()).cycle;
      limit = next == 0 ? 0 : next - 1;
    }
    if (*c.limit() != limit) return false;
  }
  return true;
}

// Where encoding starts: the start of the program, or the newest checkpoint
// of the base that lies inside the reused prefixes and from which the
// encoder would continue as the base did.
struct ResumePoint {
  std::uint64_t sender_rows = 0;
  std::uint64_t receive_events = 0;
  std::uint32_t cycle = 0;
};

// Fills `out` with the base's words and checkpoints up to the resume point.
ResumePoint resume_from_base(const EncodedSchedule& base, const Rows& sender_rows,
                             const Events& receive_events, std::uint32_t horizon,
                             std::uint64_t reuse_rows, std::uint64_t reuse_events,
                             EncodedSchedule& out) {
  const Chunked<Checkpoint>& checkpoints = base.checkpoints;
  if (checkpoints.is_empty()) return {};
  // Counts never decrease in program order, so the checkpoints inside the
  // reused prefixes are a prefix of the list; a change lowers the reuse
  // counts to where it lands, mostly near the end.
  std::uint64_t candidate = checkpoints.partition_point_from_end([&](const Checkpoint& c) {
    return c.sender_rows() <= reuse_rows && c.receive_events() <= reuse_events;
  });
  if (candidate > 0) {
    // The newest checkpoints share one row count and so one bound, and
    // their cycles never decrease; those past the bound (a row inserted
    // behind a long run of receive records) all fail the cycle test, so
    // they are skipped by bisection rather than one by one.
    const std::uint64_t rows = checkpoints.get(candidate - 1).sender_rows();
    const std::uint32_t bound = rows < sender_rows.len() ? sender_rows.get(rows).start : horizon;
    candidate = checkpoints.partition_point_before(candidate, [&](const Checkpoint& c) {
      return c.sender_rows() < rows || c.cycle() <= bound;
    });
  }
  for (; candidate > 0; --candidate) {
    const Checkpoint& c = checkpoints.get(candidate - 1);
    if (checkpoint_resumable(c, sender_rows, receive_events, horizon)) {
      out.words = base.words;
      out.words.truncate(c.words());
      out.checkpoints = checkpoints;
      out.checkpoints.truncate(candidate);
      return ResumePoint{c.sender_rows(), c.receive_events(), c.cycle()};
    }
  }
  return {};
}

}  // namespace

std::expected<EncodedSchedule, ExchangeError> build_scheduled_program(
    const Rows& sender_rows, const Events& receive_events, std::uint32_t horizon,
    std::optional<EncodingBase> base) {
  const bool has_base = base.has_value() && base->schedule != nullptr;
  // Reuse counts never exceed the lists they count a prefix of.
  const std::uint64_t reuse_rows = has_base ? std::min(base->reuse_rows, sender_rows.len()) : 0;
  const std::uint64_t reuse_events =
      has_base ? std::min(base->reuse_events, receive_events.len()) : 0;

  if (auto checked = check_simultaneous_controls(receive_events, has_base ? reuse_events : 0);
      !checked)
    return std::unexpected(checked.error());

  EncodedSchedule out;
  const ResumePoint resume = has_base
                                 ? resume_from_base(*base->schedule, sender_rows, receive_events,
                                                    horizon, reuse_rows, reuse_events, out)
                                 : ResumePoint{};
  std::uint64_t events_done = resume.receive_events;
  std::uint32_t cycle = resume.cycle;

  const std::uint64_t event_count = receive_events.len();
  for (std::uint64_t r = resume.sender_rows; r < sender_rows.len(); ++r) {
    const ScheduledSenderRow& row = sender_rows.get(r);
    const std::uint64_t p = receive_events.partition_point_at_least(
        events_done, [&row](const ReceiveEvent& e) { return e.cycle <= row.start; });
    if (auto done = append_receive_events_record(out.words, cycle, receive_events, events_done, p,
                                                 row.start, r, out.checkpoints);
        !done)
      return std::unexpected(done.error());
    events_done = p;
    const std::uint64_t q = receive_events.partition_point_at_least(
        events_done, [&row](const ReceiveEvent& e) { return e.cycle <= row.end; });
    if (auto done = append_sender_message(out.words, cycle, row, receive_events, events_done, q);
        !done)
      return std::unexpected(done.error());
    events_done = q;
    out.checkpoints.push(Checkpoint{std::nullopt, r + 1, q, out.words.len(), cycle});
  }
  if (auto done =
          append_receive_events_record(out.words, cycle, receive_events, events_done, event_count,
                                       horizon, sender_rows.len(), out.checkpoints);
      !done)
    return std::unexpected(done.error());
  out.words.push(kEndWord);
  return out;
}

}  // namespace qel_exchange::encoding
