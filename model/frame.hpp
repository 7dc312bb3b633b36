#pragma once
// The training and prediction frame of both tasks: the feature table read
// in place (see `FeatureFrame`) and the decision of every row, scored by a
// statistic. A statistic says what a node's rows add up to and how a split
// of them scores: class counts under Gini or entropy, or the sums of squared
// error; over rows that count once or by their weights (see weighing.hpp).
// The frame is the same for all of them.

#include <concepts>
#include <cstdint>
#include <limits>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/error.hpp"
#include "engine/forest/prediction.hpp"
#include "engine/rfinput.hpp"
#include "engine/rng.hpp"
#include "engine/row_list.hpp"
#include "model/column_scans.hpp"
#include "model/feature_frame.hpp"
#include "model/local_frame.hpp"
#include "model/monotone.hpp"
#include "model/table.hpp"
#include "model/weighing.hpp"

namespace trov_arrow {

/// What a frame needs of its statistic `S`: the kinds of its labels (a
/// class code or a target), of a row's decision (the label, with its
/// weight for weighed rows), of a node's slice, leaf value and votes; its
/// split search (see `impurity::SplitSearch`); and, given the frame's size
/// rules:
///   `slice_of(decision, n, rows, limits)`: the slice of `rows` of a
///     decision vector of `n` rows (failing on a row or label out of range);
///   `splittable(slice, limits)`: whether the node may split;
///   `leaf_value(slice, rng)`, `decrease(slice, score)` (how much a split
///     of score `score` lowers the node's impurity), `leaf_fits(value)`
///     (whether a loaded leaf value is one of this statistic's) and
///     `new_votes()`.
template <class S>
concept Statistic = requires(const S& s, const typename S::Slice& slice,
                             const typename S::Decision* decision, qel::Rows rows,
                             const GrowthLimits& limits, qel::RfRng& rng, double score,
                             typename S::LeafValue value) {
  typename S::Label;
  typename S::Votes;
  typename S::DaAggregator;
  requires std::same_as<typename S::Decision,
                        typename S::Rows::template Decision<typename S::Label>>;
  requires impurity::SplitSearch<typename S::Search, typename S::Slice>;
  { s.slice_of(decision, std::size_t{0}, rows, limits) } -> std::same_as<typename S::Slice>;
  { s.splittable(slice, limits) } -> std::convertible_to<bool>;
  { s.leaf_value(slice, rng) } -> std::same_as<typename S::LeafValue>;
  { s.decrease(slice, score) } -> std::convertible_to<double>;
  { s.leaf_fits(value) } -> std::convertible_to<bool>;
  { s.new_votes() } -> std::same_as<typename S::Votes>;
};

/// A frame over the statistic `S`. Reads the feature table in place; the
/// labels (and the weights of weighed rows) are its own copy.
template <Statistic S>
class Frame final : public FeatureFrame<typename S::Search> {
 public:
  /// Whether rows count by their weights (see weighing.hpp).
  static constexpr bool kWeighed = S::Rows::kWeighed;
  // What the engine reads of a frame, as the statistic has it.
  using LeafValue = typename S::LeafValue;
  using Votes = typename S::Votes;
  using DecisionSlice = typename S::Slice;
  using DaAggregator = typename S::DaAggregator;
  using Decision = typename S::Decision;

  /// A frame of rows that count once per draw (or, in the size rules,
  /// once whatever their draws).
  Frame(const Table& table, std::vector<typename S::Label> labels, S statistic = {},
        MissingValues missing = MissingValues::Refused) requires(!kWeighed)
      : FeatureFrame<typename S::Search>(table, missing),
        labels_(std::move(labels)),
        statistic_(std::move(statistic)) {
    if constexpr (!kPlain) {
      decisions_.reserve(labels_.size());
      for (const auto& label : labels_) decisions_.push_back({label});
    }
  }

  /// A frame of weighed rows: `weights` holds one weight per row (those of
  /// rows never drawn are not read).
  Frame(const Table& table, std::vector<typename S::Label> labels,
        const std::vector<double>& weights, S statistic = {},
        MissingValues missing = MissingValues::Refused) requires kWeighed
      : FeatureFrame<typename S::Search>(table, missing),
        labels_(std::move(labels)),
        statistic_(std::move(statistic)) {
    qel::check(weights.size() == labels_.size(), "a weight per row");
    decisions_.reserve(labels_.size());
    for (std::size_t r = 0; r < labels_.size(); ++r) decisions_.push_back({labels_[r], weights[r]});
  }

  /// Each row's decision as the split search reads it.
  const std::vector<Decision>& decision() const {
    if constexpr (kPlain)
      return labels_;
    else
      return decisions_;
  }
  /// The class or target of each row.
  const std::vector<typename S::Label>& labels() const { return labels_; }
  const S& statistic() const { return statistic_; }

  DecisionSlice decision_slice(qel::Rows rows) const {
    return slice_of(decision().data(), decision().size(), rows);
  }

  /// The slice of `rows` of a decision vector of `n` rows: this frame's,
  /// or a subtree's copy of part of it.
  DecisionSlice slice_of(const Decision* decision, std::size_t n, qel::Rows rows) const {
    return statistic_.slice_of(decision, n, rows, this->growth_limits());
  }

  bool splittable(const DecisionSlice& s) const {
    return statistic_.splittable(s, this->growth_limits());
  }

  /// Where a split whose node had no missing rows sends them (see
  /// `FeatureFrame::orient_missing_by`).
  void orient_missing(impurity::FoundSplit& found, qel::Rows true_rows,
                      qel::Rows false_rows) const {
    this->orient_missing_by(found, decision(), true_rows, false_rows);
  }

  LeafValue leaf_value(const DecisionSlice& s, qel::RfRng& rng) const {
    return statistic_.leaf_value(s, rng);
  }

  double impurity_decrease(const DecisionSlice& s, const impurity::FoundSplit& split) const {
    return statistic_.decrease(s, split.score);
  }

  /// A node's size as the least impurity decrease weighs it: its drawn
  /// rows, every copy counted, or their weight.
  double node_size(const DecisionSlice& s) const { return statistic_.node_size(s); }

  /// Whether a node takes its best split: the split's impurity decrease,
  /// times the node's share of its tree's root (`root_size`), reaches the
  /// least decrease of the growth limits, as scikit-learn's
  /// min_impurity_decrease asks (with its allowance of one rounding).
  bool keeps_split(const DecisionSlice& s, const impurity::FoundSplit& split,
                   double root_size) const {
    const double least = this->growth_limits().min_decrease;
    if (!(least > 0.0)) return true;
    return impurity_decrease(s, split) / root_size + std::numeric_limits<double>::epsilon() >=
           least;
  }

  // ---- monotonic constraints (qel::ValueBoundingInput) ----
  /// Whether nodes' values are bounded: some column is constrained.
  bool bounds_values() const { return !this->growth_limits().monotonic.empty(); }
  void bound(DecisionSlice& s, const qel::ValueBounds& bounds) const { s.bounds = bounds; }
  std::pair<qel::ValueBounds, qel::ValueBounds> child_bounds(const qel::ValueBounds& bounds,
                                                             std::uint64_t attribute,
                                                             const impurity::FoundSplit& split,
                                                             qel::Rows true_rows,
                                                             qel::Rows false_rows) const {
    return child_bounds_by(decision(), bounds, attribute, split, true_rows, false_rows);
  }
  /// `child_bounds`, the rows numbered in `decision` (a frame's or a
  /// subtree block's): a split on a constrained column bounds its children
  /// at the midpoint of their values; any other split passes the node's
  /// bounds on.
  template <class D>
  std::pair<qel::ValueBounds, qel::ValueBounds> child_bounds_by(
      const std::vector<D>& decision, const qel::ValueBounds& bounds, std::uint64_t attribute,
      const impurity::FoundSplit& /*split*/, qel::Rows true_rows, qel::Rows false_rows) const {
    const std::int8_t direction = this->direction(attribute);
    if (direction == 0) return {bounds, bounds};
    return impurity::split_bounds(bounds, direction,
                                  statistic_.value_of(decision.data(), decision.size(), false_rows),
                                  statistic_.value_of(decision.data(), decision.size(), true_rows));
  }
  /// A leaf's shares within its bounds (see `qel::ShareBoundingInput`).
  void bound_shares(std::span<double> shares, const qel::ValueBounds& bounds) const requires
      requires(const S& s) {
    s.bound_shares(shares, bounds);
  }
  { statistic_.bound_shares(shares, bounds); }

  /// The most leaves a tree may have (0: no bound; see
  /// `qel::LeafBoundedInput`).
  std::uint64_t max_leaves() const { return this->growth_limits().max_leaves; }

  bool leaf_fits(LeafValue v) const { return statistic_.leaf_fits(v); }

  Votes new_votes() const { return statistic_.new_votes(); }

  /// Statistics that describe a leaf by outcome shares (class shares):
  /// how many, and a leaf's shares from its drawn rows (see
  /// `qel::LeafSharingInput`).
  std::uint64_t share_width() const requires requires(const S& s) { s.share_width(); }
  { return statistic_.share_width(); }
  void leaf_shares(std::span<const std::uint64_t> rows, std::span<double> out) const requires
      requires(const S& s) {
    s.share_width();
  }
  { statistic_.leaf_shares(decision().data(), decision().size(), rows, out); }

  /// A small subtree's view of this frame (see `LocalFrame`).
  LocalFrame<Frame> localized(std::span<std::uint64_t> rows) const {
    return LocalFrame<Frame>(*this, rows, this->inner_rows_max(rows.size()));
  }

 private:
  /// Whether a row's decision is its label alone.
  static constexpr bool kPlain = std::is_same_v<Decision, typename S::Label>;

  std::vector<typename S::Label> labels_;
  std::vector<Decision> decisions_;  // each label with its weight (or flag), unless plain
  S statistic_;
};

}  // namespace trov_arrow
