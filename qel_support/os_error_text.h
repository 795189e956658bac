#pragma once

#include <string>
#include <string_view>

namespace qel_support {

// The operating system's description of an error number.
std::string os_error_message(int code);

// How every layer shows an operating-system error:
// "No such file or directory (os error 2)".
std::string os_error_text(std::string_view message, int code);

// The same for the operating system's own description of `code`.
std::string os_error_text(int code);

}  // namespace qel_support
