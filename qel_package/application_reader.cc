/*
 * Reads one framed Cap'n Proto message from a stream and copies it into an Application that keeps
 * no reference to the message. read_package drives the path: read_application frames the words,
 * checks the header and the memory the records would take, then fills each section, and validate()
 * judges the result. Inside a section, field readers report faults by throwing; guarded() turns
 * them into an error value at the section's edge, and take() throws that error again so that the
 * enclosing guarded() can return it.
 */
#include <bit>
#include <cstring>
#include <new>
#include <optional>
#include <span>
#include <string_view>

#include <capnp/message.h>
#include <kj/debug.h>
#include <kj/exception.h>
#include <kj/io.h>

#include "qel_package/application.h"
#include "qel_package/record_bytes.h"
#include "qel_package/section_readers.h"
#include "qel_support/event_log.h"

namespace qel_package {
namespace {

static_assert(std::endian::native == std::endian::little,
              "the stream framing is read as little-endian words in place");

namespace event_log = qel_support::event_log;

constexpr std::string_view kTarget = "qel_package";

// Carries a package error out of the nested field readers to the edge of the
// section reader that began the read; it never leaves this file.
struct Failure {
  PackageError error;
};

std::string_view kind_name(kj::Exception::Type type) {
  switch (type) {
    case kj::Exception::Type::FAILED:
      return "Failed";
    case kj::Exception::Type::OVERLOADED:
      return "Overloaded";
    case kj::Exception::Type::DISCONNECTED:
      return "Disconnected";
    case kj::Exception::Type::UNIMPLEMENTED:
      return "Unimplemented";
  }
  return "Failed";
}

PackageError capnp_error(std::string kind, std::string description) {
  return {PackageError::Capnp{CapnpError{std::move(kind), std::move(description)}}};
}

PackageError out_of_memory() {
  return capnp_error("Overloaded", "out of memory while reading the message");
}

// Runs one reading step; whatever the message reader throws becomes the
// reader's error value, and so does a failed allocation. Lists reserve their
// full length before the first element is read.
template <typename T, typename Body>
std::expected<T, PackageError> guarded(Body&& body) {
  // The handlers go from special to general: std::bad_alloc derives from std::exception, so it
  // must be caught first or it would be reported as "Failed" instead of "Overloaded". Failure has
  // no base class and needs its own handler, without which it would escape.
  try {
    return body();
  } catch (Failure& failure) {
    return std::unexpected(std::move(failure.error));
  } catch (const kj::Exception& e) {
    return std::unexpected(
        capnp_error(std::string(kind_name(e.getType())),
                    std::string(e.getDescription().begin(), e.getDescription().size())));
  } catch (const std::bad_alloc&) {
    return std::unexpected(out_of_memory());
  } catch (const std::exception& e) {
    return std::unexpected(capnp_error("Failed", e.what()));
  }
}

// The records of a nested section reader, or its error carried outward.
template <typename T>
T take(std::expected<T, PackageError> result) {
  // The nested reader's guarded() has already caught the fault and made it a value. Throwing it as
  // a Failure skips the rest of the enclosing reader and reaches the next guarded() with the
  // original error unchanged.
  if (!result) throw Failure{std::move(result.error())};
  return std::move(*result);
}

// A text field: the reader's access (a thrown fault), then UTF-8 decoding.
std::string text(capnp::Text::Reader reader) {
  // The view borrows the message's bytes, and its size leaves out the NUL that ends Cap'n Proto
  // text. Checking the view first means no string is made from bytes that are not UTF-8.
  const std::string_view bytes(reader.begin(), reader.size());
  if (auto fault = qel_support::check_utf8(bytes)) throw Failure{{PackageError::Utf8{*fault}}};
  return std::string(bytes);
}

std::vector<std::uint32_t> u32_list(capnp::List<std::uint32_t>::Reader list) {
  std::vector<std::uint32_t> out;
  out.reserve(list.size());
  for (const std::uint32_t value : list) out.push_back(value);
  return out;
}

template <typename Enum, typename WireEnum>
Enum enumerant(WireEnum wire, std::uint16_t count) {
  // Cap'n Proto hands on enum values its schema does not know, so the range is checked here. count
  // is one more than the highest value, which works because the values run from 0 without holes:
  // with a count of 4, wire value 3 passes and 4 throws. A new enumerator needs a higher count at
  // its call.
  const auto raw = static_cast<std::uint16_t>(wire);
  if (raw >= count) throw Failure{{PackageError::SchemaEnum{NotInSchema{raw}}}};
  return static_cast<Enum>(raw);
}

// The words of one message in the standard unpacked stream framing. The
// buffer grows only with data the source has delivered, so a segment table
// that declares more than the source holds ends at the source's end instead
// of allocating the declared size up front.
struct FramedMessage {
  // Held as 64-bit integers to get the 8-byte alignment that Cap'n Proto words need. The segments
  // point into this buffer, so it must not be resized once they are set; moving the struct keeps
  // them valid, while a copy's segments would still point into the original.
  std::vector<std::uint64_t> words;
  std::vector<kj::ArrayPtr<const capnp::word>> segments;
};

FramedMessage read_framed_message(kj::InputStream& source) {
  std::uint32_t head[2];
  source.read(head, sizeof head);
  // The stream stores the segment count less one. Widening before the addition keeps a stored
  // 0xFFFFFFFF from wrapping to 0, so the limit below rejects it.
  const std::uint64_t segment_count = std::uint64_t{head[0]} + 1;
  KJ_REQUIRE(segment_count < 512, "Message has too many segments.");

  std::vector<std::uint64_t> sizes{head[1]};
  if (segment_count > 1) {
    // The rest of the table, with the filler word that keeps it 8-byte aligned.
    std::vector<std::uint32_t> more(segment_count & ~std::size_t{1});
    source.read(more.data(), more.size() * sizeof(std::uint32_t));
    // With 4 segments, four entries were read, three sizes and the filler, which is dropped here.
    // With 3 segments, two were read and both are sizes.
    const auto declared = std::span(more).first(segment_count - 1);
    sizes.insert(sizes.end(), declared.begin(), declared.end());
  }
  std::uint64_t total = 0;
  for (const std::uint64_t size : sizes) total += size;  // at most 511 * (2^32 - 1)

  FramedMessage message;
  std::uint64_t filled = 0;
  while (filled < total) {
    // Starts with up to 65536 words and then at most doubles: a total of 200000 is read in steps
    // ending at 65536, 131072 and 200000. A source that ends early makes read() throw, so past the
    // first step the buffer is at most twice the data already delivered.
    const std::uint64_t target = std::min(total, std::max<std::uint64_t>(2 * filled, 1 << 16));
    message.words.resize(target);
    source.read(message.words.data() + filled, (target - filled) * sizeof(std::uint64_t));
    filled = target;
  }

  // Taken only after the last resize, since growing the vector can move its buffer.
  const auto* base = reinterpret_cast<const capnp::word*>(message.words.data());
  std::uint64_t offset = 0;
  for (const std::uint64_t size : sizes) {
    message.segments.push_back(kj::arrayPtr(base + offset, size));
    offset += size;
  }
  return message;
}

Segment read_segment(wire::Segment::Reader reader) {
  Segment segment;
  segment.address = reader.getAddress();
  segment.memory_size = reader.getMemorySize();
  const auto data = reader.getData();
  // The bytes are copied because the message buffer goes away when read_application returns.
  segment.data.assign(data.begin(), data.end());
  segment.value_a = reader.getValueA();
  return segment;
}

HostCall read_host_call(wire::HostCall::Reader reader) {
  HostCall call;
  call.name = text(reader.getName());
  call.value_a = reader.getValueA();
  call.value_b = reader.getValueB();
  call.invocations = reader.getInvocations();
  call.input_slices = take(read_host_slices(reader.getInputSlices()));
  call.output_slices = take(read_host_slices(reader.getOutputSlices()));
  call.input_batch_ends = u32_list(reader.getInputBatchEnds());
  call.output_batch_ends = u32_list(reader.getOutputBatchEnds());
  return call;
}

ProfileStep read_profile_step(wire::ProfileStepPlan::Reader reader) {
  ProfileStep step;
  step.index = reader.getIndex();
  step.value_a = reader.getValueA();
  step.value_b = reader.getValueB();
  step.name = text(reader.getName());
  step.kind = enumerant<ProfileStepKind>(reader.getKind(), 4);
  step.label = text(reader.getLabel());
  const auto metadata_list = reader.getMetadata();
  step.metadata.reserve(metadata_list.size());
  for (const auto entry : metadata_list) {
    ProfileMetadata metadata;
    metadata.key = text(entry.getKey());
    metadata.value = text(entry.getValue());
    step.metadata.push_back(std::move(metadata));
  }
  const auto activities = reader.getExchangeActivities();
  step.exchange_activities.reserve(activities.size());
  for (const auto entry : activities) {
    ProfileExchangeActivity activity;
    activity.kind = enumerant<ProfileExchangeActivityKind>(entry.getKind(), 3);
    activity.value_a = entry.getValueA();
    activity.value_b = entry.getValueB();
    activity.value_c = entry.getValueC();
    activity.flag = entry.getFlag();
    step.exchange_activities.push_back(activity);
  }
  step.value_c = reader.getValueC();
  return step;
}

// With no allowance given, records may take what the process can have.
Application read_application(kj::InputStream& source, std::optional<std::uint64_t> allowance) {
  // Must outlive the message reader, which uses these segments in place instead of copying them.
  const FramedMessage framed = read_framed_message(source);
  capnp::ReaderOptions options;
  options.nestingLimit = 64;
  options.traversalLimitInWords = kj::maxValue;  // no cap on the words read
  capnp::SegmentArrayMessageReader message(
      kj::arrayPtr(framed.segments.data(), framed.segments.size()), options);
  const auto root = message.getRoot<wire::Application>();

  const auto incompatible = [] {
    return Failure{PackageError::invalid("incompatible package header")};
  };
  // The header comes first, so a package of another format fails with this one message before its
  // sections are looked at.
  if (root.getFormatVersion() != 5) throw incompatible();
  if (text(root.getArchitecture()) != "qel21") throw incompatible();
  if (root.getTileMemoryBase() != 0x4c000) throw incompatible();
  if (root.getTileMemorySize() != 0x9c000) throw incompatible();

  // Records that cannot fit are refused before any is made, at once rather
  // than after filling memory, and whatever the message's own size.
  const std::uint64_t limit =
      allowance ? *allowance : record_allowance(framed.words.size() * sizeof(std::uint64_t));
  // Several pointers in a message can lead to the same words, so a small message may unfold into
  // many records, and its size alone does not bound them. The refusal carries the same error as a
  // failed allocation.
  if (!record_bytes(root, limit)) throw Failure{out_of_memory()};

  Application app = Application::make_default();
  app.compiler_version = text(root.getCompilerVersion());
  // The first fault ends the read, so this order decides which error is reported when several
  // sections are bad.
  app.tiles = take(read_tiles(root.getTiles()));
  app.inputs = take(read_bindings(root.getInputs()));
  app.outputs = take(read_bindings(root.getOutputs()));
  app.weights = take(read_bindings(root.getWeights()));
  app.host_exchange = take(read_host_exchange(root.getHostExchange()));
  const auto entry_points = root.getEntryPoints();
  app.entry_points.reserve(entry_points.size());
  for (const auto entry : entry_points) {
    EntryPoint point;
    point.name = text(entry.getName());
    point.value_a = entry.getValueA();
    point.value_b = entry.getValueB();
    app.entry_points.push_back(std::move(point));
  }
  const auto writes = root.getDeviceConfigWrites();
  app.device_config_writes.reserve(writes.size());
  for (const auto entry : writes) {
    app.device_config_writes.push_back({entry.getAddress(), entry.getValue()});
  }
  app.profile_tiles = take(read_profile_tiles(root.getProfileTiles()));
  const auto symbols = root.getDebugSymbols();
  app.debug_symbols.reserve(symbols.size());
  for (const auto entry : symbols) {
    DebugSymbol symbol;
    symbol.name = text(entry.getName());
    symbol.value_a = entry.getValueA();
    app.debug_symbols.push_back(std::move(symbol));
  }
  const auto regions = root.getDebugRegions();
  app.debug_regions.reserve(regions.size());
  for (const auto entry : regions) {
    DebugRegion region;
    region.tile = entry.getTile();
    region.start = entry.getStart();
    region.size = entry.getSize();
    region.name = text(entry.getName());
    app.debug_regions.push_back(std::move(region));
  }
  return app;
}

}  // namespace

// Guarded on its own, so a direct caller also gets errors as values. Fetching the list is left to
// the caller, and a fault thrown by that is outside this guard; read_application does it inside
// the guard of read_package.
std::expected<std::vector<TileImage>, PackageError> read_tiles(
    capnp::List<wire::TileImage>::Reader tiles) {
  return guarded<std::vector<TileImage>>([&] {
    std::vector<TileImage> out;
    out.reserve(tiles.size());
    for (const auto reader : tiles) {
      TileImage tile;
      tile.tile = reader.getTile();
      tile.value_a = reader.getValueA();
      tile.value_b = reader.getValueB();
      tile.value_c = reader.getValueC();
      const auto segments = reader.getSegments();
      tile.segments.reserve(segments.size());
      for (const auto segment : segments) tile.segments.push_back(read_segment(segment));
      out.push_back(std::move(tile));
    }
    return out;
  });
}

std::expected<std::vector<Binding>, PackageError> read_bindings(
    capnp::List<wire::Binding>::Reader bindings) {
  return guarded<std::vector<Binding>>([&] {
    std::vector<Binding> out;
    out.reserve(bindings.size());
    for (const auto reader : bindings) {
      Binding binding;
      binding.name = text(reader.getName());
      binding.aux_text = text(reader.getAuxText());
      binding.aux_values = u32_list(reader.getAuxValues());
      const auto slices = reader.getSlices();
      binding.slices.reserve(slices.size());
      for (const auto slice : slices) {
        // Filled by position in the order of RegionSlice's members. value_a and size are both
        // 64-bit, so swapping them would still compile.
        binding.slices.push_back(
            {slice.getTile(), slice.getAddress(), slice.getValueA(), slice.getSize()});
      }
      out.push_back(std::move(binding));
    }
    return out;
  });
}

std::expected<std::vector<HostSlice>, PackageError> read_host_slices(
    capnp::List<wire::HostSlice>::Reader slices) {
  return guarded<std::vector<HostSlice>>([&] {
    std::vector<HostSlice> out;
    out.reserve(slices.size());
    for (const auto slice : slices) {
      out.push_back({slice.getPage(), slice.getOffset(), slice.getValueA(), slice.getSize()});
    }
    return out;
  });
}

// A bad slice list in a host call passes two guards: read_host_slices returns the error, take() in
// read_host_call throws it, and the guard here returns it again. take() in read_application then
// sends it on to read_package.
std::expected<HostExchange, PackageError> read_host_exchange(wire::HostExchange::Reader host) {
  return guarded<HostExchange>([&] {
    HostExchange out;
    out.value_a = host.getValueA();
    out.startup_page = host.getStartupPage();
    out.startup_offset = host.getStartupOffset();
    const auto pages = host.getPages();
    out.pages.reserve(pages.size());
    for (const auto page : pages) out.pages.push_back({page.getId(), page.getSize()});
    out.page_table = u32_list(host.getPageTable());
    const auto calls = host.getCalls();
    out.calls.reserve(calls.size());
    for (const auto call : calls) out.calls.push_back(read_host_call(call));
    return out;
  });
}

// One bad step discards the whole section: an activity kind of 3 throws from enumerant(), and the
// plans gathered so far are destroyed as the exception passes.
std::expected<std::vector<TileProfilePlan>, PackageError> read_profile_tiles(
    capnp::List<wire::TileProfilePlan>::Reader plans) {
  return guarded<std::vector<TileProfilePlan>>([&] {
    std::vector<TileProfilePlan> out;
    out.reserve(plans.size());
    for (const auto reader : plans) {
      TileProfilePlan plan;
      plan.tile = reader.getTile();
      const auto steps = reader.getSteps();
      plan.steps.reserve(steps.size());
      for (const auto step : steps) plan.steps.push_back(read_profile_step(step));
      out.push_back(std::move(plan));
    }
    return out;
  });
}

Application Application::make_default() {
  Application app;
  app.compiler_version = "0.1.0";
  return app;
}

namespace {

std::expected<Application, PackageError> read_package(kj::InputStream& source,
                                                      std::optional<std::uint64_t> allowance) {
  event_log::log(event_log::Level::Info, kTarget, "reading application package");
  auto app = guarded<Application>([&] { return read_application(source, allowance); });
  if (!app) return app;
  // Runs on the finished Application, so a broken rule is reported only for a package that could
  // be read in full.
  if (auto valid = app->validate(); !valid) return std::unexpected(std::move(valid.error()));
  event_log::log(event_log::Level::Info, kTarget, "application package read", [&] {
    return std::vector<event_log::Field>{
        event_log::field("tiles", static_cast<std::uint64_t>(app->tiles.size())),
        event_log::field("compiler", app->compiler_version)};
  });
  return app;
}

}  // namespace

std::expected<Application, PackageError> Application::read(kj::InputStream& source) {
  return read_package(source, std::nullopt);
}

std::expected<Application, PackageError> Application::read(kj::InputStream& source,
                                                           std::uint64_t record_allowance_bytes) {
  // An allowance of 0 is still a given limit of no bytes; only the empty optional of the other
  // overload asks for the computed one.
  return read_package(source, record_allowance_bytes);
}

}  // namespace qel_package
