#pragma once

// The settings of the benchmark programs: each from its flag or, without
// one, from its environment variable.

#include <span>
#include <string>

namespace kestrun_bench {

struct NamedOption {
  const char* flag;         // "--binary"
  const char* environment;  // "KESTRUN_BENCH_BINARY"
  std::string* into;        // keeps its value when neither names one
};

// Sets every option from its environment variable when that is set and not
// empty, then from the flags, each followed by its value; a flag wins over
// the environment. False on an unknown flag or one without a value.
bool read_options(int argc, char** argv, std::span<const NamedOption> options);

}  // namespace kestrun_bench
