#pragma once

// Timing of plan rows, read once before a transfer is placed so that the
// placement search can try many offsets without decoding words again.

#include <algorithm>
#include <array>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "qel_exchange/error.h"
#include "qel_exchange/instruction_word.h"
#include "qel_exchange/plan_rows.h"

namespace qel_exchange {

// Kinds 0 to 3 are XPIC controls, 4 to 6 PIC controls.
enum class ReceiveEventKind : std::uint8_t {
  Source = 0,          // XPIC: the mux listens to a tile
  Teardown = 1,        // XPIC 0x640
  PairedSource = 2,    // XPIC with bit 13 set
  PairedTeardown = 3,  // XPIC 0x2640
  PairedPointer = 4,   // PIC receive pointer in a paired row
  Pointer = 5,         // PIC receive pointer in an unpaired row
  PairedFormat = 6,    // PIC with bit 18 set: format start (1 or 2) or end (0)
};

constexpr bool is_xpic_kind(ReceiveEventKind kind) { return static_cast<std::uint8_t>(kind) <= 3; }

// Kind of an XPIC value (14 bits): bit 13 selects paired, 0x640 in the low
// 13 bits is a teardown.
constexpr ReceiveEventKind xpic_value_kind(std::uint32_t value) {
  return static_cast<ReceiveEventKind>(2 * ((value >> 13) & 1u) +
                                       ((value & 0x1FFFu) == kXpicTeardown ? 1 : 0));
}
// Kind of a PIC value (19 bits) as read from a row; a paired row later turns
// its `Pointer` into `PairedPointer`.
constexpr ReceiveEventKind pic_value_kind(std::uint32_t value) {
  return (value & kPicPairedFormat) != 0 ? ReceiveEventKind::PairedFormat
                                         : ReceiveEventKind::Pointer;
}

// One receive control.
struct ReceiveEvent {
  // Cycle at which the control takes effect: from the row entry (plus the
  // reader's base), or from the phase-entry sync once placed.
  std::uint32_t cycle = 0;
  // The control as a PIC or XPIC control word. Only its value bits and its
  // stream (bits 26-31) mean anything; controls carried by a SENDPICP are
  // rebuilt with delay field 0.
  std::uint32_t control_word = 0;
  ReceiveEventKind kind = ReceiveEventKind::Source;

  friend bool operator==(const ReceiveEvent&, const ReceiveEvent&) = default;
};

// The receive controls of one row or window. The rows the topology builds
// carry a handful of controls, so up to `kInline` events live in the list
// itself: the placement search builds windows at many offsets and for every
// receiver, and none of them should cost an allocation. A longer list (a
// row of many controls, or one built by hand) moves to the heap whole. The
// inline part is kept small, as every prepared receiver row holds one.
class ReceiveEventList {
 public:
  static constexpr std::size_t kInline = 6;

  using value_type = ReceiveEvent;
  using iterator = ReceiveEvent*;
  using const_iterator = const ReceiveEvent*;

  ReceiveEventList() = default;
  ReceiveEventList(std::initializer_list<ReceiveEvent> events) { assign(events); }
  ReceiveEventList(std::span<const ReceiveEvent> events) { assign(events); }
  ReceiveEventList(const std::vector<ReceiveEvent>& events) { assign(events); }
  ReceiveEventList(const ReceiveEventList& other) { assign(other); }
  ReceiveEventList& operator=(const ReceiveEventList& other) {
    if (this != &other) assign(other);
    return *this;
  }
  // A moved-from list is empty, whichever storage its events were in.
  ReceiveEventList(ReceiveEventList&& other) noexcept
      : inline_(other.inline_),
        size_(std::exchange(other.size_, 0)),
        spill_(std::move(other.spill_)) {}
  ReceiveEventList& operator=(ReceiveEventList&& other) noexcept {
    inline_ = other.inline_;
    size_ = std::exchange(other.size_, 0);
    spill_ = std::move(other.spill_);
    return *this;
  }
  ~ReceiveEventList() = default;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  ReceiveEvent* data() { return size_ > kInline ? spill_->data() : inline_.data(); }
  const ReceiveEvent* data() const { return size_ > kInline ? spill_->data() : inline_.data(); }
  ReceiveEvent* begin() { return data(); }
  ReceiveEvent* end() { return data() + size_; }
  const ReceiveEvent* begin() const { return data(); }
  const ReceiveEvent* end() const { return data() + size_; }
  ReceiveEvent& operator[](std::size_t i) { return data()[i]; }
  const ReceiveEvent& operator[](std::size_t i) const { return data()[i]; }

  // Keeps the heap storage of a spilled list for the next use.
  void clear() {
    size_ = 0;
    if (spill_) spill_->clear();
  }
  void push_back(const ReceiveEvent& e) {
    if (size_ < kInline) {
      inline_[size_] = e;
    } else {
      if (size_ == kInline) {
        if (!spill_) spill_ = std::make_unique<std::vector<ReceiveEvent>>();
        spill_->assign(inline_.begin(), inline_.end());
      }
      spill_->push_back(e);
    }
    ++size_;
  }

  friend bool operator==(const ReceiveEventList& a, const ReceiveEventList& b) {
    return std::ranges::equal(a, b);
  }

 private:
  void assign(std::span<const ReceiveEvent> events) {
    clear();
    for (const ReceiveEvent& e : events) push_back(e);
  }

  std::array<ReceiveEvent, kInline> inline_{};
  std::uint32_t size_ = 0;
  // Every event once the list is longer than kInline.
  std::unique_ptr<std::vector<ReceiveEvent>> spill_;
};

// One receiver row read from its entry.
struct ReceiveRowTiming {
  ReceiveEventList events;  // in word order; cycles never decrease
  std::optional<std::uint32_t> teardown;
  std::optional<std::uint32_t> source;
  std::optional<std::uint32_t> format_start;
  std::optional<std::uint32_t> format_end;
  std::optional<std::uint32_t> pointer;
  std::optional<std::uint32_t> pointer_address;  // byte address; present exactly with `pointer`
  std::uint32_t end = 0;                         // cycle at which the row reaches its end word
  bool paired = false;                           // the row has a paired format start

  friend bool operator==(const ReceiveRowTiming&, const ReceiveRowTiming&) = default;
};

// A sender row's cycles: first payload send, payload sent, row end.
struct SenderRowTiming {
  std::uint32_t send_start = 0;
  std::uint32_t send_end = 0;
  std::uint32_t end = 0;

  friend bool operator==(const SenderRowTiming&, const SenderRowTiming&) = default;
};

// The timing of one plan, all cycles from the row entry. It holds its own
// copy of the plan (the builder reads the sender row's words from `plan`),
// so it stays valid however long the caller keeps it, independent of the
// plan it was prepared from.
struct PreparedTransfer {
  std::vector<ReceiveRowTiming> receive_rows;  // one per receiver row, in plan order
  MulticastPlan plan;
  std::uint32_t send_start = 0;
  std::uint32_t send_end = 0;
  std::uint32_t sender_end = 0;

  friend bool operator==(const PreparedTransfer&, const PreparedTransfer&) = default;
};

// Reads a sender row entered at cycle `base`. Fails with `Schedule` and
// "sender row entry", "sender row return", "sender payload" or "sender
// event horizon overflow".
std::expected<SenderRowTiming, ExchangeError> sender_row_timing(const PlanRow& row,
                                                                std::uint32_t base);

// Reads a receiver row entered at cycle `base`. Fails with `Schedule` and one
// of the receive-row texts ("receive row entry", "receive row return",
// "receive event horizon overflow", "multiple receive ...", "multiple paired
// format ...", "paired receive format value", "incomplete paired receive
// format", "incomplete ordinary receive mux").
std::expected<ReceiveRowTiming, ExchangeError> receive_row_timing(const PlanRow& row,
                                                                  std::uint32_t base);

}  // namespace qel_exchange
