#pragma once
// The trained model as the rest of the system sees it: the facade
// `RandomForest`, its training entry and its prediction and report operations.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "engine/forest/forest.hpp"
#include "model/arrow.hpp"
#include "model/classification/frame.hpp"
#include "model/growth.hpp"
#include "model/regression/frame.hpp"
#include "model/table.hpp"
#include "model/threads.hpp"

namespace trov_arrow {

/// The decision column in one of the two kinds the facade trains on.
struct Decision {
  enum class Kind { Float64, CategoricalU64 };
  Kind kind = Kind::Float64;
  std::string name;  // for messages
  std::uint64_t length = 0;
  std::uint64_t null_count = 0;
  std::vector<double> values;           // Float64
  std::vector<std::uint64_t> codes;     // CategoricalU64
  std::vector<std::string> dictionary;  // CategoricalU64
};

/// Column metadata captured at training, used to check prediction input.
struct Metadata {
  std::vector<std::string> col_names;
  std::vector<ArrayDType> col_dtypes;
  std::vector<std::optional<std::vector<std::string>>> categorical_features_unique_values;
  std::uint64_t ncol = 0;
  std::uint64_t nrow = 0;
  /// Whether the forest learned where missing values go (`FitParams::missing`):
  /// it takes them at prediction too.
  bool learns_missing = false;
  /// Per column, the direction the forest's value takes as the column's
  /// values rise (`FitParams::monotonic_cst`: 1 up, -1 down, 0 free);
  /// empty when no column is constrained.
  std::vector<std::int8_t> monotonic = {};

  MissingValues missing_values() const {
    return learns_missing ? MissingValues::Learned : MissingValues::Refused;
  }
};

struct Classification {
  std::vector<std::string> decision_levels;
  Metadata meta;
  ClassificationForest forest;

  /// The class of every training row, where the forest keeps its leaves'
  /// class shares and their out-of-bag sums: prediction sets calibrate on
  /// them. Empty otherwise.
  std::vector<std::uint32_t> training_classes;

  /// Whether every kept tree keeps its leaves' class shares.
  bool keeps_leaf_shares() const { return !forest.leaf_shares.empty(); }
};

/// Training targets in ascending order: the distinct values, and each row's
/// place among them (rows of equal targets share it).
struct TargetOrder {
  std::vector<double> levels;
  std::vector<std::uint32_t> rank;

  static TargetOrder of(const std::vector<double>& targets);
};

struct Regression {
  Metadata meta;
  RegressionForest forest;
  /// The training decision, row by row, when the forest keeps its leaf
  /// samples (`forest.leaf_samples` name rows of it); empty otherwise.
  std::vector<double> training_targets;
  /// `training_targets` ordered, for quantiles; set with them.
  TargetOrder target_order;

  bool keeps_leaf_values() const { return !forest.leaf_samples.empty(); }
  void set_training_targets(std::vector<double> targets) {
    target_order = TargetOrder::of(targets);
    training_targets = std::move(targets);
  }
};

/// The frame that predicts from `x` for `m`: its missing values read as
/// `m`'s forest learned them.
inline classification::DataFrame prediction_frame(const Classification& m, const Table& x) {
  return classification::DataFrame(x, {}, m.decision_levels.size(), m.meta.missing_values());
}
inline regression::DataFrame prediction_frame(const Regression& m, const Table& x) {
  return regression::DataFrame(x, {}, {}, m.meta.missing_values());
}

/// Vote counts of many rows: row r's count for class k is
/// `counts[r * n_classes + k]`.
struct ClassCounts {
  std::uint64_t n_classes = 0;
  std::vector<std::uint64_t> counts;
};

/// A training request as the caller gives it; `RandomForest::fit` checks it.
struct FitParams {
  std::uint64_t trees = 0;
  std::optional<std::uint64_t> tries;  // absent: round(sqrt(ncol))
  bool save_forest = true;
  bool importance = false;
  bool oob = false;
  std::uint64_t seed = 0;
  bool classifier = false;               // how a decision column is read
  std::optional<std::uint64_t> threads;  // absent: the processors available
  /// Grow only trees [first, second) of the `trees`: a partial forest.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> tree_range;
  /// The deepest a leaf may lie, the root at depth 0; absent: no limit
  /// beyond the engine's own (512).
  std::optional<std::uint64_t> max_depth;
  /// Nodes of fewer drawn rows are leaves; at least 2.
  std::uint64_t min_samples_split = 2;
  /// A split leaves at least this many drawn rows on each side; at least 1.
  std::uint64_t min_samples_leaf = 1;
  /// Whose rules stop growth at small nodes: trov's own (sizes count drawn
  /// rows; regression nodes of fewer than 5 are leaves) or scikit-learn's
  /// (sizes count distinct rows, a row drawn twice counting once; nodes
  /// split down to `min_samples_split`).
  GrowthLimits::Rules growth_rules = GrowthLimits::Rules::Trov;
  /// A split is taken only if its impurity decrease, times its node's
  /// share of the tree's drawn rows (or weight), reaches this (finite, at
  /// least 0; 0 takes every split): scikit-learn's min_impurity_decrease.
  double min_impurity_decrease = 0.0;
  /// Trees grow best first to at most this many leaves (at least 2):
  /// scikit-learn's max_leaf_nodes. Absent: depth-first growth, unbounded.
  std::optional<std::uint64_t> max_leaf_nodes;
  /// How each tried column splits a node: at its best threshold or level
  /// subset, or at one drawn uniformly between the node's smallest and
  /// largest value (a random subset of its levels): extremely randomized
  /// trees.
  GrowthLimits::Splitter splitter = GrowthLimits::Splitter::Best;
  /// Monotonic constraints (scikit-learn's monotonic_cst): per column, 1
  /// (the forest's value never falls as the column's values rise), -1
  /// (never rises) or 0 (free), given for every column in order
  /// (`by_position`) or for some columns by name (`by_name`, the others
  /// free). Regression and two-class classification (the second class's
  /// share); a categorical column cannot be constrained.
  struct MonotonicConstraints {
    std::vector<std::int64_t> by_position;
    std::vector<std::pair<std::string, std::int64_t>> by_name;
  };
  std::optional<MonotonicConstraints> monotonic_cst;
  /// Rows each tree draws (1 .. nrow); absent: as many as there are rows.
  std::optional<std::uint64_t> max_samples;
  /// Draws with replacement (a bootstrap sample) or without.
  bool bootstrap = true;
  /// How classification scores a split: Gini impurity, or entropy
  /// (information gain). Regression refuses entropy.
  enum class Criterion { Gini, Entropy };
  Criterion criterion = Criterion::Gini;
  /// A weight per row (finite, >= 0, not all 0): with `bootstrap`, rows are
  /// drawn in proportion to their weights; without, a row enters each tree
  /// as often as its weight, which must then be a whole number. A row of
  /// weight 0 is left out, as if it were not in the table.
  std::optional<std::vector<double>> sample_weight;
  /// Every tree keeps each node's drawn rows (its cover) and its splits'
  /// impurity decreases: the impurity importance and the tree export read them.
  bool covers = false;
  /// Regression only: every tree keeps the rows drawn into each leaf (with
  /// their draw counts) and the training targets are kept, for quantiles.
  bool keep_leaf_values = false;
  /// Classification only: every leaf keeps its class shares (the share of
  /// its drawn rows, or of their weight, in each class), for predictions
  /// that average them over the trees (`predict_shares`, `oob_shares`)
  /// instead of counting votes.
  bool leaf_class_shares = false;
  /// Learn where missing feature values go (nulls in any column, NaN in a
  /// float column) at every split, and take them at prediction; without,
  /// a table holding nulls is refused.
  bool missing = false;
};

/// What makes a forest grown over a range of tree indices mergeable with
/// the other ranges of the same training call.
struct PartOf {
  std::uint64_t begin = 0;  // the trees [begin, end) of a forest of `trees`
  std::uint64_t end = 0;
  std::uint64_t trees = 0;
  std::uint64_t seed = 0;
  /// A hash of the training data and of every parameter that shapes the
  /// trees (not the range, not the thread count): parts of one call agree.
  std::uint64_t fingerprint = 0;
  bool importance = false;  // the reports the parts carry
  bool oob = false;
  qel::Sampling sampling{};  // the rows each tree drew

  friend bool operator==(const PartOf&, const PartOf&) = default;
};

/// Values computed from a model on demand and kept for the next call:
/// the interval margins (or prediction set thresholds) by coverage, and the Gram matrix of the
/// trees' centred draw counts. Safe to use from many threads. Copies and moves start empty: the
/// values belong to the model they were computed from.
class DerivedValues {
 public:
  DerivedValues() = default;
  DerivedValues(const DerivedValues&) {}
  DerivedValues(DerivedValues&&) noexcept {}
  DerivedValues& operator=(const DerivedValues&) {
    clear();
    return *this;
  }
  DerivedValues& operator=(DerivedValues&&) noexcept {
    clear();
    return *this;
  }
  ~DerivedValues() = default;

  std::optional<double> margin(double coverage) const {
    const std::lock_guard<std::mutex> lock(mu_);
    const auto it = margins_.find(coverage);
    if (it == margins_.end()) return std::nullopt;
    return it->second;
  }
  void keep_margin(double coverage, double margin) const {
    const std::lock_guard<std::mutex> lock(mu_);
    margins_.emplace(coverage, margin);
  }
  std::shared_ptr<const std::vector<double>> draws_gram() const {
    const std::lock_guard<std::mutex> lock(mu_);
    return draws_gram_;
  }
  /// Keeps `gram` unless one is kept already; returns the one kept.
  std::shared_ptr<const std::vector<double>> keep_draws_gram(
      std::shared_ptr<const std::vector<double>> gram) const {
    const std::lock_guard<std::mutex> lock(mu_);
    if (!draws_gram_) draws_gram_ = std::move(gram);
    return draws_gram_;
  }

 private:
  void clear() {
    const std::lock_guard<std::mutex> lock(mu_);
    margins_.clear();
    draws_gram_.reset();
  }
  mutable std::mutex mu_;
  mutable std::map<double, double> margins_;
  mutable std::shared_ptr<const std::vector<double>> draws_gram_;
};

class RandomForest {
 public:
  explicit RandomForest(Classification m, std::optional<PartOf> part = std::nullopt)
      : model_(std::move(m)), part_(part) {}
  explicit RandomForest(Regression m, std::optional<PartOf> part = std::nullopt)
      : model_(std::move(m)), part_(part) {}

  /// Trains a forest: checks `p` and the data in their fixed order, then
  /// grows. With a `watch`, the calling thread polls it while the trees grow
  /// (it may cancel: then `qel::Cancelled` is thrown).
  static RandomForest fit(Table df, Decision y, const FitParams& p,
                          const qel::Watch* watch = nullptr);
  /// The same from an Arrow decision column, converted as `p.classifier` says.
  static RandomForest fit(Table df, const ColumnArray& y, const FitParams& p,
                          const qel::Watch* watch = nullptr);

  /// Returns `x` unchanged when it fits the model; fails otherwise.
  const Table& validate_x(const Table& x) const;
  /// What every prediction checks of `x` before a tree meets it: that it
  /// fits the model (with `validate_input`), and its category codes always.
  void check_prediction_input(const Table& x, bool validate_input) const;

  ExportedArray predict(const Table& x, std::uint64_t seed, bool validate_input,
                        std::optional<std::uint64_t> threads,
                        const qel::Watch* watch = nullptr) const;
  ClassCounts predict_votes_raw(const Table& x, bool validate_input,
                                std::optional<std::uint64_t> threads,
                                const qel::Watch* watch = nullptr) const;
  /// The leaf every row of `x` reaches in every tree, by its node number
  /// (0 for the root, then in pre-order: a branch, its true subtree, its
  /// false subtree), as a fixed-size list of one number per tree.
  ExportedArray apply(const Table& x, bool validate_input, std::optional<std::uint64_t> threads,
                      const qel::Watch* watch = nullptr) const;
  /// Every kept tree's own prediction for every row of `x`: its leaf value
  /// (regression, float64) or its class code (classification, uint64, an
  /// index into the decision levels), as a fixed-size list of one value per
  /// tree, trees in order.
  ExportedArray predict_trees(const Table& x, bool validate_input,
                              std::optional<std::uint64_t> threads,
                              const qel::Watch* watch = nullptr) const;
  ExportedTable predict_votes(const Table& x, bool validate_input,
                              std::optional<std::uint64_t> threads,
                              const qel::Watch* watch = nullptr) const;

  /// This whole forest of n trees followed by `more`, the partial forest
  /// of trees n .. m of a forest of m grown by the same data, parameters and
  /// seed: the forest of m trees one call grows, bit for bit (tree i depends
  /// only on the seed and i). Checks what the two carry, not their data.
  RandomForest extended(const RandomForest& more) const;

  /// Quantile regression: for every row of `x`, the quantiles `qs` (each
  /// in [0, 1]) of the training targets in the leaves the row reaches, each
  /// target weighted by its draws in the leaf over the leaf's draws,
  /// averaged over the trees (the rule of `qel::weighted_quantiles`); a
  /// fixed-size list of one value per quantile. Needs `keep_leaf_values`.
  ExportedArray predict_quantiles(const Table& x, std::span<const double> qs, bool validate_input,
                                  std::optional<std::uint64_t> threads,
                                  const qel::Watch* watch = nullptr) const;
  /// The same for every training row from the trees that did not draw it
  /// (NaN for a row every tree drew).
  ExportedArray oob_quantiles(std::span<const double> qs, std::optional<std::uint64_t> threads,
                              const qel::Watch* watch = nullptr) const;
  /// Conformalized quantile regression calibrated out of bag: for every
  /// row of `x`, the interval [lo, hi] between its quantiles at
  /// (1 - coverage) / 2 and (1 + coverage) / 2, each moved out (or in) by
  /// one margin: the ceil((n + 1) * coverage)-th smallest of the n training
  /// rows' scores, a row's score being how far its target lies outside its
  /// out-of-bag interval. Needs `keep_leaf_values` and enough rows left out.
  ExportedArray predict_interval(const Table& x, double coverage, bool validate_input,
                                 std::optional<std::uint64_t> threads,
                                 const qel::Watch* watch = nullptr) const;
  /// How often each kept tree drew each training row (a forest that keeps
  /// its leaf values): a fixed-size list of one uint32 count per tree.
  ExportedArray draws() const;
  /// The variance of the forest's prediction for every row of `x`: the
  /// bias-corrected infinitesimal jackknife (Wager, Hastie and Efron 2014),
  /// V = sum over training rows i of Cov_b(N_bi, t_b)^2 - n / B^2 * sum over
  /// trees b of (t_b - mean t)^2, from each tree's draw counts N_bi and
  /// prediction t_b. Needs `keep_leaf_values` (the draws). May be negative
  /// for few trees: the correction can exceed the estimate.
  ExportedArray predict_variance(const Table& x, bool validate_input,
                                 std::optional<std::uint64_t> threads,
                                 const qel::Watch* watch = nullptr) const;
  /// The mean over the kept trees of the class shares of the leaf every
  /// row of `x` reaches (a forest trained with `leaf_class_shares`): a
  /// fixed-size list of one share per class, classes in the order of the
  /// decision levels.
  ExportedArray predict_shares(const Table& x, bool validate_input,
                               std::optional<std::uint64_t> threads,
                               const qel::Watch* watch = nullptr) const;
  /// The same for every training row from the trees that left it out (NaN
  /// for a row every tree drew); needs `oob` and `leaf_class_shares`.
  ExportedArray oob_shares() const;
  /// Adaptive prediction sets calibrated out of bag: for every row of `x`,
  /// the classes of the highest `predict_shares` whose shares, added in
  /// that order (ties by class), first reach a threshold: the
  /// ceil((n + 1) * coverage)-th smallest of the n training rows' scores,
  /// a row's score being the out-of-bag shares of its own class and of
  /// every class ahead of it. A fixed-size list of one boolean per class.
  /// Needs `leaf_class_shares` and `oob`.
  ExportedArray predict_set(const Table& x, double coverage, bool validate_input,
                            std::optional<std::uint64_t> threads,
                            const qel::Watch* watch = nullptr) const;
  /// Whether the forest can predict quantiles.
  bool keeps_leaf_values() const;
  /// Whether the forest kept its trees' covers (trained with `covers`).
  bool has_covers() const;
  /// The total impurity decrease of each feature over all splits, each
  /// tree's normalised to sum to 1, averaged, and normalised again (as
  /// scikit-learn's `feature_importances_`): the record batch
  /// "impurity_importance", columns "column" and "importance". Needs covers
  /// recorded while the trees grew.
  ExportedTable impurity_importance() const;
  /// A copy of this forest whose covers count the rows of `x` that reach
  /// each node of each tree, for `contributions` and `expected_value` of a
  /// forest trained without covers. Every node must be reached (the rows the
  /// forest was trained on reach every node). Such covers come with no
  /// impurity decreases: `impurity_importance` refuses the copy.
  RandomForest with_covers(const Table& x, bool validate_input,
                           std::optional<std::uint64_t> threads,
                           const qel::Watch* watch = nullptr) const;
  /// Exact path-dependent TreeSHAP contributions of every feature to every
  /// row's prediction, with the forest's expected value: per row, (ncol + 1)
  /// x outputs values, feature-major (feature j's contribution to output k
  /// at j * outputs + k, the expected value last). Outputs: 1 for
  /// regression (they add up to `predict`), one per class for
  /// classification (they add up to the share of trees voting for the
  /// class). A fixed-size list array; the same bits on any thread count.
  /// Needs covers.
  ExportedArray contributions(const Table& x, bool validate_input,
                              std::optional<std::uint64_t> threads,
                              const qel::Watch* watch = nullptr) const;
  /// The forest's output before any feature is known, the last of every
  /// row's `contributions`: per output, each tree's leaves weighted by their
  /// covers, averaged over the trees. Needs covers.
  std::vector<double> expected_value() const;
  /// Tree `index` as the record batch "tree", one row per node in pre-order
  /// (see `tree_table` in random_forest.cpp for the columns).
  ExportedTable tree(std::uint64_t index) const;

  ExportedArray oob(std::uint64_t seed) const;
  ExportedTable oob_votes() const;
  std::vector<std::pair<std::uint64_t, double>> importance_raw(bool normalised) const;
  ExportedTable importance(bool normalised) const;

  /// Saved-model bytes; throws TrovError.
  std::vector<std::uint8_t> to_bytes() const;
  /// Loads saved-model bytes; throws TrovError, or qel::Panic for a walk
  /// that does not form whole trees.
  static RandomForest from_bytes(std::span<const std::uint8_t> bytes);

  /// The rows each tree of a training call with `p` over `nrow` rows draws,
  /// tree by tree: in row order, a row drawn k times k times (a tree that
  /// weighs its rows holds each drawn row once). Checks what the call would
  /// check of the sampling and the weights.
  static std::vector<std::vector<std::uint64_t>> drawn_rows(const FitParams& p, std::uint64_t nrow);

  /// Set for a forest trained with a tree range: which trees it holds.
  const std::optional<PartOf>& part() const { return part_; }

  /// Joins the partial forests of one training call whose ranges cover
  /// every tree once, given in any order, into the forest that call would
  /// have grown in one piece: the same bits in every report and saved byte.
  /// Throws InvalidInput for parts that do not fit together.
  static RandomForest merge(const std::vector<const RandomForest*>& parts);

  /// A partial forest with what merging needs (range, fingerprint, every
  /// tree's contribution), in its own encoding; throws TrovError.
  std::vector<std::uint8_t> to_part_bytes() const;
  /// Loads bytes of `to_part_bytes`; throws TrovError or InvalidInput.
  static RandomForest from_part_bytes(std::span<const std::uint8_t> bytes);

  /// The kept trees' node count and the bytes they hold in memory, with
  /// their covers where the forest keeps them.
  struct NodeStorage {
    std::uint64_t nodes = 0;
    std::uint64_t bytes = 0;
  };
  NodeStorage node_storage() const;

  const Metadata& meta() const;
  /// The trees the forest holds (or counted, when it did not keep them).
  std::uint64_t n_trees() const;
  const std::variant<Classification, Regression>& model() const { return model_; }

 private:
  /// The threshold of `predict_set` at `coverage`, computed once.
  double set_threshold(double coverage) const;
  /// The margin of `predict_interval` at `coverage`, computed once.
  double interval_margin(double coverage, std::optional<std::uint64_t> threads,
                         const qel::Watch* watch) const;

  std::variant<Classification, Regression> model_;
  std::optional<PartOf> part_;
  /// What `predict_interval` and `predict_variance` computed so far: it
  /// follows from the model alone, so a copy starts without it.
  DerivedValues derived_;
  /// Loaded from bytes whose importance map is empty: they cannot tell a
  /// forest that measured importance and never split from one that did not
  /// measure it, so `importance` answers with no number (all NaN).
  bool importance_unknown_ = false;
};

namespace pytrov {

/// round(sqrt(ncol)), half away from zero, saturated to an unsigned size.
std::uint64_t default_tries(std::uint64_t ncol);

/// A hash of what shapes the trees of a training call: the data, the
/// decision and the parameters in `p` other than the tree range and threads.
std::uint64_t training_fingerprint(const Table& df, const Decision& y, const FitParams& p,
                                   std::uint64_t tries);

/// The monotonic constraints of `p` (see `FitParams::monotonic_cst`), one
/// per column of `df`; empty when no column is constrained. Refuses
/// constraints that do not fit the table or the decision.
std::vector<std::int8_t> monotonic_constraints(const Table& df, const Decision& y,
                                               const FitParams& p);

/// The decision column converted as `classifier` chooses.
Decision convert_decision(const Column& y, bool classifier, const std::string& y_name = {});
/// The values of a numeric column as doubles, for `FitParams::sample_weight`;
/// refuses other kinds and nulls.
std::vector<double> sample_weights(const Column& w);

}  // namespace pytrov
}  // namespace trov_arrow
