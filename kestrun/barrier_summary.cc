/*
 * Counts the compute steps of a package's profile plans by the barrier that follows them and turns
 * the counts into text lines. Reading, counting and formatting are separate stages that the
 * descriptor entry point chains, and a package that cannot be read returns its error before any
 * counting.
 */
#include "kestrun/barrier_summary.h"

#include <fmt/format.h>
#include <kj/io.h>

#include "qel_support/escape.h"

namespace kestrun {
namespace {

using qel_package::ProfileStep;
using qel_package::ProfileStepKind;

constexpr std::size_t kReadBufferBytes = 8192;

enum class Role { Barrier, Reset, Counted, Ignored };

// The order of the tests decides steps that fit two roles: a compute step labelled
// "repeat-remainder" with value_b 1 resets the barrier and is not counted.
Role role_of(const ProfileStep& step) {
  if (step.kind == ProfileStepKind::Sync) return Role::Barrier;
  if (step.kind == ProfileStepKind::Annotated) {
    for (const auto& entry : step.metadata) {
      if (entry.key == "reason" && entry.value == "ExchangeBarrier") return Role::Barrier;
    }
  }
  if (step.label == "repeat-remainder") return Role::Reset;
  if (step.kind == ProfileStepKind::Compute && step.value_b == 1) return Role::Counted;
  return Role::Ignored;
}

std::string debug_key(const BarrierKey& key) {
  if (!key) return "None";
  return fmt::format("Some(({}, {}))", key->first, key->second);
}

}  // namespace

BarrierCounts count_barrier_steps(const qel_package::Application& app) {
  BarrierCounts counts;
  for (const auto& plan : app.profile_tiles) {
    BarrierKey current;
    // Going backwards, one variable is enough to hold the nearest later barrier. For a counted
    // step A, a Sync step with value_b 3 and value_a 0x80000011, then a counted step B, B falls
    // under the absent key and A under (3, 17).
    for (auto step = plan.steps.rbegin(); step != plan.steps.rend(); ++step) {
      switch (role_of(*step)) {
        case Role::Barrier:
          current = std::pair{step->value_b, step->value_a & 0x7FFFFFFFu};
          break;
        case Role::Reset:
          current.reset();
          break;
        case Role::Counted:
          // Only a counted step creates an entry, so a barrier with none before it gets no line.
          ++counts[current][step->name + " " + step->label];
          break;
        case Role::Ignored:
          break;
      }
    }
  }
  return counts;
}

std::vector<std::string> barrier_summary_lines(const BarrierCounts& counts) {
  std::vector<std::string> lines;
  lines.reserve(counts.size());
  for (const auto& [key, labels] : counts) {
    std::string line = debug_key(key) + " {";
    bool first = true;
    for (const auto& [label, count] : labels) {
      if (!first) line += ", ";
      first = false;
      line += fmt::format("{}: {}", qel_support::quote_debug(label), count);
    }
    line += '}';
    lines.push_back(std::move(line));
  }
  return lines;
}

std::vector<std::string> barrier_summary(const qel_package::Application& app) {
  return barrier_summary_lines(count_barrier_steps(app));
}

std::expected<std::vector<std::string>, qel_package::PackageError> read_barrier_summary(int fd) {
  kj::FdInputStream file(fd);
  auto buffer = kj::heapArray<kj::byte>(kReadBufferBytes);
  kj::BufferedInputStreamWrapper reader(file, buffer);
  auto app = qel_package::Application::read(reader);
  if (!app) return std::unexpected(std::move(app.error()));
  return barrier_summary(*app);
}

}  // namespace kestrun
