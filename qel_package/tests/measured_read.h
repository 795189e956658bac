#pragma once

// Readings run in a child process, so that their time and peak memory are
// their own, optionally under an address-space limit.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qel_package/tests/package_fixture.h"
#include "test_support/sanitizers.h"

namespace qel_package::testing {

struct Measured {
  std::string outcome;
  double seconds = 0;
  long peak_kib = 0;
  // The child starts with the pages of this process.
  long inherited_kib = 0;
};

inline long resident_kib() {
  std::ifstream statm("/proc/self/statm");
  long size = 0;
  long resident = 0;
  statm >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Reads `bytes` with `allowance` (the machine's when absent) in a child
// whose address space is limited to `address_space` bytes when given.
inline Measured read_in_child(const std::string& bytes, std::optional<std::uint64_t> allowance,
                              std::optional<std::uint64_t> address_space = std::nullopt) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  const long inherited_kib = resident_kib();
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string outcome;
    if (address_space) {
      const rlimit limit{*address_space, *address_space};
      if (setrlimit(RLIMIT_AS, &limit) != 0) outcome = "setrlimit failed";
    }
    if (outcome.empty()) outcome = debug_result(read_bytes(bytes, allowance));
    const bool written =
        write(fds[1], outcome.data(), outcome.size()) == static_cast<ssize_t>(outcome.size());
    _exit(written ? 0 : 1);
  }
  close(fds[1]);
  Measured measured;
  char buffer[512];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) {
    measured.outcome.append(buffer, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  measured.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  measured.peak_kib = usage.ru_maxrss;
  measured.inherited_kib = inherited_kib;
  return measured;
}

inline const std::string kOutOfMemory =
    "Capnp(Error { kind: Overloaded, description: \"out of memory while reading the message\" })";

// Reads a package whose records outgrow what its size allows with the
// machine's allowance, with no limit and under address-space limits of 3 GiB
// and 16 GiB: each time the reader's out-of-memory error, within a second and
// 100 MiB, before anything is copied. The sanitizers' shadow memory leaves
// nothing to limit, so there it runs without a limit only.
inline void expect_refused_at_once(const std::string& name, const std::string& bytes) {
  std::vector<std::optional<std::uint64_t>> limits = {std::nullopt};
  if (!test_support::kSanitized) {
    limits.push_back(std::uint64_t{3} << 30);
    limits.push_back(std::uint64_t{16} << 30);
  }
  for (const auto& limit : limits) {
    const std::string shown =
        name + (limit ? ", limit " + std::to_string(*limit >> 30) + " GiB" : "");
    const Measured measured = read_in_child(bytes, std::nullopt, limit);
    EXPECT_EQ(measured.outcome, kOutOfMemory) << shown;
    EXPECT_LT(measured.seconds, 1.0) << shown;
    EXPECT_LT(measured.peak_kib, measured.inherited_kib + (100 << 10)) << shown;
    if (!limit) {
      std::printf("%-52s %8zu bytes  %.3f s  %6ld KiB\n", name.c_str(), bytes.size(),
                  measured.seconds, measured.peak_kib);
    }
  }
}

}  // namespace qel_package::testing
