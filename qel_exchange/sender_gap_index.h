#pragma once

// An index over the free gaps between a tile's consecutive sender rows, so
// that the placement search can step over a run of rows that leave no room
// for a send in one bisection instead of one row at a time.

#include <cstdint>
#include <memory>
#include <vector>

#include "qel_exchange/chunked.h"

namespace qel_exchange {

struct ScheduledSenderRow;

// The gap behind row j is rows[j + 1].start - rows[j].end; the last row has
// an unbounded one. The index keeps, for every chunk of the row list, the
// largest gap behind a row of that chunk, in a maximum tree over the chunks
// (absent while the rows fit one chunk). The tree is shared between copies
// and copied on its first write, like the chunks of the list.
//
// The gaps mean something only while the rows are in order: each starts no
// later than it ends and ends no later than the next one starts. The rows
// the builder places always are; once an insertion breaks the order the
// index stops answering for good.
class SenderGapIndex {
 public:
  SenderGapIndex() = default;

  // Whether the rows are in order, so that `first_gap_at_least` answers.
  bool in_order() const { return in_order_; }

  // Brings the index up to date after rows.insert(index, row).
  void row_inserted(const Chunked<ScheduledSenderRow>& rows, std::uint64_t index);

  // The first j >= i whose gap is at least `length` (the last row when no
  // other is). Requires in_order() and i < rows.len().
  std::uint64_t first_gap_at_least(const Chunked<ScheduledSenderRow>& rows, std::uint64_t i,
                                   std::uint32_t length) const;

 private:
  using Tree = std::vector<std::uint32_t>;

  // Node k (from 1) is the maximum of nodes 2k and 2k + 1; leaf c is node
  // leaves_ + c.
  std::uint32_t node(std::size_t k) const { return (*tree_)[k]; }
  Tree& writable_tree();
  void rebuild(const Chunked<ScheduledSenderRow>& rows);

  std::shared_ptr<Tree> tree_;
  std::size_t leaves_ = 0;  // a power of two, at least the chunk count
  bool in_order_ = true;
};

}  // namespace qel_exchange
