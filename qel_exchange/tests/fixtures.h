#pragma once

// Small fixtures shared by the encoder's tests and benchmarks.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "qel_exchange/instruction_word.h"
#include "qel_exchange/plan_rows.h"
#include "qel_exchange/tile_program_schedule.h"
#include "qel_exchange/topology.h"

namespace qel_exchange::fixtures {

inline const Topology& k410() {
  static const Topology topology = Topology::k410();
  return topology;
}

// Rows of a multicast on the k410 preset, read into their timing. The
// prepared transfer keeps its own copy of the plan.
inline PreparedTransfer multicast(std::uint16_t sender, const std::vector<std::uint16_t>& receivers,
                                  std::uint32_t count) {
  auto plan = k410().multicast(sender, receivers, count, 0);
  EXPECT_TRUE(plan.has_value());
  auto prepared = plan->prepare();
  EXPECT_TRUE(prepared.has_value());
  return *prepared;
}

// A plan sender row of n items (n <= 4148) from address field `address`.
inline ScheduledSenderRow sender_row(std::uint32_t start, std::uint32_t n,
                                     std::uint32_t address = 0x10, std::uint32_t control = 1) {
  ScheduledSenderRow row;
  std::size_t i = 0;
  row.words[i++] = kEntryWord;
  row.words[i++] = initial_send_word(std::min(n, kMaxSendCount), address, control);
  if (n > kMaxSendCount) row.words[i++] = continuation_send_word(n - kMaxSendCount, control);
  row.words[i++] = kEndWord;
  row.start = start;
  row.end = start + n;
  return row;
}

}  // namespace qel_exchange::fixtures
