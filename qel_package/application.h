#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "qel_package/package_error.h"

namespace kj {
class InputStream;
}

namespace qel_package {

// A piece of a tile's memory image.
struct Segment {
  std::uint32_t address = 0;
  // Bytes the piece occupies in tile memory; may exceed the data length.
  std::uint32_t memory_size = 0;
  std::uint32_t value_a = 0;
  std::vector<std::uint8_t> data;

  friend bool operator==(const Segment&, const Segment&) = default;
};

// One tile's memory image.
struct TileImage {
  std::uint32_t tile = 0;  // physical tile id
  std::uint32_t value_a = 0;
  std::uint32_t value_b = 0;
  std::uint32_t value_c = 0;
  std::vector<Segment> segments;

  friend bool operator==(const TileImage&, const TileImage&) = default;
};

// One piece of a binding in one tile's memory.
struct RegionSlice {
  std::uint32_t tile = 0;
  std::uint32_t address = 0;
  std::uint64_t value_a = 0;
  std::uint64_t size = 0;

  friend bool operator==(const RegionSlice&, const RegionSlice&) = default;
};

// A named host-visible buffer: an input, an output or a weight.
struct Binding {
  std::string name;
  std::string aux_text;
  std::vector<std::uint32_t> aux_values;
  std::vector<RegionSlice> slices;

  friend bool operator==(const Binding&, const Binding&) = default;
};

struct HostPage {
  std::uint32_t id = 0;
  std::uint64_t size = 0;

  friend bool operator==(const HostPage&, const HostPage&) = default;
};

// A stretch of a host page.
struct HostSlice {
  std::uint32_t page = 0;
  std::uint64_t offset = 0;
  std::uint64_t value_a = 0;
  std::uint64_t size = 0;

  friend bool operator==(const HostSlice&, const HostSlice&) = default;
};

struct HostCall {
  std::uint32_t value_a = 0;
  std::uint32_t value_b = 0;
  std::uint32_t invocations = 1;
  std::string name;
  std::vector<HostSlice> input_slices;
  std::vector<HostSlice> output_slices;
  // End positions of the consecutive batches the slices are cut into.
  std::vector<std::uint32_t> input_batch_ends;
  std::vector<std::uint32_t> output_batch_ends;

  friend bool operator==(const HostCall&, const HostCall&) = default;
};

// The host side of the application.
struct HostExchange {
  std::uint32_t value_a = 0;
  std::uint32_t startup_page = 0;    // page holding the 4-byte startup word
  std::uint64_t startup_offset = 0;  // its byte offset in that page
  std::vector<HostPage> pages;
  std::vector<std::uint32_t> page_table;
  std::vector<HostCall> calls;

  friend bool operator==(const HostExchange&, const HostExchange&) = default;
};

struct EntryPoint {
  std::uint32_t value_a = 0;
  std::uint32_t value_b = 0;
  std::string name;

  friend bool operator==(const EntryPoint&, const EntryPoint&) = default;
};

struct DebugSymbol {
  std::uint32_t value_a = 0;
  std::string name;

  friend bool operator==(const DebugSymbol&, const DebugSymbol&) = default;
};

// A named address range; a tile of 0xFFFFFFFF ties it to no tile.
struct DebugRegion {
  std::uint32_t tile = 0;
  std::uint32_t start = 0;
  std::uint32_t size = 0;
  std::string name;

  friend bool operator==(const DebugRegion&, const DebugRegion&) = default;
};

struct DeviceConfigWrite {
  std::uint32_t address = 0;
  std::uint32_t value = 0;

  friend bool operator==(const DeviceConfigWrite&, const DeviceConfigWrite&) = default;
};

// The wire values 0 to 3 are the schema's; the summary of exchange barriers
// gives Sync, Compute and Annotated their meaning.
enum class ProfileStepKind : std::uint16_t { Sync = 0, Compute = 1, Annotated = 2, Other = 3 };

// The wire values 0 to 2 are the schema's.
enum class ProfileExchangeActivityKind : std::uint16_t { Send = 0, Receive = 1, Both = 2 };

struct ProfileMetadata {
  std::string key;
  std::string value;

  friend bool operator==(const ProfileMetadata&, const ProfileMetadata&) = default;
};

struct ProfileExchangeActivity {
  ProfileExchangeActivityKind kind = ProfileExchangeActivityKind::Send;
  std::uint16_t value_a = 0;
  std::uint32_t value_b = 0;
  std::uint32_t value_c = 0;
  bool flag = false;

  friend bool operator==(const ProfileExchangeActivity&, const ProfileExchangeActivity&) = default;
};

struct ProfileStep {
  std::uint32_t index = 0;  // position of the step in its plan
  std::uint32_t value_a = 0;
  std::uint32_t value_b = 0;
  ProfileStepKind kind = ProfileStepKind::Sync;
  std::uint32_t value_c = 0;
  std::string name;
  std::string label;
  std::vector<ProfileMetadata> metadata;
  std::vector<ProfileExchangeActivity> exchange_activities;

  friend bool operator==(const ProfileStep&, const ProfileStep&) = default;
};

// The profile plan of one tile.
struct TileProfilePlan {
  std::uint32_t tile = 0;
  std::vector<ProfileStep> steps;

  friend bool operator==(const TileProfilePlan&, const TileProfilePlan&) = default;
};

// A compiled application package as read: it owns everything and refers to
// nothing of the message it came from. The header fields of the wire form
// are checked on reading and not kept.
struct Application {
  std::string compiler_version;
  std::vector<TileImage> tiles;
  std::vector<Binding> inputs;
  std::vector<Binding> outputs;
  std::vector<Binding> weights;
  HostExchange host_exchange;
  std::vector<EntryPoint> entry_points;
  std::vector<DeviceConfigWrite> device_config_writes;
  std::vector<TileProfilePlan> profile_tiles;
  std::vector<DebugSymbol> debug_symbols;
  std::vector<DebugRegion> debug_regions;

  // Compiler version "0.1.0", every list empty, an all-zero host exchange.
  static Application make_default();

  // Reads exactly one message in the standard unpacked stream framing from
  // `source` (the tool hands a buffered reader over the package file; bytes
  // after the message are left unread), checks the header and every
  // consistency rule. Every failure, including those of the source, comes
  // back as the error; nothing is thrown.
  // Records beyond what a message of its size may take, or beyond what the
  // process may have now, are refused with the reader's out-of-memory error
  // before any is made.
  static std::expected<Application, PackageError> read(kj::InputStream& source);
  // The same with the heap bytes the records may take set by the caller
  // instead of by the message's size and the memory available.
  static std::expected<Application, PackageError> read(kj::InputStream& source,
                                                       std::uint64_t record_allowance_bytes);

  // The consistency rules of a package; the first violated rule's message as
  // `PackageError::Invalid`.
  std::expected<void, PackageError> validate() const;

  friend bool operator==(const Application&, const Application&) = default;
};

// The batch ends of one kind ("input" or "output") of `call` must cut its
// `slice_count` slices into consecutive non-empty batches covering them all.
std::expected<void, PackageError> validate_host_batch_ends(const HostCall& call,
                                                           std::string_view kind,
                                                           const std::vector<std::uint32_t>& ends,
                                                           std::size_t slice_count);

}  // namespace qel_package
