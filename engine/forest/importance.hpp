#pragma once
// Permutation importance of one tree on its out-of-bag rows.
//
// No column is shuffled: every OOB row is paired with a partner row from a
// shuffled copy of the OOB list, and the pair walks the tree together. At
// nodes on the feature under test the partner's value decides the side,
// elsewhere the row's own values do. One pass yields the baseline of every
// row and the shuffled outcome of every feature the tree uses.
//
// Where the frame gathers keys and the tree is packed for key walks, the
// same outcomes are found row by row instead (`keyed_importance`): a row
// whose path never tests the feature under test reaches its own leaf with
// any partner, so only the rows whose path tests it walk again, from the
// first node on it, with the partner's key for that feature. The shuffle
// and every sum are the paired walk's, in its order.

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <limits>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/error.hpp"
#include "engine/forest/importance_aggregator.hpp"
#include "engine/forest/prediction.hpp"
#include "engine/forest/tree.hpp"
#include "engine/rfinput.hpp"
#include "engine/row_list.hpp"

namespace qel {

using ImportanceMap = std::unordered_map<std::uint64_t, ImportanceAggregator>;

/// The paired walk of the subtree rooted at `node`.
template <RfInput F, class A, class TreeT>
void cast_votes_permutational(const TreeT& tree, std::uint64_t node, const F& frame,
                              const RowList& actual, const RowList& partner, bool permuted,
                              std::uint64_t b, std::vector<std::uint64_t>& path, RowListPool& cache,
                              A& agg, std::uint64_t depth = 0) {
  const auto& n = tree.node(node);
  if (n.is_leaf()) {
    agg.ingest(permuted, b, actual, n.value);
    return;
  }
  check(depth < kMaxDepth, "tree depth <= 512");
  const std::uint64_t c = n.attribute;
  RowList true_actual = cache.take();
  RowList false_actual = cache.take();
  RowList true_partner = cache.take();
  RowList false_partner = cache.take();

  auto descend = [&](bool p, std::uint64_t feature) {
    if (!true_actual.empty())
      cast_votes_permutational(tree, TreeT::true_child(node), frame, true_actual, true_partner, p,
                               feature, path, cache, agg, depth + 1);
    if (!false_actual.empty())
      cast_votes_permutational(tree, n.false_child, frame, false_actual, false_partner, p, feature,
                               path, cache, agg, depth + 1);
  };

  // Own-value descent.
  if (!(permuted && c == b)) {
    path.push_back(c);
    actual.split_together_into(partner, frame.splitter(c, n.pivot, actual), true_actual,
                               true_partner, false_actual, false_partner);
    descend(permuted, b);
    check(!path.empty(), "path is not empty");
    path.pop_back();
  }
  // Start (or continue) the shuffled descent for feature c.
  const bool on_path = std::find(path.begin(), path.end(), c) != path.end();
  if (!on_path && !(permuted && c != b)) {
    actual.split_together_into(partner, frame.splitter(c, n.pivot, partner), true_actual,
                               true_partner, false_actual, false_partner);
    descend(true, c);
  }
  cache.release(std::move(false_partner));
  cache.release(std::move(true_partner));
  cache.release(std::move(false_actual));
  cache.release(std::move(true_actual));
}

/// One tree's importance pass: the value of every feature the tree uses, and
/// the aggregator that holds the tree's verdict (baseline) for its OOB rows.
template <class A>
struct TreeImportance {
  std::vector<std::pair<std::uint64_t, double>> values;
  A agg;
};

/// The paired walk of every OOB row (`oob[k]` paired with `partner[k]`).
template <RfInput F, class A, class TreeT>
requires AccuracyDecreaseAggregator<A, F> TreeImportance<A> paired_walk_importance(
    const TreeT& tree, const F& frame, const RowList& oob, const RowList& partner,
    RowListPool& cache) {
  A agg(frame, oob, frame.nrow());
  std::vector<std::uint64_t> path;
  path.reserve(32);
  cast_votes_permutational(tree, 0, frame, oob, partner, false, 0, path, cache, agg);
  auto values = agg.mda_iter();
  return {std::move(values), std::move(agg)};
}

/// A worker's buffers for `keyed_importance`, kept from tree to tree.
struct KeyedImportanceScratch {
  /// A row that leaves its own path: its place in the OOB list, the
  /// feature shuffled, and the child its partner's key takes there (its
  /// leaf, once walked).
  struct Detour {
    std::uint32_t place;
    std::uint32_t attribute;
    std::uint32_t from;
  };
  std::vector<std::uint64_t> keys;          // a block of OOB rows' keys, row after row
  std::vector<std::uint64_t> partner_keys;  // their partners' keys (blocks only)
  std::vector<std::uint32_t> place_of_row;  // by row number: its place in the OOB list
  std::vector<std::uint32_t> leaf_of;       // by row of the block: its own leaf
  std::vector<std::uint32_t> path;          // the block's own paths (branch positions)
  std::vector<std::uint32_t> path_start;    // by row of the block: where its path begins
  /// Each lane's path while kLanes rows walk together.
  static constexpr std::size_t kLanePath = kMaxDepth + 2;
  std::vector<std::uint32_t> lane_path = std::vector<std::uint32_t>(kLanes * kLanePath);
  std::vector<std::uint32_t> met;  // by attribute: 1 + the last place that met it
  std::vector<std::uint8_t> left;  // by attribute: whether that place left its path
  std::vector<Detour> detours;
  /// Where a row leaves its path: the feature, the child it goes to, and
  /// whether that child is a leaf.
  struct Leaving {
    std::uint32_t attribute;
    std::uint32_t at;
    std::uint32_t leaf;
  };
  std::vector<Leaving> leaving;           // one row's, at most one per node of its path
  std::vector<std::uint32_t> detours_of;  // by attribute: rows whose path tests it
  std::vector<std::uint64_t> moved;       // (leaf << 32 | place), one per row that moved
  std::vector<std::uint32_t> moved_attribute;
  std::vector<std::uint64_t> by_attribute;  // `moved` grouped by attribute
  std::vector<std::uint32_t> starts;        // by attribute: where its group begins
  std::vector<std::uint32_t> cursor;
  std::vector<std::uint64_t> sorted;
  std::vector<std::uint32_t> walking;  // the detours that leave onto a branch
  RowList group;
};

/// How `keyed_importance` splits the OOB rows (and groups what moved): in
/// blocks of `rows`, the partners' keys gathered beside them; or, where the
/// keys of all OOB rows number at most `whole_keys`, all in one block, each
/// partner's keys read from its own row's.
struct KeyedImportanceBlocks {
  std::size_t rows = 4096;
  std::size_t whole_keys = std::size_t{1} << 22;
  /// A feature with fewer moved rows has them sorted, not counted by leaf.
  std::size_t sorted_below = 256;
};

/// The paired walk's outcome, found by walking keys (see the top of this
/// file). Every attribute of `tree` must be below `frame.key_stride()`, and
/// the tree must be walkable on the frame's keys.
///
/// A row walks its own path once. With the feature under test shuffled,
/// it follows that path until a node on the feature sends its partner's
/// key the other way; only there does it walk again, with the partner's
/// key for that feature, to its new leaf. Rows go in blocks, so that the
/// buffers stay small on large tables.
///
/// The paired walk sums a feature's changes leaf by leaf in pre-order (a
/// packed tree's leaf positions ascend in pre-order), each leaf's rows in
/// list order; the groups below are handed to the aggregator in that order.
/// A row that stays in its leaf changes nothing (its term is exactly zero),
/// so it is left out of its group; a feature some row's path tests keeps
/// its entry even when no row moves.
template <RfInput F, class A, class TreeT>
requires AccuracyDecreaseAggregator<A, F> && RowKeyedInput<F> TreeImportance<A> keyed_importance(
    const TreeT& tree, const F& frame, const RowList& oob, const RowList& partner,
    KeyedImportanceScratch& s, KeyedImportanceBlocks blocks = {}) {
  using LeafValue = typename F::LeafValue;
  A agg(frame, oob, frame.nrow());
  const std::uint64_t* words = tree.words();
  const std::size_t n = oob.size();
  check(n == partner.size(), "each out-of-bag row has a partner");
  check(n < std::numeric_limits<std::uint32_t>::max(), "out-of-bag rows fit 32 bits");
  auto value_at = [words](std::uint32_t at) { return std::bit_cast<LeafValue>(words[at]); };
  RowList& one = s.group;
  if (tree.word_count() == 1) {  // a lone leaf tests no feature
    agg.ingest(false, 0, oob, value_at(0));
    return {agg.mda_iter(), std::move(agg)};
  }
  const std::uint64_t stride = frame.key_stride();
  const bool mixed = tree.has_mixed_tests();
  s.met.assign(stride, 0);
  s.left.assign(stride, 0);
  s.detours_of.assign(stride, 0);
  s.moved.clear();
  s.moved_attribute.clear();
  auto move = [&](std::uint32_t place, std::uint32_t attribute, std::uint32_t leaf_at) {
    s.moved.push_back(std::uint64_t{leaf_at} << 32 | place);
    s.moved_attribute.push_back(attribute);
  };
  const bool whole = n * stride <= blocks.whole_keys;
  const std::size_t block_rows = whole ? n : std::min(n, blocks.rows);
  s.keys.resize(block_rows * stride);
  s.partner_keys.resize(whole ? 0 : block_rows * stride);
  s.leaf_of.resize(block_rows);
  if (whole) {
    s.place_of_row.resize(frame.nrow());
    for (std::size_t k = 0; k < n; ++k) {
      check_index(oob[k], s.place_of_row.size(), "out-of-bag row");
      s.place_of_row[oob[k]] = static_cast<std::uint32_t>(k);
    }
  }
  one.resize(1);

  auto block = [&]<bool kMixedTests, bool kFlips>(std::size_t begin, std::size_t count) {
    const std::uint64_t* keys = s.keys.data();
    auto partner_row = [&](std::size_t r) {
      return whole ? keys + std::size_t{s.place_of_row[partner[begin + r]]} * stride
                   : s.partner_keys.data() + r * stride;
    };
    // Own walks, kLanes rows in lockstep, each lane keeping its path (a
    // lane that found its leaf steps to it again, and keeps no more).
    s.path.clear();
    s.path_start.assign(count + 1, 0);
    std::size_t k = 0;
    for (; k + kLanes <= count; k += kLanes) {
      std::uint32_t at[kLanes] = {};
      std::uint32_t next[kLanes];
      std::uint32_t found[kLanes] = {};
      std::uint32_t length[kLanes] = {};
      // A lane writes its branch at its length every step and grows only
      // while it walks; a path is at most kMaxDepth branches long.
      for (std::size_t steps = 0;; ++steps) {
        check(steps <= kMaxDepth, "tree depth <= 512");
        std::uint32_t all_found = 1;
        for (std::size_t l = 0; l < kLanes; ++l) {
          s.lane_path[l * KeyedImportanceScratch::kLanePath + length[l]] = at[l];
          length[l] += found[l] ^ 1;
          std::uint32_t leaf;
          next[l] = step<kMixedTests, kFlips>(words, at[l], keys + (k + l) * stride, leaf);
          found[l] |= leaf;
          at[l] = leaf ? at[l] : next[l];
          all_found &= leaf;
        }
        if (all_found) break;
      }
      for (std::size_t l = 0; l < kLanes; ++l) {
        s.leaf_of[k + l] = next[l];
        const std::uint32_t* lane = s.lane_path.data() + l * KeyedImportanceScratch::kLanePath;
        s.path.insert(s.path.end(), lane, lane + length[l]);
        s.path_start[k + l + 1] = static_cast<std::uint32_t>(s.path.size());
      }
    }
    for (; k < count; ++k) {
      std::uint32_t at = 0;
      std::uint32_t leaf = 0;
      for (;;) {
        s.path.push_back(at);
        const std::uint32_t next = step<kMixedTests, kFlips>(words, at, keys + k * stride, leaf);
        if (leaf) {
          s.leaf_of[k] = next;
          break;
        }
        at = next;
      }
      s.path_start[k + 1] = static_cast<std::uint32_t>(s.path.size());
    }
    for (std::size_t r = 0; r < count; ++r) {
      one[0] = oob[begin + r];
      agg.ingest(false, 0, one, value_at(s.leaf_of[r]));
    }
    // Along each own path: the first node of each feature counts the row
    // for that feature; at each node of a feature whose shuffle has not
    // yet left the path, the partner's key is tested, and where it goes
    // the other way the row leaves there.
    s.detours.clear();
    s.walking.clear();
    auto leave = [&](std::uint32_t place, std::uint32_t a, std::uint32_t swapped,
                     std::uint32_t leaf) {
      if (!leaf) s.walking.push_back(static_cast<std::uint32_t>(s.detours.size()));
      s.detours.push_back({place, a, swapped});
    };
    for (std::size_t r = 0; r < count; ++r) {
      const auto place = static_cast<std::uint32_t>(begin + r);
      const std::uint32_t* path = s.path.data() + s.path_start[r];
      const std::size_t length = s.path_start[r + 1] - s.path_start[r];
      const std::uint64_t* partner_keys_of_row = partner_row(r);
      if (r + 4 < count) {
        const std::uint64_t* ahead = partner_row(r + 4);
        for (std::size_t b = 0; b < stride * sizeof(std::uint64_t); b += 64)
          __builtin_prefetch(reinterpret_cast<const char*>(ahead) + b);
      }
      if (stride <= 64) {
        // The features met and left in two masks; every node tested, the
        // places where a row leaves gathered without a branch, then taken.
        std::uint64_t met = 0;
        std::uint64_t left = 0;
        std::size_t leaving = 0;
        if (s.leaving.size() < length) s.leaving.resize(length);
        for (std::size_t i = 0; i < length; ++i) {
          const std::uint32_t at = path[i];
          const std::uint32_t a = PackedNode::at(words, at).attribute_field();
          const std::uint64_t bit = std::uint64_t{1} << a;
          met |= bit;
          std::uint32_t leaf;
          const std::uint32_t swapped =
              step<kMixedTests, kFlips>(words, at, partner_keys_of_row, leaf);
          const std::uint32_t own = i + 1 < length ? path[i + 1] : s.leaf_of[r];
          const std::uint64_t leaves = (swapped != own) && (left & bit) == 0 ? bit : 0;
          left |= leaves;
          s.leaving[leaving] = {a, swapped, leaf};
          leaving += leaves != 0 ? 1 : 0;
        }
        for (std::size_t x = 0; x < leaving; ++x)
          leave(place, s.leaving[x].attribute, s.leaving[x].at, s.leaving[x].leaf);
        for (; met != 0; met &= met - 1) s.detours_of[std::countr_zero(met)] += 1;
        continue;
      }
      const std::uint32_t mark = place + 1;
      for (std::size_t i = 0; i < length; ++i) {
        const std::uint32_t at = path[i];
        const std::uint32_t a = PackedNode::at(words, at).attribute_field();
        if (s.met[a] != mark) {
          s.met[a] = mark;
          s.left[a] = 0;
          s.detours_of[a] += 1;
        } else if (s.left[a]) {
          continue;
        }
        std::uint32_t leaf;
        const std::uint32_t swapped =
            step<kMixedTests, kFlips>(words, at, partner_keys_of_row, leaf);
        const std::uint32_t own = i + 1 < length ? path[i + 1] : s.leaf_of[r];
        if (swapped == own) continue;
        s.left[a] = 1;
        leave(place, a, swapped, leaf);
      }
    }
    // The rows that left onto a branch, walked on from there, kLanes in
    // lockstep; each detour's `from` becomes its leaf.
    const std::size_t total = s.walking.size();
    const std::size_t full = total - total % kLanes;
    auto key_of_detour = [&](const KeyedImportanceScratch::Detour& d) {
      const std::size_t r = d.place - begin;
      return std::pair{keys + r * stride, partner_row(r)[d.attribute]};
    };
    for (std::size_t first = 0; first < full; first += kLanes) {
      std::uint32_t at[kLanes];
      std::uint32_t next[kLanes];
      std::uint32_t shuffled[kLanes];
      std::uint64_t swapped[kLanes];
      const std::uint64_t* row_keys[kLanes];
      for (std::size_t l = 0; l < kLanes; ++l) {
        const auto& d = s.detours[s.walking[first + l]];
        at[l] = d.from;
        shuffled[l] = d.attribute;
        std::tie(row_keys[l], swapped[l]) = key_of_detour(d);
      }
      for (;;) {
        std::uint32_t all_found = 1;
        for (std::size_t l = 0; l < kLanes; ++l) {
          std::uint32_t leaf;
          const auto key_of = [&](std::uint32_t a) {
            return a == shuffled[l] ? swapped[l] : row_keys[l][a];
          };
          next[l] = step_by<kMixedTests, kFlips>(words, at[l], key_of, leaf);
          at[l] = leaf ? at[l] : next[l];
          all_found &= leaf;
        }
        if (all_found) break;
      }
      for (std::size_t l = 0; l < kLanes; ++l) s.detours[s.walking[first + l]].from = next[l];
    }
    for (std::size_t x = full; x < total; ++x) {
      auto& d = s.detours[s.walking[x]];
      const std::uint64_t* row_keys;
      std::uint64_t swapped;
      std::tie(row_keys, swapped) = key_of_detour(d);
      const auto key_of = [&](std::uint32_t a) { return a == d.attribute ? swapped : row_keys[a]; };
      std::uint32_t at = d.from;
      std::uint32_t leaf = 0;
      std::uint32_t next;
      for (;;) {
        next = step_by<kMixedTests, kFlips>(words, at, key_of, leaf);
        if (leaf) break;
        at = next;
      }
      d.from = next;
    }
    // In place order, block after block: every group below keeps it.
    for (const auto& d : s.detours) move(d.place, d.attribute, d.from);
  };

  for (std::size_t begin = 0; begin < n; begin += block_rows) {
    const std::size_t count = std::min(block_rows, n - begin);
    frame.gather_keys_of(std::span<const std::uint64_t>(oob.data() + begin, count), s.keys.data());
    if (!whole)
      frame.gather_keys_of(std::span<const std::uint64_t>(partner.data() + begin, count),
                           s.partner_keys.data());
    if (tree.learns_missing()) {
      if (mixed) {
        block.template operator()<true, true>(begin, count);
      } else {
        block.template operator()<false, true>(begin, count);
      }
    } else if (mixed) {
      block.template operator()<true, false>(begin, count);
    } else {
      block.template operator()<false, false>(begin, count);
    }
  }

  // Grouped by feature, then by leaf and place: counting sorts by feature
  // and by leaf number (leaf numbers ascend with positions), both stable,
  // keep the place order `moved` is in; a short group is simply sorted.
  const typename TreeT::LeafNumbering number(tree);
  s.starts.assign(stride + 1, 0);
  for (const std::uint32_t a : s.moved_attribute) s.starts[a + 1] += 1;
  for (std::size_t a = 0; a < stride; ++a) s.starts[a + 1] += s.starts[a];
  s.by_attribute.resize(s.moved.size());
  s.cursor.assign(s.starts.begin(), s.starts.end() - 1);
  for (std::size_t m = 0; m < s.moved.size(); ++m)
    s.by_attribute[s.cursor[s.moved_attribute[m]]++] = s.moved[m];
  for (std::uint32_t a = 0; a < stride; ++a) {
    if (s.detours_of[a] == 0) continue;
    const auto first = s.by_attribute.begin() + s.starts[a];
    const auto last = s.by_attribute.begin() + s.starts[a + 1];
    if (static_cast<std::size_t>(last - first) < blocks.sorted_below) {
      std::sort(first, last);
    } else {
      s.cursor.assign(number.leaves() + 1, 0);
      for (auto g = first; g != last; ++g) s.cursor[number(*g >> 32) + 1] += 1;
      for (std::size_t l = 0; l < number.leaves(); ++l) s.cursor[l + 1] += s.cursor[l];
      s.sorted.resize(static_cast<std::size_t>(last - first));
      for (auto g = first; g != last; ++g) s.sorted[s.cursor[number(*g >> 32)]++] = *g;
      std::copy(s.sorted.begin(), s.sorted.end(), first);
    }
    if (first == last) {
      one.clear();
      agg.ingest(true, a, one, LeafValue{});  // no row moved: the entry, at 0
      continue;
    }
    for (auto g = first; g != last;) {
      const auto leaf = static_cast<std::uint32_t>(*g >> 32);
      one.clear();
      for (; g != last && static_cast<std::uint32_t>(*g >> 32) == leaf; ++g)
        one.push_back(oob[static_cast<std::uint32_t>(*g)]);
      agg.ingest(true, a, one, value_at(leaf));
    }
  }
  auto values = agg.mda_iter();
  return {std::move(values), std::move(agg)};
}

/// Measures every feature the tree uses on its OOB rows; the partner order
/// is one shuffle of the OOB list drawn from `rng`.
template <RfInput F, class A, class TreeT>
requires AccuracyDecreaseAggregator<A, F> TreeImportance<A> tree_importance(
    const TreeT& tree, const F& frame, const RowList& oob, RfRng& rng, RowListPool& cache) {
  const RowList partner = oob.permute(rng);
  return paired_walk_importance<F, A>(tree, frame, oob, partner, cache);
}

/// The per-tree pass: measures every feature the tree uses and, when
/// `oob_votes` is given, casts the tree's verdict for its OOB rows.
template <RfInput F, class A, class TreeT>
requires AccuracyDecreaseAggregator<A, F>
void permutational_importance(const TreeT& tree, const F& frame, const RowList& oob, RfRng& rng,
                              RowListPool& cache, ImportanceMap& importance,
                              std::vector<typename F::Votes>* oob_votes) {
  auto pass = tree_importance<F, A>(tree, frame, oob, rng, cache);
  for (const auto& [feature, x] : pass.values) importance[feature].push(x);
  if (oob_votes != nullptr) {
    for (const std::uint64_t row : oob) {
      check_index(row, oob_votes->size(), "row of the out-of-bag votes");
      pass.agg.add_baseline_vote(row, (*oob_votes)[row]);
    }
  }
}

}  // namespace qel
