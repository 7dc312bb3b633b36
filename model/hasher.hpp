#pragma once
// The running hash of a training call's fingerprint.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace trov_arrow {

/// A 64-bit running hash, word at a time. It guards against joining pieces
/// of different calls by mistake; it is not meant to resist forgery.
class Hasher {
 public:
  void word(std::uint64_t w) {
    h_ ^= w * 0x9E3779B97F4A7C15ULL;
    h_ = std::rotl(h_, 29) * 0xBF58476D1CE4E5B9ULL;
  }
  void bytes(const void* data, std::size_t n) {
    const auto* p = static_cast<const unsigned char*>(data);
    word(n);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      word(w);
    }
    std::uint64_t tail = 0;
    for (std::size_t k = 0; i + k < n; ++k) tail |= std::uint64_t{p[i + k]} << (8 * k);
    word(tail);
  }
  void str(const std::string& s) { bytes(s.data(), s.size()); }
  std::uint64_t finish() const {
    std::uint64_t h = h_;
    h ^= h >> 31;
    h *= 0x94D049BB133111EBULL;
    return h ^ (h >> 29);
  }

 private:
  std::uint64_t h_ = 0x6A09E667F3BCC908ULL;
};

}  // namespace trov_arrow
