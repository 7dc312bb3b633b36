#pragma once
// The regression frame: split search by the within-side sum of squared
// deviations, over Arrow feature columns.

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "engine/error.hpp"
#include "engine/forest/prediction.hpp"
#include "engine/mask.hpp"
#include "engine/rfinput.hpp"
#include "engine/rng.hpp"
#include "model/baseline.hpp"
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
  double deviation() const { return q - (s * s) / static_cast<double>(n); }
};

using Candidate = qel::SplitCandidate<DfPivot>;

/// Sums of the two sides, scored by minus their summed squared deviations.
struct SquaredErrorCriterion {
  Side first;
  Side second;

  explicit SquaredErrorCriterion(const DecisionSlice& s) : second{s.sum, s.sum_sq, s.count} {}
  void move_left(double y) {
    first.add(y);
    second.remove(y);
  }
  double score(std::uint64_t /*n_first: the sides count their rows*/) const {
    return -(first.deviation() + second.deviation());
  }
};

/// The sorted scan, on the column's ranks when it has them.
template <class T, class Threshold>
std::optional<Candidate> sorted_scan(const T* values, const impurity::RankedColumn* ranked,
                                     const DecisionSlice& slice, const qel::Mask& rows,
                                     Threshold threshold) {
  if (ranked != nullptr && ranked->ranked())
    return impurity::ranked_scan(values, *ranked, slice.decisions, rows,
                                 SquaredErrorCriterion(slice), threshold);
  return impurity::sorted_scan(values, slice.decisions, rows, SquaredErrorCriterion(slice),
                               threshold);
}

template <class T>
std::optional<Candidate> scan_integer(const T* values, const DecisionSlice& slice,
                                      const qel::Mask& rows,
                                      const impurity::RankedColumn* ranked = nullptr) {
  return sorted_scan(values, ranked, slice, rows, [](T a, T b) {
    return impurity::integer_pivot(impurity::integer_midpoint(a, b));
  });
}

template <class T>
std::optional<Candidate> scan_float(const T* values, const DecisionSlice& slice,
                                    const qel::Mask& rows,
                                    const impurity::RankedColumn* ranked = nullptr) {
  if (rows.size() < 2) return std::nullopt;
  // A ranked column holds no NaN.
  if (ranked == nullptr || !ranked->ranked()) impurity::check_no_nan(values, rows);
  return sorted_scan(values, ranked, slice, rows,
                     [](T a, T b) { return DfPivot::floating(impurity::float_threshold(a, b)); });
}

template <class T>
std::optional<Candidate> scan_categorical(const T* codes, std::uint64_t n_levels,
                                          const DecisionSlice& slice, const qel::Mask& rows,
                                          qel::RfRng& /*rng: not drawn from*/,
                                          const impurity::RankedColumn* ranked = nullptr) {
  impurity::check_codes(codes, rows, n_levels);
  if (n_levels > impurity::kMaxSubsetLevels) return scan_integer(codes, slice, rows, ranked);
  if (n_levels <= 1) return std::nullopt;
  const std::size_t k = n_levels;
  thread_local std::vector<Side> levels;
  levels.assign(k, Side{});
  for (std::size_t i = 0; i < rows.size(); ++i)
    levels[static_cast<std::size_t>(codes[rows[i]])].add(slice.decisions[i]);
  double best = -std::numeric_limits<double>::infinity();
  std::optional<Candidate> out;
  const std::uint64_t first = std::uint64_t{1} << (k - 1);
  const std::uint64_t end = (std::uint64_t{1} << k) - 1;
  for (std::uint64_t m = first; m < end; ++m) {
    Side t;
    Side f;
    for (std::size_t l = 0; l < k; ++l) ((m >> l) & 1 ? t : f).add(levels[l]);
    const double s = -(t.deviation() + f.deviation());
    if (s > best) {
      best = s;
      out = Candidate{DfPivot::categorical(m), s};
    }
  }
  return out;
}

inline std::optional<Candidate> scan_bin(const std::uint8_t* bits, std::uint64_t bit_offset,
                                         const DecisionSlice& slice, const qel::Mask& rows) {
  Side t;
  Side f;
  for (std::size_t i = 0; i < rows.size(); ++i)
    (bit_at(bits, bit_offset + rows[i]) ? t : f).add(slice.decisions[i]);
  if (t.n == 0 || f.n == 0) return std::nullopt;
  return Candidate{DfPivot::boolean(), -(f.deviation() + t.deviation())};
}

class DaAggregator;

/// The regression frame. Reads the feature table in place; the decision
/// values are its own copy.
class DataFrame final {
 public:
  using Pivot = DfPivot;
  using LeafValue = double;
  using Votes = regression::Votes;
  using DecisionSlice = regression::DecisionSlice;
  using Splitter = SplittingIterator;
  using DaAggregator = regression::DaAggregator;

  /// Nodes with fewer rows than this are leaves.
  static constexpr std::uint64_t kMinSplitRows = 5;

  DataFrame(const Table& table, std::vector<double> decision)
      : table_(&table), decision_(std::move(decision)) {}

  std::uint64_t nrow() const { return table_->nrow; }
  std::uint64_t ncol() const { return table_->ncol(); }
  const std::vector<double>& decision() const { return decision_; }
  const Table& table() const { return *table_; }

  /// Ranks the ordered columns once, for training: the split search then
  /// orders a node's rows by rank. Prediction needs no ranks.
  void rank_columns() { ranks_ = impurity::rank_columns(*table_); }

  DecisionSlice decision_slice(const qel::Mask& rows) const {
    DecisionSlice s;
    s.decisions.take_spare();
    s.decisions.reserve(rows.size());
    for (const std::uint64_t r : rows) {
      qel::check_index(r, decision_.size(), "row of the decision");
      const double y = decision_[r];
      s.sum += y;
      s.sum_sq += y * y;
      s.decisions.push_back(y);
    }
    s.count = rows.size();
    return s;
  }

  bool splittable(const DecisionSlice& s) const { return s.count >= kMinSplitRows; }

  double leaf_value(const DecisionSlice& s, qel::RfRng& /*rng: not drawn from*/) const {
    return s.sum / static_cast<double>(s.count);
  }

  std::optional<Candidate> new_split(const qel::Mask& rows, std::uint64_t feature,
                                     const DecisionSlice& slice, qel::RfRng& rng) const {
    qel::check_index(feature, ncol(), "attribute of a split search");
    const impurity::RankedColumn* ranked = feature < ranks_.size() ? &ranks_[feature] : nullptr;
    return impurity::dispatch_column<std::optional<Candidate>>(
        table_->columns[feature],
        [&](const auto* v) { return scan_integer(v, slice, rows, ranked); },
        [&](const auto* v) { return scan_float(v, slice, rows, ranked); },
        [&](const auto* v, std::uint64_t levels) {
          return scan_categorical(v, levels, slice, rows, rng, ranked);
        },
        [&](const std::uint8_t* bits, std::uint64_t off) {
          return scan_bin(bits, off, slice, rows);
        });
  }

  Splitter splitter(std::uint64_t feature, const DfPivot& pivot, const qel::Mask& rows) const {
    return make_splitter(*table_, feature, pivot, rows);
  }

  // ---- keyed prediction (qel::KeyedInput) ----
  std::uint64_t key_stride() const { return trov_arrow::key_stride(*table_); }
  void gather_keys(std::uint64_t begin, std::uint64_t end, std::uint64_t* out) const {
    trov_arrow::gather_keys(*table_, begin, end, out);
  }
  std::uint8_t key_tags(std::uint64_t attribute) const {
    return attribute < ncol() ? trov_arrow::key_tags(table_->columns[attribute]) : 0;
  }
  bool leaf_fits(double) const { return true; }

  Votes new_votes() const { return Votes{}; }

 private:
  const Table* table_;
  std::vector<impurity::RankedColumn> ranks_;
  std::vector<double> decision_;
};

/// Sums the change of squared error that a feature's shuffle causes.
class DaAggregator {
 public:
  DaAggregator(const DataFrame& frame, const qel::Mask& oob, std::uint64_t n_rows)
      : decision_(&frame.decision()), baseline_(n_rows), n_oob_(oob.size()) {}

  void ingest(bool permuted, std::uint64_t feature, const qel::Mask& rows, double leaf) {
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

  std::vector<std::pair<std::uint64_t, double>> mda_iter() const {
    return per_tree_values(totals_, n_oob_);
  }

  void add_baseline_vote(std::uint64_t row, Votes& votes) const {
    votes.add_vote(baseline_.at(row));
  }

  /// The tree's ordinary verdict for OOB row `row`.
  double baseline_of(std::uint64_t row) const { return baseline_.at(row); }

 private:
  const std::vector<double>* decision_;
  Baselines<double> baseline_;
  std::map<std::uint64_t, double> totals_;
  std::uint64_t n_oob_;
};

static_assert(qel::RfInput<DataFrame>);
static_assert(qel::KeyedInput<DataFrame>);
static_assert(qel::AccuracyDecreaseAggregator<DaAggregator, DataFrame>);

}  // namespace trov_arrow::regression
