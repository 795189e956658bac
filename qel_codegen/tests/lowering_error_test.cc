/*
 * Pins the numbers and the display and debug texts of the exchange lowering errors, of the storage
 * errors they can wrap, and of the block orders nested in those. Each test walks a table or a few
 * single values and compares them with literal strings, so a changed word, field name or tested
 * number fails here. A block order or role goes into a storage error and that into a lowering
 * error, whose display hands on the inner text unchanged while its debug form wraps it in one more
 * pair of parentheses.
 */
#include <gtest/gtest.h>

#include "qel_codegen/exchange/lowering_error.h"
#include "qel_codegen/mid/layout.h"
#include "qel_codegen/storage/storage_error.h"

namespace {

using qel_codegen::exchange::ExchangeLoweringError;
using qel_codegen::mid::layout::AmpOrder;
using qel_codegen::mid::layout::BlockMajorOrder;
using qel_codegen::storage::StorageError;
using qel_exchange::ExchangeError;

// The rows run through the discriminants 0 to 10. Numbers 0 and 1 wrap another error and show its
// text without a prefix, whereas 7, 9 and 10 put fixed words before the message they carry. Number
// 8 appears with tile 12 and with 65535, the largest 16-bit value.
TEST(ExchangeLoweringError, DisplayDebugAndDiscriminant) {
  struct Case {
    ExchangeLoweringError error;
    std::uint16_t discriminant;
    std::string display;
    std::string debug;
  };
  // Display passes a message through raw, but debug escapes it: each quote and backslash gains a
  // backslash, and a newline or tab becomes a backslash followed by n or t. The two invariant rows
  // near the end cover these four characters.
  const Case cases[] = {
      {ExchangeLoweringError::exchange(ExchangeError::Schedule{"SENDPICP instruction alignment"}),
       0, display(ExchangeError{ExchangeError::Schedule{"SENDPICP instruction alignment"}}),
       "Exchange(Schedule(\"SENDPICP instruction alignment\"))"},
      {ExchangeLoweringError::Exchange{ExchangeError::Tile{7}}, 0, "logical tile 7 is out of range",
       "Exchange(Tile(7))"},
      {ExchangeLoweringError::storage(StorageError::Overflow{}), 1,
       "tensor storage size overflowed", "Storage(Overflow)"},
      {ExchangeLoweringError::storage(
           StorageError::BlockMajorBlock{BlockMajorOrder::TransposedMatrix{2, 3}}),
       1,
       "block-major TransposedMatrix { row_block: 2, column_block: 3 } storage dimensions are "
       "incompatible with its block shape",
       "Storage(BlockMajorBlock { order: TransposedMatrix { row_block: 2, column_block: 3 } })"},
      {ExchangeLoweringError::storage(StorageError::AmpBlock{AmpOrder::TransposedOutput}), 1,
       "AMP TransposedOutput storage dimensions are incompatible with its block shape",
       "Storage(AmpBlock { role: TransposedOutput })"},
      {ExchangeLoweringError::unplaced_shard(), 2, "exchange refers to an unplaced shard",
       "UnplacedShard"},
      {ExchangeLoweringError::invalid_destination(), 3, "exchange destination is not writable",
       "InvalidDestination"},
      {ExchangeLoweringError::unaligned_payload(), 4,
       "exchange payload is not a nonempty whole number of words", "UnalignedPayload"},
      {ExchangeLoweringError::size_mismatch(), 5,
       "exchange source and destination byte counts differ", "SizeMismatch"},
      {ExchangeLoweringError::overflow(), 6, "exchange address arithmetic overflowed", "Overflow"},
      {ExchangeLoweringError::incompatible_repeat_rows("row strides differ"), 7,
       "structured-repeat exchange incompatibility: row strides differ",
       "IncompatibleRepeatRows(\"row strides differ\")"},
      {ExchangeLoweringError::diagnostic_tile(12), 8,
       "exchange diagnostic refers to missing tile 12", "DiagnosticTile(12)"},
      {ExchangeLoweringError::diagnostic_tile(65535), 8,
       "exchange diagnostic refers to missing tile 65535", "DiagnosticTile(65535)"},
      {ExchangeLoweringError::invalid_snapshot("phase 2 transfer 5 has no destinations"), 9,
       "invalid exchange-schedule snapshot: phase 2 transfer 5 has no destinations",
       "InvalidSnapshot(\"phase 2 transfer 5 has no destinations\")"},
      {ExchangeLoweringError::invariant("horizon \"7\" \\ differs\n"), 10,
       "exchange-schedule invariant failed: horizon \"7\" \\ differs\n",
       "Invariant(\"horizon \\\"7\\\" \\\\ differs\\n\")"},
      {ExchangeLoweringError::invariant("tab\there"), 10,
       "exchange-schedule invariant failed: tab\there", "Invariant(\"tab\\there\")"},
  };
  for (const auto& c : cases) {
    // The debug text is attached here because a bare number in a failure would not tell which row
    // it came from.
    EXPECT_EQ(c.error.discriminant(), c.discriminant) << c.debug;
    EXPECT_EQ(display(c.error), c.display);
    EXPECT_EQ(debug(c.error), c.debug);
  }
}

// Both block errors carry a value, which debug prints under the field name role for an AMP order
// and order for a block-major one. The other variants print their bare name.
TEST(StorageError, DisplayAndDebugOfEveryVariant) {
  struct Case {
    StorageError error;
    const char* display;
    const char* debug;
  };
  const Case cases[] = {
      {StorageError::WrongShard{}, "view does not refer to the supplied shard", "WrongShard"},
      {StorageError::InvalidView{}, "view extents are not a valid subset of the shard",
       "InvalidView"},
      {StorageError::MatrixRank{}, "matrix storage requires a tensor of rank at least two",
       "MatrixRank"},
      {StorageError::AmpBlock{AmpOrder::Left},
       "AMP Left storage dimensions are incompatible with its block shape",
       "AmpBlock { role: Left }"},
      {StorageError::BlockMajorBlock{BlockMajorOrder::Matrix{4, 8}},
       "block-major Matrix { row_block: 4, column_block: 8 } storage dimensions are incompatible "
       "with its block shape",
       "BlockMajorBlock { order: Matrix { row_block: 4, column_block: 8 } }"},
      {StorageError::Overflow{}, "tensor storage size overflowed", "Overflow"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(display(c.error), c.display);
    EXPECT_EQ(debug(c.error), c.debug);
  }
}

TEST(Layout, DebugFormsOfTheBlockOrders) {
  using qel_codegen::mid::layout::debug;
  EXPECT_EQ(debug(BlockMajorOrder{BlockMajorOrder::Matrix{4, 8}}),
            "Matrix { row_block: 4, column_block: 8 }");
  // The sizes 65535 and 0 are printed as given, so formatting a block order does not depend on its
  // being usable.
  EXPECT_EQ(debug(BlockMajorOrder{BlockMajorOrder::TransposedMatrix{65535, 0}}),
            "TransposedMatrix { row_block: 65535, column_block: 0 }");
  // No block sizes are given, since the number tested belongs to the alternative held.
  EXPECT_EQ(BlockMajorOrder{BlockMajorOrder::TransposedMatrix{}}.discriminant(), 1);
  const std::pair<AmpOrder, const char*> roles[] = {
      {AmpOrder::Left, "Left"},
      {AmpOrder::TransposedLeft, "TransposedLeft"},
      {AmpOrder::TransposedRight, "TransposedRight"},
      {AmpOrder::Output, "Output"},
      {AmpOrder::TransposedOutput, "TransposedOutput"},
  };
  for (const auto& [role, name] : roles) EXPECT_EQ(debug(role), name);
  // A role inserted ahead of this one would shift an implicitly numbered value while the names
  // above still matched.
  EXPECT_EQ(static_cast<int>(AmpOrder::TransposedOutput), 4);
}

}  // namespace
