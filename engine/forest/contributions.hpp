#pragma once
// Per-row feature contributions of a tree: exact path-dependent TreeSHAP
// (Lundberg, Erion and Lee, "Consistent individualized feature attribution
// for tree ensembles", algorithm 2). The conditional expectation of a tree
// given a set of features follows the row where the node's feature is in
// the set and averages both children by their covers otherwise; the
// contributions are the Shapley values of that game, found in one
// recursion over the tree that keeps, for the path to each node, how the
// subsets of the path's features weigh it. O(leaves x depth^2) per row.

#include <cstdint>
#include <span>
#include <vector>

#include "engine/error.hpp"
#include "engine/forest/tree.hpp"

namespace qel {

/// What the recursion needs of one tree: its words, the pre-order number
/// of each node by position (for the covers) and the covers themselves.
struct ShapTree {
  const std::uint64_t* words;
  std::span<const std::uint32_t> number;  // by position in words
  std::span<const std::uint32_t> cover;   // by pre-order number
};

class TreeShap {
 public:
  /// Adds to `phi[feature * outputs + k]` the contributions of tree `t`
  /// for a row whose keys are `keys` (the walk's keys, one per column);
  /// `leaf_output(value_word, k_out)` says which output a leaf adds to and
  /// how much (a regression leaf adds its value to output 0, a class leaf
  /// 1 to its class). `goes_true(i, keys)` tells the side a branch sends
  /// the row and `attribute(i)` the feature it tests.
  template <class TreeT, class LeafOutput>
  void add(const TreeT& tree, const ShapTree& t, const std::uint64_t* keys, std::size_t outputs,
           double* phi, LeafOutput leaf_output) {
    path_.clear();
    recurse(tree, t, keys, outputs, phi, leaf_output, 0, 0, 1.0, 1.0, kNoFeature);
  }

 private:
  static constexpr std::uint64_t kNoFeature = ~std::uint64_t{0};

  struct Element {
    std::uint64_t feature;
    double zero_fraction;
    double one_fraction;
    double weight;
  };

  /// The path of the current node is path_[base, base + depth + 1); each
  /// level works on a copy, so a return restores its parent's.
  std::vector<Element> path_;

  static void extend(Element* p, std::size_t depth, double zero, double one,
                     std::uint64_t feature) {
    p[depth] = {feature, zero, one, depth == 0 ? 1.0 : 0.0};
    const double d = static_cast<double>(depth);
    for (std::size_t i = depth; i-- > 0;) {
      const double di = static_cast<double>(i);
      p[i + 1].weight += one * p[i].weight * (di + 1) / (d + 1);
      p[i].weight = zero * p[i].weight * (d - di) / (d + 1);
    }
  }

  static void unwind(Element* p, std::size_t depth, std::size_t index) {
    const double one = p[index].one_fraction;
    const double zero = p[index].zero_fraction;
    const double d = static_cast<double>(depth);
    double next = p[depth].weight;
    for (std::size_t i = depth; i-- > 0;) {
      const double di = static_cast<double>(i);
      if (one != 0) {
        const double tmp = p[i].weight;
        p[i].weight = next * (d + 1) / ((di + 1) * one);
        next = tmp - p[i].weight * zero * (d - di) / (d + 1);
      } else {
        p[i].weight = p[i].weight * (d + 1) / (zero * (d - di));
      }
    }
    for (std::size_t i = index; i < depth; ++i) {
      p[i].feature = p[i + 1].feature;
      p[i].zero_fraction = p[i + 1].zero_fraction;
      p[i].one_fraction = p[i + 1].one_fraction;
    }
  }

  /// The ratios the sums at a path of `depth` use: (d + 1) / (i + 1),
  /// (d - i) / (d + 1) and its inverse for i < d, computed once per depth met.
  struct Ratios {
    std::vector<double> up;
    std::vector<double> down;
    std::vector<double> per_down;
  };
  std::vector<Ratios> ratios_;

  const Ratios& ratios(std::size_t depth) {
    if (ratios_.size() <= depth) ratios_.resize(depth + 1);
    Ratios& r = ratios_[depth];
    if (r.up.size() != depth) {
      const double d = static_cast<double>(depth);
      r.up.resize(depth);
      r.down.resize(depth);
      r.per_down.resize(depth);
      for (std::size_t i = 0; i < depth; ++i) {
        const double di = static_cast<double>(i);
        r.up[i] = (d + 1) / (di + 1);
        r.down[i] = (d - di) / (d + 1);
        r.per_down[i] = (d + 1) / (d - di);
      }
    }
    return r;
  }

  /// The total weight of the path's subsets with element `index` unwound.
  static double unwound_sum(const Element* p, std::size_t depth, std::size_t index,
                            const Ratios& r) {
    const double one = p[index].one_fraction;
    const double zero = p[index].zero_fraction;
    double total = 0;
    if (one != 0) {
      const double per_one = 1 / one;
      double next = p[depth].weight;
      for (std::size_t i = depth; i-- > 0;) {
        const double tmp = next * r.up[i] * per_one;
        total += tmp;
        next = p[i].weight - tmp * zero * r.down[i];
      }
    } else {
      const double per_zero = 1 / zero;
      for (std::size_t i = depth; i-- > 0;) total += p[i].weight * per_zero * r.per_down[i];
    }
    return total;
  }

  template <class TreeT, class LeafOutput>
  void recurse(const TreeT& tree, const ShapTree& t, const std::uint64_t* keys, std::size_t outputs,
               double* phi, LeafOutput& leaf_output, std::uint64_t at, std::size_t depth,
               double zero, double one, std::uint64_t feature) {
    check(depth <= kMaxDepth + 1, "tree depth <= 512");
    // This level's path: a copy of the parent's, extended by the split.
    const std::size_t base = path_.size() - (depth == 0 ? 0 : depth);
    const std::size_t mine = path_.size();
    path_.resize(mine + depth + 1);
    for (std::size_t i = 0; i < depth; ++i) path_[mine + i] = path_[base + i];
    Element* p = path_.data() + mine;
    extend(p, depth, zero, one, feature);
    if (tree.leaf_at(at)) {
      const auto [k, amount] = leaf_output(t.words[at]);
      const Ratios& r = ratios(depth);
      for (std::size_t i = 1; i <= depth; ++i) {
        const double w = unwound_sum(p, depth, i, r);
        phi[p[i].feature * outputs + k] += w * (p[i].one_fraction - p[i].zero_fraction) * amount;
      }
      path_.resize(mine);
      return;
    }
    const std::uint64_t split = tree.attribute_of(at);
    const bool to_true = tree.goes_true(at, keys);
    const std::uint64_t true_at = TreeT::true_child(at);
    const std::uint64_t false_at = PackedNode::at(t.words, at).false_child;
    const std::uint64_t hot = to_true ? true_at : false_at;
    const std::uint64_t cold = to_true ? false_at : true_at;
    const double node_cover = t.cover[t.number[at]];
    const double hot_zero = t.cover[t.number[hot]] / node_cover;
    const double cold_zero = t.cover[t.number[cold]] / node_cover;
    double incoming_zero = 1;
    double incoming_one = 1;
    std::size_t d = depth;
    // A feature met again on the path is undone first, its fractions carried on.
    for (std::size_t i = 1; i <= d; ++i) {
      if (p[i].feature != split) continue;
      incoming_zero = p[i].zero_fraction;
      incoming_one = p[i].one_fraction;
      unwind(p, d, i);
      --d;
      break;
    }
    // Children copy the path from here: the first d + 1 elements.
    path_.resize(mine + d + 1);
    recurse(tree, t, keys, outputs, phi, leaf_output, hot, d + 1, hot_zero * incoming_zero,
            incoming_one, split);
    recurse(tree, t, keys, outputs, phi, leaf_output, cold, d + 1, cold_zero * incoming_zero, 0.0,
            split);
    path_.resize(mine);
  }
};

}  // namespace qel
