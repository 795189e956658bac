/*
 * Checks MemoryHistory, which keeps time windows per memory element and reports the latest end
 * among the windows that overlap a query. The fixed tests pin the half-open window rule, the list
 * order and the running maxima with hand-worked values. The random tests feed the same records to
 * a MemoryHistory and to a simpler model and compare their answers query by query, and some of
 * them also compare the whole lists after a round. The last test replays windows taken from
 * materialized schedules, querying a transfer's windows before recording them. The random engines
 * have fixed seeds, so a failing round can be run again.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "qel_codegen/exchange/hazards/memory_history.h"
#include "qel_codegen/exchange/materialized_schedule.h"
#include "qel_codegen/exchange/order/stream_waves.h"
#include "test_support/generated_phases.h"

namespace {

using qel_codegen::exchange::ExchangeMemoryElement;
using qel_codegen::exchange::hazards::Interval;
using qel_codegen::exchange::hazards::MemoryHistory;

using Elements = std::vector<ExchangeMemoryElement>;

// The direct statement of the rule, kept as the oracle of the differential
// tests: per element one list sorted by start (equal starts in recording
// order) whose every entry carries the largest end up to it, refreshed for
// the whole tail on every insert.
class ReferenceMemoryHistory {
 public:
  // Inserts the window separately for each listed element, so an element named twice receives two
  // entries.
  void record(const Elements& elements, std::uint32_t start, std::uint32_t end) {
    for (const ExchangeMemoryElement& element : elements) {
      std::vector<Interval>& list = elements_[element];
      // upper_bound lands behind the entries with the same start, which keeps equal starts in
      // recording order; lower_bound would put the new window in front of them.
      const auto at =
          std::upper_bound(list.begin(), list.end(), start,
                           [](std::uint32_t s, const Interval& i) { return s < i.start; });
      // The new entry's maximum builds on that of its predecessor. At the front there is none, and
      // 0 is neutral because ends are unsigned.
      std::uint32_t running = at == list.begin() ? 0 : std::prev(at)->max_end;
      auto it = list.insert(at, Interval{start, end, 0});
      // An early window with a late end raises the maxima behind it: putting [1, 30) before [5, 8)
      // and [10, 20) turns their maxima 8 and 20 into 30.
      for (; it != list.end(); ++it) {
        running = std::max(running, it->end);
        it->max_end = running;
      }
    }
  }

  // Returns the largest end among the recorded windows that overlap [start, end) on one of the
  // elements, or nullopt when none does. An empty element list gives nullopt.
  std::optional<std::uint32_t> conflict_end(const Elements& elements, std::uint32_t start,
                                            std::uint32_t end) const {
    std::optional<std::uint32_t> latest;
    for (const ExchangeMemoryElement& element : elements) {
      // A const lookup with find: a query must not create an empty list for an element that was
      // not recorded, as operator[] would.
      const auto found = elements_.find(element);
      if (found == elements_.end()) continue;
      const std::vector<Interval>& list = found->second;
      // Finds the first entry that starts at or after the query end. Everything before it starts
      // early enough to overlap, and the entry just before it carries the largest end of that
      // whole prefix, so one comparison replaces a scan.
      const auto it =
          std::lower_bound(list.begin(), list.end(), end,
                           [](const Interval& i, std::uint32_t e) { return i.start < e; });
      if (it == list.begin()) continue;
      const std::uint32_t candidate = std::prev(it)->max_end;
      // The strict comparison makes windows half-open: [10, 20) does not conflict with a query
      // starting at 20. For [10, 50) and [20, 30) with the query [40, 45), the last entry ends at
      // 30 but its maximum is 50, so 50 is the answer.
      if (candidate > start && (!latest || candidate > *latest)) latest = candidate;
    }
    return latest;
  }

  const std::map<ExchangeMemoryElement, std::vector<Interval>>& lists() const { return elements_; }

 private:
  std::map<ExchangeMemoryElement, std::vector<Interval>> elements_;
};

// Walks the elements the reference has recorded and compares complete lists, including max_end.
// This finds a wrong order or a stale maximum that the sampled queries may not reach.
void expect_same_lists(const MemoryHistory& history, const ReferenceMemoryHistory& reference) {
  for (const auto& [element, list] : reference.lists()) {
    EXPECT_EQ(history.intervals(element), list) << debug(element);
  }
}

// kA and kB differ in index within one region; kHigh has the index of kA in another region, so a
// lookup that ignored the region would mix them up.
const ExchangeMemoryElement kA{0, 1};
const ExchangeMemoryElement kB{0, 2};
const ExchangeMemoryElement kHigh{1, 1};

struct Window {
  Elements elements;
  std::uint32_t start, end;
};

// The windows are recorded in the order given, then the query is asked once. An absent conflict
// means that no recorded window overlaps it.
struct QueryCase {
  const char* name;
  std::vector<Window> recorded;
  Window query;
  std::optional<std::uint32_t> conflict;
};

TEST(MemoryHistory, ConflictEndOfAWindow) {
  // Shared by the rows that vary just the query around a single window, [10, 20) on kA.
  const std::vector<Window> one = {{{kA}, 10, 20}};
  // The boundary rows differ by one cycle: a query from 20 misses [10, 20), while one from 19
  // meets it and yields 20. In the row on later intervals, the query [15, 60) excludes the window
  // starting at 60, so the answer is 20 and not 90.
  const QueryCase cases[] = {
      {"empty history", {}, {{kA, kB}, 0, 100}, std::nullopt},
      {"empty element list", one, {{}, 0, 100}, std::nullopt},
      {"ends at the query start", one, {{kA}, 20, 30}, std::nullopt},
      {"starts at the query end", one, {{kA}, 0, 10}, std::nullopt},
      {"overlaps by one cycle", one, {{kA}, 19, 25}, 20},
      {"covers the query", one, {{kA}, 12, 13}, 20},
      {"other element", one, {{kB}, 19, 25}, std::nullopt},
      {"same index, other region", one, {{ExchangeMemoryElement{1, 1}}, 19, 25}, std::nullopt},
      {"prefix maximum of an earlier, longer interval",
       {{{kA}, 10, 50}, {{kA}, 20, 30}},
       {{kA}, 40, 45},
       50},
      {"later intervals do not count", {{{kA}, 10, 20}, {{kA}, 60, 90}}, {{kA}, 15, 60}, 20},
      {"largest end over several elements",
       {{{kA}, 0, 30}, {{kB}, 0, 40}, {{kHigh}, 0, 35}},
       {{kA, kB, kHigh}, 10, 20},
       40},
      {"an element without a conflict does not hide another",
       {{{kA}, 100, 200}, {{kB}, 0, 40}},
       {{kA, kB}, 10, 20},
       40},
      {"one record on several elements", {{{kA, kB}, 5, 9}}, {{kB}, 8, 9}, 9},
  };
  for (const QueryCase& c : cases) {
    // A fresh history per row, so that no window carries over into the next one.
    MemoryHistory history;
    for (const Window& w : c.recorded) history.record(w.elements, w.start, w.end);
    EXPECT_EQ(history.conflict_end(c.query.elements, c.query.start, c.query.end), c.conflict)
        << c.name;
  }
}

TEST(MemoryHistory, KeepsIntervalsSortedWithRunningMaximum) {
  MemoryHistory history;
  history.record(Elements{kA}, 10, 20);
  history.record(Elements{kA}, 5, 8);
  { EXPECT_EQ(history.intervals(kA), (std::vector<Interval>{{5, 8, 8}, {10, 20, 20}})); }
  // Equal starts keep their recording order; the maxima of the tail follow.
  history.record(Elements{kA}, 10, 12);
  // This window goes to the front and ends last, so each maximum behind it must rise to 30. Before
  // it, [10, 12) had the maximum 20, inherited from [10, 20).
  history.record(Elements{kA}, 1, 30);
  EXPECT_EQ(history.intervals(kA),
            (std::vector<Interval>{{1, 30, 30}, {5, 8, 30}, {10, 20, 30}, {10, 12, 30}}));
  // Asking for an element without records must give an empty list.
  EXPECT_TRUE(history.intervals(kB).empty());
}

// The expected answer comes from testing every recorded window for overlap, without sorting or
// running maxima, so it does not share the reasoning of the sorted list.
TEST(MemoryHistory, AgreesWithAScanOfEveryInterval) {
  std::mt19937 rng(11);
  for (int round = 0; round < 200; ++round) {
    MemoryHistory history;
    std::vector<std::pair<ExchangeMemoryElement, Interval>> all;
    // Six possible elements for 40 records, so the lists grow long enough for windows to overlap.
    auto element = [&] {
      return ExchangeMemoryElement{static_cast<std::uint8_t>(rng() % 2),
                                   static_cast<std::uint32_t>(rng() % 3)};
    };
    for (int n = 0; n < 40; ++n) {
      const ExchangeMemoryElement e = element();
      const auto start = static_cast<std::uint32_t>(rng() % 100);
      // The length may be 0. By the overlap test below, an empty window at 50 still conflicts with
      // a query such as [45, 55), since 50 < 55 and 50 > 45.
      const auto end = static_cast<std::uint32_t>(start + rng() % 20);
      history.record(Elements{e}, start, end);
      all.push_back({e, Interval{start, end, 0}});

      // Both draws may give the same element; a maximum over duplicates is unchanged.
      const Elements query = {element(), element()};
      const auto qs = static_cast<std::uint32_t>(rng() % 110);
      // The added 1 keeps the query at least one cycle long.
      const auto qe = static_cast<std::uint32_t>(qs + 1 + rng() % 15);
      std::optional<std::uint32_t> expected;
      for (const auto& [re, ri] : all) {
        const bool listed = re == query[0] || re == query[1];
        if (listed && ri.start < qe && ri.end > qs && (!expected || ri.end > *expected))
          expected = ri.end;
      }
      ASSERT_EQ(history.conflict_end(query, qs, qe), expected) << round << " " << n;
    }
  }
}

// A copy (materialization states may be copied) owns its windows, late ones
// included.
TEST(MemoryHistory, CopiesKeepTheirOwnWindows) {
  MemoryHistory history;
  history.record(Elements{kA}, 10, 20);
  history.record(Elements{kA}, 5, 8);  // late
  MemoryHistory copy = history;
  // Written to the copy alone. If the two shared storage, [1, 3) would show up in the original
  // list checked below.
  copy.record(Elements{kA}, 1, 3);
  copy.record(Elements{kB}, 0, 50);
  EXPECT_EQ(history.intervals(kA), (std::vector<Interval>{{5, 8, 8}, {10, 20, 20}}));
  EXPECT_EQ(copy.intervals(kA), (std::vector<Interval>{{1, 3, 3}, {5, 8, 8}, {10, 20, 20}}));
  EXPECT_EQ(history.conflict_end(Elements{kB}, 0, 10), std::nullopt);
  // Assignment over a history that already holds windows must replace them, not merge with them.
  history = copy;
  EXPECT_EQ(history.intervals(kA), copy.intervals(kA));
  // On kA the query [2, 4) meets [1, 3), on kB it meets [0, 50); the larger end wins.
  EXPECT_EQ(history.conflict_end(Elements{kA, kB}, 2, 4), 50u);
}

// The span forms record and query exactly the elements of the span: across
// the region boundary, near the top of memory and for empty spans.
TEST(MemoryHistory, SpanFormsActOnTheSpansElements) {
  using qel_codegen::exchange::effective_memory_elements;
  struct Span {
    std::uint32_t address, words;
  };
  // Words are four bytes, so two words at 0x3FFC straddle 0x4000 and two at 0x7FFFC straddle
  // 0x80000, where the region changes. Four words at 0xFFFFFFF0 end exactly at 2^32, and the span
  // with 0xFFFFFFFF words reaches far past it.
  const Span spans[] = {{0x0, 1},       {0x3FFC, 2},     {0x7FFFC, 2},    {0x7C000, 12289},
                        {0x80000, 0},   {0x80000, 8193}, {0xFFFFFFF0, 4}, {0xFFFF8000, 0xFFFFFFFF},
                        {0x4000, 4097}, {0x90000, 3}};
  std::mt19937 rng(5);
  // The same windows go into both: by_span receives address and length, by_list the element list
  // computed from them. The two must stay indistinguishable.
  MemoryHistory by_span, by_list;
  for (int n = 0; n < 400; ++n) {
    const Span& r = spans[rng() % std::size(spans)];
    const auto start = static_cast<std::uint32_t>(rng() % 1000);
    const auto end = static_cast<std::uint32_t>(start + rng() % 30);
    by_span.record_span(r.address, r.words, start, end);
    by_list.record(effective_memory_elements(r.address, r.words), start, end);
    const Span& q = spans[rng() % std::size(spans)];
    const auto qs = static_cast<std::uint32_t>(rng() % 1000);
    // The length may be 0 here, so both forms must also agree on empty queries.
    const auto qe = static_cast<std::uint32_t>(qs + rng() % 30);
    ASSERT_EQ(by_span.span_conflict_end(q.address, q.words, qs, qe),
              by_list.conflict_end(effective_memory_elements(q.address, q.words), qs, qe))
        << n;
  }
  // The queries sample the contents; this compares the stored lists for each element that the
  // spans can touch.
  for (const Span& r : spans) {
    for (const ExchangeMemoryElement& e : effective_memory_elements(r.address, r.words)) {
      EXPECT_EQ(by_span.intervals(e), by_list.intervals(e)) << debug(e);
    }
  }
}

// Random record and query sequences in the orders that matter to the
// structure: starts rising (with repeats), falling, all equal, at random,
// and rising with occasional earlier windows; with zero-length windows and
// cycles near the top of the range.
TEST(MemoryHistory, AgreesWithTheSortedListOnRandomSequences) {
  // The way an offset is drawn for the next start; the switch below turns each value into a rule.
  enum class Order { Rising, Falling, Equal, Random, MostlyRising };
  struct Case {
    const char* name;
    Order order;
    std::uint32_t base;  // cycles start here
    std::uint32_t span;  // largest window length
  };
  constexpr std::uint32_t kTop = std::numeric_limits<std::uint32_t>::max();
  const Case cases[] = {
      {"rising", Order::Rising, 0, 40},
      {"falling", Order::Falling, 0, 40},
      {"equal starts", Order::Equal, 100, 40},
      {"random", Order::Random, 0, 60},
      {"mostly rising", Order::MostlyRising, 0, 50},
      {"zero-length windows", Order::MostlyRising, 0, 0},
      {"near the top of the cycles", Order::MostlyRising, kTop - 5000, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reseeded for each case, so adding or reordering cases leaves the sequences of the others
    // alone.
    std::mt19937 rng(23);
    for (int round = 0; round < 40; ++round) {
      MemoryHistory history;
      ReferenceMemoryHistory reference;
      const auto element = [&] {
        return ExchangeMemoryElement{static_cast<std::uint8_t>(rng() % 2),
                                     static_cast<std::uint32_t>(rng() % 3)};
      };
      // Saturating, so that windows near the top keep end >= start.
      const auto at = [&](std::uint64_t offset) {
        // The sum is formed in 64 bits and clamped before narrowing; a 32-bit sum could wrap to a
        // small cycle first.
        return static_cast<std::uint32_t>(std::min<std::uint64_t>(c.base + offset, kTop));
      };
      std::uint32_t step = 0;
      for (std::uint32_t n = 0; n < 300; ++n) {
        std::uint64_t offset = 0;
        switch (c.order) {
          case Order::Rising:
            // A step of 0 repeats the previous start, which exercises the order among equal
            // starts.
            step += static_cast<std::uint32_t>(rng() % 3);
            offset = step;
            break;
          case Order::Falling:
            // n is at most 299, so the offset stays between 3402 and 4000 and the subtraction
            // cannot wrap. The factor is drawn anew each time: record 100 starts at 4000, 3900 or
            // 3800, so the starts fall as a trend, not strictly.
            offset = 4000 - n * (rng() % 3);
            break;
          case Order::Equal:
            offset = 0;
            break;
          case Order::Random:
            offset = rng() % 4000;
            break;
          case Order::MostlyRising:
            step += static_cast<std::uint32_t>(rng() % 4);
            // About one record in ten starts up to 199 cycles back, clamped at 0: with step 50 and
            // a draw of 120 the offset is 0. step itself stays, so the next record resumes the
            // rising sequence.
            offset = rng() % 10 == 0
                         ? step - std::min(step, static_cast<std::uint32_t>(rng() % 200))
                         : step;
            break;
        }
        const std::uint32_t start = at(offset);
        // The modulus is one more than span, so the largest length itself can occur.
        const std::uint32_t end = at(offset + (c.span == 0 ? 0 : rng() % (c.span + 1)));
        // A quarter of the records name two elements, possibly the same one twice; the reference
        // then holds the window twice, and the history must match it.
        const Elements recorded =
            rng() % 4 == 0 ? Elements{element(), element()} : Elements{element()};
        history.record(recorded, start, end);
        reference.record(recorded, start, end);

        for (int q = 0; q < 3; ++q) {
          const Elements query = {element(), element()};
          const std::uint32_t qs = at(rng() % 4100);
          // The base is taken off qs because at() adds it again. With base 100 and qs 130, a draw
          // of 20 gives at(50), which is 150.
          const std::uint32_t qe = at(std::uint64_t{qs} - c.base + rng() % 50);
          ASSERT_EQ(history.conflict_end(query, qs, qe), reference.conflict_end(query, qs, qe))
              << round << " " << n << " [" << qs << ", " << qe << ")";
        }
      }
      expect_same_lists(history, reference);
    }
  }
}

// Histories over many elements, each first met below, between or above the
// ones already held, with keys from over the whole range (large indices,
// regions above 1); the copy of a history keeps every list.
TEST(MemoryHistory, AgreesWithTheSortedListOverManyElements) {
  struct Case {
    const char* name;
    std::vector<ExchangeMemoryElement> pool;
    // Elements of the pool in the order they are first used; later records
    // draw from the pool at random.
    bool shuffled;
  };
  std::vector<ExchangeMemoryElement> many;
  // Regions alternate while indices rise, so the order of first use differs from the order by
  // region.
  for (std::uint32_t i = 0; i < 24; ++i) many.push_back({static_cast<std::uint8_t>(i % 2), i});
  // The indices lie on both sides of 0x8000, and the regions go up to 255, the largest value that
  // 8 bits hold.
  const std::vector<ExchangeMemoryElement> wide = {
      {0, 0x7FFF}, {1, 0x7FFF}, {1, 0x8000}, {0, 0x8000}, {2, 0}, {0, 3}, {1, 0}, {255, 7}};
  // Not shuffled, so ten small indices are in place before the large one arrives as the eleventh
  // element.
  std::vector<ExchangeMemoryElement> small_then_large(many.begin(), many.begin() + 10);
  small_then_large.push_back({1, 0x12345});
  const Case cases[] = {
      {"many elements, first met in any order", many, true},
      {"many elements, first met rising", many, false},
      {"keys over the whole range", wide, true},
      {"a large index after small ones", small_then_large, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(41);
    for (int round = 0; round < 20; ++round) {
      // The first records go through this list once, so each pool element is inserted as a new one
      // before the random draws begin.
      std::vector<ExchangeMemoryElement> first = c.pool;
      if (c.shuffled) std::shuffle(first.begin(), first.end(), rng);
      MemoryHistory history;
      ReferenceMemoryHistory reference;
      std::uint32_t step = 0;
      for (std::size_t n = 0; n < 400; ++n) {
        const ExchangeMemoryElement element =
            n < first.size() ? first[n] : c.pool[rng() % c.pool.size()];
        step += static_cast<std::uint32_t>(rng() % 4);
        const std::uint32_t start = rng() % 8 == 0 ? step - std::min(step, 30u) : step;
        const std::uint32_t end = start + static_cast<std::uint32_t>(rng() % 40);
        history.record(Elements{element}, start, end);
        reference.record(Elements{element}, start, end);
        // The second element is in none of the pools, so the query also covers an element without
        // records; it must neither add a conflict nor hide one.
        const Elements query = {c.pool[rng() % c.pool.size()], ExchangeMemoryElement{1, 0x9000}};
        // Adding 50 keeps the modulus above zero while step is still 0, and lets some queries
        // start after the last recorded end.
        const std::uint32_t qs = static_cast<std::uint32_t>(rng() % (step + 50));
        ASSERT_EQ(history.conflict_end(query, qs, qs + 20),
                  reference.conflict_end(query, qs, qs + 20))
            << round << " " << n;
      }
      expect_same_lists(history, reference);
      // Taken after 400 records, when the history holds many lists; the copy is compared with the
      // reference, not with its source.
      const MemoryHistory copy = history;
      expect_same_lists(copy, reference);
    }
  }
}

// The windows that materialization records on generated phases of every
// shape, tile by tile in placement order: before each record, the query of
// that very window and of shifted ones must agree with the sorted list.
TEST(MemoryHistory, AgreesWithTheSortedListOnGeneratedPhases) {
  namespace exchange = qel_codegen::exchange;
  namespace generated = exchange::generated;
  struct Case {
    const char* name;
    exchange::ExchangeScheduleProblem problem;
  };
  const Case cases[] = {
      {"neighbours", generated::neighbours_phase(3, 900)},
      {"gather", generated::gather_phase(4, 700)},
      {"mixed", generated::mixed_phase(5, 800)},
      {"broadcast", generated::broadcast_phase(6, 30, 185)},
      {"gather with reuse chains", generated::gather_chains_phase(7, 900)},
      {"hub gather", generated::hubs::gather_phase(8, 600)},
      {"hub paired", generated::hubs::paired_hub_phase(9, 600)},
  };
  // Counts the queries that found a conflict, so the test cannot pass on empty answers alone. It
  // is summed over the phases because a single phase may have none.
  std::size_t total_conflicts = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const generated::PreparedPhase phase(c.problem);
    auto waves = exchange::order::stream_wave_order(phase.problem.transfers, 1024);
    exchange::order::balance_stream_chunks(phase.problem.transfers, waves);
    const std::vector<std::size_t> order =
        exchange::order::stream_topological_order(phase.problem, waves);
    // The deferred pass, or the validated one where its programs do not encode.
    auto schedule = exchange::materialize_schedule_order(phase.topology, phase.problem,
                                                         phase.config.incoming_bases,
                                                         phase.config.receive_counts, order, false);
    if (!schedule) {
      schedule = exchange::materialize_schedule_order(phase.topology, phase.problem,
                                                      phase.config.incoming_bases,
                                                      phase.config.receive_counts, order, true);
    }
    ASSERT_TRUE(schedule.has_value()) << debug(schedule.error());

    // Each transfer's windows by tile, to be replayed in placement order.
    struct TileWindow {
      std::uint16_t tile;
      bool send;
      Elements elements;
      std::uint32_t start, end;
    };
    std::vector<std::vector<TileWindow>> by_transfer(phase.pending.size());
    // The outer index of activities is the tile, and a.transfer indexes phase.pending. Regrouping
    // by transfer is needed because the replay follows the placement order, not the order of the
    // tiles. Activities that are neither sends nor receives are left out.
    for (std::size_t tile = 0; tile < schedule->activities.size(); ++tile) {
      for (const exchange::ExchangeActivity& a : schedule->activities[tile]) {
        const exchange::PendingTransfer& t = phase.pending[a.transfer];
        if (a.kind == exchange::ExchangeActivityKind::Send) {
          by_transfer[a.transfer].push_back(
              {static_cast<std::uint16_t>(tile), true, t.source_elements, a.start, a.end});
        } else if (a.kind == exchange::ExchangeActivityKind::Receive) {
          by_transfer[a.transfer].push_back(
              {static_cast<std::uint16_t>(tile), false,
               exchange::effective_memory_elements(a.address, t.words), a.start, a.end});
        }
      }
    }
    // Per tile: reads (send windows) and writes (receive windows).
    std::vector<MemoryHistory> reads(phase.tiles), writes(phase.tiles);
    std::vector<ReferenceMemoryHistory> reference_reads(phase.tiles), reference_writes(phase.tiles);
    std::size_t conflicts = 0;
    // All windows of a transfer are queried before any is recorded. Merging the two loops would
    // let a transfer that both sends and receives on one tile conflict with itself.
    for (const std::size_t transfer : schedule->order) {
      for (const TileWindow& w : by_transfer[transfer]) {
        // A send waits for the receives on its elements, a receive for the sends.
        const MemoryHistory& other = w.send ? writes[w.tile] : reads[w.tile];
        const ReferenceMemoryHistory& reference_other =
            w.send ? reference_writes[w.tile] : reference_reads[w.tile];
        // The shift widens the window on both sides: [100, 120) with shift 60 becomes [40, 180).
        // The start is clamped at 0. A wider query can only meet more windows, which makes
        // conflicts likelier than with the exact one.
        for (const std::uint32_t shift : {0u, 1u, 7u, 60u, 400u}) {
          const std::uint32_t qs = w.start - std::min(w.start, shift);
          const std::uint32_t qe = w.end + shift;
          const auto answer = other.conflict_end(w.elements, qs, qe);
          ASSERT_EQ(answer, reference_other.conflict_end(w.elements, qs, qe))
              << "transfer " << transfer << " tile " << w.tile << " shift " << shift;
          conflicts += answer.has_value();
        }
      }
      for (const TileWindow& w : by_transfer[transfer]) {
        (w.send ? reads : writes)[w.tile].record(w.elements, w.start, w.end);
        (w.send ? reference_reads : reference_writes)[w.tile].record(w.elements, w.start, w.end);
      }
    }
    for (std::size_t tile = 0; tile < phase.tiles; ++tile) {
      expect_same_lists(reads[tile], reference_reads[tile]);
      expect_same_lists(writes[tile], reference_writes[tile]);
    }
    total_conflicts += conflicts;
  }
  // The shifted windows do meet recorded ones (in the phases with reuse).
  EXPECT_GT(total_conflicts, 0u);
}

}  // namespace
