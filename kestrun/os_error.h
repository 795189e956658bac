#pragma once

#include <string>
#include <string_view>

namespace kestrun {

// An operating-system error, kept as its error number; its kind and message
// are derived from it when shown.
struct OsError {
  int code;

  friend bool operator==(const OsError&, const OsError&) = default;
};

// The usual name of the error kind of an error number (`NotFound`,
// `PermissionDenied`, ...; `Uncategorized` where none applies).
std::string_view os_error_kind(int code);

// "No such file or directory (os error 2)"
std::string display(const OsError& error);
// Os { code: 2, kind: NotFound, message: "No such file or directory" }
std::string debug(const OsError& error);

}  // namespace kestrun
