/*
 * Writes a JsonValue tree as compact JSON by appending to a single string in one recursive walk.
 * Member order comes from the map inside the value, so equal values give equal text.
 */
#include "kestrun/json_writer.h"

#include <algorithm>

#include "qel_support/assert.h"

namespace kestrun {
namespace {

// Member names are the tool's own plain names, which need no escaping.
void append_name(std::string& out, const std::string& name) {
  // Names are copied without escaping, so a quote, backslash or control character would break the
  // output.
  QEL_ASSERT(std::all_of(name.begin(), name.end(),
                         [](char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; }),
             "JSON member names are plain printable ASCII");
  out += '"';
  out += name;
  out += '"';
}

// Recurses once per nesting level. Commas go before every element but the first, so empty
// containers come out as [] and {}.
void append(std::string& out, const JsonValue& value) {
  if (const auto* number = std::get_if<std::uint64_t>(&value.value)) {
    out += std::to_string(*number);
  } else if (const auto* array = std::get_if<JsonValue::Array>(&value.value)) {
    out += '[';
    for (std::size_t i = 0; i < array->size(); ++i) {
      if (i != 0) out += ',';
      append(out, (*array)[i]);
    }
    out += ']';
  } else {
    const auto& object = std::get<JsonValue::Object>(value.value);
    out += '{';
    bool first = true;
    for (const auto& [name, member] : object) {
      if (!first) out += ',';
      first = false;
      append_name(out, name);
      out += ':';
      append(out, member);
    }
    out += '}';
  }
}

}  // namespace

std::string to_compact_json(const JsonValue& value) {
  std::string out;
  append(out, value);
  return out;
}

}  // namespace kestrun
