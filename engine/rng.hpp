#pragma once
// The engine's only source of randomness: a PCG-style LCG with the XSH-RR
// 32-bit output. Every tree draws from its own stream, so the draws below must
// be reproduced exactly, draw for draw.

#include <array>
#include <cstdint>

#include "engine/error.hpp"

namespace qel {

/// The two remainders a draw of `RfRng::up_to(n)` takes, worked out once
/// for an n: the rejection threshold 2^64 mod n, and the remainder of a
/// 32-bit output by n without a division (by the 64-bit fraction
/// ceil(2^64 / n): the low 64 bits of r times it are the fraction r / n
/// leaves, and their product with n, shifted down 64 bits, is r mod n,
/// exactly, for every r and n below 2^32).
class DrawBelow {
 public:
  constexpr DrawBelow() = default;
  /// For n from 1 to 2^32 (no constants for 0, which draws nothing).
  constexpr explicit DrawBelow(std::uint64_t n)
      : n_(n),
        threshold_(n == 0 ? 0 : (0 - n) % n),
        fraction_(n == 0 || n > kMax32 ? 0 : ~std::uint64_t{0} / n + 1) {}

  constexpr std::uint64_t n() const { return n_; }
  constexpr std::uint64_t threshold() const { return threshold_; }

  /// r mod n, for an output r below 2^32.
  constexpr std::uint64_t remainder(std::uint64_t r) const {
    if (n_ > kMax32) return r;  // n = 2^32
    const std::uint64_t low = fraction_ * r;
    // The high 64 bits of the 96-bit low * n, from two 64-bit products.
    return ((low >> 32) * n_ + (((low & kMax32) * n_) >> 32)) >> 32;
  }

 private:
  static constexpr std::uint64_t kMax32 = 0xFFFFFFFFULL;
  std::uint64_t n_ = 0;
  std::uint64_t threshold_ = 0;
  std::uint64_t fraction_ = 0;
};

class RfRng {
 public:
  static constexpr std::uint64_t kMultiplier = 6364136223846793005ULL;
  /// The n below which `up_to(n)` takes tabled constants.
  static constexpr std::uint64_t kTabled = 256;

  static RfRng from_seed(std::uint64_t seed, std::uint64_t hop) {
    check(hop > 0, "hop > 0");
    std::uint64_t state = seed * kMultiplier + hop;
    state = state * kMultiplier + hop;
    return RfRng(state, hop);
  }

  /// One generator step; the output is computed from the state before it.
  std::uint32_t next_u32() {
    const std::uint64_t old = state_;
    state_ = old * kMultiplier + hop_;
    const auto x = static_cast<std::uint32_t>(((old >> 45) ^ (old >> 27)) & 0xFFFFFFFFULL);
    const auto r = static_cast<unsigned>(old >> 59);
    return (x >> r) | (x << ((32 - r) & 31));
  }

  /// A uniform draw from 0 .. n-1 by rejection; n = 1 leaves the stream untouched.
  /// (The constants of a small n, an attribute's draw in every node, are
  /// tabled.)
  std::uint64_t up_to(std::uint64_t n) {
    if (n < kTabled) return up_to(kSmallDraws[n]);
    if (n <= (1ULL << 32)) return up_to(DrawBelow(n));
    return up_to(DrawBelow(0), n);  // beyond any constants: fails its check
  }

  /// up_to(below.n()), with its constants worked out once for many draws.
  std::uint64_t up_to(const DrawBelow& below) { return up_to(below, below.n()); }

  /// A uniform draw from [0, 1) with 53 random bits, from two steps.
  double unit() {
    const std::uint64_t high = next_u32() >> 5;  // 27 bits
    const std::uint64_t low = next_u32() >> 6;   // 26 bits
    return static_cast<double>((high << 26) | low) * 0x1.0p-53;
  }

  std::uint64_t state() const { return state_; }
  std::uint64_t hop() const { return hop_; }

  /// For tests only: a generator with a chosen state and hop (hop may be 0).
  static RfRng from_raw(std::uint64_t state, std::uint64_t hop) { return RfRng(state, hop); }

  friend bool operator==(const RfRng&, const RfRng&) = default;

 private:
  RfRng(std::uint64_t state, std::uint64_t hop) : state_(state), hop_(hop) {}

  /// The draw of `up_to(n)`, `below` its constants when n is in range.
  std::uint64_t up_to(const DrawBelow& below, std::uint64_t n) {
    if (n == 1) return 0;
    check(n > 0, "up_to > 0");
    check(hop_ > 0, "self.hop > 0");
    check(n <= (1ULL << 32), "up_to <= 2^32");
    for (;;) {
      const std::uint64_t r = next_u32();
      if (r >= below.threshold()) return below.remainder(r);
    }
  }

  static constexpr std::array<DrawBelow, kTabled> kSmallDraws = [] {
    std::array<DrawBelow, kTabled> draws{};
    for (std::uint64_t n = 0; n < kTabled; ++n) draws[n] = DrawBelow(n);
    return draws;
  }();

  std::uint64_t state_;
  std::uint64_t hop_;
};

}  // namespace qel
