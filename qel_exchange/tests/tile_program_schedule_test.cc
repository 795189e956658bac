/*
 * Exercises a tile's schedule of sender rows and receive events together with its cached encoding.
 * Encoding fills the cache, copies share it by pointer, and a rebase moves it to a base from which
 * the next encoding can resume. Two reuse counts say how many leading rows and events are still as
 * that base saw them, and a change at an index lowers the matching count. The tests follow this
 * cycle step by step, then compare resumed with fresh encodings over random edits, and last check
 * which controls may fall in one cycle.
 */
#include "qel_exchange/tile_program_schedule.h"

#include <gtest/gtest.h>

#include "qel_exchange/tests/fixtures.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "qel_exchange/encoding.h"
#include "qel_exchange/instruction_word.h"

namespace qel_exchange {
namespace {

using fixtures::sender_row;

using K = ReceiveEventKind;

// The default tile shows up in the encoded sample: packed with the default pointer it gives 9 <<
// 18 | 0x200 = 0x00240200.
ReceiveEvent source(std::uint32_t cycle, std::uint32_t tile = 9) {
  return {cycle, xpic_control_word(0, tile), K::Source};
}
ReceiveEvent teardown(std::uint32_t cycle) {
  return {cycle, xpic_control_word(0, kXpicTeardown), K::Teardown};
}
// The address counts words, so the default 0x200 is byte address 0x800.
ReceiveEvent pointer(std::uint32_t cycle, std::uint32_t word_address = 0x200) {
  return {cycle, pic_control_word(0, word_address), K::Pointer};
}

// Copies the words out so that tests can compare contents. Comparing the shared pointers instead
// tells whether two encodings are the same object.
std::vector<std::uint32_t> words_of(const encoding::EncodedSchedule& e) {
  return std::vector<std::uint32_t>(e.words.begin(), e.words.end());
}

// Appends an event behind every event of its cycle or earlier.
void add_event(TileProgramSchedule& s, const ReceiveEvent& e) {
  const auto at =
      s.receive_events().partition_point([&](const ReceiveEvent& x) { return x.cycle <= e.cycle; });
  s.insert_receive_event(at, e);
  // The horizon is exclusive: an event at 50 needs it to be at least 51.
  s.raise_horizon(e.cycle + 1);
}

// Inserts before the first row that starts at or after r, which keeps the rows ordered by start.
// Overlap is not checked here, so callers must pass rows that are clear of their neighbours.
void add_row(TileProgramSchedule& s, const ScheduledSenderRow& r) {
  const auto at = s.sender_rows().partition_point(
      [&](const ScheduledSenderRow& x) { return x.start < r.start; });
  s.insert_sender_row(at, r);
  s.raise_horizon(r.end);
}

// Row [10, 110) with a teardown inside and a pointer-with-source pair.
TileProgramSchedule sample_schedule() {
  TileProgramSchedule s;
  add_row(s, sender_row(10, 100));
  add_event(s, teardown(50));
  add_event(s, source(80));
  add_event(s, pointer(80));
  // The row has already raised the horizon to 110. Going to 120 adds ten idle cycles behind it,
  // which become the second 0x40A00009 of the encoding.
  s.raise_horizon(120);
  return s;
}

// With horizon 0 there is nothing to send and nothing to wait for, so encoding an unused schedule
// succeeds and leaves only the end word.
TEST(TileProgramSchedule, StartsEmptyAndEncodesToTheEndWord) {
  TileProgramSchedule s;
  EXPECT_EQ(s.sender_rows().len(), 0u);
  EXPECT_EQ(s.receive_events().len(), 0u);
  EXPECT_EQ(s.encoded_cache(), nullptr);
  EXPECT_EQ(s.base_encoding(), nullptr);
  EXPECT_EQ(s.reuse_rows(), 0u);
  EXPECT_EQ(s.reuse_events(), 0u);
  EXPECT_EQ(s.last_receive(), std::nullopt);
  EXPECT_EQ(s.floor(), 0u);
  EXPECT_EQ(s.horizon(), 0u);
  const auto e = s.encoded();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(words_of(**e), std::vector<std::uint32_t>{kEndWord});
}

// Equal pointers mean the same encoding object, so neither a second call nor a later copy may
// build a new one. A copy made before the cache was filled does not see the later fill: it stays
// empty until it encodes itself, and then holds an equal but separate object.
TEST(TileProgramSchedule, CopiesShareAFilledCacheWithoutEncodingAgain) {
  TileProgramSchedule s = sample_schedule();
  const auto first = s.encoded();
  ASSERT_TRUE(first.has_value());
  // The words cover cycles 0 to 120: a delay up to 10, sends up to 110 that are split where a
  // control has to be set, and a delay up to the horizon. The source and pointer of cycle 80 share
  // one two-word instruction.
  EXPECT_EQ(words_of(**first),
            (std::vector<std::uint32_t>{0x40A00009, 0x7CC00081, 0x73900640, 0x70000001, 0xF3C002A9,
                                        0x00240200, 0x40A00009, 0x43A00000}));
  EXPECT_EQ(s.encoded_cache(), *first);
  EXPECT_EQ(s.encoded().value(), *first);  // the cached object itself

  const TileProgramSchedule copy = s;
  EXPECT_EQ(copy.encoded_cache(), *first);
  EXPECT_EQ(copy.encoded().value(), *first);  // no new encoding was built

  // A copy taken before the cache was filled encodes on its own.
  TileProgramSchedule fresh = sample_schedule();
  const TileProgramSchedule early = fresh;
  ASSERT_TRUE(fresh.encoded().has_value());
  EXPECT_EQ(early.encoded_cache(), nullptr);
  const auto own = early.encoded();
  ASSERT_TRUE(own.has_value());
  EXPECT_NE(*own, fresh.encoded_cache());
  EXPECT_EQ(words_of(**own), words_of(*fresh.encoded_cache()));
}

// Follows the staging order of copy, rebase, change. The old encoding is then the base of the copy
// and still the cache of the source, so one object serves both and must not be written to.
TEST(TileProgramSchedule, ChangingACopyLeavesTheSourceAndItsEncodingAlone) {
  TileProgramSchedule s = sample_schedule();
  const auto original = s.encoded().value();
  const std::vector<std::uint32_t> before = words_of(*original);

  TileProgramSchedule copy = s;
  copy.rebase_encoding();
  // Cycle 115 lies below the horizon of 120 and does not move it, but the new row ends at 230 and
  // does. The source must stay at 120 all the same.
  add_event(copy, teardown(115));
  add_row(copy, sender_row(200, 30));
  EXPECT_EQ(copy.encoded_cache(), nullptr);
  EXPECT_EQ(copy.base_encoding(), original);

  const auto changed = copy.encoded();
  ASSERT_TRUE(changed.has_value());
  EXPECT_NE(words_of(**changed), before);
  EXPECT_EQ(s.encoded_cache(), original);
  EXPECT_EQ(words_of(*original), before);
  EXPECT_EQ(s.receive_events().len(), 3u);
  EXPECT_EQ(s.sender_rows().len(), 1u);
  EXPECT_EQ(s.horizon(), 120u);
}

// A cycle can hold a pointer and one source or teardown, so three controls at 30 cannot be
// encoded. The cache must stay empty, and asking again must give the same error and not a partial
// result.
TEST(TileProgramSchedule, FailedEncodingLeavesTheCacheEmpty) {
  TileProgramSchedule s;
  add_event(s, source(30));
  add_event(s, pointer(30));
  add_event(s, teardown(30));
  s.raise_horizon(100);
  const auto e = s.encoded();
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error(), schedule_error("incompatible simultaneous receive controls"));
  EXPECT_EQ(s.encoded_cache(), nullptr);
  const auto again = s.encoded();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), e.error());
}

// Rebasing a filled cache empties it, makes its encoding the base and raises both counts to the
// full lengths, here one row and three events. With an empty cache it must change nothing, because
// the counts still describe the older base.
TEST(TileProgramSchedule, RebaseMovesOnlyAFilledCache) {
  TileProgramSchedule s = sample_schedule();
  s.rebase_encoding();  // empty cache: nothing to move
  EXPECT_EQ(s.base_encoding(), nullptr);
  EXPECT_EQ(s.reuse_rows(), 0u);
  EXPECT_EQ(s.reuse_events(), 0u);

  auto first = s.encoded().value();
  s.rebase_encoding();
  EXPECT_EQ(s.encoded_cache(), nullptr);
  EXPECT_EQ(s.base_encoding(), first);
  EXPECT_EQ(s.reuse_rows(), 1u);
  EXPECT_EQ(s.reuse_events(), 3u);

  // Lowered counts and the older base survive a rebase of an empty cache.
  s.remove_receive_event(1);
  // Only event 0 lies before the removed index, so the count drops from 3 to 1.
  EXPECT_EQ(s.reuse_events(), 1u);
  s.rebase_encoding();
  EXPECT_EQ(s.base_encoding(), first);
  EXPECT_EQ(s.reuse_rows(), 1u);
  EXPECT_EQ(s.reuse_events(), 1u);

  // A filled cache replaces the previous base, which is released.
  const std::weak_ptr<const encoding::EncodedSchedule> old = first;
  // The test's own reference has to go first, or the weak pointer could not expire. That it does
  // expire also shows that the new encoding does not keep alive the one it replaced.
  first.reset();
  const auto second = s.encoded().value();
  s.rebase_encoding();
  EXPECT_EQ(s.base_encoding(), second);
  EXPECT_EQ(s.reuse_rows(), 1u);
  // Two events are left after the removal, so the full length is now 2.
  EXPECT_EQ(s.reuse_events(), 2u);
  EXPECT_TRUE(old.expired());
}

// All steps act on the same schedule, so the expected counts depend on the order of the table. A
// count ends as the smaller of the length before the change and the changed index: an insertion at
// 2 among four events leaves 2, and the removal at 1 among the resulting five leaves 1.
TEST(TileProgramSchedule, ChangesLowerTheReuseCountsToTheChangedIndex) {
  TileProgramSchedule s;
  add_row(s, sender_row(10, 20));
  add_row(s, sender_row(100, 20));
  add_row(s, sender_row(200, 20));
  add_event(s, teardown(50));
  add_event(s, source(60));
  add_event(s, pointer(150));
  add_event(s, teardown(300));

  struct Step {
    std::string name;
    void (*change)(TileProgramSchedule&);
    std::uint64_t reuse_rows;
    std::uint64_t reuse_events;
    bool cache_kept;
  };
  // The first two steps keep the cache, so no rebase has happened and both counts are still 0. The
  // later horizon is the first change that moves the cache, and it keeps all 3 rows and 4 events.
  // A row appended at 3 keeps the three before it, while one inserted at 0 keeps none.
  const Step steps[] = {
      {"raising the floor", [](TileProgramSchedule& t) { t.raise_floor(500); }, 0, 0, true},
      {"a horizon that is already reached",
       [](TileProgramSchedule& t) { t.raise_horizon(t.horizon()); }, 0, 0, true},
      {"a later horizon", [](TileProgramSchedule& t) { t.raise_horizon(t.horizon() + 5); }, 3, 4,
       false},
      {"an event inserted at 2",
       [](TileProgramSchedule& t) { t.insert_receive_event(2, source(70)); }, 3, 2, false},
      {"an event removed at 1", [](TileProgramSchedule& t) { t.remove_receive_event(1); }, 3, 1,
       false},
      {"a row appended", [](TileProgramSchedule& t) { t.insert_sender_row(3, sender_row(250, 5)); },
       3, 4, false},
      {"a row inserted at 0",
       [](TileProgramSchedule& t) { t.insert_sender_row(0, sender_row(0, 5)); }, 0, 4, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // Each change starts from a filled cache, so a change that needs one
    // rebases it and the counts start from the full lengths.
    ASSERT_TRUE(s.encoded().has_value());
    // Holding this pointer keeps the old encoding alive, so a new one cannot land at the same
    // address and pass for it.
    const auto cache = s.encoded_cache();
    step.change(s);
    EXPECT_EQ(s.reuse_rows(), step.reuse_rows);
    EXPECT_EQ(s.reuse_events(), step.reuse_events);
    EXPECT_EQ(s.encoded_cache() == cache, step.cache_kept);
  }
}

// Staging changes on copies, as the builder does, must always give the
// encoding that a fresh encoding of the same rows, events and horizon gives:
// a resumed encoding never starts behind a changed element.
TEST(TileProgramSchedule, ResumedEncodingsMatchFreshEncodings) {
  // The seed fixes the engine's output, but the distribution's algorithm is left to the standard
  // library, so another library may draw other edits.
  std::mt19937 rng(20261218);
  auto pick = [&](std::uint32_t lo, std::uint32_t hi) {
    return std::uniform_int_distribution<std::uint32_t>(lo, hi)(rng);
  };
  // Counts the comparisons of words that took place, out of at most 40 * 40 = 1600.
  int encoded = 0;
  for (int run = 0; run < 40; ++run) {
    TileProgramSchedule committed;
    for (int step = 0; step < 40; ++step) {
      (void)committed.encoded();  // as the builder does before staging
      // The committed schedule was encoded just before, so the copy has a cache to rebase and a
      // base to resume from.
      TileProgramSchedule staged = committed;
      staged.rebase_encoding();
      const std::uint32_t horizon = staged.horizon();
      switch (pick(0, 5)) {
        case 0: {  // a row behind everything
          // Starting at or past the horizon keeps the row clear of all earlier ones.
          const std::uint32_t start = horizon + pick(0, 40);
          add_row(staged, sender_row(start, pick(1, 150), pick(0, 0x3000), pick(1, 7)));
          break;
        }
        case 1:
        case 2: {  // a control anywhere up to a little past the horizon
          // Edits may fall inside the encoded part, where the resume point has to move back, or up
          // to 60 cycles behind it. They may also hit a cycle that is already taken, which can
          // make the encoding fail.
          const std::uint32_t cycle = pick(1, horizon + 60);
          switch (pick(0, 2)) {
            case 0:
              add_event(staged, source(cycle, pick(0, 0x5FF)));
              break;
            case 1:
              add_event(staged, teardown(cycle));
              break;
            default:
              add_event(staged, pointer(cycle, pick(0, 0x3FFFF)));
              break;
          }
          break;
        }
        case 3: {  // a pointer-with-source pair
          const std::uint32_t cycle = pick(1, horizon + 60);
          add_event(staged, source(cycle));
          add_event(staged, pointer(cycle));
          break;
        }
        case 4:
          // On an empty list len() - 1 would wrap, so this draw then leaves the schedule
          // unchanged.
          if (staged.receive_events().len() > 0) {
            staged.remove_receive_event(
                pick(0, static_cast<std::uint32_t>(staged.receive_events().len() - 1)));
          }
          break;
        default:
          staged.raise_horizon(horizon + pick(1, 30));
          break;
      }
      const auto resumed = staged.encoded();
      // Built from the rows, events and horizon alone, this is the reference that knows no cache
      // or base.
      const auto fresh = encoding::build_scheduled_program(
          staged.sender_rows(), staged.receive_events(), staged.horizon());
      // Failures must match too: resuming may not accept a schedule that a fresh encoding refuses,
      // or refuse one that it accepts.
      ASSERT_EQ(resumed.has_value(), fresh.has_value()) << "run " << run << " step " << step;
      if (!fresh) {
        EXPECT_EQ(resumed.error(), fresh.error());
        continue;  // the change is dropped, as a failed staging would be
      }
      ASSERT_EQ(words_of(**resumed), words_of(*fresh)) << "run " << run << " step " << step;
      ++encoded;
      // A failed step does not get here, so the next one starts from the last schedule that could
      // be encoded.
      committed = staged;
    }
  }
  EXPECT_GT(encoded, 400);  // the generator must mostly produce encodable changes
}

// Checks the rule for a whole list and for a single pair. Source and pointer are tried in both
// orders, since their order within a cycle must not matter. The paired kinds are refused even
// where the ordinary kind would be allowed.
TEST(SimultaneousControls, OnlyAPointerWithASourceOrTeardownShareACycle) {
  const ReceiveEvent paired_source{5, 0x64002009, K::PairedSource};
  const ReceiveEvent paired_pointer{5, 0x60000010, K::PairedPointer};
  const ReceiveEvent format{5, 0x60040001, K::PairedFormat};
  struct Case {
    std::string name;
    std::vector<ReceiveEvent> events;
    bool allowed;
  };
  // The last case puts a bad cycle behind a good one, so a check that stopped at the first shared
  // cycle would miss it.
  const Case cases[] = {
      {"empty", {}, true},
      {"distinct cycles", {source(1), pointer(2), teardown(3)}, true},
      {"pointer then source", {pointer(5), source(5)}, true},
      {"source then pointer", {source(5), pointer(5)}, true},
      {"teardown then pointer", {teardown(5), pointer(5)}, true},
      {"pointer with paired source", {pointer(5), paired_source}, false},
      {"paired pointer with source", {paired_pointer, source(5)}, false},
      {"two pointers", {pointer(5), pointer(5, 7)}, false},
      {"source and teardown", {source(5), teardown(5)}, false},
      {"pointer with format", {pointer(5), format}, false},
      {"three controls", {source(5), pointer(5), teardown(5)}, false},
      {"a bad run after good ones", {source(1), pointer(1), teardown(9), teardown(9)}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(simultaneous_controls_allowed(c.events), c.allowed) << c.name;
    // Both events of each two-event case lie in cycle 5, so the pair check has to agree with the
    // list check.
    if (c.events.size() == 2) {
      EXPECT_EQ(compatible_simultaneous_controls(c.events[0], c.events[1]), c.allowed) << c.name;
    }
  }
}

}  // namespace
}  // namespace qel_exchange
