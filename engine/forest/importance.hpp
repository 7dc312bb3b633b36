#pragma once
// Permutation importance of one tree on its out-of-bag rows.
//
// No column is shuffled: every OOB row is paired with a partner row from a
// shuffled copy of the OOB list, and the pair walks the tree together. At
// nodes on the feature under test the partner's value decides the side,
// elsewhere the row's own values do. One pass yields the baseline of every
// row and the shuffled outcome of every feature the tree uses.

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/error.hpp"
#include "engine/forest/importance_aggregator.hpp"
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

/// Measures every feature the tree uses on its OOB rows; the partner order
/// is one shuffle of the OOB list drawn from `rng`.
template <RfInput F, class A, class TreeT>
requires AccuracyDecreaseAggregator<A, F> TreeImportance<A> tree_importance(
    const TreeT& tree, const F& frame, const RowList& oob, RfRng& rng, RowListPool& cache) {
  A agg(frame, oob, frame.nrow());
  const RowList partner = oob.permute(rng);
  std::vector<std::uint64_t> path;
  path.reserve(32);
  cast_votes_permutational(tree, 0, frame, oob, partner, false, 0, path, cache, agg);
  auto values = agg.mda_iter();
  return {std::move(values), std::move(agg)};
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
