/*
 * Records the cycle windows in which memory elements are accessed and answers with the latest end
 * among those that overlap a query window. MemoryHistory turns an element into a 64-bit key and
 * keeps one ElementWindows per key, the one with the highest key outside the sorted arrays.
 * ElementWindows appends windows that arrive in start order to a block and puts the others into
 * sorted runs. Each list carries a running maximum of ends, so a query bisects each list at most
 * once and keeps the largest answer.
 */
#include "qel_codegen/exchange/hazards/memory_history.h"

#include <algorithm>
#include <bit>
#include <iterator>
#include <new>
#include <utility>

namespace qel_codegen::exchange::hazards {

namespace {

// The caller must pass a start no lower than the run's last one, because nothing here sorts. Ends
// 10 and then 4 store the maxima 10 and 10.
void append(std::vector<Interval>& run, std::uint32_t start, std::uint32_t end) {
  const std::uint32_t before = run.empty() ? 0 : run.back().max_end;
  run.push_back(Interval{start, end, std::max(before, end)});
}

// The two sorted runs as one, `first`'s intervals ahead of `second`'s among
// equal starts, with the running maximum rebuilt.
std::vector<Interval> merged(const std::vector<Interval>& first,
                             const std::vector<Interval>& second) {
  std::vector<Interval> out;
  out.reserve(first.size() + second.size());
  std::merge(first.begin(), first.end(), second.begin(), second.end(), std::back_inserter(out),
             [](const Interval& a, const Interval& b) { return a.start < b.start; });
  // The maxima copied from the inputs cover only their own run, so they are recomputed over the
  // joined order.
  std::uint32_t running = 0;
  for (Interval& i : out) {
    running = std::max(running, i.end);
    i.max_end = running;
  }
  return out;
}

// The largest end among the run's intervals that start before `end`, when it
// is above `start`.
std::optional<std::uint32_t> run_conflict_end(std::span<const Interval> run, std::uint32_t start,
                                              std::uint32_t end) {
  // Finds the first window starting at or after `end`; the one before it holds the largest end of
  // all that start earlier. With [0, 10) and [2, 4) recorded, a query [5, 8) reads the maximum 10
  // from the second window and returns it.
  const auto it = std::lower_bound(run.begin(), run.end(), end,
                                   [](const Interval& i, std::uint32_t e) { return i.start < e; });
  if (it == run.begin()) return std::nullopt;
  const std::uint32_t candidate = std::prev(it)->max_end;
  if (candidate > start) return candidate;
  return std::nullopt;
}

// Uninitialized room for `count` windows; they are trivially copyable and
// only read once written.
Interval* allocate_block(std::size_t count) {
  return static_cast<Interval*>(::operator new(count * sizeof(Interval)));
}

// The region fills the high half, so comparing keys orders by region first and by index second.
std::uint64_t key(const ExchangeMemoryElement& element) {
  return std::uint64_t{element.region} << 32 | element.index;
}

}  // namespace

void ElementWindows::Release::operator()(Interval* block) const { ::operator delete(block); }

ElementWindows::ElementWindows(const ElementWindows& other)
    : in_order_size_(other.in_order_size_),
      last_start_(other.last_start_),
      last_max_end_(other.last_max_end_),
      late_(other.late_ ? std::make_unique<Runs>(*other.late_) : nullptr) {
  if (in_order_size_ > 0) {
    // The capacity must be the power of two that `add` assumes. A copy of 5 windows gets room for
    // 8 and is next grown at 8; with a block of exactly 5, `add` would write past its end.
    in_order_.reset(allocate_block(std::bit_ceil(in_order_size_)));
    std::copy_n(other.in_order_.get(), in_order_size_, in_order_.get());
  }
}

// The source's count is zeroed to match its now null block. Its last start and maximum stay
// behind, but they are used only when the count is above zero.
ElementWindows::ElementWindows(ElementWindows&& other) noexcept
    : in_order_(std::move(other.in_order_)),
      in_order_size_(std::exchange(other.in_order_size_, 0)),
      last_start_(other.last_start_),
      last_max_end_(other.last_max_end_),
      late_(std::move(other.late_)) {}

ElementWindows& ElementWindows::operator=(ElementWindows&& other) noexcept {
  in_order_ = std::move(other.in_order_);
  in_order_size_ = std::exchange(other.in_order_size_, 0);
  last_start_ = other.last_start_;
  last_max_end_ = other.last_max_end_;
  late_ = std::move(other.late_);
  return *this;
}

ElementWindows& ElementWindows::operator=(const ElementWindows& other) {
  if (this != &other) *this = ElementWindows(other);
  return *this;
}

void ElementWindows::add(std::uint32_t start, std::uint32_t end) {
  if (in_order_size_ == 0 || start >= last_start_) {
    // The maximum may be left over from windows that were moved away, so the first window
    // overwrites it.
    if (in_order_size_ == 0) last_max_end_ = end;
    // Full exactly when the count is a power of two.
    if (std::has_single_bit(in_order_size_) || in_order_size_ == 0) {
      // Room goes 1, 2, 4, 8. Zero needs its own case, since doubling it would give no room.
      std::unique_ptr<Interval[], Release> grown(
          allocate_block(in_order_size_ == 0 ? 1 : 2 * in_order_size_));
      std::copy_n(in_order_.get(), in_order_size_, grown.get());
      in_order_ = std::move(grown);
    }
    last_start_ = start;
    last_max_end_ = std::max(last_max_end_, end);
    in_order_[in_order_size_++] = Interval{start, end, last_max_end_};
    return;
  }
  if (!late_) late_ = std::make_unique<Runs>();
  Runs& runs = *late_;
  runs.emplace_back();
  append(runs.back(), start, end);
  // Run sizes go from 1 to 2, then 2 1, then 2 1 1, which joins to 2 2 and at once to 4.
  while (runs.size() >= 2 && runs[runs.size() - 2].size() < 2 * runs.back().size()) {
    // The older run goes first so that equal starts keep their recording order.
    std::vector<Interval> joined = merged(runs[runs.size() - 2], runs.back());
    runs.pop_back();
    runs.back() = std::move(joined);
  }
}

std::optional<std::uint32_t> ElementWindows::conflict_end(std::uint32_t start,
                                                          std::uint32_t end) const {
  // Every in-order window starts before `end`: the bisection would land on
  // the last one, whose running maximum is at hand.
  std::optional<std::uint32_t> latest =
      in_order_size_ > 0 && last_start_ < end
          ? (last_max_end_ > start ? std::optional<std::uint32_t>(last_max_end_) : std::nullopt)
          : run_conflict_end(in_order(), start, end);
  if (!late_) return latest;
  for (const std::vector<Interval>& run : *late_) {
    const std::optional<std::uint32_t> c = run_conflict_end(run, start, end);
    if (c && (!latest || *c > *latest)) latest = c;
  }
  return latest;
}

std::vector<Interval> ElementWindows::intervals() const {
  std::vector<Interval> all(in_order().begin(), in_order().end());
  if (!late_) return all;
  for (const std::vector<Interval>& run : *late_) all = merged(all, run);
  return all;
}

// Creates the element's windows if there are none. A later call may move them, so the returned
// reference has to be used at once.
ElementWindows& MemoryHistory::windows_of(const ExchangeMemoryElement& element) {
  const std::uint64_t k = key(element);
  if (highest_key_ == kNone) {
    lowest_key_ = k;
    highest_key_ = k;
    return highest_;
  }
  if (k == highest_key_) return highest_;
  if (k > highest_key_) {
    // The new key is above every held one, so the former highest goes to the end of both arrays
    // and they stay sorted. Keys 5, 9, 7 leave 5 and 7 in the arrays and 9 outside.
    keys_.push_back(highest_key_);
    windows_.push_back(std::move(highest_));
    highest_ = ElementWindows{};
    highest_key_ = k;
    return highest_;
  }
  lowest_key_ = std::min(lowest_key_, k);
  const auto at = std::lower_bound(keys_.begin(), keys_.end(), k);
  // An index is kept because the insertions below may invalidate the iterator; both arrays must
  // gain their entry at the same position.
  const auto position = at - keys_.begin();
  if (at == keys_.end() || *at != k) {
    keys_.insert(at, k);
    windows_.insert(windows_.begin() + position, ElementWindows{});
  }
  return windows_[static_cast<std::size_t>(position)];
}

const ElementWindows* MemoryHistory::find(const ExchangeMemoryElement& element) const {
  const std::uint64_t k = key(element);
  // While nothing is held both bounds are `kNone`, above any element's key, so the first test
  // already answers.
  if (k < lowest_key_ || k > highest_key_) return nullptr;
  if (k == highest_key_) return &highest_;
  const auto at = std::lower_bound(keys_.begin(), keys_.end(), k);
  if (at == keys_.end() || *at != k) return nullptr;
  return &windows_[static_cast<std::size_t>(at - keys_.begin())];
}

void MemoryHistory::note_conflict(const ExchangeMemoryElement& element, std::uint32_t start,
                                  std::uint32_t end, std::optional<std::uint32_t>& latest) const {
  const ElementWindows* windows = find(element);
  if (windows == nullptr) return;
  const std::optional<std::uint32_t> c = windows->conflict_end(start, end);
  if (c && (!latest || *c > *latest)) latest = c;
}

void MemoryHistory::record(std::span<const ExchangeMemoryElement> elements, std::uint32_t start,
                           std::uint32_t end) {
  // An element listed twice gets the window twice, which changes no conflict answer but shows in
  // `intervals`.
  for (const ExchangeMemoryElement& element : elements) windows_of(element).add(start, end);
}

void MemoryHistory::record_span(std::uint32_t address, std::uint32_t words, std::uint32_t start,
                                std::uint32_t end) {
  for_each_effective_memory_element(
      address, words, [&](ExchangeMemoryElement element) { windows_of(element).add(start, end); });
}

std::optional<std::uint32_t> MemoryHistory::conflict_end(
    std::span<const ExchangeMemoryElement> elements, std::uint32_t start, std::uint32_t end) const {
  std::optional<std::uint32_t> latest;
  // Queries go through `find`, so asking about an unknown element adds no entry.
  for (const ExchangeMemoryElement& element : elements) note_conflict(element, start, end, latest);
  return latest;
}

std::optional<std::uint32_t> MemoryHistory::span_conflict_end(std::uint32_t address,
                                                              std::uint32_t words,
                                                              std::uint32_t start,
                                                              std::uint32_t end) const {
  std::optional<std::uint32_t> latest;
  for_each_effective_memory_element(address, words, [&](ExchangeMemoryElement element) {
    note_conflict(element, start, end, latest);
  });
  return latest;
}

std::vector<Interval> MemoryHistory::intervals(const ExchangeMemoryElement& element) const {
  const ElementWindows* windows = find(element);
  if (windows == nullptr) return {};
  return windows->intervals();
}

}  // namespace qel_codegen::exchange::hazards
