// The replay on every core against the replay on one: each case runs the
// tool held to one CPU (the sequential tool) and free to use every CPU of
// this process, checks that both print the same bytes and end alike, and
// prints a Markdown table of the wall times (the fastest of the repeats,
// which alternate between the two), their ratio and the peak resident memory
// of each.
//
//   bench_parallel [--binary PATH] [--data DIR] [--shapes LIST] [--sizes LIST]
//                  [--phases N] [--pairs-shapes LIST] [--pairs-size SIZE] [--repeat N]
//                  [--timeout SECONDS]
//
// Two kinds of case:
// - one pair: `replay FILE 0 1` on the shapes and sizes chosen (default:
//   the default matrix at 16K);
// - many pairs: `replay FILE 0 1 1 2 ... N-2 N-1`, the N - 1 adjacent pairs
//   of a snapshot of N phases (default 15) of each of `--pairs-shapes`
//   (default mixed) at `--pairs-size` transfers (default 4K).
// Options also come from KESTRUN_BENCH_BINARY, _DATA, _SHAPES, _SIZES,
// _PHASES, _PAIRS_SHAPES, _PAIRS_SIZE, _REPEAT and _TIMEOUT; a flag wins. Missing snapshots
// are generated into the data folder first.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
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
  std::string sizes = "16K";
  std::string phases = "15";
  std::string pairs_shapes = "mixed";
  std::string pairs_size = "4K";
  std::string repeat = "2";
  std::string timeout = "900";
};

bool parse_options(int argc, char** argv, Options& options) {
  const NamedOption named[] = {
      {"--binary", "KESTRUN_BENCH_BINARY", &options.binary},
      {"--data", "KESTRUN_BENCH_DATA", &options.data},
      {"--shapes", "KESTRUN_BENCH_SHAPES", &options.shapes},
      {"--sizes", "KESTRUN_BENCH_SIZES", &options.sizes},
      {"--phases", "KESTRUN_BENCH_PHASES", &options.phases},
      {"--pairs-shapes", "KESTRUN_BENCH_PAIRS_SHAPES", &options.pairs_shapes},
      {"--pairs-size", "KESTRUN_BENCH_PAIRS_SIZE", &options.pairs_size},
      {"--repeat", "KESTRUN_BENCH_REPEAT", &options.repeat},
      {"--timeout", "KESTRUN_BENCH_TIMEOUT", &options.timeout},
  };
  return read_options(argc, argv, named);
}

std::optional<long> whole_number(const std::string& text, long low, long high) {
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (end == text.c_str() || *end != '\0' || value < low || value > high) return std::nullopt;
  return value;
}

std::string megabytes(long kib) {
  return fmt::format("{:.1f} MB", static_cast<double>(kib) / 1e3 * 1.024);
}

// One row: the case run on one CPU and on all of them. False when either
// failed or they differ.
bool compare(const std::string& name, const std::string& binary,
             const std::vector<std::string>& args, double timeout, long repeat) {
  // The two alternate, so that a change in the machine's load meets both.
  std::optional<Outcome> one;
  std::optional<Outcome> all;
  for (long k = 0; k < repeat; ++k) {
    keep_fastest(one, run(binary, args, timeout, true));
    keep_fastest(all, run(binary, args, timeout, false));
  }
  const auto what_failed = [](const std::optional<Outcome>& o) {
    return !o               ? std::string("cannot start")
           : o->timed_out   ? fmt::format("timeout after {:.0f} s", o->wall_seconds)
           : o->status != 0 ? fmt::format("status {}", o->status)
                            : std::string();
  };
  if (!one || !all || one->timed_out || all->timed_out) {
    fmt::print("| {} | {} | {} | | | | |\n", name, what_failed(one), what_failed(all));
    return false;
  }
  const bool same = one->out == all->out && one->err == all->err && one->status == all->status;
  fmt::print("| {} | {:.2f} s | {:.2f} s | {:.2f}× | {} | {} | {} |\n", name, one->wall_seconds,
             all->wall_seconds, all->wall_seconds / one->wall_seconds, megabytes(one->peak_kib),
             megabytes(all->peak_kib), same ? "same" : "DIFFERENT");
  std::fflush(stdout);
  return same && one->status == 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  const auto shapes =
      parse_options(argc, argv, options) ? parse_shapes(options.shapes) : std::nullopt;
  const auto sizes = parse_sizes(options.sizes);
  const auto pairs_shapes = parse_shapes(options.pairs_shapes);
  const auto pairs_size = size_from_name(options.pairs_size);
  const auto phases = whole_number(options.phases, 0, 1000);
  const auto repeat = whole_number(options.repeat, 1, 100);
  const auto timeout = whole_number(options.timeout, 1, 100000);
  if (!shapes || !sizes || !pairs_shapes || !pairs_size || !phases || !repeat || !timeout) {
    fmt::print(stderr,
               "usage: {} [--binary PATH] [--data DIR] [--shapes LIST] [--sizes LIST] "
               "[--phases N] [--pairs-shapes LIST] [--pairs-size SIZE] [--repeat N] "
               "[--timeout SECONDS]\n"
               "(shapes and sizes as bench_e2e takes them; --sizes for the single pairs, "
               "--phases 0 or 1 leaves out the many pairs)\n",
               argv[0]);
    return 2;
  }
  std::error_code error;
  const std::string binary = std::filesystem::absolute(options.binary, error).string();
  fmt::print("binary: {}\ndata: {}\nCPUs: {}; fastest of {} run(s) per case\n\n", binary,
             options.data, std::thread::hardware_concurrency(), *repeat);
  fmt::print(
      "| case | one CPU | every CPU | ratio | peak RSS, one CPU | peak RSS, every CPU | output "
      "|\n");
  fmt::print("|---|---|---|---|---|---|---|\n");

  int failures = 0;
  const auto seconds = static_cast<double>(*timeout);
  for (const Shape shape : *shapes) {
    for (const std::uint32_t size : sizes_for(shape, *sizes)) {
      const auto path = ensure_case(options.data, shape, size);
      if (!path) {
        fmt::print("| {} | {} | | | | | |\n", case_name(shape, size), path.error());
        ++failures;
        continue;
      }
      const std::string name = fmt::format("{}, pair 0 1", case_name(shape, size));
      if (!compare(name, binary, {"replay", *path, "0", "1"}, seconds, *repeat)) ++failures;
    }
  }
  if (*phases >= 2) {
    const auto count = static_cast<std::uint32_t>(*phases);
    for (const Shape shape : *pairs_shapes) {
      const auto path = ensure_case(options.data, shape, *pairs_size, count);
      const std::string name =
          fmt::format("{} x{}, {} adjacent pairs", case_name(shape, *pairs_size), count, count - 1);
      if (!path) {
        fmt::print("| {} | {} | | | | | |\n", name, path.error());
        ++failures;
        continue;
      }
      std::vector<std::string> args = {"replay", *path};
      for (std::uint32_t p = 0; p + 1 < count; ++p) {
        args.push_back(std::to_string(p));
        args.push_back(std::to_string(p + 1));
      }
      if (!compare(name, binary, args, seconds, *repeat)) ++failures;
    }
  }
  return failures == 0 ? 0 : 1;
}
