#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "kestrun/os_error.h"

namespace kestrun {

// Where the tool's result lines go. Every line is written out at once, so
// lines printed before a failure stay printed.
class LineOutput {
 public:
  virtual ~LineOutput() = default;
  // Writes `line` and a line feed.
  virtual std::expected<void, OsError> write_line(std::string_view line) = 0;
};

// Writes straight to a file descriptor, retrying short writes. A closed pipe
// comes back as an error (the process ignores SIGPIPE), not as a signal.
class FdLineOutput final : public LineOutput {
 public:
  explicit FdLineOutput(int fd) : fd_(fd) {}
  std::expected<void, OsError> write_line(std::string_view line) override;

 private:
  int fd_;
};

// Keeps the lines in memory; for tests.
class StringLineOutput final : public LineOutput {
 public:
  std::expected<void, OsError> write_line(std::string_view line) override {
    text_.append(line);
    text_ += '\n';
    return {};
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

}  // namespace kestrun
