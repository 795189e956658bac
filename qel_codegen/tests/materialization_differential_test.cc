// The materialization against its reference, a direct statement of the
// rules kept as the oracle, over generated phases of every shape and in both
// search modes: the same placements, activities, programs (every word),
// horizons, remaining validation budget and errors.
#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include "qel_codegen/exchange/materialized_schedule.h"
#include "qel_codegen/exchange/order/stream_waves.h"
#include "test_support/generated_phases.h"
#include "test_support/reference_materialization.h"

namespace qel_codegen::exchange {
namespace {

using generated::PreparedPhase;

void expect_same(const std::expected<MaterializedSchedule, ExchangeLoweringError>& actual,
                 const std::expected<MaterializedSchedule, ExchangeLoweringError>& expected) {
  ASSERT_EQ(actual.has_value(), expected.has_value())
      << (actual ? debug(expected.error()) : debug(actual.error()));
  if (!expected) {
    EXPECT_EQ(debug(actual.error()), debug(expected.error()));
    return;
  }
  EXPECT_EQ(actual->order, expected->order);
  EXPECT_EQ(actual->placements, expected->placements);
  EXPECT_EQ(actual->activities, expected->activities);
  EXPECT_EQ(actual->port_free, expected->port_free);
  EXPECT_EQ(actual->horizon, expected->horizon);
  EXPECT_EQ(actual->builder.validation_budget()->load(),
            expected->builder.validation_budget()->load());
  const auto programs = actual->builder.finish();
  const auto reference_programs = expected->builder.finish();
  ASSERT_TRUE(programs.has_value());
  ASSERT_TRUE(reference_programs.has_value());
  EXPECT_EQ(*programs, *reference_programs);
}

// Index order and the balanced stream order of a phase.
struct PhaseOrders {
  explicit PhaseOrders(const PreparedPhase& phase) : by_index(phase.pending.size()) {
    std::iota(by_index.begin(), by_index.end(), std::size_t{0});
    auto waves = order::stream_wave_order(phase.problem.transfers, 1024);
    order::balance_stream_chunks(phase.problem.transfers, waves);
    streams = order::stream_topological_order(phase.problem, waves);
  }
  std::vector<std::pair<std::string, const std::vector<std::size_t>&>> both() const {
    return {{", index order", by_index}, {", stream order", streams}};
  }

  std::vector<std::size_t> by_index;
  std::vector<std::size_t> streams;
};

TEST(MaterializationDifferential, MatchesTheLiteralImplementationOnEveryShape) {
  for (const generated::NamedPhase& c : generated::every_shape_phases()) {
    const PreparedPhase phase(c.problem);
    const PhaseOrders orders(phase);
    for (const auto& [order_name, order] : orders.both()) {
      for (const bool incremental : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + order_name +
                     (incremental ? ", validating" : ", deferred"));
        const auto actual =
            materialize_schedule_order(phase.topology, phase.problem, phase.config.incoming_bases,
                                       phase.config.receive_counts, order, incremental);
        const auto expected = reference::reference_materialize_schedule_order(
            phase.topology, phase.problem, phase.config.incoming_bases, phase.config.receive_counts,
            order, incremental);
        expect_same(actual, expected);
      }
    }
  }
}

// The order placed once without validation and, only after an alignment
// failure of that attempt's check, from scratch with every placement
// validated.
std::expected<MaterializedSchedule, ExchangeLoweringError> reference_with_retry(
    const PreparedPhase& phase, std::span<const std::size_t> order) {
  auto first = reference::reference_materialize_schedule_order(
      phase.topology, phase.problem, phase.config.incoming_bases, phase.config.receive_counts,
      order, false);
  if (first) return first;
  const auto* wrapped = first.error().get_if<ExchangeLoweringError::Exchange>();
  if (wrapped == nullptr || !wrapped->error.is_alignment_failure()) return first;
  return reference::reference_materialize_schedule_order(phase.topology, phase.problem,
                                                         phase.config.incoming_bases,
                                                         phase.config.receive_counts, order, true);
}

// The validated attempt follows the searches of the deferred one wherever
// its tiles have not diverged from it; it must place, validate and charge
// exactly as a fresh validated attempt does.
TEST(MaterializationDifferential, RetryFollowingTheDeferredSearchesMatchesAFreshRetry) {
  std::vector<generated::NamedPhase> cases = generated::every_shape_phases();
  cases.push_back({"hub gather", generated::hubs::gather_phase(8, 900)});
  cases.push_back({"hub neighbours", generated::hubs::neighbours_phase(9, 900)});
  // Seeds whose validated attempt parts from the deferred one early enough
  // that following a search on tiles it has set apart would show.
  cases.push_back({"reuse chains, seed 26", generated::gather_chains_phase(26, 600)});
  cases.push_back({"reuse chains, seed 28", generated::gather_chains_phase(28, 600)});
  cases.push_back({"mixed, seed 23", generated::mixed_phase(23, 600)});
  cases.push_back({"mixed, seed 36", generated::mixed_phase(36, 600)});
  cases.push_back({"neighbours, seed 29", generated::neighbours_phase(29, 1500)});
  std::size_t retried = 0;
  for (const generated::NamedPhase& c : cases) {
    const PreparedPhase phase(c.problem);
    const PhaseOrders orders(phase);
    for (const auto& [order_name, order] : orders.both()) {
      SCOPED_TRACE(std::string(c.name) + order_name);
      const auto deferred =
          materialize_schedule_order(phase.topology, phase.problem, phase.config.incoming_bases,
                                     phase.config.receive_counts, order, false);
      if (!deferred) ++retried;
      const auto actual = materialize_schedule_order_with_retry(phase.to_place(), order);
      expect_same(actual, reference_with_retry(phase, order));
    }
  }
  EXPECT_GE(retried, 4u);
}

}  // namespace
}  // namespace qel_codegen::exchange
