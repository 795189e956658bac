#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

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

// The bytes that the records of a message of `message_bytes` may take on any
// machine: a fixed multiple of the message's size and a fixed floor. A package
// that a compiler writes, with every struct at its full size, makes records of
// at most a few times its bytes (a metadata entry of two empty texts, 16 bytes
// on the wire, becomes 64; a one-element list of 8 bytes becomes a block of
// 32), and even one written with every struct cut down to a single word stays
// within 18 times (a host call of one word becomes 144 bytes, a profile step
// 136). Only elements below a word (lists of bytes or of nothing read as
// structs) and pointers sharing targets reach further, and only a small
// package shares blocks that much (one of 645 KB was seen to take 71 MB). So
// 32 times the message leaves honest packages of every size about twice the
// room they need, the floor of 128 MiB gives small ones with shared blocks
// about twice theirs, and a message of a few hundred bytes that claims
// gigabytes is refused at once, on every machine alike.
inline constexpr std::uint64_t kRecordBytesPerMessageByte = 32;
inline constexpr std::uint64_t kRecordFloorBytes = std::uint64_t{128} << 20;

std::uint64_t package_record_bound(std::uint64_t message_bytes);

// The bytes that records may take besides a message of `message_bytes`: the
// package's bound, and never more than the usable memory less a quarter for
// everything else (other processes, the working sets of validation, the
// allocator's spare room) and less the message itself.
std::uint64_t record_allowance(std::uint64_t message_bytes);

}  // namespace qel_package
