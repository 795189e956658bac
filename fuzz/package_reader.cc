// The package reader and the barrier summary over any bytes: a package or an
// error, never an exception or a stop.

#include <cstddef>
#include <cstdint>

#include <kj/io.h>

#include "kestrun/barrier_summary.h"
#include "qel_package/application.h"

namespace {

// The records one input may take. The tool allows what the machine can hold;
// here the fuzzer's 2 GiB must hold them under the address sanitizer too, so
// a package whose records need more is refused at once instead of read.
constexpr std::uint64_t kRecordAllowanceBytes = std::uint64_t{256} << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kj::ArrayInputStream source(kj::arrayPtr(reinterpret_cast<const kj::byte*>(data), size));
  // The tool reads through a buffered reader; so does this, with a small
  // buffer so that the framing crosses its refills.
  kj::byte buffer[64];
  kj::BufferedInputStreamWrapper reader(source, kj::arrayPtr(buffer, sizeof buffer));
  auto app = qel_package::Application::read(reader, kRecordAllowanceBytes);
  if (!app) {
    (void)display(app.error());
    (void)debug(app.error());
    return 0;
  }
  (void)kestrun::barrier_summary(*app);
  return 0;
}
