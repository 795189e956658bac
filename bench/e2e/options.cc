/*
 * Fills strings through the pointers in a table of options, in two passes: the environment first,
 * then the command line, whose writes replace the earlier ones.
 */
#include "bench/e2e/options.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>

namespace kestrun_bench {

bool read_options(int argc, char** argv, std::span<const NamedOption> options) {
  for (const auto& option : options) {
    if (const char* value = std::getenv(option.environment); value != nullptr && *value != '\0') {
      *option.into = value;
    }
  }
  for (int i = 1; i < argc; ++i) {
    const auto found = std::find_if(options.begin(), options.end(), [&](const NamedOption& o) {
      return argv[i] == std::string_view(o.flag);
    });
    // Options written before this return stay changed.
    if (found == options.end() || i + 1 >= argc) return false;
    *found->into = argv[++i];
  }
  return true;
}

}  // namespace kestrun_bench
