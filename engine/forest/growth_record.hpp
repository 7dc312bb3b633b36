#pragma once
// What growth saw of a tree beyond its nodes: every node's drawn rows (its
// cover) and how much its splits lowered the impurity, per feature. The
// impurity importance of a forest is read from them.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "engine/error.hpp"

namespace qel {

struct GrowthRecord {
  /// Each node's drawn rows (a row drawn twice counts twice), nodes in pre-order.
  std::vector<std::uint32_t> covers;
  /// (feature, the summed impurity decrease of the tree's splits on it,
  /// each times its node's drawn rows), features ascending.
  std::vector<std::pair<std::uint64_t, double>> decreases;

  friend bool operator==(const GrowthRecord&, const GrowthRecord&) = default;

  /// The bytes the record holds in memory.
  std::size_t memory_bytes() const {
    return sizeof(GrowthRecord) + covers.capacity() * sizeof(std::uint32_t) +
           decreases.capacity() * sizeof(decreases[0]);
  }

  /// The record of a tree from a builder's notes: covers in pre-order, and
  /// (attribute, decrease) per split in pre-order, summed per attribute in
  /// that order.
  static GrowthRecord of(std::span<const std::uint64_t> covers,
                         std::span<const std::pair<std::uint64_t, double>> splits) {
    GrowthRecord out;
    out.covers.reserve(covers.size());
    for (const std::uint64_t c : covers) {
      check(c <= std::numeric_limits<std::uint32_t>::max(), "a node's drawn rows fit 32 bits");
      out.covers.push_back(static_cast<std::uint32_t>(c));
    }
    std::vector<std::pair<std::uint64_t, double>> sorted(splits.begin(), splits.end());
    // Stable: a feature's decreases are added in pre-order.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [feature, decrease] : sorted) {
      if (!out.decreases.empty() && out.decreases.back().first == feature) {
        out.decreases.back().second += decrease;
      } else {
        out.decreases.emplace_back(feature, decrease);
      }
    }
    return out;
  }
};

/// The impurity importance of `ncol` features over trees' records, as
/// scikit-learn normalises it: each tree's decreases divided by their sum
/// (trees that never split are left out), averaged over the trees, and the
/// average divided by its sum. All zeros when no tree split.
inline std::vector<double> impurity_importance(std::span<const GrowthRecord> records,
                                               std::uint64_t ncol) {
  std::vector<double> total(ncol, 0.0);
  std::uint64_t trees = 0;
  for (const GrowthRecord& r : records) {
    if (r.covers.size() <= 1) continue;
    double sum = 0.0;
    for (const auto& [feature, decrease] : r.decreases) sum += decrease;
    ++trees;
    if (!(sum > 0.0)) continue;
    for (const auto& [feature, decrease] : r.decreases) {
      check_index(feature, ncol, "feature of an impurity decrease");
      total[feature] += decrease / sum;
    }
  }
  if (trees == 0) return total;
  double sum = 0.0;
  for (double& v : total) {
    v /= static_cast<double>(trees);
    sum += v;
  }
  if (sum > 0.0)
    for (double& v : total) v /= sum;
  return total;
}

}  // namespace qel
