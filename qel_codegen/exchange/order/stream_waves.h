#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "qel_codegen/exchange/pending_transfer.h"
#include "qel_codegen/exchange/scheduling_problem.h"

namespace qel_codegen::exchange::order {

// Where a transfer falls in the compact-stream order. Without balancing
// `weight` is its stream's total words and `group` the stream ordinal; after
// balancing every weight is 0 and `group` is the placement sequence of the
// transfer's chunk within its wave.
struct StreamOrderKey {
  std::uint64_t wave = 0;
  std::uint64_t weight = 0;
  std::uint64_t group = 0;
  std::uint64_t position = 0;

  friend bool operator==(const StreamOrderKey&, const StreamOrderKey&) = default;
};

// Transfers grouped by (source, partner, destination tiles) into streams.
struct StreamWaves {
  // Per transfer.
  std::vector<StreamOrderKey> keys;
  // Per transfer, the ordinal of its stream.
  std::vector<std::size_t> stream_of;
  // Per stream in ordinal order, its members by stream position.
  std::vector<std::vector<std::size_t>> streams;
};

// Streams in ascending key order, members sorted by (first destination
// address, first source address, index), and each member's wave counted
// from the words of the members before it. `wave_size` is not 0.
StreamWaves stream_wave_order(std::span<const PendingTransfer> transfers, std::uint32_t wave_size);

// Reorders the chunks (the members of one stream within one wave) of every
// wave so that the chunk whose send and receive ports are free earliest goes
// first, ties going to the ports with the most work left.
void balance_stream_chunks(std::span<const PendingTransfer> transfers, StreamWaves& waves);

// Waves of wide chunks, each alone in its group (multicasts to many random
// tiles), are balanced by sweeping port times over chunk bits once they
// hold this many chunks; below it, the queue of chunk keys costs less. The
// order is the same either way.
inline constexpr std::size_t kSweepFromChunks = 3072;

// The same, with the sweep from `sweep_from` chunks on; tests run small
// phases both ways.
void balance_stream_chunks(std::span<const PendingTransfer> transfers, StreamWaves& waves,
                           std::size_t sweep_from);

// A topological order of the problem's dependency graph that follows the
// streams: by level (raised to the deepest member of each stream), then
// wave, weight (descending), group, position and index.
std::vector<std::size_t> stream_topological_order(const SchedulingProblem& problem,
                                                  const StreamWaves& waves);

}  // namespace qel_codegen::exchange::order
