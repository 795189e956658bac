#pragma once

#include <string>
#include <string_view>

namespace qel_support {

// True for a code point that debug text spells out as `\u{hex}`: control
// characters, DEL, format and private-use characters, surrogates,
// unassigned code points, separators other than the space, and combining
// (grapheme-extending) marks, which would otherwise merge with the quote or
// character before them.
bool is_debug_escaped(char32_t c);

// Escapes text as a string literal's debug form: backslash before `"` and
// `\`, `\n`, `\r`, `\t`, `\0`, every code point of `is_debug_escaped` as
// `\u{hex}` (lower case, no leading zeros); everything else, non-ASCII
// included, stays as it is. A byte that is not part of valid UTF-8 is shown
// as `\x{hex}`.
std::string escape_debug_unicode(std::string_view text);

// The quoted form: `"` + escape_debug_unicode(text) + `"`.
std::string quote_debug_unicode(std::string_view text);

}  // namespace qel_support
