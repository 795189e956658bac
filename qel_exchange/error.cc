/*
 * Turns an encoder error into text in two independent forms: a sentence for people and a compact
 * form that mirrors the type's structure. Both visit the variant held by the error with one lambda
 * per alternative, and the stream operator reuses the compact form. Nothing here keeps state or
 * changes the error, so calls can come in any order.
 */
#include "qel_exchange/error.h"

#include <fmt/format.h>

#include <ostream>

#include "qel_support/escape.h"

namespace qel_exchange {
namespace {

// Inherits the call operator of each lambda, so overload resolution picks the one matching the
// active alternative. With no catch-all lambda, a new alternative stops both visits from compiling
// until it is handled.
template <typename... F>
struct Overload : F... {
  using F::operator()...;
};

}  // namespace

std::string display(const ExchangeError& error) {
  using E = ExchangeError;
  // std::visit needs one result type from all lambdas, so those returning a literal declare
  // std::string to match what fmt::format yields.
  return std::visit(
      Overload{
          [](const E::ValidationBudgetExceeded&) -> std::string {
            return "exchange incremental-encoding work budget exhausted";
          },
          [](const E::Tile& e) { return fmt::format("logical tile {} is out of range", e.tile); },
          [](const E::DuplicateTile&) -> std::string {
            return "exchange endpoints must be distinct";
          },
          [](const E::Count& e) {
            // The bound is inclusive: a count of 4149 prints "exchange count 4149 is outside
            // 1..=4148".
            return fmt::format("exchange count {} is outside 1..={}", e.count, kMaxItemCount);
          },
          [](const E::ReceiverSet&) -> std::string { return "invalid multicast receiver set"; },
          [](const E::Schedule& e) {
            return fmt::format("exchange schedule is not encodable: {}", e.text);
          },
          [](const E::PlanOffsetRange& e) {
            return fmt::format(
                "exchange event offset {} cycles from the phase-entry sync exceeds the encodable "
                "maximum of {} cycles",
                e.cycles, e.maximum);
          },
          [](const E::Address& e) {
            // Hexadecimal here but decimal in debug(): address 256 gives 0x100 here and
            // Address(256) there.
            return fmt::format("tile address 0x{:x} is not encodable", e.address);
          },
          [](const E::HostPacket&) -> std::string {
            return "host exchange address or length is not encodable";
          },
      },
      error.value());
}

std::string debug(const ExchangeError& error) {
  using E = ExchangeError;
  return std::visit(Overload{
                        [](const E::ValidationBudgetExceeded&) -> std::string {
                          return "ValidationBudgetExceeded";
                        },
                        [](const E::Tile& e) { return fmt::format("Tile({})", e.tile); },
                        [](const E::DuplicateTile&) -> std::string { return "DuplicateTile"; },
                        [](const E::Count& e) { return fmt::format("Count({})", e.count); },
                        [](const E::ReceiverSet&) -> std::string { return "ReceiverSet"; },
                        [](const E::Schedule& e) {
                          return fmt::format("Schedule({})", qel_support::quote_debug(e.text));
                        },
                        [](const E::PlanOffsetRange& e) {
                          // Doubled braces are fmt's escape for literal ones; single braces would
                          // be parsed as a replacement field.
                          return fmt::format("PlanOffsetRange {{ cycles: {}, maximum: {} }}",
                                             e.cycles, e.maximum);
                        },
                        [](const E::Address& e) { return fmt::format("Address({})", e.address); },
                        [](const E::HostPacket&) -> std::string { return "HostPacket"; },
                    },
                    error.value());
}

std::ostream& operator<<(std::ostream& out, const ExchangeError& error) {
  return out << debug(error);
}

}  // namespace qel_exchange
