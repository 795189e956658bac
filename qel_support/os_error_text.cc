#include "qel_support/os_error_text.h"

#include <cstring>

#include <fmt/format.h>

namespace qel_support {

std::string os_error_message(int code) {
  char buffer[256];
  // The GNU strerror_r returns the text, which may or may not be the buffer.
  return std::string(strerror_r(code, buffer, sizeof buffer));
}

std::string os_error_text(std::string_view message, int code) {
  return fmt::format("{} (os error {})", message, code);
}

std::string os_error_text(int code) { return os_error_text(os_error_message(code), code); }

}  // namespace qel_support
