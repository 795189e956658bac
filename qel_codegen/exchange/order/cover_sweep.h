#pragma once

// The balancing rule's smallest key over a wave of wide chunks, found by
// sweeping port times instead of following each chunk.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <vector>

namespace qel_codegen::exchange::order {

// A port's clock while a wave is balanced: when it is next free, and the
// work of the chunks not yet placed that use it.
struct PortClock {
  std::uint64_t time = 0;
  std::uint64_t remaining = 0;
};

// A chunk's incidences: [begin, end) of its wave's incidence arrays.
struct ChunkPorts {
  std::uint32_t begin;
  std::uint32_t end;
};

// Serves the chunks of one wave, each its own group, in the balancing
// order: smallest time (the latest of its ports' times), then most remaining
// work (the most of its ports'), then smallest chunk number. Built for
// multicasts to tens or hundreds of random tiles, where a placement moves
// the time of nearly every waiting chunk, since nearly every one shares a
// port with it, so any way of keeping per-chunk keys costs the wave's size
// per placement.
//
// Going through the ports from the latest time down, a set of chunks is
// kept: those that use none of the ports gone through, i.e. whose time is at
// most the current one. Once taking the ports of the next time would empty
// it, every chunk left has exactly the current time and no chunk has an
// earlier one: these are the chunks with the smallest time. Among them,
// going through the ports from the most remaining work down, the first ports
// used by any of them give the most remaining work, and the smallest chunk
// number among their users wins. The set is a bit per chunk; a port used by
// many chunks keeps its chunks as bits too, so taking it is one pass over the
// words still holding chunks, and a port used by few keeps them as a list.
// Nearly every chunk uses one of the latest ports, so the set thins out
// within the first few times.
class CoverSweep {
 public:
  // Whether the sweep suits a wave of `chunks` chunks over `ports` ports
  // with `incidences` chunk-port pairs: when each port is used by a good
  // share of the chunks, so that a few ports thin the set out; with narrow
  // chunks following each chunk costs less.
  static bool suits(std::size_t chunks, std::size_t ports, std::size_t incidences);

  // Chunk c uses the ports incidence_port[chunks[c].begin, chunks[c].end),
  // at least one; `ports` are the clocks of the wave's ports, and
  // `incidence_port` must outlive the sweep.
  void start(std::vector<ChunkPorts> chunks, std::span<const std::uint32_t> incidence_port,
             std::span<const PortClock> ports);
  // The chunk with the smallest key; none when every chunk is placed.
  std::optional<std::uint32_t> next();
  // Chunk c, just served, is placed: `ports` hold its ports' new clocks.
  void placed(std::uint32_t c, std::span<const PortClock> ports);

 private:
  // A port, or a node of the tree of maxima, with its value.
  struct Ranked {
    std::uint64_t value;
    std::uint32_t port;
  };
  static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

  void number(std::size_t port_count);
  bool is_dense(std::uint32_t degree) const;
  void move_to_level(std::uint32_t q, std::uint64_t time);
  bool thin_out(std::span<const std::uint32_t> level);
  bool drop_taken();
  std::uint32_t most_remaining();
  void take(std::span<const std::uint32_t> ports, bool whole);

  std::vector<ChunkPorts> chunks_;
  std::span<const std::uint32_t> incidence_port_;
  // The chunks numbered, ascending, and each chunk's number (its slot).
  std::vector<std::uint32_t> ids_;
  std::vector<std::uint32_t> slot_;
  std::size_t words_ = 0;
  std::size_t left_ = 0;
  std::vector<std::uint64_t> unplaced_;
  // Per port: its row of chunk bits in rows_, or kNone and its chunks in
  // list_[list_begin_[q], list_begin_[q + 1]).
  std::vector<std::uint32_t> row_;
  std::vector<std::uint64_t> rows_;
  std::vector<std::uint32_t> list_begin_;
  std::vector<std::uint32_t> list_;
  // The ports of each time, each port's time and its place in its level.
  std::map<std::uint64_t, std::vector<std::uint32_t>> levels_;
  std::vector<std::uint64_t> time_of_;
  std::vector<std::uint32_t> place_;
  // The ports' remaining work as the leaves [leaves_, 2 leaves_) of a tree
  // whose node v holds the most of nodes 2v and 2v + 1, and the nodes open
  // while ports are read from it, a heap by value.
  std::size_t leaves_ = 0;
  std::vector<std::uint64_t> most_;
  std::vector<Ranked> open_;
  // The ports of the remaining work being read.
  std::vector<std::uint32_t> reading_;
  // The set being thinned, 0 outside the words listed in alive_, and the
  // chunks of the set that use the ports being read.
  std::vector<std::uint64_t> set_;
  std::vector<std::uint64_t> taken_;
  // A row of no chunk.
  std::vector<std::uint64_t> no_chunk_;
  std::vector<std::uint32_t> alive_;
  // Whether the set holds the chunks of the smallest time, smallest_time_,
  // after the last placement.
  bool smallest_kept_ = false;
  std::uint64_t smallest_time_ = 0;
};

}  // namespace qel_codegen::exchange::order
