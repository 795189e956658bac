/*
 * Renders the package's errors as text in two forms: display gives a readable sentence, debug a
 * structural form that names the alternative and its fields. The PackageError overloads dispatch
 * on the variant with std::visit, add a prefix or wrapper, and leave the inner text to the
 * overload for the payload type.
 */
#include "qel_package/package_error.h"

#include <fmt/format.h>

#include "qel_support/escape.h"
#include "qel_support/os_error_text.h"

namespace qel_package {

std::string display(const CapnpError& error) { return error.description; }

std::string debug(const CapnpError& error) {
  // Doubled braces are fmt's escape for literal ones. The kind goes in bare and only the
  // description is quoted, so kind "Failed" starts the text as Error { kind: Failed, description:
  // and the quoted text follows.
  return fmt::format("Error {{ kind: {}, description: {} }}", error.kind,
                     qel_support::quote_debug(error.description));
}

std::string display(const IoError& error) {
  return qel_support::os_error_text(error.message, error.code);
}

std::string debug(const IoError& error) {
  return fmt::format("Os {{ code: {}, message: {} }}", error.code,
                     qel_support::quote_debug(error.message));
}

std::string display(const NotInSchema& error) {
  return fmt::format("Enum value or union discriminant {} was not present in the schema.",
                     error.value);
}

std::string debug(const NotInSchema& error) { return fmt::format("NotInSchema({})", error.value); }

std::string display(const PackageError& error) {
  // One overload per alternative and no generic fallback: a new alternative in the variant stops
  // compiling here and in debug until both handle it.
  struct Visitor {
    std::string operator()(const PackageError::Capnp& e) const {
      return "Cap'n Proto error: " + display(e.error);
    }
    std::string operator()(const PackageError::Io& e) const {
      return "I/O error: " + display(e.error);
    }
    std::string operator()(const PackageError::Utf8& e) const {
      // Utf8Error is an alias for a qel_support type, so argument-dependent lookup finds its
      // display there.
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
      // Invalid holds a plain message rather than a nested error, so it is quoted here directly.
      return "Invalid(" + qel_support::quote_debug(e.message) + ")";
    }
  };
  return std::visit(Visitor{}, error.value);
}

}  // namespace qel_package
