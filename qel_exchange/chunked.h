#pragma once

// Ordered list stored in shared, fixed-size chunks. Copies share every chunk
// and a write copies only the chunks it touches, so the encoder can keep many
// slightly different copies of a tile schedule or an encoded program cheaply.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "qel_support/assert.h"

namespace qel_exchange {

template <typename T>
class ChunkedSlice;

template <typename T>
class Chunked {
 public:
  // Most of a run's lists are short (a phase gives most of its tiles a few
  // rows and events), and each holds at least one whole chunk, so the
  // capacity is most of what a run holds whatever its size: 64 elements
  // take half the memory of 128, and fewer instructions on every measured
  // phase, as a copy on write moves less.
  static constexpr std::size_t kChunkCapacity = 64;
  static constexpr unsigned kChunkShift = 6;
  static constexpr std::uint64_t kChunkMask = kChunkCapacity - 1;

 private:
  // Inline storage for exactly kChunkCapacity elements: a chunk never
  // reallocates while it fills, and one allocation holds both the count and
  // the elements.
  class Chunk {
   public:
    Chunk() = default;
    Chunk(const Chunk& other) {
      if constexpr (std::is_trivially_copyable_v<T>) {
        // A staged write copies whole chunks of plain records; one block
        // copy of the filled part is much cheaper than element by element.
        if (other.size_ != 0) std::memcpy(storage_, other.storage_, other.size_ * sizeof(T));
        size_ = other.size_;
      } else {
        for (std::size_t i = 0; i < other.size_; ++i) {
          ::new (slot(i)) T(other[i]);
          size_ = i + 1;
        }
      }
    }
    Chunk& operator=(const Chunk&) = delete;
    ~Chunk() { clear_from(0); }

    std::size_t size() const { return size_; }
    bool full() const { return size_ == kChunkCapacity; }
    T& operator[](std::size_t i) { return *std::launder(reinterpret_cast<T*>(slot(i))); }
    const T& operator[](std::size_t i) const {
      return *std::launder(reinterpret_cast<const T*>(slot(i)));
    }
    const T* data() const { return size_ == 0 ? nullptr : &(*this)[0]; }

    void push_back(T value) {
      ::new (slot(size_)) T(std::move(value));
      ++size_;
    }
    T pop_back() {
      T value = std::move((*this)[size_ - 1]);
      (*this)[size_ - 1].~T();
      --size_;
      return value;
    }
    // Requires room for one more element.
    void insert(std::size_t pos, T value) {
      if (pos == size_) {
        push_back(std::move(value));
        return;
      }
      if constexpr (std::is_trivially_copyable_v<T>) {
        std::memmove(slot(pos + 1), slot(pos), (size_ - pos) * sizeof(T));
        ::new (slot(pos)) T(std::move(value));
        ++size_;
        return;
      }
      ::new (slot(size_)) T(std::move((*this)[size_ - 1]));
      for (std::size_t i = size_ - 1; i > pos; --i) (*this)[i] = std::move((*this)[i - 1]);
      (*this)[pos] = std::move(value);
      ++size_;
    }
    T erase(std::size_t pos) {
      T value = std::move((*this)[pos]);
      if constexpr (std::is_trivially_copyable_v<T>) {
        std::memmove(slot(pos), slot(pos + 1), (size_ - pos - 1) * sizeof(T));
        --size_;
        return value;
      }
      for (std::size_t i = pos; i + 1 < size_; ++i) (*this)[i] = std::move((*this)[i + 1]);
      (*this)[size_ - 1].~T();
      --size_;
      return value;
    }
    void clear_from(std::size_t n) {
      if constexpr (std::is_trivially_destructible_v<T>) {
        if (size_ > n) size_ = n;
        return;
      }
      while (size_ > n) {
        (*this)[size_ - 1].~T();
        --size_;
      }
    }

   private:
    void* slot(std::size_t i) { return storage_ + i * sizeof(T); }
    const void* slot(std::size_t i) const { return storage_ + i * sizeof(T); }

    std::size_t size_ = 0;
    alignas(T) unsigned char storage_[kChunkCapacity * sizeof(T)];
  };

  using ChunkRef = std::shared_ptr<Chunk>;

 public:
  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = const T*;
    using reference = const T&;

    const_iterator() = default;
    const_iterator(const Chunked* list, std::uint64_t index) : list_(list), index_(index) {}

    reference operator*() const { return list_->unchecked(index_); }
    pointer operator->() const { return &list_->unchecked(index_); }
    reference operator[](difference_type n) const {
      return list_->unchecked(static_cast<std::uint64_t>(static_cast<difference_type>(index_) + n));
    }
    const_iterator& operator++() {
      ++index_;
      return *this;
    }
    const_iterator operator++(int) {
      auto copy = *this;
      ++index_;
      return copy;
    }
    const_iterator& operator--() {
      --index_;
      return *this;
    }
    const_iterator operator--(int) {
      auto copy = *this;
      --index_;
      return copy;
    }
    const_iterator& operator+=(difference_type n) {
      index_ = static_cast<std::uint64_t>(static_cast<difference_type>(index_) + n);
      return *this;
    }
    const_iterator& operator-=(difference_type n) { return *this += -n; }
    friend const_iterator operator+(const_iterator it, difference_type n) { return it += n; }
    friend const_iterator operator+(difference_type n, const_iterator it) { return it += n; }
    friend const_iterator operator-(const_iterator it, difference_type n) { return it -= n; }
    friend difference_type operator-(const const_iterator& a, const const_iterator& b) {
      return static_cast<difference_type>(a.index_) - static_cast<difference_type>(b.index_);
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.index_ == b.index_;
    }
    friend auto operator<=>(const const_iterator& a, const const_iterator& b) {
      return a.index_ <=> b.index_;
    }
    std::uint64_t index() const { return index_; }

   private:
    const Chunked* list_ = nullptr;
    std::uint64_t index_ = 0;
  };
  using iterator = const_iterator;

  // The elements start to end - 1, each read through get.
  class Range {
   public:
    Range(const Chunked* list, std::uint64_t start, std::uint64_t end)
        : list_(list), start_(start), end_(end) {}
    const_iterator begin() const { return const_iterator(list_, start_); }
    const_iterator end() const { return const_iterator(list_, end_); }
    std::uint64_t len() const { return end_ - start_; }

   private:
    const Chunked* list_;
    std::uint64_t start_;
    std::uint64_t end_;
  };

  Chunked() = default;
  Chunked(const Chunked& other)
      : flat_(other.flat_),
        blocks_(other.blocks_ ? std::make_unique<Blocks>(*other.blocks_) : nullptr),
        len_(other.len_) {}
  Chunked(Chunked&&) noexcept = default;
  Chunked& operator=(const Chunked& other) {
    if (this != &other) *this = Chunked(other);
    return *this;
  }
  Chunked& operator=(Chunked&&) noexcept = default;

  std::uint64_t len() const { return len_; }
  bool is_empty() const { return len_ == 0; }

  const T& get(std::uint64_t index) const {
    if (index >= len_) [[unlikely]] {
      ::qel_support::assertion_failed("index out of bounds: the len is " + std::to_string(len_) +
                                      " but the index is " + std::to_string(index));
    }
    return unchecked(index);
  }

  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, len_); }

  // The elements in index order as one span per chunk, for bulk reads.
  template <typename Visitor>
  void for_each_chunk(Visitor&& visit) const {
    for (std::size_t k = 0, n = chunk_count(); k < n; ++k) {
      const Chunk& c = chunk(k);
      visit(std::span<const T>(&c[0], c.size()));
    }
  }

  Range range(std::uint64_t start, std::uint64_t end) const {
    QEL_ASSERT(start <= end && end <= len_,
               "assertion failed: range.start <= range.end && range.end <= self.len");
    return Range(this, start, end);
  }

  // A read view of start to end - 1: borrows one chunk's storage when the
  // whole range lies in it, else owns a copy. A borrowed view is valid until
  // this list is next changed or dropped.
  ChunkedSlice<T> slice(std::uint64_t start, std::uint64_t end) const;

  // First index at which the predicate fails, for a predicate that holds on a
  // prefix of the list; len() when it never fails.
  template <typename Predicate>
  std::uint64_t partition_point(Predicate&& predicate) const {
    return bisect(0, len_, predicate);
  }

  // The index partition_point gives, found by galloping back from the end
  // and then bisecting: logarithmic in the distance from the end, which is
  // short for the cycles that a growing schedule is asked about.
  template <typename Predicate>
  std::uint64_t partition_point_from_end(Predicate&& predicate) const {
    return partition_point_before(len_, predicate);
  }

  // The partition point of the first `end` elements (end <= len()), found
  // by galloping back from `end` and then bisecting: logarithmic in the
  // distance from `end`.
  template <typename Predicate>
  std::uint64_t partition_point_before(std::uint64_t end, Predicate&& predicate) const {
    QEL_ASSERT(end <= len_, "assertion failed: end <= self.len");
    std::uint64_t lo = 0;
    std::uint64_t hi = end;
    // The predicate fails at hi (or hi is len) and holds before lo.
    for (std::uint64_t step = 1; lo < hi; step <<= 1) {
      const std::uint64_t probe = hi - std::min(step, hi);
      if (predicate(unchecked(probe))) {
        lo = probe + 1;
        break;
      }
      hi = probe;
    }
    return bisect(lo, hi, predicate);
  }

  // max(from, partition_point(predicate)) for from <= len(), found by
  // galloping forward from `from` and then bisecting: logarithmic in the
  // distance from `from`.
  template <typename Predicate>
  std::uint64_t partition_point_at_least(std::uint64_t from, Predicate&& predicate) const {
    QEL_ASSERT(from <= len_, "assertion failed: from <= self.len");
    std::uint64_t lo = from;
    std::uint64_t hi = len_;
    // The predicate fails at hi (or hi is len) and, unless it already
    // failed at from, holds before lo.
    for (std::uint64_t step = 1; lo < hi; step <<= 1) {
      const std::uint64_t probe = lo + std::min(step, hi - lo) - 1;
      if (!predicate(unchecked(probe))) {
        hi = probe;
        break;
      }
      lo = probe + 1;
    }
    return bisect(lo, hi, predicate);
  }

  void push(T value) {
    if ((len_ & kChunkMask) == 0) append_chunk();
    writable(chunk_count() - 1).push_back(std::move(value));
    ++len_;
  }

  void extend_pair(T first, T second) {
    push(std::move(first));
    push(std::move(second));
  }

  void insert(std::uint64_t index, T value) {
    QEL_ASSERT(index <= len_, "assertion failed: index <= self.len");
    if (index == len_) {
      push(std::move(value));
      return;
    }
    std::size_t k = static_cast<std::size_t>(index >> kChunkShift);
    std::size_t pos = static_cast<std::size_t>(index & kChunkMask);
    T carry = std::move(value);
    // A full chunk passes its last element on to the next chunk, one element
    // crossing each boundary, until a chunk has room.
    for (;;) {
      if (k == chunk_count()) append_chunk();
      Chunk& chunk = writable(k);
      if (!chunk.full()) {
        chunk.insert(pos, std::move(carry));
        break;
      }
      T overflow = chunk.pop_back();
      chunk.insert(pos, std::move(carry));
      carry = std::move(overflow);
      ++k;
      pos = 0;
    }
    ++len_;
  }

  void remove(std::uint64_t index) {
    QEL_ASSERT(index < len_, "assertion failed: index < self.len");
    const std::size_t k = static_cast<std::size_t>(index >> kChunkShift);
    writable(k).erase(static_cast<std::size_t>(index & kChunkMask));
    for (std::size_t j = k + 1, n = chunk_count(); j < n; ++j) {
      T moved = writable(j).erase(0);
      writable(j - 1).push_back(std::move(moved));
    }
    --len_;
    if ((len_ & kChunkMask) == 0) drop_chunks_from(chunk_count() - 1);
  }

  void truncate(std::uint64_t n) {
    QEL_ASSERT(n <= len_, "assertion failed: len <= self.len");
    const std::size_t keep = static_cast<std::size_t>((n + kChunkMask) >> kChunkShift);
    if (chunk_count() >= keep) drop_chunks_from(keep);
    const std::size_t tail = static_cast<std::size_t>(n & kChunkMask);
    if (tail != 0) writable(keep - 1).clear_from(tail);
    len_ = n;
  }

  // Inspection of the chunk layout (tests and diagnostics).
  std::size_t chunk_count() const { return blocks_ ? blocks_->chunk_count : flat_.size(); }
  std::size_t chunk_len(std::size_t k) const { return chunk(k).size(); }
  // Identity of chunk k's storage: equal for two lists exactly when they share
  // that chunk.
  const void* chunk_identity(std::size_t k) const { return &chunk(k); }
  // Whether the chunk references are held in blocks (see below).
  bool uses_blocks() const { return blocks_ != nullptr; }

 private:
  friend class ChunkedSlice<T>;

  // Lower-bound bisection on [lo, hi) for a predicate that holds before lo
  // and fails at hi.
  template <typename Predicate>
  std::uint64_t bisect(std::uint64_t lo, std::uint64_t hi, Predicate& predicate) const {
    while (lo < hi) {
      const std::uint64_t mid = lo + (hi - lo) / 2;
      if (predicate(unchecked(mid))) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return lo;
  }

  // A short list keeps one flat vector of chunk references, which a copy
  // takes one by one. A long list keeps them in shared blocks of
  // kBlockChunks, copied on their first write like the chunks, so that a
  // copy takes one reference per block and a write copies only the blocks
  // it touches. Short lists stay flat because a block would cost every copy
  // of them one more allocation on its first write. A list switches to
  // blocks once it has more than kFlatChunks chunks and back once it has at
  // most half as many; the elements and their chunks are the same either
  // way.
  static constexpr std::size_t kFlatChunks = 64;
  static constexpr unsigned kBlockShift = 5;
  static constexpr std::size_t kBlockChunks = std::size_t{1} << kBlockShift;
  static constexpr std::size_t kBlockMask = kBlockChunks - 1;
  // References to chunks kBlockChunks * b to kBlockChunks * (b + 1) - 1 of
  // the list; those at or past its chunk count are empty.
  struct Block {
    std::array<ChunkRef, kBlockChunks> chunks;
  };
  using BlockRef = std::shared_ptr<Block>;

  const Chunk& chunk(std::size_t k) const {
    if (!blocks_) return *flat_[k];
    return *blocks_->refs[k >> kBlockShift]->chunks[k & kBlockMask];
  }

  const T& unchecked(std::uint64_t index) const {
    return chunk(static_cast<std::size_t>(
        index >> kChunkShift))[static_cast<std::size_t>(index & kChunkMask)];
  }

  Block& writable_block(std::size_t b) {
    BlockRef& ref = blocks_->refs[b];
    if (ref.use_count() != 1) ref = std::make_shared<Block>(*ref);
    return *ref;
  }

  // Takes chunk k for writing: a chunk (or block) that other lists still
  // refer to is copied first, so no other list sees the change.
  Chunk& writable(std::size_t k) {
    ChunkRef& ref = !blocks_ ? flat_[k] : writable_block(k >> kBlockShift).chunks[k & kBlockMask];
    if (ref.use_count() != 1) ref = std::make_shared<Chunk>(*ref);
    return *ref;
  }

  // A new, empty chunk at the end.
  void append_chunk() {
    if (!blocks_) {
      if (flat_.size() < kFlatChunks) {
        flat_.push_back(std::make_shared<Chunk>());
        return;
      }
      auto blocks = std::make_unique<Blocks>();
      for (std::size_t k = 0; k < flat_.size(); ++k) {
        if ((k & kBlockMask) == 0) blocks->refs.push_back(std::make_shared<Block>());
        blocks->refs.back()->chunks[k & kBlockMask] = std::move(flat_[k]);
      }
      blocks->chunk_count = flat_.size();
      std::vector<ChunkRef>().swap(flat_);
      blocks_ = std::move(blocks);
    }
    const std::size_t n = blocks_->chunk_count;
    if ((n & kBlockMask) == 0) blocks_->refs.push_back(std::make_shared<Block>());
    writable_block(n >> kBlockShift).chunks[n & kBlockMask] = std::make_shared<Chunk>();
    blocks_->chunk_count = n + 1;
  }

  // Releases chunks k to the last.
  void drop_chunks_from(std::size_t k) {
    if (k >= chunk_count()) return;
    if (!blocks_) {
      flat_.resize(k);
      return;
    }
    if (k <= kFlatChunks / 2) {
      flat_.reserve(k);
      for (std::size_t j = 0; j < k; ++j) {
        flat_.push_back(blocks_->refs[j >> kBlockShift]->chunks[j & kBlockMask]);
      }
      blocks_.reset();
      return;
    }
    const std::size_t keep_blocks = (k + kBlockMask) >> kBlockShift;
    blocks_->refs.resize(keep_blocks);
    if ((k & kBlockMask) != 0) {
      Block& last = writable_block(keep_blocks - 1);
      for (std::size_t j = k & kBlockMask; j < kBlockChunks; ++j) last.chunks[j].reset();
    }
    blocks_->chunk_count = k;
  }

  // Every chunk reference of a blocked list; held through a pointer so
  // that the many short lists pay one word for it.
  struct Blocks {
    std::vector<BlockRef> refs;
    std::size_t chunk_count = 0;
  };

  std::vector<ChunkRef> flat_;      // while blocks_ is null
  std::unique_ptr<Blocks> blocks_;  // null, or every chunk reference
  std::uint64_t len_ = 0;
};

// Read view returned by Chunked::slice. Callers read both kinds alike.
template <typename T>
class ChunkedSlice {
 public:
  std::size_t len() const { return view().size(); }
  bool is_empty() const { return len() == 0; }
  const T& operator[](std::size_t i) const { return view()[i]; }
  const T* begin() const { return view().data(); }
  const T* end() const { return view().data() + view().size(); }
  std::span<const T> view() const { return owned_ ? std::span<const T>(storage_) : borrowed_; }
  // True when the view refers to a chunk of the list instead of a copy.
  bool is_borrowed() const { return !owned_ && !borrowed_.empty(); }

 private:
  friend class Chunked<T>;
  ChunkedSlice() = default;

  std::span<const T> borrowed_;
  std::vector<T> storage_;
  bool owned_ = false;
};

template <typename T>
ChunkedSlice<T> Chunked<T>::slice(std::uint64_t start, std::uint64_t end) const {
  QEL_ASSERT(start <= end && end <= len_,
             "assertion failed: range.start <= range.end && range.end <= self.len");
  ChunkedSlice<T> result;
  if (start == end) return result;
  const std::uint64_t first = start >> kChunkShift;
  if (first == ((end - 1) >> kChunkShift)) {
    const Chunk& chunk = this->chunk(static_cast<std::size_t>(first));
    result.borrowed_ = std::span<const T>(&chunk[static_cast<std::size_t>(start & kChunkMask)],
                                          static_cast<std::size_t>(end - start));
    return result;
  }
  result.owned_ = true;
  result.storage_.reserve(static_cast<std::size_t>(end - start));
  for (const T& value : range(start, end)) result.storage_.push_back(value);
  return result;
}

}  // namespace qel_exchange
