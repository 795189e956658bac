#include "qel_codegen/exchange/order/critical_neighborhood.h"

#include <algorithm>
#include <queue>
#include <string>
#include <tuple>

#include "qel_support/assert.h"
#include "qel_support/checked.h"
#include "qel_support/event_log.h"

namespace qel_codegen::exchange::order {

namespace {

namespace event_log = qel_support::event_log;

constexpr std::string_view kTarget = "qel_codegen::exchange::order";
constexpr std::uint64_t kMinimumBudget = 65536;
constexpr std::uint64_t kBudgetPerTransfer = 8;
constexpr std::uint32_t kMaxReplayWords = 0x3FFFFFFF;

std::uint64_t integer_sqrt(std::uint64_t value) {
  std::uint64_t root = 0;
  for (std::uint64_t bit = std::uint64_t{1} << 31; bit != 0; bit >>= 1) {
    const std::uint64_t candidate = root | bit;
    if (candidate * candidate <= value) root = candidate;
  }
  return root;
}

template <typename Visit>
void for_each_endpoint_tile(const PendingTransfer& t, Visit&& visit) {
  visit(t.source);
  if (t.paired) visit(*t.paired);
  for (const auto& destination : t.destinations) visit(destination.first);
}

using GroupKey =
    std::tuple<std::uint16_t, std::optional<std::uint16_t>, std::vector<std::uint16_t>>;

GroupKey group_key(const PendingTransfer& t) {
  std::vector<std::uint16_t> tiles = t.destination_tiles();
  std::sort(tiles.begin(), tiles.end());
  return {t.source, t.paired, std::move(tiles)};
}

}  // namespace

std::strong_ordering operator<=>(const RepairReady& a, const RepairReady& b) {
  // Greater means better.
  if (a.local_bucket != b.local_bucket) return b.local_bucket <=> a.local_bucket;
  if (a.ready != b.ready) return b.ready <=> a.ready;
  if (a.bucket != b.bucket) return b.bucket <=> a.bucket;
  if (a.continuations != b.continuations) return a.continuations <=> b.continuations;
  if (a.near_critical != b.near_critical) return a.near_critical <=> b.near_critical;
  if (a.endpoint_work != b.endpoint_work) return a.endpoint_work <=> b.endpoint_work;
  if (a.position != b.position) return b.position <=> a.position;
  return b.index <=> a.index;
}

CriticalNeighborhood critical_neighborhood(const SchedulingProblem& problem,
                                           const MaterializedSchedule& schedule) {
  const std::size_t n = problem.transfers.size();
  QEL_ASSERT(schedule.placements.size() == n, "placements cover the problem's transfers");
  CriticalNeighborhood result{std::vector<bool>(n, false), {}};

  std::optional<std::size_t> last;
  for (std::size_t i = 0; i < n; ++i) {
    const auto& placement = schedule.placements[i];
    if (placement && (!last || placement->end >= schedule.placements[*last]->end)) last = i;
  }
  for (std::optional<std::size_t> at = last; at && !result.critical[*at];) {
    const auto& placement = schedule.placements[*at];
    if (!placement) break;
    result.critical[*at] = true;
    at = placement->previous;
    QEL_ASSERT(!at || *at < n, "placement links stay within the phase");
  }

  std::vector<std::vector<std::size_t>> tile_lists(problem.tile_count);
  for (const std::size_t t : schedule.order) {
    QEL_ASSERT(t < n, "current order lists the problem's transfers");
    for_each_endpoint_tile(problem.transfers[t], [&](std::uint16_t tile) {
      QEL_ASSERT(tile < problem.tile_count, "endpoint tile below the tile count");
      tile_lists[tile].push_back(t);
    });
  }

  result.near_critical = result.critical;
  std::vector<std::int64_t> cover;
  for (const std::vector<std::size_t>& list : tile_lists) {
    const std::size_t m = list.size();
    if (m == 0) continue;
    const std::size_t r = integer_sqrt(m);
    // Windows around critical transfers, summed as differences.
    cover.assign(m + 1, 0);
    bool any = false;
    for (std::size_t i = 0; i < m; ++i) {
      if (!result.critical[list[i]]) continue;
      any = true;
      ++cover[i > r ? i - r : 0];
      --cover[std::min(m - 1, i + r) + 1];
    }
    if (!any) continue;
    std::int64_t open = 0;
    for (std::size_t i = 0; i < m; ++i) {
      open += cover[i];
      if (open > 0) result.near_critical[list[i]] = true;
    }
  }
  return result;
}

RepairReady repair_ready(std::size_t t, std::span<const PendingTransfer> transfers,
                         const RepairTables& tables) {
  const PendingTransfer& x = transfers[t];
  std::uint32_t ready = tables.port_clocks[x.source].first;
  std::uint64_t work = tables.remaining_work[x.source];
  if (x.paired) {
    ready = std::max(ready, tables.port_clocks[*x.paired].first);
    work = qel_support::saturating_add(work, tables.remaining_work[*x.paired]);
  }
  std::uint64_t continuations = 0;
  for (const auto& [tile, address] : x.destinations) {
    ready = std::max(ready, tables.port_clocks[tile].second);
    work = qel_support::saturating_add(work, tables.remaining_work[tile]);
    continuations += tables.continuations[tile] == address;
  }
  const std::uint64_t bucket = tables.positions[t] / tables.bucket_width;
  return RepairReady{
      .local_bucket = bucket,
      .ready = ready,
      .bucket = bucket,
      .continuations = continuations,
      .near_critical = tables.near_critical[t],
      .endpoint_work = work,
      .position = tables.positions[t],
      .index = t,
  };
}

RepairReady repair_static_key(std::size_t t, const RepairTables& tables) {
  const std::uint64_t bucket = tables.positions[t] / tables.bucket_width;
  return RepairReady{
      .local_bucket = bucket,
      .bucket = bucket,
      .near_critical = tables.near_critical[t],
      .position = tables.positions[t],
      .index = t,
  };
}

std::optional<RepairReady> RepairGroup::best(std::span<const PendingTransfer> transfers,
                                             const RepairTables& tables, bool local) const {
  if (ready.empty()) return std::nullopt;
  const auto score = [&](std::size_t t) {
    RepairReady record = repair_ready(t, transfers, tables);
    if (!local) record.local_bucket = 0;
    return record;
  };
  const std::size_t representative = ready.rbegin()->index;
  RepairReady best = score(representative);
  // A ready transfer of the same bucket that writes right after a range a
  // destination tile just received keeps that tile's receives contiguous.
  for (const auto& [tile, address] : transfers[representative].destinations) {
    const std::optional<std::uint32_t> continuation = tables.continuations[tile];
    if (!continuation) continue;
    const auto listed = by_destination.find({tile, *continuation});
    if (listed == by_destination.end()) continue;
    const auto& list = listed->second;
    const auto from = std::lower_bound(list.begin(), list.end(),
                                       std::pair<std::uint64_t, std::size_t>{best.bucket, 0});
    for (auto it = from; it != list.end() && it->first == best.bucket; ++it) {
      if (!ready.contains(repair_static_key(it->second, tables))) continue;
      const RepairReady candidate = score(it->second);
      if (!(candidate < best)) best = candidate;
    }
  }
  return best;
}

std::optional<std::vector<std::size_t>> critical_neighborhood_order(
    const SchedulingProblem& problem, const MaterializedSchedule& schedule, bool local) {
  const std::span<const PendingTransfer> transfers = problem.transfers;
  const std::size_t n = transfers.size();
  const auto unchanged = [&] { return std::optional(schedule.order); };
  if (n < 2) return unchanged();

  CriticalNeighborhood neighborhood = critical_neighborhood(problem, schedule);
  if (std::count(neighborhood.near_critical.begin(), neighborhood.near_critical.end(), true) < 2) {
    return unchanged();
  }

  RepairTables tables;
  tables.positions.assign(n, ~std::uint64_t{0});
  QEL_ASSERT(schedule.order.size() == n, "current order lists every transfer");
  for (std::size_t i = 0; i < n; ++i) {
    QEL_ASSERT(tables.positions[schedule.order[i]] == ~std::uint64_t{0},
               "current order lists every transfer once");
    tables.positions[schedule.order[i]] = i;
  }
  tables.bucket_width = std::max<std::uint64_t>(1, integer_sqrt(n));
  tables.remaining_work = problem.endpoint_work;
  tables.port_clocks.assign(problem.tile_count, {0, 0});
  tables.continuations.assign(problem.tile_count, std::nullopt);
  tables.near_critical = std::move(neighborhood.near_critical);

  std::vector<std::size_t> remaining(n);
  std::vector<std::size_t> group_of(n);
  std::vector<RepairGroup> groups;
  std::map<GroupKey, std::size_t> group_numbers;
  for (std::size_t i = 0; i < n; ++i) {
    remaining[i] = problem.predecessors[i].size();
    const auto [it, inserted] = group_numbers.try_emplace(group_key(transfers[i]), groups.size());
    if (inserted) groups.emplace_back();
    group_of[i] = it->second;
    RepairGroup& group = groups[it->second];
    const std::uint64_t bucket = tables.positions[i] / tables.bucket_width;
    for (const auto& destination : transfers[i].destinations) {
      group.by_destination[destination].emplace_back(bucket, i);
    }
    if (remaining[i] == 0) group.ready.insert(repair_static_key(i, tables));
  }
  for (RepairGroup& group : groups) {
    for (auto& [destination, list] : group.by_destination) std::sort(list.begin(), list.end());
  }

  using Entry = std::tuple<RepairReady, std::size_t, std::uint64_t>;
  std::priority_queue<Entry> heap;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    if (auto best = groups[g].best(transfers, tables, local)) heap.emplace(*best, g, 0);
  }

  const std::uint64_t budget =
      std::max(qel_support::saturating_mul<std::uint64_t>(kBudgetPerTransfer, n), kMinimumBudget);
  std::uint64_t visits = 0;
  std::vector<std::size_t> result;
  result.reserve(n);
  std::vector<std::size_t> changed;
  while (!heap.empty()) {
    const auto [record, g, stamp] = heap.top();
    heap.pop();
    ++visits;
    if (!local && visits > budget) {
      event_log::log(event_log::Level::Debug, kTarget,
                     "broader exchange repair reached its queue-work budget", [&] {
                       return std::vector{event_log::field("transfers", std::uint64_t{n}),
                                          event_log::field("visits", visits)};
                     });
      return std::nullopt;
    }
    RepairGroup& group = groups[g];
    if (stamp != group.stamp) continue;
    const std::optional<RepairReady> fresh = group.best(transfers, tables, local);
    if (!fresh) continue;
    if (*fresh != record) {
      // Another group's placement moved this group's ports or ranges.
      heap.emplace(*fresh, g, stamp);
      continue;
    }

    const std::size_t t = record.index;
    group.ready.erase(repair_static_key(t, tables));
    const PendingTransfer& x = transfers[t];
    const std::uint32_t duration = x.work_items();
    const auto end = qel_support::checked_add(record.ready, duration);
    if (!end) return unchanged();
    tables.port_clocks[x.source].first = *end;
    if (x.paired) tables.port_clocks[*x.paired].first = *end;
    if (x.words > kMaxReplayWords) return unchanged();
    for (const auto& [tile, address] : x.destinations) {
      tables.port_clocks[tile].second = *end;
      tables.continuations[tile] = qel_support::checked_add(address, 4 * x.words);
    }
    for_each_endpoint_tile(x, [&](std::uint16_t tile) {
      tables.remaining_work[tile] =
          qel_support::saturating_sub<std::uint64_t>(tables.remaining_work[tile], duration);
    });

    result.push_back(t);
    changed.assign(1, g);
    for (const std::size_t s : problem.successors[t]) {
      QEL_ASSERT(remaining[s] > 0, "successor has an unordered predecessor");
      if (--remaining[s] != 0) continue;
      groups[group_of[s]].ready.insert(repair_static_key(s, tables));
      changed.push_back(group_of[s]);
    }
    std::sort(changed.begin(), changed.end());
    changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
    for (const std::size_t c : changed) {
      RepairGroup& touched = groups[c];
      ++touched.stamp;
      if (auto best = touched.best(transfers, tables, local)) heap.emplace(*best, c, touched.stamp);
    }
  }

  event_log::log(event_log::Level::Debug, kTarget, "finished exchange repair ordering", [&] {
    return std::vector{event_log::field("transfers", std::uint64_t{n}),
                       event_log::field("visits", visits), event_log::bool_field("local", local)};
  });
  if (result.size() == n) return result;
  return unchanged();
}

}  // namespace qel_codegen::exchange::order
