#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include <capnp/list.h>

#include "qel_package/application.capnp.h"
#include "qel_package/application.h"

// The readers of the package sections: each copies one list or struct of the
// message into owned records, field by field in a fixed order, so that the
// first faulty field decides the error. Any fault the message reader throws
// comes back as `PackageError::Capnp`.
namespace qel_package {

namespace wire = application_capnp;

// Bytes of owned records that one reading may still create. Lists of
// zero-sized structs and pointers that share one target cost next to nothing
// on the wire, and with no traversal limit the message reader follows them
// as often as they occur, so a message of a few bytes could otherwise demand
// more memory and time than any machine has. The bound of a message is
// generous: every package whose records lie in its own words fits well
// within eight times its size, and the fixed allowance covers shared data and
// short structs of ordinary size.
class ReadBudget {
 public:
  static constexpr std::uint64_t kAllowanceBytes = std::uint64_t{2} << 30;
  static constexpr std::uint64_t kBytesPerMessageByte = 8;

  static ReadBudget for_message_bytes(std::uint64_t message_bytes);
  static ReadBudget unlimited();

  // Takes `bytes` from what is left; false, taking nothing, when that is less.
  bool charge(std::uint64_t bytes);

 private:
  explicit ReadBudget(std::uint64_t bytes) : remaining_(bytes) {}
  std::uint64_t remaining_;
};

// Each reader takes the budget of the message it reads from; without one
// (nullptr) it reads whatever the list holds.

std::expected<std::vector<TileImage>, PackageError> read_tiles(
    capnp::List<wire::TileImage>::Reader tiles, ReadBudget* budget = nullptr);

// Used for inputs, outputs and weights alike.
std::expected<std::vector<Binding>, PackageError> read_bindings(
    capnp::List<wire::Binding>::Reader bindings, ReadBudget* budget = nullptr);

std::expected<HostExchange, PackageError> read_host_exchange(wire::HostExchange::Reader host,
                                                       ReadBudget* budget = nullptr);

std::expected<std::vector<HostSlice>, PackageError> read_host_slices(
    capnp::List<wire::HostSlice>::Reader slices, ReadBudget* budget = nullptr);

std::expected<std::vector<TileProfilePlan>, PackageError> read_profile_tiles(
    capnp::List<wire::TileProfilePlan>::Reader plans, ReadBudget* budget = nullptr);

}  // namespace qel_package
