#pragma once

// Packages for tests, written with the generated builders, and reading of
// raw bytes through the same byte-source type the tool uses.

#include <cstdint>
#include <cstring>
#include <expected>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <capnp/message.h>
#include <capnp/serialize.h>
#include <kj/io.h>

#include "qel_package/application.capnp.h"
#include "qel_package/application.h"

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

inline std::expected<Application, PackageError> read_bytes(const std::string& bytes) {
  kj::ArrayInputStream source(
      kj::arrayPtr(reinterpret_cast<const kj::byte*>(bytes.data()), bytes.size()));
  return Application::read(source);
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

}  // namespace qel_package::testing
