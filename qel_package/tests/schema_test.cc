// Records are written with designated initializers that leave the other
// fields at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <capnp/any.h>
#include <capnp/message.h>
#include <capnp/schema.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qel_package/application.capnp.h"
#include "qel_package/section_readers.h"

namespace qel_package {
namespace {

namespace wire = application_capnp;
using capnp::schema::Type;

// Gives the width that turns a slot offset into a bit position; 0 doubles as the mark of a pointer
// field. A data type without a case here would be printed as "ptr" by layout, so a schema that
// gains one needs a new case.
std::uint32_t bits_of(Type::Which type) {
  switch (type) {
    case Type::BOOL:
      return 1;
    case Type::UINT16:
    case Type::ENUM:
      return 16;
    case Type::UINT32:
      return 32;
    case Type::UINT64:
      return 64;
    default:
      return 0;  // a pointer
  }
}

// "16x2/12: formatVersion bits 0-31, ..., compilerVersion ptr 0, ..."
// (data bytes x words, pointers, then every field in declaration order).
std::string layout(capnp::StructSchema schema) {
  const auto node = schema.getProto().getStruct();
  std::string out = fmt::format("{}/{}:", node.getDataWordCount(), node.getPointerCount());
  for (const auto field : schema.getFields()) {
    // Reads the field as a slot with an offset of its own; a group has none, so a schema with
    // groups would need a different walk.
    const auto slot = field.getProto().getSlot();
    const std::uint32_t bits = bits_of(slot.getType().which());
    const std::string name = field.getProto().getName().cStr();
    if (bits == 0) {
      out += fmt::format(" {} ptr {}", name, slot.getOffset());
    } else {
      // Slot offsets count in units of the field's own width, not in bits or bytes. A 16-bit field
      // at offset 6 starts at bit 96 and ends at bit 111, as kind does in ProfileStepPlan; a bool
      // at offset 96 covers bits 96-96.
      const std::uint32_t first = slot.getOffset() * bits;
      out += fmt::format(" {} bits {}-{}", name, first, first + bits - 1);
    }
  }
  return out;
}

// Pins the position of each field, because data already encoded can be read only while the
// positions stay put. Adding, moving or resizing a field changes the string, so an intended schema
// change has to update its case here.
TEST(Schema, WireLayoutOfEveryStruct) {
  struct Case {
    capnp::StructSchema schema;
    const char* layout;
  };
  using capnp::Schema;
  const std::vector<Case> cases = {
      {Schema::from<wire::Application>(),
       "2/12: formatVersion bits 0-31 tileMemoryBase bits 32-63 tileMemorySize bits 64-95"
       " compilerVersion ptr 0 architecture ptr 1 tiles ptr 2 inputs ptr 3 outputs ptr 4"
       " weights ptr 5 hostExchange ptr 6 entryPoints ptr 7 deviceConfigWrites ptr 8"
       " profileTiles ptr 9 debugSymbols ptr 10 debugRegions ptr 11"},
      {Schema::from<wire::TileImage>(),
       "2/1: tile bits 0-31 valueA bits 32-63 valueB bits 64-95 valueC bits 96-127 segments ptr 0"},
      {Schema::from<wire::Segment>(),
       "2/1: address bits 0-31 memorySize bits 32-63 valueA bits 64-95 data ptr 0"},
      {Schema::from<wire::Binding>(), "0/4: name ptr 0 auxText ptr 1 auxValues ptr 2 slices ptr 3"},
      {Schema::from<wire::RegionSlice>(),
       "3/0: tile bits 0-31 address bits 32-63 valueA bits 64-127 size bits 128-191"},
      {Schema::from<wire::HostExchange>(),
       "2/3: valueA bits 0-31 startupPage bits 32-63 startupOffset bits 64-127 pages ptr 0"
       " pageTable ptr 1 calls ptr 2"},
      {Schema::from<wire::HostPage>(), "2/0: id bits 0-31 size bits 64-127"},
      {Schema::from<wire::HostCall>(),
       "2/5: valueA bits 0-31 valueB bits 32-63 invocations bits 64-95 name ptr 0"
       " inputSlices ptr 1 outputSlices ptr 2 inputBatchEnds ptr 3 outputBatchEnds ptr 4"},
      {Schema::from<wire::HostSlice>(),
       "4/0: page bits 0-31 offset bits 64-127 valueA bits 128-191 size bits 192-255"},
      {Schema::from<wire::EntryPoint>(), "1/1: valueA bits 0-31 valueB bits 32-63 name ptr 0"},
      {Schema::from<wire::DebugRegion>(),
       "2/1: tile bits 0-31 start bits 32-63 size bits 64-95 name ptr 0"},
      {Schema::from<wire::DebugSymbol>(), "1/1: valueA bits 0-31 name ptr 0"},
      {Schema::from<wire::DeviceConfigWrite>(), "1/0: address bits 0-31 value bits 32-63"},
      {Schema::from<wire::TileProfilePlan>(), "1/1: tile bits 0-31 steps ptr 0"},
      {Schema::from<wire::ProfileStepPlan>(),
       "3/4: index bits 0-31 valueA bits 32-63 valueB bits 64-95 kind bits 96-111"
       " valueC bits 128-159 name ptr 0 label ptr 1 metadata ptr 2 exchangeActivities ptr 3"},
      {Schema::from<wire::ProfileMetadata>(), "0/2: key ptr 0 value ptr 1"},
      {Schema::from<wire::ProfileExchangeActivity>(),
       "2/0: kind bits 0-15 valueA bits 16-31 valueB bits 32-63 valueC bits 64-95 flag bits 96-96"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(layout(c.schema), c.layout) << c.schema.getProto().getDisplayName().cStr();
  }
  // The layout strings show an enum field only as 16 bits, so a new enumerant would leave them
  // unchanged; the counts make it visible.
  EXPECT_EQ(capnp::Schema::from<wire::ProfileStepKind>().getEnumerants().size(), 4u);
  EXPECT_EQ(capnp::Schema::from<wire::ProfileExchangeActivityKind>().getEnumerants().size(), 3u);
}

// Reads the stored bits directly, past the accessor that applies the default. The caller must keep
// byte + 4 inside the data section, as nothing checks it; memcpy avoids assuming alignment. The
// bytes are taken in host order while the wire is little-endian, so the expected numbers suit a
// little-endian host.
std::uint32_t data_u32(capnp::AnyStruct::Reader reader, std::size_t byte) {
  std::uint32_t value;
  std::memcpy(&value, reader.getDataSection().begin() + byte, 4);
  return value;
}

// Cap'n Proto stores a field XORed with its default, so an all-zero word reads as that default.
// With a default of 1, the value 1 is stored as 0, 0 as 1, and 7 as 7 ^ 1 = 6. Byte 8 is bit 64,
// where invocations starts.
TEST(Schema, InvocationsAreStoredAgainstTheirDefaultOfOne) {
  capnp::MallocMessageBuilder message;
  auto call = message.initRoot<wire::HostCall>();
  EXPECT_EQ(call.getInvocations(), 1u);
  EXPECT_EQ(data_u32(call.asReader(), 8), 0u);
  call.setInvocations(0);
  EXPECT_EQ(data_u32(call.asReader(), 8), 1u);
  call.setInvocations(7);
  EXPECT_EQ(data_u32(call.asReader(), 8), 6u);
}

// Structs written with shorter sections than the schema's, built word by
// word: what lies beyond the sections reads as its default.
class ShortStructs : public ::testing::Test {
 protected:
  // The offset counts words from the end of this pointer to the struct. It sits in bits 2-31 above
  // a zero kind tag, followed by the section sizes in words. The cast to unsigned comes before the
  // shift so that a negative offset keeps its bit pattern. struct_pointer(0, 2, 3) gives
  // 0x0003000200000000.
  static std::uint64_t struct_pointer(std::int32_t offset, std::uint16_t data, std::uint16_t ptrs) {
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(offset) << 2)) |
           (std::uint64_t{data} << 32) | (std::uint64_t{ptrs} << 48);
  }
  // Low bits 1 mark a list and size code 7 a list of structs. The word count leaves out the tag
  // word that precedes the elements, so composite_list_pointer(0, 1) gives 0x0000000F00000001 and
  // spans two words.
  static std::uint64_t composite_list_pointer(std::int32_t offset, std::uint32_t words) {
    return 1 | (static_cast<std::uint64_t>(static_cast<std::uint32_t>(offset) << 2)) |
           (std::uint64_t{7} << 32) | (std::uint64_t{words} << 35);
  }
  // Has the shape of a struct pointer, with the element count in place of the offset. The sizes
  // hold for each element: list_tag(2, 1, 1) announces two elements of one data word and one
  // pointer, four words in all.
  static std::uint64_t list_tag(std::uint32_t count, std::uint16_t data, std::uint16_t ptrs) {
    return (std::uint64_t{count} << 2) | (std::uint64_t{data} << 32) | (std::uint64_t{ptrs} << 48);
  }
  template <typename Root>
  typename Root::Reader root(const std::vector<std::uint64_t>& words) {
    // Copied before the segment is formed, since segment_ points into words_. The returned reader
    // refers to this storage too, so it is good until the next root() call or the end of the
    // fixture.
    words_ = words;
    segment_ = kj::arrayPtr(reinterpret_cast<const capnp::word*>(words_.data()), words_.size());
    // The message reader keeps a reference to the segment array rather than a copy, which is why
    // segment_ is a member and not a local.
    reader_ = std::make_unique<capnp::SegmentArrayMessageReader>(kj::arrayPtr(&segment_, 1));
    return reader_->getRoot<Root>();
  }

 private:
  // Declared ahead of reader_, so it is destroyed after the reader that points into it.
  std::vector<std::uint64_t> words_;
  kj::ArrayPtr<const capnp::word> segment_;
  // Held by pointer: the reader's destructor may throw, and as a plain member
  // it would make the fixture's destructor looser than the noexcept one it
  // overrides, which clang rejects.
  std::unique_ptr<capnp::SegmentArrayMessageReader> reader_;
};

// The call's only word holds value_a in its low half and value_b in its high half. Invocations
// would start at bit 64, past the end of the section, so it reads as 1 and not 0. The null
// pointers before the calls list read as empty lists.
TEST_F(ShortStructs, OneWordHostCallReadsOneInvocation) {
  const auto host = root<wire::HostExchange>({
      struct_pointer(0, 2, 3),
      0,
      0,  // HostExchange
      0,
      0,
      composite_list_pointer(0, 1),  // pages, page table, calls
      list_tag(1, 1, 0),
      0x0000000900000007,
  });
  const auto read = read_host_exchange(host);
  ASSERT_TRUE(read) << debug(read.error());
  ASSERT_EQ(read->calls.size(), 1u);
  EXPECT_EQ(read->calls[0], (HostCall{.value_a = 7, .value_b = 9, .invocations = 1}));
}

// Offsets start from the word after the pointer. Plan 0's list pointer is word 3 and skips two
// words to the tag at word 6; plan 1's is word 5 and lands on the tag at word 8. A word inserted
// in between would need both offsets adjusted.
TEST_F(ShortStructs, OneWordStepAndActivityReadDefaults) {
  // A plan whose one step has a single data word and no pointers, and a plan
  // whose step holds an activity of one data word.
  const auto plans = root<capnp::List<wire::TileProfilePlan>>({
      composite_list_pointer(0, 4),
      list_tag(2, 1, 1),
      5,
      composite_list_pointer(2, 1),  // plan 0: tile 5
      6,
      composite_list_pointer(2, 5),  // plan 1: tile 6
      list_tag(1, 1, 0),
      0xFFFFFFFF00000000,
      list_tag(1, 1, 4),
      0,
      0,
      0,
      0,
      composite_list_pointer(0, 1),
      list_tag(1, 1, 0),
      0xFFFFFFFFFFFF0002,
  });
  const auto read = read_profile_tiles(plans);
  ASSERT_TRUE(read) << debug(read.error());
  // Fields not named here must equal the record defaults, which is how the missing sections are
  // checked. The last word, 0xFFFFFFFFFFFF0002, splits into kind 2 in the low 16 bits, value_a in
  // the next 16 and value_b in the upper half; value_c and flag lie beyond it.
  const std::vector<TileProfilePlan> expected = {
      {.tile = 5, .steps = {ProfileStep{.index = 0, .value_a = 0xFFFFFFFF}}},
      {.tile = 6,
       .steps = {ProfileStep{.exchange_activities = {ProfileExchangeActivity{
                                 .kind = ProfileExchangeActivityKind::Both,
                                 .value_a = 0xFFFF,
                                 .value_b = 0xFFFFFFFF}}}}},
  };
  EXPECT_EQ(*read, expected);
}

}  // namespace
}  // namespace qel_package
