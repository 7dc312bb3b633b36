#pragma once
// The two contracts between the engine and the data it learns from.
//
// `RfInput` is everything tree growth, vote casting and importance ask of a
// frame; the optional hooks below it are what a frame may add (impurity
// decreases, missing values). `Frame` (model/frame.hpp) implements them for
// every statistic. `AccuracyDecreaseAggregator` is the
// per-tree comparison of predictions with the truth used by permutation
// importance.

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "engine/rng.hpp"
#include "engine/row_list.hpp"

namespace qel {

/// A split offered by one attribute at one node; a larger score is better.
template <class Pivot>
struct SplitCandidate {
  Pivot pivot;
  double score;
};

/// Something that decides a side for every row of a row list, in order:
/// `route(f)` calls f(bool side, uint64_t row) once per row.
template <class S>
concept RowRouter = requires(const S& s) {
  s.route([](bool, std::uint64_t) {});
};

template <class V, class LeafValue>
concept VoteAccumulator = requires(V& v, const V& other, LeafValue leaf) {
  v.add_vote(leaf);
  v.merge(other);
};

/// What a frame's split search returns: a score (larger is better) and
/// whatever settles its pivot, should it win the node.
template <class C>
concept ScoredSplit = requires(const C& c) {
  { c.score } -> std::convertible_to<double>;
};

/// What growing a tree asks of a frame: the decisions of a node's rows, the
/// split search of one attribute, and the routing of a node's rows through
/// the winning split.
template <class F>
concept GrowthInput = requires(const F& f, Rows rows, std::uint64_t feature,
                               const typename F::DecisionSlice& slice,
                               const typename F::Candidate& candidate, RfRng& rng) {
  typename F::DecisionSlice;
  typename F::Pivot;
  typename F::Candidate;
  typename F::LeafValue;
  { f.decision_slice(rows) } -> std::same_as<typename F::DecisionSlice>;
  { f.splittable(slice) } -> std::same_as<bool>;
  { f.new_split(rows, feature, slice, rng) } -> std::same_as<std::optional<typename F::Candidate>>;
  { f.settle(feature, candidate) } -> std::same_as<typename F::Pivot>;
  { f.growth_splitter(feature, candidate, rows) } -> RowRouter;
  { f.leaf_value(slice, rng) } -> std::same_as<typename F::LeafValue>;
}
&&ScoredSplit<typename F::Candidate>;

/// A frame that can grow a subtree from a compact copy of its rows' data:
/// `localized(rows)`, for a node of at most `local_rows_max()` rows, copies
/// what growth reads of those rows into a block that the caches hold,
/// renumbers `rows` within it and returns a `GrowthInput` on the block that
/// finds, scores and routes exactly as the frame would, with the same pivots.
/// `globalize(rows)` on that input restores the frame's row numbers.
template <class F>
concept LocalizingInput = requires(const F& f, std::span<std::uint64_t> rows) {
  { f.local_rows_max() } -> std::same_as<std::size_t>;
  requires GrowthInput<decltype(f.localized(rows))>;
  f.localized(rows).globalize(rows);
};

template <class F>
concept RfInput = GrowthInput<F> &&
    requires(const F& f, Rows rows, std::uint64_t feature, const typename F::Pivot& pivot) {
  typename F::Votes;
  typename F::Splitter;
  { f.nrow() } -> std::same_as<std::uint64_t>;
  { f.ncol() } -> std::same_as<std::uint64_t>;
  { f.splitter(feature, pivot, rows) } -> std::same_as<typename F::Splitter>;
  { f.new_votes() } -> std::same_as<typename F::Votes>;
} && RowRouter<typename F::Splitter> && VoteAccumulator<typename F::Votes, typename F::LeafValue>;

// What a frame may offer beyond `RfInput`; the engine asks for each where
// the frame has it.

/// A frame that measures how much a split lowers its node's impurity,
/// times the node's rows (for the growth records behind impurity
/// importance).
template <class F>
concept ImpurityMeasuringInput = requires(const F& f, const typename F::DecisionSlice& slice,
                                          const typename F::Candidate& candidate) {
  { f.impurity_decrease(slice, candidate) } -> std::convertible_to<double>;
};

/// A frame that may learn where missing values go: once a node's rows are
/// routed through its winning split, `orient_missing(candidate, true_rows,
/// false_rows)` settles the side of the missing values the search did not
/// see.
template <class F>
concept MissingOrientingInput = requires(const F& f, typename F::Candidate& candidate, Rows rows) {
  f.orient_missing(candidate, rows, rows);
};

/// A frame that says whether its forest learns where missing values go
/// (its trees then flag the side missing values take at every branch).
template <class F>
concept MissingLearningInput = requires(const F& f) {
  { f.learns_missing() } -> std::convertible_to<bool>;
};

/// A pivot that knows the side missing values take (`missing_true`), and
/// is unpacked with it.
template <class P>
concept MissingAwarePivot = requires(const P& p, std::uint8_t tag, std::uint64_t payload) {
  { p.missing_true } -> std::convertible_to<bool>;
  { P::unpack(tag, payload, true) } -> std::same_as<P>;
};

/// A frame that may refuse the best split of a node as not worth taking
/// (a least impurity decrease): `node_size(slice)` is a node's size (its
/// drawn rows, or their weight), and `keeps_split(slice, candidate,
/// root_size)` whether the node takes `candidate`, given its tree's root
/// size.
template <class F>
concept SplitWeighingInput = requires(const F& f, const typename F::DecisionSlice& slice,
                                      const typename F::Candidate& candidate, double root) {
  { f.node_size(slice) } -> std::convertible_to<double>;
  { f.keeps_split(slice, candidate, root) } -> std::convertible_to<bool>;
};

/// A frame that may bound its trees' leaves: `max_leaves()` (0 for no
/// bound) leaves at most, the tree grown best first, by the impurity
/// decrease of each open node's best split.
template <class F>
concept LeafBoundedInput = ImpurityMeasuringInput<F> && requires(const F& f) {
  { f.max_leaves() } -> std::convertible_to<std::uint64_t>;
};

/// The values a node's leaves may take, as its ancestors' splits bound
/// them (monotonic constraints); unbounded by default.
struct ValueBounds {
  double lower = -std::numeric_limits<double>::infinity();
  double upper = std::numeric_limits<double>::infinity();
  friend bool operator==(const ValueBounds&, const ValueBounds&) = default;
};

/// A frame that may bound the values of its nodes: when `bounds_values()`,
/// each node's slice is given the bounds its ancestors set (`bound(slice,
/// bounds)`), which its split search and its leaf value respect, and
/// `child_bounds(bounds, attribute, candidate, true_rows, false_rows)`
/// gives the bounds of the true and the false child of a node so bounded,
/// split by `candidate` on `attribute` into those rows.
template <class F>
concept ValueBoundingInput = requires(const F& f, typename F::DecisionSlice& slice,
                                      const ValueBounds& bounds, std::uint64_t attribute,
                                      const typename F::Candidate& candidate, Rows rows) {
  { f.bounds_values() } -> std::convertible_to<bool>;
  f.bound(slice, bounds);
  {
    f.child_bounds(bounds, attribute, candidate, rows, rows)
    } -> std::same_as<std::pair<ValueBounds, ValueBounds>>;
};

/// A frame that describes a leaf by shares of its outcomes (a
/// classification frame: the class shares of the leaf's drawn rows):
/// `share_width()` outcomes, `leaf_shares(rows, out)` writes them for the
/// drawn rows `rows` of one leaf.
template <class F>
concept LeafSharingInput = requires(const F& f, std::span<const std::uint64_t> rows,
                                    std::span<double> out) {
  { f.share_width() } -> std::convertible_to<std::uint64_t>;
  f.leaf_shares(rows, out);
};

/// A frame whose leaf shares are bounded with its values:
/// `bound_shares(shares, bounds)` brings a leaf's shares within the bounds
/// of its leaf.
template <class F>
concept ShareBoundingInput = LeafSharingInput<F> && ValueBoundingInput<F> &&
    requires(const F& f, std::span<double> out, const ValueBounds& bounds) {
  f.bound_shares(out, bounds);
};

template <class A, class F>
concept AccuracyDecreaseAggregator = RfInput<F> &&
    std::constructible_from<A, const F&, const RowList&, std::uint64_t> &&
    requires(A& a, const A& ca, bool permuted, std::uint64_t feature, std::uint64_t row,
             const RowList& rows, typename F::LeafValue leaf, typename F::Votes& votes) {
  a.ingest(permuted, feature, rows, leaf);
  { ca.baseline_of(row) } -> std::same_as<typename F::LeafValue>;
  { ca.mda_iter() } -> std::same_as<std::vector<std::pair<std::uint64_t, double>>>;
  ca.add_baseline_vote(feature, votes);
};

}  // namespace qel
