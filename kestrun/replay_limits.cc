#include "kestrun/replay_limits.h"

#include <algorithm>
#include <cmath>

#include "qel_support/checked.h"

namespace kestrun {

using qel_support::saturating_add;
using qel_support::saturating_mul;
using qel_support::saturating_sub;

std::uint64_t problem_entries(const qel_codegen::exchange::ExchangeScheduleProblem& problem) {
  std::uint64_t entries = problem.transfers.size();
  for (const auto& transfer : problem.transfers) {
    entries = saturating_add<std::uint64_t>(
        entries, transfer.source_addresses.size() + transfer.destinations.size());
  }
  return entries;
}

std::uint64_t estimated_run_bytes(std::uint64_t file_bytes, std::uint64_t problem_entries,
                                  std::uint64_t snapshot_entries) {
  // An estimate: a double keeps the proportion of any two counts. A
  // problem with more entries than the snapshot (a fused pair of one phase)
  // accounts for more than the whole file.
  const double share = static_cast<double>(file_bytes) * static_cast<double>(problem_entries) /
                       static_cast<double>(std::max<std::uint64_t>(snapshot_entries, 1));
  const std::uint64_t share_bytes =
      share >= 0x1p64 ? ~std::uint64_t{0} : static_cast<std::uint64_t>(std::ceil(share));
  return saturating_add(kRunFixedBytes, saturating_mul(share_bytes, kRunBytesPerFileByte));
}

RunLimits replay_limits(std::size_t runs, std::size_t cpus, std::uint64_t headroom) {
  const std::uint64_t worker_room = headroom / 4 / kWorkerBytes;
  const std::size_t workers = std::max<std::size_t>(
      1, std::min<std::uint64_t>({std::max<std::size_t>(cpus, 1), runs, worker_room}));
  const std::uint64_t left =
      saturating_sub(headroom, saturating_mul<std::uint64_t>(workers, kWorkerBytes));
  return RunLimits{workers, left - left / 4};
}

}  // namespace kestrun
