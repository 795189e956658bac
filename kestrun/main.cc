#include <csignal>
#include <cstdio>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrun/command_line.h"
#include "qel_support/escape.h"
#include "qel_support/utf8.h"

namespace {

void report(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

int run(int argc, char** argv) {
  std::vector<std::string> arguments;
  arguments.reserve(static_cast<std::size_t>(argc));
  std::optional<kestrun::Error> failure;
  for (int i = 0; i < argc; ++i) {
    arguments.emplace_back(argv[i]);
    if (!failure && qel_support::check_utf8(arguments.back())) {
      failure = kestrun::Error{
          kestrun::UsageError{"argument " + std::to_string(i) + " is not valid UTF-8 text"}};
    }
  }

  if (!failure) {
    kestrun::FdLineOutput out(1);
    if (auto done = kestrun::main(arguments, out); !done) failure = std::move(done.error());
  }
  if (failure) {
    report("Error: " + kestrun::debug(*failure) + "\n");
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A closed standard output must come back as a write error that the tool
  // reports, not end the process with a signal.
  std::signal(SIGPIPE, SIG_IGN);

  // Whatever escapes the run still ends in one failure report and status 1,
  // never in an abort. The report of a failed allocation makes none itself.
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    report("Error: OutOfMemory\n");
  } catch (const std::exception& e) {
    try {
      report("Error: Internal(" + qel_support::quote_debug(e.what()) + ")\n");
    } catch (...) {
      report("Error: Internal\n");
    }
  } catch (...) {
    report("Error: Internal\n");
  }
  return 1;
}
