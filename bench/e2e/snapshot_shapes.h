#pragma once

// Generated exchange-schedule snapshots for the end-to-end benchmark: two
// phases of the same shape over the full 1472-tile order, seeded and
// deterministic, each phase passing the transfer screening.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qel_codegen/exchange/snapshot.h"
#include "qel_exchange/topology.h"

namespace kestrun_bench {

inline constexpr std::uint16_t kTiles = qel_exchange::Topology::kK410Tiles;

enum class Shape : std::uint8_t {
  // Each tile sends to a few nearby tiles.
  Neighbours,
  // Many sources into a few root tiles, some into two or three roots at
  // once.
  Gather,
  // Paired64 transfers from partner pairs into partner pairs, some of them
  // hub pairs that many transfers share.
  Paired,
  // All of the above, small multicasts, a few wide broadcasts and copies
  // through reused buffers on a set of chain tiles (read-after-write,
  // write-after-read and write-after-write chains).
  Mixed,
  // Multicasts: one in 16 to a group of about 185 tiles, the others to 2
  // to 6 tiles.
  Broadcast,
  // Stress shapes, outside the default matrix as they are slow.
  // One-word transfers all from tile 0, each to one random other tile.
  Fanout,
  // One-word transfers from random tiles all into tile 0, each at its own
  // address as long as tile 0's memory lasts.
  Fanin,
  // Transfer k: one word from tile k mod 1472 to every tile, itself
  // included; 1472 transfers make every tile multicast once.
  AllToAll,
  // Default matrix again (the enumerators follow the order in which the
  // shapes were added, as each shape's seed derives from its number).
  // Every transfer a multicast of 32 or 128 words to 8, 32 or 184 random
  // tiles, each at its own address.
  Multicast,
  // Memory reuse: each tile receives into one small window that wraps
  // around, so later receives overwrite earlier ones; half of all sources
  // read back an earlier receive; 4 to 4148 words; one transfer in ten a
  // multicast to 2 to 8 random tiles, 15% Paired64 into a partner pair.
  Reuse,
  // Variants of the default shapes, outside the default matrix.
  // Neighbours, half of the sources reading back an earlier receive.
  NeighboursReadback,
  // Gather into 64 roots instead of 8.
  Gather64,
  // Paired64 between random partner pairs, without hub pairs.
  PairedRandom,
};

// The default matrix, the stress shapes, the variants and all of them.
inline constexpr Shape kShapes[] = {Shape::Neighbours, Shape::Gather,    Shape::Paired,
                                    Shape::Mixed,      Shape::Broadcast, Shape::Multicast,
                                    Shape::Reuse};
inline constexpr Shape kStressShapes[] = {Shape::Fanout, Shape::Fanin, Shape::AllToAll};
inline constexpr Shape kVariantShapes[] = {Shape::NeighboursReadback, Shape::Gather64,
                                           Shape::PairedRandom};
inline constexpr Shape kAllShapes[] = {
    Shape::Neighbours,         Shape::Gather,   Shape::Paired,      Shape::Mixed, Shape::Broadcast,
    Shape::Multicast,          Shape::Reuse,    Shape::Fanout,      Shape::Fanin, Shape::AllToAll,
    Shape::NeighboursReadback, Shape::Gather64, Shape::PairedRandom};
// Transfers per phase of the benchmark's cases, by default: kSizes for the
// matrix, kHubSizes for fanout and fanin, kTiles for alltoall.
inline constexpr std::uint32_t kSizes[] = {1000, 4000, 16000, 50000};
inline constexpr std::uint32_t kHubSizes[] = {12500, 50000, 200000};
inline constexpr std::uint32_t kAllToAllSizes[] = {kTiles};
std::span<const std::uint32_t> default_sizes(Shape shape);

std::string_view shape_name(Shape shape);
std::optional<Shape> shape_from_name(std::string_view name);

// "1K", "12.5K", "50K"; a count that is no whole hundred (or is below a
// thousand) in decimal.
std::string size_name(std::uint32_t transfers);
// Accepts what `size_name` prints and plain decimal counts.
std::optional<std::uint32_t> size_from_name(std::string_view name);

// "SHAPE-SIZE", the stem of the case's file names.
std::string case_name(Shape shape, std::uint32_t transfers);

// Comma-separated lists of names. Shapes: an empty list is the default
// matrix (kShapes); "stress" stands for the stress shapes, "variants" for
// the variants and "all" for every shape, alone or among others. Sizes: an
// empty list or "all" is an empty vector, which `sizes_for` reads as each
// shape's default sizes. Absent when a name is unknown.
std::optional<std::vector<Shape>> parse_shapes(std::string_view list);
std::optional<std::vector<std::uint32_t>> parse_sizes(std::string_view list);
std::vector<std::uint32_t> sizes_for(Shape shape, std::span<const std::uint32_t> chosen);

// Two phases (numbers 0 and 1) of `transfers` transfers each. The phases
// share one memory layout: the second allocates after the first, so the
// fused run keeps the dependencies of each phase and, outside the chain
// buffers of the mixed shape and the receive windows of the reuse shape,
// adds none. Two exceptions, where one tile's memory cannot hold the
// receives of both phases: fan-in above 131,072 transfers per phase (the
// root's 1 MiB holds 262,144 one-word receives) and multicast at 50K (a
// tile receives about 200,000 words per phase into 960 KiB). There the
// second phase's later receives (for multicast, all from about its 7,000th
// transfer on) overwrite the first phase's earliest ones: write-after-write
// dependencies of the fused run only.
//
// With more `phases`, the further ones follow in the same way (numbers 2,
// 3, ...), and their receives wrap around sooner.
qel_codegen::exchange::ExchangeScheduleSnapshot generate_snapshot(Shape shape,
                                                                  std::uint32_t transfers,
                                                                  std::uint32_t phases = 2);

// The endpoint-work lower bound of the replay's three runs of phases
// `first` and `second`: each alone and the two fused (the first's
// transfers followed by the second's). Absent when a phase fails the
// screening.
struct RunBounds {
  std::uint32_t first = 0;
  std::uint32_t second = 0;
  std::uint32_t fused = 0;
};
std::optional<RunBounds> run_bounds(const qel_codegen::exchange::ExchangeScheduleSnapshot& snapshot,
                                    std::size_t first, std::size_t second);

// The bounds beside a snapshot file, in "<file>.bounds" as three decimal
// numbers on one line.
std::string bounds_path(const std::string& snapshot_path);
bool write_bounds(const RunBounds& bounds, const std::string& path);
std::optional<RunBounds> read_bounds(const std::string& path);

// Generates the case into DIR/SHAPE-SIZE.json with its bounds beside it
// (those of phases 0 and 1), unless both files are there already; a case of
// other than two phases goes to DIR/SHAPE-SIZE-xPHASES.json. Returns the
// snapshot's path, or a message saying what failed.
std::expected<std::string, std::string> ensure_case(const std::string& directory, Shape shape,
                                                    std::uint32_t transfers,
                                                    std::uint32_t phases = 2);

}  // namespace kestrun_bench
