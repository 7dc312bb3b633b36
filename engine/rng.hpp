#pragma once
// The engine's only source of randomness: a PCG-style LCG with the XSH-RR
// 32-bit output. Every tree draws from its own stream, so the draws below must
// be reproduced exactly, draw for draw.

#include <cstdint>

#include "engine/error.hpp"

namespace qel {

class RfRng {
 public:
  static constexpr std::uint64_t kMultiplier = 6364136223846793005ULL;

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
  std::uint64_t up_to(std::uint64_t n) {
    if (n == 1) return 0;
    check(n > 0, "up_to > 0");
    check(hop_ > 0, "self.hop > 0");
    check(n <= (1ULL << 32), "up_to <= 2^32");
    const std::uint64_t threshold = (0 - n) % n;  // 2^64 mod n
    for (;;) {
      const std::uint64_t r = next_u32();
      if (r >= threshold) return r % n;
    }
  }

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
  std::uint64_t state_;
  std::uint64_t hop_;
};

}  // namespace qel
