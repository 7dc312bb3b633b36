#pragma once
// The regression frame: split search by the within-side sum of squared
// deviations, over Arrow feature columns.

#include <bit>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "engine/error.hpp"
#include "engine/forest/prediction.hpp"
#include "engine/rfinput.hpp"
#include "engine/rng.hpp"
#include "engine/row_list.hpp"
#include "model/baseline.hpp"
#include "model/feature_frame.hpp"
#include "model/local_frame.hpp"
#include "model/routing.hpp"
#include "model/spare_vector.hpp"
#include "model/split_search.hpp"
#include "model/table.hpp"
#include "model/votes.hpp"

namespace trov_arrow::regression {

struct DecisionSlice {
  SpareVector<double> decisions;
  double sum = 0.0;
  double sum_sq = 0.0;
  std::uint64_t count = 0;
  std::uint64_t min_leaf = 1;  // rows each side of a split keeps at least
};

/// (sum, sum of squares, count) of one side.
struct Side {
  double s = 0.0;
  double q = 0.0;
  std::uint64_t n = 0;

  void add(double y) {
    s += y;
    q += y * y;
    n += 1;
  }
  void remove(double y) {
    s -= y;
    q -= y * y;
    n -= 1;
  }
  void add(const Side& o) {
    s += o.s;
    q += o.q;
    n += o.n;
  }
  /// Sum of squared deviations from the side's mean.
  double deviation() const { return q - (s * s) / impurity::count_value(n); }
};

using Candidate = impurity::FoundSplit;

/// Sums of the two sides, scored by minus their summed squared deviations.
struct SquaredErrorCriterion {
  Side first;
  Side second;
  std::uint64_t n;         // the node's rows
  std::uint64_t min_leaf;  // rows each side keeps at least

  explicit SquaredErrorCriterion(const DecisionSlice& s)
      : second{s.sum, s.sum_sq, s.count}, n(s.count), min_leaf(s.min_leaf) {}
  /// Whether a boundary after `n_first` rows leaves both sides large enough.
  bool admissible(std::uint64_t n_first) const {
    return n_first >= min_leaf && n - n_first >= min_leaf;
  }
  void move_left(double y) {
    first.add(y);
    second.remove(y);
  }
  /// `copies` (at least 1) calls of move_left(y). Whether a row was drawn
  /// more than once is a coin toss for the branch predictor, so the second
  /// copy is added without a branch: when there is none, -0.0 is added and
  /// +0.0 subtracted, which leave every value as it is, a zero's sign too.
  [[gnu::always_inline]] void move_left_copies(double y, std::uint32_t copies) {
    move_left(y);
    const std::uint64_t twice = copies >= 2 ? ~std::uint64_t{0} : 0;
    const double yy = y * y;
    const double add_s = masked(y, twice, -0.0);
    const double add_q = masked(yy, twice, -0.0);
    const double sub_s = masked(y, twice, 0.0);
    const double sub_q = masked(yy, twice, 0.0);
    first.s += add_s;
    first.q += add_q;
    first.n += twice & 1;
    second.s -= sub_s;
    second.q -= sub_q;
    second.n -= twice & 1;
    for (std::uint32_t c = 2; c < copies; ++c) move_left(y);
  }
  double score(std::uint64_t /*n_first: the sides count their rows*/) const {
    return -(first.deviation() + second.deviation());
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
struct SquaredErrorSearch {
  static SquaredErrorCriterion criterion(const DecisionSlice& slice, qel::Rows /*rows*/) {
    return SquaredErrorCriterion(slice);
  }

  /// Scores a subset of levels (bit l of the mask: level l goes first)
  /// from the sums of each level.
  template <class T>
  static auto subset_scorer(const T* codes, std::uint64_t n_levels, const DecisionSlice& slice,
                            qel::Rows rows) {
    const std::size_t k = n_levels;
    thread_local std::vector<Side> per_level;
    per_level.assign(k, Side{});
    for (std::size_t i = 0; i < rows.size(); ++i)
      per_level[static_cast<std::size_t>(codes[rows[i]])].add(slice.decisions[i]);
    // The sums of every subset of the node's levels, each added up in level
    // order from zero, as a side adds its levels one by one: a subset's sums
    // are those of the subset without its highest level plus that level's,
    // the same additions in the same order. (A side that also added levels
    // without rows, as one over all levels does, adds zeros, which can only
    // turn a -0.0 sum into +0.0: a sum enters the score squared, so the
    // scores are the same bits.) A split's two sides are a subset and its
    // complement.
    const auto present =
        impurity::PresentLevels::of(k, [&](std::size_t l) { return per_level[l].n; });
    thread_local std::vector<Side> subsets;
    const std::uint64_t full = (std::uint64_t{1} << present.count) - 1;
    subsets.resize(full + 1);
    subsets[0] = Side{};
    // Subsets whose highest level is the j-th present one are the subsets
    // of the levels below it, each with that level added.
    for (unsigned j = 0; j < present.count; ++j) {
      const Side level = per_level[present.level[j]];
      const std::uint64_t below = std::uint64_t{1} << j;
      Side* out = subsets.data() + below;
      const Side* from = subsets.data();
      for (std::uint64_t r = 0; r < below; ++r) {
        out[r].s = from[r].s + level.s;
        out[r].q = from[r].q + level.q;
        out[r].n = from[r].n + level.n;
      }
    }
    return impurity::SubsetScorer{
        present.mask, [full, sums = subsets.data(), min_leaf = slice.min_leaf](std::uint64_t c) {
          const Side& t = sums[c];
          const Side& f = sums[full ^ c];
          if (t.n < min_leaf || f.n < min_leaf)
            return -std::numeric_limits<double>::infinity();  // never the best
          return -(t.deviation() + f.deviation());
        }};
  }

  static std::optional<Candidate> boolean(const std::uint8_t* bits, std::uint64_t bit_offset,
                                          const DecisionSlice& slice, qel::Rows rows) {
    Side t;
    Side f;
    for (std::size_t i = 0; i < rows.size(); ++i)
      (bit_at(bits, bit_offset + rows[i]) ? t : f).add(slice.decisions[i]);
    if (t.n == 0 || f.n == 0 || t.n < slice.min_leaf || f.n < slice.min_leaf) return std::nullopt;
    return Candidate{DfPivot::boolean(), -(f.deviation() + t.deviation())};
  }
};

/// The split search of each column kind, by squared error.
static_assert(impurity::SplitSearch<SquaredErrorSearch, DecisionSlice>);
using Scans = impurity::ColumnScans<SquaredErrorSearch>;

class SquaredErrorIncrease;

/// The regression frame. Reads the feature table in place; the decision
/// values are its own copy.
class DataFrame final : public FeatureFrame<SquaredErrorSearch> {
 public:
  using LeafValue = double;
  using Votes = regression::Votes;
  using DecisionSlice = regression::DecisionSlice;
  using DaAggregator = SquaredErrorIncrease;
  using Decision = double;

  /// Nodes with fewer rows than this are leaves.
  static constexpr std::uint64_t kMinSplitRows = 5;

  DataFrame(const Table& table, std::vector<double> decision)
      : FeatureFrame(table), decision_(std::move(decision)) {}

  const std::vector<double>& decision() const { return decision_; }
  /// The target of each row.
  const std::vector<double>& labels() const { return decision_; }

  DecisionSlice decision_slice(qel::Rows rows) const {
    return slice_of(decision_.data(), decision_.size(), rows);
  }

  /// The slice of `rows` of a decision vector of `n` values: this frame's,
  /// or a subtree's copy of part of it.
  DecisionSlice slice_of(const double* decision, std::size_t n, qel::Rows rows) const {
    DecisionSlice s;
    s.decisions.take_spare();
    s.decisions.resize(rows.size());
    // The sums are kept in registers: in the slice, each addition would wait
    // on the store of the one before. (The loop calls nothing that returns,
    // as a growing vector would, so that no call makes the compiler keep
    // them in memory after all.)
    double sum = 0.0;
    double sum_sq = 0.0;
    double* out = s.decisions.data();
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const std::uint64_t r = rows[i];
      qel::check_index(r, n, "row of the decision");
      const double y = decision[r];
      sum += y;
      sum_sq += y * y;
      out[i] = y;
    }
    s.sum = sum;
    s.sum_sq = sum_sq;
    s.count = rows.size();
    s.min_leaf = growth_limits().min_leaf;
    return s;
  }

  bool splittable(const DecisionSlice& s) const {
    return s.count >= kMinSplitRows && growth_limits().may_split(s.count);
  }

  double leaf_value(const DecisionSlice& s, qel::RfRng& /*rng: not drawn from*/) const {
    return s.sum / static_cast<double>(s.count);
  }

  /// How much `split` lowers the node's squared error (its score is minus
  /// the two sides' squared deviations).
  double impurity_decrease(const DecisionSlice& s, const Candidate& split) const {
    return (s.sum_sq - s.sum * s.sum / static_cast<double>(s.count)) + split.score;
  }

  bool leaf_fits(double) const { return true; }

  Votes new_votes() const { return Votes{}; }

  /// A small subtree's view of this frame (see `LocalFrame`).
  LocalFrame<DataFrame> localized(std::span<std::uint64_t> rows) const {
    return LocalFrame<DataFrame>(*this, rows, inner_rows_max(rows.size()));
  }

 private:
  std::vector<double> decision_;
};

// ---- Weighted rows ----
//
// A forest grown without bootstrap from weights that are not whole numbers
// lets each row count by its weight: in the sums a split is scored by, in
// the leaf's mean, and in every size rule (a node's size is the sum of its
// rows' weights, so a weight of 1 counts as one row). Whole weights need
// none of this: their rows are repeated instead.

/// A node's rows of a weighted frame: each row's target with its weight,
/// and the weighted sums of the node.
struct WeightedSlice {
  SpareVector<Weighted<double>> decisions;
  double sum = 0.0;     // of weight x target
  double sum_sq = 0.0;  // of weight x target^2
  double weight = 0.0;
  double min_leaf = 1.0;  // weight each side of a split keeps at least
};

/// Weighted sums of one side.
struct WeightedSide {
  double s = 0.0;
  double q = 0.0;
  double w = 0.0;

  void add(Weighted<double> d) {
    const double wy = d.weight * d.value;
    s += wy;
    q += wy * d.value;
    w += d.weight;
  }
  void remove(Weighted<double> d) {
    const double wy = d.weight * d.value;
    s -= wy;
    q -= wy * d.value;
    w -= d.weight;
  }
  /// Weighted sum of squared deviations from the side's weighted mean.
  double deviation() const { return q - (s * s) / w; }
};

/// Minus the two sides' weighted squared deviations; a side without weight
/// is no split.
inline double weighted_score(const WeightedSide& a, const WeightedSide& b) {
  if (!(a.w > 0.0) || !(b.w > 0.0)) return -std::numeric_limits<double>::infinity();
  return -(a.deviation() + b.deviation());
}

/// Weighted sums of the two sides of an ordered scan. The scans' row counts
/// are not read: the sides weigh their rows.
struct WeightedSquaredErrorCriterion {
  WeightedSide first;
  WeightedSide second;
  double min_leaf;

  explicit WeightedSquaredErrorCriterion(const WeightedSlice& s)
      : second{s.sum, s.sum_sq, s.weight}, min_leaf(s.min_leaf) {}
  bool admissible(std::uint64_t /*n_first*/) const {
    return first.w >= min_leaf && second.w >= min_leaf;
  }
  void move_left(Weighted<double> d) {
    first.add(d);
    second.remove(d);
  }
  void move_left_copies(Weighted<double> d, std::uint32_t copies) {
    for (std::uint32_t c = 0; c < copies; ++c) move_left(d);
  }
  double score(std::uint64_t /*n_first*/) const { return weighted_score(first, second); }
};

/// The weighted squared-error split search.
struct WeightedSquaredErrorSearch {
  static WeightedSquaredErrorCriterion criterion(const WeightedSlice& slice, qel::Rows /*rows*/) {
    return WeightedSquaredErrorCriterion(slice);
  }

  /// Scores a subset of levels from the weighted sums of each level; a
  /// subset's second side is its complement's table entry.
  template <class T>
  static auto subset_scorer(const T* codes, std::uint64_t n_levels, const WeightedSlice& slice,
                            qel::Rows rows) {
    const std::size_t k = n_levels;
    thread_local std::vector<WeightedSide> per_level;
    thread_local std::vector<std::uint64_t> level_rows;
    per_level.assign(k, WeightedSide{});
    level_rows.assign(k, 0);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const auto l = static_cast<std::size_t>(codes[rows[i]]);
      per_level[l].add(slice.decisions[i]);
      level_rows[l] += 1;
    }
    const auto present =
        impurity::PresentLevels::of(k, [&](std::size_t l) { return level_rows[l]; });
    thread_local std::vector<WeightedSide> subsets;
    const std::uint64_t full = (std::uint64_t{1} << present.count) - 1;
    subsets.resize(full + 1);
    subsets[0] = WeightedSide{};
    for (unsigned j = 0; j < present.count; ++j) {
      const WeightedSide level = per_level[present.level[j]];
      const std::uint64_t below = std::uint64_t{1} << j;
      for (std::uint64_t r = 0; r < below; ++r) {
        const WeightedSide& from = subsets[r];
        subsets[below + r] = {from.s + level.s, from.q + level.q, from.w + level.w};
      }
    }
    return impurity::SubsetScorer{
        present.mask, [full, sums = subsets.data(), min_leaf = slice.min_leaf](std::uint64_t c) {
          const WeightedSide& t = sums[c];
          const WeightedSide& f = sums[full ^ c];
          if (t.w < min_leaf || f.w < min_leaf)
            return -std::numeric_limits<double>::infinity();  // never the best
          return weighted_score(t, f);
        }};
  }

  static std::optional<Candidate> boolean(const std::uint8_t* bits, std::uint64_t bit_offset,
                                          const WeightedSlice& slice, qel::Rows rows) {
    WeightedSide t;
    WeightedSide f;
    std::uint64_t n_true = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const bool side = bit_at(bits, bit_offset + rows[i]);
      (side ? t : f).add(slice.decisions[i]);
      n_true += side ? 1 : 0;
    }
    if (n_true == 0 || n_true == rows.size() || t.w < slice.min_leaf || f.w < slice.min_leaf)
      return std::nullopt;
    return Candidate{DfPivot::boolean(), weighted_score(f, t)};
  }
};

static_assert(impurity::SplitSearch<WeightedSquaredErrorSearch, WeightedSlice>);

/// The regression frame of weighted rows (see above): as `DataFrame`, each
/// row's target kept with its weight.
class WeightedDataFrame final : public FeatureFrame<WeightedSquaredErrorSearch> {
 public:
  using LeafValue = double;
  using Votes = regression::Votes;
  using DecisionSlice = WeightedSlice;
  using DaAggregator = SquaredErrorIncrease;
  using Decision = Weighted<double>;

  /// `weights` holds one weight per row (those of rows never drawn are not read).
  WeightedDataFrame(const Table& table, std::vector<double> targets,
                    const std::vector<double>& weights)
      : FeatureFrame(table), labels_(std::move(targets)) {
    qel::check(weights.size() == labels_.size(), "a weight per row");
    decision_.reserve(labels_.size());
    for (std::size_t r = 0; r < labels_.size(); ++r) decision_.push_back({labels_[r], weights[r]});
  }

  const std::vector<Decision>& decision() const { return decision_; }
  const std::vector<double>& labels() const { return labels_; }

  DecisionSlice decision_slice(qel::Rows rows) const {
    return slice_of(decision_.data(), decision_.size(), rows);
  }

  DecisionSlice slice_of(const Decision* decision, std::size_t n, qel::Rows rows) const {
    DecisionSlice s;
    s.decisions.take_spare();
    s.decisions.resize(rows.size());
    // Written through a pointer, so that the sums stay in registers (see
    // `DataFrame::slice_of`).
    Decision* out = s.decisions.data();
    WeightedSide all;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const std::uint64_t r = rows[i];
      qel::check_index(r, n, "row of the decision");
      all.add(decision[r]);
      out[i] = decision[r];
    }
    s.sum = all.s;
    s.sum_sq = all.q;
    s.weight = all.w;
    s.min_leaf = static_cast<double>(growth_limits().min_leaf);
    return s;
  }

  bool splittable(const DecisionSlice& s) const {
    return s.weight >= static_cast<double>(DataFrame::kMinSplitRows) &&
           growth_limits().may_split_weight(s.weight);
  }

  /// Where a split whose node had no missing rows sends them: to the side
  /// of more weight (the false side on a tie).
  void orient_missing(impurity::FoundSplit& found, qel::Rows true_rows,
                      qel::Rows false_rows) const {
    orient_missing_by(found, decision_, true_rows, false_rows);
  }

  /// The weighted mean of the node's targets.
  double leaf_value(const DecisionSlice& s, qel::RfRng& /*rng: not drawn from*/) const {
    return s.sum / s.weight;
  }

  double impurity_decrease(const DecisionSlice& s, const Candidate& split) const {
    return (s.sum_sq - s.sum * s.sum / s.weight) + split.score;
  }

  bool leaf_fits(double) const { return true; }

  Votes new_votes() const { return Votes{}; }

  LocalFrame<WeightedDataFrame> localized(std::span<std::uint64_t> rows) const {
    return LocalFrame<WeightedDataFrame>(*this, rows, inner_rows_max(rows.size()));
  }

 private:
  std::vector<Decision> decision_;
  std::vector<double> labels_;
};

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

static_assert(qel::RfInput<DataFrame>);
static_assert(qel::LocalizingInput<DataFrame>);
static_assert(qel::KeyedInput<DataFrame>);
static_assert(qel::AccuracyDecreaseAggregator<SquaredErrorIncrease, DataFrame>);
static_assert(qel::RfInput<WeightedDataFrame>);
static_assert(qel::LocalizingInput<WeightedDataFrame>);
static_assert(qel::AccuracyDecreaseAggregator<SquaredErrorIncrease, WeightedDataFrame>);

}  // namespace trov_arrow::regression
