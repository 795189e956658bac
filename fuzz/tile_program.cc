// The tile-program decoder and validator. Any words decode or fail cleanly
// and validate or fail cleanly against a schedule; a schedule built from the
// input that encodes at all must validate against its own encoding.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "fuzz/byte_reader.h"
#include "qel_exchange/diagnostic.h"
#include "qel_exchange/encoding.h"
#include "qel_exchange/error.h"
#include "qel_exchange/instruction_word.h"
#include "qel_exchange/row_timing.h"
#include "qel_exchange/tile_program_schedule.h"

namespace {

using namespace qel_exchange;
using qel_fuzz::ByteReader;
using Words = std::vector<std::uint32_t>;

[[noreturn]] void fail(const char* what, const ExchangeError& error) {
  std::fprintf(stderr, "%s: %s\n", what, debug(error).c_str());
  std::abort();
}

// A sender row in the forms the plan rows take: entry, an optional wait,
// the initial send, a continuation beyond 64 items, padding to six cycles,
// end (waits of up to 4096 cycles, as a receiver's source control can
// wait). Its send starts at `at`.
ScheduledSenderRow sender_row(ByteReader& in, std::uint32_t at) {
  const std::uint32_t wait = in.u8() & 1 ? in.in(1, 4096) : 0;
  const std::uint32_t n = in.in(1, kMaxItemCount);
  const std::uint32_t address = in.in(0, kMaxAddressField);
  const std::uint32_t control = in.in(1, 7);
  ScheduledSenderRow row;
  std::size_t i = 0;
  row.words[i++] = kEntryWord;
  if (wait > 0) row.words[i++] = delay_word(wait);
  row.words[i++] = initial_send_word(std::min(n, kMaxSendCount), address, control);
  if (n > kMaxSendCount) row.words[i++] = continuation_send_word(n - kMaxSendCount, control);
  if (wait + n < 6) row.words[i++] = delay_word(6 - wait - n);
  row.words[i++] = kEndWord;
  row.start = at;
  row.end = at + n;
  return row;
}

ReceiveEvent receive_event(ByteReader& in, std::uint32_t cycle) {
  const std::uint32_t form = in.u8();
  if (form & 1) {
    const std::uint32_t value = in.u16() & 0x3FFF;
    return {cycle, xpic_control_word(0, value), xpic_value_kind(value)};
  }
  const std::uint32_t value = in.u32() & 0x7FFFF;
  ReceiveEventKind kind = pic_value_kind(value);
  if (kind == ReceiveEventKind::Pointer && (form & 2)) kind = ReceiveEventKind::PairedPointer;
  return {cycle, pic_control_word(0, value), kind};
}

void add_event(TileProgramSchedule& s, const ReceiveEvent& e) {
  const auto at =
      s.receive_events().partition_point([&](const ReceiveEvent& x) { return x.cycle <= e.cycle; });
  s.insert_receive_event(at, e);
}

TileProgramSchedule schedule_from(ByteReader& in) {
  TileProgramSchedule s;
  std::uint32_t cycle = in.in(0, 40);
  const std::uint32_t rows = in.in(0, 5);
  for (std::uint32_t r = 0; r < rows; ++r) {
    const ScheduledSenderRow row = sender_row(in, cycle);
    s.insert_sender_row(s.sender_rows().len(), row);
    cycle = row.end + in.in(0, 80);
  }
  const std::uint32_t horizon = cycle + in.in(1, 200);
  const std::uint32_t events = in.in(0, 16);
  for (std::uint32_t e = 0; e < events; ++e) {
    const std::uint32_t at = in.in(1, horizon);
    add_event(s, receive_event(in, at));
    // A source with a pointer in the same cycle, as one SENDPICP sets them.
    if (in.u8() & 1) add_event(s, receive_event(in, at));
  }
  s.raise_horizon(horizon);
  return s;
}

Words words_of(std::span<const std::uint8_t> bytes) {
  Words words;
  for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    words.push_back(std::uint32_t{bytes[i]} | std::uint32_t{bytes[i + 1]} << 8 |
                    std::uint32_t{bytes[i + 2]} << 16 | std::uint32_t{bytes[i + 3]} << 24);
  }
  return words;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteReader in(data, size);
  const std::uint32_t mode = in.u8();
  if (mode & 1) {
    // Raw words alone, with or without a base address.
    const std::optional<std::uint32_t> base =
        mode & 2 ? std::optional<std::uint32_t>(in.u32()) : std::nullopt;
    const Words words = words_of(in.rest());
    if (auto d = diagnostic::diagnose_plan_program(words, base); !d) (void)debug(d.error());
    TileProgramSchedule empty;
    empty.raise_horizon(in.u8());
    if (auto v = diagnostic::validate_tile_program(0, empty, words); !v) (void)debug(v.error());
    return 0;
  }

  const TileProgramSchedule s = schedule_from(in);
  if (const auto encoded = s.encoded()) {
    const Words words((*encoded)->words.begin(), (*encoded)->words.end());
    const auto v = diagnostic::validate_tile_program(7, s, words);
    if (!v) fail("an encoded schedule fails its own validation", v.error());
    if (v->end_cycle != s.horizon()) {
      std::fprintf(stderr, "an encoded schedule ends at cycle %u, not at its horizon %u\n",
                   v->end_cycle, s.horizon());
      std::abort();
    }
    const auto d = diagnostic::diagnose_plan_program(words);
    if (!d || !(*d == *v)) {
      std::fprintf(stderr, "validation returns another decoding than the decoder\n");
      std::abort();
    }
  }
  // The input's remaining words as the tile's program.
  const Words words = words_of(in.rest());
  if (auto v = diagnostic::validate_tile_program(7, s, words); !v) (void)debug(v.error());
  return 0;
}
