#include "kestrun/json_writer.h"

#include <fmt/format.h>

namespace kestrun {
namespace {

void append_string(std::string& out, const std::string& text) {
  out += '"';
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (byte < 0x20) {
          out += fmt::format("\\u{:04x}", byte);
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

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
      append_string(out, name);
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
