#include "qel_exchange/row_timing.h"

namespace qel_exchange {

std::expected<SenderRowTiming, ExchangeError> sender_row_timing(const PlanRow&, std::uint32_t) {
  return std::unexpected(schedule_error("sender row entry"));
}

std::expected<ReceiveRowTiming, ExchangeError> receive_row_timing(const PlanRow&, std::uint32_t) {
  return std::unexpected(schedule_error("receive row entry"));
}

std::expected<PreparedTransfer, ExchangeError> MulticastPlan::prepare() const {
  return std::unexpected(schedule_error("sender row entry"));
}

}  // namespace qel_exchange
