/*
 * Serializes a schedule snapshot through one in-memory buffer that is written out in pieces, so a
 * large snapshot is never held as text in full. Write errors are remembered in a flag and reported
 * at the end; a failed call can leave a partial file behind.
 */
#pragma once

#include <cstdio>
#include <iterator>
#include <string>

#include <fmt/format.h>

#include "qel_codegen/exchange/snapshot.h"

namespace test_support {

// Writes the snapshot as compact JSON in object form, one transfer per line.
// Returns false when the file cannot be written.
inline bool write_snapshot_json(const qel_codegen::exchange::ExchangeScheduleSnapshot& snapshot,
                                const std::string& path) {
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) return false;
  std::string text;
  bool ok = true;
  // The buffer is emptied even after a failure, so it stays bounded while the loops run on; once
  // ok is false, nothing more is written.
  const auto flush = [&] {
    ok = ok && std::fwrite(text.data(), 1, text.size(), out) == text.size();
    text.clear();
  };
  // The inserter refers to the string itself, so it stays usable after clear() and mixes with the
  // direct appends below.
  auto it = std::back_inserter(text);
  fmt::format_to(it, "{{\"schema_version\":{},\"tile_count\":{},\"phases\":[\n",
                 snapshot.schema_version, snapshot.tile_count);
  for (std::size_t p = 0; p < snapshot.phases.size(); ++p) {
    const qel_codegen::exchange::ExchangeScheduleProblem& phase = snapshot.phases[p];
    fmt::format_to(it, "{}{{\"phase\":{},\"transfers\":[\n", p == 0 ? "" : ",\n", phase.phase);
    for (std::size_t i = 0; i < phase.transfers.size(); ++i) {
      const qel_codegen::exchange::ExchangeScheduleTransfer& t = phase.transfers[i];
      fmt::format_to(it, "{}{{\"source\":{},\"source_addresses\":[", i == 0 ? "" : ",\n", t.source);
      for (std::size_t k = 0; k < t.source_addresses.size(); ++k) {
        fmt::format_to(it, "{}{}", k == 0 ? "" : ",", t.source_addresses[k]);
      }
      text += "],\"destinations\":[";
      for (std::size_t k = 0; k < t.destinations.size(); ++k) {
        fmt::format_to(it, "{}{{\"tile\":{},\"address\":{}}}", k == 0 ? "" : ",",
                       t.destinations[k].tile, t.destinations[k].address);
      }
      fmt::format_to(it, "],\"words\":{},\"width\":\"{}\"}}", t.words,
                     qel_codegen::exchange::debug(t.width));
      // Tested once per transfer, so the buffer can exceed 1 MiB by up to one transfer's text.
      if (text.size() > (1u << 20)) flush();
    }
    text += "\n]}";
  }
  text += "\n]}\n";
  flush();
  // fclose stands first so that it runs even when ok is already false; it can also fail itself
  // while writing out buffered data.
  ok = std::fclose(out) == 0 && ok;
  return ok;
}

}  // namespace test_support
