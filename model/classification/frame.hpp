#pragma once
// The classification statistic: class counts (or class weights, for weighed
// rows), scored by Gini impurity or entropy; its split search over every
// column kind, and the frame of classification.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/error.hpp"
#include "engine/rfinput.hpp"
#include "engine/rng.hpp"
#include "engine/row_list.hpp"
#include "model/baseline.hpp"
#include "model/classification/scores.hpp"
#include "model/feature_frame.hpp"
#include "model/frame.hpp"
#include "model/monotone.hpp"
#include "model/routing.hpp"
#include "model/spare_vector.hpp"
#include "model/split_search.hpp"
#include "model/table.hpp"
#include "model/votes.hpp"
#include "model/weighing.hpp"

namespace trov_arrow::classification {

using Candidate = impurity::FoundSplit;

/// The class weights of a node of weighed rows, and their sum.
struct ClassWeights {
  std::vector<double> counts;  // per class
  double weight = 0.0;

  /// The class of the most weight; ties broken as `Votes::majority` breaks them.
  std::uint64_t majority(qel::RfRng& rng) const {
    return majority_of(counts.data(), counts.size(), rng);
  }
};

/// A node's rows: each row's class (with its weight, for weighed rows) and
/// the node's counts per class (`Votes`, or `ClassWeights`).
template <class Rows>
struct ClassSlice {
  using Count = typename Rows::Count;
  SpareVector<typename Rows::template Decision<std::uint64_t>> decisions;
  std::conditional_t<Rows::kWeighed, ClassWeights, Votes> counts;
  std::uint64_t n_classes = 0;
  Count min_leaf = 1;          // rows (or weight) each side of a split keeps at least
  std::uint64_t distinct = 0;  // the distinct rows, where the size rules count them
  /// The bounds of the node's share of the second class (of two), in a
  /// forest that bounds it.
  std::optional<qel::ValueBounds> bounds = std::nullopt;

  /// The node's rows, or their weight.
  Count size() const {
    if constexpr (Rows::kWeighed)
      return counts.weight;
    else
      return decisions.size();
  }
};

using DecisionSlice = ClassSlice<CountedRows>;

/// The class counts (or weights) of the first side of an ordered scan,
/// scored by `Score` (`GiniScore`, `EntropyScore`); every search of a node
/// (ordered, subset, boolean) scores a split by the same function. The
/// counts and the score's tables live in buffers of the calling thread.
/// Rows that count once are counted by the scans (`n_first`); weighed
/// rows are weighed here.
template <class Score, class Rows>
struct ClassCriterion {
  using Count = typename Rows::Count;
  using Decision = typename Rows::template Decision<std::uint64_t>;
  /// The first side's counts live in the thread's buffers: one criterion at a time.
  static constexpr bool kSharesBuffers = true;
  /// Rows that count once are scored from the node's tables (see `GiniScore::of`).
  using Scorer =
      std::conditional_t<Rows::kWeighed, std::nullptr_t, decltype(Score::of(std::uint64_t{0}))>;
  const ClassSlice<Rows>& slice;
  Count* a;
  Scorer score_of;
  Count n;               // the node's rows (or weight)
  Count w1 = 0;          // weighed rows: the first side's weight
  std::uint64_t d1 = 0;  // distinct rows: the first side's

  ClassCriterion(const ClassSlice<Rows>& s, qel::Rows rows)
      : slice(s),
        a(zeroed_class_counts<Count>(s.n_classes)),
        score_of(scorer(rows)),
        n(node_size(s, rows)) {}

  void move_left(Decision d) {
    a[Rows::value(d)] += Rows::weight(d);
    if constexpr (Rows::kWeighed) w1 += d.weight;
    if constexpr (Rows::kDistinct) d1 += d.first;
  }
  /// `copies` rows of one row (`d` flagged as the first of them).
  void move_left_copies(Decision d, std::uint32_t copies) {
    if constexpr (Rows::kWeighed) {
      for (std::uint32_t c = 0; c < copies; ++c) move_left(d);
    } else {
      a[Rows::value(d)] += copies;
      if constexpr (Rows::kDistinct) d1 += d.first;
    }
  }
  /// Rows that count once move by their count per class, a rank's rows at once.
  std::size_t classes() const requires(!Rows::kWeighed && !Rows::kDistinct) {
    return slice.n_classes;
  }
  void move_left_counts(const std::uint32_t* counts) requires(!Rows::kWeighed && !Rows::kDistinct) {
    for (std::size_t c = 0; c < slice.n_classes; ++c) a[c] += counts[c];
  }
  /// Whether a boundary after `n_first` rows leaves both sides large enough.
  bool admissible(std::uint64_t n_first) const {
    if constexpr (Rows::kDistinct) {
      return d1 >= slice.min_leaf && slice.distinct - d1 >= slice.min_leaf;
    } else {
      const Count first = first_size(n_first);
      return first >= slice.min_leaf && n - first >= slice.min_leaf;
    }
  }
  /// The share of the second class (of two) on each side, the first's
  /// then the second's: the value monotonic constraints order.
  std::pair<double, double> side_values(std::uint64_t n_first) const {
    if (slice.n_classes != 2) return {0.0, 0.0};
    const double first = impurity::count_value(first_size(n_first));
    const double positive = impurity::count_value(a[1]);
    const double all = impurity::count_value(slice.counts.counts[1]);
    return {positive / first, (all - positive) / (impurity::count_value(n) - first)};
  }
  double score(std::uint64_t n_first) const {
    if constexpr (Rows::kWeighed) {
      const double* t = slice.counts.counts.data();
      return Score::weighed(
          slice.n_classes, [&](std::size_t c) { return a[c]; },
          [&](std::size_t c) { return second_side(t[c], a[c]); }, n, w1, n - w1);
    } else {
      return score_of(a, slice.counts.counts, n, n_first);
    }
  }

 private:
  static Scorer scorer(qel::Rows rows) {
    if constexpr (Rows::kWeighed)
      return nullptr;
    else
      return Score::of(rows.size());
  }
  static Count node_size(const ClassSlice<Rows>& s, qel::Rows rows) {
    if constexpr (Rows::kWeighed)
      return s.size();
    else
      return rows.size();
  }
  Count first_size(std::uint64_t n_first) const {
    if constexpr (Rows::kWeighed)
      return w1;
    else
      return n_first;
  }
  /// A class's weight on the second side: the node's less the first side's,
  /// never below 0 (rounding could take it there).
  static double second_side(double total, double first) { return std::max(total - first, 0.0); }
};

/// The split search of class counts scored by `Score`, over rows counted
/// as `Rows` says: what `impurity::ColumnScans` needs of it.
template <class Score, class Rows>
struct ClassSearch {
  using Slice = ClassSlice<Rows>;
  using Count = typename Rows::Count;

  /// How much a split of score `score` lowers the node's impurity, times its rows.
  static double decrease(const Slice& slice, double score) {
    return Score::decrease(slice.counts.counts, slice.size(), score);
  }

  static ClassCriterion<Score, Rows> criterion(const Slice& slice, qel::Rows rows) {
    return ClassCriterion<Score, Rows>(slice, rows);
  }

  /// Scores a subset of the node's levels from the class counts of each
  /// level (see `impurity::subset_sums`).
  template <class T>
  static auto subset_scorer(const T* codes, std::uint64_t n_levels, const Slice& slice,
                            qel::Rows rows) {
    const std::size_t k = n_levels;
    const std::size_t nc = slice.n_classes;
    // A level's counts per class, then in all (and its distinct rows,
    // where the size rules count them).
    const std::size_t stride = nc + 1 + (Rows::kDistinct ? 1 : 0);
    thread_local std::vector<Count> per_level;
    thread_local std::vector<std::uint64_t> level_rows;
    thread_local std::vector<Count> table;
    per_level.assign(k * stride, 0);
    level_rows.assign(k, 0);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const auto l = static_cast<std::size_t>(codes[rows[i]]);
      const auto d = slice.decisions[i];
      per_level[l * stride + Rows::value(d)] += Rows::weight(d);
      per_level[l * stride + nc] += Rows::weight(d);
      if constexpr (Rows::kDistinct) per_level[l * stride + nc + 1] += d.first;
      level_rows[l] += 1;
    }
    const auto present =
        impurity::PresentLevels::of(k, [&](std::size_t l) { return level_rows[l]; });
    if constexpr (!Rows::kWeighed) {
      // Whole counts: a side's complement is the node's counts less the
      // side's, exactly, so only the subsets without the highest present
      // level are tabled; a subset holding it splits the node as its
      // complement does, and scores the same bits (every score is symmetric
      // in its two sides).
      const unsigned tabled = present.count == 0 ? 0 : present.count - 1;
      const std::uint64_t half = std::uint64_t{1} << tabled;
      const Count* sums = impurity::subset_sums(per_level.data(), stride, present, tabled, table);
      return impurity::SubsetScorer{
          present.mask, [sums, stride, nc, half, n = std::uint64_t{rows.size()},
                         score = Score::of(rows.size()), &slice](std::uint64_t c) {
            const std::uint64_t own = c < half ? c : (2 * half - 1) ^ c;
            const std::uint64_t n1 = sums[own * stride + nc];
            if constexpr (Rows::kDistinct) {
              const std::uint64_t d1 = sums[own * stride + nc + 1];
              if (d1 < slice.min_leaf || slice.distinct - d1 < slice.min_leaf)
                return -std::numeric_limits<double>::infinity();  // never the best
            } else if (n1 < slice.min_leaf || n - n1 < slice.min_leaf) {
              return -std::numeric_limits<double>::infinity();  // never the best
            }
            return score(sums + own * stride, slice.counts.counts, n, n1);
          }};
    } else {
      // Sums of weights: a subset's second side is its complement's entry.
      const Count* sums =
          impurity::subset_sums(per_level.data(), stride, present, present.count, table);
      const std::uint64_t full = (std::uint64_t{1} << present.count) - 1;
      return impurity::SubsetScorer{
          present.mask, [sums, stride, nc, full, &slice](std::uint64_t c) {
            const double* first = sums + c * stride;
            const double* second = sums + (full ^ c) * stride;
            const double w1 = first[nc];
            const double w2 = second[nc];
            if (w1 < slice.min_leaf || w2 < slice.min_leaf)
              return -std::numeric_limits<double>::infinity();  // never the best
            return Score::weighed(
                nc, [first](std::size_t x) { return first[x]; },
                [second](std::size_t x) { return second[x]; }, slice.size(), w1, w2);
          }};
    }
  }

  /// The split of a boolean column: its true rows on the first side (a
  /// boolean split's score is symmetric in its sides).
  static std::optional<Candidate> boolean(const std::uint8_t* bits, std::uint64_t bit_offset,
                                          const Slice& slice, qel::Rows rows) {
    ClassCriterion<Score, Rows> first(slice, rows);
    std::uint64_t n1 = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (bit_at(bits, bit_offset + rows[i])) {
        first.move_left(slice.decisions[i]);
        ++n1;
      }
    }
    if (n1 == 0 || n1 == rows.size() || !first.admissible(n1)) return std::nullopt;
    return Candidate{DfPivot::boolean(), first.score(n1)};
  }
};

class MisclassificationIncrease;

/// The statistic of classification: class counts scored by `Score`, over
/// rows counted as `Rows` says (see `Statistic`).
template <class Score, class RowsT = CountedRows>
struct ClassCounts {
  using Rows = RowsT;
  using Label = std::uint64_t;
  using Decision = typename Rows::template Decision<Label>;
  using Slice = ClassSlice<Rows>;
  using Search = ClassSearch<Score, Rows>;
  using LeafValue = std::uint64_t;
  using Votes = classification::Votes;
  using DaAggregator = MisclassificationIncrease;

  std::uint64_t n_classes = 0;

  ClassCounts(std::uint64_t classes) : n_classes(classes) {}  // NOLINT: a count of classes

  /// The same statistic over rows counted as `R` says.
  template <class R>
  ClassCounts<Score, R> over() const {
    return {n_classes};
  }

  Slice slice_of(const Decision* decision, std::size_t n, qel::Rows rows,
                 const GrowthLimits& limits) const {
    Slice s;
    s.counts.counts.assign(n_classes, 0);
    s.n_classes = n_classes;
    s.min_leaf = static_cast<typename Slice::Count>(limits.min_leaf);
    s.decisions.take_spare();
    s.decisions.resize(rows.size());
    // Written through pointers: the compiler then keeps no reload of the
    // vectors' data in the loop.
    Decision* out = s.decisions.data();
    auto* counts = s.counts.counts.data();
    double weight = 0.0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const std::uint64_t r = rows[i];
      qel::check_index(r, n, "row of the decision");
      Decision d = decision[r];
      if constexpr (Rows::kDistinct) {
        d = Rows::at(d, rows, i);
        s.distinct += d.first;
      }
      const std::uint64_t c = Rows::value(d);
      if (c >= n_classes) [[unlikely]]
        qel::panic("Decision code " + std::to_string(c) + " is not below the number of classes " +
                   std::to_string(n_classes));
      counts[c] += Rows::weight(d);
      if constexpr (Rows::kWeighed) weight += d.weight;
      out[i] = d;
    }
    if constexpr (Rows::kWeighed) s.counts.weight = weight;
    return s;
  }

  bool splittable(const Slice& s, const GrowthLimits& limits) const {
    if constexpr (Rows::kDistinct) {
      if (!limits.may_split(s.distinct)) return false;
    } else if (!limits.may_split(s.size())) {
      return false;
    }
    int nonzero = 0;
    for (const auto c : s.counts.counts)
      if (c > 0 && ++nonzero >= 2) return true;
    return false;
  }

  /// The node's majority class; of two classes in a node with bounds, the
  /// second where its share, within the bounds, is at least one half (so
  /// that a leaf's class rises with its share).
  LeafValue leaf_value(const Slice& s, qel::RfRng& rng) const {
    if (s.bounds && n_classes == 2) {
      const double share = static_cast<double>(s.counts.counts[1]) / static_cast<double>(s.size());
      return impurity::within(share, *s.bounds) >= 0.5 ? 1 : 0;
    }
    return s.counts.majority(rng);
  }

  /// The share of the second class (of two) among `rows` of a decision
  /// vector of `n` rows (by weight, for weighed rows): the value monotonic
  /// constraints order.
  double value_of(const Decision* decision, std::size_t n, qel::Rows rows) const {
    return weighted_mean<Rows>(decision, n, rows,
                               [](std::uint64_t label) { return label == 1 ? 1.0 : 0.0; });
  }

  /// A leaf's shares of two classes with the second's within `bounds`.
  void bound_shares(std::span<double> shares, const qel::ValueBounds& bounds) const {
    if (shares.size() != 2) return;
    const double second = impurity::within(shares[1], bounds);
    if (second == shares[1]) return;
    shares[1] = second;
    shares[0] = 1.0 - second;
  }
  double node_size(const Slice& s) const { return static_cast<double>(s.size()); }
  double decrease(const Slice& s, double score) const { return Search::decrease(s, score); }
  bool leaf_fits(std::uint64_t v) const { return v < n_classes; }
  Votes new_votes() const { return Votes(n_classes); }

  /// A leaf's class shares: each class's part of its drawn rows (or of
  /// their weight), counting a row drawn twice twice.
  std::uint64_t share_width() const { return n_classes; }
  void leaf_shares(const Decision* decision, std::size_t n, std::span<const std::uint64_t> rows,
                   std::span<double> out) const {
    qel::check(out.size() == n_classes, "a share per class");
    std::fill(out.begin(), out.end(), 0.0);
    double total = 0.0;
    for (const std::uint64_t r : rows) {
      qel::check_index(r, n, "row of the decision");
      const Decision d = decision[r];
      const std::uint64_t c = Rows::value(d);
      qel::check_index(c, n_classes, "class of a drawn row");
      const double w = static_cast<double>(Rows::weight(d));
      out[c] += w;
      total += w;
    }
    if (total > 0.0)
      for (double& x : out) x /= total;
  }
};

/// The frame of classification by `Score`, over rows counted as `Rows` says.
template <class Score, class Rows = CountedRows>
using FrameOf = Frame<ClassCounts<Score, Rows>>;
/// Gini over rows that count once: the frame prediction uses.
using DataFrame = FrameOf<GiniScore>;

using GiniSearch = ClassSearch<GiniScore, CountedRows>;
using EntropySearch = ClassSearch<EntropyScore, CountedRows>;
using GiniCriterion = ClassCriterion<GiniScore, CountedRows>;
using Scans = impurity::ColumnScans<GiniSearch>;

/// Counts OOB rows whose correctness a feature's shuffle changes.
class MisclassificationIncrease final : public DecreaseTotals<std::uint64_t, std::int64_t> {
 public:
  template <class Frame>
  MisclassificationIncrease(const Frame& frame, const qel::RowList& oob, std::uint64_t n_rows)
      : DecreaseTotals(frame.labels(), oob, n_rows) {}

  void ingest(bool permuted, std::uint64_t feature, const qel::RowList& rows, std::uint64_t leaf) {
    if (!permuted) {
      baseline_.set(rows, leaf);
      return;
    }
    std::int64_t s = 0;
    for (const std::uint64_t r : rows) {
      const std::uint64_t b = baseline_.at(r);
      if (b == leaf) continue;
      qel::check_index(r, decision_->size(), "row of the decision");
      const std::uint64_t t = (*decision_)[r];
      if (leaf == t) {
        if (b == t) qel::panic("internal error: entered unreachable code: Logic error");
        s -= 1;
      } else if (b == t) {
        s += 1;
      }
    }
    totals_[feature] += s;
  }
};

static_assert(qel::ShareBoundingInput<DataFrame>);
static_assert(qel::ValueBoundingInput<LocalFrame<FrameOf<GiniScore, DistinctRows>>>);
static_assert(qel::RfInput<DataFrame>);
static_assert(qel::LocalizingInput<DataFrame>);
static_assert(qel::KeyedInput<DataFrame>);
static_assert(qel::AccuracyDecreaseAggregator<MisclassificationIncrease, DataFrame>);
static_assert(qel::RfInput<FrameOf<EntropyScore>>);
static_assert(qel::RfInput<FrameOf<GiniScore, WeighedRows>>);
static_assert(qel::LocalizingInput<FrameOf<GiniScore, WeighedRows>>);
static_assert(
    qel::AccuracyDecreaseAggregator<MisclassificationIncrease, FrameOf<EntropyScore, WeighedRows>>);

}  // namespace trov_arrow::classification
