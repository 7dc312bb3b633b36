#pragma once
// The classification frame: Gini split search over Arrow feature columns.

#include <algorithm>
#include <bit>
#include <cmath>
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

namespace trov_arrow::classification {

struct DecisionSlice {
  SpareVector<std::uint64_t> decisions;
  Votes counts;
  std::uint64_t n_classes = 0;
  std::uint64_t min_leaf = 1;  // rows each side of a split keeps at least
};

using Candidate = impurity::FoundSplit;

/// The calling thread's buffers of the split searches: a scan allocates
/// nothing.
struct SearchBuffers {
  std::vector<std::uint64_t> counts;
  std::vector<double> shares;  // k / shares_of, for k in 0 .. shares_of
  std::uint64_t shares_of = 0;
  std::vector<double> terms;  // k ln k, for k in 0 .. terms_of
  std::uint64_t terms_of = 0;

  static SearchBuffers& mine() {
    thread_local SearchBuffers b;
    return b;
  }
};

/// `n` zeroed counts in the calling thread's buffer (valid until its next call).
inline std::uint64_t* zeroed_class_counts(std::size_t n) {
  std::vector<std::uint64_t>& counts = SearchBuffers::mine().counts;
  counts.assign(n, 0);
  return counts.data();
}

/// The table `k / rows` for k in 0 .. rows in the calling thread's buffer
/// (valid until a call for another size); the tries of a node share it.
inline const double* shares_of(std::uint64_t rows) {
  SearchBuffers& b = SearchBuffers::mine();
  if (b.shares_of != rows || b.shares.empty()) {
    const double dn = static_cast<double>(rows);
    b.shares.resize(rows + 1);
    for (std::uint64_t k = 0; k <= rows; ++k) b.shares[k] = impurity::count_value(k) / dn;
    b.shares_of = rows;
  }
  return b.shares.data();
}

/// `k * log(k)` for k in 0 .. n (0 for k = 0), in the calling thread's
/// buffer (valid until a call for another size); the tries of a node share it.
inline const double* entropy_terms(std::uint64_t n) {
  SearchBuffers& b = SearchBuffers::mine();
  if (b.terms_of != n || b.terms.empty()) {
    b.terms.resize(n + 1);
    b.terms[0] = 0.0;
    for (std::uint64_t k = 1; k <= n; ++k) {
      const double dk = static_cast<double>(k);
      b.terms[k] = dk * std::log(dk);
    }
    b.terms_of = n;
  }
  return b.terms.data();
}

/// One minus the size-weighted Gini impurity of the two sides; `a` are the
/// first side's class counts, `total` the node's.
inline double gini_score(const std::uint64_t* a, const std::vector<std::uint64_t>& total,
                         std::uint64_t n, std::uint64_t n1) {
  const double dn = static_cast<double>(n);
  const double d1 = static_cast<double>(n1);
  const double d2 = static_cast<double>(n - n1);
  double s = -0.0;
  for (std::size_t c = 0; c < total.size(); ++c) {
    const double ac = static_cast<double>(a[c]);
    const double bc = static_cast<double>(total[c] - a[c]);
    s += (ac / dn) * (ac / d1) + (bc / dn) * (bc / d2);
  }
  return s;
}

/// The sum of `gini_score`, class by class in its order of additions, with
/// each `count / n` read from `share` (share[k] == k / n) and each class's
/// two sides' quotients, `first / n1` and `second / n2`, from `sides`.
template <class Sides>
double gini_sum(const std::uint64_t* a, const std::vector<std::uint64_t>& total,
                const double* share, Sides sides) {
  double s = -0.0;
  if (total.size() == 2) {
    // Two classes, the common case, written out: the same additions in the
    // same order, without the loop's bookkeeping at every boundary.
    const std::uint64_t first0 = a[0];
    const std::uint64_t first1 = a[1];
    const std::uint64_t second0 = total[0] - first0;
    const std::uint64_t second1 = total[1] - first1;
    const impurity::Quotients q0 = sides(first0, second0);
    const impurity::Quotients q1 = sides(first1, second1);
    s += share[first0] * q0.first + share[second0] * q0.second;
    s += share[first1] * q1.first + share[second1] * q1.second;
    return s;
  }
  for (std::size_t c = 0; c < total.size(); ++c) {
    const std::uint64_t first = a[c];
    const std::uint64_t second = total[c] - first;
    const impurity::Quotients q = sides(first, second);
    s += share[first] * q.first + share[second] * q.second;
  }
  return s;
}

/// `gini_score`, the same bits, with each `count / n` read from `share`
/// (share[k] == k / n) and the two sides' divisions of a class in one
/// two-lane division. The shares take one of only n + 1 values in a node,
/// so a table of them halves the divisions of every boundary scored.
inline double gini_score_shared(const std::uint64_t* a, const std::vector<std::uint64_t>& total,
                                std::uint64_t n, std::uint64_t n1, const double* share) {
  const double d1 = impurity::count_value(n1);
  const double d2 = impurity::count_value(n - n1);
  return gini_sum(a, total, share, [d1, d2](std::uint64_t first, std::uint64_t second) {
    return impurity::divide_pair(impurity::count_value(first), d1, impurity::count_value(second),
                                 d2);
  });
}

/// Minus the size-weighted entropy of the two sides, times the node's rows:
/// sum over classes of f(a) + f(b), minus f(n1) + f(n2), where f(k) = k ln k,
/// `a` the first side's class counts and `b` the second's. Every term is
/// read from `terms` (see `entropy_terms`).
inline double entropy_score(const std::uint64_t* a, const std::vector<std::uint64_t>& total,
                            std::uint64_t n, std::uint64_t n1, const double* terms) {
  double s = -0.0;
  for (std::size_t c = 0; c < total.size(); ++c) s += terms[a[c]] + terms[total[c] - a[c]];
  return s - (terms[n1] + terms[n - n1]);
}

/// Nodes up to this many rows score Gini from `quotients()`.
inline constexpr std::uint64_t kQuotientMaxRows = 256;

/// The offset of the quotients `k / m` (k in 0 .. m) in `quotients()`.
inline constexpr std::uint64_t quotient_row(std::uint64_t m) {
  return m * (m + 1) / 2;
}

/// `k / m` for 0 <= k <= m <= `kQuotientMaxRows`, row m at `quotient_row(m)`,
/// each entry what the division itself gives: built once per process, read
/// by every thread.
inline const double* quotients() {
  static const std::vector<double> table = [] {
    std::vector<double> q(quotient_row(kQuotientMaxRows + 1));
    for (std::uint64_t m = 0; m <= kQuotientMaxRows; ++m)
      for (std::uint64_t k = 0; k <= m; ++k)
        q[quotient_row(m) + k] = impurity::count_value(k) / impurity::count_value(m);
    return q;
  }();
  return table.data();
}

/// `gini_score_shared`, the same bits, for a node of at most
/// `kQuotientMaxRows` rows: every quotient, the shares `k / n` and the
/// sides' `k / n1` and `k / n2`, is read from `quotients()` instead of
/// divided. In a small node a boundary costs little besides its divisions.
inline double gini_score_tabled(const std::uint64_t* a, const std::vector<std::uint64_t>& total,
                                std::uint64_t n, std::uint64_t n1, const double* quotient) {
  const double* first_of = quotient + quotient_row(n1);
  const double* second_of = quotient + quotient_row(n - n1);
  return gini_sum(a, total, quotient + quotient_row(n),
                  [first_of, second_of](std::uint64_t first, std::uint64_t second) {
                    return impurity::Quotients{first_of[first], second_of[second]};
                  });
}

/// Gini's score in a node of `rows` rows: `gini_score_tabled` in a small
/// node, `gini_score_shared` on the node's share table in a larger one.
struct GiniScore {
  /// The node's Gini impurity minus the sides' size-weighted impurities,
  /// times its `n` rows, from a split's score (one minus the sides' impurity).
  static double decrease(const std::vector<std::uint64_t>& counts, std::uint64_t n, double score) {
    const double dn = static_cast<double>(n);
    double purity = 0.0;
    for (const std::uint64_t c : counts)
      purity += (static_cast<double>(c) / dn) * (static_cast<double>(c) / dn);
    return dn * (score - purity);
  }
  static auto of(std::uint64_t rows) {
    const bool small = rows <= kQuotientMaxRows;
    return [small, table = small ? quotients() : shares_of(rows)](
               const std::uint64_t* a, const std::vector<std::uint64_t>& total, std::uint64_t n,
               std::uint64_t n1) {
      return small ? gini_score_tabled(a, total, n, n1, table)
                   : gini_score_shared(a, total, n, n1, table);
    };
  }
};

/// The entropy (information gain) score in a node of `rows` rows:
/// `entropy_score` on the node's table of terms.
struct EntropyScore {
  /// The node's entropy minus the sides' size-weighted entropies, times its
  /// `n` rows (in nats), from a split's score (minus the sides' entropy
  /// times the rows).
  static double decrease(const std::vector<std::uint64_t>& counts, std::uint64_t n, double score) {
    const auto f = [](std::uint64_t k) {
      return k == 0 ? 0.0 : static_cast<double>(k) * std::log(static_cast<double>(k));
    };
    double parent = f(n);
    for (const std::uint64_t c : counts) parent -= f(c);
    return parent + score;
  }
  static auto of(std::uint64_t rows) {
    return [terms = entropy_terms(rows)](
               const std::uint64_t* a, const std::vector<std::uint64_t>& total, std::uint64_t n,
               std::uint64_t n1) { return entropy_score(a, total, n, n1, terms); };
  }
};

/// Class counts of the first side of an ordered scan, scored by `Score`
/// (`GiniScore`, `EntropyScore`); every search of a node (ordered, subset,
/// boolean) scores a split by the same function. The counts and the
/// score's table live in buffers of the calling thread.
template <class Score>
struct CountCriterion {
  /// The first side's counts live in the thread's buffers: one criterion at a time.
  static constexpr bool kSharesBuffers = true;
  const DecisionSlice& slice;
  std::uint64_t* a;
  decltype(Score::of(0)) score_of;
  std::uint64_t n;

  explicit CountCriterion(const DecisionSlice& s, std::uint64_t rows)
      : slice(s), a(zeroed_class_counts(s.n_classes)), score_of(Score::of(rows)), n(rows) {}
  void move_left(std::uint64_t label) { a[label] += 1; }
  void move_left_copies(std::uint64_t label, std::uint32_t copies) { a[label] += copies; }
  std::size_t classes() const { return slice.n_classes; }
  /// Moves rows to the first side by their count per class.
  void move_left_counts(const std::uint32_t* counts) {
    for (std::size_t c = 0; c < slice.n_classes; ++c) a[c] += counts[c];
  }
  /// Whether a boundary after `n_first` rows leaves both sides large enough.
  bool admissible(std::uint64_t n_first) const {
    return n_first >= slice.min_leaf && n - n_first >= slice.min_leaf;
  }
  double score(std::uint64_t n_first) const { return score_of(a, slice.counts.counts, n, n_first); }
};

using GiniCriterion = CountCriterion<GiniScore>;
using EntropyCriterion = CountCriterion<EntropyScore>;

/// The class counts and rows of the subsets of a node's present levels
/// (masks over them, see `impurity::SplitSearch`) that leave out the
/// highest present level, from the counts of each level: a subset's counts
/// are those of the subset without its highest level plus that level's, so
/// each costs one addition per class. Counts are whole numbers: the same in
/// any order of addition. A subset holding the highest present level splits
/// the node as its complement does (`of` finds that one).
struct SubsetCounts {
  const std::uint64_t* counts;  // half x classes
  const std::uint64_t* rows;    // half
  std::uint64_t present;        // the node's levels (bit l for level l)
  std::uint64_t half;           // 2^(present levels - 1), 1 when none is present

  /// The subset of the table that splits the node as the subset `c` does:
  /// `c` itself, or its complement among the present levels.
  std::uint64_t of(std::uint64_t c) const { return c < half ? c : (2 * half - 1) ^ c; }
};

/// `SubsetCounts` of `k` levels' counts (level-major, `nc` per level),
/// tabled in the calling thread's buffers (valid until its next call).
inline SubsetCounts subset_counts(const std::uint64_t* levels, std::size_t k, std::size_t nc) {
  thread_local std::vector<std::uint64_t> table;
  thread_local std::vector<std::uint64_t> rows;
  thread_local std::vector<std::uint64_t> level_rows;
  level_rows.assign(k, 0);
  for (std::size_t l = 0; l < k; ++l)
    for (std::size_t c = 0; c < nc; ++c) level_rows[l] += levels[l * nc + c];
  const auto present = impurity::PresentLevels::of(k, [&](std::size_t l) { return level_rows[l]; });
  const unsigned tabled = present.count == 0 ? 0 : present.count - 1;
  const std::uint64_t size = std::uint64_t{1} << tabled;
  table.resize(size * nc);
  rows.resize(size);
  std::fill(table.begin(), table.begin() + static_cast<std::ptrdiff_t>(nc), 0);
  rows[0] = 0;
  // Subsets whose highest level is the j-th present one are the subsets of
  // the levels below it, each with that level added.
  for (unsigned j = 0; j < tabled; ++j) {
    const std::size_t l = present.level[j];
    const std::uint64_t* level = levels + l * nc;
    const std::uint64_t below = std::uint64_t{1} << j;
    for (std::uint64_t r = 0; r < below; ++r) {
      const std::uint64_t* from = table.data() + r * nc;
      std::uint64_t* out = table.data() + (below + r) * nc;
      for (std::size_t c = 0; c < nc; ++c) out[c] = from[c] + level[c];
      rows[below + r] = rows[r] + level_rows[l];
    }
  }
  return {table.data(), rows.data(), present.mask, size};
}

/// The split search of a criterion over class counts, scored by `Score`:
/// what `impurity::ColumnScans` needs of it.
template <class Score>
struct CountSearch {
  /// How much a split of score `score` lowers the node's impurity, times its rows.
  static double decrease(const DecisionSlice& slice, double score) {
    return Score::decrease(slice.counts.counts, slice.decisions.size(), score);
  }

  static CountCriterion<Score> criterion(const DecisionSlice& slice, qel::Rows rows) {
    return CountCriterion<Score>(slice, rows.size());
  }

  /// Scores a subset of the node's levels from the class counts of each level.
  template <class T>
  static auto subset_scorer(const T* codes, std::uint64_t n_levels, const DecisionSlice& slice,
                            qel::Rows rows) {
    const std::size_t k = n_levels;
    const std::size_t nc = slice.n_classes;
    thread_local std::vector<std::uint64_t> per_level;
    per_level.assign(k * nc, 0);
    for (std::size_t i = 0; i < rows.size(); ++i)
      per_level[static_cast<std::size_t>(codes[rows[i]]) * nc + slice.decisions[i]] += 1;
    const SubsetCounts sums = subset_counts(per_level.data(), k, nc);
    return impurity::SubsetScorer{
        sums.present, [sums, nc, n = std::uint64_t{rows.size()}, score = Score::of(rows.size()),
                       &slice](std::uint64_t c) {
          // A subset and its complement score the same bits: every score
          // is symmetric in its two sides.
          const std::uint64_t own = sums.of(c);
          const std::uint64_t n1 = sums.rows[own];
          if (n1 < slice.min_leaf || n - n1 < slice.min_leaf)
            return -std::numeric_limits<double>::infinity();  // never the best
          return score(sums.counts + own * nc, slice.counts.counts, n, n1);
        }};
  }

  static std::optional<Candidate> boolean(const std::uint8_t* bits, std::uint64_t bit_offset,
                                          const DecisionSlice& slice, qel::Rows rows) {
    std::uint64_t* a = zeroed_class_counts(slice.n_classes);
    std::uint64_t n1 = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (bit_at(bits, bit_offset + rows[i])) {
        a[slice.decisions[i]] += 1;
        ++n1;
      }
    }
    const std::uint64_t n = rows.size();
    if (n1 == 0 || n1 == n || n1 < slice.min_leaf || n - n1 < slice.min_leaf) return std::nullopt;
    return Candidate{DfPivot::boolean(), Score::of(n)(a, slice.counts.counts, n, n1)};
  }
};

/// The Gini and the entropy split searches of every column kind.
using GiniSearch = CountSearch<GiniScore>;
using EntropySearch = CountSearch<EntropyScore>;
static_assert(impurity::SplitSearch<GiniSearch, DecisionSlice>);
static_assert(impurity::SplitSearch<EntropySearch, DecisionSlice>);
using Scans = impurity::ColumnScans<GiniSearch>;

class MisclassificationIncrease;

/// The classification frame. Reads the feature table in place; the decision
/// (class codes) is its own copy. `Search` is the split criterion: Gini
/// (`DataFrame`) or entropy (`EntropyDataFrame`).
template <class Search>
class BasicDataFrame final : public FeatureFrame<Search> {
 public:
  using LeafValue = std::uint64_t;
  using Votes = classification::Votes;
  using DecisionSlice = classification::DecisionSlice;
  using DaAggregator = MisclassificationIncrease;
  using Decision = std::uint64_t;

  BasicDataFrame(const Table& table, std::vector<std::uint64_t> decision, std::uint64_t n_classes)
      : FeatureFrame<Search>(table), decision_(std::move(decision)), n_classes_(n_classes) {}

  const std::vector<std::uint64_t>& decision() const { return decision_; }
  /// The class of each row.
  const std::vector<std::uint64_t>& labels() const { return decision_; }

  DecisionSlice decision_slice(qel::Rows rows) const {
    return slice_of(decision_.data(), decision_.size(), rows);
  }

  /// The slice of `rows` of a decision vector of `n` codes: this frame's,
  /// or a subtree's copy of part of it.
  DecisionSlice slice_of(const std::uint64_t* decision, std::size_t n, qel::Rows rows) const {
    DecisionSlice s{{}, Votes(n_classes_), n_classes_, this->growth_limits().min_leaf};
    s.decisions.take_spare();
    s.decisions.resize(rows.size());
    std::uint64_t* out = s.decisions.data();
    std::uint64_t* counts = s.counts.counts.data();
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const std::uint64_t r = rows[i];
      qel::check_index(r, n, "row of the decision");
      const std::uint64_t c = decision[r];
      if (c >= n_classes_) [[unlikely]]
        qel::panic("Decision code " + std::to_string(c) + " is not below the number of classes " +
                   std::to_string(n_classes_));
      counts[c] += 1;
      out[i] = c;
    }
    return s;
  }

  bool splittable(const DecisionSlice& s) const {
    if (!this->growth_limits().may_split(s.decisions.size())) return false;
    int nonzero = 0;
    for (const std::uint64_t c : s.counts.counts)
      if (c > 0 && ++nonzero >= 2) return true;
    return false;
  }

  std::uint64_t leaf_value(const DecisionSlice& s, qel::RfRng& rng) const {
    return s.counts.majority(rng);
  }

  double impurity_decrease(const DecisionSlice& s, const Candidate& split) const {
    return Search::decrease(s, split.score);
  }

  bool leaf_fits(std::uint64_t v) const { return v < n_classes_; }

  Votes new_votes() const { return Votes(n_classes_); }

  /// A small subtree's view of this frame (see `LocalFrame`).
  LocalFrame<BasicDataFrame> localized(std::span<std::uint64_t> rows) const {
    return LocalFrame<BasicDataFrame>(*this, rows, this->inner_rows_max(rows.size()));
  }

 private:
  std::vector<std::uint64_t> decision_;
  std::uint64_t n_classes_;
};

using DataFrame = BasicDataFrame<GiniSearch>;
using EntropyDataFrame = BasicDataFrame<EntropySearch>;

// ---- Weighted rows ----
//
// A forest grown without bootstrap from weights that are not whole numbers
// lets each row count by its weight: in the class tallies a split is scored
// by, in the leaf's vote, and in every size rule (a node's size is the sum
// of its rows' weights, so a weight of 1 counts as one row). Whole weights
// need none of this: their rows are repeated instead.

/// A node's rows of a weighted frame: each row's class with its weight,
/// and the weights per class and in all.
struct WeightedSlice {
  SpareVector<Weighted<std::uint64_t>> decisions;
  std::vector<double> totals;  // per class
  double weight = 0.0;
  std::uint64_t n_classes = 0;
  double min_leaf = 1.0;  // weight each side of a split keeps at least
};

/// `n` zeroed class weights in the calling thread's buffer (valid until its next call).
inline double* zeroed_class_weights(std::size_t n) {
  thread_local std::vector<double> weights;
  weights.assign(n, 0.0);
  return weights.data();
}

/// A class's weight on the second side: the node's less the first side's,
/// never below 0 (rounding could take it there).
inline double second_side(double total, double first) {
  return std::max(total - first, 0.0);
}

/// Gini's score of two sides of class weights `first(c)` and `second(c)`,
/// weighing `w1` and `w2` of the node's `w`: as `gini_score` with weights
/// for counts. A side without weight is no split.
struct WeightedGini {
  template <class First, class Second>
  static double score(std::size_t classes, First first, Second second, double w, double w1,
                      double w2) {
    if (!(w1 > 0.0) || !(w2 > 0.0)) return -std::numeric_limits<double>::infinity();
    double s = -0.0;
    for (std::size_t c = 0; c < classes; ++c) {
      const double a = first(c);
      const double b = second(c);
      // The same quotients as one division each, two at a time.
      const impurity::Quotients qa = impurity::divide_pair(a, w, a, w1);
      const impurity::Quotients qb = impurity::divide_pair(b, w, b, w2);
      s += qa.first * qa.second + qb.first * qb.second;
    }
    return s;
  }
  /// As `GiniScore::decrease`, times the node's weight.
  static double decrease(const std::vector<double>& totals, double w, double score) {
    double purity = 0.0;
    for (const double t : totals) purity += (t / w) * (t / w);
    return w * (score - purity);
  }
};

/// The entropy score of two weighted sides: as `entropy_score` with
/// weights for counts.
struct WeightedEntropy {
  static double term(double x) { return x > 0.0 ? x * std::log(x) : 0.0; }
  template <class First, class Second>
  static double score(std::size_t classes, First first, Second second, double /*w*/, double w1,
                      double w2) {
    if (!(w1 > 0.0) || !(w2 > 0.0)) return -std::numeric_limits<double>::infinity();
    double s = -0.0;
    for (std::size_t c = 0; c < classes; ++c) s += term(first(c)) + term(second(c));
    return s - (term(w1) + term(w2));
  }
  /// As `EntropyScore::decrease`.
  static double decrease(const std::vector<double>& totals, double w, double score) {
    double parent = term(w);
    for (const double t : totals) parent -= term(t);
    return parent + score;
  }
};

/// Class weights of the first side of an ordered scan, scored by `Score`
/// (`WeightedGini`, `WeightedEntropy`). The scans' row counts are not
/// read: the sides weigh their rows.
template <class Score>
struct WeightedCountCriterion {
  /// The first side's weights live in the thread's buffers: one criterion at a time.
  static constexpr bool kSharesBuffers = true;
  const WeightedSlice& slice;
  double* a;
  double w1 = 0.0;

  explicit WeightedCountCriterion(const WeightedSlice& s)
      : slice(s), a(zeroed_class_weights(s.n_classes)) {}
  void move_left(Weighted<std::uint64_t> d) {
    a[d.value] += d.weight;
    w1 += d.weight;
  }
  void move_left_copies(Weighted<std::uint64_t> d, std::uint32_t copies) {
    for (std::uint32_t c = 0; c < copies; ++c) move_left(d);
  }
  bool admissible(std::uint64_t /*n_first*/) const {
    return w1 >= slice.min_leaf && slice.weight - w1 >= slice.min_leaf;
  }
  double score(std::uint64_t /*n_first*/) const {
    const double* t = slice.totals.data();
    return Score::score(
        slice.n_classes, [&](std::size_t c) { return a[c]; },
        [&](std::size_t c) { return second_side(t[c], a[c]); }, slice.weight, w1,
        slice.weight - w1);
  }
};

/// The weighted split search of every column kind, scored by `Score`.
template <class Score>
struct WeightedCountSearch {
  static double decrease(const WeightedSlice& slice, double score) {
    return Score::decrease(slice.totals, slice.weight, score);
  }

  static WeightedCountCriterion<Score> criterion(const WeightedSlice& slice, qel::Rows /*rows*/) {
    return WeightedCountCriterion<Score>(slice);
  }

  /// Scores a subset of the node's levels from the class weights of each
  /// level; a subset's second side is its complement's table entry.
  template <class T>
  static auto subset_scorer(const T* codes, std::uint64_t n_levels, const WeightedSlice& slice,
                            qel::Rows rows) {
    const std::size_t k = n_levels;
    const std::size_t nc = slice.n_classes;
    thread_local std::vector<double> per_level;  // level-major, then the level's weight
    thread_local std::vector<std::uint64_t> level_rows;
    const std::size_t stride = nc + 1;
    per_level.assign(k * stride, 0.0);
    level_rows.assign(k, 0);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const auto l = static_cast<std::size_t>(codes[rows[i]]);
      const Weighted<std::uint64_t> d = slice.decisions[i];
      per_level[l * stride + d.value] += d.weight;
      per_level[l * stride + nc] += d.weight;
      level_rows[l] += 1;
    }
    const auto present =
        impurity::PresentLevels::of(k, [&](std::size_t l) { return level_rows[l]; });
    thread_local std::vector<double> table;
    const std::uint64_t size = std::uint64_t{1} << present.count;
    table.resize(size * stride);
    std::fill(table.begin(), table.begin() + static_cast<std::ptrdiff_t>(stride), 0.0);
    for (unsigned j = 0; j < present.count; ++j) {
      const double* level = per_level.data() + std::size_t{present.level[j]} * stride;
      const std::uint64_t below = std::uint64_t{1} << j;
      for (std::uint64_t r = 0; r < below; ++r) {
        const double* from = table.data() + r * stride;
        double* out = table.data() + (below + r) * stride;
        for (std::size_t c = 0; c < stride; ++c) out[c] = from[c] + level[c];
      }
    }
    const std::uint64_t full = size - 1;
    return impurity::SubsetScorer{
        present.mask, [t = table.data(), stride, nc, full, &slice](std::uint64_t c) {
          const double* first = t + c * stride;
          const double* second = t + (full ^ c) * stride;
          const double w1 = first[nc];
          const double w2 = second[nc];
          if (w1 < slice.min_leaf || w2 < slice.min_leaf)
            return -std::numeric_limits<double>::infinity();  // never the best
          return Score::score(
              nc, [first](std::size_t x) { return first[x]; },
              [second](std::size_t x) { return second[x]; }, slice.weight, w1, w2);
        }};
  }

  static std::optional<Candidate> boolean(const std::uint8_t* bits, std::uint64_t bit_offset,
                                          const WeightedSlice& slice, qel::Rows rows) {
    WeightedCountCriterion<Score> first(slice);
    std::uint64_t n1 = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (bit_at(bits, bit_offset + rows[i])) {
        first.move_left(slice.decisions[i]);
        ++n1;
      }
    }
    // The true rows are the first side here; a boolean split's score is
    // symmetric in its sides.
    if (n1 == 0 || n1 == rows.size() || !first.admissible(n1)) return std::nullopt;
    return Candidate{DfPivot::boolean(), first.score(n1)};
  }
};

using WeightedGiniSearch = WeightedCountSearch<WeightedGini>;
using WeightedEntropySearch = WeightedCountSearch<WeightedEntropy>;
static_assert(impurity::SplitSearch<WeightedGiniSearch, WeightedSlice>);
static_assert(impurity::SplitSearch<WeightedEntropySearch, WeightedSlice>);

/// The classification frame of weighted rows (see above): as
/// `BasicDataFrame`, each row's class kept with its weight.
template <class Search>
class WeightedDataFrame final : public FeatureFrame<Search> {
 public:
  using LeafValue = std::uint64_t;
  using Votes = classification::Votes;
  using DecisionSlice = WeightedSlice;
  using DaAggregator = MisclassificationIncrease;
  using Decision = Weighted<std::uint64_t>;

  /// `weights` holds one weight per row (those of rows never drawn are not read).
  WeightedDataFrame(const Table& table, std::vector<std::uint64_t> labels,
                    const std::vector<double>& weights, std::uint64_t n_classes)
      : FeatureFrame<Search>(table), labels_(std::move(labels)), n_classes_(n_classes) {
    qel::check(weights.size() == labels_.size(), "a weight per row");
    decision_.reserve(labels_.size());
    for (std::size_t r = 0; r < labels_.size(); ++r) decision_.push_back({labels_[r], weights[r]});
  }

  const std::vector<Decision>& decision() const { return decision_; }
  const std::vector<std::uint64_t>& labels() const { return labels_; }

  DecisionSlice decision_slice(qel::Rows rows) const {
    return slice_of(decision_.data(), decision_.size(), rows);
  }

  DecisionSlice slice_of(const Decision* decision, std::size_t n, qel::Rows rows) const {
    DecisionSlice s;
    s.totals.assign(n_classes_, 0.0);
    s.n_classes = n_classes_;
    s.min_leaf = static_cast<double>(this->growth_limits().min_leaf);
    s.decisions.take_spare();
    s.decisions.resize(rows.size());
    // Written through a pointer, as in `BasicDataFrame::slice_of`.
    Decision* out = s.decisions.data();
    double weight = 0.0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const std::uint64_t r = rows[i];
      qel::check_index(r, n, "row of the decision");
      const Decision d = decision[r];
      if (d.value >= n_classes_) [[unlikely]]
        qel::panic("Decision code " + std::to_string(d.value) +
                   " is not below the number of classes " + std::to_string(n_classes_));
      s.totals[d.value] += d.weight;
      weight += d.weight;
      out[i] = d;
    }
    s.weight = weight;
    return s;
  }

  bool splittable(const DecisionSlice& s) const {
    if (!this->growth_limits().may_split_weight(s.weight)) return false;
    int nonzero = 0;
    for (const double t : s.totals)
      if (t > 0.0 && ++nonzero >= 2) return true;
    return false;
  }

  /// Where a split whose node had no missing rows sends them: to the side
  /// of more weight (the false side on a tie).
  void orient_missing(impurity::FoundSplit& found, qel::Rows true_rows,
                      qel::Rows false_rows) const {
    this->orient_missing_by(found, decision_, true_rows, false_rows);
  }

  /// The class of the most weight; ties broken as `Votes::majority` breaks them.
  std::uint64_t leaf_value(const DecisionSlice& s, qel::RfRng& rng) const {
    return majority_of(s.totals.data(), s.totals.size(), rng);
  }

  double impurity_decrease(const DecisionSlice& s, const Candidate& split) const {
    return Search::decrease(s, split.score);
  }

  bool leaf_fits(std::uint64_t v) const { return v < n_classes_; }

  Votes new_votes() const { return Votes(n_classes_); }

  LocalFrame<WeightedDataFrame> localized(std::span<std::uint64_t> rows) const {
    return LocalFrame<WeightedDataFrame>(*this, rows, this->inner_rows_max(rows.size()));
  }

 private:
  std::vector<Decision> decision_;
  std::vector<std::uint64_t> labels_;
  std::uint64_t n_classes_;
};

using WeightedGiniFrame = WeightedDataFrame<WeightedGiniSearch>;
using WeightedEntropyFrame = WeightedDataFrame<WeightedEntropySearch>;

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

static_assert(qel::RfInput<DataFrame>);
static_assert(qel::LocalizingInput<DataFrame>);
static_assert(qel::KeyedInput<DataFrame>);
static_assert(qel::AccuracyDecreaseAggregator<MisclassificationIncrease, DataFrame>);
static_assert(qel::RfInput<EntropyDataFrame>);
static_assert(qel::AccuracyDecreaseAggregator<MisclassificationIncrease, EntropyDataFrame>);
static_assert(qel::RfInput<WeightedGiniFrame>);
static_assert(qel::LocalizingInput<WeightedGiniFrame>);
static_assert(qel::AccuracyDecreaseAggregator<MisclassificationIncrease, WeightedGiniFrame>);
static_assert(qel::AccuracyDecreaseAggregator<MisclassificationIncrease, WeightedEntropyFrame>);

}  // namespace trov_arrow::classification
