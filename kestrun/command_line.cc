#include "kestrun/command_line.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>

#include <utility>

#include "kestrun/barrier_summary.h"
#include "kestrun/json_writer.h"
#include "qel_codegen/exchange/replay/scheduler_entry.h"
#include "qel_codegen/exchange/run_validation.h"

namespace kestrun {
namespace {

using qel_codegen::exchange::ExchangeScheduleProblem;
using qel_codegen::exchange::ExchangeScheduleSnapshot;

constexpr std::uint32_t kReplayPriority = 6;
constexpr std::uint32_t kStreamWaveSize = 1024;

constexpr const char* kReplayUsage =
    "usage: kestrun replay SNAPSHOT [FIRST SECOND]... or kestrun metadata PACKAGE";

std::unexpected<Error> fail(auto error) { return std::unexpected(Error{std::move(error)}); }

// Closes the descriptor on every path out of a command.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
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
  if (fd < 0) return std::unexpected(OsError{errno});
  return FileDescriptor(fd);
}

JsonValue run_record(const qel_codegen::exchange::ExchangeScheduleRun& run) {
  std::uint64_t longest = 0;
  for (const auto& program : run.programs)
    longest = std::max<std::uint64_t>(longest, program.size());
  return JsonValue{JsonValue::Object{
      {"cycles", JsonValue{std::uint64_t{run.horizon}}},
      {"max_row_bytes", JsonValue{4 * longest}},
  }};
}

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

std::expected<void, Error> replay(std::span<const std::string> arguments, LineOutput& out) {
  if (arguments.size() < 3) return fail(UsageError{kReplayUsage});
  // The file is closed as soon as the snapshot is read, before any scheduling.
  auto snapshot = [&]() -> std::expected<ExchangeScheduleSnapshot, Error> {
    auto file = open_read_only(arguments[2]);
    if (!file) return fail(file.error());
    auto read = qel_codegen::exchange::read_snapshot_from_fd(file->get());
    if (!read) return fail(std::move(read.error()));
    return std::move(*read);
  }();
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));

  const auto phase_count = snapshot->phases.size();
  for (std::size_t i = 3; i < arguments.size(); i += 2) {
    const auto first = parse_phase_position(arguments[i]);
    if (!first) return fail(first.error());
    if (i + 1 >= arguments.size()) {
      return fail(UsageError{"phase position " + arguments[i] +
                             " has no partner: give phase positions in pairs, " + kReplayUsage});
    }
    const auto second = parse_phase_position(arguments[i + 1]);
    if (!second) return fail(second.error());
    for (const auto position : {*first, *second}) {
      if (position >= phase_count) {
        return fail(UsageError{"phase position " + std::to_string(position) +
                               " is not below the snapshot's " + std::to_string(phase_count) +
                               " phases"});
      }
    }

    const auto& first_phase = snapshot->phases[*first];
    const auto& second_phase = snapshot->phases[*second];
    JsonValue::Array records;
    for (const auto* problem : {&first_phase, &second_phase}) {
      auto record = schedule_and_validate(snapshot->tile_count, *problem);
      if (!record) return std::unexpected(std::move(record.error()));
      records.push_back(std::move(*record));
    }
    {
      const auto fused = fuse(first_phase, second_phase);
      auto record = schedule_and_validate(snapshot->tile_count, fused);
      if (!record) return std::unexpected(std::move(record.error()));
      records.push_back(std::move(*record));
    }

    const JsonValue line{JsonValue::Object{
        {"first", JsonValue{*first}},
        {"schedules", JsonValue{std::move(records)}},
        {"second", JsonValue{*second}},
    }};
    if (auto written = out.write_line(to_compact_json(line)); !written) {
      return fail(written.error());
    }
  }
  return {};
}

std::expected<void, Error> metadata(std::span<const std::string> arguments, LineOutput& out) {
  if (arguments.size() < 3) {
    return fail(UsageError{"the metadata command needs a package file: kestrun metadata PACKAGE"});
  }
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
  return std::visit([](const auto& e) { return display(e); }, error.value);
}

std::string debug(const Error& error) {
  return std::visit([](const auto& e) { return debug(e); }, error.value);
}

std::expected<void, Error> main(std::span<const std::string> arguments, LineOutput& out) {
  if (arguments.size() < 2) return fail(UsageError{kReplayUsage});
  if (arguments[1] == "metadata") return metadata(arguments, out);
  return replay(arguments, out);
}

}  // namespace kestrun
