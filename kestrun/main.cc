#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "kestrun/command_line.h"
#include "qel_support/utf8.h"

int main(int argc, char** argv) {
  // A closed standard output must come back as a write error that the tool
  // reports, not end the process with a signal.
  std::signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> arguments;
  arguments.reserve(static_cast<std::size_t>(argc));
  std::optional<kestrun::Error> failure;
  for (int i = 0; i < argc; ++i) {
    arguments.emplace_back(argv[i]);
    if (!failure && qel_support::check_utf8(arguments.back())) {
      failure = kestrun::Error{kestrun::UsageError{
          "argument " + std::to_string(i) + " is not valid UTF-8 text"}};
    }
  }

  if (!failure) {
    kestrun::FdLineOutput out(1);
    if (auto done = kestrun::main(arguments, out); !done) failure = std::move(done.error());
  }
  if (failure) {
    const std::string report = "Error: " + kestrun::debug(*failure) + "\n";
    std::fwrite(report.data(), 1, report.size(), stderr);
    std::fflush(stderr);
    return 1;
  }
  return 0;
}
