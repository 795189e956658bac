/*
 * Turns an exchange lowering error into text in two forms, a readable sentence and a structural
 * form that names the alternative and its payload. Both functions visit the error's variant with
 * one lambda per alternative, so a new alternative does not compile until each of them handles it.
 * Wrapped encoder and storage errors are passed on to their own function of the same form. Nothing
 * is kept between calls.
 */
#include "qel_codegen/exchange/lowering_error.h"

#include <fmt/format.h>

#include "qel_support/escape.h"

namespace qel_codegen::exchange {
namespace {

// Merges the lambdas' call operators into one overload set, so that `std::visit` picks the handler
// by the alternative's type.
template <typename... F>
struct Overload : F... {
  using F::operator()...;
};

}  // namespace

std::string display(const ExchangeLoweringError& error) {
  using E = ExchangeLoweringError;
  // A visit needs one result type for all handlers, so those that return a bare literal spell out
  // `std::string`; deduction would give `const char*`.
  return std::visit(
      Overload{
          [](const E::Exchange& e) { return qel_exchange::display(e.error); },
          [](const E::Storage& e) { return storage::display(e.error); },
          [](const E::UnplacedShard&) -> std::string {
            return "exchange refers to an unplaced shard";
          },
          [](const E::InvalidDestination&) -> std::string {
            return "exchange destination is not writable";
          },
          [](const E::UnalignedPayload&) -> std::string {
            // Placement reports this for empty source elements, for zero words and for an odd word
            // count at `Paired64` width, such as 3.
            return "exchange payload is not a nonempty whole number of words";
          },
          [](const E::SizeMismatch&) -> std::string {
            return "exchange source and destination byte counts differ";
          },
          [](const E::Overflow&) -> std::string {
            // Also reported for an order whose length differs from the transfer count.
            return "exchange address arithmetic overflowed";
          },
          [](const E::IncompatibleRepeatRows& e) {
            return fmt::format("structured-repeat exchange incompatibility: {}", e.text);
          },
          [](const E::DiagnosticTile& e) {
            return fmt::format("exchange diagnostic refers to missing tile {}", e.tile);
          },
          [](const E::InvalidSnapshot& e) {
            return fmt::format("invalid exchange-schedule snapshot: {}", e.text);
          },
          [](const E::Invariant& e) {
            return fmt::format("exchange-schedule invariant failed: {}", e.text);
          },
      },
      error.value());
}

std::string debug(const ExchangeLoweringError& error) {
  using E = ExchangeLoweringError;
  using qel_support::quote_debug;
  // Alternatives without a payload print as the bare name, without parentheses.
  return std::visit(
      Overload{
          [](const E::Exchange& e) { return "Exchange(" + qel_exchange::debug(e.error) + ")"; },
          [](const E::Storage& e) { return "Storage(" + storage::debug(e.error) + ")"; },
          [](const E::UnplacedShard&) -> std::string { return "UnplacedShard"; },
          [](const E::InvalidDestination&) -> std::string { return "InvalidDestination"; },
          [](const E::UnalignedPayload&) -> std::string { return "UnalignedPayload"; },
          [](const E::SizeMismatch&) -> std::string { return "SizeMismatch"; },
          [](const E::Overflow&) -> std::string { return "Overflow"; },
          [](const E::IncompatibleRepeatRows& e) {
            return "IncompatibleRepeatRows(" + quote_debug(e.text) + ")";
          },
          [](const E::DiagnosticTile& e) { return fmt::format("DiagnosticTile({})", e.tile); },
          [](const E::InvalidSnapshot& e) {
            return "InvalidSnapshot(" + quote_debug(e.text) + ")";
          },
          [](const E::Invariant& e) { return "Invariant(" + quote_debug(e.text) + ")"; },
      },
      error.value());
}

}  // namespace qel_codegen::exchange
