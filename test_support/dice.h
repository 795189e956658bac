#pragma once

// Seeded random choices for generated test inputs and benchmark data. A
// draw is the engine's next number modulo the range, never a standard
// distribution (whose results may differ between library versions), so
// one seed names one sequence on every build and machine.

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "qel_exchange/topology.h"

namespace test_support {

// A 64-bit linear congruential engine whose output is the top 31 bits of
// the state: cheap, and good enough for picking tiles and counts.
class Lcg {
 public:
  using result_type = std::uint32_t;

  explicit Lcg(std::uint64_t seed) : state_(seed) {}

  static constexpr result_type min() { return 0; }
  static constexpr result_type max() { return 0x7FFFFFFF; }
  result_type operator()() {
    state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<result_type>(state_ >> 33);
  }

 private:
  std::uint64_t state_;
};

template <class Engine>
class BasicDice {
 public:
  using result_type = typename Engine::result_type;

  explicit BasicDice(std::uint64_t seed) : engine_(seed) {}

  // The engine's own draws, for std::shuffle and the like.
  static constexpr result_type min() { return Engine::min(); }
  static constexpr result_type max() { return Engine::max(); }
  result_type operator()() { return engine_(); }

  // Uniform in [0, n).
  std::uint32_t below(std::uint32_t n) { return static_cast<std::uint32_t>(engine_() % n); }
  // An index into a container of `size` elements; the same draw as `below`
  // for every size that fits 32 bits.
  std::size_t index(std::size_t size) { return static_cast<std::size_t>(engine_() % size); }
  bool percent(std::uint32_t p) { return below(100) < p; }

  // A logical tile of the full preset order.
  std::uint16_t tile() {
    return static_cast<std::uint16_t>(below(qel_exchange::Topology::kK410Tiles));
  }
  // A tile that is none of `taken`.
  std::uint16_t tile_except(const std::vector<std::uint16_t>& taken) {
    while (true) {
      const std::uint16_t t = tile();
      bool clash = false;
      for (const std::uint16_t x : taken) clash |= x == t;
      if (!clash) return t;
    }
  }

 private:
  Engine engine_;
};

using Dice = BasicDice<std::mt19937>;
using Dice64 = BasicDice<std::mt19937_64>;
using LcgDice = BasicDice<Lcg>;

}  // namespace test_support
