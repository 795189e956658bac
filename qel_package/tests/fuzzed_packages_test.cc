#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "qel_package/application.h"
#include "qel_package/tests/package_fixture.h"

namespace qel_package::testing {
namespace {

// Packages of a few hundred bytes to a few kilobytes that the package fuzz
// target found: their records take one to two gigabytes (shared targets,
// long lists of small elements), and only then does reading fail. Counted
// before anything is copied, they are refused at once by an allowance below
// that.
TEST(FuzzedPackages, RecordsBeyondASmallAllowanceAreRefusedAtOnce) {
  const std::string kOutOfMemory =
      "Capnp(Error { kind: Overloaded, description: \"out of memory while reading the message\" })";
  const std::filesystem::path folder =
      std::filesystem::path(QEL_SOURCE_DIR) / "qel_package/tests/data/fuzzed";
  const char* const files[] = {"oom-476.bin",      "oom-668.bin",      "oom-1319.bin",
                               "slow-562.bin",     "slow-2648.bin",    "timeout-282.bin",
                               "timeout-464.bin",  "timeout-630.bin",  "timeout-1512.bin"};
  for (const char* file : files) {
    const std::string bytes = read_file((folder / file).string());
    ASSERT_FALSE(bytes.empty()) << file;
    const auto start = std::chrono::steady_clock::now();
    const auto result = read_bytes(bytes, std::uint64_t{256} << 20);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(debug_result(result), kOutOfMemory) << file;
    EXPECT_LT(seconds, 1.0) << file;
  }
}

}  // namespace
}  // namespace qel_package::testing
