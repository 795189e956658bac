#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qel_package/application.h"
#include "qel_package/package_error.h"

namespace kestrun {

// The barrier a counted step leads up to: (value_b, value_a without bit 31)
// of the barrier step, absent when no barrier follows before a reset or the
// plan's end.
using BarrierKey = std::optional<std::pair<std::uint32_t, std::uint32_t>>;

// Per barrier key, the counted steps by "name label". Absent key first, then
// by first and second value; labels in byte order.
using BarrierCounts = std::map<BarrierKey, std::map<std::string, std::uint64_t>>;

// Walks every profile plan from its last step to its first and counts each
// counted step under the nearest barrier after it.
BarrierCounts count_barrier_steps(const qel_package::Application& app);

// One line per barrier key, without line feeds: `None {"copy pre": 2}`,
// `Some((3, 17)) {"copy x": 1}`.
std::vector<std::string> barrier_summary_lines(const BarrierCounts& counts);
std::vector<std::string> barrier_summary(const qel_package::Application& app);

// The whole "metadata" command over a package file opened read-only: reads
// it through an 8 KiB buffered reader and returns the summary lines. The
// descriptor stays open; its owner closes it.
std::expected<std::vector<std::string>, qel_package::PackageError> read_barrier_summary(int fd);

}  // namespace kestrun
