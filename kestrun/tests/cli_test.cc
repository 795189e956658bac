/*
 * Each test passes an argument list to one helper, which forks, executes the real binary and
 * returns both output streams and the status as a single comparable value. The streams go to
 * temporary files, so a child with much to print cannot block on a full pipe while the parent
 * waits for it. A second helper builds the value expected of a failing call. Tests share only
 * constant paths, so they do not depend on each other's order.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "test_support/sanitizers.h"

// Runs the built tool and compares what it prints and how it ends.
namespace {

const std::string kBinary = std::string(QEL_BINARY_DIR) + "/kestrun";
// The slash at the end matters: file names are appended directly, and one test passes this path
// itself as a directory.
const std::string kData = std::string(QEL_SOURCE_DIR) + "/kestrun/tests/data/";

struct Outcome {
  std::string out;
  std::string err;
  // No ended child gives -1: exit codes run from 0 to 255, and deaths by signal are mapped to 1000
  // and above.
  int status = -1;

  friend bool operator==(const Outcome&, const Outcome&) = default;
};

// Lets gtest print both sides of a failed comparison. It is found through the namespace of
// Outcome, so it has to stay in the same one.
std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  return os << "{out: \"" << o.out << "\", err: \"" << o.err << "\", status: " << o.status << "}";
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs the tool with `arguments`; with `close_stdout` its standard output is
// a pipe whose reading end is already closed; with `address_space` the tool
// may map no more than that many bytes.
Outcome run(const std::vector<std::string>& arguments, bool close_stdout = false,
            rlim_t address_space = RLIM_INFINITY) {
  // mkstemp writes the chosen name over the X characters, so these must be writable arrays;
  // afterwards they hold the real paths used for reading and unlinking.
  char out_path[] = "/tmp/kestrun-cli-out-XXXXXX";
  char err_path[] = "/tmp/kestrun-cli-err-XXXXXX";
  const int out_fd = mkstemp(out_path);
  const int err_fd = mkstemp(err_path);
  int pipe_fds[2] = {-1, -1};
  if (close_stdout) {
    EXPECT_EQ(pipe(pipe_fds), 0);
    // Closed before the fork, so neither process holds a reading end and the child's first write
    // to the pipe fails.
    close(pipe_fds[0]);
  }
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(close_stdout ? pipe_fds[1] : out_fd, 1);
    dup2(err_fd, 2);
    // Set in the child, after the fork, so that the limit does not bind the test process. It
    // survives execv and so applies to the tool.
    const rlimit limit{address_space, address_space};
    if (address_space != RLIM_INFINITY && setrlimit(RLIMIT_AS, &limit) != 0) _exit(126);
    // execv wants pointers to non-const characters and a null pointer at the end. The pointers
    // refer to strings of the caller, which the child has in its own copy of the memory.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(kBinary.c_str()));
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(kBinary.c_str(), argv.data());
    // Reached only if execv fails. _exit skips the exit handlers and stream buffers inherited from
    // the test process, which would otherwise run or be flushed twice.
    _exit(127);
  }
  if (close_stdout) close(pipe_fds[1]);
  int wait_status = 0;
  // The files are read only after the child has ended, when their contents are complete.
  waitpid(pid, &wait_status, 0);
  // Reading by path starts at the beginning, whereas the descriptors shared with the child stand
  // at the end of what it wrote. A child killed by signal 9 would give status 1009.
  Outcome outcome{slurp(out_path), slurp(err_path),
                  WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 1000 + WTERMSIG(wait_status)};
  close(out_fd);
  close(err_fd);
  unlink(out_path);
  unlink(err_path);
  return outcome;
}

// A failing call prints one line on standard error and exits with 1; `out` is for what it had
// already printed by then.
Outcome failure(const std::string& debug_form, std::string out = "") {
  return Outcome{std::move(out), "Error: " + debug_form + "\n", 1};
}

TEST(CommandLine, ParsesPhasePositions) {
  const std::string small = kData + "small.json";
  const Outcome plain = run({"replay", small, "1", "2"});
  ASSERT_EQ(plain.status, 0) << plain;
  // rfind with position 0 can match only at the start, so this is a prefix test: 0 on a match,
  // npos otherwise.
  ASSERT_EQ(plain.out.rfind("{\"first\":1,\"schedules\":[{\"cycles\":", 0), 0u) << plain;
  EXPECT_EQ(run({"replay", small, "+1", "02"}), plain);
  EXPECT_EQ(run({"replay", small, "01", "+2"}), plain);

  struct Case {
    std::vector<std::string> arguments;
    Outcome expected;
  };
  // Every position is parsed before any is checked against the snapshot: "3" is out of range, yet
  // "3 x" reports the bad digit of "x". The largest 64-bit value parses and is refused only for
  // its range, while one more already overflows.
  const Case cases[] = {
      {{"replay", small}, Outcome{"", "", 0}},
      {{"replay", small, "-0", "1"}, failure("ParseIntError { kind: InvalidDigit }")},
      {{"replay", small, "", "1"}, failure("ParseIntError { kind: Empty }")},
      {{"replay", small, "1", "18446744073709551616"},
       failure("ParseIntError { kind: PosOverflow }")},
      {{"replay", small, "3", "x"}, failure("ParseIntError { kind: InvalidDigit }")},
      {{"replay", small, "1", "3"},
       failure("Usage(\"phase position 3 is not below the snapshot's 3 phases\")")},
      {{"replay", small, "18446744073709551615", "0"},
       failure(
           "Usage(\"phase position 18446744073709551615 is not below the snapshot's 3 phases\")")},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.arguments), c.expected) << c.arguments.back();
}

TEST(CommandLine, PrintsEachPairBeforeAFailureLater) {
  const std::string small = kData + "small.json";
  const Outcome first = run({"replay", small, "0", "1"});
  ASSERT_EQ(first.status, 0) << first;
  // The pair 0 and 1 is complete and its line must be out before the position left over fails the
  // call.
  const Outcome three = run({"replay", small, "0", "1", "2"});
  EXPECT_EQ(three.out, first.out);
  EXPECT_EQ(three.status, 1);
  EXPECT_EQ(three.err.rfind("Error: Usage(\"phase position 2 has no partner", 0), 0u) << three;
}

TEST(CommandLine, ReportsIdleRunsAndEqualPositions) {
  const std::string small = kData + "small.json";
  // Pairing phase 2 with itself leaves nothing to exchange, so all three schedules take 0 cycles.
  EXPECT_EQ(run({"replay", small, "2", "2"}),
            (Outcome{"{\"first\":2,\"schedules\":[{\"cycles\":0,\"max_row_bytes\":4},"
                     "{\"cycles\":0,\"max_row_bytes\":4},{\"cycles\":0,\"max_row_bytes\":4}],"
                     "\"second\":2}\n",
                     "", 0}));
  // Phase 0 twice: its transfer is scheduled twice in the fused problem.
  const Outcome twice = run({"replay", small, "0", "0"});
  EXPECT_EQ(twice.status, 0) << twice;
  // The same line on every run.
  EXPECT_EQ(run({"replay", small, "0", "0"}), twice);
}

TEST(CommandLine, ReportsFilesAndSnapshotsThatCannotBeRead) {
  EXPECT_EQ(run({"replay", kData + "missing.json"}),
            failure("Os { code: 2, kind: NotFound, message: \"No such file or directory\" }"));
  // A directory can be opened, so the failure appears at the first read and is reported by the
  // JSON reader, in a different form from the missing file above.
  EXPECT_EQ(run({"replay", kData}),
            failure("Error(\"Is a directory (os error 21)\", line: 0, column: 0)"));
  // A tile count of 0 reads, and fails at the first pair.
  EXPECT_EQ(run({"replay", kData + "zero_tiles.json"}), (Outcome{"", "", 0}));
  EXPECT_EQ(run({"replay", kData + "zero_tiles.json", "0", "0"}),
            failure("InvalidSnapshot(\"tile count 0 is outside the K410 topology\")"));
}

TEST(CommandLine, ReportsUsageErrors) {
  struct Case {
    std::vector<std::string> arguments;
    std::string prefix;
  };
  // The usage texts are compared by prefix, as more follows. The byte 0xff occurs in no valid
  // UTF-8 text, and the argument count starts at 1 with the command, which makes it argument 2.
  const Case cases[] = {
      {{}, "Error: Usage(\"usage: kestrun replay SNAPSHOT"},
      {{"replay"}, "Error: Usage(\"usage: kestrun replay SNAPSHOT"},
      {{"metadata"}, "Error: Usage(\"the metadata command needs a package file"},
      {{"replay", "\xff"}, "Error: Usage(\"argument 2 is not valid UTF-8 text\")"},
  };
  for (const auto& c : cases) {
    const Outcome o = run(c.arguments);
    EXPECT_EQ(o.status, 1) << o;
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err.rfind(c.prefix, 0), 0u) << o;
  }
}

TEST(CommandLine, AClosedStandardOutputIsAFailureNotASignal) {
  const Outcome o = run({"replay", kData + "small.json", "0", "1"}, /*close_stdout=*/true);
  // Death by SIGPIPE, signal 13, would show as status 1013 with no message; an ordinary error with
  // status 1 means that the write returned EPIPE to the tool.
  EXPECT_EQ(o, failure("Os { code: 32, kind: BrokenPipe, message: \"Broken pipe\" }"));
}

TEST(CommandLine, RunningOutOfMemoryIsAFailureNotAnAbort) {
  if (test_support::kSanitized) {
    GTEST_SKIP() << "a sanitizer needs more address space than the limit and ends the process "
                    "itself";
  }
  // A snapshot whose ten million source addresses cannot be held in 32 MiB.
  const std::string path = "/tmp/kestrun-cli-addresses-" + std::to_string(getpid()) + ".json";
  {
    // The inner block closes the stream, so all of the text, about 20 MB, is written before the
    // tool opens the file. The process id in the name keeps test processes running side by side
    // apart.
    std::ofstream out(path);
    out << R"({"schema_version":1,"tile_count":6,"phases":[{"phase":0,"transfers":[{"source":0,"source_addresses":[0)";
    for (int i = 1; i < 10'000'000; ++i) out << ",0";
    out << R"(],"destinations":[{"tile":1,"address":256}],"words":4,"width":"Word32"}]}]})";
  }
  const Outcome o = run({"replay", path, "0", "0"}, false, rlim_t{32} << 20);
  // Removed before the check, so the large file is gone whatever the result.
  std::remove(path.c_str());
  EXPECT_EQ(o, failure("OutOfMemory"));
}

}  // namespace
