#include "qel_package/record_bytes.h"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <capnp/any.h>
#include <kj/exception.h>

#include "qel_package/application.h"
#include "qel_support/checked.h"
#include "qel_support/usable_memory.h"
#include "qel_support/utf8.h"

namespace qel_package {
namespace {

namespace wire = application_capnp;
using qel_support::saturating_add;
using qel_support::saturating_mul;

// Ends the walk: the count has passed its limit.
struct Over {};
// Ends the walk: reading fails at this field, having made only what is
// counted so far.
struct Fault {};

// What the allocator takes for a request of `bytes`: a header word and
// granules of 16 bytes, 32 at least; nothing for an empty request. Blocks
// from 128 KiB on may be mapped on their own, in whole pages with a second
// header word; they are counted so (in pages of 4 KiB), which is never less
// than either way.
std::uint64_t heap_block(std::uint64_t bytes) {
  if (bytes == 0) return 0;
  const std::uint64_t block = std::max<std::uint64_t>(
      32, saturating_add(bytes, std::uint64_t{8 + 15}) & ~std::uint64_t{15});
  if (block < (std::uint64_t{128} << 10)) return block;
  static constexpr std::uint64_t kPage = 4096;
  return saturating_add(block, 8 + kPage - 1) & ~(kPage - 1);
}

// A string keeps short texts inside itself.
std::uint64_t string_bytes(std::uint64_t size) {
  return size <= std::string().capacity() ? 0 : heap_block(size + 1);
}

template <typename Record>
std::uint64_t vector_bytes(std::uint64_t count) {
  return heap_block(saturating_mul<std::uint64_t>(count, sizeof(Record)));
}

// A walked list: where its first element lies, the layout of its elements
// and which record they become. Lists that agree in all of these hold the
// same elements, however many of them each claims.
struct ListKey {
  const void* first;
  std::uint64_t data_bytes;
  std::uint64_t pointers;
  const std::type_info* record;

  friend bool operator==(const ListKey&, const ListKey&) = default;
};

struct ListKeyHash {
  std::size_t operator()(const ListKey& key) const {
    std::size_t h = std::hash<const void*>()(key.first);
    for (const std::uint64_t part : {key.data_bytes, key.pointers}) {
      h = h * 0x9E3779B97F4A7C15u + std::hash<std::uint64_t>()(part);
    }
    return h ^ key.record->hash_code();
  }
};

struct TextKey {
  const char* begin;
  std::size_t size;

  friend bool operator==(const TextKey&, const TextKey&) = default;
};

struct TextKeyHash {
  std::size_t operator()(const TextKey& key) const {
    return std::hash<const char*>()(key.begin) * 31 + key.size;
  }
};

// Mirrors the section readers field by field, counting instead of copying.
// The work of walking a list is counted too (an element, a pointer, eight
// bytes of text checked); a list that took enough of it is remembered with
// what its elements add, element by element, so that every further pointer
// to it costs one lookup however many of its elements that pointer claims.
// Small lists are walked again, at a bounded cost per pointer, which keeps
// the table small; so are all lists once the table holds `kRememberedSums`
// sums, as lists that overlap at many different starts would make it grow
// without end. The tables are only looked up, never iterated.
class Walk {
 public:
  explicit Walk(std::uint64_t limit) : limit_(limit) {}

  std::uint64_t total() const { return total_; }

  void application(wire::Application::Reader root) {
    text(root.getCompilerVersion());
    list<TileImage>(root.getTiles(), [&](wire::TileImage::Reader tile) {
      list<Segment>(tile.getSegments(), [&](wire::Segment::Reader segment) {
        charge(heap_block(segment.getData().size()));
      });
    });
    bindings(root.getInputs());
    bindings(root.getOutputs());
    bindings(root.getWeights());
    host_exchange(root.getHostExchange());
    list<EntryPoint>(root.getEntryPoints(),
                     [&](wire::EntryPoint::Reader entry) { text(entry.getName()); });
    list<DeviceConfigWrite>(root.getDeviceConfigWrites());
    list<TileProfilePlan>(root.getProfileTiles(), [&](wire::TileProfilePlan::Reader plan) {
      list<ProfileStep>(plan.getSteps(),
                        [&](wire::ProfileStepPlan::Reader step) { profile_step(step); });
    });
    list<DebugSymbol>(root.getDebugSymbols(),
                      [&](wire::DebugSymbol::Reader symbol) { text(symbol.getName()); });
    list<DebugRegion>(root.getDebugRegions(),
                      [&](wire::DebugRegion::Reader region) { text(region.getName()); });
  }

 private:
  static constexpr std::uint64_t kRememberedWork = 64;
  static constexpr std::uint64_t kRememberedSums = std::uint64_t{1} << 22;
  static constexpr std::size_t kRememberedText = 256;

  void charge(std::uint64_t bytes) {
    total_ = saturating_add(total_, bytes);
    if (total_ > limit_) throw Over{};
  }

  void text(capnp::Text::Reader reader) {
    const std::string_view bytes(reader.begin(), reader.size());
    work_ += 1;
    if (bytes.size() < kRememberedText ||
        checked_texts_.insert({bytes.data(), bytes.size()}).second) {
      work_ += bytes.size() / 8;
      if (qel_support::check_utf8(bytes)) throw Fault{};
    }
    charge(string_bytes(bytes.size()));
  }

  // The data bytes a wire element needs before its enumerant lies within it.
  template <typename Record>
  static constexpr std::size_t enumerant_end() {
    if constexpr (std::is_same_v<Record, ProfileStep>) return 14;             // bits 96 to 111
    if constexpr (std::is_same_v<Record, ProfileExchangeActivity>) return 2;  // bits 0 to 15
    return std::numeric_limits<std::size_t>::max();
  }

  template <typename WireEnum>
  static void enumerant(WireEnum wire, std::uint16_t count) {
    if (static_cast<std::uint16_t>(wire) >= count) throw Fault{};
  }

  // A list whose elements own nothing beyond the list itself.
  template <typename Record, typename List>
  void list(List reader) {
    work_ += 1;
    charge(vector_bytes<Record>(reader.size()));
  }

  template <typename Record, typename List, typename Element>
  void list(List reader, Element&& element) {
    list<Record>(reader);
    if (reader.size() == 0) return;
    const capnp::AnyStruct::Reader first(reader[0]);
    const auto data = first.getDataSection();
    const std::uint64_t pointers = first.getPointerSection().size();
    // Elements without pointers own nothing, and unless their data reaches
    // an enumerant they cannot fail either: nothing to walk.
    if (pointers == 0 && data.size() < enumerant_end<Record>()) return;
    const ListKey key{data.begin(), data.size(), pointers, &typeid(Record)};
    // What the elements before each position add: sums[k] for the first k.
    std::vector<std::uint64_t>* known = nullptr;
    std::uint64_t from = 0;
    if (const auto found = walked_.find(key); found != walked_.end()) {
      known = &found->second;
      from = std::min<std::uint64_t>(reader.size(), known->size() - 1);
      charge((*known)[from]);
      if (from == reader.size()) return;
    }
    // The elements not yet known, their running sums kept on a stack that
    // the lists inside them share.
    const std::size_t mark = sums_.size();
    const std::uint64_t base = known ? (*known)[from] : 0;
    const std::uint64_t total_before = total_;
    const std::uint64_t work_before = work_;
    for (std::uint64_t k = from; k < reader.size(); ++k) {
      work_ += 1;
      element(reader[static_cast<unsigned>(k)]);
      sums_.push_back(base + (total_ - total_before));
    }
    const std::span<const std::uint64_t> fresh = std::span(sums_).subspan(mark);
    const std::uint64_t added = fresh.size();
    if (known && remembered_ + added <= kRememberedSums) {
      known->insert(known->end(), fresh.begin(), fresh.end());
      remembered_ += added;
    } else if (!known && work_ - work_before >= kRememberedWork &&
               remembered_ + added <= kRememberedSums) {
      std::vector<std::uint64_t> walked;
      walked.reserve(added + 1);
      walked.push_back(0);
      walked.insert(walked.end(), fresh.begin(), fresh.end());
      walked_.emplace(key, std::move(walked));
      remembered_ += added;
    }
    sums_.resize(mark);
  }

  void bindings(capnp::List<wire::Binding>::Reader reader) {
    list<Binding>(reader, [&](wire::Binding::Reader binding) {
      text(binding.getName());
      text(binding.getAuxText());
      list<std::uint32_t>(binding.getAuxValues());
      list<RegionSlice>(binding.getSlices());
    });
  }

  void host_exchange(wire::HostExchange::Reader host) {
    list<HostPage>(host.getPages());
    list<std::uint32_t>(host.getPageTable());
    list<HostCall>(host.getCalls(), [&](wire::HostCall::Reader call) {
      text(call.getName());
      list<HostSlice>(call.getInputSlices());
      list<HostSlice>(call.getOutputSlices());
      list<std::uint32_t>(call.getInputBatchEnds());
      list<std::uint32_t>(call.getOutputBatchEnds());
    });
  }

  void profile_step(wire::ProfileStepPlan::Reader step) {
    text(step.getName());
    enumerant(step.getKind(), 4);
    text(step.getLabel());
    list<ProfileMetadata>(step.getMetadata(), [&](wire::ProfileMetadata::Reader entry) {
      text(entry.getKey());
      text(entry.getValue());
    });
    list<ProfileExchangeActivity>(
        step.getExchangeActivities(),
        [&](wire::ProfileExchangeActivity::Reader activity) { enumerant(activity.getKind(), 3); });
  }

  std::uint64_t limit_;
  std::uint64_t total_ = 0;
  std::uint64_t work_ = 0;
  std::uint64_t remembered_ = 0;  // sums held in `walked_`
  std::vector<std::uint64_t> sums_;
  // Lists inside an element add entries while the list around them extends
  // its own sums: references to the sums stay valid as the table grows.
  std::unordered_map<ListKey, std::vector<std::uint64_t>, ListKeyHash> walked_;
  std::unordered_set<TextKey, TextKeyHash> checked_texts_;
};

}  // namespace

std::optional<std::uint64_t> record_bytes(wire::Application::Reader root, std::uint64_t limit) {
  Walk walk(limit);
  try {
    walk.application(root);
  } catch (const Over&) {
    return std::nullopt;
  } catch (const Fault&) {
  } catch (const kj::Exception&) {
    // The reading meets the same fault here and reports it.
  }
  return walk.total();
}

std::uint64_t package_record_bound(std::uint64_t message_bytes) {
  return saturating_add(saturating_mul(message_bytes, kRecordBytesPerMessageByte),
                        kRecordFloorBytes);
}

std::uint64_t record_allowance(std::uint64_t message_bytes) {
  const std::uint64_t usable = qel_support::usable_memory_bytes();
  return std::min(package_record_bound(message_bytes),
                  qel_support::saturating_sub(usable - usable / 4, message_bytes));
}

}  // namespace qel_package
