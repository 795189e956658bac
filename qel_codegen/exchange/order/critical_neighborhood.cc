/*
 * Reorders a phase's transfers so that those holding up its end can move, by replaying the current
 * order through a simple model of tile ports. The chain of placements leading to the latest end is
 * traced first and widened, per tile, to transfers close to it in the current order. Transfers
 * with the same ports are then grouped, and a heap holding each group's best candidate drives a
 * list schedule that advances port clocks, remaining work and receive addresses after each
 * placement. Those tables are shared between scoring and replay, so a placement must update them
 * before groups are scored again. The current order comes back when there is nothing to repair or
 * the replay cannot finish, and no order when the broader mode runs out of budget.
 */
#include "qel_codegen/exchange/order/critical_neighborhood.h"

#include <algorithm>
#include <expected>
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
// The broader mode may pop the larger of this and eight entries per transfer: 1000 transfers get
// 65536 pops, 10000 get 80000.
constexpr std::uint64_t kMinimumBudget = 65536;
constexpr std::uint64_t kBudgetPerTransfer = 8;
// Four times this is 0xFFFFFFFC, the largest byte length of whole words that still fits in 32
// bits.
constexpr std::uint32_t kMaxReplayWords = 0x3FFFFFFF;

// Rounded down, built bit by bit from the top: for 10, bit 4 fails (16), bit 2 holds (4) and bit 1
// holds (3 * 3 = 9), giving 3. Starting at bit 31 keeps the candidate below 2^32, so its square
// cannot overflow; larger roots are not needed for any 64-bit value.
std::uint64_t integer_sqrt(std::uint64_t value) {
  std::uint64_t root = 0;
  for (std::uint64_t bit = std::uint64_t{1} << 31; bit != 0; bit >>= 1) {
    const std::uint64_t candidate = root | bit;
    if (candidate * candidate <= value) root = candidate;
  }
  return root;
}

using GroupKey =
    std::tuple<std::uint16_t, std::optional<std::uint16_t>, std::vector<std::uint16_t>>;

// Sorting makes the key independent of the order in which destinations are listed: tiles {5, 2}
// and {2, 5} share a group. Addresses are left out, so members may write to different places on
// the same tiles.
GroupKey group_key(const PendingTransfer& t) {
  std::vector<std::uint16_t> tiles = t.destination_tiles();
  std::sort(tiles.begin(), tiles.end());
  return {t.source, t.paired, std::move(tiles)};
}

}  // namespace

// The first field that differs decides. In local mode local_bucket repeats the bucket, so bucket 0
// ready at 90 beats bucket 1 ready at 40; in broader mode it is 0 throughout and the one ready at
// 40 wins.
std::strong_ordering operator<=>(const RepairReady& a, const RepairReady& b) {
  // Greater means better.
  if (a.local_bucket != b.local_bucket) return b.local_bucket <=> a.local_bucket;
  if (a.ready != b.ready) return b.ready <=> a.ready;
  if (a.bucket != b.bucket) return b.bucket <=> a.bucket;
  if (a.continuations != b.continuations) return a.continuations <=> b.continuations;
  if (a.near_critical != b.near_critical) return a.near_critical <=> b.near_critical;
  if (a.endpoint_work != b.endpoint_work) return a.endpoint_work <=> b.endpoint_work;
  if (a.position != b.position) return b.position <=> a.position;
  // The index separates transfers that tie on all else, so records of different transfers never
  // compare equal and an ordered set keeps both.
  return b.index <=> a.index;
}

// Without any placement nothing is critical, and both results stay all false.
CriticalNeighborhood critical_neighborhood(const SchedulingProblem& problem,
                                           const MaterializedSchedule& schedule) {
  const std::size_t n = problem.transfers.size();
  QEL_ASSERT(schedule.placements.size() == n, "placements cover the problem's transfers");
  CriticalNeighborhood result{std::vector<bool>(n, false), {}};

  std::optional<std::size_t> last;
  for (std::size_t i = 0; i < n; ++i) {
    const auto& placement = schedule.placements[i];
    // Among equal ends the highest index wins.
    if (placement && (!last || placement->end >= schedule.placements[*last]->end)) last = i;
  }
  // Follows the links back from the latest end. Stopping at a transfer already marked ends the
  // walk even if the links form a loop.
  for (std::optional<std::size_t> at = last; at && !result.critical[*at];) {
    const auto& placement = schedule.placements[*at];
    if (!placement) break;
    result.critical[*at] = true;
    at = placement->previous;
    QEL_ASSERT(!at || *at < n, "placement links stay within the phase");
  }

  // Filled in schedule order, so a transfer's index in a tile's list is its rank among that tile's
  // transfers, not its position in the phase.
  std::vector<std::vector<std::size_t>> tile_lists(problem.tile_count);
  for (const std::size_t t : schedule.order) {
    QEL_ASSERT(t < n, "current order lists the problem's transfers");
    problem.transfers[t].for_each_pressure_resource([&](std::uint16_t tile) {
      QEL_ASSERT(tile < problem.tile_count, "endpoint tile below the tile count");
      tile_lists[tile].push_back(t);
    });
  }

  // Starting from the chain keeps critical transfers marked whatever the tile windows add.
  result.near_critical = result.critical;
  std::vector<std::int64_t> cover;
  for (const std::vector<std::size_t>& list : tile_lists) {
    const std::size_t m = list.size();
    if (m == 0) continue;
    // The window reaches this many entries to each side, so it grows with the tile's own load.
    const std::size_t r = integer_sqrt(m);
    // Windows around critical transfers, summed as differences.
    cover.assign(m + 1, 0);
    bool any = false;
    for (std::size_t i = 0; i < m; ++i) {
      if (!result.critical[list[i]]) continue;
      any = true;
      // With 10 entries, a radius of 3 and a critical entry at 1, cover[0] rises and cover[5]
      // falls, marking 0 to 4. The comparison keeps i - r from wrapping below zero, and the extra
      // slot at m takes the fall of a window cut off at the end.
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

// The transfer can start once its slowest port is free: sends free at 40 and receives at 30 and 55
// give 55. A tile without a continuation matches no address. The local bucket is filled in here
// and cleared by the caller in broader mode.
RepairReady repair_ready(std::size_t t, std::span<const PendingTransfer> transfers,
                         const RepairTables& tables) {
  const PendingTransfer& x = transfers[t];
  std::uint32_t ready = tables.port_clocks[x.source].send;
  std::uint64_t work = tables.remaining_work[x.source];
  if (x.paired) {
    ready = std::max(ready, tables.port_clocks[*x.paired].send);
    work = qel_support::saturating_add(work, tables.remaining_work[*x.paired]);
  }
  std::uint64_t continuations = 0;
  for (const auto& [tile, address] : x.destinations) {
    ready = std::max(ready, tables.port_clocks[tile].receive);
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

// Holds just the fields that stay fixed during a replay. Keys in a ready set therefore keep their
// order while clocks move, and the same key can be rebuilt later to find or erase a transfer.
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
  // The last key is the greatest: lowest bucket, then near critical, then earliest position.
  // Members share their ports and so their ready cycle, which means a member of a later bucket
  // cannot beat it.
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
    // Index 0 makes the search land on the bucket's first entry.
    const auto from = std::lower_bound(list.begin(), list.end(),
                                       std::pair<std::uint64_t, std::size_t>{best.bucket, 0});
    for (auto it = from; it != list.end() && it->first == best.bucket; ++it) {
      // The lists name all members of the group, including those already placed or still waiting
      // for predecessors.
      if (!ready.contains(repair_static_key(it->second, tables))) continue;
      const RepairReady candidate = score(it->second);
      if (!(candidate < best)) best = candidate;
    }
  }
  return best;
}

namespace {

// The per-transfer tables of the replay, from the current order.
RepairTables repair_tables(const SchedulingProblem& problem, const MaterializedSchedule& schedule,
                           std::vector<bool> near_critical) {
  const std::size_t n = problem.transfers.size();
  RepairTables tables;
  // The all-ones value marks a transfer not yet seen. With n entries and no repeats, each transfer
  // ends up with a position.
  tables.positions.assign(n, ~std::uint64_t{0});
  QEL_ASSERT(schedule.order.size() == n, "current order lists every transfer");
  for (std::size_t i = 0; i < n; ++i) {
    QEL_ASSERT(tables.positions[schedule.order[i]] == ~std::uint64_t{0},
               "current order lists every transfer once");
    tables.positions[schedule.order[i]] = i;
  }
  // For 100 transfers the width is 10 and position 37 falls in bucket 3. The minimum of 1 keeps
  // the divisions by it valid.
  tables.bucket_width = std::max<std::uint64_t>(1, integer_sqrt(n));
  tables.remaining_work = problem.endpoint_work;
  tables.port_clocks.assign(problem.tile_count, PortClocks{});
  tables.continuations.assign(problem.tile_count, std::nullopt);
  tables.near_critical = std::move(near_critical);
  return tables;
}

// The transfers in groups of shared ports, numbered in order of their first
// transfer, with the transfers that wait for no predecessor already ready.
struct RepairGrouping {
  std::vector<RepairGroup> groups;
  // Per transfer.
  std::vector<std::size_t> group_of;
  // Per transfer, its predecessors not yet ordered.
  std::vector<std::size_t> remaining;
};

RepairGrouping group_transfers(const SchedulingProblem& problem, const RepairTables& tables) {
  const std::span<const PendingTransfer> transfers = problem.transfers;
  const std::size_t n = transfers.size();
  RepairGrouping grouping{{}, std::vector<std::size_t>(n), std::vector<std::size_t>(n)};
  std::map<GroupKey, std::size_t> group_numbers;
  for (std::size_t i = 0; i < n; ++i) {
    grouping.remaining[i] = problem.predecessors[i].size();
    // The next free number is used only if the key is new, so the group must be appended right
    // after to match it.
    const auto [it, inserted] =
        group_numbers.try_emplace(group_key(transfers[i]), grouping.groups.size());
    if (inserted) grouping.groups.emplace_back();
    grouping.group_of[i] = it->second;
    // Taken after the append, which may move the groups.
    RepairGroup& group = grouping.groups[it->second];
    const std::uint64_t bucket = tables.positions[i] / tables.bucket_width;
    for (const auto& destination : transfers[i].destinations) {
      group.by_destination[destination].emplace_back(bucket, i);
    }
    if (grouping.remaining[i] == 0) group.ready.insert(repair_static_key(i, tables));
  }
  for (RepairGroup& group : grouping.groups) {
    // The search for a bucket's entries in RepairGroup::best needs this order.
    for (auto& [destination, list] : group.by_destination) std::sort(list.begin(), list.end());
  }
  return grouping;
}

// Why a replay ends without an order.
enum class ReplayStop {
  // Broader mode used up its budget of heap pops.
  OutOfBudget,
  // An end cycle or a continuation address that the port model cannot hold.
  Unrepairable,
};

// The list schedule over the port model: a heap of each group's best record,
// stamped so that a group pushed again after a change leaves its older
// entries stale.
class RepairReplay {
 public:
  // The replay consumes the tables and the grouping it is given, so each run needs freshly built
  // ones.
  RepairReplay(const SchedulingProblem& problem, RepairTables& tables, RepairGrouping& grouping,
               bool local)
      : problem_(problem), tables_(tables), grouping_(grouping), local_(local) {}

  // The transfers in the order they were placed; fewer than the problem's
  // when some never became ready.
  std::expected<std::vector<std::size_t>, ReplayStop> run() {
    for (std::size_t g = 0; g < grouping_.groups.size(); ++g) push_best(g);
    const std::uint64_t budget = std::max(
        qel_support::saturating_mul<std::uint64_t>(kBudgetPerTransfer, n()), kMinimumBudget);
    std::vector<std::size_t> order;
    order.reserve(n());
    while (!heap_.empty()) {
      const auto [record, g, stamp] = heap_.top();
      heap_.pop();
      // Stale entries count too, since they cost a pop as well.
      ++visits_;
      if (!local_ && visits_ > budget) {
        log_out_of_budget();
        return std::unexpected(ReplayStop::OutOfBudget);
      }
      if (!is_current(record, g, stamp)) continue;
      const std::size_t t = record.index;
      grouping_.groups[g].ready.erase(repair_static_key(t, tables_));
      if (!advance_ports(t, record.ready)) return std::unexpected(ReplayStop::Unrepairable);
      order.push_back(t);
      // Comes after the ports have advanced, so that the groups pushed again are scored with the
      // new clocks.
      refresh(release_successors(t, g));
    }
    log_finished();
    return order;
  }

 private:
  // (best record, group, the group's stamp when pushed)
  using Entry = std::tuple<RepairReady, std::size_t, std::uint64_t>;

  std::size_t n() const { return problem_.transfers.size(); }

  void push_best(std::size_t g) {
    const RepairGroup& group = grouping_.groups[g];
    // A group with nothing ready gets no entry; it returns to the heap when a predecessor's
    // placement releases one of its members.
    if (auto best = group.best(problem_.transfers, tables_, local_))
      heap_.emplace(*best, g, group.stamp);
  }

  // Whether a popped entry still is its group's best; a stale one is pushed
  // again as it now scores.
  bool is_current(const RepairReady& record, std::size_t g, std::uint64_t stamp) {
    const RepairGroup& group = grouping_.groups[g];
    // The group was refreshed after this entry was pushed, so dropping it loses nothing.
    if (stamp != group.stamp) return false;
    const std::optional<RepairReady> fresh = group.best(problem_.transfers, tables_, local_);
    if (!fresh) return false;
    // Scores change only with a placement, so an entry pushed again here matches if it is popped
    // before the next one, and the loop moves on. The stamp stays, as no other entry of the group
    // carries it.
    if (*fresh != record) {
      // Another group's placement moved this group's ports or ranges.
      heap_.emplace(*fresh, g, stamp);
      return false;
    }
    return true;
  }

  // Holds the ports of transfer `t` from `ready` for its duration and takes
  // that work from its endpoint tiles; false when the model cannot hold it.
  bool advance_ports(std::size_t t, std::uint32_t ready) {
    const PendingTransfer& x = problem_.transfers[t];
    const std::uint32_t duration = x.work_items();
    const auto end = qel_support::checked_add(ready, duration);
    if (!end) return false;
    tables_.port_clocks[x.source].send = *end;
    if (x.paired) tables_.port_clocks[*x.paired].send = *end;
    // Failing here leaves the clocks partly advanced, which is harmless because the replay ends
    // and its tables are dropped.
    if (x.words > kMaxReplayWords) return false;
    for (const auto& [tile, address] : x.destinations) {
      tables_.port_clocks[tile].receive = *end;
      // Eight words written at 0x100 make 0x120 the next contiguous address. If the sum overflows,
      // the tile simply has no continuation.
      tables_.continuations[tile] = qel_support::checked_add(address, 4 * x.words);
    }
    x.for_each_pressure_resource([&](std::uint16_t tile) {
      tables_.remaining_work[tile] =
          qel_support::saturating_sub<std::uint64_t>(tables_.remaining_work[tile], duration);
    });
    return true;
  }

  // Makes ready the successors of `t` that waited only for it; returns the
  // groups whose best may have changed, `g` (that of `t`) among them, each
  // once and ascending.
  const std::vector<std::size_t>& release_successors(std::size_t t, std::size_t g) {
    // The group of the placed transfer has lost a ready member, so it needs a new best even if
    // nothing is released. The returned list is reused by the next call.
    changed_.assign(1, g);
    for (const std::size_t s : problem_.successors[t]) {
      QEL_ASSERT(grouping_.remaining[s] > 0, "successor has an unordered predecessor");
      if (--grouping_.remaining[s] != 0) continue;
      grouping_.groups[grouping_.group_of[s]].ready.insert(repair_static_key(s, tables_));
      changed_.push_back(grouping_.group_of[s]);
    }
    std::sort(changed_.begin(), changed_.end());
    changed_.erase(std::unique(changed_.begin(), changed_.end()), changed_.end());
    return changed_;
  }

  void refresh(const std::vector<std::size_t>& changed) {
    for (const std::size_t c : changed) {
      // Raised before the push, so the new entry carries the new stamp and the older ones no
      // longer match.
      ++grouping_.groups[c].stamp;
      push_best(c);
    }
  }

  void log_out_of_budget() const {
    event_log::log(event_log::Level::Debug, kTarget,
                   "broader exchange repair reached its queue-work budget", [&] {
                     return std::vector{event_log::field("transfers", std::uint64_t{n()}),
                                        event_log::field("visits", visits_)};
                   });
  }

  void log_finished() const {
    event_log::log(event_log::Level::Debug, kTarget, "finished exchange repair ordering", [&] {
      return std::vector{event_log::field("transfers", std::uint64_t{n()}),
                         event_log::field("visits", visits_),
                         event_log::bool_field("local", local_)};
    });
  }

  const SchedulingProblem& problem_;
  RepairTables& tables_;
  RepairGrouping& grouping_;
  const bool local_;
  std::priority_queue<Entry> heap_;
  std::uint64_t visits_ = 0;
  std::vector<std::size_t> changed_;
};

}  // namespace

// No value means that the broader mode ran out of budget; local mode has no such limit and always
// yields an order.
std::optional<std::vector<std::size_t>> critical_neighborhood_order(
    const SchedulingProblem& problem, const MaterializedSchedule& schedule, bool local) {
  const std::size_t n = problem.transfers.size();
  const auto unchanged = [&] { return std::optional(schedule.order); };
  if (n < 2) return unchanged();

  CriticalNeighborhood neighborhood = critical_neighborhood(problem, schedule);
  // A single marked transfer has no marked neighbour to trade places with.
  if (std::count(neighborhood.near_critical.begin(), neighborhood.near_critical.end(), true) < 2) {
    return unchanged();
  }
  RepairTables tables = repair_tables(problem, schedule, std::move(neighborhood.near_critical));
  RepairGrouping grouping = group_transfers(problem, tables);

  const auto order = RepairReplay(problem, tables, grouping, local).run();
  if (!order) {
    if (order.error() == ReplayStop::OutOfBudget) return std::nullopt;
    return unchanged();
  }
  // A shorter order means some transfers never became ready, as when predecessors form a cycle,
  // and it would drop them from the schedule.
  if (order->size() == n) return *order;
  return unchanged();
}

}  // namespace qel_codegen::exchange::order
