#pragma once

#include <cstddef>
#include <cstdint>

#include "kestrun/ordered_runs.h"
#include "qel_codegen/exchange/snapshot.h"

// How many scheduling runs of a replay may go on at once.
namespace kestrun {

// What a problem holds in the snapshot file: its transfers, their source
// addresses and their destinations, the entries that make up the file.
std::uint64_t problem_entries(const qel_codegen::exchange::ExchangeScheduleProblem& problem);

// The memory a run may take at its peak, from the bytes of the snapshot
// file that its problem accounts for (the file's bytes in the proportion of
// the problem's entries to the snapshot's). Measured on generated phases of
// 1K to 50K transfers of every shape: a fixed 10 to 14 MB for the tiles'
// state and from 7 to 9 times the problem's share of the file; so 16 MiB and
// 10 times, a little above what any of them took.
inline constexpr std::uint64_t kRunFixedBytes = std::uint64_t{16} << 20;
inline constexpr std::uint64_t kRunBytesPerFileByte = 10;
std::uint64_t estimated_run_bytes(std::uint64_t file_bytes, std::uint64_t problem_entries,
                                  std::uint64_t snapshot_entries);

// The bytes an entry takes in a snapshot written as compact JSON, a little
// above the 30 to 38 measured; what a snapshot read from a pipe, whose size
// is not known beforehand, is taken to have had.
inline constexpr std::uint64_t kCompactBytesPerEntry = 40;

// What a worker thread reserves besides its runs: its stack and the
// allocator's arena, both address space that may be only partly used.
inline constexpr std::uint64_t kWorkerBytes = std::uint64_t{72} << 20;

// The limits for `runs` runs with `headroom` bytes of memory left to the
// process and `cpus` CPUs to run on: a worker per CPU (not more than the
// runs), and no more workers than leave three quarters of the headroom to
// the runs; the runs at once may take three quarters of what the workers
// leave, the rest staying for everything else (other processes, the
// allocator's spare room).
RunLimits replay_limits(std::size_t runs, std::size_t cpus, std::uint64_t headroom);

}  // namespace kestrun
