#include "qel_exchange/chunked.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace qel_exchange {
namespace {

using List = Chunked<std::uint32_t>;
// Elements per chunk, so that the cases below sit on its boundaries.
constexpr auto kC = static_cast<std::uint32_t>(List::kChunkCapacity);

List make_list(std::uint32_t n) {
  List list;
  for (std::uint32_t i = 0; i < n; ++i) list.push(i);
  return list;
}

// std::mt19937 draws 32-bit values, held in a wider type.
std::uint32_t draw(std::mt19937& rng) { return static_cast<std::uint32_t>(rng()); }

std::vector<std::uint32_t> contents(const List& list) { return {list.begin(), list.end()}; }

std::vector<std::size_t> chunk_lens(const List& list) {
  std::vector<std::size_t> lens;
  for (std::size_t k = 0; k < list.chunk_count(); ++k) lens.push_back(list.chunk_len(k));
  return lens;
}

std::vector<std::uint32_t> iota(std::uint32_t n) {
  std::vector<std::uint32_t> v(n);
  for (std::uint32_t i = 0; i < n; ++i) v[i] = i;
  return v;
}

TEST(Chunked, PushFillsWholeChunks) {
  List list = make_list(kC);
  EXPECT_EQ(chunk_lens(list), (std::vector<std::size_t>{kC}));
  list.push(kC);
  EXPECT_EQ(chunk_lens(list), (std::vector<std::size_t>{kC, 1}));
  EXPECT_EQ(list.len(), kC + 1);
  EXPECT_EQ(list.get(kC), kC);
  EXPECT_EQ(contents(list), iota(kC + 1));

  List pairs;
  pairs.extend_pair(7, 8);
  EXPECT_EQ(contents(pairs), (std::vector<std::uint32_t>{7, 8}));
}

TEST(Chunked, InsertAtFrontCarriesAcrossChunks) {
  List list = make_list(2 * kC);
  list.insert(0, 1000);
  EXPECT_EQ(chunk_lens(list), (std::vector<std::size_t>{kC, kC, 1}));
  EXPECT_EQ(list.get(0), 1000u);
  EXPECT_EQ(list.get(kC), kC - 1);          // the old last of chunk 0, first of chunk 1
  EXPECT_EQ(list.get(2 * kC), 2 * kC - 1);  // the old last element, alone in the new chunk
  std::vector<std::uint32_t> expected = iota(2 * kC);
  expected.insert(expected.begin(), 1000);
  EXPECT_EQ(contents(list), expected);
}

TEST(Chunked, RemoveDropsEmptiedLastChunk) {
  List list = make_list(kC + 1);
  list.remove(kC);
  EXPECT_EQ(chunk_lens(list), (std::vector<std::size_t>{kC}));
  EXPECT_EQ(contents(list), iota(kC));

  List front = make_list(kC + 1);
  front.remove(0);
  EXPECT_EQ(chunk_lens(front), (std::vector<std::size_t>{kC}));
  EXPECT_EQ(front.get(0), 1u);
  EXPECT_EQ(front.get(kC - 1), kC);

  List single = make_list(1);
  single.remove(0);
  EXPECT_EQ(single.len(), 0u);
  EXPECT_EQ(single.chunk_count(), 0u);
}

TEST(Chunked, Truncate) {
  struct Case {
    std::uint32_t len;
    std::uint32_t keep;
    std::vector<std::size_t> chunks;
  };
  const Case cases[] = {
      {2 * kC + 44, kC, {kC}},
      {2 * kC + 44, 0, {}},
      {2 * kC + 44, kC + 1, {kC, 1}},
      {2 * kC + 44, 2 * kC + 44, {kC, kC, 44}},
      {5, 3, {3}},
  };
  for (const Case& c : cases) {
    List list = make_list(c.len);
    list.truncate(c.keep);
    SCOPED_TRACE(std::to_string(c.len) + " -> " + std::to_string(c.keep));
    EXPECT_EQ(list.len(), c.keep);
    EXPECT_EQ(chunk_lens(list), c.chunks);
    EXPECT_EQ(contents(list), iota(c.keep));
  }
}

// Every write on one copy leaves the other copy unchanged and shares the
// chunks that it did not touch.
TEST(Chunked, CopiesAreIndependentAndShareUntouchedChunks) {
  struct Case {
    const char* name;
    std::function<void(List&)> change;
    std::vector<bool> shared_after;  // per chunk of the changed copy
  };
  // A full chunk and most of a second.
  static constexpr std::uint32_t kTwoChunks = 2 * kC - 6;
  const Case cases[] = {
      {"push", [](List& l) { l.push(9); }, {true, false}},
      {"insert in last chunk", [](List& l) { l.insert(kC + kC / 2, 9); }, {true, false}},
      {"insert in first chunk", [](List& l) { l.insert(3, 9); }, {false, false}},
      {"remove from last chunk", [](List& l) { l.remove(kC + 1); }, {true, false}},
      {"truncate within a chunk", [](List& l) { l.truncate(kC - 28); }, {false}},
      {"truncate at chunk boundary", [](List& l) { l.truncate(kC); }, {true}},
      {"truncate to same length copies the cut chunk",
       [](List& l) { l.truncate(kTwoChunks); },
       {true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool change_original : {false, true}) {
      List original = make_list(kTwoChunks);
      List copy = original;
      for (std::size_t k = 0; k < copy.chunk_count(); ++k)
        EXPECT_EQ(copy.chunk_identity(k), original.chunk_identity(k));
      List& changed = change_original ? original : copy;
      List& other = change_original ? copy : original;
      c.change(changed);
      EXPECT_EQ(contents(other), iota(kTwoChunks));
      ASSERT_EQ(changed.chunk_count(), c.shared_after.size());
      for (std::size_t k = 0; k < changed.chunk_count(); ++k)
        EXPECT_EQ(changed.chunk_identity(k) == other.chunk_identity(k), c.shared_after[k]) << k;
    }
  }
}

// The same change to a list and to its vector model.
void insert_both(List& list, std::vector<std::uint32_t>& model, std::uint64_t at,
                 std::uint32_t value) {
  list.insert(at, value);
  model.insert(model.begin() + static_cast<std::ptrdiff_t>(at), value);
}

void remove_any(std::mt19937& rng, List& list, std::vector<std::uint32_t>& model) {
  if (model.empty()) return;
  const std::uint64_t at = rng() % model.size();
  list.remove(at);
  model.erase(model.begin() + static_cast<std::ptrdiff_t>(at));
}

// Now and then, a cut to any length.
void truncate_sometimes(std::mt19937& rng, std::uint32_t one_in, List& list,
                        std::vector<std::uint32_t>& model) {
  if (rng() % one_in != 0) return;
  const std::uint64_t n = rng() % (model.size() + 1);
  list.truncate(n);
  model.resize(n);
}

TEST(Chunked, RandomOperationsMatchVector) {
  std::mt19937 rng(7);
  List list;
  std::vector<std::uint32_t> model;
  std::vector<std::pair<List, std::vector<std::uint32_t>>> snapshots;
  for (int step = 0; step < 4000; ++step) {
    const std::uint32_t value = draw(rng);
    switch (rng() % 5) {
      case 0:
      case 1:
        insert_both(list, model, rng() % (model.size() + 1), value);
        break;
      case 2:
        list.push(value);
        model.push_back(value);
        break;
      case 3:
        remove_any(rng, list, model);
        break;
      case 4:
        truncate_sometimes(rng, 8, list, model);
        break;
    }
    if (step % 250 == 0) snapshots.emplace_back(list, model);
    ASSERT_EQ(list.len(), model.size());
    ASSERT_EQ(list.chunk_count(), (model.size() + kC - 1) / kC);
  }
  EXPECT_EQ(contents(list), model);
  for (std::size_t k = 0; k + 1 < list.chunk_count(); ++k) EXPECT_EQ(list.chunk_len(k), kC);
  for (const auto& [copy, expected] : snapshots) {
    EXPECT_EQ(contents(copy), expected);
    std::vector<std::uint32_t> by_chunk;
    copy.for_each_chunk([&by_chunk](std::span<const std::uint32_t> part) {
      by_chunk.insert(by_chunk.end(), part.begin(), part.end());
    });
    EXPECT_EQ(by_chunk, expected);
  }
}

// Lists long enough to keep most chunk references in a shared head, copied
// into one another and changed at random: every copy keeps its own contents,
// and the lists both fold their tails into heads and take head chunks back
// into their tails, many times.
TEST(Chunked, LongAndShortCopiesMatchVectors) {
  std::mt19937 rng(11);
  constexpr std::size_t kLists = 4;
  std::vector<List> lists(kLists);
  std::vector<std::vector<std::uint32_t>> models(kLists);
  std::size_t folded = 0;
  std::size_t taken_back = 0;
  for (int step = 0; step < 6000; ++step) {
    const std::size_t a = rng() % kLists;
    List& list = lists[a];
    std::vector<std::uint32_t>& model = models[a];
    const std::size_t head_before = list.head_chunk_count();
    const std::uint32_t value = draw(rng);
    switch (rng() % 8) {
      case 0: {  // grow by up to 40 chunks
        const std::uint32_t n = draw(rng) % (40 * kC);
        for (std::uint32_t i = 0; i < n; ++i) {
          list.push(value + i);
          model.push_back(value + i);
        }
        break;
      }
      case 1:  // insert near the end, where a schedule grows
        insert_both(list, model, model.size() - std::min<std::uint64_t>(model.size(), rng() % 300),
                    value);
        break;
      case 2:
        insert_both(list, model, rng() % (model.size() + 1), value);
        break;
      case 3:
        remove_any(rng, list, model);
        break;
      case 4:
        truncate_sometimes(rng, 3, list, model);
        break;
      case 5: {  // a copy, then a change to one side only
        const std::size_t b = rng() % kLists;
        if (b == a) break;
        lists[b] = list;
        models[b] = model;
        ASSERT_EQ(lists[b].chunk_count(), list.chunk_count());
        for (std::size_t k = 0; k < list.chunk_count(); ++k)
          ASSERT_EQ(lists[b].chunk_identity(k), list.chunk_identity(k));
        lists[b].push(value);
        models[b].push_back(value);
        const std::size_t last = lists[b].chunk_count() - 1;
        for (std::size_t k = 0; k < last && k < list.chunk_count(); ++k)
          ASSERT_EQ(lists[b].chunk_identity(k), list.chunk_identity(k)) << k;
        break;
      }
      default: {
        List copy = list;
        list.push(value);
        model.push_back(value);
        ASSERT_EQ(copy.len() + 1, list.len());
        break;
      }
    }
    if (list.head_chunk_count() > head_before) ++folded;
    if (list.head_chunk_count() < head_before && list.head_chunk_count() > 0) ++taken_back;
    ASSERT_EQ(list.len(), model.size());
    ASSERT_EQ(list.chunk_count(), (model.size() + kC - 1) / kC);
    if (step % 97 == 0) {
      for (std::size_t l = 0; l < kLists; ++l) ASSERT_EQ(contents(lists[l]), models[l]) << l;
    }
  }
  for (std::size_t l = 0; l < kLists; ++l) {
    EXPECT_EQ(contents(lists[l]), models[l]);
    for (std::size_t k = 0; k + 1 < lists[l].chunk_count(); ++k)
      EXPECT_EQ(lists[l].chunk_len(k), kC);
  }
  EXPECT_GT(folded, 5u);
  EXPECT_GT(taken_back, 5u);
}

std::vector<std::size_t> use_counts(const List& list) {
  std::vector<std::size_t> counts;
  for (std::size_t k = 0; k < list.chunk_count(); ++k) counts.push_back(list.chunk_use_count(k));
  return counts;
}

// A copy of a long list, and a change near its end, take references only
// to the chunks from the first changed one on: the chunks before it keep the
// one reference that their shared head holds, whatever the length. A change
// far back may cost more, but every list still reads its own elements.
TEST(Chunked, CopyAndChangeNearTheEndTouchFewChunks) {
  struct Case {
    const char* name;
    std::function<void(List&)> change;
    std::size_t first_changed;  // chunk; the counts of those before it stay as they were
  };
  constexpr std::uint32_t kLen = 100 * kC + 10;
  const Case cases[] = {
      {"copy alone", [](List&) {}, 101},
      {"push", [](List& l) { l.push(1); }, 100},
      {"push across chunks",
       [](List& l) {
         for (std::uint32_t i = 0; i < 9 * kC; ++i) l.push(i);
       },
       100},
      {"truncate a few records", [](List& l) { l.truncate(kLen - 20); }, 99},
      {"truncate at a chunk boundary", [](List& l) { l.truncate(98 * kC); }, 98},
      {"truncate further back", [](List& l) { l.truncate(97 * kC - 5); }, 96},
      {"insert two chunks back", [](List& l) { l.insert(98 * kC + 3, 5); }, 98},
      {"remove three chunks back", [](List& l) { l.remove(97 * kC); }, 97},
      {"insert far back", [](List& l) { l.insert(40 * kC + 3, 5); }, 0},
      {"remove far back", [](List& l) { l.remove(3); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const List original = make_list(kLen);
    ASSERT_EQ(original.chunk_count(), 101u);
    ASSERT_GE(original.head_chunk_count(), 97u);
    const std::vector<std::size_t> before = use_counts(original);
    for (std::size_t k = 0; k < original.head_chunk_count(); ++k) ASSERT_EQ(before[k], 1u) << k;
    List copy = original;
    std::vector<std::uint32_t> model = iota(kLen);
    List fresh;  // the same change on a list that shares nothing
    for (std::uint32_t v : model) fresh.push(v);
    c.change(copy);
    c.change(fresh);
    EXPECT_EQ(contents(copy), contents(fresh));
    EXPECT_EQ(chunk_lens(copy), chunk_lens(fresh));
    EXPECT_EQ(contents(original), model);
    const std::vector<std::size_t> after = use_counts(original);
    const std::size_t untouched = std::min(c.first_changed, original.head_chunk_count());
    for (std::size_t k = 0; k < untouched; ++k) EXPECT_EQ(after[k], before[k]) << k;
    for (std::size_t k = 0; k < std::min(untouched, copy.chunk_count()); ++k)
      EXPECT_EQ(copy.chunk_identity(k), original.chunk_identity(k)) << k;
  }
}

TEST(Chunked, SliceBorrowsWithinOneChunkAndOwnsAcross) {
  const List list = make_list(2 * kC + 44);
  const auto inside = list.slice(kC - 28, kC - 8);
  EXPECT_TRUE(inside.is_borrowed());
  EXPECT_EQ(inside.begin(), &list.get(kC - 28));
  ASSERT_EQ(inside.len(), 20u);
  for (std::uint32_t i = 0; i < 20; ++i) EXPECT_EQ(inside[i], kC - 28 + i);

  const auto across = list.slice(kC - 8, kC + 2);
  EXPECT_FALSE(across.is_borrowed());
  ASSERT_EQ(across.len(), 10u);
  for (std::uint32_t i = 0; i < 10; ++i) EXPECT_EQ(across[i], kC - 8 + i);
  const auto copied = across;  // an owned view stays valid when copied
  EXPECT_EQ(copied[9], kC + 1);

  EXPECT_TRUE(list.slice(5, 5).is_empty());
  EXPECT_TRUE(list.slice(2 * kC + 44, 2 * kC + 44).is_empty());

  std::vector<std::uint32_t> ranged;
  for (std::uint32_t v : list.range(126, 131)) ranged.push_back(v);
  EXPECT_EQ(ranged, (std::vector<std::uint32_t>{126, 127, 128, 129, 130}));
}

TEST(Chunked, PartitionPoint) {
  const List list = make_list(1000);
  for (std::uint32_t bound : {0u, 1u, kC - 1, kC, kC + 1, 999u, 1000u, 5000u}) {
    EXPECT_EQ(list.partition_point([&](std::uint32_t v) { return v < bound; }),
              std::min<std::uint64_t>(bound, 1000));
  }
  EXPECT_EQ(List().partition_point([](std::uint32_t) { return true; }), 0u);
}

// Galloping from the end, or forward from a start index, finds the index
// that bisection finds (at least the start), on sorted lists with runs of
// equal values, for bounds before, inside and after them.
TEST(Chunked, PartitionPointFromEndMatchesBisection) {
  std::mt19937 rng(5);
  for (std::uint64_t length : {0u, 1u, 2u, 3u, kC - 1, kC, kC + 1, 700u, 2049u}) {
    List list;
    std::uint32_t value = 0;
    for (std::uint64_t i = 0; i < length; ++i) {
      value += draw(rng) % 3;
      list.push(value);
    }
    for (std::uint32_t bound = 0; bound <= value + 2; bound += 1 + draw(rng) % 4) {
      const auto below = [&](std::uint32_t v) { return v < bound; };
      const auto at_most = [&](std::uint32_t v) { return v <= bound; };
      EXPECT_EQ(list.partition_point_from_end(below), list.partition_point(below))
          << length << " " << bound;
      EXPECT_EQ(list.partition_point_from_end(at_most), list.partition_point(at_most))
          << length << " " << bound;
      for (std::uint64_t from : {std::uint64_t{0}, length / 3, length / 2, length}) {
        EXPECT_EQ(list.partition_point_at_least(from, at_most),
                  std::max(from, list.partition_point(at_most)))
            << length << " " << bound << " " << from;
        EXPECT_EQ(list.partition_point_before(from, at_most),
                  std::min(from, list.partition_point(at_most)))
            << length << " " << bound << " " << from;
      }
    }
  }
}

// Element types that own memory are copied and released correctly.
TEST(Chunked, NonTrivialElements) {
  Chunked<std::shared_ptr<int>> list;
  auto tracked = std::make_shared<int>(1);
  for (int i = 0; i < 300; ++i) list.push(tracked);
  {
    auto copy = list;
    copy.insert(0, tracked);
    copy.remove(150);
    EXPECT_EQ(tracked.use_count(), 1 + 300 + 300);
  }
  EXPECT_EQ(tracked.use_count(), 301);
  list.truncate(10);
  EXPECT_EQ(tracked.use_count(), 11);
  {
    auto copy = list;
    copy.truncate(4);  // copies the shared chunk's first four elements
    EXPECT_EQ(tracked.use_count(), 11 + 4);
  }
  EXPECT_EQ(tracked.use_count(), 11);
}

// A moved-from list is empty, not a length without chunks, and can be used
// again.
TEST(Chunked, MovedFromListIsEmpty) {
  List list = make_list(10 * kC + 3);
  List taken = std::move(list);
  EXPECT_EQ(contents(taken), iota(10 * kC + 3));
  EXPECT_EQ(list.len(), 0u);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(list.chunk_count(), 0u);
  list.push(7);
  taken = std::move(list);
  EXPECT_EQ(contents(taken), (std::vector<std::uint32_t>{7}));
  EXPECT_TRUE(list.is_empty());  // NOLINT(bugprone-use-after-move)
}

TEST(ChunkedDeathTest, BrokenPreconditionsStopWithTheirMessages) {
  const List list = make_list(10);
  EXPECT_DEATH(List(list).insert(11, 0), "^assertion failed: index <= self\\.len\n");
  EXPECT_DEATH(List(list).remove(10), "^assertion failed: index < self\\.len\n");
  EXPECT_DEATH(List(list).truncate(11), "^assertion failed: len <= self\\.len\n");
  const char* range_message =
      "^assertion failed: range\\.start <= range\\.end && range\\.end <= self\\.len\n";
  EXPECT_DEATH(list.slice(5, 4), range_message);
  EXPECT_DEATH(list.slice(0, 11), range_message);
  EXPECT_DEATH(list.range(0, 11), range_message);
  EXPECT_DEATH(list.get(10), "index out of bounds: the len is 10 but the index is 10");
}

}  // namespace
}  // namespace qel_exchange
