#pragma once
// The compact byte encoding of saved models.

#include <array>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/errors.hpp"

namespace trov_arrow {

/// Thrown by the reader; carries the kind (turned into `TrovError` by the
/// loaders).
class CodecFailure : public std::runtime_error {
 public:
  explicit CodecFailure(CodecError e) : std::runtime_error(to_string(e)), error(e) {}
  CodecError error;
};

/// The checksum that ends a partial forest's bytes (64-bit FNV-1a): any
/// change of one byte changes it.
inline std::uint64_t part_checksum(std::span<const std::uint8_t> bytes) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (const std::uint8_t b : bytes) h = (h ^ b) * 0x100000001b3ULL;
  return h;
}

class Writer {
 public:
  void u64(std::uint64_t v) {
    std::uint8_t buf[10];
    std::size_t n = 0;
    while (v >= 0x80) {
      buf[n++] = static_cast<std::uint8_t>((v & 0x7F) | 0x80);
      v >>= 7;
    }
    buf[n++] = static_cast<std::uint8_t>(v);
    for (std::size_t i = 0; i < n; ++i) out_.push_back(buf[i]);
  }
  void variant(std::uint32_t index) { u64(index); }
  void i64(std::int64_t v) {
    u64((static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63));
  }
  void f64(double v);
  void byte(std::uint8_t b) { out_.push_back(b); }
  void bytes(const std::uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out_.push_back(p[i]);
  }
  void str(const std::string& s) {
    u64(s.size());
    for (const char c : s) out_.push_back(static_cast<std::uint8_t>(c));
  }
  void present(bool p) { byte(p ? 1 : 0); }
  std::vector<std::uint8_t> finish() { return std::move(out_); }

 private:
  std::vector<std::uint8_t> out_;
};

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}
  std::uint64_t u64();
  std::uint32_t variant();
  /// A variant index that must be below `count`.
  std::uint32_t variant_below(std::uint32_t count) {
    const std::uint32_t v = variant();
    if (v >= count) throw CodecFailure(CodecError::BadVariant);
    return v;
  }
  std::int64_t i64() {
    const std::uint64_t u = u64();
    return static_cast<std::int64_t>((u >> 1) ^ (0 - (u & 1)));
  }
  double f64();
  std::uint8_t byte();
  template <std::size_t N>
  std::array<std::uint8_t, N> fixed() {
    need(N);
    std::array<std::uint8_t, N> a;
    for (std::size_t i = 0; i < N; ++i) a[i] = in_[pos_ + i];
    pos_ += N;
    return a;
  }
  std::string str();
  bool present();
  /// A sequence count, not to be trusted for allocation (`reserve_hint`).
  std::uint64_t count();
  /// Where the reader stands, to read a stretch twice.
  std::size_t position() const { return pos_; }
  /// Bytes not read yet.
  std::size_t remaining() const { return in_.size() - pos_; }
  void seek(std::size_t pos) { pos_ = pos; }

  /// How many of `count` elements may be reserved up front without
  /// trusting the count: never beyond the bytes left, and never beyond
  /// 1 MiB worth of elements of `elem_size` bytes.
  std::size_t reserve_hint(std::uint64_t count, std::size_t elem_size) const {
    const std::uint64_t left = in_.size() - pos_;
    const std::uint64_t cap = (std::uint64_t{1} << 20) / (elem_size == 0 ? 1 : elem_size);
    if (count > left) return 0;
    return static_cast<std::size_t>(count < cap ? count : cap);
  }

 private:
  void need(std::size_t n) const {
    if (in_.size() - pos_ < n) throw CodecFailure(CodecError::UnexpectedEnd);
  }
  /// A little-endian base-128 number of at most `max_bytes` bytes, the
  /// last of which may not exceed `last_byte_limit`.
  std::uint64_t varint(int max_bytes, std::uint8_t last_byte_limit);

  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
};

}  // namespace trov_arrow
