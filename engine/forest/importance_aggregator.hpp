#pragma once
// Running mean and variance of one feature's per-tree importance values.

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>

#include "engine/error.hpp"

namespace qel {

struct ImportanceAggregator {
  std::uint64_t n = 0;
  double mean = 0.0;
  double m2 = 0.0;

  /// Welford's update with one per-tree value.
  void push(double x) {
    n += 1;
    const double old_mean = mean;
    mean = (x - old_mean) / static_cast<double>(n) + old_mean;
    m2 = (x - mean) * (x - old_mean) + m2;
  }

  /// Pairwise combination; `this` is the accumulated side, `b` the incoming one.
  void merge(const ImportanceAggregator& b) {
    const double an = static_cast<double>(n);
    const double bn = static_cast<double>(b.n);
    const std::uint64_t total = n + b.n;
    const double tn = static_cast<double>(total);
    const double delta = b.mean - mean;
    const double new_mean = (b.mean * bn + mean * an) / tn;
    const double new_m2 = (b.m2 + (bn * an) * (delta * delta) / tn) + m2;
    n = total;
    mean = new_mean;
    m2 = new_m2;
  }

  /// Mean over `count` trees, the trees without a value counted as 0.
  double value(std::uint64_t count) const {
    check(count >= n, "count >= self.n");
    return (static_cast<double>(n) / static_cast<double>(count)) * mean;
  }

  /// The mean divided by the standard deviation across trees, when defined.
  std::optional<double> value_normalised(std::uint64_t count) const {
    check(count >= n, "count >= self.n");
    if (n < 3) return std::nullopt;
    const double c = static_cast<double>(count);
    const double k = static_cast<double>(n);
    const double variance = ((c - k) * k * (mean * mean) / c + m2) / (c - 1.0);
    if (variance == 0.0) return std::nullopt;
    return (k / c) * mean / std::sqrt(variance);
  }

  std::array<std::uint8_t, 24> into_raw() const {
    std::array<std::uint8_t, 24> out{};
    put(out.data(), n);
    put(out.data() + 8, std::bit_cast<std::uint64_t>(mean));
    put(out.data() + 16, std::bit_cast<std::uint64_t>(m2));
    return out;
  }

  static ImportanceAggregator from_raw(const std::array<std::uint8_t, 24>& raw) {
    return {get(raw.data()), std::bit_cast<double>(get(raw.data() + 8)),
            std::bit_cast<double>(get(raw.data() + 16))};
  }

  bool operator==(const ImportanceAggregator& o) const {
    return n == o.n && std::bit_cast<std::uint64_t>(mean) == std::bit_cast<std::uint64_t>(o.mean) &&
           std::bit_cast<std::uint64_t>(m2) == std::bit_cast<std::uint64_t>(o.m2);
  }

 private:
  static void put(std::uint8_t* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
  static std::uint64_t get(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    return v;
  }
};

}  // namespace qel
