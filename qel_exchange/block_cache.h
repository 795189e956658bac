#pragma once

// Per-thread caches of freed blocks for the objects that the encoder
// allocates and frees by the million.

#include <array>
#include <cstddef>
#include <memory>
#include <new>

namespace qel_exchange {

// Freed blocks of one size kept per thread for the next allocation of that
// size. The encoder frees and allocates chunks and encodings of a few sizes
// at a high rate, often in bursts longer than the allocator's own
// per-thread caches hold, and many of them above the sizes those caches
// serve, so each would take the allocator's slow path, whose cost grows
// with the heap. At most kKept blocks of a size are kept, so what a thread
// holds beyond its live blocks stays small and fixed: under 2 MB over the
// five sizes in use. Bursts of freed encodings run to a few hundred: a cache
// of 64 took a sixth of the gain, one of 1024 adds nothing.
template <std::size_t kSize>
class BlockCache {
 public:
  static void* take() {
    Cache& cache = local();
    if (cache.count != 0) return cache.blocks[--cache.count];
    return ::operator new(kSize);
  }
  static void give(void* block) noexcept {
    Cache& cache = local();
    if (cache.count < kKept) {
      cache.blocks[cache.count++] = block;
      return;
    }
    ::operator delete(block, kSize);
  }

 private:
  // Under the sanitizers every block goes back at once, so that a use after
  // free is still caught.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  static constexpr std::size_t kKept = 0;
#else
  static constexpr std::size_t kKept = 256;
#endif
  struct Cache {
    Cache() = default;
    Cache(const Cache&) = delete;
    Cache& operator=(const Cache&) = delete;
    ~Cache() {
      while (count != 0) ::operator delete(blocks[--count], kSize);
    }
    std::array<void*, kKept> blocks{};
    std::size_t count = 0;
  };
  static Cache& local() {
    thread_local Cache cache;
    return cache;
  }
};

// An allocator whose single objects come from the block cache of their
// size; arrays go to the global allocator.
template <typename T>
class CachedAllocator {
 public:
  using value_type = T;

  CachedAllocator() = default;
  // Implicit: `std::allocate_shared` converts it into the allocator of its
  // control block.
  template <typename U>
  CachedAllocator(const CachedAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n == 1) return static_cast<T*>(BlockCache<sizeof(T)>::take());
    return std::allocator<T>{}.allocate(n);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (n == 1) {
      BlockCache<sizeof(T)>::give(p);
      return;
    }
    std::allocator<T>{}.deallocate(p, n);
  }

  friend bool operator==(const CachedAllocator&, const CachedAllocator&) = default;
};

}  // namespace qel_exchange
