#pragma once

#include <cstdint>
#include <span>

#include "qel_codegen/exchange/scheduling_problem.h"
#include "qel_exchange/topology.h"

namespace qel_codegen::exchange {

// One phase as every strategy places it: the run topology, the phase's
// scheduling problem and its receive configuration (per tile the incoming
// base and the receive count). It only borrows; the caller keeps all four
// alive for as long as anything is placed from it.
struct PhaseToPlace {
  const qel_exchange::Topology& topology;
  const SchedulingProblem& problem;
  std::span<const std::uint32_t> incoming_bases;
  std::span<const std::uint64_t> receive_counts;
};

}  // namespace qel_codegen::exchange
