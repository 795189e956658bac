#pragma once

#include <string>

namespace kestrun {

// A command line the tool cannot act on; the message says what to type.
struct UsageError {
  std::string message;

  friend bool operator==(const UsageError&, const UsageError&) = default;
};

std::string display(const UsageError& error);
// Usage("...")
std::string debug(const UsageError& error);

}  // namespace kestrun
