#pragma once
// The classification frame: Gini split search over Arrow feature columns.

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

namespace trov_arrow::classification {

struct DecisionSlice {
  SpareVector<std::uint64_t> decisions;
  Votes counts;
  std::uint64_t n_classes = 0;
};

using Candidate = qel::SplitCandidate<DfPivot>;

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

/// Class counts of the first side, scored by `gini_score`.
/// The counts live in a buffer of the calling thread: a scan allocates nothing.
struct GiniCriterion {
  const DecisionSlice& slice;
  std::uint64_t* a;
  std::uint64_t n;

  explicit GiniCriterion(const DecisionSlice& s, std::uint64_t rows)
      : slice(s), a(zeroed_counts(s.n_classes)), n(rows) {}
  void move_left(std::uint64_t label) { a[label] += 1; }
  double score(std::uint64_t n_first) const {
    return gini_score(a, slice.counts.counts, n, n_first);
  }

  /// `n` zeroed counts in the calling thread's buffer (valid until its next call).
  static std::uint64_t* zeroed_counts(std::size_t n) {
    thread_local std::vector<std::uint64_t> counts;
    counts.assign(n, 0);
    return counts.data();
  }
};

/// The sorted scan, on the column's ranks when it has them.
template <class T, class Threshold>
std::optional<Candidate> sorted_scan(const T* values, const impurity::RankedColumn* ranked,
                                     const DecisionSlice& slice, const qel::Mask& rows,
                                     Threshold threshold) {
  if (ranked != nullptr && ranked->ranked())
    return impurity::ranked_scan(values, *ranked, slice.decisions, rows,
                                 GiniCriterion(slice, rows.size()), threshold);
  return impurity::sorted_scan(values, slice.decisions, rows, GiniCriterion(slice, rows.size()),
                               threshold);
}

template <class T>
std::optional<Candidate> scan_integer(const T* values, const DecisionSlice& slice,
                                      const qel::Mask& rows,
                                      const impurity::RankedColumn* ranked = nullptr) {
  if (rows.size() < 2) return std::nullopt;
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
  const std::size_t nc = slice.n_classes;
  thread_local std::vector<std::uint64_t> per_level;
  per_level.assign(k * nc, 0);
  for (std::size_t i = 0; i < rows.size(); ++i)
    per_level[static_cast<std::size_t>(codes[rows[i]]) * nc + slice.decisions[i]] += 1;
  const std::uint64_t n = rows.size();
  std::uint64_t* a = GiniCriterion::zeroed_counts(nc);
  double best = -std::numeric_limits<double>::infinity();
  std::optional<Candidate> out;
  const std::uint64_t first = std::uint64_t{1} << (k - 1);
  const std::uint64_t end = (std::uint64_t{1} << k) - 1;  // the full set is not a split
  for (std::uint64_t m = first; m < end; ++m) {
    std::fill(a, a + nc, 0);
    std::uint64_t n1 = 0;
    for (std::size_t l = 0; l < k; ++l) {
      if (((m >> l) & 1) == 0) continue;
      for (std::size_t c = 0; c < nc; ++c) a[c] += per_level[l * nc + c];
    }
    for (std::size_t c = 0; c < nc; ++c) n1 += a[c];
    const double s = gini_score(a, slice.counts.counts, n, n1);
    if (s > best) {
      best = s;
      out = Candidate{DfPivot::categorical(m), s};
    }
  }
  return out;
}

inline std::optional<Candidate> scan_bin(const std::uint8_t* bits, std::uint64_t bit_offset,
                                         const DecisionSlice& slice, const qel::Mask& rows) {
  std::uint64_t* a = GiniCriterion::zeroed_counts(slice.n_classes);
  std::uint64_t n1 = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (bit_at(bits, bit_offset + rows[i])) {
      a[slice.decisions[i]] += 1;
      ++n1;
    }
  }
  const std::uint64_t n = rows.size();
  if (n1 == 0 || n1 == n) return std::nullopt;
  return Candidate{DfPivot::boolean(), gini_score(a, slice.counts.counts, n, n1)};
}

class ClsDaAggregator;

/// The classification frame. Reads the feature table in place; the decision
/// (class codes) is its own copy.
class DataFrame final {
 public:
  using Pivot = DfPivot;
  using LeafValue = std::uint64_t;
  using Votes = classification::Votes;
  using DecisionSlice = classification::DecisionSlice;
  using Splitter = SplittingIterator;
  using DaAggregator = ClsDaAggregator;

  DataFrame(const Table& table, std::vector<std::uint64_t> decision, std::uint64_t n_classes)
      : table_(&table), decision_(std::move(decision)), n_classes_(n_classes) {}

  std::uint64_t nrow() const { return table_->nrow; }
  std::uint64_t ncol() const { return table_->ncol(); }
  const std::vector<std::uint64_t>& decision() const { return decision_; }
  const Table& table() const { return *table_; }

  /// Ranks the ordered columns once, for training: the split search then
  /// orders a node's rows by rank. Prediction needs no ranks.
  void rank_columns() { ranks_ = impurity::rank_columns(*table_); }

  DecisionSlice decision_slice(const qel::Mask& rows) const {
    DecisionSlice s{{}, Votes(n_classes_), n_classes_};
    s.decisions.take_spare();
    s.decisions.reserve(rows.size());
    for (const std::uint64_t r : rows) {
      qel::check_index(r, decision_.size(), "row of the decision");
      const std::uint64_t c = decision_[r];
      if (c >= n_classes_) [[unlikely]]
        qel::panic("Decision code " + std::to_string(c) + " is not below the number of classes " +
                   std::to_string(n_classes_));
      s.counts.counts[c] += 1;
      s.decisions.push_back(c);
    }
    return s;
  }

  bool splittable(const DecisionSlice& s) const {
    int nonzero = 0;
    for (const std::uint64_t c : s.counts.counts)
      if (c > 0 && ++nonzero >= 2) return true;
    return false;
  }

  std::uint64_t leaf_value(const DecisionSlice& s, qel::RfRng& rng) const {
    return s.counts.majority(rng);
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
  bool leaf_fits(std::uint64_t v) const { return v < n_classes_; }

  Votes new_votes() const { return Votes(n_classes_); }

 private:
  const Table* table_;
  std::vector<impurity::RankedColumn> ranks_;
  std::vector<std::uint64_t> decision_;
  std::uint64_t n_classes_;
};

/// Counts OOB rows whose correctness a feature's shuffle changes.
class ClsDaAggregator {
 public:
  ClsDaAggregator(const DataFrame& frame, const qel::Mask& oob, std::uint64_t n_rows)
      : decision_(&frame.decision()), baseline_(n_rows), n_oob_(oob.size()) {}

  void ingest(bool permuted, std::uint64_t feature, const qel::Mask& rows, std::uint64_t leaf) {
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

  std::vector<std::pair<std::uint64_t, double>> mda_iter() const {
    return per_tree_values(totals_, n_oob_);
  }

  void add_baseline_vote(std::uint64_t row, Votes& votes) const {
    votes.add_vote(baseline_.at(row));
  }

  /// The tree's ordinary verdict for OOB row `row`.
  std::uint64_t baseline_of(std::uint64_t row) const { return baseline_.at(row); }

 private:
  const std::vector<std::uint64_t>* decision_;
  Baselines<std::uint64_t> baseline_;
  std::map<std::uint64_t, std::int64_t> totals_;
  std::uint64_t n_oob_;
};

static_assert(qel::RfInput<DataFrame>);
static_assert(qel::KeyedInput<DataFrame>);
static_assert(qel::AccuracyDecreaseAggregator<ClsDaAggregator, DataFrame>);

}  // namespace trov_arrow::classification
