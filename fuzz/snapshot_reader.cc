// The snapshot reader over any bytes: it returns a snapshot or an error and
// never stops the process, and the outcome is the same however the stream
// cuts the text into reads.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <span>
#include <string_view>

#include "qel_codegen/exchange/snapshot_json.h"

namespace {

using qel_codegen::exchange::ExchangeScheduleSnapshot;
using qel_codegen::exchange::read_snapshot;
using qel_codegen::exchange::SnapshotByteSource;
using qel_codegen::exchange::SnapshotJsonError;
using qel_codegen::exchange::TextByteSource;

using Outcome = std::expected<ExchangeScheduleSnapshot, SnapshotJsonError>;

// Hands out the text in reads whose lengths run through 1 to 13 bytes in an
// order picked by `seed`.
class VaryingReads final : public SnapshotByteSource {
 public:
  VaryingReads(std::string_view text, std::uint32_t seed) : text_(text), state_(seed | 1) {}

  std::expected<std::size_t, int> read(std::span<char> buffer) override {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    const std::size_t n = std::min({buffer.size(), text_.size(), std::size_t{1} + state_ % 13});
    text_.copy(buffer.data(), n);
    text_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view text_;
  std::uint32_t state_;
};

void require_same(const Outcome& whole, const Outcome& cut, const char* how) {
  if (whole == cut) return;
  std::fprintf(stderr, "snapshot reading differs when the stream comes %s: %s against %s\n", how,
               whole ? "a snapshot" : display(whole.error()).c_str(),
               cut ? "a snapshot" : display(cut.error()).c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Outcome whole = qel_codegen::exchange::read_snapshot_from_text(text);
  if (!whole) (void)debug(whole.error());

  TextByteSource fixed(text, 1 + size % 13);
  require_same(whole, read_snapshot(fixed), "in equal short reads");
  VaryingReads varying(text, static_cast<std::uint32_t>(size) * 2654435761u);
  require_same(whole, read_snapshot(varying), "in reads of 1 to 13 bytes");
  return 0;
}
