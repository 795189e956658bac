#pragma once

// Forced into every file of the fuzz build (see clang-fuzz.cmake). The Cap'n
// Proto headers compare `const char*` with `kj::StringPtr` and leave that to
// C++20's reversed candidates, which clang does not take from a class that
// also declares a matching `operator!=`; these two restore the free forms
// that the headers only offer to older language modes.
#if defined(__clang__) && __cpp_impl_three_way_comparison
#include <kj/string.h>

namespace kj {
inline bool operator==(const char* a, const StringPtr& b) { return b == StringPtr(a); }
inline bool operator!=(const char* a, const StringPtr& b) { return b != StringPtr(a); }
}  // namespace kj
#endif
