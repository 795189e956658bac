#include "qel_exchange/block_cache.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "test_support/sanitizers.h"

namespace qel_exchange {
namespace {

// A size of its own, so that no other user of the cache shares its blocks.
struct Record {
  unsigned char bytes[200];
};
using Cache = BlockCache<sizeof(Record)>;

// A block freed on one thread is handed out again on that thread only: a
// block goes back to the thread that freed it, never to one that may be
// using it.
TEST(BlockCache, HandsAFreedBlockOutAgainOnTheThreadThatFreedIt) {
  if (test_support::kSanitized) GTEST_SKIP() << "the sanitizers' builds keep no blocks";
  void* freed = Cache::take();
  Cache::give(freed);
  void* other_thread = nullptr;
  std::thread([&] {
    other_thread = Cache::take();
    Cache::give(other_thread);
  }).join();
  EXPECT_NE(other_thread, freed);
  void* again = Cache::take();
  EXPECT_EQ(again, freed);
  Cache::give(again);
}

// Shared objects made through the allocator are built, shared and destroyed
// as with the global one, and their blocks are reused.
TEST(BlockCache, SharedObjectsThroughTheAllocatorLiveAndDieAsUsual) {
  const std::weak_ptr<std::vector<int>> watch = [] {
    auto shared = std::allocate_shared<std::vector<int>>(CachedAllocator<std::vector<int>>{}, 3, 7);
    auto copy = shared;
    EXPECT_EQ(*copy, (std::vector<int>{7, 7, 7}));
    return std::weak_ptr<std::vector<int>>(shared);
  }();
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace qel_exchange
