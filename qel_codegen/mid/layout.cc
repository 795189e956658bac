/*
 * Spells layout orders as text, from the alternative a variant holds or from the enumerator.
 */
#include "qel_codegen/mid/layout.h"

#include <fmt/format.h>

namespace qel_codegen::mid::layout {

std::string debug(const BlockMajorOrder& order) {
  if (const auto* m = std::get_if<BlockMajorOrder::Matrix>(&order.value())) {
    return fmt::format("Matrix {{ row_block: {}, column_block: {} }}", m->row_block,
                       m->column_block);
  }
  // With two alternatives, not Matrix means TransposedMatrix; a third one would make this `get`
  // throw.
  const auto& t = std::get<BlockMajorOrder::TransposedMatrix>(order.value());
  return fmt::format("TransposedMatrix {{ row_block: {}, column_block: {} }}", t.row_block,
                     t.column_block);
}

std::string debug(AmpOrder order) {
  switch (order) {
    case AmpOrder::Left:
      return "Left";
    case AmpOrder::TransposedLeft:
      return "TransposedLeft";
    case AmpOrder::TransposedRight:
      return "TransposedRight";
    case AmpOrder::Output:
      return "Output";
    case AmpOrder::TransposedOutput:
      return "TransposedOutput";
  }
  // Reached only by a value outside the enumerators, such as one cast from 7.
  return "Left";
}

}  // namespace qel_codegen::mid::layout
