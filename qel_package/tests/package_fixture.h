#pragma once

// Packages for tests, written with the generated builders, and reading of
// raw bytes through the same byte-source type the tool uses.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <expected>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <capnp/message.h>
#include <capnp/serialize.h>
#include <kj/io.h>

#include "qel_package/application.capnp.h"
#include "qel_package/application.h"
#include "qel_package/record_bytes.h"

namespace qel_package::testing {

namespace wire = application_capnp;

// Header fields that the reader accepts.
inline void write_header(wire::Application::Builder root) {
  root.setFormatVersion(5);
  root.setTileMemoryBase(0x4c000);
  root.setTileMemorySize(0x9c000);
  root.setArchitecture("qel21");
  root.setCompilerVersion("kc 1.0");
}

// A valid package: the header and one tile (id 1) without segments.
inline wire::Application::Builder write_minimal(capnp::MessageBuilder& message) {
  auto root = message.initRoot<wire::Application>();
  write_header(root);
  root.initTiles(1)[0].setTile(1);
  return root;
}

inline std::string to_bytes(capnp::MessageBuilder& message) {
  const auto words = capnp::messageToFlatArray(message);
  const auto bytes = words.asBytes();
  return std::string(reinterpret_cast<const char*>(bytes.begin()), bytes.size());
}

// Reads with the allowance for records that the machine gives, or with
// `allowance` bytes when one is given.
inline std::expected<Application, PackageError> read_bytes(
    const std::string& bytes, std::optional<std::uint64_t> allowance = std::nullopt) {
  kj::ArrayInputStream source(
      kj::arrayPtr(reinterpret_cast<const kj::byte*>(bytes.data()), bytes.size()));
  return allowance ? Application::read(source, *allowance) : Application::read(source);
}

// What the walk counts for the framed message `bytes` of one segment, read
// as the reader reads it.
inline std::optional<std::uint64_t> record_bytes_of(const std::string& bytes, std::uint64_t limit) {
  const kj::ArrayPtr<const capnp::word> words(reinterpret_cast<const capnp::word*>(bytes.data()),
                                              bytes.size() / 8);
  capnp::ReaderOptions options;
  options.traversalLimitInWords = kj::maxValue;
  capnp::FlatArrayMessageReader message(words, options);
  return record_bytes(message.getRoot<wire::Application>(), limit);
}

inline std::expected<Application, PackageError> read_message(capnp::MessageBuilder& message) {
  return read_bytes(to_bytes(message));
}

inline std::string debug_result(const std::expected<Application, PackageError>& result) {
  return result ? std::string("ok") : debug(result.error());
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Little-endian words for raw framing cases.
inline void append_u32(std::string& bytes, std::uint32_t value) {
  char raw[4];
  std::memcpy(raw, &value, 4);
  bytes.append(raw, 4);
}

// A package with something in every section.
inline std::string rich_package() {
  capnp::MallocMessageBuilder message;
  auto root = write_minimal(message);
  auto tile = root.getTiles()[0];
  auto segment = tile.initSegments(1)[0];
  segment.setAddress(0x4c000);
  segment.setMemorySize(8);
  const kj::byte data[] = {1, 2, 3};
  segment.setData(kj::arrayPtr(data, 3));
  auto input = root.initInputs(1)[0];
  input.setName("in");
  input.setAuxText("aux");
  input.initAuxValues(2).set(1, 7);
  auto slice = input.initSlices(1)[0];
  slice.setTile(1);
  slice.setAddress(0x4c000);
  slice.setSize(8);
  root.initOutputs(1)[0].setName("out");
  root.initWeights(1)[0].setName("w");
  auto host = root.initHostExchange();
  host.setStartupPage(1);
  auto page = host.initPages(1)[0];
  page.setId(1);
  page.setSize(64);
  host.initPageTable(1).set(0, 1);
  auto call = host.initCalls(1)[0];
  call.setName("c");
  auto in_slice = call.initInputSlices(1)[0];
  in_slice.setPage(1);
  in_slice.setSize(8);
  call.initInputBatchEnds(1).set(0, 1);
  root.initEntryPoints(1)[0].setName("main");
  root.initDeviceConfigWrites(1)[0].setAddress(8);
  auto plan = root.initProfileTiles(1)[0];
  plan.setTile(1);
  auto steps = plan.initSteps(2);
  steps[0].setName("copy");
  steps[0].setLabel("pre");
  steps[0].setKind(wire::ProfileStepKind::COMPUTE);
  steps[0].setValueB(1);
  auto metadata = steps[0].initMetadata(1)[0];
  metadata.setKey("reason");
  metadata.setValue("ExchangeBarrier");
  steps[0].initExchangeActivities(1)[0].setKind(wire::ProfileExchangeActivityKind::RECEIVE);
  steps[1].setIndex(1);
  root.initDebugSymbols(1)[0].setName("sym");
  auto region = root.initDebugRegions(1)[0];
  region.setTile(1);
  region.setSize(4);
  region.setName("r");
  return to_bytes(message);
}

// A single-segment message laid out word by word, for shapes the builders
// cannot make: pointers that share one target, lists of zero-sized structs.
struct RawMessage {
  std::vector<std::uint64_t> words;

  // Out of line: inlined, the growth draws a false bounds warning.
  [[gnu::noinline]] std::size_t alloc(std::size_t count) {
    words.resize(words.size() + count);
    return words.size() - count;
  }
  std::uint64_t offset(std::size_t at, std::size_t target) const {
    return (static_cast<std::uint64_t>(target - (at + 1)) & 0x3FFFFFFF) << 2;
  }
  void struct_pointer(std::size_t at, std::size_t target, std::uint16_t data,
                      std::uint16_t pointers) {
    words[at] = offset(at, target) | std::uint64_t{data} << 32 | std::uint64_t{pointers} << 48;
  }
  void list_pointer(std::size_t at, std::size_t target, std::uint64_t element_size,
                    std::uint64_t count) {
    words[at] = offset(at, target) | 1 | element_size << 32 | count << 35;
  }
  // A composite list of `count` structs; returns the first word of the first.
  std::size_t composite(std::size_t at, std::uint64_t count, std::uint16_t data,
                        std::uint16_t pointers) {
    const std::size_t tag = alloc(1 + count * (data + pointers));
    words[tag] = count << 2 | std::uint64_t{data} << 32 | std::uint64_t{pointers} << 48;
    list_pointer(at, tag, 7, count * (data + pointers));
    return tag + 1;
  }
  void bytes_list(std::size_t at, std::string_view bytes) {
    const std::size_t target = alloc((bytes.size() + 7) / 8);
    std::memcpy(words.data() + target, bytes.data(), bytes.size());
    list_pointer(at, target, 2, bytes.size());
  }
  // A root with the accepted header; returns the index of its pointer 0.
  std::size_t root() {
    alloc(1);
    const std::size_t root = alloc(2 + 12);
    struct_pointer(0, root, 2, 12);
    words[root] = 5 | std::uint64_t{0x4c000} << 32;
    words[root + 1] = 0x9c000;
    bytes_list(root + 3, std::string_view("qel21", 6));
    return root + 2;
  }
  std::string framed() const {
    std::string bytes;
    append_u32(bytes, 0);
    append_u32(bytes, static_cast<std::uint32_t>(words.size()));
    bytes.append(reinterpret_cast<const char*>(words.data()), words.size() * 8);
    return bytes;
  }
};

// `tiles` tiles whose segments all point at one list holding one segment
// that spans the whole tile memory window, its data a 512 KiB run shared by
// all of them.
inline std::string tiles_sharing_one_segment(std::uint32_t tiles) {
  RawMessage message;
  const std::size_t pointers = message.root();
  const std::size_t first_tile = message.composite(pointers + 2, tiles, 2, 1);
  const std::size_t segment_tag = message.alloc(1);
  message.words[segment_tag] =
      std::uint64_t{1} << 2 | std::uint64_t{2} << 32 | std::uint64_t{1} << 48;
  const std::size_t segment = message.alloc(3);
  message.words[segment] = 0x4c000 | std::uint64_t{0x9c000} << 32;
  message.bytes_list(segment + 2, std::string(512 << 10, '\x5a'));
  for (std::uint32_t i = 0; i < tiles; ++i) {
    const std::size_t tile = first_tile + 3 * i;
    message.words[tile] = i;
    message.list_pointer(tile + 2, segment_tag, 7, 3);
  }
  return message.framed();
}

// One tile and one plan with a step per entry of `lengths`, whose metadata
// lists all start at one list of pointers: step i claims its first
// lengths[i] entries, each with a value that is empty and a key of
// `key_bytes` bytes (all one text; absent for 0).
inline std::string steps_sharing_metadata(const std::vector<std::uint32_t>& lengths,
                                          std::size_t key_bytes = 0) {
  RawMessage message;
  const std::size_t pointers = message.root();
  message.words[message.composite(pointers + 2, 1, 2, 1)] = 1;
  const std::size_t plan = message.composite(pointers + 9, 1, 1, 1);
  message.words[plan] = 1;
  const std::size_t first = message.composite(plan + 1, lengths.size(), 3, 4);
  std::uint32_t longest = 0;
  for (const std::uint32_t length : lengths) longest = std::max(longest, length);
  const std::size_t entries = message.alloc(longest);
  if (key_bytes > 0) {
    const std::size_t key = message.alloc((key_bytes + 1 + 7) / 8);
    std::memset(message.words.data() + key, 'k', key_bytes);
    for (std::uint32_t i = 0; i < longest; ++i)
      message.list_pointer(entries + i, key, 2, key_bytes + 1);
  }
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    message.words[first + 7 * i] = i;
    message.list_pointer(first + 7 * i + 3 + 2, entries, 6, lengths[i]);
  }
  return message.framed();
}

// The same where step i claims i + 1 entries.
inline std::string steps_sharing_metadata_at_every_length(std::uint32_t steps) {
  std::vector<std::uint32_t> lengths(steps);
  for (std::uint32_t i = 0; i < steps; ++i) lengths[i] = i + 1;
  return steps_sharing_metadata(lengths);
}

}  // namespace qel_package::testing
