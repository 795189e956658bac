#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "kestrun/line_output.h"
#include "kestrun/ordered_runs.h"
#include "kestrun/os_error.h"
#include "kestrun/phase_position.h"
#include "kestrun/usage_error.h"
#include "qel_codegen/exchange/lowering_error.h"
#include "qel_codegen/exchange/snapshot_json.h"
#include "qel_package/package_error.h"

namespace kestrun {

// Every failure the tool reports, as the layer that met it returned it.
struct Error {
  std::variant<UsageError, OsError, qel_codegen::exchange::SnapshotJsonError, ParseIntError,
               qel_codegen::exchange::ExchangeLoweringError, qel_package::PackageError>
      value;
};

std::string display(const Error& error);
std::string debug(const Error& error);

// The problem a pair of phases is scheduled as when fused: the first phase's
// number, its transfers followed by the second's. Neither phase changes.
qel_codegen::exchange::ExchangeScheduleProblem fuse(
    const qel_codegen::exchange::ExchangeScheduleProblem& first,
    const qel_codegen::exchange::ExchangeScheduleProblem& second);

// Runs one command over the process's arguments (entry 0 the program path),
// writing result lines to `out`. Returns the first error met. The runs of a
// replay go on at once as far as the CPUs the process may use and the memory
// it has left allow; what it prints and returns is the same however many run
// at once.
std::expected<void, Error> main(std::span<const std::string> arguments, LineOutput& out);

// The same with the replay's runs held to `limits` (absent: as above).
std::expected<void, Error> main(std::span<const std::string> arguments, LineOutput& out,
                                const std::optional<RunLimits>& limits);

}  // namespace kestrun
