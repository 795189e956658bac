// The materialization against the literal implementation it was refactored
// from, over generated phases of every shape and in both search modes: the
// same placements, activities, programs (every word), horizons, remaining
// validation budget and errors.
#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include "qel_codegen/exchange/materialized_schedule.h"
#include "qel_codegen/exchange/order/stream_waves.h"
#include "qel_codegen/tests/generated_phases.h"
#include "qel_codegen/tests/reference_materialization.h"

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

TEST(MaterializationDifferentialTest, MatchesTheLiteralImplementationOnEveryShape) {
  for (const generated::NamedPhase& c : generated::every_shape_phases()) {
    const PreparedPhase phase(c.problem);
    std::vector<std::size_t> by_index(phase.pending.size());
    std::iota(by_index.begin(), by_index.end(), std::size_t{0});
    auto waves = order::stream_wave_order(phase.problem.transfers, 1024);
    order::balance_stream_chunks(phase.problem.transfers, waves);
    const std::vector<std::size_t> streams = order::stream_topological_order(phase.problem, waves);
    const std::vector<std::size_t>* orders[] = {&by_index, &streams};
    for (const std::vector<std::size_t>* order : orders) {
      for (const bool incremental : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + (order == &streams ? ", stream order" : ", index order") +
                     (incremental ? ", validating" : ", deferred"));
        const auto actual =
            materialize_schedule_order(phase.topology, phase.problem, phase.config.incoming_bases,
                                       phase.config.receive_counts, *order, incremental);
        const auto expected = reference::reference_materialize_schedule_order(
            phase.topology, phase.problem, phase.config.incoming_bases,
            phase.config.receive_counts, *order, incremental);
        expect_same(actual, expected);
      }
    }
  }
}

}  // namespace
}  // namespace qel_codegen::exchange
