// The package reader and the barrier summary over any bytes: a package or an
// error, never an exception or a stop.

#include <cstddef>
#include <cstdint>

#include <kj/io.h>

#include "kestrun/barrier_summary.h"
#include "qel_package/application.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kj::ArrayInputStream source(kj::arrayPtr(reinterpret_cast<const kj::byte*>(data), size));
  // The tool reads through a buffered reader; so does this, with a small
  // buffer so that the framing crosses its refills.
  kj::byte buffer[64];
  kj::BufferedInputStreamWrapper reader(source, kj::arrayPtr(buffer, sizeof buffer));
  auto app = qel_package::Application::read(reader);
  if (!app) {
    (void)display(app.error());
    (void)debug(app.error());
    return 0;
  }
  (void)kestrun::barrier_summary(*app);
  return 0;
}
