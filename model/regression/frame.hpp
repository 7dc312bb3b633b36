#pragma once
// The regression statistic: the sums of a node's targets and of their
// squares (weighted, for weighed rows), a split scored by the sides' summed
// squared deviations; its split search over every column kind, and the
// frame of regression.

#include <bit>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "engine/error.hpp"
#include "engine/rfinput.hpp"
#include "engine/rng.hpp"
#include "engine/row_list.hpp"
#include "model/baseline.hpp"
#include "model/feature_frame.hpp"
#include "model/frame.hpp"
#include "model/monotone.hpp"
#include "model/routing.hpp"
#include "model/spare_vector.hpp"
#include "model/split_search.hpp"
#include "model/table.hpp"
#include "model/votes.hpp"
#include "model/weighing.hpp"

namespace trov_arrow::regression {

/// A node's rows: each row's target (with its weight, for weighed rows)
/// and the node's sums.
template <class Rows>
struct TargetSlice {
  using Count = typename Rows::Count;
  SpareVector<typename Rows::template Decision<double>> decisions;
  double sum = 0.0;            // of the targets (times their weights)
  double sum_sq = 0.0;         // of their squares (times their weights)
  Count count = 0;             // the rows, or their weight
  Count min_leaf = 1;          // rows (or weight) each side of a split keeps at least
  std::uint64_t distinct = 0;  // the distinct rows, where the size rules count them
  /// The bounds of the node's value, in a forest that bounds them.
  std::optional<qel::ValueBounds> bounds = std::nullopt;
};

using DecisionSlice = TargetSlice<CountedRows>;

/// (sum, sum of squares, size) of one side: its rows' number, or weight.
template <class Rows>
struct Side {
  using Decision = typename Rows::template Decision<double>;
  double s = 0.0;
  double q = 0.0;
  typename Rows::Count n = 0;
  std::uint64_t distinct = 0;  // where the size rules count distinct rows

  void add(Decision d) {
    if constexpr (Rows::kWeighed) {
      const double wy = d.weight * d.value;
      s += wy;
      q += wy * d.value;
      n += d.weight;
    } else {
      const double y = Rows::value(d);
      s += y;
      q += y * y;
      n += 1;
      if constexpr (Rows::kDistinct) distinct += d.first;
    }
  }
  void remove(Decision d) {
    if constexpr (Rows::kWeighed) {
      const double wy = d.weight * d.value;
      s -= wy;
      q -= wy * d.value;
      n -= d.weight;
    } else {
      const double y = Rows::value(d);
      s -= y;
      q -= y * y;
      n -= 1;
      if constexpr (Rows::kDistinct) distinct -= d.first;
    }
  }
  /// Whether the side keeps at least `min_leaf` rows (or weight, or
  /// distinct rows, as the size rules count).
  bool holds(typename Rows::Count min_leaf) const {
    if constexpr (Rows::kDistinct)
      return distinct >= min_leaf;
    else
      return n >= min_leaf;
  }
  Side operator+(const Side& o) const { return {s + o.s, q + o.q, n + o.n, distinct + o.distinct}; }
  /// Sum of squared deviations from the side's mean.
  double deviation() const { return q - (s * s) / impurity::count_value(n); }
};

/// Minus the two sides' squared deviations; with weighed rows, a side
/// without weight is no split.
template <class Rows>
double sides_score(const Side<Rows>& a, const Side<Rows>& b) {
  if constexpr (Rows::kWeighed)
    if (!(a.n > 0.0) || !(b.n > 0.0)) return -std::numeric_limits<double>::infinity();
  return -(a.deviation() + b.deviation());
}

using Candidate = impurity::FoundSplit;

/// Sums of the two sides of an ordered scan, scored by minus their summed
/// squared deviations. The sides count (or weigh) their own rows.
template <class Rows>
struct SquaredErrorCriterion {
  using Decision = typename Rows::template Decision<double>;
  Side<Rows> first;
  Side<Rows> second;
  typename Rows::Count min_leaf;  // rows (or weight) each side keeps at least

  explicit SquaredErrorCriterion(const TargetSlice<Rows>& s)
      : second{s.sum, s.sum_sq, s.count, s.distinct}, min_leaf(s.min_leaf) {}
  /// Whether a boundary leaves both sides large enough.
  bool admissible(std::uint64_t /*n_first: the sides count their rows*/) const {
    return first.holds(min_leaf) && second.holds(min_leaf);
  }
  void move_left(Decision y) {
    first.add(y);
    second.remove(y);
  }
  /// `copies` (at least 1) calls of move_left(y). Whether a row was drawn
  /// more than once is a coin toss for the branch predictor, so the second
  /// copy is added without a branch: when there is none, -0.0 is added and
  /// +0.0 subtracted, which leave every value as it is, a zero's sign too.
  [[gnu::always_inline]] void move_left_copies(Decision y, std::uint32_t copies) {
    if constexpr (Rows::kWeighed) {
      for (std::uint32_t c = 0; c < copies; ++c) move_left(y);
    } else {
      move_left(y);
      const double v = Rows::value(y);
      const std::uint64_t twice = copies >= 2 ? ~std::uint64_t{0} : 0;
      const double yy = v * v;
      const double add_s = masked(v, twice, -0.0);
      const double add_q = masked(yy, twice, -0.0);
      const double sub_s = masked(v, twice, 0.0);
      const double sub_q = masked(yy, twice, 0.0);
      first.s += add_s;
      first.q += add_q;
      first.n += twice & 1;
      second.s -= sub_s;
      second.q -= sub_q;
      second.n -= twice & 1;
      Decision again = y;  // a copy: no distinct row more
      if constexpr (Rows::kDistinct) again.first = 0;
      for (std::uint32_t c = 2; c < copies; ++c) move_left(again);
    }
  }
  /// move_left(y) when `take`, else nothing, without a branch (rows that
  /// count once): -0.0 added and +0.0 subtracted leave every value as it is.
  void move_left_if(Decision y, bool take) requires(!Rows::kWeighed) {
    const double v = Rows::value(y);
    const std::uint64_t mask = take ? ~std::uint64_t{0} : 0;
    const double yy = v * v;
    first.s += masked(v, mask, -0.0);
    first.q += masked(yy, mask, -0.0);
    first.n += mask & 1;
    second.s -= masked(v, mask, 0.0);
    second.q -= masked(yy, mask, 0.0);
    second.n -= mask & 1;
    if constexpr (Rows::kDistinct) {
      first.distinct += mask & y.first;
      second.distinct -= mask & y.first;
    }
  }
  /// move_left_if(decision(i), take(i)) for i in 0 .. n-1, with each
  /// side's sum and sum of squares as the two lanes of one vector: the same
  /// additions in the same order, in half the instructions. Returns the
  /// rows moved.
  template <class DecisionAt, class Take>
  std::uint64_t move_left_where(std::size_t n, DecisionAt decision,
                                Take take) requires(!Rows::kWeighed && !Rows::kDistinct) {
    // Each lane's result is what the same operation on that lane alone
    // gives, bit for bit.
    using DoublePair = double __attribute__((vector_size(16)));
    using BitsPair = std::int64_t __attribute__((vector_size(16)));
    DoublePair to_first = {first.s, first.q};
    DoublePair to_second = {second.s, second.q};
    const BitsPair minus_zero = {std::bit_cast<std::int64_t>(-0.0),
                                 std::bit_cast<std::int64_t>(-0.0)};
    std::uint64_t moved = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const double v = Rows::value(decision(i));
      const bool t = take(i);
      const std::int64_t m = -static_cast<std::int64_t>(t);
      const BitsPair mask = {m, m};
      const BitsPair both = reinterpret_cast<BitsPair>(DoublePair{v, v * v}) & mask;
      to_first += reinterpret_cast<DoublePair>(both | (minus_zero & ~mask));
      to_second -= reinterpret_cast<DoublePair>(both);
      moved += t ? 1 : 0;
    }
    first.s = to_first[0];
    first.q = to_first[1];
    second.s = to_second[0];
    second.q = to_second[1];
    first.n += moved;
    second.n -= moved;
    return moved;
  }
  double score(std::uint64_t /*n_first: the sides count their rows*/) const {
    return sides_score(first, second);
  }
  /// The mean of each side (the first's, then the second's).
  std::pair<double, double> side_values(std::uint64_t /*n_first*/) const {
    return {first.s / impurity::count_value(first.n), second.s / impurity::count_value(second.n)};
  }

 private:
  /// `x` where `mask` is all ones, else `otherwise`, without a branch.
  static double masked(double x, std::uint64_t mask, double otherwise) {
    return std::bit_cast<double>((std::bit_cast<std::uint64_t>(x) & mask) |
                                 (std::bit_cast<std::uint64_t>(otherwise) & ~mask));
  }
};

/// The squared-error split search: what `impurity::ColumnScans` needs of a
/// criterion.
template <class Rows>
struct SquaredErrorSearch {
  using Slice = TargetSlice<Rows>;

  static SquaredErrorCriterion<Rows> criterion(const Slice& slice, qel::Rows /*rows*/) {
    return SquaredErrorCriterion<Rows>(slice);
  }

  /// Scores a subset of levels (bit l of the mask: level l goes first)
  /// from the sums of each level (see `impurity::subset_sums`; a side that
  /// also added levels without rows, as one over all levels does, adds
  /// zeros, which can only turn a -0.0 sum into +0.0: a sum enters the
  /// score squared, so the scores are the same bits). A split's two sides
  /// are a subset and its complement.
  template <class T>
  static auto subset_scorer(const T* codes, std::uint64_t n_levels, const Slice& slice,
                            qel::Rows rows) {
    const std::size_t k = n_levels;
    thread_local std::vector<Side<Rows>> per_level;
    thread_local std::vector<std::uint64_t> level_rows;
    thread_local std::vector<Side<Rows>> subsets;
    per_level.assign(k, Side<Rows>{});
    level_rows.assign(k, 0);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const auto l = static_cast<std::size_t>(codes[rows[i]]);
      per_level[l].add(slice.decisions[i]);
      level_rows[l] += 1;
    }
    const auto present =
        impurity::PresentLevels::of(k, [&](std::size_t l) { return level_rows[l]; });
    const std::uint64_t full = (std::uint64_t{1} << present.count) - 1;
    const Side<Rows>* sums =
        impurity::subset_sums(per_level.data(), 1, present, present.count, subsets);
    return impurity::SubsetScorer{
        present.mask, [full, sums, min_leaf = slice.min_leaf](std::uint64_t c) {
          const Side<Rows>& t = sums[c];
          const Side<Rows>& f = sums[full ^ c];
          if (!t.holds(min_leaf) || !f.holds(min_leaf))
            return -std::numeric_limits<double>::infinity();  // never the best
          return sides_score(t, f);
        }};
  }

  static std::optional<Candidate> boolean(const std::uint8_t* bits, std::uint64_t bit_offset,
                                          const Slice& slice, qel::Rows rows) {
    Side<Rows> t;
    Side<Rows> f;
    std::uint64_t n_true = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const bool side = bit_at(bits, bit_offset + rows[i]);
      (side ? t : f).add(slice.decisions[i]);
      n_true += side ? 1 : 0;
    }
    if (n_true == 0 || n_true == rows.size() || !t.holds(slice.min_leaf) ||
        !f.holds(slice.min_leaf))
      return std::nullopt;
    return Candidate{DfPivot::boolean(), sides_score(f, t)};
  }
};

class SquaredErrorIncrease;

/// The statistic of regression: sums of targets and squares, over rows
/// counted as `Rows` says (see `Statistic`).
template <class RowsT = CountedRows>
struct SquaredError {
  using Rows = RowsT;
  using Label = double;
  using Decision = typename Rows::template Decision<double>;
  using Slice = TargetSlice<Rows>;
  using Search = SquaredErrorSearch<Rows>;
  using LeafValue = double;
  using Votes = regression::Votes;
  using DaAggregator = SquaredErrorIncrease;
  using Count = typename Rows::Count;

  /// The same statistic over rows counted as `R` says.
  template <class R>
  SquaredError<R> over() const {
    return {};
  }

  Slice slice_of(const Decision* decision, std::size_t n, qel::Rows rows,
                 const GrowthLimits& limits) const {
    Slice s;
    s.decisions.take_spare();
    s.decisions.resize(rows.size());
    // The sums are kept in registers: in the slice, each addition would wait
    // on the store of the one before. (The loop calls nothing that returns,
    // as a growing vector would, so that no call makes the compiler keep
    // them in memory after all.)
    Side<Rows> all;
    Decision* out = s.decisions.data();
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const std::uint64_t r = rows[i];
      qel::check_index(r, n, "row of the decision");
      Decision d = decision[r];
      if constexpr (Rows::kDistinct) d = Rows::at(d, rows, i);
      all.add(d);
      out[i] = d;
    }
    s.sum = all.s;
    s.sum_sq = all.q;
    s.count = all.n;
    s.distinct = all.distinct;
    s.min_leaf = static_cast<Count>(limits.min_leaf);
    return s;
  }

  bool splittable(const Slice& s, const GrowthLimits& limits) const {
    if constexpr (Rows::kDistinct)
      return s.count >= static_cast<Count>(limits.regression_min_split) &&
             limits.may_split(s.distinct);
    else
      return s.count >= static_cast<Count>(limits.regression_min_split) &&
             limits.may_split(s.count);
  }

  double node_size(const Slice& s) const { return static_cast<double>(s.count); }

  /// The mean of the node's targets (weighted, for weighed rows), within
  /// its bounds where it has them.
  double leaf_value(const Slice& s, qel::RfRng& /*rng: not drawn from*/) const {
    const double mean = s.sum / static_cast<double>(s.count);
    return s.bounds ? impurity::within(mean, *s.bounds) : mean;
  }

  /// The mean target of `rows` of a decision vector of `n` rows (weighted,
  /// for weighed rows): the value monotonic constraints order.
  double value_of(const Decision* decision, std::size_t n, qel::Rows rows) const {
    return weighted_mean<Rows>(decision, n, rows, [](double target) { return target; });
  }

  /// How much a split lowers the node's squared error (its score is minus
  /// the two sides' squared deviations).
  double decrease(const Slice& s, double score) const {
    return (s.sum_sq - s.sum * s.sum / static_cast<double>(s.count)) + score;
  }

  bool leaf_fits(double) const { return true; }
  Votes new_votes() const { return Votes{}; }
};

/// The frame of regression, over rows counted as `Rows` says.
template <class Rows = CountedRows>
using FrameOf = Frame<SquaredError<Rows>>;
/// Over rows that count once: the frame prediction uses.
using DataFrame = FrameOf<>;

using Scans = impurity::ColumnScans<SquaredErrorSearch<CountedRows>>;

/// Sums the change of squared error that a feature's shuffle causes.
class SquaredErrorIncrease final : public DecreaseTotals<double, double> {
 public:
  template <class Frame>
  SquaredErrorIncrease(const Frame& frame, const qel::RowList& oob, std::uint64_t n_rows)
      : DecreaseTotals(frame.labels(), oob, n_rows) {}

  void ingest(bool permuted, std::uint64_t feature, const qel::RowList& rows, double leaf) {
    if (!permuted) {
      baseline_.set(rows, leaf);
      return;
    }
    double s = 0.0;
    for (const std::uint64_t r : rows) {
      const double b = baseline_.at(r);
      qel::check_index(r, decision_->size(), "row of the decision");
      const double y = (*decision_)[r];
      const double after = y - leaf;
      const double before = y - b;
      const double after_sq = after * after;
      const double before_sq = before * before;
      s += after_sq - before_sq;
    }
    totals_[feature] += s;
  }
};

static_assert(qel::ValueBoundingInput<DataFrame>);
static_assert(qel::ValueBoundingInput<LocalFrame<FrameOf<WeighedRows>>>);
static_assert(qel::RfInput<DataFrame>);
static_assert(qel::LocalizingInput<DataFrame>);
static_assert(qel::KeyedInput<DataFrame>);
static_assert(qel::AccuracyDecreaseAggregator<SquaredErrorIncrease, DataFrame>);
static_assert(qel::RfInput<FrameOf<WeighedRows>>);
static_assert(qel::LocalizingInput<FrameOf<WeighedRows>>);
static_assert(qel::AccuracyDecreaseAggregator<SquaredErrorIncrease, FrameOf<WeighedRows>>);

}  // namespace trov_arrow::regression
