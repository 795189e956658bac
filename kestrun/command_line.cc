/*
 * Runs the tool's two commands: one schedules pairs of snapshot phases, each phase alone and both
 * fused, and the other prints a package's barrier summary. Replay reads the snapshot, checks the
 * pairs against it, estimates each run's memory and gives the runs to run_in_order, whose results
 * come back through a callback that writes one line per pair. One index, three times the pair plus
 * the run's place, links start order, costs, work and results. Failures of all layers travel up in
 * the same Error variant, and lines already written stay written.
 */
#include "kestrun/command_line.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include <algorithm>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "kestrun/barrier_summary.h"
#include "kestrun/json_writer.h"
#include "kestrun/ordered_runs.h"
#include "kestrun/replay_limits.h"
#include "qel_codegen/exchange/replay/scheduler_entry.h"
#include "qel_codegen/exchange/run_validation.h"
#include "qel_support/checked.h"
#include "qel_support/usable_memory.h"

namespace kestrun {
namespace {

using qel_codegen::exchange::ExchangeScheduleProblem;
using qel_codegen::exchange::ExchangeScheduleSnapshot;

constexpr std::uint32_t kReplayPriority = 6;
constexpr std::uint32_t kStreamWaveSize = 1024;

constexpr const char* kReplayUsage =
    "usage: kestrun replay SNAPSHOT [FIRST SECOND]... or kestrun metadata PACKAGE";

// Wraps an error of any layer in Error. The result converts to std::expected of whatever success
// type the caller returns.
std::unexpected<Error> fail(auto error) { return std::unexpected(Error{std::move(error)}); }

// Closes the descriptor on every path out of a command.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The moved-from object keeps -1, which the destructor skips, so the descriptor is closed once
  // although open_read_only passes it out through std::expected.
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  FileDescriptor& operator=(FileDescriptor&&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::expected<FileDescriptor, OsError> open_read_only(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // errno is taken right after the failed open, before another call can overwrite it.
  if (fd < 0) return std::unexpected(OsError{errno});
  return FileDescriptor(fd);
}

// The size comes from the longest program, at four bytes an element: programs of 10 and 25
// elements give 100, and a run without programs gives 0.
JsonValue run_record(const qel_codegen::exchange::ExchangeScheduleRun& run) {
  std::uint64_t longest = 0;
  for (const auto& program : run.programs)
    longest = std::max<std::uint64_t>(longest, program.size());
  return JsonValue{JsonValue::Object{
      {"cycles", JsonValue{std::uint64_t{run.horizon}}},
      {"max_row_bytes", JsonValue{4 * longest}},
  }};
}

// A schedule becomes a record only after it passes validation against the same problem; a rejected
// one fails the run just as a scheduling error does.
std::expected<JsonValue, Error> schedule_and_validate(std::uint16_t tile_count,
                                                      const ExchangeScheduleProblem& problem) {
  auto run = qel_codegen::exchange::replay::schedule_exchange_problem_with_priority(
      tile_count, problem, kReplayPriority, kStreamWaveSize);
  if (!run) return fail(std::move(run.error()));
  if (auto valid = qel_codegen::exchange::validate_exchange_schedule(tile_count, problem, *run);
      !valid) {
    return fail(std::move(valid.error()));
  }
  return run_record(*run);
}

// A pair of phase positions, checked against the snapshot.
struct PhasePair {
  std::uint64_t first;
  std::uint64_t second;
};

// The pairs of positions from entry 3 on, up to the first faulty one, and
// the error of that one: it is reported only after the pairs before it,
// and only if none of them fails.
struct PairArguments {
  std::vector<PhasePair> pairs;
  std::optional<Error> fault;
};

// Entries 0 to 2 are the program, the command and the snapshot. With positions 0 1 2, the pair (0,
// 1) is kept and the lone 2 becomes the fault.
PairArguments phase_pairs(std::span<const std::string> arguments, std::size_t phase_count) {
  PairArguments parsed;
  const auto faulty = [&](auto error) {
    parsed.fault = Error{std::move(error)};
    // The lambda captures parsed by reference, so without the explicit move this return would copy
    // the pairs.
    return std::move(parsed);
  };
  for (std::size_t i = 3; i < arguments.size(); i += 2) {
    const auto first = parse_phase_position(arguments[i]);
    if (!first) return faulty(first.error());
    if (i + 1 >= arguments.size()) {
      return faulty(UsageError{"phase position " + arguments[i] +
                               " has no partner: give phase positions in pairs, " + kReplayUsage});
    }
    const auto second = parse_phase_position(arguments[i + 1]);
    if (!second) return faulty(second.error());
    // Both positions are parsed before either is compared, so a malformed second one is reported
    // ahead of a first one out of range. Replay later indexes the phases and their entry counts
    // with these values without another check.
    for (const auto position : {*first, *second}) {
      if (position >= phase_count) {
        return faulty(UsageError{"phase position " + std::to_string(position) +
                                 " is not below the snapshot's " + std::to_string(phase_count) +
                                 " phases"});
      }
    }
    parsed.pairs.push_back(PhasePair{*first, *second});
  }
  return parsed;
}

// The three runs of a pair, in the order of its report line.
enum class RunOf : std::size_t { First = 0, Second = 1, Fused = 2 };
constexpr std::size_t kRunsPerPair = 3;

struct ReadSnapshot {
  ExchangeScheduleSnapshot snapshot;
  // Absent when the file is not a regular one (a pipe, say).
  std::optional<std::uint64_t> file_bytes;
};

std::expected<ReadSnapshot, Error> read_snapshot_file(const std::string& path) {
  // The file is closed as soon as the snapshot is read, before any scheduling.
  auto file = open_read_only(path);
  if (!file) return fail(file.error());
  auto read = qel_codegen::exchange::read_snapshot_from_fd(file->get());
  if (!read) return fail(std::move(read.error()));
  struct stat status {};
  std::optional<std::uint64_t> bytes;
  // A failed fstat is no error here: the size only feeds the memory estimate, and replay has a
  // substitute when it is absent.
  if (::fstat(file->get(), &status) == 0 && S_ISREG(status.st_mode) && status.st_size >= 0) {
    bytes = static_cast<std::uint64_t>(status.st_size);
  }
  return ReadSnapshot{std::move(*read), bytes};
}

std::expected<void, Error> replay(std::span<const std::string> arguments, LineOutput& out,
                                  const std::optional<RunLimits>& given_limits) {
  if (arguments.size() < 3) return fail(UsageError{kReplayUsage});
  auto read = read_snapshot_file(arguments[2]);
  if (!read) return std::unexpected(std::move(read.error()));
  const ExchangeScheduleSnapshot& snapshot = read->snapshot;

  // The positions can only be checked once the phase count is known, so an unreadable snapshot is
  // reported ahead of a faulty position.
  const auto [pairs, fault] = phase_pairs(arguments, snapshot.phases.size());
  // Nothing to run: no threads, and no reading of the machine's resources.
  if (pairs.empty()) {
    if (fault) return std::unexpected(*fault);
    return {};
  }
  const std::size_t runs = pairs.size() * kRunsPerPair;

  const RunLimits limits =
      given_limits ? *given_limits
                   : replay_limits(runs, usable_cpu_count(), qel_support::memory_headroom_bytes());

  // Fused runs, the longest, start some pairs ahead of the two runs of
  // their phases: the first lines are ready as early as in pair order, and
  // the last pairs leave only short runs to the end instead of a long one.
  const std::size_t lead = std::max<std::size_t>(1, limits.workers / 2);
  // The fused run of pair 2 has index 2 * 3 + 2 = 8. The work and result callbacks undo this by
  // division and remainder, so all of them must keep to the same layout.
  const auto index = [](std::size_t pair, RunOf run) {
    return pair * kRunsPerPair + static_cast<std::size_t>(run);
  };
  // Holds each run index exactly once. With three pairs and four workers the lead is 2: the first
  // loop adds 2 and 5, the second adds 0, 1, 8, then 3, 4, then 6, 7.
  std::vector<std::size_t> start_order;
  start_order.reserve(runs);
  for (std::size_t pair = 0; pair < std::min(lead, pairs.size()); ++pair) {
    start_order.push_back(index(pair, RunOf::Fused));
  }
  for (std::size_t pair = 0; pair < pairs.size(); ++pair) {
    start_order.push_back(index(pair, RunOf::First));
    start_order.push_back(index(pair, RunOf::Second));
    if (pair + lead < pairs.size()) start_order.push_back(index(pair + lead, RunOf::Fused));
  }

  std::vector<std::uint64_t> entries;
  entries.reserve(snapshot.phases.size());
  std::uint64_t snapshot_entries = 0;
  for (const auto& phase : snapshot.phases) {
    entries.push_back(problem_entries(phase));
    // Saturating sums stay at the maximum on overflow, where a wrapped one would turn a huge
    // snapshot into a small estimate.
    snapshot_entries = qel_support::saturating_add(snapshot_entries, entries.back());
  }
  // When the file has no known size, the entry count times a fixed number of bytes per entry
  // stands in for it.
  const std::uint64_t file_bytes = read->file_bytes.value_or(
      qel_support::saturating_mul(snapshot_entries, kCompactBytesPerEntry));
  // Costs are stored by run index, not by place in the start order.
  std::vector<std::uint64_t> costs(runs);
  for (std::size_t pair = 0; pair < pairs.size(); ++pair) {
    const std::uint64_t first = entries[pairs[pair].first];
    const std::uint64_t second = entries[pairs[pair].second];
    // A fused run is charged for the entries of both phases: phases of 100 and 50 entries give
    // estimates for 100, 50 and 150.
    const auto bytes = [&](std::uint64_t run_entries) {
      return estimated_run_bytes(file_bytes, run_entries, snapshot_entries);
    };
    costs[index(pair, RunOf::First)] = bytes(first);
    costs[index(pair, RunOf::Second)] = bytes(second);
    costs[index(pair, RunOf::Fused)] = bytes(qel_support::saturating_add(first, second));
  }

  // Each run owns what it schedules; the snapshot is only read.
  const std::function<std::expected<JsonValue, Error>(std::size_t)> work = [&](std::size_t i) {
    const auto& pair = pairs[i / kRunsPerPair];
    const auto& first = snapshot.phases[pair.first];
    const auto& second = snapshot.phases[pair.second];
    switch (static_cast<RunOf>(i % kRunsPerPair)) {
      case RunOf::First:
        return schedule_and_validate(snapshot.tile_count, first);
      case RunOf::Second:
        return schedule_and_validate(snapshot.tile_count, second);
      case RunOf::Fused:
        break;
    }
    // The fused problem is a temporary of this call, so its copied transfers are freed when the
    // run ends.
    return schedule_and_validate(snapshot.tile_count, fuse(first, second));
  };

  std::optional<Error> failure;
  JsonValue::Array records;
  // Needs the results in ascending run index, whatever order the runs start in: the first two
  // records of a pair wait here and the third completes the line. Returning false reports a stop,
  // with the reason left in failure. If a run fails, its pair gets no line, even when records of
  // it were already gathered.
  const std::function<bool(std::size_t, std::expected<JsonValue, Error> &&)> take =
      [&](std::size_t i, std::expected<JsonValue, Error>&& record) {
        if (!record) {
          failure = std::move(record.error());
          return false;
        }
        records.push_back(std::move(*record));
        if (records.size() < kRunsPerPair) return true;
        const auto& pair = pairs[i / kRunsPerPair];
        // The exchange moves the three records into the line and leaves the vector empty, which
        // the size test above relies on for the next pair.
        const JsonValue line{JsonValue::Object{
            {"first", JsonValue{pair.first}},
            {"schedules", JsonValue{std::exchange(records, {})}},
            {"second", JsonValue{pair.second}},
        }};
        if (auto written = out.write_line(to_compact_json(line)); !written) {
          failure = Error{written.error()};
          return false;
        }
        return true;
      };

  // Both callbacks refer to locals of this function, so no run may still be using them once this
  // call returns.
  run_in_order<JsonValue, Error>(runs, start_order, costs, work, take, limits);
  if (failure) return std::unexpected(std::move(*failure));
  // The faulty argument comes after all the pairs that ran: with positions 0 1 2 x, the line for 0
  // and 1 is written before the error about x is returned.
  if (fault) return std::unexpected(*fault);
  return {};
}

std::expected<void, Error> metadata(std::span<const std::string> arguments, LineOutput& out) {
  if (arguments.size() < 3) {
    return fail(UsageError{"the metadata command needs a package file: kestrun metadata PACKAGE"});
  }
  // The lambda's scope closes the package file before the first line is written. All lines exist
  // by then, so a package that cannot be read prints nothing.
  auto lines = [&]() -> std::expected<std::vector<std::string>, Error> {
    auto file = open_read_only(arguments[2]);
    if (!file) return fail(file.error());
    auto read = read_barrier_summary(file->get());
    if (!read) return fail(std::move(read.error()));
    return std::move(*read);
  }();
  if (!lines) return std::unexpected(std::move(lines.error()));
  for (const auto& line : *lines) {
    if (auto written = out.write_line(line); !written) return fail(written.error());
  }
  return {};
}

}  // namespace

// A phase paired with itself is fused like any other pair and has its transfers in the list twice,
// 4 becoming 8.
ExchangeScheduleProblem fuse(const ExchangeScheduleProblem& first,
                             const ExchangeScheduleProblem& second) {
  ExchangeScheduleProblem fused;
  fused.phase = first.phase;
  fused.transfers.reserve(first.transfers.size() + second.transfers.size());
  fused.transfers.insert(fused.transfers.end(), first.transfers.begin(), first.transfers.end());
  fused.transfers.insert(fused.transfers.end(), second.transfers.begin(), second.transfers.end());
  return fused;
}

std::string display(const Error& error) {
  // The inner call picks the overload for the alternative held, so a type added to the variant
  // needs its own display and debug.
  return std::visit([](const auto& e) { return display(e); }, error.value);
}

std::string debug(const Error& error) {
  return std::visit([](const auto& e) { return debug(e); }, error.value);
}

std::expected<void, Error> main(std::span<const std::string> arguments, LineOutput& out) {
  return main(arguments, out, std::nullopt);
}

std::expected<void, Error> main(std::span<const std::string> arguments, LineOutput& out,
                                const std::optional<RunLimits>& limits) {
  if (arguments.size() < 2) return fail(UsageError{kReplayUsage});
  // Any other command word goes on to replay, which takes entry 2 as the snapshot path.
  if (arguments[1] == "metadata") return metadata(arguments, out);
  return replay(arguments, out, limits);
}

}  // namespace kestrun
