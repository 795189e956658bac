#pragma once

#include <cstdint>
#include <optional>

#include "qel_package/application.capnp.h"

// What the owned records of a message will take once copied, found before
// any of them is made. With no traversal limit the message reader follows a
// pointer as often as it is met, and a list of zero-sized structs costs no
// words however long it claims to be, so a message of a few hundred bytes can
// describe records of terabytes, and a large honest package can need many
// times its own size. Neither can be judged by the size of the message; only
// the records themselves can.
namespace qel_package {

// The heap bytes that reading the sections of `root` (everything after the
// header) creates, counted in reading order up to the end of the reading or
// up to its first failing field, whichever comes first: exactly what the
// allocator is asked for, with its per-block overhead. Absent as soon as the
// count passes `limit`, without walking further.
//
// One walk over the pointer graph: a list is walked once however many
// pointers share it, or claim a first part of it, and every further pointer
// adds what its part adds once more (each pointer gets its own copy); only
// short lists are walked again, at a bounded cost. Lists of elements that
// hold nothing are counted without being walked. Lists that overlap from
// different starts are walked once each, which `limit` bounds.
std::optional<std::uint64_t> record_bytes(application_capnp::Application::Reader root,
                                          std::uint64_t limit);

// The bytes that records may take in this process besides a message of
// `message_bytes`: physical memory or the address-space and data-segment
// limits, whichever is smallest, less a quarter for everything else (the
// system and other processes, the working sets of validation, the
// allocator's spare room).
std::uint64_t record_allowance(std::uint64_t message_bytes);

}  // namespace qel_package
