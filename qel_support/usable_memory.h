#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// How much memory this process may still take, read from the kernel's
// accounts and the process's own limits.
namespace qel_support {

// The value of the line "`field` N kB" of a text of the form of
// /proc/meminfo or /proc/self/status, in bytes (saturated); absent when the
// text has no such line or its value is not a number of kB.
std::optional<std::uint64_t> kib_field_bytes(std::string_view text, std::string_view field);

// The memory available to the system in a text of the form of
// /proc/meminfo (its "MemAvailable:" line, in kB); absent when it has none.
std::optional<std::uint64_t> meminfo_available_bytes(std::string_view meminfo);

// The bytes this process may take: the memory the system has available
// (not its physical total, most of which may be in use by others), and the
// address-space and data-segment limits, whichever is smallest.
std::uint64_t usable_memory_bytes();

// The bytes this process may take beyond what it holds now: the memory the
// system has available, and each limit less what the process already uses
// of it (its mapped address space, its data segment), whichever is smallest.
std::uint64_t memory_headroom_bytes();

}  // namespace qel_support
