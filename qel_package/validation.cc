/*
 * Checks that a package is consistent with itself and returns the first broken rule as an Invalid
 * error, or success. Application::validate runs one helper per area in a fixed order and stops at
 * the first failure, so that order decides which message a package with several faults gets. The
 * helpers keep no state between them; the set of tile numbers, built once the tiles have passed,
 * is handed to those that look up tile references. Host calls come last, and their batch
 * boundaries go through validate_host_batch_ends, which can also be called on its own.
 */
#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "qel_package/application.h"
#include "qel_support/checked.h"

namespace qel_package {
namespace {

// The usable tile memory window, end excluded.
constexpr std::uint64_t kWindowStart = 0x4c000;
// A segment at 0x4c000 may have up to 0x9c000 bytes, ending exactly here; one byte more is
// rejected.
constexpr std::uint64_t kWindowEnd = 0xe8000;
// Marks a debug region that belongs to no tile, which exempts it from the tile lookup.
constexpr std::uint64_t kNoTile = 0xFFFFFFFF;

std::unexpected<PackageError> invalid(std::string message) {
  return std::unexpected(PackageError::invalid(std::move(message)));
}

using Result = std::expected<void, PackageError>;

Result validate_device_config_writes(const std::vector<DeviceConfigWrite>& writes) {
  std::unordered_set<std::uint32_t> seen;
  for (const auto& write : writes) {
    // The insert reports false for an address seen before. It runs only when the address is
    // aligned, as the first test short-circuits.
    if (write.address % 4 != 0 || !seen.insert(write.address).second) {
      return invalid("unaligned or duplicate device configuration write");
    }
  }
  return {};
}

Result validate_segments(const TileImage& tile) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
  for (const auto& segment : tile.segments) {
    // Must come before the window test, which dereferences the sum: 0xfffffff0 + 0x20 does not fit
    // in 32 bits and has no end to compare.
    const auto end = qel_support::checked_add(segment.address, segment.memory_size);
    if (!end) return invalid("segment address overflow");
    // Data may be shorter than the memory size but not longer.
    if (segment.address < kWindowStart || *end > kWindowEnd ||
        segment.data.size() > segment.memory_size) {
      return invalid(fmt::format(
          "invalid segment on tile {}: address=0x{:x} end=0x{:x} memory_size={} data_size={}",
          tile.tile, segment.address, *end, segment.memory_size, segment.data.size()));
    }
    // Empty segments occupy nothing and stay out of the overlap test, though they have passed the
    // window test above.
    if (segment.memory_size != 0) ranges.emplace_back(segment.address, *end);
  }
  // Once sorted, a range that overlaps any later one overlaps its successor.
  std::sort(ranges.begin(), ranges.end());
  for (std::size_t i = 1; i < ranges.size(); ++i) {
    const auto& first = ranges[i - 1];
    const auto& second = ranges[i];
    if (first.second > second.first) {
      return invalid(
          fmt::format("overlapping segments on tile {}: 0x{:x}..0x{:x} and 0x{:x}..0x{:x}",
                      tile.tile, first.first, first.second, second.first, second.second));
    }
  }
  return {};
}

Result validate_tiles(const std::vector<TileImage>& tiles) {
  std::unordered_set<std::uint32_t> seen;
  for (const auto& tile : tiles) {
    if (!seen.insert(tile.tile).second) {
      return invalid(fmt::format("duplicate physical tile {}", tile.tile));
    }
    if (auto ok = validate_segments(tile); !ok) return ok;
  }
  return {};
}

Result validate_profile_plans(const std::vector<TileProfilePlan>& plans,
                              const std::unordered_set<std::uint32_t>& package_tiles) {
  std::unordered_set<std::uint32_t> planned;
  for (const auto& plan : plans) {
    // Both tests must hold: the tile is in the package and has no earlier plan. A tile without a
    // plan is fine.
    if (!package_tiles.contains(plan.tile) || !planned.insert(plan.tile).second) {
      return invalid("invalid tile profile plan");
    }
    for (std::size_t i = 0; i < plan.steps.size(); ++i) {
      // Requiring index to equal position rules out gaps, repeats and reordering at once; a plan
      // without steps passes.
      if (plan.steps[i].index != i) return invalid("invalid tile profile plan");
    }
  }
  return {};
}

Result validate_debug_map(const Application& app,
                          const std::unordered_set<std::uint32_t>& package_tiles) {
  for (const auto& symbol : app.debug_symbols) {
    if (symbol.name.empty()) return invalid("invalid package debug map");
  }
  for (const auto& region : app.debug_regions) {
    // Start and size must add up within 32 bits, so a region may end at 0xFFFFFFFF but not at
    // 2^32.
    if (region.name.empty() || region.size == 0 ||
        !qel_support::checked_add(region.start, region.size) ||
        (region.tile != kNoTile && !package_tiles.contains(region.tile))) {
      return invalid("invalid package debug map");
    }
  }
  return {};
}

Result validate_bindings(const Application& app,
                         const std::unordered_set<std::uint32_t>& package_tiles) {
  // Shared by the three lists below, so an input and a weight cannot have the same name.
  std::unordered_set<std::string> names;
  for (const auto* list : {&app.inputs, &app.outputs, &app.weights}) {
    for (const auto& binding : *list) {
      if (binding.name.empty() || !names.insert(binding.name).second) {
        return invalid(fmt::format("empty or duplicate binding {}", binding.name));
      }
      for (const auto& slice : binding.slices) {
        // Bounding the size first keeps the 64-bit sum below from wrapping, as both terms then fit
        // in 32 bits.
        if (slice.size > 0xFFFFFFFF) {
          return invalid(fmt::format("binding {} slice is too large", binding.name));
        }
        const std::uint64_t end = std::uint64_t{slice.address} + slice.size;
        if (end > 0xFFFFFFFF) return invalid("binding address overflow");
        // The slice is compared with the window and the list of tiles, not with the tile's
        // segments.
        if (slice.address < kWindowStart || end > kWindowEnd ||
            !package_tiles.contains(slice.tile)) {
          return invalid(fmt::format("binding {} references invalid tile memory", binding.name));
        }
      }
    }
  }
  return {};
}

// True when `size` bytes from `offset` lie within a page of `page_size`
// bytes; a sum past 64 bits lies beyond every page.
bool within_page(std::uint64_t offset, std::uint64_t size, std::uint64_t page_size) {
  const auto end = qel_support::checked_add(offset, size);
  return end && *end <= page_size;
}

Result validate_host_exchange(const HostExchange& host) {
  // Page sizes by id, used for the table entries, the startup word and the call slices; emplace
  // fails on a repeated id.
  std::unordered_map<std::uint32_t, std::uint64_t> page_sizes;
  for (const auto& page : host.pages) {
    if (!page_sizes.emplace(page.id, page.size).second) return invalid("invalid host page table");
  }
  for (const std::uint32_t entry : host.page_table) {
    if (!page_sizes.contains(entry)) return invalid("invalid host page table");
  }
  if (host.calls.empty()) return {};

  const auto startup = page_sizes.find(host.startup_page);
  // The startup word takes 4 bytes, so in a 64-byte page offset 60 is the last that fits. The
  // missing-page test has to come first, since the size is read through the iterator.
  if (startup == page_sizes.end() || !within_page(host.startup_offset, 4, startup->second)) {
    return invalid("invalid host startup protocol");
  }

  for (const auto& call : host.calls) {
    if (call.invocations == 0) {
      return invalid(fmt::format("host call {} has no invocations", call.name));
    }
    if (auto ok = validate_host_batch_ends(call, "input", call.input_batch_ends,
                                           call.input_slices.size());
        !ok) {
      return ok;
    }
    if (auto ok = validate_host_batch_ends(call, "output", call.output_batch_ends,
                                           call.output_slices.size());
        !ok) {
      return ok;
    }
    for (const auto* slices : {&call.input_slices, &call.output_slices}) {
      for (const auto& slice : *slices) {
        const auto page = page_sizes.find(slice.page);
        if (page == page_sizes.end()) {
          return invalid(fmt::format("host call {} references missing page", call.name));
        }
        if (!within_page(slice.offset, slice.size, page->second)) {
          return invalid(fmt::format("host call {} exceeds page bounds", call.name));
        }
      }
    }
  }
  return {};
}

}  // namespace

// Each end is the slice index just past its batch: {1, 3} over three slices means slice 0, then
// slices 1 and 2. Starting from 0 and requiring each end to exceed the previous one rules out
// empty batches, including a first end of 0.
std::expected<void, PackageError> validate_host_batch_ends(const HostCall& call,
                                                           std::string_view kind,
                                                           const std::vector<std::uint32_t>& ends,
                                                           std::size_t slice_count) {
  std::uint64_t previous = 0;
  for (const std::uint32_t end : ends) {
    if (end <= previous || end > slice_count) {
      return invalid(
          fmt::format("host call {} has invalid {} batch boundary {}", call.name, kind, end));
    }
    previous = end;
  }
  // The last end must reach the slice count. With no ends, previous is still 0, so an empty list
  // passes only when there are no slices.
  if (previous != slice_count) {
    return invalid(fmt::format("host call {} {} batches cover {} of {} slices", call.name, kind,
                               previous, slice_count));
  }
  return {};
}

std::expected<void, PackageError> Application::validate() const {
  if (tiles.empty()) return invalid("application has no tiles");
  if (auto ok = validate_device_config_writes(device_config_writes); !ok) return ok;
  if (auto ok = validate_tiles(tiles); !ok) return ok;

  // Built after validate_tiles, so each tile adds a distinct number; the next three checks look
  // tiles up here.
  std::unordered_set<std::uint32_t> package_tiles;
  for (const auto& tile : tiles) package_tiles.insert(tile.tile);

  if (auto ok = validate_profile_plans(profile_tiles, package_tiles); !ok) return ok;
  if (auto ok = validate_debug_map(*this, package_tiles); !ok) return ok;
  if (auto ok = validate_bindings(*this, package_tiles); !ok) return ok;
  return validate_host_exchange(host_exchange);
}

}  // namespace qel_package
