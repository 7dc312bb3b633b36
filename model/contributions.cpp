// Per-row feature contributions (TreeSHAP) over a forest that kept covers.

#include <algorithm>
#include <bit>
#include <utility>

#include "engine/forest/contributions.hpp"
#include "model/prediction_rules.hpp"
#include "model/random_forest.hpp"

namespace trov_arrow {
namespace {

/// What the leaves of a model's trees add to its outputs: a regression
/// leaf its value to output 0; a class leaf 1 to its class, or, in a forest
/// that kept its leaves' class shares, its share to every class.
template <class M>
class LeafOutputs {
 public:
  // Only a classification model that keeps leaf shares fills `numbers_`, with one leaf numbering
  // per tree after checking there is one share table per tree; an empty `numbers_` makes
  // `operator()` read the class straight from the leaf word.
  LeafOutputs(const M& m, std::size_t outputs) : m_(m), outputs_(outputs) {
    if constexpr (std::is_same_v<M, Classification>) {
      if (m.keeps_leaf_shares()) {
        qel::check(m.forest.leaf_shares.size() == m.forest.trees.len(), "shares of every tree");
        for (const auto& tree : m.forest.trees.items()) numbers_.emplace_back(tree);
      }
    }
  }

  /// Calls emit(output, amount) for what the leaf at word `at` of tree `t`
  /// adds, outputs ascending.
  template <class Emit>
  void operator()(std::size_t t, std::uint64_t at, Emit&& emit) const {
    // The leaf's word is its payload: a regression leaf's bits are its double value, and a class
    // leaf without shares holds its class index, checked against `outputs_`.
    const std::uint64_t word = m_.forest.trees.items()[t].words()[at];
    if constexpr (std::is_same_v<M, Regression>) {
      emit(0, std::bit_cast<double>(word));
    } else {
      if (numbers_.empty()) {
        qel::check_index(word, outputs_, "class of a leaf");
        emit(static_cast<std::size_t>(word), 1.0);
        return;
      }
      // `numbers_[t]` turns the leaf's word position into the leaf number that indexes tree `t`'s
      // share table; classes whose share is zero are not emitted.
      const auto shares = m_.forest.leaf_shares[t].leaf(numbers_[t](at));
      for (std::size_t k = 0; k < shares.size(); ++k)
        if (shares[k] != 0.0) emit(k, shares[k]);
    }
  }

 private:
  using Numbering =
      typename std::decay_t<decltype(std::declval<const M&>().forest)>::TreeT::LeafNumbering;
  const M& m_;
  std::size_t outputs_;
  std::vector<Numbering> numbers_;
};

// One output per decision level for a classifier, a single output for a regression.
template <class M>
std::size_t outputs_of(const M& m) {
  if constexpr (std::is_same_v<M, Classification>) {
    return m.decision_levels.size();
  } else {
    (void)m;
    return 1;
  }
}

/// The forest's expected output: each tree's leaves weighted by their
/// covers, averaged over the trees.
template <class M>
std::vector<double> expected_output(const M& m) {
  const std::size_t outputs = outputs_of(m);
  const auto& trees = m.forest.trees.items();
  std::vector<double> expected(outputs, 0.0);
  const LeafOutputs<M> leaf_outputs(m, outputs);
  for (std::size_t t = 0; t < trees.size(); ++t) {
    const auto& cover = m.forest.growth[t].covers;
    // Covers are indexed by node number, and `cover[0]` is the root's, the divisor below, so it
    // must exist.
    qel::check(cover.size() == trees[t].size() && !cover.empty(), "a cover per node");
    const std::vector<std::uint32_t> number = trees[t].node_numbers();
    // Nodes take differing numbers of words, so the walk steps by `width_at`, and `number[i]` maps
    // a word position to its node number.
    for (std::size_t i = 0; i < trees[t].word_count(); i += trees[t].width_at(i)) {
      if (!trees[t].leaf_at(i)) continue;
      leaf_outputs(t, i, [&](std::size_t k, double amount) {
        qel::check_index(k, outputs, "output of a leaf");
        // A leaf's weight is its cover over the root's: with root cover 10 and a class-1 leaf of
        // cover 4, class 1 gains 0.4 from that tree; the sums are then averaged over the trees.
        expected[k] += amount * (static_cast<double>(cover[number[i]]) / cover[0]);
      });
    }
  }
  for (double& e : expected) e /= static_cast<double>(trees.size());
  return expected;
}

// Throws unless growth records exist, the trees are kept and there is at least one tree; it
// returns `m` so calls can chain.
template <class M>
const M& needing_covers(const M& m, const char* what) {
  if (m.forest.growth.empty() || !m.forest.trees.is_kept() || m.forest.trees.len() == 0)
    throw InvalidInput(std::string(what) + " needs the trees' covers: train with covers=True");
  return m;
}

template <class M, class Frame>
std::vector<double> contributions_of(const M& m, const Frame& frame, std::size_t outputs,
                                     std::uint64_t threads, const qel::Watch* watch) {
  const auto& trees = m.forest.trees.items();
  const std::uint64_t ncol = m.meta.ncol;
  const std::uint64_t nrow = frame.nrow();
  // Each row holds `ncol * outputs` contributions followed by `outputs` expected values, which
  // `phi` fills below.
  const std::size_t width = (ncol + 1) * outputs;
  if (!m.forest.walks_on_keys(frame))
    throw InvalidInput("contributions need a table whose columns fit the trees");
  // Rejects a tree whose last attribute tag names a column past the model's `ncol`.
  for (const auto& tree : trees)
    if (!tree.attribute_tags().empty() && tree.attribute_tags().back().first >= ncol)
      throw InvalidInput("a tree splits on column " +
                         std::to_string(tree.attribute_tags().back().first) + " of a model of " +
                         std::to_string(ncol) + " columns");
  // Per tree: node numbers by position, and the leaf output rule.
  std::vector<std::vector<std::uint32_t>> numbers;
  std::vector<qel::ShapTree> shaped;
  // Reserving up front keeps each `numbers[t]` from moving while later trees are pushed, since
  // `shape_of` is handed `numbers[t]`.
  numbers.reserve(trees.size());
  shaped.reserve(trees.size());
  for (std::size_t t = 0; t < trees.size(); ++t) {
    numbers.push_back(trees[t].node_numbers());
    shaped.push_back(qel::TreeShap::shape_of(
        trees[t], {trees[t].words(), numbers[t], m.forest.growth[t].covers}));
  }
  const LeafOutputs<M> leaf_outputs(m, outputs);
  const std::vector<double> expected = expected_output(m);
  const double n_trees = static_cast<double>(trees.size());
  std::vector<double> out(nrow * width, 0.0);
  const std::uint64_t stride = frame.key_stride();
  struct Worker {
    qel::TreeShap shap;
    std::vector<std::uint64_t> keys;
  };
  constexpr std::size_t kTogether = qel::TreeShap::kRows;
  for_row_blocks(
      nrow, 64, threads, watch, [] { return Worker{}; },
      [&](std::uint64_t begin, std::uint64_t end, Worker& w) {
        // Keys are gathered once per block, `stride` words per row, and each `keys[r]` points at
        // its row's slice relative to `begin`.
        w.keys.resize((end - begin) * stride);
        frame.gather_keys(begin, end, w.keys.data());
        // Rows go through each tree kTogether at a time; a row's values do
        // not depend on the rows beside it.
        for (std::uint64_t first = begin; first < end; first += kTogether) {
          const std::size_t rows = std::min<std::uint64_t>(kTogether, end - first);
          const std::uint64_t* keys[kTogether];
          double* phi[kTogether];
          for (std::size_t r = 0; r < rows; ++r) {
            keys[r] = w.keys.data() + (first + r - begin) * stride;
            // `phi[r]` points at the row's own slot in the shared `out`; blocks cover disjoint
            // rows, so workers never write the same slot.
            phi[r] = out.data() + (first + r) * width;
          }
          // A block of rows through many deep trees takes seconds: a
          // cancellation is seen between trees.
          for (std::size_t t = 0; t < trees.size(); ++t) {
            qel::stop_if_cancelled();
            // `add` accumulates tree `t`'s contributions for up to `kTogether` rows into `phi`,
            // asking `leaf_outputs` what each reached leaf adds.
            w.shap.add(trees[t], shaped[t], keys, rows, outputs, phi,
                       [&](std::uint64_t at, auto&& emit) { leaf_outputs(t, at, emit); });
          }
          for (std::size_t r = 0; r < rows; ++r) {
            // Feature contributions are summed over trees, so dividing by the tree count averages
            // them like `expected_output`; the expected-value slots are then set, not divided.
            for (std::size_t j = 0; j < ncol * outputs; ++j) phi[r][j] /= n_trees;
            for (std::size_t k = 0; k < outputs; ++k) phi[r][ncol * outputs + k] = expected[k];
          }
        }
      });
  return out;
}

}  // namespace

ExportedArray RandomForest::contributions(const Table& x, bool validate_input,
                                          std::optional<std::uint64_t> threads,
                                          const qel::Watch* watch) const {
  check_prediction_input(x, validate_input);
  return std::visit(
      [&](const auto& m) {
        needing_covers(m, "contributions");
        // The worker count comes from the requested threads and the row count.
        const std::uint64_t n = prediction_threads(threads, x.nrow);
        const std::size_t outputs = outputs_of(m);
        std::vector<double> values = contributions_of(m, prediction_frame(m, x), outputs, n, watch);
        // Exported as one fixed-size list per row of `(ncol + 1) * outputs` values, in the layout
        // of `width`.
        return export_fixed_size_list(export_f64(std::move(values)), (m.meta.ncol + 1) * outputs);
      },
      model_);
}

std::vector<double> RandomForest::expected_value() const {
  return std::visit(
      [](const auto& m) { return expected_output(needing_covers(m, "expected_value")); }, model_);
}

bool RandomForest::has_covers() const {
  // True when growth records exist, whether or not they hold decreases.
  return std::visit([](const auto& m) { return !m.forest.growth.empty(); }, model_);
}

ExportedTable RandomForest::impurity_importance() const {
  std::vector<double> values = std::visit(
      [](const auto& m) {
        const auto& growth = needing_covers(m, "impurity_importance").forest.growth;
        // Growth notes a decrease for every split; covers counted from data
        // (RandomForest::with_covers) have none.
        const auto& trees = m.forest.trees.items();
        // A forest whose trees are all single leaves needs no decreases; the error is raised only
        // when some tree splits and no tree recorded any decrease.
        bool splits = false;
        bool decreases = false;
        for (std::size_t t = 0; t < trees.size(); ++t) {
          splits |= !trees[t].leaf_at(0);
          decreases |= !growth[t].decreases.empty();
        }
        if (splits && !decreases)
          throw InvalidInput(
              "impurity_importance needs the impurity decreases recorded while the trees grew "
              "(covers=True at training); covers counted by with_covers have none");
        return qel::impurity_importance(growth, m.meta.ncol);
      },
      model_);
  // One importance per feature, named by the model's column names.
  return feature_table("impurity_importance", meta().col_names, std::move(values));
}

}  // namespace trov_arrow
