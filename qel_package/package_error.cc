#include "qel_package/package_error.h"

#include <fmt/format.h>

#include "qel_support/escape.h"

namespace qel_package {

std::string display(const CapnpError& error) { return error.description; }

std::string debug(const CapnpError& error) {
  return fmt::format("Error {{ kind: {}, description: {} }}", error.kind,
                     qel_support::quote_debug(error.description));
}

std::string display(const IoError& error) {
  return fmt::format("{} (os error {})", error.message, error.code);
}

std::string debug(const IoError& error) {
  return fmt::format("Os {{ code: {}, message: {} }}", error.code,
                     qel_support::quote_debug(error.message));
}

std::string display(const Utf8Error& error) {
  if (error.error_len) {
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error.error_len,
                       error.valid_up_to);
  }
  return fmt::format("incomplete utf-8 byte sequence from index {}", error.valid_up_to);
}

std::string debug(const Utf8Error& error) {
  return fmt::format("Utf8Error {{ valid_up_to: {}, error_len: {} }}", error.valid_up_to,
                     error.error_len ? fmt::format("Some({})", *error.error_len) : "None");
}

std::optional<Utf8Error> check_utf8(std::string_view bytes) {
  const std::size_t n = bytes.size();
  const auto at = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  const auto continuation = [](std::uint8_t b) { return (b & 0xC0) == 0x80; };
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t first = at(i);
    if (first < 0x80) {
      ++i;
      continue;
    }
    // The fault is the longest prefix of a sequence that could still have
    // become valid; running out of bytes inside it leaves its length open.
    const auto fail = [&](std::optional<std::uint8_t> len) { return Utf8Error{i, len}; };
    std::size_t width;
    std::uint8_t low = 0x80, high = 0xBF;  // range of the second byte
    if (first >= 0xC2 && first <= 0xDF) {
      width = 2;
    } else if (first >= 0xE0 && first <= 0xEF) {
      width = 3;
      if (first == 0xE0) low = 0xA0;
      if (first == 0xED) high = 0x9F;
    } else if (first >= 0xF0 && first <= 0xF4) {
      width = 4;
      if (first == 0xF0) low = 0x90;
      if (first == 0xF4) high = 0x8F;
    } else {
      return fail(1);
    }
    if (i + 1 >= n) return fail(std::nullopt);
    if (at(i + 1) < low || at(i + 1) > high) return fail(1);
    for (std::size_t k = 2; k < width; ++k) {
      if (i + k >= n) return fail(std::nullopt);
      if (!continuation(at(i + k))) return fail(static_cast<std::uint8_t>(k));
    }
    i += width;
  }
  return std::nullopt;
}

std::string display(const NotInSchema& error) {
  return fmt::format("Enum value or union discriminant {} was not present in the schema.",
                     error.value);
}

std::string debug(const NotInSchema& error) { return fmt::format("NotInSchema({})", error.value); }

std::string display(const PackageError& error) {
  struct Visitor {
    std::string operator()(const PackageError::Capnp& e) const {
      return "Cap'n Proto error: " + display(e.error);
    }
    std::string operator()(const PackageError::Io& e) const { return "I/O error: " + display(e.error); }
    std::string operator()(const PackageError::Utf8& e) const {
      return "invalid UTF-8 text: " + display(e.error);
    }
    std::string operator()(const PackageError::SchemaEnum& e) const {
      return "unknown schema enum value: " + display(e.error);
    }
    std::string operator()(const PackageError::Invalid& e) const {
      return "invalid package: " + e.message;
    }
  };
  return std::visit(Visitor{}, error.value);
}

std::string debug(const PackageError& error) {
  struct Visitor {
    std::string operator()(const PackageError::Capnp& e) const {
      return "Capnp(" + debug(e.error) + ")";
    }
    std::string operator()(const PackageError::Io& e) const { return "Io(" + debug(e.error) + ")"; }
    std::string operator()(const PackageError::Utf8& e) const {
      return "Utf8(" + debug(e.error) + ")";
    }
    std::string operator()(const PackageError::SchemaEnum& e) const {
      return "SchemaEnum(" + debug(e.error) + ")";
    }
    std::string operator()(const PackageError::Invalid& e) const {
      return "Invalid(" + qel_support::quote_debug(e.message) + ")";
    }
  };
  return std::visit(Visitor{}, error.value);
}

}  // namespace qel_package
