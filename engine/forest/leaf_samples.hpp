#pragma once
// What a tree remembers of its training rows for quantile prediction: the
// rows drawn into each leaf, with how often each was drawn, and the leaf
// each row it left out reaches.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "engine/error.hpp"

namespace qel {

struct LeafSamples {
  /// Leaf k (leaves numbered in pre-order) is words [leaf_start[k],
  /// leaf_start[k + 1]) of `words`: the leaf's draws (the sum of its
  /// counts), then per drawn row, rows ascending, the row and its draws (at
  /// least 1). One leaf's numbers lie together, so that reading a leaf
  /// touches one stretch of memory.
  std::vector<std::uint32_t> leaf_start{0};
  std::vector<std::uint32_t> words;
  /// The rows the tree left out, ascending, and the leaf each reaches.
  std::vector<std::uint32_t> oob_rows;
  std::vector<std::uint32_t> oob_leaves;

  /// One leaf as read: its draws and its (row, draws) pairs.
  struct Leaf {
    std::uint32_t draws;
    std::span<const std::uint32_t> pairs;  // row, count, row, count, ...
    std::size_t size() const { return pairs.size() / 2; }
    std::uint32_t row(std::size_t i) const { return pairs[2 * i]; }
    std::uint32_t count(std::size_t i) const { return pairs[2 * i + 1]; }
  };

  std::uint64_t leaves() const { return leaf_start.size() - 1; }
  Leaf leaf(std::uint64_t k) const {
    const std::uint32_t begin = leaf_start[k];
    return Leaf{words[begin], std::span(words).subspan(begin + 1, leaf_start[k + 1] - begin - 1)};
  }
  friend bool operator==(const LeafSamples&, const LeafSamples&) = default;

  /// Appends a leaf of `pairs` (row, count, ...; rows ascending, counts at
  /// least 1) whose draws add up to `draws`.
  void add_leaf(std::uint32_t draws, std::span<const std::uint32_t> pairs) {
    words.push_back(draws);
    words.insert(words.end(), pairs.begin(), pairs.end());
    check(words.size() <= std::numeric_limits<std::uint32_t>::max(),
          "a tree's leaf samples fit 32-bit positions");
    leaf_start.push_back(static_cast<std::uint32_t>(words.size()));
  }

  /// The samples of a tree grown over `bag`, which growth left leaf after
  /// leaf in pre-order, `leaf_rows[k]` rows for leaf k. Rows and a leaf's
  /// draws must be below 2^32 (the caller refuses larger tables).
  static LeafSamples of_leaves(std::span<std::uint64_t> bag,
                               std::span<const std::uint64_t> leaf_rows) {
    LeafSamples out;
    out.leaf_start.reserve(leaf_rows.size() + 1);
    std::vector<std::uint32_t> pairs;
    std::size_t at = 0;
    for (const std::uint64_t n : leaf_rows) {
      check(n <= bag.size() - at && n <= std::numeric_limits<std::uint32_t>::max(),
            "a leaf's rows are in the bag");
      const auto stretch = bag.subspan(at, n);
      std::sort(stretch.begin(), stretch.end());
      pairs.clear();
      for (std::size_t i = 0; i < stretch.size();) {
        std::size_t j = i + 1;
        while (j < stretch.size() && stretch[j] == stretch[i]) ++j;
        check(stretch[i] <= std::numeric_limits<std::uint32_t>::max(), "row fits 32 bits");
        pairs.push_back(static_cast<std::uint32_t>(stretch[i]));
        pairs.push_back(static_cast<std::uint32_t>(j - i));
        i = j;
      }
      out.add_leaf(static_cast<std::uint32_t>(n), pairs);
      at += n;
    }
    check(at == bag.size(), "every drawn row is in a leaf");
    return out;
  }
};

}  // namespace qel
