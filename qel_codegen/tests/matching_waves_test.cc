#include "qel_codegen/exchange/order/matching_waves.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <vector>

#include "qel_codegen/tests/generated_phases.h"

namespace qel_codegen::exchange::order {
namespace {

using generated::PreparedPhase;
using Order = std::vector<std::size_t>;

struct Edge {
  std::uint16_t source = 0;
  std::uint16_t destination = 0;
  // Defaults keep every span apart, so that no memory dependency arises.
  std::optional<std::uint32_t> source_address = std::nullopt;
  std::optional<std::uint32_t> destination_address = std::nullopt;
};

std::vector<PendingTransfer> point_to_point(const std::vector<Edge>& edges) {
  std::vector<PendingTransfer> transfers;
  for (std::uint32_t i = 0; i < edges.size(); ++i) {
    const Edge& e = edges[i];
    transfers.push_back(
        generated::word32(e.source, 4, e.source_address.value_or(0x100 * i),
                          {{e.destination, e.destination_address.value_or(0x10000 + 0x100 * i)}}));
  }
  return transfers;
}

std::optional<Order> waves(const PreparedPhase& phase, const Order& current) {
  MaterializedSchedule schedule = MaterializedSchedule::create(phase.tiles, phase.pending);
  schedule.order = current;
  return point_to_point_matching_wave_order(phase.problem, schedule);
}

TEST(MatchingWaves, OrdersReadyTransfersInMaximumMatchingsByCurrentPosition) {
  struct Case {
    const char* name;
    std::vector<Edge> edges;
    Order current;
    std::optional<Order> expected;
  };
  std::vector<Edge> busy_source;
  for (std::uint16_t d = 3; d < 10; ++d) busy_source.push_back({0, d});
  busy_source.push_back({1, 10});
  busy_source.push_back({2, 11});
  const Case cases[] = {
      {"disjoint transfers form one wave in current order", {{0, 1}, {2, 3}}, {1, 0}, Order{1, 0}},
      {"one source repeats the current order", {{0, 1}, {0, 2}, {0, 3}}, {2, 0, 1}, Order{2, 0, 1}},
      {"only the earliest of one tile pair is a candidate",
       {{0, 1}, {0, 1}, {2, 3}},
       {1, 0, 2},
       Order{1, 2, 0}},
      // Taking 0 -> 1 first would leave tile 2 unmatched; the augmenting path
      // moves tile 0 to its later transfer to tile 3.
      {"the matching is maximum, not first come",
       {{0, 1}, {2, 1}, {0, 3}},
       {0, 1, 2},
       Order{1, 2, 0}},
      // Transfer 1 reads what transfer 0 writes on tile 1; released by the
      // first wave it waits for the second although its ports are free.
      {"a transfer released in a wave waits for the next",
       {{0, 1, std::nullopt, 0x8000}, {1, 4, 0x8000}, {2, 3}},
       {0, 1, 2},
       Order{0, 2, 1}},
      // Seven of nine from one tile: S = 3, q = 3 and L = 7 > 6.
      {"a source far busier than the matching is refused",
       busy_source,
       {0, 1, 2, 3, 4, 5, 6, 7, 8},
       std::nullopt},
      // One fewer from the busy tile: S = 3, q = 3 and L = 6 = 2q passes.
      {"a source exactly twice as busy as the matching is accepted",
       std::vector<Edge>(busy_source.begin() + 1, busy_source.end()),
       {0, 1, 2, 3, 4, 5, 6, 7},
       Order{0, 6, 7, 1, 2, 3, 4, 5}},
      {"a single transfer is refused", {{0, 1}}, {0}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PreparedPhase phase(point_to_point(c.edges), 16);
    EXPECT_EQ(waves(phase, c.current), c.expected);
  }
}

TEST(MatchingWaves, RefusesAPhaseWithAMulticast) {
  std::vector<PendingTransfer> transfers = point_to_point({{0, 1}, {2, 3}});
  transfers.push_back(generated::word32(4, 4, 0x0, {{5, 0x100}, {6, 0x100}}));
  const PreparedPhase phase(std::move(transfers), 16);
  EXPECT_EQ(waves(phase, {0, 1, 2}), std::nullopt);
}

TEST(MatchingWaves, GeneratedPhasesGiveTopologicalOrdersOfFullWaves) {
  {
    // All to all among 64 tiles: the first wave is a perfect matching.
    const PreparedPhase phase(ExchangeScheduleProblem{1, generated::all_to_all(64, 2)});
    Order current(phase.pending.size());
    for (std::size_t i = 0; i < current.size(); ++i) current[i] = current.size() - 1 - i;
    const auto order = waves(phase, current);
    ASSERT_TRUE(order);
    EXPECT_TRUE(generated::is_topological_order(phase.problem, *order));
    std::set<std::uint16_t> sources, destinations;
    for (std::size_t k = 0; k < 64; ++k) {
      sources.insert(phase.pending[(*order)[k]].source);
      destinations.insert(phase.pending[(*order)[k]].destinations[0].first);
    }
    EXPECT_EQ(sources.size(), 64u);
    EXPECT_EQ(destinations.size(), 64u);
  }
  {
    // Chains of dependencies through reused buffers.
    generated::Dice dice(3);
    ExchangeScheduleProblem problem{2, {}};
    generated::add_reuse_chains(dice, 600, problem.transfers);
    const PreparedPhase phase(problem);
    Order current(phase.pending.size());
    for (std::size_t i = 0; i < current.size(); ++i) current[i] = i;
    const auto order = waves(phase, current);
    ASSERT_TRUE(order);
    EXPECT_TRUE(generated::is_topological_order(phase.problem, *order));
    EXPECT_NE(*order, current);
  }
}

}  // namespace
}  // namespace qel_codegen::exchange::order
