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
  /// Leaf k's entries are [leaf_start[k], leaf_start[k + 1]) of `rows` and
  /// `counts`; leaves are numbered in pre-order.
  std::vector<std::uint32_t> leaf_start{0};
  std::vector<std::uint32_t> rows;    // ascending within a leaf
  std::vector<std::uint32_t> counts;  // draws of each row, at least 1
  /// The rows the tree left out, ascending, and the leaf each reaches.
  std::vector<std::uint32_t> oob_rows;
  std::vector<std::uint32_t> oob_leaves;

  std::uint64_t leaves() const { return leaf_start.size() - 1; }
  std::span<const std::uint32_t> rows_of(std::uint64_t leaf) const {
    return std::span(rows).subspan(leaf_start[leaf], leaf_start[leaf + 1] - leaf_start[leaf]);
  }
  std::span<const std::uint32_t> counts_of(std::uint64_t leaf) const {
    return std::span(counts).subspan(leaf_start[leaf], leaf_start[leaf + 1] - leaf_start[leaf]);
  }
  /// The draws into every leaf (the sum of its counts).
  std::vector<std::uint64_t> leaf_draws() const {
    std::vector<std::uint64_t> out(leaves(), 0);
    for (std::uint64_t k = 0; k < leaves(); ++k)
      for (const std::uint32_t c : counts_of(k)) out[k] += c;
    return out;
  }
  std::size_t memory_bytes() const {
    return sizeof(LeafSamples) + 4 * (leaf_start.capacity() + rows.capacity() + counts.capacity() +
                                      oob_rows.capacity() + oob_leaves.capacity());
  }
  friend bool operator==(const LeafSamples&, const LeafSamples&) = default;

  /// The samples of a tree grown over `bag`, which growth left leaf after
  /// leaf in pre-order, `leaf_rows[k]` rows for leaf k. Rows must be below
  /// 2^32 (the caller refuses larger tables).
  static LeafSamples of_leaves(std::span<std::uint64_t> bag,
                               std::span<const std::uint64_t> leaf_rows) {
    LeafSamples out;
    out.leaf_start.reserve(leaf_rows.size() + 1);
    std::size_t at = 0;
    for (const std::uint64_t n : leaf_rows) {
      check(n <= bag.size() - at, "a leaf's rows are in the bag");
      const auto stretch = bag.subspan(at, n);
      std::sort(stretch.begin(), stretch.end());
      for (std::size_t i = 0; i < stretch.size();) {
        std::size_t j = i + 1;
        while (j < stretch.size() && stretch[j] == stretch[i]) ++j;
        check(stretch[i] <= std::numeric_limits<std::uint32_t>::max(), "row fits 32 bits");
        out.rows.push_back(static_cast<std::uint32_t>(stretch[i]));
        out.counts.push_back(static_cast<std::uint32_t>(j - i));
        i = j;
      }
      check(out.rows.size() <= std::numeric_limits<std::uint32_t>::max(), "entries fit 32 bits");
      out.leaf_start.push_back(static_cast<std::uint32_t>(out.rows.size()));
      at += n;
    }
    check(at == bag.size(), "every drawn row is in a leaf");
    return out;
  }

  /// Sets the leaves of the rows left out from (row, leaf) pairs in any order.
  void set_oob(std::vector<std::pair<std::uint64_t, std::uint32_t>> pairs) {
    std::sort(pairs.begin(), pairs.end());
    oob_rows.clear();
    oob_leaves.clear();
    oob_rows.reserve(pairs.size());
    oob_leaves.reserve(pairs.size());
    for (const auto& [row, leaf] : pairs) {
      check(row <= std::numeric_limits<std::uint32_t>::max(), "row fits 32 bits");
      oob_rows.push_back(static_cast<std::uint32_t>(row));
      oob_leaves.push_back(leaf);
    }
  }
};

}  // namespace qel
