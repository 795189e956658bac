// The tile programs of materialized phases of every shape, as the builder's
// caches hold them after encodings resumed one from another (in both search
// modes, and after finishing twice), against the direct statement: each
// tile's rows, events and horizon encoded from nothing. Every word, every
// checkpoint and every error agree.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "qel_codegen/exchange/materialized_schedule.h"
#include "qel_codegen/exchange/order/stream_waves.h"
#include "qel_exchange/encoding.h"
#include "test_support/generated_phases.h"

namespace qel_codegen::exchange {
namespace {

using generated::PreparedPhase;

void expect_fresh_encodings(const qel_exchange::PhaseProgramBuilder& builder) {
  for (std::size_t t = 0; t < builder.tiles().size(); ++t) {
    const qel_exchange::TileProgramSchedule& tile = builder.tiles()[t];
    const auto fresh = qel_exchange::encoding::build_scheduled_program(
        tile.sender_rows(), tile.receive_events(), tile.horizon());
    const auto cached = tile.encoded();
    ASSERT_EQ(cached.has_value(), fresh.has_value()) << "tile " << t;
    if (!fresh) {
      EXPECT_EQ(cached.error(), fresh.error()) << "tile " << t;
      continue;
    }
    EXPECT_TRUE(std::ranges::equal((*cached)->words, fresh->words)) << "tile " << t;
    EXPECT_TRUE(std::ranges::equal((*cached)->checkpoints, fresh->checkpoints)) << "tile " << t;
  }
}

TEST(MaterializedEncoding, ResumedProgramsMatchFreshOnesOnEveryShape) {
  struct Case {
    const char* name;
    ExchangeScheduleProblem problem;
  };
  const Case cases[] = {
      {"neighbours", generated::neighbours_phase(13, 900)},
      {"gather", generated::gather_phase(14, 700)},
      {"paired and mixed", generated::mixed_phase(15, 800)},
      {"broadcast", generated::broadcast_phase(16, 30, 185)},
      {"gather with reuse chains", generated::gather_chains_phase(17, 900)},
  };
  for (const Case& c : cases) {
    const PreparedPhase phase(c.problem);
    auto waves = order::stream_wave_order(phase.problem.transfers, 1024);
    order::balance_stream_chunks(phase.problem.transfers, waves);
    const std::vector<std::size_t> order = order::stream_topological_order(phase.problem, waves);
    for (const bool incremental : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (incremental ? ", validating" : ", deferred"));
      const auto schedule =
          materialize_schedule_order(phase.topology, phase.problem, phase.config.incoming_bases,
                                     phase.config.receive_counts, order, incremental);
      if (!schedule) {
        // Only the deferred pass may fail, on the alignment that the
        // validating pass then avoids.
        EXPECT_FALSE(incremental) << debug(schedule.error());
        continue;
      }
      expect_fresh_encodings(schedule->builder);
      const auto first = schedule->builder.finish();
      const auto again = schedule->builder.finish();
      ASSERT_TRUE(first.has_value() && again.has_value());
      EXPECT_EQ(*first, *again);
    }
  }
}

}  // namespace
}  // namespace qel_codegen::exchange
