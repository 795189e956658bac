#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "qel_package/tests/measured_read.h"
#include "qel_package/tests/package_fixture.h"

namespace qel_package::testing {
namespace {

// Packages of a few hundred bytes to a few kilobytes that the package fuzz
// target found: their records take one to two gigabytes (shared targets,
// long lists of small elements), and only then does reading fail. Counted
// before anything is copied, they are refused at once, as no message of
// their size may take that much.
TEST(FuzzedPackages, RecordsBeyondWhatTheirSizeAllowsAreRefusedAtOnce) {
  const std::filesystem::path folder =
      std::filesystem::path(QEL_SOURCE_DIR) / "qel_package/tests/data/fuzzed";
  std::set<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().extension() == ".bin") files.insert(entry.path());
  }
  ASSERT_FALSE(files.empty());
  for (const auto& file : files) {
    const std::string bytes = read_file(file.string());
    ASSERT_FALSE(bytes.empty()) << file;
    expect_refused_at_once(file.filename().string(), bytes);
  }
}

}  // namespace
}  // namespace qel_package::testing
