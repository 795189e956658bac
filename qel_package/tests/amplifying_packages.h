#pragma once

// Small packages whose records take gigabytes: lists of elements that take
// no words on the wire, and pointers that share one target. Each is shaped
// after one that fuzzing or a user met.

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "qel_package/tests/package_fixture.h"

namespace qel_package::testing {

struct NamedPackage {
  std::string name;
  std::string bytes;
};

// The longest list a list pointer can claim.
inline constexpr std::uint32_t kLongestList = (1u << 29) - 1;

// The standard framing of a message of several segments.
inline std::string framed_segments(const std::vector<std::vector<std::uint64_t>>& segments) {
  std::string bytes;
  append_u32(bytes, static_cast<std::uint32_t>(segments.size() - 1));
  for (const auto& segment : segments)
    append_u32(bytes, static_cast<std::uint32_t>(segment.size()));
  if (segments.size() % 2 == 0) append_u32(bytes, 0);
  for (const auto& segment : segments) {
    bytes.append(reinterpret_cast<const char*>(segment.data()), segment.size() * 8);
  }
  return bytes;
}

// One package per struct list of the schema, each list holding the longest
// run of elements of no bytes; the structs around it are there once each.
inline std::vector<NamedPackage> lists_of_elements_of_no_bytes() {
  struct Slot {
    const char* name;
    // The pointer to fill, given the root's pointer 0.
    std::function<std::size_t(RawMessage&, std::size_t)> at;
  };
  const auto tile = [](RawMessage& m, std::size_t root) {
    const std::size_t first = m.composite(root + 2, 1, 2, 1);
    m.words[first] = 1;
    return first;
  };
  const auto binding = [](RawMessage& m, std::size_t root) {
    return m.composite(root + 3, 1, 0, 4);
  };
  const auto host = [](RawMessage& m, std::size_t root) {
    const std::size_t at = m.alloc(2 + 3);
    m.struct_pointer(root + 6, at, 2, 3);
    return at;
  };
  const auto call = [&](RawMessage& m, std::size_t root) {
    return m.composite(host(m, root) + 2 + 2, 1, 2, 5);
  };
  const auto plan = [&](RawMessage& m, std::size_t root) {
    tile(m, root);
    const std::size_t first = m.composite(root + 9, 1, 1, 1);
    m.words[first] = 1;
    return first;
  };
  const auto step = [&](RawMessage& m, std::size_t root) {
    return m.composite(plan(m, root) + 1, 1, 3, 4);
  };
  const std::vector<Slot> slots = {
      {"tiles", [](RawMessage&, std::size_t root) { return root + 2; }},
      {"tile segments", [&](RawMessage& m, std::size_t root) { return tile(m, root) + 2; }},
      {"inputs", [](RawMessage&, std::size_t root) { return root + 3; }},
      {"outputs", [](RawMessage&, std::size_t root) { return root + 4; }},
      {"weights", [](RawMessage&, std::size_t root) { return root + 5; }},
      {"binding slices", [&](RawMessage& m, std::size_t root) { return binding(m, root) + 3; }},
      {"host pages", [&](RawMessage& m, std::size_t root) { return host(m, root) + 2; }},
      {"host calls", [&](RawMessage& m, std::size_t root) { return host(m, root) + 2 + 2; }},
      {"host call input slices",
       [&](RawMessage& m, std::size_t root) { return call(m, root) + 2 + 1; }},
      {"host call output slices",
       [&](RawMessage& m, std::size_t root) { return call(m, root) + 2 + 2; }},
      {"entry points", [](RawMessage&, std::size_t root) { return root + 7; }},
      {"device config writes", [](RawMessage&, std::size_t root) { return root + 8; }},
      {"profile plans", [](RawMessage&, std::size_t root) { return root + 9; }},
      {"profile steps", [&](RawMessage& m, std::size_t root) { return plan(m, root) + 1; }},
      {"step metadata", [&](RawMessage& m, std::size_t root) { return step(m, root) + 3 + 2; }},
      {"step exchange activities",
       [&](RawMessage& m, std::size_t root) { return step(m, root) + 3 + 3; }},
      {"debug symbols", [](RawMessage&, std::size_t root) { return root + 10; }},
      {"debug regions", [](RawMessage&, std::size_t root) { return root + 11; }},
  };
  std::vector<NamedPackage> packages;
  for (const auto& slot : slots) {
    // Elements of no bytes, as a list of void and as structs of no words.
    RawMessage voids;
    const std::size_t void_root = voids.root();
    const std::size_t void_at = slot.at(voids, void_root);
    voids.list_pointer(void_at, void_at, 0, kLongestList);
    packages.push_back({std::string(slot.name) + " of void", voids.framed()});
    RawMessage empty;
    empty.composite(slot.at(empty, empty.root()), kLongestList, 0, 0);
    packages.push_back({std::string(slot.name) + " of no words", empty.framed()});
  }
  return packages;
}

// A valid package of 280 bytes: one counted profile step (name "a", label
// "x") holding 364,904,449 exchange activities of no words, whose records
// take 5.8 GB.
inline std::string activities_of_no_words() {
  RawMessage message;
  const std::size_t pointers = message.root();
  message.words[message.composite(pointers + 2, 1, 2, 1)] = 1;  // tile 1
  const std::size_t plan = message.composite(pointers + 9, 1, 1, 1);
  message.words[plan] = 1;
  const std::size_t step = message.composite(plan + 1, 1, 3, 4);
  message.words[step + 1] = 1 | std::uint64_t{1} << 32;  // value_b 1, kind 1
  message.bytes_list(step + 3, std::string_view("a", 2));
  message.bytes_list(step + 3 + 1, std::string_view("x", 2));
  message.composite(step + 3 + 3, 364'904'449, 0, 0);
  return message.framed();
}

// `bindings` inputs whose names are far pointers to one landing pad in a
// second segment, which points at one text of `text_bytes` bytes.
inline std::string bindings_sharing_a_far_text(std::uint32_t bindings, std::size_t text_bytes) {
  RawMessage first;
  const std::size_t first_binding = first.composite(first.root() + 3, bindings, 0, 4);
  for (std::uint32_t i = 0; i < bindings; ++i) {
    first.words[first_binding + 4 * i] = 2 | std::uint64_t{1} << 32;  // segment 1, pad at word 0
  }
  RawMessage second;
  const std::size_t pad = second.alloc(1);
  const std::size_t text = second.alloc((text_bytes + 1 + 7) / 8);
  std::memset(second.words.data() + text, 'n', text_bytes);
  second.list_pointer(pad, text, 2, text_bytes + 1);
  return framed_segments({first.words, second.words});
}

// Pointers sharing one target, each claiming a copy of it.
inline std::vector<NamedPackage> packages_of_shared_targets() {
  // 4096 tiles whose segments are one list of the longest run of segments
  // of no words.
  RawMessage shared_segments;
  constexpr std::size_t kShared = 4096;
  const std::size_t first_tile =
      shared_segments.composite(shared_segments.root() + 2, kShared, 2, 1);
  const std::size_t segment_tag = shared_segments.alloc(1);
  shared_segments.words[segment_tag] = std::uint64_t{kLongestList} << 2;
  for (std::size_t i = 0; i < kShared; ++i) {
    shared_segments.words[first_tile + 3 * i] = i;
    shared_segments.list_pointer(first_tile + 3 * i + 2, segment_tag, 7, 0);
  }

  // 4096 plans sharing one list of 4096 steps, whose metadata are all one
  // list of 4096 entries, whose keys are all one text of 1 KiB: 2^36 copies
  // of that text.
  RawMessage nested;
  const std::size_t nested_root = nested.root();
  const std::size_t first_plan = nested.composite(nested_root + 9, kShared, 1, 1);
  const std::size_t step_tag = nested.alloc(1 + kShared * 7);
  nested.words[step_tag] = kShared << 2 | std::uint64_t{3} << 32 | std::uint64_t{4} << 48;
  const std::size_t entry_tag = nested.alloc(1 + kShared * 2);
  nested.words[entry_tag] = kShared << 2 | std::uint64_t{2} << 48;
  const std::string key = std::string(1024, 'k') + '\0';
  const std::size_t key_at = nested.alloc((key.size() + 7) / 8);
  std::memcpy(nested.words.data() + key_at, key.data(), key.size());
  for (std::size_t i = 0; i < kShared; ++i) {
    nested.words[first_plan + 2 * i] = i;
    nested.list_pointer(first_plan + 2 * i + 1, step_tag, 7, kShared * 7);
    nested.words[step_tag + 1 + 7 * i] = i;
    nested.list_pointer(step_tag + 1 + 7 * i + 3 + 2, entry_tag, 7, kShared * 2);
    nested.list_pointer(entry_tag + 1 + 2 * i, key_at, 2, key.size());
  }

  return {
      {"tiles sharing one list of segments", shared_segments.framed()},
      {"plans sharing steps sharing entries sharing a text", nested.framed()},
      // 137 GB, all in lists that start at one place and differ in length.
      {"metadata lists sharing one start", steps_sharing_metadata_at_every_length(1u << 16)},
      // 500 MiB and 2100 MiB of copies of one segment of 512 KiB.
      {"1000 tiles sharing one segment", tiles_sharing_one_segment(1000)},
      {"4200 tiles sharing one segment", tiles_sharing_one_segment(4200)},
      // 4 GiB of copies of one name each.
      {"4096 bindings sharing a far text of 1 MiB", bindings_sharing_a_far_text(4096, 1u << 20)},
      {"65536 bindings sharing a far text of 64 KiB",
       bindings_sharing_a_far_text(1u << 16, 1u << 16)},
  };
}

inline std::vector<NamedPackage> amplifying_packages() {
  std::vector<NamedPackage> packages = lists_of_elements_of_no_bytes();
  for (auto& package : packages_of_shared_targets()) packages.push_back(std::move(package));
  return packages;
}

}  // namespace qel_package::testing
