#include "qel_exchange/plan_rows.h"

namespace qel_exchange {

std::expected<PointToPointPlan, ExchangeError> Topology::point_to_point(std::uint16_t, std::uint16_t,
                                                                        std::uint32_t) const {
  return std::unexpected(ExchangeError::DuplicateTile{});
}

std::expected<MulticastPlan, ExchangeError> Topology::multicast(std::uint16_t, std::span<const std::uint16_t>,
                                                                std::uint32_t, std::uint32_t) const {
  return std::unexpected(ExchangeError::ReceiverSet{});
}

std::expected<MulticastPlan, ExchangeError> Topology::paired_multicast(std::uint16_t,
                                                                       std::span<const std::uint16_t>,
                                                                       std::uint32_t) const {
  return std::unexpected(ExchangeError::ReceiverSet{});
}

std::expected<PlanRow, ExchangeError> Topology::paired_receiver_row(std::uint16_t, std::uint16_t, std::uint32_t,
                                                                    std::int32_t) const {
  return std::unexpected(ExchangeError::ReceiverSet{});
}

std::expected<PlanRow, ExchangeError> finalize_point_receiver(const PointReceiverTemplate&, std::uint16_t) {
  return std::unexpected(schedule_error("point receiver patch index"));
}

std::expected<void, ExchangeError> set_sender_control(PlanRow&, std::uint8_t) {
  return std::unexpected(schedule_error("send control"));
}

std::expected<void, ExchangeError> patch_sender_address(PlanRow&, std::uint32_t address) {
  return std::unexpected(ExchangeError::Address{address});
}

}  // namespace qel_exchange
