// Records are written with designated initializers that leave the other
// fields at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <capnp/message.h>
#include <gtest/gtest.h>

#include "qel_package/application.h"
#include "qel_package/tests/amplifying_packages.h"
#include "qel_package/tests/measured_read.h"
#include "qel_package/tests/package_fixture.h"
#include "qel_support/event_log.h"

namespace qel_package {
namespace {

using namespace qel_package::testing;
namespace event_log = qel_support::event_log;

// Tests that Application::read turns a framed Cap'n Proto message into the right record, or into
// the right error. Most tests build a message with write_minimal or write_full, alter it, pass it
// through read_message or read_bytes, and compare the result or its debug text exactly, so the
// wording of errors is part of what they pin. Cases with two faults at once fix the order in which
// fields are read and checked. Further tests bound the memory and time that small messages with
// huge records may take, and the last one runs the package files of the acceptance directory.
// write_full and full_record are a pair: a field changed in one must be changed in the other.
constexpr std::uint32_t kMax32 = 0xFFFFFFFF;
constexpr std::uint64_t kMax64 = 0xFFFFFFFFFFFFFFFF;

// Every field of every record set, carried fields at their maximum, and the
// record the reader must make of it.
void write_full(wire::Application::Builder root) {
  // The compiler version comes from here; full_record expects it to be "kc 1.0".
  write_header(root);
  auto tiles = root.initTiles(2);
  tiles[0].setTile(1);
  tiles[0].setValueA(kMax32);
  tiles[0].setValueB(2);
  tiles[0].setValueC(3);
  // The first segment declares 16 bytes of memory but carries 3 bytes of data, while the second
  // sets its address alone, so the round trip covers both a partly filled segment and one left at
  // its defaults.
  auto segments = tiles[0].initSegments(2);
  segments[0].setAddress(0x4c000);
  segments[0].setMemorySize(16);
  segments[0].setValueA(kMax32);
  // A local array is enough because setData copies the bytes into the message.
  const kj::byte bytes[] = {0, 1, 0xFF};
  segments[0].setData(kj::arrayPtr(bytes, 3));
  segments[1].setAddress(0x4c100);
  tiles[1].setTile(kMax32 - 1);

  auto input = root.initInputs(1)[0];
  input.setName("in");
  // The accented letter takes two bytes in UTF-8, so this also shows that text outside ASCII
  // survives unchanged.
  input.setAuxText("aux é");
  auto aux = input.initAuxValues(2);
  aux.set(0, 0);
  aux.set(1, kMax32);
  // The slice covers 0x4c000 up to 0x4c010, exactly the 16 bytes of memory that the first segment
  // of tile 1 declares.
  auto slice = input.initSlices(1)[0];
  slice.setTile(1);
  slice.setAddress(0x4c000);
  slice.setValueA(kMax64);
  slice.setSize(16);
  root.initOutputs(1)[0].setName("out");
  root.initWeights(1)[0].setName("w");

  auto host = root.initHostExchange();
  host.setValueA(kMax32);
  host.setStartupPage(4);
  host.setStartupOffset(8);
  auto pages = host.initPages(1);
  pages[0].setId(4);
  pages[0].setSize(kMax64);
  // Both entries hold 4, the id of the one page above. A repeated id must come back as two
  // entries, not be merged.
  auto table = host.initPageTable(2);
  table.set(0, 4);
  table.set(1, 4);
  auto call = host.initCalls(1)[0];
  call.setValueA(kMax32);
  call.setValueB(6);
  call.setInvocations(kMax32);
  call.setName("call");
  auto in_slice = call.initInputSlices(1)[0];
  in_slice.setPage(4);
  // Offset and size are chosen together: 2^64 - 2 plus 1 gives 2^64 - 1, the largest end that
  // still fits in 64 bits. A larger size would make the sum wrap.
  in_slice.setOffset(kMax64 - 1);
  in_slice.setValueA(kMax64);
  in_slice.setSize(1);
  // This writes a list of length zero, not a null pointer. full_record leaves output_slices out,
  // so both forms have to read as an empty vector.
  call.initOutputSlices(0);
  call.initInputBatchEnds(1).set(0, 1);

  auto entry = root.initEntryPoints(1)[0];
  entry.setValueA(kMax32);
  entry.setValueB(1);
  entry.setName("start");
  auto write = root.initDeviceConfigWrites(1)[0];
  // The highest multiple of four that fits in 32 bits.
  write.setAddress(0xFFFFFFFC);
  write.setValue(kMax32);

  auto plan = root.initProfileTiles(1)[0];
  plan.setTile(1);
  auto steps = plan.initSteps(2);
  steps[0].setIndex(0);
  steps[0].setValueA(kMax32);
  steps[0].setValueB(kMax32);
  // OTHER has the number 3, the last step kind the reader accepts; FieldOrderDecidesTheError shows
  // 4 being rejected.
  steps[0].setKind(wire::ProfileStepKind::OTHER);
  steps[0].setValueC(kMax32);
  steps[0].setName("copy");
  steps[0].setLabel("pre");
  auto metadata = steps[0].initMetadata(1)[0];
  metadata.setKey("reason");
  metadata.setValue("ExchangeBarrier");
  auto activity = steps[0].initExchangeActivities(1)[0];
  activity.setKind(wire::ProfileExchangeActivityKind::BOTH);
  // The largest 16-bit value, unlike the 32-bit maximum used for the two fields after it.
  activity.setValueA(0xFFFF);
  activity.setValueB(kMax32);
  activity.setValueC(kMax32);
  activity.setFlag(true);
  steps[1].setIndex(1);

  root.initDebugSymbols(1)[0].setName("sym");
  // The list is fetched with get here because a second init would allocate a new list and lose the
  // name just set.
  root.getDebugSymbols()[0].setValueA(kMax32);
  auto region = root.initDebugRegions(1)[0];
  region.setTile(kMax32);
  region.setStart(0);
  // Starting at 0, the region ends at 2^32 - 1, so start plus size does not overflow 32 bits.
  region.setSize(kMax32);
  region.setName("all");
}

// The counterpart of write_full, written by hand and not derived from the message, so that a field
// the reader drops or swaps shows up as a difference.
Application full_record() {
  // The default brings its own version "0.1.0", which the next line has to replace.
  Application app = Application::make_default();
  app.compiler_version = "kc 1.0";
  app.tiles = {
      TileImage{.tile = 1,
                .value_a = kMax32,
                .value_b = 2,
                .value_c = 3,
                .segments = {Segment{.address = 0x4c000,
                                     .memory_size = 16,
                                     .value_a = kMax32,
                                     .data = {0, 1, 0xFF}},
                             Segment{.address = 0x4c100}}},
      TileImage{.tile = kMax32 - 1},
  };
  app.inputs = {Binding{
      .name = "in",
      .aux_text = "aux é",
      .aux_values = {0, kMax32},
      .slices = {RegionSlice{.tile = 1, .address = 0x4c000, .value_a = kMax64, .size = 16}}}};
  app.outputs = {Binding{.name = "out"}};
  app.weights = {Binding{.name = "w"}};
  app.host_exchange = HostExchange{
      .value_a = kMax32,
      .startup_page = 4,
      .startup_offset = 8,
      .pages = {HostPage{.id = 4, .size = kMax64}},
      .page_table = {4, 4},
      .calls = {HostCall{.value_a = kMax32,
                         .value_b = 6,
                         .invocations = kMax32,
                         .name = "call",
                         .input_slices = {HostSlice{
                             .page = 4, .offset = kMax64 - 1, .value_a = kMax64, .size = 1}},
                         .input_batch_ends = {1}}},
  };
  app.entry_points = {EntryPoint{.value_a = kMax32, .value_b = 1, .name = "start"}};
  app.device_config_writes = {DeviceConfigWrite{.address = 0xFFFFFFFC, .value = kMax32}};
  app.profile_tiles = {TileProfilePlan{
      .tile = 1,
      .steps = {ProfileStep{.index = 0,
                            .value_a = kMax32,
                            .value_b = kMax32,
                            .kind = ProfileStepKind::Other,
                            .value_c = kMax32,
                            .name = "copy",
                            .label = "pre",
                            .metadata = {ProfileMetadata{"reason", "ExchangeBarrier"}},
                            .exchange_activities = {ProfileExchangeActivity{
                                .kind = ProfileExchangeActivityKind::Both,
                                .value_a = 0xFFFF,
                                .value_b = kMax32,
                                .value_c = kMax32,
                                .flag = true}}},
                ProfileStep{.index = 1}}}};
  app.debug_symbols = {DebugSymbol{.value_a = kMax32, .name = "sym"}};
  app.debug_regions = {DebugRegion{.tile = kMax32, .start = 0, .size = kMax32, .name = "all"}};
  return app;
}

TEST(ApplicationRead, ReadsBackEveryField) {
  capnp::MallocMessageBuilder message;
  write_full(message.initRoot<wire::Application>());
  const auto app = read_message(message);
  // The assertion must come before the dereference below, since a failed read holds an error and
  // no record.
  ASSERT_TRUE(app) << debug(app.error());
  EXPECT_EQ(*app, full_record());
}

// A null pointer in the message is not an error: text reads as an empty string and a list as an
// empty vector.
TEST(ApplicationRead, NullPointersReadAsEmptyValues) {
  capnp::MallocMessageBuilder message;
  auto root = write_minimal(message);
  // Disowning detaches the text and leaves the pointer null. The returned orphan is dropped at
  // once.
  root.disownCompilerVersion();
  auto binding = root.initInputs(1)[0];
  binding.setName("x");  // aux text, aux values and slices stay null
  const auto app = read_message(message);
  ASSERT_TRUE(app) << debug(app.error());
  Application expected = Application::make_default();
  expected.compiler_version = "";  // not the default's "0.1.0"
  // The single tile comes from write_minimal and is not touched by this test.
  expected.tiles = {TileImage{.tile = 1}};
  expected.inputs = {Binding{.name = "x"}};
  EXPECT_EQ(*app, expected);
}

// Apart from the version, a default application equals one whose fields are left at their
// initializers. The second comparison would fail if make_default began to fill in another field.
TEST(ApplicationRead, DefaultApplication) {
  const Application app = Application::make_default();
  EXPECT_EQ(app.compiler_version, "0.1.0");
  EXPECT_EQ(app, (Application{.compiler_version = "0.1.0"}));
}

// Raw framing around the one segment of a valid package.
struct Framing {
  std::string segment;  // the words of the single segment
  // Builds the segment table: the count minus one, then the sizes, each in 32 bits. With two
  // segments that is 4 + 8 = 12 bytes, so four bytes of filler bring it to 16, a whole number of
  // words. An odd count needs none. The sizes are written as given and may disagree with the
  // count, which the truncated case relies on.
  std::string with_table(std::uint32_t segments, const std::vector<std::uint32_t>& sizes) const {
    std::string bytes;
    append_u32(bytes, segments - 1);
    for (const auto size : sizes) append_u32(bytes, size);
    if (segments % 2 == 0) append_u32(bytes, 0xDEADBEEF);  // the filler is not examined
    return bytes;
  }
};

TEST(ApplicationRead, StreamFraming) {
  capnp::MallocMessageBuilder message;
  write_minimal(message);
  const std::string valid = to_bytes(message);
  // A message of one segment has a table of 8 bytes, the count and one size; what follows it is
  // the segment itself.
  Framing framing{valid.substr(8)};
  const auto words = static_cast<std::uint32_t>(framing.segment.size() / 8);

  // The first size covers all the content and the others are zero, so the same segment can follow
  // a table of any length. 511 and 512 stand on either side of the limit on segments.
  std::vector<std::uint32_t> sizes_511(511, 0);
  sizes_511[0] = words;
  std::vector<std::uint32_t> sizes_512(512, 0);
  sizes_512[0] = words;
  std::vector<std::uint32_t> sizes_2 = {words, 0};

  struct Case {
    const char* name;
    std::string bytes;
    const char* outcome;  // "ok" or a text the error's debug form holds
  };
  // An all-ones first word is a special case of the count: adding one to 0xFFFFFFFF wraps to zero
  // in 32 bits, yet it must be reported as too many segments. The last case declares 2^32 - 1
  // words, about 32 GiB, and must end as a premature end of input.
  const std::vector<Case> cases = {
      {"plain", valid, "ok"},
      {"empty", "", "Premature EOF"},
      {"three bytes", std::string(3, '\0'), "Premature EOF"},
      {"ends inside the table", framing.with_table(3, {words}).substr(0, 8), "Premature EOF"},
      {"ends inside the segment", valid.substr(0, valid.size() - 1), "Premature EOF"},
      {"two segments, filler ignored", framing.with_table(2, sizes_2) + framing.segment, "ok"},
      {"511 segments", framing.with_table(511, sizes_511) + framing.segment, "ok"},
      {"512 segments", framing.with_table(512, sizes_512) + framing.segment,
       "Message has too many segments."},
      {"first word all ones", std::string(8, '\xFF'), "Message has too many segments."},
      {"trailing bytes", valid + "trailing garbage", "ok"},
      {"declared far beyond the source", framing.with_table(1, {kMax32}) + framing.segment,
       "Premature EOF"},
  };
  for (const auto& c : cases) {
    const auto result = read_bytes(c.bytes);
    // The outcome is a C string, so it is wrapped in std::string to compare its characters and not
    // its address.
    if (std::string(c.outcome) == "ok") {
      EXPECT_TRUE(result) << c.name << ": " << debug_result(result);
    } else {
      ASSERT_FALSE(result) << c.name;
      const std::string shown = debug(result.error());
      // Framing errors must come back in the wrapped Cap'n Proto form; the next check looks for
      // the specific description inside it.
      EXPECT_TRUE(shown.starts_with("Capnp(Error { kind: Failed, description: \""))
          << c.name << ": " << shown;
      EXPECT_NE(shown.find(c.outcome), std::string::npos) << c.name << ": " << shown;
    }
  }
}

TEST(ApplicationRead, RecordsFarBeyondTheMessageSizeAreAnError) {
  // With no traversal limit a pointer may be followed as often as it is met,
  // so records may outgrow the message many times over; what decides is
  // whether they fit in what a message of that size may take, and in what
  // the caller allows.
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::uint64_t> allowance;  // the machine's when absent
    std::string outcome;                     // "ok", or the error's debug form
  };
  // Each package appears twice with opposite outcomes, so the allowance alone decides. Sixteen
  // copies of half a megabyte make 8 MiB, which fits by default but not in 1 MiB; a thousand make
  // 500 MiB, refused by default but within 1 GiB.
  const std::vector<Case> cases = {
      // 8 MiB of copies from a message of half a megabyte.
      {"sixteen tiles share one segment", tiles_sharing_one_segment(16), std::nullopt, "ok"},
      {"sixteen tiles, an allowance of 1 MiB", tiles_sharing_one_segment(16),
       std::uint64_t{1} << 20, kOutOfMemory},
      // 500 MiB, a thousand times the message: more than a message of its size
      // may take on any machine, and still what the caller may allow.
      {"1000 tiles share one segment", tiles_sharing_one_segment(1000), std::nullopt, kOutOfMemory},
      {"1000 tiles, an allowance of 1 GiB", tiles_sharing_one_segment(1000), std::uint64_t{1} << 30,
       "ok"},
  };
  for (const auto& c : cases) {
    const auto result = read_bytes(c.bytes, c.allowance);
    EXPECT_EQ(debug_result(result), c.outcome) << c.name;
  }
}

TEST(ApplicationRead, RecordsBeyondWhatTheMessageMayTakeFailAtOnce) {
  for (const auto& package : amplifying_packages())
    expect_refused_at_once(package.name, package.bytes);
}

TEST(ApplicationRead, AValidPackageOfGigabyteRecordsFailsAtOnce) {
  // Nothing in it is faulty: reading would copy 5.8 GB of activities and
  // print its summary.
  const std::string bytes = activities_of_no_words();
  // Pins the size of the package, so that the gigabytes counted below are known to come from just
  // 280 bytes.
  ASSERT_EQ(bytes.size(), 280u);
  // An allowance of all ones lifts the limit, so the count runs to its end and yields the full
  // size of the records.
  const auto counted = record_bytes_of(bytes, ~std::uint64_t{0});
  ASSERT_TRUE(counted);
  // 364,904,449 activities of 16 bytes each make 5,838,471,184 bytes. The total must be strictly
  // greater, as the records around the activities count too.
  EXPECT_GT(*counted, std::uint64_t{364'904'449} * 16);
  expect_refused_at_once("valid step of exchange activities of no words", bytes);
}

TEST(ApplicationRead, SharedTargetsAreWalkedOnceWhateverTheyClaim) {
  // With allowances beyond every machine only a walk that visits each shared
  // list once can end in time.
  struct Case {
    const char* name;
    std::string bytes;
    std::uint64_t allowance;
  };
  // 2^44 bytes, or 16 TiB.
  constexpr std::uint64_t kTerabytes = std::uint64_t{1} << 44;
  const auto shared = packages_of_shared_targets();
  // Looks a package up by name. An unknown name records a failure but does not stop the test,
  // which goes on with an empty string.
  const auto find = [&](std::string_view name) {
    for (const auto& package : shared) {
      if (package.name == name) return package.bytes;
    }
    ADD_FAILURE() << name;
    return std::string();
  };
  const std::vector<Case> cases = {
      {"tiles sharing one list of segments", find("tiles sharing one list of segments"),
       kTerabytes},
      {"plans sharing steps sharing entries sharing a text",
       find("plans sharing steps sharing entries sharing a text"), kTerabytes},
      {"metadata lists sharing one start", find("metadata lists sharing one start"),
       std::uint64_t{64} << 30},
  };
  for (const auto& c : cases) {
    // The read runs in a child process so that its time and peak memory can be measured apart from
    // the other tests.
    const Measured measured = read_in_child(c.bytes, c.allowance);
    EXPECT_EQ(measured.outcome, kOutOfMemory) << c.name;
    EXPECT_LT(measured.seconds, 1.0) << c.name;
    // Memory the child already had from its parent is allowed for, and on top of it the read may
    // take less than 102,400 KiB, which is 100 MiB.
    EXPECT_LT(measured.peak_kib, measured.inherited_kib + (100 << 10)) << c.name;
  }
}

// The reader takes bytes straight from the caller's stream, so it must stop at the end of the
// message and not read ahead. Otherwise a caller with more data behind the package would lose it.
TEST(ApplicationRead, ConsumesExactlyOneMessage) {
  capnp::MallocMessageBuilder message;
  write_minimal(message);
  const std::string bytes = to_bytes(message) + "rest";
  // The stream only refers to the string's bytes, so the string has to outlive it.
  kj::ArrayInputStream source(
      kj::arrayPtr(reinterpret_cast<const kj::byte*>(bytes.data()), bytes.size()));
  ASSERT_TRUE(Application::read(source));
  char rest[8] = {};
  // Asks for at least 1 and at most 8 bytes. Getting exactly 4 shows that nothing of "rest" was
  // consumed and that nothing of the message was left over.
  EXPECT_EQ(source.tryRead(rest, 1, sizeof rest), 4u);
  EXPECT_EQ(std::string(rest, 4), "rest");
}

// Pins the order of the first checks: format version, then the architecture's UTF-8, then its
// value with base and size, then the compiler version, then the tiles. Wrong header values share
// one message, while malformed text reports its own error.
TEST(ApplicationRead, HeaderChecks) {
  struct Case {
    const char* name;
    // Receives the root that write_minimal has already filled, so a case states only what differs
    // from a valid package.
    std::function<void(wire::Application::Builder)> change;
    const char* outcome;
  };
  const char* incompatible = "Invalid(\"incompatible package header\")";
  const std::vector<Case> cases = {
      {"format 4", [](auto r) { r.setFormatVersion(4); }, incompatible},
      {"format all ones", [](auto r) { r.setFormatVersion(kMax32); }, incompatible},
      {"architecture shorter", [](auto r) { r.setArchitecture("qel2"); }, incompatible},
      {"architecture longer", [](auto r) { r.setArchitecture("qel21 "); }, incompatible},
      {"architecture null", [](auto r) { r.disownArchitecture(); }, incompatible},
      {"architecture with a zero inside",
       [](auto r) {
         // The literal is split because "\021" would be read as one octal escape. The length 6 is
         // given explicitly, since measuring the string would stop at the zero after "qel".
         r.setArchitecture(
             capnp::Text::Reader("qel\0"
                                 "21",
                                 6));
       },
       incompatible},
      {"base", [](auto r) { r.setTileMemoryBase(0x4c001); }, incompatible},
      {"size", [](auto r) { r.setTileMemorySize(0x4c000); }, incompatible},
      {"architecture not UTF-8", [](auto r) { r.setArchitecture("qel\xFF"); },
       "Utf8(Utf8Error { valid_up_to: 3, error_len: Some(1) })"},
      {"format tested before the architecture is read",
       [](auto r) {
         // Both fields are wrong. The header error shows that a bad version ends the read before
         // the architecture is decoded.
         r.setFormatVersion(4);
         r.setArchitecture("qel\xFF");
       },
       incompatible},
      {"architecture read before base and size",
       [](auto r) {
         // The byte 0xC3 opens a two-byte character that never ends, hence error_len None. That
         // this error wins over the bad base proves the architecture is decoded first.
         r.setTileMemoryBase(0);
         r.setArchitecture("\xC3");
       },
       "Utf8(Utf8Error { valid_up_to: 0, error_len: None })"},
      {"compiler version not UTF-8, read before the tiles",
       [](auto r) {
         // The segment gets one byte of data while its memory size stays at zero. The expected
         // error is nevertheless the one about the version, whose first bad byte is at offset 2.
         r.setCompilerVersion("kc\xFF");
         r.initTiles(1)[0].initSegments(1)[0].setData(kj::heapArray<kj::byte>(1));
       },
       "Utf8(Utf8Error { valid_up_to: 2, error_len: Some(1) })"},
      {"compiler version tested after the header",
       [](auto r) {
         // The reverse pairing: here the wrong size is reported and the malformed version is not.
         r.setTileMemorySize(0);
         r.setCompilerVersion("kc\xFF");
       },
       incompatible},
  };
  for (const auto& c : cases) {
    // A fresh message for each case keeps one case's changes out of the next.
    capnp::MallocMessageBuilder message;
    auto root = write_minimal(message);
    // The builder is passed by value but is only a handle, so changes made through it reach the
    // message.
    c.change(root);
    EXPECT_EQ(debug_result(read_message(message)), c.outcome) << c.name;
  }
}

TEST(ApplicationRead, RootWithoutDataSectionFailsTheHeader) {
  // Root pointer to a struct of no data words and no pointers.
  std::string bytes;
  // A table for one segment of one word: count minus one is 0, size is 1.
  append_u32(bytes, 0);
  append_u32(bytes, 1);
  bytes += std::string(8, '\0');
  // 0xFFFFFFFC in little-endian order: the low two bits, 00, mark a struct and the upper thirty
  // hold -1. The offset counts from the end of the pointer, so -1 leads back to it. With offset 0
  // the word would be all zeros, which means null.
  bytes[8] = '\xFC';  // offset -1: the empty struct sits right at the pointer
  bytes[9] = bytes[10] = bytes[11] = '\xFF';
  EXPECT_EQ(debug_result(read_bytes(bytes)), "Invalid(\"incompatible package header\")");
}

// Where a case has two faults, the expected error names the one that is met first. In the UTF-8
// errors, error_len is None when the text stops inside a character: "ok" followed by two bytes of
// a three-byte character gives valid_up_to 2 and None.
TEST(ApplicationRead, FieldOrderDecidesTheError) {
  struct Case {
    const char* name;
    std::function<void(wire::Application::Builder)> change;
    const char* outcome;
  };
  const char* no_tiles = "Invalid(\"application has no tiles\")";
  // Adds one plan with one step and returns the step. A second call would replace the whole list
  // of plans, so cases that set several fields keep the returned builder in a variable.
  const auto step = [](wire::Application::Builder r) {
    auto plan = r.initProfileTiles(1)[0];
    plan.setTile(1);
    return plan.initSteps(1)[0];
  };
  const std::vector<Case> cases = {
      {"every section null", [](auto r) { r.disownTiles(); }, no_tiles},
      {"step kind 3 reads", [&](auto r) { step(r).setKind(wire::ProfileStepKind::OTHER); }, "ok"},
      {"step kind 4", [&](auto r) { step(r).setKind(static_cast<wire::ProfileStepKind>(4)); },
       "SchemaEnum(NotInSchema(4))"},
      {"step name before kind",
       [&](auto r) {
         // With the next case this fixes the order within a step: a bad name is reported before
         // kind 9, and kind 9 before a bad label.
         auto s = step(r);
         s.setName("\xFF");
         s.setKind(static_cast<wire::ProfileStepKind>(9));
       },
       "Utf8(Utf8Error { valid_up_to: 0, error_len: Some(1) })"},
      {"step kind before label",
       [&](auto r) {
         auto s = step(r);
         s.setLabel("\xFF");
         s.setKind(static_cast<wire::ProfileStepKind>(9));
       },
       "SchemaEnum(NotInSchema(9))"},
      {"activity kind 2 reads",
       [&](auto r) {
         step(r).initExchangeActivities(1)[0].setKind(wire::ProfileExchangeActivityKind::BOTH);
       },
       "ok"},
      {"activity kind 3",
       [&](auto r) {
         // BOTH is 2, the last accepted activity kind, so 3 is the first one out of range.
         step(r).initExchangeActivities(1)[0].setKind(
             static_cast<wire::ProfileExchangeActivityKind>(3));
       },
       "SchemaEnum(NotInSchema(3))"},
      {"activity kind 0xFFFF",
       [&](auto r) {
         // The largest value an enum can hold on the wire; the error must show it in full as
         // 65535.
         step(r).initExchangeActivities(1)[0].setKind(
             static_cast<wire::ProfileExchangeActivityKind>(0xFFFF));
       },
       "SchemaEnum(NotInSchema(65535))"},
      {"label before activities",
       [&](auto r) {
         auto s = step(r);
         s.setLabel("\xFF");
         s.initExchangeActivities(1)[0].setKind(static_cast<wire::ProfileExchangeActivityKind>(3));
       },
       "Utf8(Utf8Error { valid_up_to: 0, error_len: Some(1) })"},
      {"metadata value", [&](auto r) { step(r).initMetadata(1)[0].setValue("ok\xE6\xBC"); },
       "Utf8(Utf8Error { valid_up_to: 2, error_len: None })"},
      {"debug regions read before validation",
       [](auto r) {
         // A package without tiles would give the no-tiles error. The text error wins because the
         // record is read to its last section before it is validated.
         r.disownTiles();
         r.initDebugRegions(1)[0].setName("\xFF");
       },
       "Utf8(Utf8Error { valid_up_to: 0, error_len: Some(1) })"},
      {"outputs before weights",
       [](auto r) {
         r.initWeights(1)[0].setName("\xFF");
         r.initOutputs(1)[0].setAuxText("\x80");
       },
       "Utf8(Utf8Error { valid_up_to: 0, error_len: Some(1) })"},
      {"binding name, aux text, then slices",
       [](auto r) {
         auto b = r.initInputs(1)[0];
         b.setName("n");
         b.setAuxText("a\xFF");
       },
       "Utf8(Utf8Error { valid_up_to: 1, error_len: Some(1) })"},
      {"host call name", [](auto r) { r.initHostExchange().initCalls(1)[0].setName("\xFF"); },
       "Utf8(Utf8Error { valid_up_to: 0, error_len: Some(1) })"},
      {"entry point name", [](auto r) { r.initEntryPoints(1)[0].setName("\xFF"); },
       "Utf8(Utf8Error { valid_up_to: 0, error_len: Some(1) })"},
      {"entry points before profile plans",
       [&](auto r) {
         // The two faults are of different types, text and enum, so the error shows which section
         // was read first. The next case pairs a later section with the same bad kind and expects
         // the enum error.
         r.initEntryPoints(1)[0].setName("\xFF");
         step(r).setKind(static_cast<wire::ProfileStepKind>(4));
       },
       "Utf8(Utf8Error { valid_up_to: 0, error_len: Some(1) })"},
      {"profile plans before debug symbols",
       [&](auto r) {
         r.initDebugSymbols(1)[0].setName("\xFF");
         step(r).setKind(static_cast<wire::ProfileStepKind>(4));
       },
       "SchemaEnum(NotInSchema(4))"},
      {"debug symbols before debug regions",
       [](auto r) {
         // Both names are malformed, so the offset tells them apart: the symbol's bad byte is at
         // 1, the region's at 0.
         r.initDebugSymbols(1)[0].setName("a\xFF");
         r.initDebugRegions(1)[0].setName("\xFF");
       },
       "Utf8(Utf8Error { valid_up_to: 1, error_len: Some(1) })"},
  };
  for (const auto& c : cases) {
    capnp::MallocMessageBuilder message;
    auto root = write_minimal(message);
    c.change(root);
    EXPECT_EQ(debug_result(read_message(message)), c.outcome) << c.name;
  }
}

TEST(ApplicationRead, EmitsItsTwoEvents) {
  // The recorder has to exist before the read, or the events would not be captured.
  event_log::CapturingRecorder recorder;
  capnp::MallocMessageBuilder message;
  write_minimal(message);
  ASSERT_TRUE(read_message(message));
  const std::vector<event_log::Event> expected = {
      {"qel_package", event_log::Level::Info, "reading application package", {}},
      {"qel_package",
       event_log::Level::Info,
       "application package read",
       {event_log::field("tiles", std::uint64_t{1}),
        event_log::field("compiler", std::string("kc 1.0"))}},
  };
  EXPECT_EQ(recorder.events(), expected);

  // Drops the two events of the successful read, so the count below belongs to the failing one
  // alone.
  recorder.clear();
  capnp::MallocMessageBuilder failing;
  // Without tiles the read fails after it has begun, so the opening event is expected and the
  // closing one is not.
  write_minimal(failing).disownTiles();
  ASSERT_FALSE(read_message(failing));
  ASSERT_EQ(recorder.events().size(), 1u);
  EXPECT_EQ(recorder.events()[0].message, "reading application package");
}

// The expected outputs of the tool for package files: the first line holds
// the exit status, and "prefix" with an optional number when only the start
// of the error line is fixed.
struct AcceptanceCase {
  // The file name without its extension, shared by the .expected file and the .bin package.
  std::string name;
  // Zero means the package must be read successfully; any other value means an error is expected.
  int status = 0;
  bool prefix = false;
  // Kept as text because it is searched for in the error line, not computed with. Empty when the
  // case names none.
  std::string number;
  std::string text;  // everything after the first line
};

const std::filesystem::path kAcceptance =
    std::filesystem::path(QEL_SOURCE_DIR) / "kestrun/tests/acceptance/package/cases";

// Collects the cases from the .expected files, so a new case needs no change here, only its files
// in the directory.
std::vector<AcceptanceCase> acceptance_cases() {
  std::vector<AcceptanceCase> cases;
  for (const auto& entry : std::filesystem::directory_iterator(kAcceptance)) {
    if (entry.path().extension() != ".expected") continue;
    // Cases with their own command line are about the tool, not the reader.
    auto argv = entry.path();
    // replace_extension changes the copied path in place, which leaves the entry's own path intact
    // for reading below.
    if (std::filesystem::exists(argv.replace_extension(".argv"))) continue;
    const std::string content = read_file(entry.path());
    const auto newline = content.find('\n');
    std::istringstream head(content.substr(0, newline));
    AcceptanceCase c;
    c.name = entry.path().stem();
    std::string mode;
    // Missing words leave their strings empty: "1 prefix 280" gives status 1, prefix true and
    // number "280", while a lone "0" gives status 0 and an exact case.
    head >> c.status >> mode >> c.number;
    c.prefix = mode == "prefix";
    c.text = content.substr(newline + 1);
    cases.push_back(std::move(c));
  }
  // Directory iteration has no fixed order, so sorting keeps failures in the same order from run
  // to run.
  std::sort(cases.begin(), cases.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  return cases;
}

TEST(ApplicationRead, AcceptanceCases) {
  const auto cases = acceptance_cases();
  // Without this an empty directory would let the loop run zero times and the test pass.
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    const std::string bin = (kAcceptance / (c.name + ".bin")).string();
    const auto result = read_bytes(read_file(bin));
    // For a package that reads, only success is checked here; the expected output text is not
    // compared.
    if (c.status == 0) {
      EXPECT_TRUE(result) << c.name << ": " << debug_result(result);
      continue;
    }
    ASSERT_FALSE(result) << c.name;
    // The expected files hold what the tool prints, so its "Error: " prefix is added to the
    // reader's debug text.
    const std::string line = "Error: " + debug(result.error());
    if (!c.prefix) {
      EXPECT_EQ(line + "\n", c.text) << c.name;
      continue;
    }
    // Only the first line of the expected text is the fixed start; anything after it is ignored.
    const std::string want = c.text.substr(0, c.text.find('\n'));
    EXPECT_TRUE(line.starts_with(want)) << c.name << ": " << line;
    if (!c.number.empty()) {
      // The search begins after the fixed start, so digits that already occur there cannot satisfy
      // it.
      EXPECT_NE(line.find(c.number, want.size()), std::string::npos) << c.name << ": " << line;
    }
  }
}

}  // namespace
}  // namespace qel_package
