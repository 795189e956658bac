// Writes the end-to-end benchmark's snapshots: SHAPE-SIZE.json (two phases
// of SIZE transfers each) and SHAPE-SIZE.json.bounds (the endpoint-work
// lower bounds of the replay of phases 0 and 1) for each chosen case.
//
//   bench_snapshot_gen [--out DIR] [--shapes LIST] [--sizes LIST] [--force]
//
// LIST is comma-separated. Shapes: neighbours,gather,paired,mixed,broadcast,
// multicast,reuse by default, the stress shapes fanout,fanin,alltoall and
// the variants neighbours-readback,gather64,paired-random by name or as
// "stress" and "variants", every shape as "all". Sizes: each shape's own by
// default (1K,4K,16K,50K; 12.5K,50K,200K for fanout and fanin; 1472 for
// alltoall).
// Existing cases are kept unless --force.

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "bench/e2e/snapshot_shapes.h"

int main(int argc, char** argv) {
  using namespace kestrun_bench;
  std::string out = "bench-data";
  std::string_view shapes_text;
  std::string_view sizes_text;
  bool force = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--out" && has_value) {
      out = argv[++i];
    } else if (arg == "--shapes" && has_value) {
      shapes_text = argv[++i];
    } else if (arg == "--sizes" && has_value) {
      sizes_text = argv[++i];
    } else if (arg == "--force") {
      force = true;
    } else {
      fmt::print(stderr, "usage: {} [--out DIR] [--shapes LIST] [--sizes LIST] [--force]\n",
                 argv[0]);
      return 2;
    }
  }
  const auto shapes = parse_shapes(shapes_text);
  const auto sizes = parse_sizes(sizes_text);
  if (!shapes || !sizes) {
    fmt::print(
        stderr,
        "unknown shape or size; shapes: neighbours,gather,paired,mixed,broadcast,multicast,reuse,"
        "fanout,fanin,alltoall,neighbours-readback,gather64,paired-random,stress,variants,all\n");
    return 2;
  }
  for (const Shape shape : *shapes) {
    for (const std::uint32_t size : sizes_for(shape, *sizes)) {
      if (force) {
        std::error_code ignored;
        std::filesystem::remove(bounds_path(fmt::format("{}/{}.json", out, case_name(shape, size))),
                                ignored);
      }
      const auto path = ensure_case(out, shape, size);
      if (!path) {
        fmt::print(stderr, "{}\n", path.error());
        return 1;
      }
      fmt::print("{} {} bytes\n", *path, std::filesystem::file_size(*path));
      std::fflush(stdout);
    }
  }
  return 0;
}
