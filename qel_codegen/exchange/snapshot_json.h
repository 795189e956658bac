#pragma once

#include <expected>
#include <string_view>

#include "qel_codegen/exchange/snapshot.h"
#include "qel_codegen/exchange/snapshot_byte_source.h"
#include "qel_codegen/exchange/snapshot_json_error.h"

namespace qel_codegen::exchange {

// Reads one snapshot from the whole stream: a complete snapshot or the first
// error, never a partial one.
std::expected<ExchangeScheduleSnapshot, SnapshotJsonError> read_snapshot(
    SnapshotByteSource& source);

// `read_snapshot` over a descriptor opened for reading; the caller closes it.
std::expected<ExchangeScheduleSnapshot, SnapshotJsonError> read_snapshot_from_fd(int fd);

// `read_snapshot` over text in memory.
std::expected<ExchangeScheduleSnapshot, SnapshotJsonError> read_snapshot_from_text(
    std::string_view text);

}  // namespace qel_codegen::exchange
