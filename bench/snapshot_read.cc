// Reading a generated snapshot of two phases of 60,000 transfers each (about
// 45 MB of JSON in mixed shapes) from a file, as the replay tool reads it.
// Reports the throughput and the peak resident memory of the process.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "qel_codegen/exchange/snapshot_json.h"
#include "qel_exchange/topology.h"
#include "test_support/dice.h"

namespace {

constexpr std::uint32_t kTiles = qel_exchange::Topology::kK410Tiles;
constexpr int kPhases = 2;
constexpr int kTransfersPerPhase = 60000;

// Writes the snapshot straight to the file, so that the text is never held
// in memory.
std::uint64_t write_snapshot(const std::string& path) {
  std::FILE* out = std::fopen(path.c_str(), "w");
  // Zero can only mean that the file did not open, since the header alone makes a written size
  // positive; the caller tests for it.
  if (out == nullptr) return 0;
  test_support::Dice dice(20261218);
  std::string text;
  std::uint64_t size = 0;
  // The size has to be added before the clear, and it becomes the byte count behind the reported
  // throughput.
  const auto flush = [&] {
    size += text.size();
    std::fwrite(text.data(), 1, text.size(), out);
    text.clear();
  };
  text +=
      fmt::format("{{\n  \"schema_version\": 1,\n  \"tile_count\": {},\n  \"phases\": [\n", kTiles);
  for (int p = 0; p < kPhases; ++p) {
    text += fmt::format("    {{\n      \"phase\": {},\n      \"transfers\": [\n", 100 + p);
    for (int t = 0; t < kTransfersPerPhase; ++t) {
      const std::uint32_t source = dice.below(kTiles);
      // Always even, from 2 to 2 * 2074 = 4148.
      const std::uint32_t words = 2 * (1 + dice.below(2074));
      // One draw picks the layout: 0 to 3 give a single destination and 4 to 9 give 2 to 16. Of
      // these, 7 adds an unknown key, 8 spells a paired width as an object, and 9 uses the array
      // form.
      const std::uint32_t shape = dice.below(10);
      const std::uint32_t destination_count = shape < 4 ? 1 : 2 + dice.below(15);
      // Three transfers in four get one source address outright; the rest draw 1 to 3.
      const std::uint32_t source_count = 1 + (dice.below(4) == 0 ? dice.below(3) : 0);
      const bool paired = dice.below(5) == 0;
      // The separator goes in front of each transfer but the first, so no comma trails the last
      // one.
      text += t == 0 ? "        " : ",\n        ";
      if (shape == 9) {
        // The array form, compact.
        text += fmt::format("[{},[", source);
        for (std::uint32_t i = 0; i < source_count; ++i) {
          text += fmt::format("{}{}", i ? "," : "", 8 * dice.below(0x10000));
        }
        text += "],[";
        for (std::uint32_t i = 0; i < destination_count; ++i) {
          // Destinations may repeat or equal the source, which does not matter here because the
          // snapshot is read and never scheduled.
          text +=
              fmt::format("{}[{},{}]", i ? "," : "", dice.below(kTiles), 8 * dice.below(0x10000));
        }
        text += fmt::format("],{},\"{}\"]", words, paired ? "Paired64" : "Word32");
      } else {
        // The object form, one destination per line, some with extra keys.
        text += fmt::format("{{\"source\": {}, \"source_addresses\": [", source);
        for (std::uint32_t i = 0; i < source_count; ++i) {
          text += fmt::format("{}{}", i ? ", " : "", 8 * dice.below(0x10000));
        }
        text += "],\n          \"destinations\": [";
        for (std::uint32_t i = 0; i < destination_count; ++i) {
          text += fmt::format("{}\n            {{\"tile\": {}, \"address\": {}}}", i ? "," : "",
                              dice.below(kTiles), 8 * dice.below(0x10000));
        }
        text += fmt::format("\n          ],\n          \"words\": {}, \"width\": ", words);
        text += paired ? (shape == 8 ? "{\"Paired64\": null}" : "\"Paired64\"") : "\"Word32\"";
        // A nested object holding an array of mixed values, so the reader also has to get past
        // content that is no part of a transfer.
        if (shape == 7) text += ", \"note\": {\"origin\": \"copy\", \"tags\": [1, 2.5, null]}";
        text += "}";
      }
      // Checked once per transfer, so the buffer passes 64 KiB by at most one transfer's text.
      if (text.size() > (1 << 16)) flush();
    }
    text += fmt::format("\n      ]\n    }}{}\n", p + 1 < kPhases ? "," : "");
  }
  text += "  ]\n}\n";
  // Writes what is left below the threshold; without it the file would end early and the size fall
  // short.
  flush();
  std::fclose(out);
  return size;
}

// Linux gives ru_maxrss in KiB, hence the division. It is a high-water mark for the whole process
// and never goes down, so it includes the setup as well as the reads.
double peak_resident_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// The file is written before the timed loop, and the process id in its name keeps concurrent runs
// from overwriting each other's.
void BM_ReadSnapshotFile(benchmark::State& state) {
  const std::string path =
      (std::filesystem::temp_directory_path() / fmt::format("snapshot_read_{}.json", ::getpid()))
          .string();
  const std::uint64_t size = write_snapshot(path);
  if (size == 0) {
    state.SkipWithError("could not write the snapshot file");
    return;
  }
  std::size_t transfers = 0;
  for (auto _ : state) {
    // Opened anew each time, because a descriptor already read would stand at the end of the file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    auto snapshot = qel_codegen::exchange::read_snapshot_from_fd(fd);
    ::close(fd);
    if (!snapshot) {
      state.SkipWithError(debug(snapshot.error()).c_str());
      // A break rather than a return, so that the file is still removed below.
      break;
    }
    // Indexes both phases directly, so it depends on kPhases being at least 2; the sum should be
    // 120,000.
    transfers = snapshot->phases[0].transfers.size() + snapshot->phases[1].transfers.size();
    benchmark::DoNotOptimize(snapshot);
  }
  std::filesystem::remove(path);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
  state.counters["file_MB"] = static_cast<double>(size) / 1e6;
  state.counters["transfers"] = static_cast<double>(transfers);
  state.counters["peak_rss_MiB"] = peak_resident_mib();
}
BENCHMARK(BM_ReadSnapshotFile)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
