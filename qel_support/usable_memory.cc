#include "qel_support/usable_memory.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <limits>
#include <system_error>

#include "qel_support/checked.h"

namespace qel_support {
namespace {

constexpr std::uint64_t kUnbounded = std::numeric_limits<std::uint64_t>::max();

// Reads a small text of the kernel's with plain system calls into a buffer
// of its own, so that it allocates nothing: a process may ask this close to
// its limits. The texts read here are a few kilobytes, the fields wanted
// near their start. Calls `read_field` with the text; absent when the file
// cannot be read.
template <typename ReadField>
auto with_kernel_text(const char* path, ReadField&& read_field)
    -> decltype(read_field(std::string_view())) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char text[16384];
  std::size_t size = 0;
  for (ssize_t n; size < sizeof text && (n = read(fd, text + size, sizeof text - size)) > 0;) {
    size += static_cast<std::size_t>(n);
  }
  close(fd);
  return read_field(std::string_view(text, size));
}

// The system's available memory: what it can give without swapping, free
// pages and the caches it may drop. Where the kernel does not say, only the
// free pages count.
std::optional<std::uint64_t> available_memory_bytes() {
  if (auto available = with_kernel_text("/proc/meminfo", meminfo_available_bytes)) {
    return available;
  }
  const long pages = sysconf(_SC_AVPHYS_PAGES);
  const long page_size = sysconf(_SC_PAGESIZE);
  if (pages > 0 && page_size > 0) {
    return saturating_mul(static_cast<std::uint64_t>(pages), static_cast<std::uint64_t>(page_size));
  }
  return std::nullopt;
}

std::uint64_t limit_bytes(int resource) {
  rlimit limit{};
  if (getrlimit(resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) return limit.rlim_cur;
  return kUnbounded;
}

}  // namespace

std::optional<std::uint64_t> kib_field_bytes(std::string_view text, std::string_view field) {
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (!line.starts_with(field)) continue;
    line.remove_prefix(field.size());
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    std::uint64_t kib = 0;
    const auto [rest, error] = std::from_chars(line.data(), line.data() + line.size(), kib);
    if (error != std::errc() || std::string_view(rest, line.data() + line.size()) != " kB") {
      return std::nullopt;
    }
    return saturating_mul(kib, std::uint64_t{1024});
  }
  return std::nullopt;
}

std::optional<std::uint64_t> meminfo_available_bytes(std::string_view meminfo) {
  return kib_field_bytes(meminfo, "MemAvailable:");
}

std::uint64_t usable_memory_bytes() {
  std::uint64_t usable = available_memory_bytes().value_or(kUnbounded);
  for (const int resource : {RLIMIT_AS, RLIMIT_DATA})
    usable = std::min(usable, limit_bytes(resource));
  return usable;
}

std::uint64_t memory_headroom_bytes() {
  std::uint64_t headroom = available_memory_bytes().value_or(kUnbounded);
  struct Limited {
    int resource;
    std::string_view used;
  };
  for (const auto& [resource, used] :
       {Limited{RLIMIT_AS, "VmSize:"}, Limited{RLIMIT_DATA, "VmData:"}}) {
    const std::uint64_t limit = limit_bytes(resource);
    if (limit == kUnbounded) continue;
    // Unknown use counts as none: the limit alone then bounds.
    const std::uint64_t in_use =
        with_kernel_text("/proc/self/status", [&](std::string_view status) {
          return kib_field_bytes(status, used);
        }).value_or(0);
    headroom = std::min(headroom, saturating_sub(limit, in_use));
  }
  return headroom;
}

}  // namespace qel_support
