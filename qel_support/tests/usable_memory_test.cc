/*
 * Checks the parsing of the kernel's memory accounts on fixed texts and on the live /proc files,
 * then the headroom calculation under a real address-space limit. That limit is set in a forked
 * child, so the test process keeps its own.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "qel_support/usable_memory.h"

namespace qel_support {
namespace {

// Copies until the end of the stream instead of asking for a size, which /proc files report as
// zero. A file that cannot be opened gives an empty text, in which no field is found.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(UsableMemory, AvailableMemoryIsReadFromTheKernelsAccount) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::uint64_t> bytes;
  };
  // In the saturating case the number is 2^54, which parses, but times 1024 it is 2^64, one more
  // than 64 bits hold. The twenty nines already fail to parse, so that result is absent.
  const std::vector<Case> cases = {
      {"among other lines",
       "MemTotal:       24680696 kB\nMemFree:        23758432 kB\nMemAvailable:   24257800 kB\n"
       "Buffers:          224700 kB\n",
       std::uint64_t{24257800} * 1024},
      {"first and last, no line feed", "MemAvailable: 7 kB", 7 * 1024},
      {"zero", "MemAvailable: 0 kB\n", 0},
      {"none: an older kernel", "MemTotal: 24680696 kB\nMemFree: 23758432 kB\n", std::nullopt},
      {"only a longer name", "MemAvailableSoon: 7 kB\n", std::nullopt},
      {"not a number", "MemAvailable: lots kB\n", std::nullopt},
      {"no unit", "MemAvailable: 7\n", std::nullopt},
      {"beyond 64 bits", "MemAvailable: 99999999999999999999 kB\n", std::nullopt},
      {"bytes beyond 64 bits saturate", "MemAvailable: 18014398509481984 kB\n", ~std::uint64_t{0}},
  };
  for (const auto& c : cases) EXPECT_EQ(meminfo_available_bytes(c.text), c.bytes) << c.name;
  EXPECT_TRUE(meminfo_available_bytes(read_file("/proc/meminfo")));

  // The process's own account pads its values with tabs.
  EXPECT_EQ(kib_field_bytes("Name:\tx\nVmSize:\t  123456 kB\nVmData:\t    42 kB\n", "VmData:"),
            42 * 1024);
  EXPECT_TRUE(kib_field_bytes(read_file("/proc/self/status"), "VmSize:"));
}

TEST(UsableMemory, HeadroomLeavesOutWhatTheProcessAlreadyMaps) {
  // In a child, under an address-space limit above what it maps now: the
  // headroom is the limit less that mapping, and never more than the
  // limit's share of what may be used at all.
  const pid_t pid = fork();
  // The child leaves through _exit so that it never returns into the test runner. Its exit code
  // carries the result: 0 for within bounds, 1 for outside them, 2 when the limit could not be
  // set.
  if (pid == 0) {
    const auto mapped = kib_field_bytes(read_file("/proc/self/status"), "VmSize:").value_or(0);
    const std::uint64_t limit = mapped + (std::uint64_t{256} << 20);
    const rlimit as{limit, limit};
    if (setrlimit(RLIMIT_AS, &as) != 0) _exit(2);
    const std::uint64_t headroom = memory_headroom_bytes();
    // The 16 MiB of slack allows for mappings that change between the readings. With 256 MiB left
    // under the limit and more than that usable, the headroom must lie between 240 and 272 MiB.
    const bool within = headroom <= limit - mapped + (std::uint64_t{16} << 20) &&
                        headroom + (std::uint64_t{16} << 20) >=
                            std::min<std::uint64_t>(limit - mapped, usable_memory_bytes()) &&
                        usable_memory_bytes() <= limit;
    _exit(within ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal has no exit code to read, so it counts as a failure.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace qel_support
