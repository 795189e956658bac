// A whole replay of a small snapshot, as the tool runs it and more: every
// phase at the tool's priority, the first and last phase fused, the greedy
// priorities 0 to 4 and a small stream wave on small phases, and every run
// that succeeds validated (and the tool's priority scheduled twice, to the
// same programs). A screened input ends in a run or an error, never
// in an assertion, and no run fails its validation.
//
// The input is the snapshot's text, or, after a leading zero byte (which no
// text can start with), numbers from which a snapshot is built that mostly
// passes the screening, so that the fuzzer spends its time in the
// scheduler rather than on rejected tiles and addresses.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <string_view>

#include "fuzz/byte_reader.h"
#include "qel_codegen/exchange/replay/scheduler_entry.h"
#include "qel_codegen/exchange/run_validation.h"
#include "qel_codegen/exchange/snapshot_json.h"
#include "qel_exchange/topology.h"

namespace {

using namespace qel_codegen::exchange;

// Bounds that keep one input well inside the fuzzer's time limit under the
// sanitizers.
constexpr std::size_t kMaxPhases = 4;
constexpr std::size_t kMaxTransfers = 24;
constexpr std::size_t kMaxDestinations = 8;
constexpr std::size_t kMaxSourceAddresses = 4;
constexpr std::uint32_t kMaxWords = 1024;
// The greedy search and its improvement are tried on phases up to this size.
constexpr std::size_t kSmallPhase = 6;

bool small_enough(const ExchangeScheduleSnapshot& snapshot) {
  if (snapshot.phases.empty() || snapshot.phases.size() > kMaxPhases) return false;
  for (const auto& phase : snapshot.phases) {
    if (phase.transfers.size() > kMaxTransfers) return false;
    for (const auto& t : phase.transfers) {
      if (t.destinations.size() > kMaxDestinations) return false;
      if (t.source_addresses.size() > kMaxSourceAddresses) return false;
      if (t.words > kMaxWords) return false;
    }
  }
  return true;
}

void run(std::uint16_t tile_count, const ExchangeScheduleProblem& problem, std::uint32_t priority,
         std::uint32_t wave_size) {
  const auto scheduled =
      replay::schedule_exchange_problem_with_priority(tile_count, problem, priority, wave_size);
  if (!scheduled) {
    (void)display(scheduled.error());
    return;
  }
  if (auto valid = validate_exchange_schedule(tile_count, problem, *scheduled); !valid) {
    std::fprintf(stderr, "phase %u at priority %u (stream waves of %u) fails validation: %s\n",
                 problem.phase, priority, wave_size, debug(valid.error()).c_str());
    std::abort();
  }
  // The tool's own priority once more: the same programs, word for word.
  if (priority == 6) {
    const auto again =
        replay::schedule_exchange_problem_with_priority(tile_count, problem, priority, wave_size);
    if (!again || again->programs != scheduled->programs || again->horizon != scheduled->horizon) {
      std::fprintf(stderr, "phase %u at priority 6 scheduled twice differs\n", problem.phase);
      std::abort();
    }
  }
}

ExchangeScheduleProblem fuse(const ExchangeScheduleProblem& first,
                             const ExchangeScheduleProblem& second) {
  ExchangeScheduleProblem fused = first;
  fused.transfers.insert(fused.transfers.end(), second.transfers.begin(), second.transfers.end());
  return fused;
}

// Tiles and addresses drawn from small sets so that transfers share tiles and
// memory elements; word counts even so that paired payloads pass.
ExchangeScheduleSnapshot snapshot_from(qel_fuzz::ByteReader& in) {
  ExchangeScheduleSnapshot snapshot;
  const std::uint32_t most_tiles = in.u8() & 0x80 ? qel_exchange::Topology::kK410Tiles : 48u;
  snapshot.tile_count = static_cast<std::uint16_t>(in.in(1, most_tiles));
  const std::uint32_t tiles = std::min<std::uint32_t>(snapshot.tile_count, 48);
  const auto address = [&] { return 0x4C000 + 0x800 * in.in(0, 15) + 8 * in.in(0, 7); };
  const std::uint32_t phases = in.in(1, kMaxPhases);
  for (std::uint32_t p = 0; p < phases; ++p) {
    ExchangeScheduleProblem& phase = snapshot.phases.emplace_back();
    phase.phase = p;
    const std::uint32_t transfers = in.in(1, 12);
    for (std::uint32_t i = 0; i < transfers; ++i) {
      ExchangeScheduleTransfer& t = phase.transfers.emplace_back();
      const std::uint32_t shape = in.u8();
      t.width = shape & 1 ? ExchangeItemWidth::Paired64 : ExchangeItemWidth::Word32;
      t.words = 2 * in.in(1, shape & 2 ? 150 : 8);
      t.source = static_cast<std::uint16_t>(in.in(0, tiles - 1));
      const std::uint32_t sources = in.in(1, 2);
      for (std::uint32_t k = 0; k < sources; ++k) t.source_addresses.push_back(address());
      // Distinct tiles other than the source, stepping from it; paired
      // payloads go to whole partner pairs (2k, 2k + 1).
      const std::uint32_t destinations = in.in(1, 4);
      std::uint32_t tile = t.source;
      for (std::uint32_t k = 0; k < destinations; ++k) {
        if (t.width == ExchangeItemWidth::Paired64) {
          tile = (tile / 2 + in.in(1, 3)) * 2 % tiles;
          if (tile + 1 >= tiles) break;
          t.destinations.push_back({static_cast<std::uint16_t>(tile), address()});
          t.destinations.push_back({static_cast<std::uint16_t>(tile + 1), address()});
        } else {
          tile = (tile + in.in(1, 3)) % tiles;
          t.destinations.push_back({static_cast<std::uint16_t>(tile), address()});
        }
      }
    }
  }
  return snapshot;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::expected<ExchangeScheduleSnapshot, SnapshotJsonError> snapshot;
  if (size > 0 && data[0] == 0) {
    qel_fuzz::ByteReader in(data + 1, size - 1);
    snapshot = snapshot_from(in);
  } else {
    snapshot = read_snapshot_from_text(std::string_view(reinterpret_cast<const char*>(data), size));
  }
  if (!snapshot || !small_enough(*snapshot)) return 0;
  const std::uint16_t tiles = snapshot->tile_count;

  for (const auto& phase : snapshot->phases) {
    run(tiles, phase, 6, 1024);
    if (phase.transfers.size() <= kSmallPhase) {
      for (std::uint32_t priority = 0; priority <= 4; ++priority) run(tiles, phase, priority, 1024);
      run(tiles, phase, 5, 2);
    }
  }
  run(tiles, fuse(snapshot->phases.front(), snapshot->phases.back()), 6, 1024);
  return 0;
}
