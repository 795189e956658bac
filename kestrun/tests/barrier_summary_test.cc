// Records are written with designated initializers that leave the other
// fields at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrun/barrier_summary.h"

namespace kestrun {
namespace {

using qel_package::Application;
using qel_package::ProfileMetadata;
using qel_package::ProfileStep;
using qel_package::ProfileStepKind;
using qel_package::TileProfilePlan;

// A step that the summary counts: kind Compute with value_b equal to 1. It shows up in the output
// as the name, a space and the label, so ("copy", "pre") is counted under "copy pre".
ProfileStep counted(std::string name, std::string label) {
  return ProfileStep{.value_b = 1,
                     .kind = ProfileStepKind::Compute,
                     .name = std::move(name),
                     .label = std::move(label)};
}

// The arguments come in the order of the printed key, value_b first, which is the reverse of the
// field order that designated initializers must follow. The key shows value_a without its top bit:
// barrier(3, 0x80000011) prints as (3, 17).
ProfileStep barrier(std::uint32_t value_b, std::uint32_t value_a, std::string label = "") {
  return ProfileStep{.value_a = value_a,
                     .value_b = value_b,
                     .kind = ProfileStepKind::Sync,
                     .label = std::move(label)};
}

// Acts as a barrier only if one metadata entry is exactly reason = ExchangeBarrier; other entries
// may stand beside it. Without that entry the step is ignored, unless its label makes it a reset.
ProfileStep annotated(std::uint32_t value_b, std::uint32_t value_a,
                      std::vector<ProfileMetadata> metadata, std::string label = "") {
  return ProfileStep{.value_a = value_a,
                     .value_b = value_b,
                     .kind = ProfileStepKind::Annotated,
                     .label = std::move(label),
                     .metadata = std::move(metadata)};
}

// Cuts the steps before it off from the barriers after it, so what is counted earlier falls under
// the absent key unless another barrier comes in between.
ProfileStep reset() {
  return ProfileStep{.kind = ProfileStepKind::Other, .label = "repeat-remainder"};
}

// Builds an application with one profile plan per inner list and joins the summary lines, each
// ended by a newline. No lines at all give an empty string, which is what the cases without
// counted steps expect. The plans are taken by value so that their steps can be moved out while
// the caller's table stays intact.
std::string summary(std::vector<std::vector<ProfileStep>> plans) {
  Application app = Application::make_default();
  std::uint32_t tile = 0;
  // Tiles are numbered from 0 in the order of the lists.
  for (auto& steps : plans)
    app.profile_tiles.push_back(TileProfilePlan{.tile = tile++, .steps = std::move(steps)});
  std::string text;
  for (const auto& line : barrier_summary(app)) text += line + "\n";
  return text;
}

// Each case is a set of plans and the whole text expected for them, so a missing, extra or
// misplaced line fails as well as a wrong count.
TEST(BarrierSummary, StepRolesAndKeys) {
  const ProfileMetadata reason{"reason", "ExchangeBarrier"};
  struct Case {
    const char* name;
    std::vector<std::vector<ProfileStep>> plans;
    const char* expected;
  };
  // A counted step belongs to the nearest barrier after it in its own plan, or to None. In the
  // case on key order, "d" has no barrier after it and comes first; (2, 4) precedes (2, 5)
  // although its barrier stands later in the plan, and 0xFFFFFFFF as value_a becomes 2147483647.
  // The label holding a zero byte is built with an explicit length of 3, as a plain literal would
  // end at that byte.
  const std::vector<Case> cases = {
      {"no plans", {}, ""},
      {"nothing counted", {{barrier(1, 1), ProfileStep{.kind = ProfileStepKind::Other}}}, ""},
      {"counted with no barrier after",
       {{counted("copy", "pre"), counted("copy", "pre"), counted("add", "x")}},
       "None {\"add x\": 1, \"copy pre\": 2}\n"},
      {"attributed to the nearest barrier after",
       {{counted("a", "x"), barrier(3, 0x80000011), counted("a", "x")}},
       "None {\"a x\": 1}\nSome((3, 17)) {\"a x\": 1}\n"},
      {"keys in order, absent first",
       {{counted("a", "x"), barrier(0xFFFFFFFF, 0xFFFFFFFF), counted("b", "x"), barrier(2, 5),
         counted("c", "x"), barrier(2, 4), counted("d", "x")}},
       "None {\"d x\": 1}\nSome((2, 4)) {\"c x\": 1}\nSome((2, 5)) {\"b x\": 1}\n"
       "Some((4294967295, 2147483647)) {\"a x\": 1}\n"},
      {"reset makes the key absent",
       {{counted("a", "x"), reset(), counted("b", "x"), barrier(1, 1)}},
       "None {\"a x\": 1}\nSome((1, 1)) {\"b x\": 1}\n"},
      {"a barrier labelled repeat-remainder is a barrier",
       {{counted("a", "x"), barrier(1, 2, "repeat-remainder")}},
       "Some((1, 2)) {\"a x\": 1}\n"},
      {"annotated barrier",
       {{counted("a", "x"), annotated(6, 7, {{"k", "v"}, reason})}},
       "Some((6, 7)) {\"a x\": 1}\n"},
      {"annotated near misses are ignored",
       {{counted("a", "x"),
         annotated(6, 7, {{"reason", "exchangeBarrier"}, {"Reason", "ExchangeBarrier"}}),
         counted("b", "x"), annotated(6, 7, {{"reason ", "ExchangeBarrier"}}), barrier(8, 9)}},
       "Some((8, 9)) {\"a x\": 1, \"b x\": 1}\n"},
      {"annotated non-barrier labelled repeat-remainder resets",
       {{counted("a", "x"), annotated(6, 7, {{"reason", "Other"}}, "repeat-remainder"),
         barrier(8, 9)}},
       "None {\"a x\": 1}\n"},
      {"reason metadata on another kind is not a barrier",
       {{counted("a", "x"), ProfileStep{.kind = ProfileStepKind::Other, .metadata = {reason}},
         barrier(8, 9)}},
       "Some((8, 9)) {\"a x\": 1}\n"},
      {"kind 1 needs value_b 1; kind 3 never counts",
       {{ProfileStep{.value_b = 2, .kind = ProfileStepKind::Compute, .name = "n", .label = "l"},
         ProfileStep{.value_b = 1, .kind = ProfileStepKind::Other, .name = "n", .label = "l"},
         ProfileStep{.value_b = 1, .kind = ProfileStepKind::Annotated, .name = "n", .label = "l"},
         counted("n", "l")}},
       "None {\"n l\": 1}\n"},
      {"key starts absent in every plan",
       {{counted("a", "x"), barrier(1, 1)}, {counted("b", "x")}},
       "None {\"b x\": 1}\nSome((1, 1)) {\"a x\": 1}\n"},
      {"plans add into one line per key",
       {{counted("a", "x"), barrier(3, 17)},
        {counted("a", "x"), counted("b", "x"), barrier(3, 0x80000011)}},
       "Some((3, 17)) {\"a x\": 2, \"b x\": 1}\n"},
      {"labels in byte order and escaped",
       {{counted("copy", "x"), counted("copy", "pre"), counted("q\"", "\\\t\n\r"),
         counted("z", std::string("\0\x1b\x7f", 3)), counted("u", "\xC3\xA9\xC2\x9F"),
         counted("copy", "pre")}},
       "None {\"copy pre\": 2, \"copy x\": 1, \"q\\\" \\\\\\t\\n\\r\": 1, \"u \xC3\xA9\\u{9f}\": "
       "1, "
       "\"z \\0\\u{1b}\\u{7f}\": 1}\n"},
  };
  // A mismatch does not end the loop, so one run reports every failing case by its name.
  for (const auto& c : cases) EXPECT_EQ(summary(c.plans), c.expected) << c.name;
}

// Binary mode keeps the bytes as they are, which the exact comparison needs. A file that cannot be
// opened gives an empty string.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The package files with their expected tool output; those that read
// successfully must print exactly the expected summary.
TEST(ReadBarrierSummary, PackageFilesPrintTheirSummary) {
  const auto dir = std::filesystem::path(QEL_SOURCE_DIR) / "kestrun/tests/acceptance/package/cases";
  int compared = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    // The directory is walked by its expected files; the package belonging to each has the same
    // name with the extension .bin.
    if (entry.path().extension() != ".expected") continue;
    const std::string expected = read_file(entry.path());
    // The first line of an expected file is a status, and only those with 0 are compared here. The
    // same two characters, the digit and its newline, are cut off again before the comparison.
    if (!expected.starts_with("0\n")) continue;
    auto bin = entry.path();
    bin.replace_extension(".bin");
    const int fd = ::open(bin.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << bin;
    // The descriptor has to stay open during the call. It is closed before the result is checked,
    // because a failing ASSERT leaves the test at once and would skip a later close.
    const auto lines = read_barrier_summary(fd);
    ::close(fd);
    ASSERT_TRUE(lines) << bin << ": " << qel_package::debug(lines.error());
    std::string text;
    for (const auto& line : *lines) text += line + "\n";
    EXPECT_EQ(text, expected.substr(2)) << bin;
    ++compared;
  }
  // Without this the test would pass when the directory holds no successful case, having compared
  // nothing.
  EXPECT_GT(compared, 0);
}

TEST(ReadBarrierSummary, FailuresOfTheFileComeThroughTheMessageReader) {
  // A directory opens read-only; reading it fails underneath the reader.
  const int dir = ::open(QEL_SOURCE_DIR, O_RDONLY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  // Opening succeeded, so the error has to come from the read itself, and it must arrive in the
  // form of a message error and not as a separate kind.
  const auto from_dir = read_barrier_summary(dir);
  ::close(dir);
  ASSERT_FALSE(from_dir);
  // Only the beginning is fixed; the description that follows may vary.
  EXPECT_TRUE(qel_package::debug(from_dir.error())
                  .starts_with("Capnp(Error { kind: Failed, description: \""))
      << qel_package::debug(from_dir.error());

  // Reading /dev/null reports end of file at once, which stands for an empty package: the message
  // ends before its header.
  const int empty = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(empty, 0);
  const auto from_empty = read_barrier_summary(empty);
  ::close(empty);
  ASSERT_FALSE(from_empty);
  EXPECT_NE(qel_package::debug(from_empty.error()).find("Premature EOF"), std::string::npos);
}

}  // namespace
}  // namespace kestrun
