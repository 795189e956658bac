#pragma once

// Ordered list stored in shared, fixed-size chunks. Copies share every chunk
// and a write copies only the chunks it touches, so the encoder can keep many
// slightly different copies of a tile schedule or an encoded program cheaply.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <new>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "qel_exchange/block_cache.h"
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
  // reallocates while it fills, and one allocation holds the reference
  // count, the element count and the elements.
  class Chunk {
   public:
    Chunk() = default;
    // A copy of the first n elements of other (all of them when it holds
    // fewer).
    Chunk(const Chunk& other, std::size_t n) {
      const auto count = static_cast<std::uint32_t>(std::min<std::size_t>(n, other.size_));
      if constexpr (std::is_trivially_copyable_v<T>) {
        // A staged write copies whole chunks of plain records; one block
        // copy of the filled part is much cheaper than element by element.
        if (count != 0) std::memcpy(storage_, other.storage_, count * sizeof(T));
        size_ = count;
      } else {
        for (std::uint32_t i = 0; i < count; ++i) {
          ::new (slot(i)) T(other[i]);
          size_ = i + 1;
        }
      }
    }
    Chunk(const Chunk&) = delete;
    Chunk& operator=(const Chunk&) = delete;
    ~Chunk() { clear_from(0); }

    static void* operator new(std::size_t) { return BlockCache<sizeof(Chunk)>::take(); }
    static void operator delete(void* block) noexcept { BlockCache<sizeof(Chunk)>::give(block); }

    // References held to this chunk, by lists and heads (see below).
    std::uint32_t use_count() const { return use_.load(std::memory_order_acquire); }
    bool shared() const { return use_count() != 1; }
    Chunk* acquire() {
      use_.fetch_add(1, std::memory_order_relaxed);
      return this;
    }
    // Drops one reference; the last frees the chunk.
    void release() {
      if (use_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }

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
        if (size_ > n) size_ = static_cast<std::uint32_t>(n);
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

    std::atomic<std::uint32_t> use_{1};
    std::uint32_t size_ = 0;
    alignas(T) unsigned char storage_[kChunkCapacity * sizeof(T)];
  };

  // A frozen run of chunk references that lists share: lists that refer to
  // a head each use a prefix of it (their own count of chunks), and while
  // the head is shared, the references it holds are never changed. Only
  // past its count may a list that uses all of it add references, which no
  // other list reads. The references are stored behind the header, in the
  // same allocation.
  class alignas(alignof(Chunk*)) Head {
   public:
    static Head* create(std::size_t capacity) {
      void* raw = ::operator new(sizeof(Head) + capacity * sizeof(Chunk*));
      return ::new (raw) Head(static_cast<std::uint32_t>(capacity));
    }
    // Frees the header and the reference array alone: the references have
    // been released or handed on.
    static void deallocate(Head* head) {
      head->~Head();
      ::operator delete(head);
    }

    bool shared() const { return use_.load(std::memory_order_acquire) != 1; }
    void acquire() { use_.fetch_add(1, std::memory_order_relaxed); }
    void release() {
      if (use_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
      truncate(0);
      deallocate(this);
    }

    Chunk** refs() { return reinterpret_cast<Chunk**>(this + 1); }
    Chunk* const* refs() const { return reinterpret_cast<Chunk* const*>(this + 1); }
    std::size_t count() const { return count_; }
    std::size_t capacity() const { return capacity_; }

    // Takes over a reference; requires room for it.
    void push(Chunk* chunk) { refs()[count_++] = chunk; }
    // Releases the references from n on.
    void truncate(std::size_t n) {
      while (count_ > n) refs()[--count_]->release();
    }

   private:
    explicit Head(std::uint32_t capacity) : capacity_(capacity) {}
    ~Head() = default;

    std::atomic<std::uint32_t> use_{1};
    std::uint32_t count_ = 0;
    std::uint32_t capacity_;
  };
  static_assert(sizeof(Head) % alignof(Chunk*) == 0);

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
  // One reference to the shared head and one per tail chunk, whatever the
  // length.
  Chunked(const Chunked& other)
      : head_(other.head_),
        head_used_(other.head_used_),
        tail_len_(other.tail_len_),
        len_(other.len_) {
    if (head_ != nullptr) head_->acquire();
    for (std::size_t j = 0; j < tail_len_; ++j) tail_[j] = other.tail_[j]->acquire();
  }
  Chunked(Chunked&& other) noexcept { take(other); }
  Chunked& operator=(const Chunked& other) {
    if (this != &other) *this = Chunked(other);
    return *this;
  }
  Chunked& operator=(Chunked&& other) noexcept {
    if (this != &other) {
      clear();
      take(other);
    }
    return *this;
  }
  ~Chunked() { clear(); }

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
    if (tail != 0) writable(keep - 1, tail).clear_from(tail);
    len_ = n;
  }

  // Inspection of the chunk layout (tests and diagnostics).
  std::size_t chunk_count() const { return head_used_ + tail_len_; }
  std::size_t chunk_len(std::size_t k) const { return chunk(k).size(); }
  // Identity of chunk k's storage: equal for two lists exactly when they share
  // that chunk.
  const void* chunk_identity(std::size_t k) const { return &chunk(k); }
  // References held to chunk k, by lists and by the heads that they share
  // (see below): a copy that took no reference of its own leaves it as it
  // was.
  std::size_t chunk_use_count(std::size_t k) const { return chunk(k).use_count(); }
  // How many of the chunks sit in a head rather than in this list's tail.
  std::size_t head_chunk_count() const { return head_used_; }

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

  // The chunk references are split in two: a shared head (chunks 0 to
  // head_used_ - 1) and a short tail that this list owns (the chunks after
  // them). A copy takes one reference to the head and one per tail chunk, so
  // it costs the same whatever the length, and a write near the end, where
  // the encoder appends and cuts, touches only the tail. A write to a chunk
  // of a shared head first moves the head's chunks from it to the end into
  // the front of the tail: the list then uses less of the head and the head
  // itself is left alone. When the tail is full, an appended chunk first
  // folds the tail into the head: in place when no other list can see the
  // change, into a new head otherwise, which is the one step that costs one
  // reference per chunk, and comes only once per kTailChunks appended
  // chunks. The elements and their chunks are the same whatever the split.
  static constexpr std::size_t kTailChunks = 4;
  static constexpr std::size_t kMaxChunks = std::numeric_limits<std::uint32_t>::max();

  const Chunk& chunk(std::size_t k) const {
    return k < head_used_ ? *head_->refs()[k] : *tail_[k - head_used_];
  }

  const T& unchecked(std::uint64_t index) const {
    return chunk(static_cast<std::size_t>(
        index >> kChunkShift))[static_cast<std::size_t>(index & kChunkMask)];
  }

  // The chunk that ref refers to, copied first when other lists share it;
  // the copy takes only its first `keep` elements, for a caller that cuts
  // the rest.
  static Chunk& own(Chunk*& ref, std::size_t keep) {
    if (ref->shared()) {
      Chunk* copy = new Chunk(*ref, keep);
      ref->release();
      ref = copy;
    }
    return *ref;
  }

  // Takes chunk k for writing: a chunk (or head) that other lists still
  // refer to is copied first, so no other list sees the change. A caller
  // that keeps only the first `keep` elements says so, and a copy then
  // holds only those.
  Chunk& writable(std::size_t k, std::size_t keep = kChunkCapacity) {
    if (k < head_used_) [[unlikely]] {
      if (head_->shared()) leave_head_from(k);
      if (k < head_used_) return own(head_->refs()[k], keep);
    }
    return own(tail_[k - head_used_], keep);
  }

  // Stops using the shared head from chunk k on: the chunks k to the head's
  // last move to the front of the tail. When they do not fit there, the list
  // takes a head of its own instead, which it may then change in place.
  void leave_head_from(std::size_t k) {
    const std::size_t moved = head_used_ - k;
    if (moved + tail_len_ > kTailChunks) {
      Head* own_head = Head::create(head_capacity(head_used_));
      for (std::size_t j = 0; j < head_used_; ++j) own_head->push(head_->refs()[j]->acquire());
      head_->release();
      head_ = own_head;
      return;
    }
    std::move_backward(tail_.begin(), tail_.begin() + tail_len_, tail_.begin() + tail_len_ + moved);
    for (std::size_t j = 0; j < moved; ++j) tail_[j] = head_->refs()[k + j]->acquire();
    tail_len_ = static_cast<std::uint32_t>(tail_len_ + moved);
    use_head_to(k);
  }

  // Uses the first k chunks of the head, k at most what it uses now.
  void use_head_to(std::size_t k) {
    head_used_ = static_cast<std::uint32_t>(k);
    if (k == 0) {
      head_->release();
      head_ = nullptr;
    } else if (!head_->shared()) {
      // What no list uses any more is released at once.
      head_->truncate(k);
    }
  }

  // Room for n references and for growth, so that a head that only this
  // list uses takes its tail in place most of the time.
  static std::size_t head_capacity(std::size_t n) {
    QEL_ASSERT(n <= kMaxChunks, "assertion failed: chunk count <= u32::MAX");
    return std::min(kMaxChunks, std::max(n + n / 2, 2 * kTailChunks));
  }

  // A new, empty chunk at the end.
  void append_chunk() {
    if (tail_len_ == kTailChunks) fold_tail();
    tail_[tail_len_++] = new Chunk();
  }

  // Moves every tail chunk into the head.
  void fold_tail() {
    const std::size_t n = head_used_ + tail_len_;
    if (head_ != nullptr && !head_->shared()) {
      head_->truncate(head_used_);
      if (head_->capacity() < n) {
        // Only this list refers to the head, so its references move as they
        // are, without touching their chunks.
        Head* larger = Head::create(head_capacity(n));
        for (std::size_t j = 0; j < head_used_; ++j) larger->push(head_->refs()[j]);
        Head::deallocate(head_);
        head_ = larger;
      }
    } else if (head_ == nullptr || head_->count() != head_used_ || head_->capacity() < n) {
      // Past this list's prefix, a shared head holds references that other
      // lists use, or no room: the prefix is taken into a new head.
      Head* fresh = Head::create(head_capacity(n));
      for (std::size_t j = 0; j < head_used_; ++j) fresh->push(head_->refs()[j]->acquire());
      if (head_ != nullptr) head_->release();
      head_ = fresh;
    }
    for (std::size_t j = 0; j < tail_len_; ++j) head_->push(tail_[j]);
    head_used_ = static_cast<std::uint32_t>(n);
    tail_len_ = 0;
  }

  // Releases chunks k to the last.
  void drop_chunks_from(std::size_t k) {
    if (k >= chunk_count()) return;
    const std::size_t keep_tail = k > head_used_ ? k - head_used_ : 0;
    for (std::size_t j = keep_tail; j < tail_len_; ++j) tail_[j]->release();
    tail_len_ = static_cast<std::uint32_t>(keep_tail);
    if (k < head_used_) use_head_to(k);
  }

  void clear() {
    for (std::size_t j = 0; j < tail_len_; ++j) tail_[j]->release();
    if (head_ != nullptr) head_->release();
    head_ = nullptr;
    head_used_ = 0;
    tail_len_ = 0;
    len_ = 0;
  }

  // Takes other's references, leaving it empty.
  void take(Chunked& other) {
    head_ = std::exchange(other.head_, nullptr);
    head_used_ = std::exchange(other.head_used_, 0);
    tail_len_ = std::exchange(other.tail_len_, 0);
    std::copy_n(other.tail_.begin(), tail_len_, tail_.begin());
    len_ = std::exchange(other.len_, 0);
  }

  Head* head_ = nullptr;                  // null when head_used_ is 0
  std::uint32_t head_used_ = 0;           // chunks of the head that this list uses
  std::uint32_t tail_len_ = 0;            // chunks in tail_
  std::array<Chunk*, kTailChunks> tail_;  // owned references, the first tail_len_ set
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
