// Re-encoding a tile of 10,000 receive events after one event is appended at
// the end: resuming from the earlier encoding must cost the tail, not the
// whole program that encoding from nothing costs.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "qel_exchange/chunked.h"
#include "qel_exchange/encoding.h"

namespace {

using qel_exchange::Chunked;
using qel_exchange::ReceiveEvent;
using qel_exchange::ReceiveEventKind;
using qel_exchange::ScheduledSenderRow;
using qel_exchange::encoding::build_scheduled_program;
using qel_exchange::encoding::EncodedSchedule;
using qel_exchange::encoding::EncodingBase;

// 64 + 36 = 100 items from address field 0x10 with send control 1.
constexpr std::array<std::uint32_t, 9> kRowWords = {
    0x41800003, 0x7FE00081, 0x74600001, 0x43A00000, 0, 0, 0, 0, 0};

struct Tile {
  Chunked<ScheduledSenderRow> rows;
  Chunked<ReceiveEvent> events;
  std::uint32_t horizon = 0;
};

// Periods of a source control, a pointer-with-source pair and a sender row
// carrying a teardown: four events each.
Tile make_tile(std::uint32_t events) {
  Tile tile;
  std::uint32_t t = 0;
  while (tile.events.len() + 4 <= events) {
    tile.events.push({t + 3, 0x64000007, ReceiveEventKind::Source});
    tile.events.push({t + 20, 0x64000009, ReceiveEventKind::Source});
    tile.events.push({t + 20, 0x60000200, ReceiveEventKind::Pointer});
    tile.rows.push({kRowWords, t + 100, t + 200});
    tile.events.push({t + 150, 0x64000640, ReceiveEventKind::Teardown});
    t += 300;
  }
  tile.horizon = t;
  return tile;
}

struct Fixture {
  Tile before = make_tile(10000);
  Tile after = appended(before);
  EncodedSchedule base = encode_or_die(before);

  static Tile appended(const Tile& tile) {
    Tile next = tile;  // shares every chunk; the push copies only the last
    next.events.push({tile.horizon + 10, 0x64000640, ReceiveEventKind::Teardown});
    next.horizon = tile.horizon + 50;
    return next;
  }
  static EncodedSchedule encode_or_die(const Tile& tile) {
    auto built = build_scheduled_program(tile.rows, tile.events, tile.horizon);
    if (!built) {
      std::fputs("benchmark tile does not encode\n", stderr);
      std::abort();
    }
    return *std::move(built);
  }
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

void BM_EncodeFromNothing(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    auto encoded = build_scheduled_program(f.after.rows, f.after.events, f.after.horizon);
    benchmark::DoNotOptimize(encoded);
  }
  state.counters["events"] = static_cast<double>(f.after.events.len());
}

void BM_ResumeAfterAppend(benchmark::State& state) {
  const Fixture& f = fixture();
  const EncodingBase base{&f.base, f.before.rows.len(), f.before.events.len()};
  for (auto _ : state) {
    auto encoded = build_scheduled_program(f.after.rows, f.after.events, f.after.horizon, base);
    benchmark::DoNotOptimize(encoded);
  }
  state.counters["events"] = static_cast<double>(f.after.events.len());
}

}  // namespace

BENCHMARK(BM_EncodeFromNothing)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ResumeAfterAppend)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
