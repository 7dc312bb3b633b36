#pragma once
// What the classification and regression frames share: the feature table
// read in place, its ranks for training, the split search over one column,
// the row routing of a split and the keys of prediction. A frame adds its
// decision and its statistic's split search (`Search`, see
// `impurity::ColumnScans`).

#include <algorithm>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "engine/error.hpp"
#include "engine/rfinput.hpp"
#include "engine/rng.hpp"
#include "engine/row_list.hpp"
#include "model/column_scans.hpp"
#include "model/missing_search.hpp"
#include "model/monotone.hpp"
#include "model/random_scans.hpp"
#include "model/routing.hpp"
#include "model/table.hpp"
#include "model/weighing.hpp"

namespace trov_arrow {

/// The size rules a node meets before it splits, counted in drawn rows
/// (a row drawn twice counts twice): a node of fewer than `min_split` rows
/// is a leaf, and a split must leave at least `min_leaf` rows on each side.
/// A regression node of fewer than `regression_min_split` rows is a leaf
/// too, whatever `min_split` says (5 by default; scikit-learn's rules have
/// no such floor). The defaults change nothing.
struct GrowthLimits {
  /// Whose rules decide when a node is too small to split.
  enum class Rules { Trov, ScikitLearn };
  /// How a node's tried columns are split: at their best threshold (or
  /// level subset), or at one drawn at random (extremely randomized trees).
  enum class Splitter { Best, Random };

  std::uint64_t min_split = 2;
  std::uint64_t min_leaf = 1;
  std::uint64_t regression_min_split = 5;
  /// The least impurity decrease a split must bring, weighted by its
  /// node's share of the tree's drawn rows (scikit-learn's
  /// `min_impurity_decrease`); 0 takes every split.
  double min_decrease = 0.0;
  /// The most leaves a tree may have, grown best first (scikit-learn's
  /// `max_leaf_nodes`); 0 for no bound, grown depth first.
  std::uint64_t max_leaves = 0;
  /// How each tried column is split (see `Splitter`).
  Splitter splitter = Splitter::Best;
  /// Per column, the direction the forest's value must take as the
  /// column's values rise (scikit-learn's `monotonic_cst`): 1 up, -1 down,
  /// 0 free; empty when no column is constrained.
  std::vector<std::int8_t> monotonic = {};

  static GrowthLimits of(std::uint64_t min_split, std::uint64_t min_leaf, Rules rules) {
    GrowthLimits limits;
    limits.min_split = min_split;
    limits.min_leaf = min_leaf;
    limits.regression_min_split = rules == Rules::Trov ? std::uint64_t{5} : std::uint64_t{0};
    return limits;
  }

  /// Whether a node of `rows` rows may split under these rules.
  bool may_split(std::uint64_t rows) const { return rows >= min_split && rows / 2 >= min_leaf; }
  /// The same for a node of weighed rows (see weighing.hpp): `weight` is
  /// the sum of its rows' weights.
  bool may_split(double weight) const {
    return weight >= static_cast<double>(min_split) &&
           weight >= 2.0 * static_cast<double>(min_leaf);
  }
};

/// How tree growth routes a node's rows through its winning split: by the
/// ranks when the split was found on them, else by the pivot.
class GrowthRouter {
 public:
  explicit GrowthRouter(RowRouter by_value) : router_(by_value) {}
  explicit GrowthRouter(impurity::RankRouter by_rank) : router_(by_rank) {}

  template <class Fn>
  void route(Fn&& f) const {
    std::visit([&](const auto& r) { r.route(f); }, router_);
  }

 private:
  std::variant<RowRouter, impurity::RankRouter> router_;
};

template <class Search>
class FeatureFrame {
 public:
  using Pivot = DfPivot;
  using Splitter = RowRouter;
  using Candidate = impurity::FoundSplit;
  using Scans = impurity::ColumnScans<Search>;

  explicit FeatureFrame(const Table& table, MissingValues missing = MissingValues::Refused)
      : table_(&table), missing_values_(missing) {}

  std::uint64_t nrow() const { return table_->nrow; }
  std::uint64_t ncol() const { return table_->ncol(); }
  const Table& table() const { return *table_; }

  /// Ranks the ordered columns once, for training, on up to `threads`
  /// threads: the split search then orders a node's rows by rank; where
  /// missing values are learned, finds each column's missing rows for the
  /// search. Prediction needs neither. A `watch` is polled while the
  /// columns are ranked.
  /// A random splitter orders nothing; it reads the ranks for their
  /// compact copies in a subtree's block, and the values by rank
  /// (`rank_rows_`) for its thresholds.
  void rank_columns(std::uint64_t threads = 1, const qel::Watch* watch = nullptr) {
    if (learns_missing()) find_missing();
    ranks_ = impurity::rank_columns(*table_, threads, watch, missing_values_);
    if (limits_.splitter == GrowthLimits::Splitter::Random) index_ranks();
    value_copies_.assign(ncol(), 0);
    for (std::uint64_t f = 0; f < ncol(); ++f) value_copies_[f] = copied_as_values(f) ? 1 : 0;
    block_rows_ = block_rows_for(kBlockBytes);
    wide_block_rows_ = block_rows_for(wide_block_bytes(threads));
  }

  /// Whether this frame's forest learns where missing values go.
  bool learns_missing() const { return missing_values_ == MissingValues::Learned; }

  /// Where a split whose node had no missing rows sends them, in a forest
  /// that learns missing values (see `impurity::unseen_missing_go_true`):
  /// `true_rows` and `false_rows` are numbered in `decision`, a frame's or
  /// a subtree block's.
  template <class Decision>
  void orient_missing_by(impurity::FoundSplit& found, const std::vector<Decision>& decision,
                         qel::Rows true_rows, qel::Rows false_rows) const {
    if (learns_missing() && !found.missing_seen)
      found.missing_true = impurity::unseen_missing_go_true(decision, true_rows, false_rows);
  }

 public:
  /// The size rules of the nodes grown from this frame.
  void set_growth_limits(const GrowthLimits& limits) { limits_ = limits; }
  const GrowthLimits& growth_limits() const { return limits_; }

  /// The ranks of the ordered columns, once ranked.
  const impurity::RankTable& ranks() const { return ranks_; }
  /// Per feature, its ranks; empty for a column that is not ranked.
  const std::vector<impurity::RankedColumn>& ranked_columns() const { return ranks_.columns; }

  /// The largest node whose subtree grows from a block of its own (see
  /// `LocalFrame`); 0 when the ranks fit the caches as they are. On a
  /// table far larger than a block, that first block is a wide one, which
  /// fits the shared cache, and its small subtrees grow from blocks again.
  std::size_t local_rows_max() const {
    return wide_block_rows_ != 0 ? wide_block_rows_ : block_rows_;
  }

  /// The largest node of a subtree grown from a block of `rows` rows that
  /// grows from a block of its own in turn; 0 for none.
  std::size_t inner_rows_max(std::size_t rows) const {
    return wide_block_rows_ != 0 && rows > block_rows_ ? block_rows_ : 0;
  }

  /// Sets those sizes, for tests and measurements; the trees are the same
  /// whatever they are.
  void set_local_rows_max(std::size_t rows, std::size_t wide_rows = 0) {
    block_rows_ = rows;
    wide_block_rows_ = wide_rows;
  }

  /// The split of column `feature` over a node's `rows`: its best, or
  /// with a random splitter one drawn from `rng` (the best search draws
  /// nothing).
  template <class Slice>
  std::optional<Candidate> new_split(qel::Rows rows, std::uint64_t feature, const Slice& slice,
                                     qel::RfRng& rng) const {
    qel::check_index(feature, ncol(), "attribute of a split search");
    const impurity::RankedColumn* ranked =
        feature < ranks_.columns.size() ? &ranks_.columns[feature] : nullptr;
    if (limits_.splitter == GrowthLimits::Splitter::Random &&
        (ranked != nullptr && ranked->ranks_suffice() && splits_on_ranks(rows.size())))
      return split_on_ranks(feature, *ranked, slice, rows, rng);
    return searched(feature, slice, [&]<class S>(const auto& s) -> std::optional<Candidate> {
      const impurity::ColumnMissing* missing = learns_missing() ? &missing_[feature] : nullptr;
      if (limits_.splitter == GrowthLimits::Splitter::Random)
        return impurity::RandomScans<S>::column(table_->columns[feature], s, rows, rng, missing);
      return impurity::ColumnScans<S>::column(table_->columns[feature], s, rows, ranked, missing);
    });
  }

  /// The direction column `feature` is constrained to (see
  /// `GrowthLimits::monotonic`; 0 for none).
  std::int8_t direction(std::uint64_t feature) const {
    return feature < limits_.monotonic.size() ? limits_.monotonic[feature] : std::int8_t{0};
  }

  /// Whether a node of `rows` rows splits a column that has ranks from
  /// them: the best search always; a random splitter in nodes large
  /// enough to pay for finding its threshold among the ranks (in smaller
  /// ones it reads the values).
  bool splits_on_ranks(std::size_t rows) const {
    return limits_.splitter == GrowthLimits::Splitter::Best || rows >= kRandomRanksMinRows;
  }
  static constexpr std::size_t kRandomRanksMinRows = 1024;

  /// The split of column `feature` from its ranks alone (`column`: this
  /// frame's, or a subtree block's copy of them), as `new_split` finds it.
  template <class Slice>
  std::optional<Candidate> split_on_ranks(std::uint64_t feature,
                                          const impurity::RankedColumn& column, const Slice& slice,
                                          qel::Rows rows, qel::RfRng& rng) const {
    return searched(feature, slice, [&]<class S>(const auto& s) -> std::optional<Candidate> {
      if (limits_.splitter == GrowthLimits::Splitter::Best)
        return impurity::ColumnScans<S>::on_ranks(column, s, rows);
      qel::check_index(feature, rank_rows_.size(), "attribute of a random split on ranks");
      const std::uint32_t* rank_rows = rank_rows_[feature].data();
      qel::check(rank_rows_[feature].size() == column.distinct, "a row per rank");
      return with_ordered_values(table_->columns[feature], [&](const auto* values) {
        return impurity::RandomScans<S>::on_ranks(column, values, rank_rows, s, rows, rng);
      });
    });
  }

  /// Whether a subtree's block copies the values of `feature` (as
  /// doubles, exactly; see `copy_values`), for a random splitter; known
  /// once the columns are ranked.
  bool copies_values(std::uint64_t feature) const {
    return feature < value_copies_.size() && value_copies_[feature] != 0;
  }

  /// Writes the values of column `feature` at `rows` as doubles to `out`, a
  /// missing value as NaN; for a column that `copies_values`.
  void copy_values(std::uint64_t feature, std::span<const std::uint64_t> rows, double* out) const {
    qel::check(copies_values(feature), "a column whose values a block copies");
    const impurity::RankedColumn& ranked = ranks_.columns[feature];
    with_ordered_values(table_->columns[feature], [&]<class T>(const T* v) {
      for (std::size_t k = 0; k < rows.size(); ++k) {
        if (k + impurity::kPrefetchAhead < rows.size())
          __builtin_prefetch(v + rows[k + impurity::kPrefetchAhead]);
        out[k] = static_cast<double>(v[rows[k]]);
      }
      if (ranked.missing)
        for (std::size_t k = 0; k < rows.size(); ++k)
          if (ranked.rank(rows[k]) == impurity::kMissingRank)
            out[k] = std::numeric_limits<double>::quiet_NaN();
      return true;
    });
  }

  /// The random split of column `feature` from a block's copy of its
  /// values (see `copy_values`), rows numbered in the block.
  template <class Slice>
  std::optional<Candidate> split_on_doubles(std::uint64_t feature, const double* values,
                                            const Slice& slice, qel::Rows rows,
                                            qel::RfRng& rng) const {
    qel::check(copies_values(feature), "a column whose values a block copies");
    return searched(feature, slice, [&]<class S>(const auto& s) -> std::optional<Candidate> {
      return with_ordered_values(
          table_->columns[feature], [&]<class T>(const T*) -> std::optional<Candidate> {
            if constexpr (std::is_floating_point_v<T> || sizeof(T) <= 4)
              return impurity::RandomScans<S>::template on_doubles<T>(values, s, rows, rng);
            else
              qel::panic("a 64-bit integer column's values are not copied");
          });
    });
  }

  /// The pivot of a split that `new_split` found.
  DfPivot settle(std::uint64_t feature, const Candidate& found) const {
    qel::check_index(feature, ncol(), "attribute of a split");
    return impurity::settle(table_->columns[feature], found);
  }

  /// Routes `rows`, over which `new_split` found `found`, through that split.
  GrowthRouter growth_splitter(std::uint64_t feature, const Candidate& found,
                               qel::Rows rows) const {
    if (found.on_ranks) {
      qel::check_index(feature, ranks_.columns.size(), "attribute of a split on ranks");
      return GrowthRouter(impurity::RankRouter(ranks_.columns[feature], found.boundary.rank, rows,
                                               found.missing_true));
    }
    return GrowthRouter(make_splitter(*table_, feature, settle(feature, found), rows));
  }

  Splitter splitter(std::uint64_t feature, const DfPivot& pivot, qel::Rows rows) const {
    return make_splitter(*table_, feature, pivot, rows);
  }

  // ---- keyed prediction (qel::KeyedInput) ----
  std::uint64_t key_stride() const { return trov_arrow::key_stride(*table_); }
  void gather_keys(std::uint64_t begin, std::uint64_t end, std::uint64_t* out) const {
    trov_arrow::gather_keys(*table_, begin, end, out, missing_values_);
  }
  void gather_keys_of(std::span<const std::uint64_t> rows, std::uint64_t* out) const {
    trov_arrow::gather_keys_of(*table_, rows, out, missing_values_);
  }
  std::uint8_t key_tags(std::uint64_t attribute) const {
    return attribute < ncol() ? trov_arrow::key_tags(table_->columns[attribute]) : 0;
  }

 protected:
  // Moved as a whole: the missing values' level codes keep their buffers.
  FeatureFrame(FeatureFrame&&) noexcept = default;
  FeatureFrame& operator=(FeatureFrame&&) noexcept = default;
  ~FeatureFrame() = default;

 private:
  /// `search.template operator()<S>(s)`: the search of column `feature` by
  /// the split search `S` over the slice `s`, `Search` over the node's
  /// slice for a free column, `impurity::Monotone<Search>` over the slice
  /// with the column's direction for a constrained one.
  template <class Slice, class Fn>
  std::optional<Candidate> searched(std::uint64_t feature, const Slice& slice, Fn&& search) const {
    if (const std::int8_t d = direction(feature); d != 0)
      return search.template operator()<impurity::Monotone<Search>>(
          impurity::ConstrainedSlice<Slice>(slice, d));
    return search.template operator()<Search>(slice);
  }

  /// Each column's missing rows, and the codes of a column split by level
  /// subsets with missing as one more level, for the split search.
  void find_missing() {
    missing_.assign(ncol(), impurity::ColumnMissing{});
    level_codes_.assign(ncol(), {});
    for (std::uint64_t f = 0; f < ncol(); ++f) {
      const Column& c = table_->columns[f];
      if (!c.missing) continue;
      missing_[f].rows = c.missing.get();
      const auto dtype = c.try_dtype();
      if (!dtype) continue;
      visit_column(*dtype, c,
                   Overloaded{[](BoolBits) {}, [](const auto*) {},
                              [&]<class T>(LevelCodes<T> codes) {
                                if (codes.n_levels > impurity::kMaxSubsetLevels) return;
                                std::vector<std::uint8_t>& out = level_codes_[f];
                                out.resize(c.length);
                                for (std::uint64_t r = 0; r < c.length; ++r)
                                  out[r] = c.missing->test(r)
                                               ? static_cast<std::uint8_t>(codes.n_levels)
                                               : static_cast<std::uint8_t>(codes.codes[r]);
                                missing_[f].level_codes = out.data();
                              }});
    }
  }

  /// Per ranked column, a row of each rank (the values in rank order, read
  /// through the table), for the thresholds of a random splitter.
  void index_ranks() {
    rank_rows_.assign(ncol(), {});
    for (std::uint64_t f = 0; f < ranks_.columns.size() && f < ncol(); ++f) {
      const impurity::RankedColumn& c = ranks_.columns[f];
      if (!c.ranks_suffice()) continue;
      std::vector<std::uint32_t>& rows = rank_rows_[f];
      rows.assign(c.distinct, 0);
      for (std::uint64_t r = 0; r < nrow(); ++r)
        if (c.ranks[r] != impurity::kMissingRank) rows[c.ranks[r]] = static_cast<std::uint32_t>(r);
    }
  }

  /// Whether `copies_values(feature)`: a ranked column of a random
  /// splitter whose values a double holds exactly.
  bool copied_as_values(std::uint64_t feature) const {
    if (limits_.splitter != GrowthLimits::Splitter::Random || feature >= ncol()) return false;
    if (feature >= ranks_.columns.size() || !ranks_.columns[feature].ranks_suffice()) return false;
    return with_ordered_values(table_->columns[feature], []<class T>(const T*) {
      return std::is_floating_point_v<T> || sizeof(T) <= 4;
    });
  }

  /// Calls `f(values)` with the values of a column that is ranked: a
  /// numeric column's, or a wide categorical column's codes.
  template <class F>
  static auto with_ordered_values(const Column& c, F&& f) {
    using Result = decltype(f(static_cast<const double*>(nullptr)));
    return visit_column(
        c.dtype(), c,
        Overloaded{[](BoolBits) -> Result { qel::panic("a boolean column has no ranks"); },
                   [&](const auto* v) -> Result { return f(v); },
                   [&]<class T>(LevelCodes<T> codes) -> Result { return f(codes.codes); }});
  }

  /// Bytes of a subtree's block, about a core's L2 cache. Ranks that fit
  /// in one block are read in place.
  static constexpr std::size_t kBlockBytes = std::size_t{2} << 20;
  /// Bytes of a wide block at most, a part of the shared cache.
  static constexpr std::size_t kWideBlockBytes = std::size_t{16} << 20;

  /// Bytes of a wide block on `threads` threads: the threads' wide blocks
  /// together hold no more than half the ranks. 0 when they would hold
  /// little more than a block.
  std::size_t wide_block_bytes(std::uint64_t threads) const {
    const std::size_t bytes =
        std::min<std::size_t>(kWideBlockBytes, ranks_.cells.size() * sizeof(std::uint32_t) / 2 /
                                                   std::max<std::uint64_t>(threads, 1));
    return bytes > 2 * kBlockBytes ? bytes : 0;
  }

  /// The rows of a block of `bytes`; 0 when the ranks fit in it as they
  /// are, or for no bytes.
  std::size_t block_rows_for(std::size_t bytes) const {
    if (bytes == 0) return 0;
    std::size_t copied = 0;
    for (const impurity::RankedColumn& c : ranks_.columns) copied += c.ranks_suffice() ? 1 : 0;
    if (copied == 0 || table_->nrow * copied * sizeof(std::uint32_t) <= bytes) return 0;
    // Per row: its ranks, its table number and its decision.
    // (A random splitter's block copies the values, 8 bytes, instead.)
    const std::size_t cell =
        limits_.splitter == GrowthLimits::Splitter::Random ? sizeof(double) : sizeof(std::uint32_t);
    return bytes / (copied * cell + 2 * sizeof(std::uint64_t));
  }

  const Table* table_;
  MissingValues missing_values_ = MissingValues::Refused;
  std::vector<impurity::ColumnMissing> missing_;        // per column, when learning
  std::vector<std::vector<std::uint8_t>> level_codes_;  // see `ColumnMissing`
  impurity::RankTable ranks_;
  std::vector<std::vector<std::uint32_t>> rank_rows_;  // see `index_ranks`
  std::vector<std::uint8_t> value_copies_;             // see `copies_values`
  GrowthLimits limits_;
  std::size_t block_rows_ = 0;
  std::size_t wide_block_rows_ = 0;
};

}  // namespace trov_arrow
