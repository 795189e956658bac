#pragma once

// The stream grouping and the chunk balancing stated directly: streams and
// chunks in node-based maps, and one lazily re-evaluated heap entry per chunk
// whose every re-evaluation reads all of the chunk's ports. Kept as the
// oracle of the differential tests, which the production code must match key
// for key, and as the benchmarks' point of comparison.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "qel_codegen/exchange/order/stream_waves.h"
#include "qel_codegen/exchange/pending_transfer.h"
#include "qel_support/assert.h"

namespace qel_codegen::exchange::order::reference {
namespace literal_detail {

struct StreamKey {
  std::uint16_t source;
  std::optional<std::uint16_t> partner;
  std::vector<std::uint16_t> destinations;

  // Field by field; an absent partner before a present one, destination
  // lists lexicographically.
  friend auto operator<=>(const StreamKey&, const StreamKey&) = default;
};

inline StreamKey stream_key(const PendingTransfer& transfer) {
  return StreamKey{transfer.source, transfer.paired, transfer.destination_tiles()};
}

// Port time units: words, halved for paired items.
inline std::uint64_t duration(const PendingTransfer& transfer) {
  const auto width = static_cast<std::uint32_t>(transfer.width);
  return (transfer.words & width) == 0 ? transfer.words >> width : transfer.words;
}

inline std::size_t send_port(std::uint16_t tile) { return 2 * static_cast<std::size_t>(tile); }
inline std::size_t receive_port(std::uint16_t tile) {
  return 2 * static_cast<std::size_t>(tile) + 1;
}

template <typename Visit>
void for_each_port(const PendingTransfer& transfer, Visit&& visit) {
  visit(send_port(transfer.source));
  if (transfer.paired) visit(send_port(*transfer.paired));
  for (const auto& destination : transfer.destinations) visit(receive_port(destination.first));
}

struct Chunk {
  std::uint64_t ordinal;
  std::vector<std::size_t> members;
  // Its ports: [ports_begin, ports_end) of its wave's port array.
  std::size_t ports_begin;
  std::size_t ports_end;
  std::uint64_t work;
};

struct Port {
  std::uint64_t time = 0;
  std::uint64_t remaining = 0;
};

// A chunk's place in the balancing heap: smallest time first, then most
// remaining work, then ordinal, then position within the wave. The entry
// carries the chunk's port span so that re-evaluating it needs nothing else.
struct ChunkEntry {
  std::uint64_t time;
  std::uint64_t remaining;
  std::uint64_t ordinal;
  std::size_t position;
  std::size_t ports_begin;
  std::size_t ports_end;
};

inline bool served_before(const ChunkEntry& a, const ChunkEntry& b) {
  return std::tie(a.time, b.remaining, a.ordinal, a.position) <
         std::tie(b.time, a.remaining, b.ordinal, b.position);
}

// Binary min-heap that can replace its top in one sift, so that a stale
// entry goes back at the cost of one pass instead of a pop and a push.
class ChunkHeap {
 public:
  void reserve(std::size_t n) { entries_.reserve(n); }
  bool empty() const { return entries_.empty(); }
  const ChunkEntry& top() const { return entries_.front(); }
  void push(const ChunkEntry& entry) {
    std::size_t i = entries_.size();
    entries_.push_back(entry);
    while (i > 0) {
      const std::size_t parent = (i - 1) / 2;
      if (!served_before(entry, entries_[parent])) break;
      entries_[i] = entries_[parent];
      i = parent;
    }
    entries_[i] = entry;
  }
  void pop() {
    const ChunkEntry last = entries_.back();
    entries_.pop_back();
    if (!entries_.empty()) sift_down(last);
  }
  // The top gets a key that is served no earlier than its old one.
  void replace_top(const ChunkEntry& entry) { sift_down(entry); }

 private:
  void sift_down(const ChunkEntry& entry) {
    const std::size_t n = entries_.size();
    std::size_t i = 0;
    while (true) {
      std::size_t child = 2 * i + 1;
      if (child >= n) break;
      if (child + 1 < n && served_before(entries_[child + 1], entries_[child])) ++child;
      if (!served_before(entries_[child], entry)) break;
      entries_[i] = entries_[child];
      i = child;
    }
    entries_[i] = entry;
  }

  std::vector<ChunkEntry> entries_;
};

}  // namespace literal_detail

inline void balance_stream_chunks_literal(std::span<const PendingTransfer> transfers,
                                          StreamWaves& waves) {
  using namespace literal_detail;
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::vector<std::size_t>> chunk_members;
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    chunk_members[{waves.keys[i].wave, waves.keys[i].group}].push_back(i);
  }

  std::size_t port_count = 0;
  for (const auto& transfer : transfers) {
    for_each_port(transfer, [&](std::size_t port) { port_count = std::max(port_count, port + 1); });
  }
  std::vector<Port> ports(port_count);
  for (const auto& transfer : transfers) {
    const auto d = duration(transfer);
    for_each_port(transfer, [&](std::size_t port) { ports[port].remaining += d; });
  }

  // Per wave its chunks in ordinal order; the ports of all chunks of a wave
  // lie in one array so that re-evaluating a chunk touches one short run of
  // memory.
  struct WaveChunks {
    std::vector<Chunk> chunks;
    std::vector<std::uint32_t> ports;
  };
  std::map<std::uint64_t, WaveChunks> chunks_of_wave;
  for (auto& [wave_and_ordinal, members] : chunk_members) {
    std::sort(members.begin(), members.end(), [&](std::size_t a, std::size_t b) {
      return waves.keys[a].position < waves.keys[b].position;
    });
    auto& wave = chunks_of_wave[wave_and_ordinal.first];
    Chunk chunk{wave_and_ordinal.second, std::move(members), wave.ports.size(), 0, 0};
    for_each_port(transfers[chunk.members.front()], [&](std::size_t port) {
      wave.ports.push_back(static_cast<std::uint32_t>(port));
    });
    chunk.ports_end = wave.ports.size();
    for (const auto i : chunk.members) chunk.work += duration(transfers[i]);
    wave.chunks.push_back(std::move(chunk));
  }

  for (auto& [wave, wave_chunks] : chunks_of_wave) {
    const auto& chunks = wave_chunks.chunks;
    const auto& chunk_ports = wave_chunks.ports;
    const auto current = [&](const ChunkEntry& entry) {
      ChunkEntry now = entry;
      now.time = 0;
      now.remaining = 0;
      for (std::size_t k = entry.ports_begin; k < entry.ports_end; ++k) {
        const Port& port = ports[chunk_ports[k]];
        now.time = std::max(now.time, port.time);
        now.remaining = std::max(now.remaining, port.remaining);
      }
      return now;
    };
    ChunkHeap heap;
    heap.reserve(chunks.size());
    for (std::size_t position = 0; position < chunks.size(); ++position) {
      const Chunk& chunk = chunks[position];
      heap.push(
          current(ChunkEntry{0, 0, chunk.ordinal, position, chunk.ports_begin, chunk.ports_end}));
    }
    std::uint64_t sequence = 0;
    while (!heap.empty()) {
      const ChunkEntry popped = heap.top();
      const ChunkEntry now = current(popped);
      // Entries go stale when another chunk advanced a shared port; the
      // chunk goes back with its current key, which only ever moves later.
      if (now.time != popped.time || now.remaining != popped.remaining) {
        heap.replace_top(now);
        continue;
      }
      heap.pop();
      const Chunk& chunk = chunks[popped.position];
      for (const auto member : chunk.members) {
        auto& key = waves.keys[member];
        key = StreamOrderKey{wave, 0, sequence, key.position};
      }
      for (std::size_t k = chunk.ports_begin; k < chunk.ports_end; ++k) {
        Port& port = ports[chunk_ports[k]];
        port.time = popped.time + chunk.work;
        port.remaining -= chunk.work;
      }
      ++sequence;
    }
  }
}

inline StreamWaves stream_wave_order_literal(std::span<const PendingTransfer> transfers,
                                             std::uint32_t wave_size) {
  using namespace literal_detail;
  std::map<StreamKey, std::vector<std::size_t>> streams;
  for (std::size_t i = 0; i < transfers.size(); ++i) streams[stream_key(transfers[i])].push_back(i);

  StreamWaves waves;
  waves.keys.resize(transfers.size());
  waves.stream_of.resize(transfers.size());
  waves.streams.reserve(streams.size());
  std::uint64_t ordinal = 0;
  for (auto& [key, members] : streams) {
    const auto sort_key = [&](std::size_t i) {
      const auto& t = transfers[i];
      QEL_ASSERT(!t.destinations.empty() && !t.source_addresses.empty(),
                 "pending transfer has a destination and a source address");
      return std::tuple(t.destinations.front().second, t.source_addresses.front(), i);
    };
    std::sort(members.begin(), members.end(),
              [&](std::size_t a, std::size_t b) { return sort_key(a) < sort_key(b); });
    std::uint64_t total = 0;
    for (const auto i : members) total += transfers[i].words;
    std::uint64_t running = 0;
    for (std::size_t p = 0; p < members.size(); ++p) {
      const auto i = members[p];
      waves.keys[i] = StreamOrderKey{running / wave_size, total, ordinal, p};
      waves.stream_of[i] = static_cast<std::size_t>(ordinal);
      running += transfers[i].words;
    }
    waves.streams.push_back(std::move(members));
    ++ordinal;
  }
  return waves;
}

}  // namespace qel_codegen::exchange::order::reference
