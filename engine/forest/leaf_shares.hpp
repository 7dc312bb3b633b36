#pragma once
// What a tree remembers of its leaves beyond their values: for each leaf,
// a distribution over a fixed number of outcomes (a classification leaf's
// class shares: the share of its drawn rows, or of their weight, in each
// class). A forest that keeps them predicts by averaging them over its
// trees instead of counting votes.

#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "engine/error.hpp"

namespace qel {

struct LeafShares {
  /// Outcomes per leaf.
  std::uint64_t width = 0;
  /// Leaf k's shares (leaves numbered in pre-order) are
  /// values[k * width, (k + 1) * width).
  std::vector<double> values;
  /// Each leaf's drawn rows, where known (a forest grown here, or loaded
  /// from shares saved as counts): where rows count once, a leaf's shares
  /// are whole counts over them, and are saved so.
  std::vector<std::uint32_t> draws;

  std::uint64_t leaves() const { return width == 0 ? 0 : values.size() / width; }
  std::span<const double> leaf(std::uint64_t k) const {
    check_index(k, leaves(), "leaf of the leaf shares");
    return std::span(values).subspan(k * width, width);
  }
  /// The bytes the shares hold in memory.
  std::size_t memory_bytes() const {
    return sizeof(LeafShares) + values.capacity() * sizeof(double) +
           draws.capacity() * sizeof(std::uint32_t);
  }
  friend bool operator==(const LeafShares&, const LeafShares&) = default;

  /// The shares of a tree grown over `bag`, which growth left leaf after
  /// leaf in pre-order, `leaf_rows[k]` rows for leaf k: `share(rows, out)`
  /// writes a leaf's `width` shares from its rows.
  template <class Share>
  static LeafShares of_leaves(std::span<const std::uint64_t> bag,
                              std::span<const std::uint64_t> leaf_rows, std::uint64_t width,
                              Share&& share) {
    LeafShares out;
    out.width = width;
    out.values.assign(leaf_rows.size() * width, 0.0);
    out.draws.reserve(leaf_rows.size());
    std::size_t at = 0;
    for (std::size_t k = 0; k < leaf_rows.size(); ++k) {
      const std::uint64_t n = leaf_rows[k];
      check(n <= bag.size() - at && n <= std::numeric_limits<std::uint32_t>::max(),
            "a leaf's rows are in the bag");
      out.draws.push_back(static_cast<std::uint32_t>(n));
      share(bag.subspan(at, n), std::span(out.values).subspan(k * width, width));
      at += n;
    }
    check(at == bag.size(), "every drawn row is in a leaf");
    return out;
  }
};

}  // namespace qel
