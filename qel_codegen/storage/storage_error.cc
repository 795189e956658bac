/*
 * Turns a StorageError into text in two forms: a sentence for a reader and a short form that names
 * the alternative and its payload. Both functions visit the variant with one lambda per
 * alternative, so the wording is chosen by the type held and no state is kept between calls. A new
 * alternative needs a lambda in both visits, or neither compiles.
 */
#include "qel_codegen/storage/storage_error.h"

#include <fmt/format.h>

namespace qel_codegen::storage {
namespace {

// Merges several lambdas into one callable whose overloads std::visit picks by argument type. The
// using-declaration is needed because operators inherited from different bases would otherwise be
// ambiguous.
template <typename... F>
struct Overload : F... {
  using F::operator()...;
};

}  // namespace

std::string display(const StorageError& error) {
  using E = StorageError;
  // std::visit requires one common return type, so lambdas that return a literal spell out
  // std::string; the others get it from fmt::format.
  return std::visit(
      Overload{
          [](const E::WrongShard&) -> std::string {
            return "view does not refer to the supplied shard";
          },
          [](const E::InvalidView&) -> std::string {
            return "view extents are not a valid subset of the shard";
          },
          [](const E::MatrixRank&) -> std::string {
            return "matrix storage requires a tensor of rank at least two";
          },
          [](const E::AmpBlock& e) {
            return fmt::format("AMP {} storage dimensions are incompatible with its block shape",
                               mid::layout::debug(e.role));
          },
          [](const E::BlockMajorBlock& e) {
            return fmt::format(
                "block-major {} storage dimensions are incompatible with its block shape",
                mid::layout::debug(e.order));
          },
          [](const E::Overflow&) -> std::string { return "tensor storage size overflowed"; },
      },
      error.value());
}

std::string debug(const StorageError& error) {
  using E = StorageError;
  return std::visit(Overload{
                        [](const E::WrongShard&) -> std::string { return "WrongShard"; },
                        [](const E::InvalidView&) -> std::string { return "InvalidView"; },
                        [](const E::MatrixRank&) -> std::string { return "MatrixRank"; },
                        [](const E::AmpBlock& e) {
                          // Doubled braces are fmt's escape for literal ones; just the inner pair
                          // takes the argument.
                          return fmt::format("AmpBlock {{ role: {} }}", mid::layout::debug(e.role));
                        },
                        [](const E::BlockMajorBlock& e) {
                          return fmt::format("BlockMajorBlock {{ order: {} }}",
                                             mid::layout::debug(e.order));
                        },
                        [](const E::Overflow&) -> std::string { return "Overflow"; },
                    },
                    error.value());
}

}  // namespace qel_codegen::storage
