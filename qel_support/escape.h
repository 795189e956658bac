#pragma once

#include <string>
#include <string_view>

namespace qel_support {

// Escapes text the way debug forms show it: backslash before `"` and `\`,
// `\n`, `\r`, `\t`, `\0`, every other code point of `is_debug_escaped`
// (control characters, DEL, separators, format, private-use, unassigned and
// combining characters) as `\u{hex}` (lower case, no leading zeros);
// printable text, non-ASCII included, stays as it is. A byte that is not part
// of valid UTF-8 is shown as `\x{hex}`.
std::string escape_debug(std::string_view text);

// The quoted form: `"` + escape_debug(text) + `"`.
std::string quote_debug(std::string_view text);

}  // namespace qel_support
