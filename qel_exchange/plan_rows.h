#pragma once

// Plan rows: the nine-word sender and receiver programs of one transfer,
// timed from their own entry. Built by the row constructors of `Topology`
// (declared in topology.h, defined in plan_rows.cc) and edited by the
// functions below.

#include <array>
#include <cstdint>
#include <expected>
#include <vector>

#include "qel_exchange/error.h"
#include "qel_exchange/instruction_word.h"
#include "qel_exchange/topology.h"

namespace qel_exchange {

struct PreparedTransfer;  // row_timing.h

// The receiver row of a point-to-point transfer before the sender's physical
// id is written into its source control.
struct PointReceiverTemplate {
  std::uint32_t patch_index = 1;         // index in `words` of the XPIC source control
  std::array<std::uint32_t, 8> words{};  // the first eight words of the row

  friend bool operator==(const PointReceiverTemplate&, const PointReceiverTemplate&) = default;
};

struct PointToPointPlan {
  PlanRow sender{};
  PointReceiverTemplate receiver;

  friend bool operator==(const PointToPointPlan&, const PointToPointPlan&) = default;
};

// The rows of a multicast or paired transfer; receivers[k] belongs to
// receiver k of the constructor's receiver list.
struct MulticastPlan {
  std::vector<PlanRow> receivers;
  PlanRow sender{};

  // Reads the timing of every row: the sender row, then each receiver row in
  // order, all from entry cycle 0; the first error is returned. The result
  // keeps its own copy of this plan. Defined in row_timing.cc.
  std::expected<PreparedTransfer, ExchangeError> prepare() const;

  friend bool operator==(const MulticastPlan&, const MulticastPlan&) = default;
};

// The full receiver row: the template words with the sender's physical id as
// the XPIC source value, then a zero. `Schedule("point receiver patch index")`
// when the patch index is not below 8 or the id does not fit 13 bits.
std::expected<PlanRow, ExchangeError> finalize_point_receiver(
    const PointReceiverTemplate& receiver_template, std::uint16_t sender_physical);

// Sets the send control (1 to 7) of every payload send word of the row.
// `Schedule("send control")` for a control outside 1..=7,
// `Schedule("sender payload")` when the row has no send word; the row is
// left unchanged on failure.
std::expected<void, ExchangeError> set_sender_control(PlanRow& row, std::uint8_t control);

// Writes a byte address into the address field of the row's initial send
// word (unit 8 bytes for a paired send, else 4). `Address(address)` when the
// row has no initial send word, the address is not a multiple of the unit,
// or its field exceeds 18 bits; the row is left unchanged on failure.
std::expected<void, ExchangeError> patch_sender_address(PlanRow& row, std::uint32_t address);

}  // namespace qel_exchange

// PreparedTransfer holds a MulticastPlan by value, so its header comes after
// the plan types; including either header gives both.
#include "qel_exchange/row_timing.h"
