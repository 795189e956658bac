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

std::expected<std::vector<TileImage>, PackageError> read_tiles(
    capnp::List<wire::TileImage>::Reader tiles);

// Used for inputs, outputs and weights alike.
std::expected<std::vector<Binding>, PackageError> read_bindings(
    capnp::List<wire::Binding>::Reader bindings);

std::expected<HostExchange, PackageError> read_host_exchange(wire::HostExchange::Reader host);

std::expected<std::vector<HostSlice>, PackageError> read_host_slices(
    capnp::List<wire::HostSlice>::Reader slices);

std::expected<std::vector<TileProfilePlan>, PackageError> read_profile_tiles(
    capnp::List<wire::TileProfilePlan>::Reader plans);

}  // namespace qel_package
