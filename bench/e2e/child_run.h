#pragma once

// Runs the tool as a child process of the benchmarks, with a time limit,
// and keeps what it printed, its status, wall time and peak memory.

#include <optional>
#include <string>
#include <vector>

namespace kestrun_bench {

struct Outcome {
  bool timed_out = false;
  // Exit status, or 128 + signal number.
  int status = 0;
  double wall_seconds = 0;
  // Peak resident set of the child in KiB.
  long peak_kib = 0;
  std::string out;
  std::string err;
};

// Runs `binary` with `args`, killed when it outlives `timeout_seconds`;
// with `one_cpu`, held to the first CPU of this process's affinity mask, as
// `taskset -c N` would. Absent when the child cannot be started.
std::optional<Outcome> run(const std::string& binary, const std::vector<std::string>& args,
                           double timeout_seconds, bool one_cpu = false);

// Absent, timed out or ended with another status than 0.
bool failed(const std::optional<Outcome>& outcome);

// Keeps in `best` the faster of it and `next`, with the larger peak of
// memory of the two; a failed run is kept over any other.
void keep_fastest(std::optional<Outcome>& best, std::optional<Outcome>&& next);

}  // namespace kestrun_bench
