#pragma once
// Per-row feature contributions of a tree: exact path-dependent TreeSHAP.
//
// The game: the conditional expectation of a tree given a set S of features
// follows the row at nodes whose feature is in S and averages both children
// by their covers elsewhere (Lundberg, Erion and Lee, "Consistent
// individualized feature attribution for tree ensembles"). For a leaf v,
// feature j on its path has p_j (1 if the row takes every j-edge to v, else
// 0) and q_j (the product of the cover ratios of those edges); the leaf adds
// value_v * prod_{j in S} p_j * prod_{j not in S} q_j. Writing the Shapley
// weights as integrals, feature i's share of leaf v is
//
//   value_v (p_i - q_i) * integral_0^1 prod_{j != i} (q_j + (p_j - q_j) t) dt,
//
// an integral of a polynomial of degree below the number d of distinct
// features on the path. Following Yu et al. ("Linear TreeShap"), the
// polynomials of all leaves below a node are summed once, as values at the
// nodes of an m-point Gauss-Legendre rule (exact for m >= d / 2), and each
// feature's shares are collected edge by edge on the way back up:
// O(nodes x m) per row and tree, where the classic recursion costs
// O(leaves x depth^2).
//
// Per edge e of feature j into child c (P_c the product of the path's
// factors, H_c the sum of value_v * P_v over the leaves below c):
//   K_e = (H_c - sum of H over the next j-edges below) / factor_j(c)
//         + sum of K over those edges,
//   phi_j += ((p_j - q_j at c) - (p_j - q_j above e)) * integral K_e.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <span>
#include <vector>

#include "engine/error.hpp"
#include "engine/forest/tree.hpp"

namespace qel {

/// What the walk needs of one tree: its words, the pre-order number of each
/// node by position (for the covers), the covers themselves (every one at
/// least 1), and the tree's shape (see `TreeShap::shape_of`).
struct ShapTree {
  const std::uint64_t* words;
  std::span<const std::uint32_t> number;  // by position in words
  std::span<const std::uint32_t> cover;   // by pre-order number
  std::size_t depth = 0;                  // of the deepest leaf
  std::size_t path_features = 0;          // most distinct features on one path
  std::size_t features = 0;               // 1 + the largest attribute tested
};

class TreeShap {
 public:
  /// The depth, the most distinct features on a root-to-leaf path and the
  /// number of attributes of `tree`.
  template <class TreeT>
  static ShapTree shape_of(const TreeT& tree, ShapTree t) {
    t.depth = 0;
    t.path_features = 0;
    t.features = tree.attribute_tags().empty() ? 0 : tree.attribute_tags().back().first + 1;
    if (tree.leaf_at(0)) return t;
    std::vector<std::uint32_t> on_path(t.features, 0);
    struct Step {
      std::uint64_t at;
      std::size_t depth;
      std::size_t distinct;
      bool leaving;  // the branch's own entry, popped after its children
    };
    std::vector<Step> stack{{0, 0, 0, false}};
    while (!stack.empty()) {
      const Step s = stack.back();
      stack.pop_back();
      t.depth = std::max(t.depth, s.depth);
      t.path_features = std::max(t.path_features, s.distinct);
      if (tree.leaf_at(s.at)) continue;
      const std::uint64_t a = tree.attribute_of(s.at);
      check(s.depth < kMaxDepth + 1, "tree depth <= 512");
      if (s.leaving) {
        --on_path[a];
        continue;
      }
      const std::size_t distinct = s.distinct + (on_path[a] == 0 ? 1 : 0);
      ++on_path[a];
      stack.push_back({s.at, s.depth, s.distinct, true});
      stack.push_back({PackedNode::at(t.words, s.at).false_child, s.depth + 1, distinct, false});
      stack.push_back({TreeT::true_child(s.at), s.depth + 1, distinct, false});
    }
    return t;
  }

  /// Rows explained together: they share every step that depends only on
  /// the tree, and each row's values do not depend on its companions.
  static constexpr std::size_t kRows = 16;

  /// Adds to `phi[r][feature * outputs + k]` the contributions of tree `t`
  /// (shaped by `shape_of`) for rows r < `rows` (at most kRows) whose keys
  /// are `keys[r]` (the walk's keys, one per column); `leaf_output(at,
  /// emit)` says what the leaf at word `at` adds to the outputs, calling
  /// emit(output, amount) once per output it adds to (a regression leaf
  /// its value to output 0, a class leaf 1 to its class, or its class
  /// shares to every class; outputs in ascending order).
  template <class TreeT, class LeafOutput>
  void add(const TreeT& tree, const ShapTree& t, const std::uint64_t* const* keys, std::size_t rows,
           std::size_t outputs, double* const* phi, LeafOutput leaf_output) {
    check(rows >= 1 && rows <= kRows, "1 to 16 rows explained together");
    if (tree.leaf_at(0)) return;  // a lone leaf: no feature takes part
    prepare(t, outputs, rows);
    std::fill(frame_p(0), frame_p(0) + rows_ * width_, 1.0);
    Batch b{keys, phi};
    // The common widths as constants, so that the loops over the points
    // unroll.
    switch (width_) {
      case 4:
        return visit<4>(tree, t, b, leaf_output, 0, 0);
      case 8:
        return visit<8>(tree, t, b, leaf_output, 0, 0);
      case 12:
        return visit<12>(tree, t, b, leaf_output, 0, 0);
      case 16:
        return visit<16>(tree, t, b, leaf_output, 0, 0);
      case 20:
        return visit<20>(tree, t, b, leaf_output, 0, 0);
      case 24:
        return visit<24>(tree, t, b, leaf_output, 0, 0);
      default:
        return visit<0>(tree, t, b, leaf_output, 0, 0);
    }
  }

 private:
  static constexpr std::uint32_t kNone = ~std::uint32_t{0};

  struct Batch {
    const std::uint64_t* const* keys;
    double* const* phi;
  };

  std::size_t outputs_ = 0;
  std::size_t rows_ = 0;
  std::size_t points_in_rule_ = 0;
  std::size_t width_ = 0;  // quadrature points, padded to a multiple of 4
  std::vector<double> points_;
  std::vector<double> weights_;
  std::vector<double> one_minus_point_;       // 1 - t
  std::vector<double> weight_per_one_minus_;  // w / (1 - t)
  // Per depth, scratch shared by the rows: the factors of a node's edges and
  // their reciprocals (p = 0 and p = 1), and the integration weights.
  std::vector<double> shared_;
  // Per feature: q on the current path (the same for every row), p for each
  // row, and the depth whose slot collects what the feature's edges below
  // the nearest one above send up.
  std::vector<double> q_;
  std::vector<double> p_;  // feature * kRows + row
  std::vector<std::uint32_t> slot_of_;
  // Per depth, per row: the path product P, the subtree sum H, and the slot
  // an edge into that depth collects H and integral K of the next edges of
  // its feature in.
  std::vector<double> p_frames_;
  std::vector<double> h_frames_;
  std::vector<double> slot_h_;
  std::vector<double> slot_k_;
  std::vector<std::uint8_t> slot_used_;  // whether a slot's H holds anything

  static constexpr std::size_t kShared = 8;  // vectors of `shared_` per depth
  double* frame_p(std::size_t depth) { return p_frames_.data() + depth * rows_ * width_; }
  double* frame_h(std::size_t depth) {
    return h_frames_.data() + depth * rows_ * outputs_ * width_;
  }
  double* shared(std::size_t depth) { return shared_.data() + depth * kShared * width_; }

  /// The m-point Gauss-Legendre rule on [0, 1], m >= d / 2 for the tree's
  /// d, and buffers for its depth, features and rows.
  void prepare(const ShapTree& t, std::size_t outputs, std::size_t rows) {
    const std::size_t m = std::max<std::size_t>(1, (t.path_features + 1) / 2);
    if (m != points_in_rule_) {
      points_in_rule_ = m;
      width_ = (m + 3) / 4 * 4;
      gauss_legendre(m);
    }
    outputs_ = outputs;
    rows_ = rows;
    const std::size_t f = t.features;
    q_.assign(f, 1.0);
    p_.assign(f * kRows, 1.0);
    slot_of_.assign(f, kNone);
    const std::size_t levels = t.depth + 1;
    p_frames_.resize(levels * rows * width_);
    h_frames_.resize(levels * rows * outputs * width_);
    slot_h_.resize(levels * rows * outputs * width_);
    slot_k_.resize(levels * rows * outputs);
    slot_used_.assign(levels, 0);
    shared_.resize(levels * kShared * width_);
  }

  /// Nodes and weights of the m-point rule on [0, 1] (Newton's method on
  /// the Legendre polynomial), padded to `width_` with points of weight 0.
  void gauss_legendre(std::size_t m) {
    points_.assign(width_, 0.5);
    weights_.assign(width_, 0.0);
    const double n = static_cast<double>(m);
    for (std::size_t i = 0; i < (m + 1) / 2; ++i) {
      double x = std::cos(std::numbers::pi * (static_cast<double>(i) + 0.75) / (n + 0.5));
      double derivative = 1.0;
      for (int iteration = 0; iteration < 100; ++iteration) {
        double p0 = 1.0;
        double p1 = x;
        for (std::size_t k = 2; k <= m; ++k) {
          const double kk = static_cast<double>(k);
          const double p2 = ((2 * kk - 1) * x * p1 - (kk - 1) * p0) / kk;
          p0 = p1;
          p1 = p2;
        }
        // p1 = P_m(x), p0 = P_{m-1}(x).
        derivative = n * (x * p1 - p0) / (x * x - 1);
        const double dx = p1 / derivative;
        x -= dx;
        if (std::abs(dx) < 1e-16) break;
      }
      const double w = 2 / ((1 - x * x) * derivative * derivative);
      points_[i] = (1 - x) / 2;
      points_[m - 1 - i] = (1 + x) / 2;
      weights_[i] = w / 2;
      weights_[m - 1 - i] = w / 2;
    }
    one_minus_point_.resize(width_);
    weight_per_one_minus_.resize(width_);
    for (std::size_t i = 0; i < width_; ++i) {
      one_minus_point_[i] = 1 - points_[i];
      weight_per_one_minus_[i] = weights_[i] / one_minus_point_[i];
    }
  }

  /// sum_i weight_of[i] * (a[i] - b[i]) with four running sums (the width
  /// is a multiple of 4); b may be null for zeros.
  template <std::size_t kWidth>
  static double weighted_sum(std::size_t w, const double* weight_of, const double* a,
                             const double* b) {
    if constexpr (kWidth != 0) w = kWidth;
    double sums[4] = {0.0, 0.0, 0.0, 0.0};
    if (b == nullptr) {
      for (std::size_t i = 0; i < w; i += 4)
        for (std::size_t l = 0; l < 4; ++l) sums[l] += weight_of[i + l] * a[i + l];
    } else {
      for (std::size_t i = 0; i < w; i += 4)
        for (std::size_t l = 0; l < 4; ++l) sums[l] += weight_of[i + l] * (a[i + l] - b[i + l]);
    }
    return (sums[0] + sums[1]) + (sums[2] + sums[3]);
  }

  // p is 0 or 1 for each row, and q is the same for every row: a factor
  // q + (p - q) t is one of two vectors per edge, q (1 - t) or
  // q + (1 - q) t, computed (with their reciprocals) once for all rows.
  //
  // A leaf child needs no walk of its own: its H is value * P_c, and the
  // integrand H_c / factor_new = value * P / factor_old does not depend on
  // the side, so both leaf children of a node share one sum per row.
  //
  // `kWidth`: the number of points when it is one of the constants `add`
  // picks, 0 otherwise.
  template <std::size_t kWidth, class TreeT, class LeafOutput>
  void visit(const TreeT& tree, const ShapTree& t, const Batch& b, LeafOutput& leaf_output,
             std::uint64_t at, std::size_t depth) {
    const std::size_t w = kWidth == 0 ? width_ : kWidth;
    const std::size_t outputs = outputs_;
    const std::size_t rows = rows_;
    const std::size_t row_h = outputs * w;  // one row's H
    double* h = frame_h(depth);
    const double* path = frame_p(depth);
    const std::uint64_t j = tree.attribute_of(at);
    check_index(j, q_.size(), "feature of a branch");
    const std::uint64_t children[2] = {TreeT::true_child(at),
                                       PackedNode::at(t.words, at).false_child};
    const double node_cover = t.cover[t.number[at]];
    const double old_q = q_[j];
    double* p_of_rows = p_.data() + j * kRows;
    double old_p[kRows];
    bool goes_true[kRows];
    for (std::size_t r = 0; r < rows; ++r) {
      old_p[r] = p_of_rows[r];
      goes_true[r] = tree.goes_true(at, b.keys[r]);
    }
    const std::uint32_t outer = slot_of_[j];
    const bool seen = outer != kNone;
    const double* pts = points_.data();
    const double* one_minus = one_minus_point_.data();
    const double* wts = weights_.data();
    // Shared vectors (p = 0, p = 1 each): 1 / the old factor, the new
    // factors, the integration weights over the new and the old factors.
    double* sh = shared(depth);
    double* old_inverse[2] = {sh, sh + w};
    double* new_factor[2] = {sh + 2 * w, sh + 3 * w};
    double* new_weight[2] = {sh + 4 * w, sh + 5 * w};
    double* old_weight[2] = {sh + 6 * w, sh + 7 * w};
    if (seen) {
      for (std::size_t i = 0; i < w; ++i) {
        old_inverse[0][i] = 1 / (old_q * one_minus[i]);
        old_inverse[1][i] = 1 / (old_q + (1 - old_q) * pts[i]);
        old_weight[0][i] = wts[i] * old_inverse[0][i];
        old_weight[1][i] = wts[i] * old_inverse[1][i];
      }
    }
    const std::uint32_t mine = static_cast<std::uint32_t>(depth + 1);
    double* slot_h = slot_h_.data() + std::size_t{mine} * rows * row_h;
    double* slot_k = slot_k_.data() + std::size_t{mine} * rows * outputs;
    double* outer_h = seen ? slot_h_.data() + std::size_t{outer} * rows * row_h : nullptr;
    double* outer_k = seen ? slot_k_.data() + std::size_t{outer} * rows * outputs : nullptr;
    if (outputs > 1) std::fill(h, h + rows * row_h, 0.0);
    if (seen && !slot_used_[outer]) {
      slot_used_[outer] = 1;
      std::fill(outer_h, outer_h + rows * row_h, 0.0);
    }
    // Adds `hc` (output o of row r's H of a child) to this node's H and,
    // where the feature has an edge above, to that edge's slot.
    auto send_up = [&](std::size_t r, std::size_t o, const double* hc, bool first) {
      double* ho = h + r * row_h + o * w;
      if (first && outputs == 1) {
        std::copy(hc, hc + w, ho);
      } else {
        for (std::size_t i = 0; i < w; ++i) ho[i] += hc[i];
      }
      if (!seen) return;
      double* so = outer_h + r * row_h + o * w;
      for (std::size_t i = 0; i < w; ++i) so[i] += hc[i];
    };
    // Per row, the integral a leaf child's H / factor_new has per unit of
    // value: sum_i w_i P_i / factor_old_i.
    double leaf_integral[kRows];
    bool leaf_integral_known = false;
    for (int side = 0; side < 2; ++side) {
      const std::uint64_t child = children[side];
      const double ratio = t.cover[t.number[child]] / node_cover;
      const double new_q = old_q * ratio;
      for (std::size_t i = 0; i < w; ++i) {
        new_factor[0][i] = new_q * one_minus[i];
        new_factor[1][i] = new_q + (1 - new_q) * pts[i];
      }
      double new_p[kRows];
      double gain[kRows];
      for (std::size_t r = 0; r < rows; ++r) {
        new_p[r] = (side == 0) == goes_true[r] ? old_p[r] : 0.0;
        gain[r] = (new_p[r] - new_q) - (old_p[r] - old_q);
      }
      // Row r's child path product: P * factor_new / factor_old.
      auto child_path = [&](std::size_t r, double* dst, double scale) {
        const double* path_r = path + r * w;
        const double* f = new_factor[new_p[r] != 0.0 ? 1 : 0];
        if (seen) {
          const double* inv = old_inverse[old_p[r] != 0.0 ? 1 : 0];
          for (std::size_t i = 0; i < w; ++i) dst[i] = path_r[i] * scale * f[i] * inv[i];
        } else {
          for (std::size_t i = 0; i < w; ++i) dst[i] = path_r[i] * scale * f[i];
        }
      };
      if (tree.leaf_at(child)) {
        if (!leaf_integral_known) {
          leaf_integral_known = true;
          for (std::size_t r = 0; r < rows; ++r)
            leaf_integral[r] = weighted_sum<kWidth>(
                w, seen ? old_weight[old_p[r] != 0.0 ? 1 : 0] : wts, path + r * w, nullptr);
        }
        double* hc = frame_h(depth + 1);  // scratch: one row's values
        leaf_output(child, [&](std::size_t k, double amount) {
          check_index(k, outputs, "output of a leaf");
          for (std::size_t r = 0; r < rows; ++r) {
            child_path(r, hc, amount);
            const double integral = amount * leaf_integral[r];
            b.phi[r][j * outputs + k] += gain[r] * integral;
            if (seen) outer_k[r * outputs + k] += integral;
            send_up(r, k, hc, side == 0);
          }
        });
        continue;
      }
      double* child_frame = frame_p(depth + 1);
      for (std::size_t r = 0; r < rows; ++r) child_path(r, child_frame + r * w, 1.0);
      slot_used_[mine] = 0;
      std::fill(slot_k, slot_k + rows * outputs, 0.0);
      q_[j] = new_q;
      for (std::size_t r = 0; r < rows; ++r) p_of_rows[r] = new_p[r];
      slot_of_[j] = mine;
      visit<kWidth>(tree, t, b, leaf_output, child, depth + 1);
      slot_of_[j] = outer;
      q_[j] = old_q;
      for (std::size_t r = 0; r < rows; ++r) p_of_rows[r] = old_p[r];
      // integral K = sum_i w_i (H - H of the next edges below) / factor(t_i)
      // + their integrals.
      for (std::size_t i = 0; i < w; ++i) {
        new_weight[0][i] = weight_per_one_minus_[i] / new_q;
        new_weight[1][i] = wts[i] / new_factor[1][i];
      }
      const double* hc = frame_h(depth + 1);
      const bool below = slot_used_[mine] != 0;
      for (std::size_t r = 0; r < rows; ++r) {
        const double* weight_of = new_weight[new_p[r] != 0.0 ? 1 : 0];
        for (std::size_t o = 0; o < outputs; ++o) {
          const double* hco = hc + r * row_h + o * w;
          const double integral =
              weighted_sum<kWidth>(w, weight_of, hco,
                                   below ? slot_h + r * row_h + o * w : nullptr) +
              slot_k[r * outputs + o];
          b.phi[r][j * outputs + o] += gain[r] * integral;
          if (seen) outer_k[r * outputs + o] += integral;
          send_up(r, o, hco, side == 0);
        }
      }
    }
  }
};

}  // namespace qel
