#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace kestrun {

// The few JSON values the tool writes: unsigned integers, arrays and
// objects. Object members are kept in a std::map, so they come out in
// ascending byte order of their names; names are plain printable ASCII.
struct JsonValue {
  using Array = std::vector<JsonValue>;
  using Object = std::map<std::string, JsonValue>;

  std::variant<std::uint64_t, Array, Object> value;
};

// Compact form: no white space at all.
std::string to_compact_json(const JsonValue& value);

}  // namespace kestrun
