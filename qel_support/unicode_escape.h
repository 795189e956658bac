#pragma once

namespace qel_support {

// True for a code point that debug text spells out as `\u{hex}`: control
// characters, DEL, format and private-use characters, surrogates,
// unassigned code points, separators other than the space, and combining
// (grapheme-extending) marks, which would otherwise merge with the quote or
// character before them.
bool is_debug_escaped(char32_t c);

}  // namespace qel_support
