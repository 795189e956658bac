#include "qel_exchange/sender_gap_index.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <optional>

#include "qel_exchange/tile_program_schedule.h"
#include "qel_support/assert.h"

namespace qel_exchange {
namespace {

using Rows = Chunked<ScheduledSenderRow>;

constexpr unsigned kBlockShift = Rows::kChunkShift;
constexpr std::uint64_t kBlockRows = std::uint64_t{1} << kBlockShift;
// The gap behind the last row: at least any length asked for.
constexpr std::uint32_t kUnbounded = std::numeric_limits<std::uint32_t>::max();

std::uint64_t block_count(const Rows& rows) { return (rows.len() + kBlockRows - 1) >> kBlockShift; }

std::uint64_t block_end(const Rows& rows, std::uint64_t block) {
  return std::min(rows.len(), (block + 1) << kBlockShift);
}

// The gap behind row to - 1, the last row of a scanned range.
std::uint32_t gap_behind_range(const Rows& rows, const ScheduledSenderRow& last, std::uint64_t to) {
  return to < rows.len() ? rows.get(to).start - last.end : kUnbounded;
}

// The first j in [from, to) whose gap is at least length; [from, to) lies
// in one block, so the view borrows the chunk.
std::optional<std::uint64_t> scan(const Rows& rows, std::uint64_t from, std::uint64_t to,
                                  std::uint32_t length) {
  const ChunkedSlice<ScheduledSenderRow> view = rows.slice(from, to);
  for (std::size_t t = 0; t + 1 < view.len(); ++t) {
    if (view[t + 1].start - view[t].end >= length) return from + t;
  }
  if (gap_behind_range(rows, view[view.len() - 1], to) >= length) return to - 1;
  return std::nullopt;
}

std::uint32_t block_max(const Rows& rows, std::uint64_t block) {
  const std::uint64_t from = block << kBlockShift;
  const std::uint64_t to = block_end(rows, block);
  const ChunkedSlice<ScheduledSenderRow> view = rows.slice(from, to);
  std::uint32_t max = gap_behind_range(rows, view[view.len() - 1], to);
  for (std::size_t t = 0; t + 1 < view.len(); ++t) {
    max = std::max(max, view[t + 1].start - view[t].end);
  }
  return max;
}

}  // namespace

SenderGapIndex::Tree& SenderGapIndex::writable_tree() {
  if (tree_.use_count() != 1) tree_ = std::make_shared<Tree>(*tree_);
  return *tree_;
}

void SenderGapIndex::rebuild(const Rows& rows) {
  const std::uint64_t blocks = block_count(rows);
  leaves_ = std::bit_ceil(static_cast<std::size_t>(blocks));
  tree_ = std::make_shared<Tree>(2 * leaves_, 0u);
  Tree& tree = *tree_;
  for (std::uint64_t b = 0; b < blocks; ++b) tree[leaves_ + b] = block_max(rows, b);
  for (std::size_t k = leaves_ - 1; k >= 1; --k) tree[k] = std::max(tree[2 * k], tree[2 * k + 1]);
}

void SenderGapIndex::row_inserted(const Rows& rows, std::uint64_t index) {
  if (!in_order_) return;
  const std::uint64_t n = rows.len();
  QEL_ASSERT(index < n, "assertion failed: index < self.len");
  // Every insertion passes here, so the neighbours are read without the
  // bounds checks of get.
  const auto at = rows.begin() + static_cast<std::ptrdiff_t>(index);
  const ScheduledSenderRow& row = *at;
  const bool in_order = row.start <= row.end && (index == 0 || at[-1].end <= row.start) &&
                        (index + 1 == n || row.end <= at[1].start);
  if (!in_order) {
    in_order_ = false;
    tree_.reset();
    leaves_ = 0;
    return;
  }
  const std::uint64_t blocks = block_count(rows);
  if (blocks <= 1) return;
  if (!tree_ || blocks > leaves_) {
    rebuild(rows);
    return;
  }
  // The gap behind the row before the new one changed, and every later row
  // moved up one place.
  Tree& tree = writable_tree();
  const std::uint64_t first = (index == 0 ? 0 : index - 1) >> kBlockShift;
  for (std::uint64_t b = first; b < blocks; ++b) tree[leaves_ + b] = block_max(rows, b);
  std::size_t lo = leaves_ + first;
  std::size_t hi = leaves_ + blocks - 1;
  while (lo > 1) {
    lo >>= 1;
    hi >>= 1;
    for (std::size_t k = lo; k <= hi; ++k) tree[k] = std::max(tree[2 * k], tree[2 * k + 1]);
  }
}

std::uint64_t SenderGapIndex::first_gap_at_least(const Rows& rows, std::uint64_t i,
                                                 std::uint32_t length) const {
  QEL_ASSERT(in_order_ && i < rows.len(), "gap query on rows out of order or out of bounds");
  if (length == 0) return i;
  const std::uint64_t block = i >> kBlockShift;
  if (!tree_ || node(leaves_ + block) >= length) {
    if (auto j = scan(rows, i, block_end(rows, block), length)) return *j;
  }
  // Without a tree the rows form one block, whose last row always answers;
  // so does the last block, so a later block holds the answer.
  QEL_ASSERT(tree_ != nullptr, "gap tree present for several blocks");
  std::size_t p = leaves_ + static_cast<std::size_t>(block) + 1;
  for (;;) {
    if (node(p) >= length) break;
    // Climb while p is a right child; then its right neighbour covers the
    // blocks just behind p's.
    while (p & 1) p >>= 1;
    QEL_ASSERT(p != 0, "a later block holds a wide enough gap");
    ++p;
  }
  while (p < leaves_) {
    p *= 2;
    if (node(p) < length) ++p;
  }
  const std::uint64_t found = p - leaves_;
  const auto j = scan(rows, found << kBlockShift, block_end(rows, found), length);
  QEL_ASSERT(j.has_value(), "the block's largest gap is in the block");
  return *j;
}

}  // namespace qel_exchange
