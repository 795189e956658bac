/*
 * Turns arbitrary bytes into debug text in one pass from left to right. Printable ASCII is copied
 * directly, while anything else is decoded as one UTF-8 sequence and then copied or spelled out.
 * The quoted form wraps that result.
 */
#include "qel_support/escape.h"

#include <cstdint>

#include <fmt/format.h>

#include "qel_support/unicode_escape.h"
#include "qel_support/utf8.h"

namespace qel_support {

std::string escape_debug(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto byte = static_cast<unsigned char>(text[0]);
    if (byte >= 0x20 && byte < 0x7F && byte != '"' && byte != '\\') {
      out.push_back(text[0]);
      text.remove_prefix(1);
      continue;
    }
    char32_t c = 0;
    const std::size_t len = decode_utf8(text, c);
    // A failed decode drops one byte, not the whole bad sequence, so the scan goes on at the next
    // byte: the bytes e2 82 78 give \x{e2}, \x{82} and then a plain x.
    if (len == 0) {
      out += fmt::format("\\x{{{:x}}}", byte);
      text.remove_prefix(1);
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (is_debug_escaped(c)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        } else {
          out.append(text.substr(0, len));
        }
    }
    text.remove_prefix(len);
  }
  return out;
}

std::string quote_debug(std::string_view text) {
  // Appended in place: g++ 12 reports a false overlap (-Wrestrict) in the
  // inlined insert of `"\"" + std::string&&`.
  std::string quoted = "\"";
  quoted += escape_debug(text);
  quoted += '"';
  return quoted;
}

}  // namespace qel_support
