/*
 * Names an item width as text, with "Word32" also covering values outside the enumerators.
 */
#include "qel_codegen/exchange/snapshot.h"

namespace qel_codegen::exchange {

std::string_view debug(ExchangeItemWidth width) {
  switch (width) {
    case ExchangeItemWidth::Word32:
      return "Word32";
    case ExchangeItemWidth::Paired64:
      return "Paired64";
  }
  return "Word32";
}

}  // namespace qel_codegen::exchange
