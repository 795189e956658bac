// The end-to-end benchmark: runs `kestrun replay FILE 0 1` on every chosen
// generated snapshot, one case at a time, and prints a Markdown table with
// the wall time, the time per transfer (wall time over the 4n transfers of
// the three runs), the peak resident memory of the tool, the snapshot's
// size and each run's cycles against the endpoint-work lower bound.
//
//   bench_e2e [--binary PATH] [--data DIR] [--shapes LIST] [--sizes LIST]
//             [--timeout SECONDS] [--repeat N] [--cpus one|all]
//
// The tool is held to one CPU unless `--cpus all`: its three runs then go
// one after another, and the time per transfer is the scheduler's own
// (bench_parallel compares the two). Each option can also come from the
// environment (KESTRUN_BENCH_BINARY, KESTRUN_BENCH_DATA,
// KESTRUN_BENCH_SHAPES, KESTRUN_BENCH_SIZES, KESTRUN_BENCH_TIMEOUT,
// KESTRUN_BENCH_REPEAT, KESTRUN_BENCH_CPUS), which is how the `bench-e2e`
// build target takes them; a flag wins over the environment. Missing snapshots are generated
// into the data folder first.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "bench/e2e/child_run.h"
#include "bench/e2e/options.h"
#include "bench/e2e/snapshot_shapes.h"

namespace {

using namespace kestrun_bench;

struct Options {
  std::string binary = KESTRUN_BENCH_DEFAULT_BINARY;
  std::string data = KESTRUN_BENCH_DEFAULT_DATA;
  std::string shapes;
  std::string sizes;
  double timeout_seconds = 600;
  // Runs per case; the fastest counts, as the others lost time to the rest
  // of the machine.
  int repeat = 1;
  // The tool held to one CPU, so that its runs go one after another and the
  // time per transfer is the scheduler's; "all" lets it use every CPU.
  bool one_cpu = true;
};

// The "cycles" values of the replay line, in order.
std::vector<std::uint64_t> cycles_of(std::string_view line) {
  std::vector<std::uint64_t> cycles;
  constexpr std::string_view key = "\"cycles\":";
  for (std::size_t at = line.find(key); at != std::string_view::npos; at = line.find(key, at)) {
    at += key.size();
    std::uint64_t value = 0;
    while (at < line.size() && line[at] >= '0' && line[at] <= '9') {
      value = value * 10 + static_cast<std::uint64_t>(line[at++] - '0');
    }
    cycles.push_back(value);
  }
  return cycles;
}

std::string megabytes(double bytes) { return fmt::format("{:.1f} MB", bytes / 1e6); }

std::string against(std::uint64_t cycles, std::uint32_t bound) {
  if (bound == 0) return fmt::format("{} / 0", cycles);
  return fmt::format("{} / {} ({:.2f}×)", cycles, bound, static_cast<double>(cycles) / bound);
}

std::string first_line(std::string_view text) {
  const std::size_t end = text.find('\n');
  return std::string(text.substr(0, end));
}

bool parse_options(int argc, char** argv, Options& options) {
  std::string timeout;
  std::string repeat;
  std::string cpus;
  const NamedOption named[] = {
      {"--binary", "KESTRUN_BENCH_BINARY", &options.binary},
      {"--data", "KESTRUN_BENCH_DATA", &options.data},
      {"--shapes", "KESTRUN_BENCH_SHAPES", &options.shapes},
      {"--sizes", "KESTRUN_BENCH_SIZES", &options.sizes},
      {"--timeout", "KESTRUN_BENCH_TIMEOUT", &timeout},
      {"--repeat", "KESTRUN_BENCH_REPEAT", &repeat},
      {"--cpus", "KESTRUN_BENCH_CPUS", &cpus},
  };
  if (!read_options(argc, argv, named)) return false;
  if (!timeout.empty()) {
    char* end = nullptr;
    options.timeout_seconds = std::strtod(timeout.c_str(), &end);
    if (end == timeout.c_str() || *end != '\0' || !(options.timeout_seconds > 0)) return false;
  }
  if (!cpus.empty()) {
    if (cpus != "one" && cpus != "all") return false;
    options.one_cpu = cpus == "one";
  }
  if (!repeat.empty()) {
    char* end = nullptr;
    const long count = std::strtol(repeat.c_str(), &end, 10);
    if (end == repeat.c_str() || *end != '\0' || count < 1 || count > 100) return false;
    options.repeat = static_cast<int>(count);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse_options(argc, argv, options)) {
    fmt::print(
        stderr,
        "usage: {} [--binary PATH] [--data DIR] [--shapes LIST] [--sizes LIST] [--timeout SECONDS]"
        " [--repeat N] [--cpus one|all]\n"
        "shapes: neighbours,gather,paired,mixed,broadcast,multicast,reuse (default),"
        " fanout,fanin,alltoall (\"stress\"), neighbours-readback,gather64,paired-random "
        "(\"variants\"),"
        " \"all\"\n"
        "sizes: 1K,4K,16K,50K; 12.5K,50K,200K for fanout and fanin; 1472 for alltoall (default: "
        "each"
        " shape's own)\n",
        argv[0]);
    return 2;
  }
  const auto shapes = parse_shapes(options.shapes);
  const auto sizes = parse_sizes(options.sizes);
  if (!shapes || !sizes) {
    fmt::print(stderr, "unknown shape or size in '{}' / '{}'\n", options.shapes, options.sizes);
    return 2;
  }
  std::error_code error;
  const std::string binary = std::filesystem::absolute(options.binary, error).string();

  fmt::print("binary: {}\ndata: {}\ntimeout: {} s per run; fastest of {} run(s) per case; {}\n\n",
             binary, options.data, options.timeout_seconds, options.repeat,
             options.one_cpu ? "on one CPU" : "on every CPU");
  fmt::print(
      "| case | wall | µs per transfer | peak RSS | snapshot | RSS / snapshot | first: cycles / "
      "bound "
      "| second: cycles / bound | fused: cycles / bound |\n");
  fmt::print("|---|---|---|---|---|---|---|---|---|\n");
  std::fflush(stdout);
  int failures = 0;
  // The µs per transfer of each case (or what happened instead) by shape
  // and size, for the summary; its columns are every size of any shape.
  std::vector<std::map<std::uint32_t, std::string>> summary;
  std::set<std::uint32_t> columns;
  for (const Shape shape : *shapes) {
    summary.emplace_back();
    for (const std::uint32_t size : sizes_for(shape, *sizes)) {
      const std::string name = case_name(shape, size);
      columns.insert(size);
      std::string& cell = summary.back()[size];
      cell = "failed";
      const auto path = ensure_case(options.data, shape, size);
      if (!path) {
        fmt::print("| {} | {} | | | | | | | |\n", name, path.error());
        ++failures;
        continue;
      }
      const auto bounds = read_bounds(bounds_path(*path));
      const double file_bytes = static_cast<double>(std::filesystem::file_size(*path, error));
      std::optional<Outcome> outcome;
      for (int k = 0; k < options.repeat; ++k) {
        keep_fastest(outcome, run(binary, {"replay", *path, "0", "1"}, options.timeout_seconds,
                                  options.one_cpu));
        if (failed(outcome)) break;
      }
      if (!outcome) {
        fmt::print("| {} | cannot start {} | | | | | | | |\n", name, binary);
        ++failures;
        continue;
      }
      const double rss = static_cast<double>(outcome->peak_kib) * 1024;
      const std::string memory = megabytes(rss);
      const std::string ratio = fmt::format("{:.1f}×", file_bytes > 0 ? rss / file_bytes : 0.0);
      if (outcome->timed_out) {
        fmt::print("| {} | timeout after {:.0f} s | | {} (at the kill) | {} | {} | | | |\n", name,
                   outcome->wall_seconds, memory, megabytes(file_bytes), ratio);
        cell = fmt::format("timeout ({:.0f} s)", outcome->wall_seconds);
        ++failures;
      } else if (outcome->status != 0) {
        fmt::print("| {} | failed, status {}: {} | | {} | {} | {} | | | |\n", name, outcome->status,
                   first_line(outcome->err), memory, megabytes(file_bytes), ratio);
        ++failures;
      } else {
        const std::vector<std::uint64_t> cycles = cycles_of(outcome->out);
        std::string runs[3];
        for (std::size_t r = 0; r < 3; ++r) {
          const std::uint32_t bound = !bounds  ? 0
                                      : r == 0 ? bounds->first
                                      : r == 1 ? bounds->second
                                               : bounds->fused;
          runs[r] = r < cycles.size() ? against(cycles[r], bound) : "?";
        }
        const double per_transfer = outcome->wall_seconds * 1e6 / (4.0 * size);
        fmt::print("| {} | {:.2f} s | {:.1f} | {} | {} | {} | {} | {} | {} |\n", name,
                   outcome->wall_seconds, per_transfer, memory, megabytes(file_bytes), ratio,
                   runs[0], runs[1], runs[2]);
        cell = fmt::format("{:.0f}", per_transfer);
      }
      std::fflush(stdout);
    }
  }
  fmt::print("\nµs per transfer\n\n| shape |");
  for (const std::uint32_t size : columns) fmt::print(" {} |", size_name(size));
  fmt::print("\n|---|");
  for (std::size_t k = 0; k < columns.size(); ++k) fmt::print("---|");
  fmt::print("\n");
  for (std::size_t s = 0; s < shapes->size(); ++s) {
    fmt::print("| {} |", shape_name((*shapes)[s]));
    for (const std::uint32_t size : columns) {
      const auto cell = summary[s].find(size);
      fmt::print(" {} |", cell == summary[s].end() ? "" : cell->second);
    }
    fmt::print("\n");
  }
  return failures == 0 ? 0 : 1;
}
