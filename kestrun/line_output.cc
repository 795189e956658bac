/*
 * Writes a line and its line feed from one buffer, continuing after partial writes until all bytes
 * are out or an error other than an interruption occurs.
 */
#include "kestrun/line_output.h"

#include <unistd.h>
#include <cerrno>

namespace kestrun {

std::expected<void, OsError> FdLineOutput::write_line(std::string_view line) {
  std::string buffer;
  buffer.reserve(line.size() + 1);
  buffer.append(line);
  buffer += '\n';
  std::string_view rest = buffer;
  while (!rest.empty()) {
    const ssize_t written = ::write(fd_, rest.data(), rest.size());
    if (written < 0) {
      // An interrupted call wrote nothing, so the same rest is tried again.
      if (errno == EINTR) continue;
      return std::unexpected(OsError{errno});
    }
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

}  // namespace kestrun
