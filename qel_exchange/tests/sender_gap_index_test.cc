#include "qel_exchange/sender_gap_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include "qel_exchange/tile_program_schedule.h"

namespace qel_exchange {
namespace {

constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();

ScheduledSenderRow row(std::uint32_t start, std::uint32_t end) {
  ScheduledSenderRow r;
  r.start = start;
  r.end = end;
  return r;
}

// Inserts at the row's place by start, as the builder does.
void insert(TileProgramSchedule& s, std::uint32_t start, std::uint32_t end) {
  const std::uint64_t at =
      s.sender_rows().partition_point([&](const ScheduledSenderRow& r) { return r.start < start; });
  s.insert_sender_row(at, row(start, end));
}

// Inserts the row only where the builder would place it: clear of the rows
// on either side.
bool insert_if_clear(TileProgramSchedule& s, std::uint32_t start, std::uint32_t end) {
  const auto& rows = s.sender_rows();
  const std::uint64_t at =
      rows.partition_point([&](const ScheduledSenderRow& r) { return r.start < start; });
  if ((at > 0 && rows.get(at - 1).end > start) || (at < rows.len() && rows.get(at).start < end)) {
    return false;
  }
  s.insert_sender_row(at, row(start, end));
  return true;
}

// The first j >= i followed by a gap of at least length, row by row.
std::uint64_t scanned(const TileProgramSchedule& s, std::uint64_t i, std::uint32_t length) {
  const auto& rows = s.sender_rows();
  for (std::uint64_t j = i; j + 1 < rows.len(); ++j) {
    if (rows.get(j + 1).start - rows.get(j).end >= length) return j;
  }
  return rows.len() - 1;
}

// Every start and a spread of lengths: zero, each gap present and its
// neighbours, and the largest.
void expect_answers_as_scanned(const TileProgramSchedule& s, std::mt19937_64& rng) {
  const auto& rows = s.sender_rows();
  ASSERT_FALSE(rows.is_empty());
  std::vector<std::uint32_t> lengths = {0, 1, 2, kMax - 1, kMax};
  for (int k = 0; k < 6; ++k) {
    const std::uint64_t j = rng() % rows.len();
    if (j + 1 == rows.len()) continue;
    const std::uint32_t gap = rows.get(j + 1).start - rows.get(j).end;
    lengths.insert(lengths.end(), {gap - 1, gap, gap + 1});
  }
  // The largest gap of each chunk's rows, where the tree decides.
  constexpr std::uint64_t kChunk = Chunked<ScheduledSenderRow>::kChunkCapacity;
  for (std::uint64_t from = 0; from + 1 < rows.len(); from += kChunk) {
    std::uint32_t largest = 0;
    for (std::uint64_t j = from; j + 1 < rows.len() && j < from + kChunk; ++j) {
      largest = std::max(largest, rows.get(j + 1).start - rows.get(j).end);
    }
    lengths.insert(lengths.end(), {largest, largest + 1});
  }
  for (std::uint64_t i = 0; i < rows.len(); i += 1 + rng() % 5) {
    for (const std::uint32_t length : lengths) {
      SCOPED_TRACE(testing::Message()
                   << "rows " << rows.len() << " i " << i << " length " << length);
      ASSERT_EQ(s.first_sender_gap_at_least(i, length), scanned(s, i, length));
    }
  }
}

TEST(SenderGapIndex, AnswersAsARowByRowScanWhileRowsAreAddedAnywhere) {
  struct Run {
    std::uint64_t seed;
    bool holes;  // also rows into gaps between earlier ones
  };
  for (const Run run : {Run{1, true}, Run{2, true}, Run{3, true}, Run{4, false}}) {
    SCOPED_TRACE(run.seed);
    std::mt19937_64 rng(run.seed);
    TileProgramSchedule s;
    std::vector<std::pair<TileProgramSchedule, std::vector<ScheduledSenderRow>>> copies;
    std::uint32_t tail = 0;
    // Past five chunks, so that the tree has several levels and unused
    // leaves; the small gaps make long runs of rows with no room.
    while (s.sender_rows().len() < 700) {
      const std::uint32_t length = static_cast<std::uint32_t>(rng() % 4);  // 0 included
      // Mostly behind the last row; otherwise into a hole, where one fits.
      std::uint32_t start = static_cast<std::uint32_t>(rng() % (tail + 1));
      if (!run.holes || rng() % 4 != 0) {
        const std::uint32_t gaps[] = {0, 0, 1, 2, 3, static_cast<std::uint32_t>(rng() % 40)};
        start = tail + gaps[rng() % 6];
      }
      if (!insert_if_clear(s, start, start + length)) continue;
      tail = std::max(tail, start + length);
      const std::uint64_t n = s.sender_rows().len();
      if (n % 97 == 0) {
        expect_answers_as_scanned(s, rng);
        copies.emplace_back(
            s, std::vector<ScheduledSenderRow>(s.sender_rows().begin(), s.sender_rows().end()));
      }
    }
    expect_answers_as_scanned(s, rng);
    // Copies share the tree, and the writes to the original did not reach
    // them.
    for (const auto& [copy, rows] : copies) {
      ASSERT_TRUE(std::ranges::equal(copy.sender_rows(), rows));
      expect_answers_as_scanned(copy, rng);
    }
  }
}

TEST(SenderGapIndex, RowsOutOfOrderStopTheAnswersForGood) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> rows;
    bool answers;
  };
  const std::vector<Case> cases = {
      {"touching and empty rows", {{10, 20}, {20, 30}, {20, 20}, {5, 10}, {30, 30}}, true},
      {"over the previous row", {{10, 20}, {19, 25}}, false},
      {"over the next row", {{10, 20}, {5, 11}}, false},
      {"ending before its start", {{10, 20}, {30, 25}}, false},
      {"out of order, then in order", {{10, 20}, {15, 16}, {40, 50}, {60, 70}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TileProgramSchedule s;
    for (const auto& [start, end] : c.rows) insert(s, start, end);
    const auto answer = s.first_sender_gap_at_least(0, 1);
    EXPECT_EQ(answer.has_value(), c.answers);
    if (answer) {
      EXPECT_EQ(*answer, scanned(s, 0, 1));
    }
  }
}

}  // namespace
}  // namespace qel_exchange
