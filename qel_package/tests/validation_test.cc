// Records are written with designated initializers that leave the other
// fields at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qel_package/application.h"

namespace qel_package {
namespace {

// A package that passes every rule: tiles 1 and 3, a profile plan, a debug
// map, one binding of each kind, and a host call over page 1 of 64 bytes.
Application valid_application() {
  // The cases rely on the positions and names set here: tiles[0] is tile 1 with a segment,
  // tiles[1] is tile 3 without one, and the bindings are "in", "out" and "w". Tile 2 and pages 5
  // and 9 must stay absent, since cases use them as unknown ids.
  Application app = Application::make_default();
  app.tiles = {
      TileImage{.tile = 1,
                .segments = {Segment{.address = 0x4c000, .memory_size = 16, .data = {1, 2}}}},
      TileImage{.tile = 3},
  };
  app.device_config_writes = {{8, 1}, {12, 2}};
  // Step indexes have to equal their positions in the list, so the "step index gap" case, which
  // appends index 3, puts it at position 2.
  app.profile_tiles = {
      TileProfilePlan{.tile = 3, .steps = {ProfileStep{.index = 0}, ProfileStep{.index = 1}}}};
  app.debug_symbols = {DebugSymbol{.name = "main"}};
  app.debug_regions = {DebugRegion{.tile = 1, .start = 0x4c000, .size = 16, .name = "stack"}};
  app.inputs = {
      Binding{.name = "in", .slices = {RegionSlice{.tile = 1, .address = 0x4c000, .size = 16}}}};
  app.outputs = {Binding{.name = "out"}};
  app.weights = {Binding{.name = "w"}};
  // Page 1 is large enough for the 4-byte startup word and the input slice, while the 8-byte
  // output slice fills page 2 exactly.
  app.host_exchange.pages = {HostPage{.id = 1, .size = 64}, HostPage{.id = 2, .size = 8}};
  // Naming page 1 twice is allowed: entries must refer to existing pages but need not be distinct.
  app.host_exchange.page_table = {1, 2, 1};
  app.host_exchange.startup_page = 1;
  app.host_exchange.startup_offset = 0;
  // One slice in each direction needs the single batch end 1. Invocations keeps its default, which
  // must be nonzero for the baseline to pass.
  app.host_exchange.calls = {HostCall{
      .name = "c",
      .input_slices = {HostSlice{.page = 1, .offset = 0, .size = 8}},
      .output_slices = {HostSlice{.page = 2, .offset = 0, .size = 8}},
      .input_batch_ends = {1},
      .output_batch_ends = {1},
  }};
  return app;
}

// The change edits a fresh valid package in place, and the message is compared with the whole text
// of the first error.
struct Case {
  const char* name;
  std::function<void(Application&)> change;
  const char* message;  // empty: the package passes
};

// Maps a pass to the empty string so that one comparison covers both results. An error of another
// kind gets a prefix that matches no expected message, so it shows up as a failure with its
// details.
std::string outcome(const Application& app) {
  const auto result = app.validate();
  if (result) return "";
  const auto* invalid = std::get_if<PackageError::Invalid>(&result.error().value);
  return invalid ? invalid->message : "not Invalid: " + debug(result.error());
}

// Leaves data empty, so ranges of any size can be tried without allocating bytes; the messages
// then report data_size=0.
Segment segment(std::uint32_t address, std::uint32_t size) {
  return Segment{.address = address, .memory_size = size};
}

// Refers into the calls vector, which must not be empty; appending to the vector can leave the
// reference dangling.
HostCall& call(Application& app) { return app.host_exchange.calls[0]; }

// Besides each rule on its own, several cases break two rules at once to fix which error is
// reported first. Reordering the checks in validate() therefore fails here even when the same
// packages are still rejected.
TEST(Validate, RulesAndTheirMessages) {
  const std::vector<Case> cases = {
      {"baseline", [](Application&) {}, ""},
      {"no tiles, whatever else is wrong",
       [](Application& a) {
         // Clearing the tiles also orphans the profile plan and the debug region, yet the empty
         // list is reported ahead of them and of the unaligned write.
         a.tiles.clear();
         a.device_config_writes = {{6, 0}};
       },
       "application has no tiles"},
      {"device write repeated",
       [](Application& a) {
         // All three addresses are aligned, so the repeated 8 alone causes the error, although the
         // repeats are not adjacent.
         a.device_config_writes = {{8, 0}, {12, 0}, {8, 0}};
       },
       "unaligned or duplicate device configuration write"},
      {"device write unaligned",
       [](Application& a) {
         a.device_config_writes = {{6, 0}};
       },
       "unaligned or duplicate device configuration write"},
      {"device writes checked before tiles",
       [](Application& a) {
         a.device_config_writes = {{6, 0}};
         a.tiles.push_back(TileImage{.tile = 1});
       },
       "unaligned or duplicate device configuration write"},
      {"duplicate tile",
       [](Application& a) {
         // This also drops tiles 1 and 3, which the plan, the debug region and a binding refer to;
         // the duplicate is found before those references are looked up.
         a.tiles = {TileImage{.tile = 7}, TileImage{.tile = 7}};
       },
       "duplicate physical tile 7"},
      {"duplicate tile before its own segments",
       [](Application& a) { a.tiles.push_back(TileImage{.tile = 1, .segments = {segment(0, 1)}}); },
       "duplicate physical tile 1"},
      {"segment overlap reported before a later duplicate",
       [](Application& a) {
         // The list now holds tile 1 at positions 0 and 2. Segments are checked while visiting a
         // tile, so the overlap at position 0 comes up before the repeated number at position 2.
         a.tiles[0].segments = {segment(0x4c000, 32), segment(0x4c010, 32)};
         a.tiles.push_back(TileImage{.tile = 1});
       },
       "overlapping segments on tile 1: 0x4c000..0x4c020 and 0x4c010..0x4c030"},
      {"segment filling the window",
       [](Application& a) { a.tiles[1].segments = {segment(0x4c000, 0x9c000)}; }, ""},
      {"segment one past the window",
       [](Application& a) { a.tiles[1].segments = {segment(0x4c000, 0x9c001)}; },
       "invalid segment on tile 3: address=0x4c000 end=0xe8001 memory_size=638977 data_size=0"},
      {"segment below the window",
       [](Application& a) { a.tiles[1].segments = {segment(0x4bfff, 1)}; },
       "invalid segment on tile 3: address=0x4bfff end=0x4c000 memory_size=1 data_size=0"},
      {"segment end past 32 bits",
       [](Application& a) { a.tiles[1].segments = {segment(0xfffffff0, 0x20)}; },
       "segment address overflow"},
      {"segment end exactly 2^32 - 1",
       [](Application& a) { a.tiles[1].segments = {segment(0xfffffff0, 0xf)}; },
       "invalid segment on tile 3: address=0xfffffff0 end=0xffffffff memory_size=15 data_size=0"},
      {"segment data longer than its size",
       [](Application& a) {
         // The range lies inside the window; only the five data bytes against a size of four break
         // the rule.
         a.tiles[1].segments = {
             Segment{.address = 0x4c000, .memory_size = 4, .data = {1, 2, 3, 4, 5}}};
       },
       "invalid segment on tile 3: address=0x4c000 end=0x4c004 memory_size=4 data_size=5"},
      {"empty segment at the window end",
       [](Application& a) { a.tiles[1].segments = {segment(0xe8000, 0)}; }, ""},
      {"overlap",
       [](Application& a) {
         a.tiles[0].segments = {segment(0x4c000, 32), segment(0x4c010, 32)};
       },
       "overlapping segments on tile 1: 0x4c000..0x4c020 and 0x4c010..0x4c030"},
      {"overlap found in sorted order",
       [](Application& a) {
         // The overlapping pair is listed last and in reverse. The message names the lower address
         // first because the ranges are sorted, not because of their order in the package.
         a.tiles[0].segments = {segment(0x4c100, 8), segment(0x4c008, 16), segment(0x4c000, 16)};
       },
       "overlapping segments on tile 1: 0x4c000..0x4c010 and 0x4c008..0x4c018"},
      {"equal starts sorted by end",
       [](Application& a) {
         // With equal starts the pair comparison goes on to the ends, so the 16-byte range is
         // named before the 32-byte one that precedes it in the list.
         a.tiles[0].segments = {segment(0x4c000, 32), segment(0x4c000, 16)};
       },
       "overlapping segments on tile 1: 0x4c000..0x4c010 and 0x4c000..0x4c020"},
      {"touching segments",
       [](Application& a) {
         // Ends are excluded: 0x4c000 + 16 = 0x4c010 is where the other segment starts, so no byte
         // is shared.
         a.tiles[0].segments = {segment(0x4c010, 16), segment(0x4c000, 16)};
       },
       ""},
      {"empty segment inside another",
       [](Application& a) {
         // An empty range would sort after 0x4c000..0x4c020 and look like an overlap if it were
         // kept, since 0x4c020 > 0x4c008.
         a.tiles[0].segments = {segment(0x4c000, 32), segment(0x4c008, 0)};
       },
       ""},
      {"same range twice",
       [](Application& a) {
         a.tiles[0].segments = {segment(0x4c000, 8), segment(0x4c000, 8)};
       },
       "overlapping segments on tile 1: 0x4c000..0x4c008 and 0x4c000..0x4c008"},
      {"plan for an unknown tile", [](Application& a) { a.profile_tiles[0].tile = 2; },
       "invalid tile profile plan"},
      {"two plans for one tile",
       [](Application& a) { a.profile_tiles.push_back(TileProfilePlan{.tile = 3}); },
       "invalid tile profile plan"},
      {"step index gap",
       [](Application& a) { a.profile_tiles[0].steps.push_back(ProfileStep{.index = 3}); },
       "invalid tile profile plan"},
      {"plan without steps",
       [](Application& a) { a.profile_tiles.push_back(TileProfilePlan{.tile = 1}); }, ""},
      {"symbol without name", [](Application& a) { a.debug_symbols.push_back(DebugSymbol{}); },
       "invalid package debug map"},
      {"region tied to no tile", [](Application& a) { a.debug_regions[0].tile = 0xFFFFFFFF; }, ""},
      {"region on an unknown tile", [](Application& a) { a.debug_regions[0].tile = 2; },
       "invalid package debug map"},
      {"region of size 0", [](Application& a) { a.debug_regions[0].size = 0; },
       "invalid package debug map"},
      {"region past 32 bits",
       [](Application& a) {
         // The end would be 2^32, one more than 32 bits can hold. The next case ends one lower and
         // passes, which also shows that regions are not held to the tile memory window.
         a.debug_regions[0].start = 0xFFFFFFFF;
         a.debug_regions[0].size = 1;
       },
       "invalid package debug map"},
      {"region ending at 2^32 - 1",
       [](Application& a) {
         a.debug_regions[0].start = 0xFFFFFFFE;
         a.debug_regions[0].size = 1;
       },
       ""},
      {"region without name", [](Application& a) { a.debug_regions[0].name.clear(); },
       "invalid package debug map"},
      {"debug map before bindings",
       [](Application& a) {
         a.debug_regions[0].size = 0;
         a.inputs[0].name.clear();
       },
       "invalid package debug map"},
      {"name in inputs and weights", [](Application& a) { a.weights[0].name = "in"; },
       "empty or duplicate binding in"},
      {"empty binding name", [](Application& a) { a.outputs[0].name.clear(); },
       "empty or duplicate binding "},
      {"names inserted as they are",
       [](Application& a) {
         // Names must be unique across the three binding lists, not just within one. The name goes
         // into the message without quotes, so the empty-name case above expects a trailing space.
         a.outputs[0].name = "out";
         a.weights[0].name = "out";
       },
       "empty or duplicate binding out"},
      {"slice too large",
       [](Application& a) {
         // One more than the largest 32-bit value. The size has its own check and message, ahead
         // of the address sum.
         a.weights[0].slices = {RegionSlice{.tile = 1, .address = 0x4c000, .size = 0x100000000}};
       },
       "binding w slice is too large"},
      {"slice past 32 bits",
       [](Application& a) {
         // The address is outside the window as well, but the 32-bit limit on the end is tested
         // first and has its own message.
         a.weights[0].slices = {RegionSlice{.tile = 1, .address = 0xffffffff, .size = 1}};
       },
       "binding address overflow"},
      {"slice on an unknown tile",
       [](Application& a) {
         // The address range is valid, so the unknown tile alone causes the error.
         a.weights[0].slices = {RegionSlice{.tile = 2, .address = 0x4c000, .size = 1}};
       },
       "binding w references invalid tile memory"},
      {"slice below the window",
       [](Application& a) {
         a.weights[0].slices = {RegionSlice{.tile = 1, .address = 0x4bfff, .size = 1}};
       },
       "binding w references invalid tile memory"},
      {"slice past the window",
       [](Application& a) {
         // The end is 0xe7fff + 2 = 0xe8001, one past the window.
         a.weights[0].slices = {RegionSlice{.tile = 1, .address = 0xe7fff, .size = 2}};
       },
       "binding w references invalid tile memory"},
      {"empty slice at the window start",
       [](Application& a) {
         // An empty slice may sit on the window's edge, but its address and tile are still
         // checked.
         a.weights[0].slices = {RegionSlice{.tile = 1, .address = 0x4c000, .size = 0}};
       },
       ""},
      {"binding name before its slices",
       [](Application& a) {
         // The slice would be rejected as too large, but a binding's name is checked before its
         // slices.
         a.weights[0] = Binding{.name = "in", .slices = {RegionSlice{.size = 0x100000000}}};
       },
       "empty or duplicate binding in"},
      {"pages with one id", [](Application& a) { a.host_exchange.pages[1].id = 1; },
       "invalid host page table"},
      {"page table entry without page",
       [](Application& a) { a.host_exchange.page_table.push_back(5); }, "invalid host page table"},
      {"page table before the startup word",
       [](Application& a) {
         a.host_exchange.page_table = {5};
         a.host_exchange.startup_page = 9;
       },
       "invalid host page table"},
      {"no calls: startup word not examined",
       [](Application& a) {
         // The startup page matters only when there is a call to make, so the missing page 9 is
         // accepted here; the page table is still checked.
         a.host_exchange.calls.clear();
         a.host_exchange.startup_page = 9;
       },
       ""},
      {"startup word at the page end", [](Application& a) { a.host_exchange.startup_offset = 60; },
       ""},
      {"startup word past the page end",
       [](Application& a) { a.host_exchange.startup_offset = 61; },
       "invalid host startup protocol"},
      {"startup offset summing past 64 bits",
       [](Application& a) { a.host_exchange.startup_offset = 0xFFFFFFFFFFFFFFFE; },
       "invalid host startup protocol"},
      {"startup page missing", [](Application& a) { a.host_exchange.startup_page = 9; },
       "invalid host startup protocol"},
      {"no invocations, with bad batches too",
       [](Application& a) {
         // An empty batch list does not cover the one input slice either, but the invocation count
         // is looked at first.
         call(a).invocations = 0;
         call(a).input_batch_ends = {};
       },
       "host call c has no invocations"},
      {"input batches before output batches",
       [](Application& a) {
         call(a).input_batch_ends = {};
         call(a).output_batch_ends = {};
       },
       "host call c input batches cover 0 of 1 slices"},
      {"output batches", [](Application& a) { call(a).output_batch_ends = {2}; },
       "host call c has invalid output batch boundary 2"},
      {"batches before slices",
       [](Application& a) {
         // Batches of both directions are checked before the slices of either, so the bad output
         // batches hide the missing input page.
         call(a).output_batch_ends = {};
         call(a).input_slices[0].page = 9;
       },
       "host call c output batches cover 0 of 1 slices"},
      {"slice reaching the page end",
       [](Application& a) {
         // An empty slice may start right at the end of its page: 64 + 0 does not exceed 64.
         call(a).input_slices[0] = HostSlice{.page = 1, .offset = 64, .size = 0};
       },
       ""},
      {"slice past the page end",
       [](Application& a) {
         // 60 + 5 = 65 is one byte past the 64-byte page.
         call(a).input_slices[0] = HostSlice{.page = 1, .offset = 60, .size = 5};
       },
       "host call c exceeds page bounds"},
      {"slice summing past 64 bits",
       [](Application& a) {
         // A plain 64-bit sum would wrap to 1 and appear to fit in the page, so this case fails if
         // the checked addition is replaced.
         call(a).input_slices[0] = HostSlice{.page = 1, .offset = 0xFFFFFFFFFFFFFFFF, .size = 2};
       },
       "host call c exceeds page bounds"},
      {"slice on a missing page", [](Application& a) { call(a).output_slices[0].page = 9; },
       "host call c references missing page"},
      {"input slices before output slices",
       [](Application& a) {
         call(a).output_slices[0].page = 9;
         call(a).input_slices[0].size = 65;
       },
       "host call c exceeds page bounds"},
      {"calls in order",
       [](Application& a) {
         // Taken as a copy, so it stays valid when push_back moves the vector's elements. Call d
         // breaks a rule that is checked earlier than c's, yet c is reported: one call is checked
         // completely before the next.
         HostCall second = call(a);
         second.name = "d";
         second.invocations = 0;
         call(a).input_slices[0].size = 65;
         a.host_exchange.calls.push_back(second);
       },
       "host call c exceeds page bounds"},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so changes cannot carry over from one to the next.
    Application app = valid_application();
    c.change(app);
    EXPECT_EQ(outcome(app), c.message) << c.name;
  }
}

TEST(ValidateHostBatchEnds, CutsSlicesIntoCoveringBatches) {
  struct BatchCase {
    const char* kind;
    std::vector<std::uint32_t> ends;
    std::size_t slices;
    const char* message;
  };
  // Ends are running slice counts. For three slices, {1, 2, 3} makes three batches of one and {3}
  // a single batch; {2, 2} would contain an empty batch, {1, 4} runs past the last slice and {1,
  // 2} leaves the third one out. The last case takes the largest end that 32 bits can hold.
  const std::vector<BatchCase> cases = {
      {"input", {}, 3, "host call c input batches cover 0 of 3 slices"},
      {"input", {0, 3}, 3, "host call c has invalid input batch boundary 0"},
      {"input", {2, 2}, 3, "host call c has invalid input batch boundary 2"},
      {"input", {2, 1}, 3, "host call c has invalid input batch boundary 1"},
      {"input", {1, 4}, 3, "host call c has invalid input batch boundary 4"},
      {"input", {1, 2}, 3, "host call c input batches cover 2 of 3 slices"},
      {"input", {3}, 3, ""},
      {"input", {1, 2, 3}, 3, ""},
      {"output", {}, 0, ""},
      {"output", {1}, 0, "host call c has invalid output batch boundary 1"},
      {"output", {0xFFFFFFFF}, 0xFFFFFFFF, ""},
  };
  // Supplies just the name for the messages; the ends and the slice count under test are passed
  // separately, and the call's own lists stay empty.
  const HostCall c{.name = "c"};
  for (const auto& bc : cases) {
    const auto result = validate_host_batch_ends(c, bc.kind, bc.ends, bc.slices);
    const std::string got =
        result ? "" : std::get<PackageError::Invalid>(result.error().value).message;
    EXPECT_EQ(got, bc.message) << bc.kind << " " << testing::PrintToString(bc.ends);
  }
}

}  // namespace
}  // namespace qel_package
