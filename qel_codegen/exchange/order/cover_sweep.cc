#include "qel_codegen/exchange/order/cover_sweep.h"

#include <algorithm>
#include <array>
#include <bit>
#include <iterator>
#include <numeric>
#include <tuple>
#include <utility>

#include "qel_support/assert.h"

namespace qel_codegen::exchange::order {
namespace {

// Renumbering pays only while enough chunks are left.
constexpr std::size_t kRenumberFrom = 64;
// One incidence in 48 of all chunk-port pairs: multicasts to 8, 32 or 184
// random tiles fill about one in 35, while chunks sent to groups of 16 tiles
// over the whole machine fill one in 140.
constexpr std::size_t kDensityFrom = 48;

}  // namespace

bool CoverSweep::suits(std::size_t chunks, std::size_t ports, std::size_t incidences) {
  return kDensityFrom * incidences >= ports * chunks;
}

void CoverSweep::start(std::vector<ChunkPorts> chunks,
                       std::span<const std::uint32_t> incidence_port,
                       std::span<const PortClock> ports) {
  chunks_ = std::move(chunks);
  incidence_port_ = incidence_port;
  ids_.resize(chunks_.size());
  std::iota(ids_.begin(), ids_.end(), std::uint32_t{0});
  slot_.assign(chunks_.size(), 0);
  number(ports.size());
  levels_.clear();
  time_of_.resize(ports.size());
  place_.resize(ports.size());
  for (std::size_t q = 0; q < ports.size(); ++q) {
    auto& level = levels_[ports[q].time];
    time_of_[q] = ports[q].time;
    place_[q] = static_cast<std::uint32_t>(level.size());
    level.push_back(static_cast<std::uint32_t>(q));
  }
  leaves_ = std::bit_ceil(std::max<std::size_t>(ports.size(), 1));
  most_.assign(2 * leaves_, 0);
  for (std::size_t q = 0; q < ports.size(); ++q) most_[leaves_ + q] = ports[q].remaining;
  for (std::size_t v = leaves_ - 1; v > 0; --v) most_[v] = std::max(most_[2 * v], most_[2 * v + 1]);
}

std::optional<std::uint32_t> CoverSweep::next() {
  if (left_ == 0) return std::nullopt;
  if (smallest_kept_) return ids_[most_remaining()];
  alive_.clear();
  for (std::size_t w = 0; w < words_; ++w) {
    set_[w] = unplaced_[w];
    if (set_[w] != 0) alive_.push_back(static_cast<std::uint32_t>(w));
  }
  for (auto level = levels_.rbegin();; ++level) {
    // Each chunk has a port, so the set is empty once every port is taken.
    QEL_ASSERT(level != levels_.rend(), "a chunk without ports in the cover sweep");
    if (!thin_out(level->second)) {
      smallest_kept_ = true;
      smallest_time_ = level->first;
      return ids_[most_remaining()];
    }
  }
}

void CoverSweep::placed(std::uint32_t c, std::span<const PortClock> ports) {
  const std::uint32_t slot = slot_[c];
  unplaced_[slot / 64] &= ~(std::uint64_t{1} << (slot % 64));
  set_[slot / 64] &= ~(std::uint64_t{1} << (slot % 64));
  --left_;
  if (smallest_kept_) reading_.clear();
  // A chunk lists each of its ports once.
  for (std::uint32_t k = chunks_[c].begin; k < chunks_[c].end; ++k) {
    const std::uint32_t q = incidence_port_[k];
    // Chunks of the smallest time that use a port now later than it are
    // later themselves.
    if (smallest_kept_ && ports[q].time != smallest_time_) reading_.push_back(q);
    move_to_level(q, ports[q].time);
    std::size_t v = leaves_ + q;
    most_[v] = ports[q].remaining;
    for (v /= 2; v > 0; v /= 2) most_[v] = std::max(most_[2 * v], most_[2 * v + 1]);
  }
  // Every other chunk is already later than the smallest time, and times
  // only grow: those of the smallest time left unmoved still have the
  // smallest time of all.
  if (smallest_kept_) {
    take(reading_, false);
    smallest_kept_ = drop_taken();
  }
  // Placed chunks still cost their bits in every pass; once they are a
  // quarter of those numbered, the others are numbered afresh, in the same
  // order. Numbering costs the chunks' ports once, a pass costs the words
  // of the ports read: renumbering at a half left passes a fifth longer on
  // average, at an eighth the numbering starts to show.
  if (left_ >= kRenumberFrom && 4 * left_ <= 3 * ids_.size()) {
    std::erase_if(ids_, [this](std::uint32_t id) {
      const std::uint32_t s = slot_[id];
      return (unplaced_[s / 64] >> (s % 64) & 1) == 0;
    });
    number(time_of_.size());
  }
}

// Numbers the chunks of ids_ (none placed) by their place there and builds
// each port's chunks over those numbers.
void CoverSweep::number(std::size_t port_count) {
  const std::size_t n = ids_.size();
  words_ = (n + 63) / 64;
  left_ = n;
  unplaced_.assign(words_, 0);
  for (std::size_t s = 0; s < n; ++s) {
    slot_[ids_[s]] = static_cast<std::uint32_t>(s);
    unplaced_[s / 64] |= std::uint64_t{1} << (s % 64);
  }
  std::vector<std::uint32_t> degree(port_count, 0);
  for (const auto id : ids_) {
    for (std::uint32_t k = chunks_[id].begin; k < chunks_[id].end; ++k)
      ++degree[incidence_port_[k]];
  }
  row_.assign(port_count, kNone);
  list_begin_.assign(port_count + 1, 0);
  std::size_t dense = 0;
  for (std::size_t q = 0; q < port_count; ++q) {
    if (is_dense(degree[q])) row_[q] = static_cast<std::uint32_t>(dense++);
    list_begin_[q + 1] = list_begin_[q] + (is_dense(degree[q]) ? 0 : degree[q]);
  }
  rows_.assign(dense * words_, 0);
  list_.assign(list_begin_[port_count], 0);
  std::vector<std::uint32_t> fill(list_begin_.begin(), list_begin_.end() - 1);
  for (std::size_t s = 0; s < n; ++s) {
    const ChunkPorts& chunk = chunks_[ids_[s]];
    for (std::uint32_t k = chunk.begin; k < chunk.end; ++k) {
      const std::uint32_t q = incidence_port_[k];
      if (row_[q] != kNone) {
        rows_[row_[q] * words_ + s / 64] |= std::uint64_t{1} << (s % 64);
      } else {
        list_[fill[q]++] = static_cast<std::uint32_t>(s);
      }
    }
  }
  smallest_kept_ = false;
  set_.assign(words_, 0);
  taken_.assign(words_, 0);
  no_chunk_.assign(words_, 0);
}

// A port keeps its chunks as bits when a pass over the bits costs no more
// than a pass over its list would, counting a word as two list entries.
bool CoverSweep::is_dense(std::uint32_t degree) const { return 2 * std::size_t{degree} >= words_; }

// Moves port q from its time's level to that of `time`; a level left empty
// goes.
void CoverSweep::move_to_level(std::uint32_t q, std::uint64_t time) {
  if (time == time_of_[q]) return;
  const auto old = levels_.find(time_of_[q]);
  std::vector<std::uint32_t>& from = old->second;
  const std::uint32_t last = from.back();
  from[place_[q]] = last;
  place_[last] = place_[q];
  from.pop_back();
  if (from.empty()) levels_.erase(old);
  auto& to = levels_[time];
  time_of_[q] = time;
  place_[q] = static_cast<std::uint32_t>(to.size());
  to.push_back(q);
}

// Removes from the set the chunks that use the ports of one time, unless
// that empties it; false, with the set unchanged, when it would.
bool CoverSweep::thin_out(std::span<const std::uint32_t> level) {
  // While nearly every word still holds chunks, a pass over all of them
  // in order is cheaper than one through the list, and the marks outside
  // the list are cleared with the rest.
  const bool whole = 8 * alive_.size() >= 7 * words_;
  take(level, whole);
  if (whole) {
    for (std::size_t w = 0; w < words_; ++w) taken_[w] &= set_[w];
  }
  bool any = false;
  for (const auto w : alive_) {
    if ((set_[w] & ~taken_[w]) != 0) {
      any = true;
      break;
    }
  }
  if (!any) {
    for (const auto w : alive_) taken_[w] = 0;
    return false;
  }
  drop_taken();
  return true;
}

// Removes the chunks marked as taken from the set and clears the marks;
// words left empty leave alive_. False when the set is then empty.
bool CoverSweep::drop_taken() {
  std::size_t out = 0;
  for (const auto w : alive_) {
    set_[w] &= ~taken_[w];
    taken_[w] = 0;
    if (set_[w] != 0) alive_[out++] = w;
  }
  alive_.resize(out);
  return out != 0;
}

// The smallest chunk of the set among those using a port with the most
// remaining work of all ports that chunks of the set use. The ports come in
// order of remaining work, most first, from the tree of maxima: a node is
// opened when it has the most of those waiting, so each port read costs a
// few steps of a small heap, and the first ports read are nearly always
// used by a chunk of the set.
std::uint32_t CoverSweep::most_remaining() {
  const auto less = [](const Ranked& a, const Ranked& b) { return a.value < b.value; };
  open_.assign(1, Ranked{most_[1], 1});
  reading_.clear();
  std::optional<std::uint64_t> current;
  for (;;) {
    const bool more = !open_.empty();
    if (!more || (current && open_.front().value != *current)) {
      // Every port with the current remaining work is read.
      take(reading_, false);
      reading_.clear();
      std::uint32_t chosen = kNone;
      for (const auto w : alive_) {
        const std::uint64_t hit = set_[w] & taken_[w];
        taken_[w] = 0;
        if (hit != 0 && chosen == kNone) {
          chosen = static_cast<std::uint32_t>(64 * w) +
                   static_cast<std::uint32_t>(std::countr_zero(hit));
        }
      }
      if (chosen != kNone) return chosen;
      QEL_ASSERT(more, "a chunk without ports in the cover sweep");
    }
    std::pop_heap(open_.begin(), open_.end(), less);
    const Ranked top = open_.back();
    open_.pop_back();
    current = top.value;
    if (top.port >= leaves_) {
      const std::size_t q = top.port - leaves_;
      if (q < time_of_.size()) reading_.push_back(static_cast<std::uint32_t>(q));
      continue;
    }
    for (const std::uint32_t child : {2 * top.port, 2 * top.port + 1}) {
      open_.push_back(Ranked{most_[child], child});
      std::push_heap(open_.begin(), open_.end(), less);
    }
  }
}

// Marks the chunks of the set that use any of `ports` as taken; with
// `whole`, rows are taken over every word, marks outside the set included.
void CoverSweep::take(std::span<const std::uint32_t> ports, bool whole) {
  // Rows go four at a time, so that a mark is read and written once per
  // four rows: the passes are bound by those stores. A group short of four
  // is filled up with the row of no chunk.
  std::uint64_t* const taken = taken_.data();
  const std::size_t words = words_;
  std::array<const std::uint64_t*, 4> group{};
  std::size_t grouped = 0;
  const auto take_group = [&] {
    std::fill(group.begin() + static_cast<std::ptrdiff_t>(grouped), group.end(), no_chunk_.data());
    const auto [a, b, c, d] = group;
    if (whole) {
      for (std::size_t w = 0; w < words; ++w) taken[w] |= a[w] | b[w] | c[w] | d[w];
    } else {
      for (const auto w : alive_) taken[w] |= a[w] | b[w] | c[w] | d[w];
    }
    grouped = 0;
  };
  for (const auto q : ports) {
    if (row_[q] != kNone) {
      group[grouped++] = rows_.data() + std::size_t{row_[q]} * words;
      if (grouped == group.size()) take_group();
      continue;
    }
    for (std::uint32_t k = list_begin_[q]; k < list_begin_[q + 1]; ++k) {
      const std::uint32_t s = list_[k];
      taken[s / 64] |= set_[s / 64] & (std::uint64_t{1} << (s % 64));
    }
  }
  if (grouped != 0) take_group();
}

}  // namespace qel_codegen::exchange::order
