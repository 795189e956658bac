#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "qel_support/utf8.h"

namespace qel_package {

// A failure of the Cap'n Proto message reader (framing, pointers, structure,
// or the byte source under it), kept as the reader reported it.
struct CapnpError {
  // The reader's own error kind: "Failed", "Overloaded", "Disconnected" or
  // "Unimplemented".
  std::string kind;
  std::string description;

  friend bool operator==(const CapnpError&, const CapnpError&) = default;
};

// "<description>"
std::string display(const CapnpError& error);
// Error { kind: Failed, description: "<description>" }
std::string debug(const CapnpError& error);

// An error of the operating system. The reader itself never produces one:
// failures of its byte source arrive through the message reader.
struct IoError {
  int code = 0;
  std::string message;

  friend bool operator==(const IoError&, const IoError&) = default;
};

// "<message> (os error N)"
std::string display(const IoError& error);
// Os { code: N, message: "<message>" }
std::string debug(const IoError& error);

// A text field that is not valid UTF-8.
using Utf8Error = qel_support::Utf8Error;

// An enumerant value that the schema does not define, as read from the wire.
struct NotInSchema {
  std::uint16_t value = 0;

  friend bool operator==(const NotInSchema&, const NotInSchema&) = default;
};

// "Enum value or union discriminant 4 was not present in the schema."
std::string display(const NotInSchema& error);
// NotInSchema(4)
std::string debug(const NotInSchema& error);

// The one error of reading and validating an application package.
struct PackageError {
  struct Capnp {
    CapnpError error;
    friend bool operator==(const Capnp&, const Capnp&) = default;
  };
  struct Io {
    IoError error;
    friend bool operator==(const Io&, const Io&) = default;
  };
  struct Utf8 {
    Utf8Error error;
    friend bool operator==(const Utf8&, const Utf8&) = default;
  };
  struct SchemaEnum {
    NotInSchema error;
    friend bool operator==(const SchemaEnum&, const SchemaEnum&) = default;
  };
  struct Invalid {
    std::string message;
    friend bool operator==(const Invalid&, const Invalid&) = default;
  };

  std::variant<Capnp, Io, Utf8, SchemaEnum, Invalid> value;

  static PackageError invalid(std::string message) { return {Invalid{std::move(message)}}; }

  friend bool operator==(const PackageError&, const PackageError&) = default;
};

// "Cap'n Proto error: ...", "I/O error: ...", "invalid UTF-8 text: ...",
// "unknown schema enum value: ...", "invalid package: ..."
std::string display(const PackageError& error);
// Capnp(...), Io(...), Utf8(...), SchemaEnum(...), Invalid("...")
std::string debug(const PackageError& error);

}  // namespace qel_package
