#pragma once
// Monotonic constraints in the split search: a column constrained to raise
// (or to lower) the forest's value is split only where the side of its
// higher values has the higher (or the lower) value, both sides within the
// bounds the node's ancestors set. `Monotone<Search>` is a statistic's
// split search under such a constraint; the frame chooses it once per
// constrained column. Those bounds, halved at the midpoint of every
// constrained split (`split_bounds`), and leaves held within them make
// every tree, and so the forest, monotone in each constrained column.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>

#include "engine/error.hpp"
#include "engine/rfinput.hpp"
#include "engine/row_list.hpp"
#include "model/routing.hpp"
#include "model/split_search.hpp"

namespace trov_arrow::impurity {

/// A node's slice as the search of one constrained column sees it: the
/// slice itself (`base`, which holds the node's bounds), its decisions, and
/// the column's direction (1: the forest's value rises with the column's
/// values; -1: it falls).
template <class Slice>
struct ConstrainedSlice {
  const Slice& base;
  const decltype(Slice::decisions)& decisions;
  std::int8_t direction;

  ConstrainedSlice(const Slice& s, std::int8_t d) : base(s), decisions(s.decisions), direction(d) {}
};

/// Whether the values of a split's two sides, `low` (the side of the lower
/// values, the false side) and `high`, keep `direction` and lie within
/// `bounds`. A value that is not a number keeps nothing.
inline bool keeps_order(double low, double high, std::int8_t direction,
                        const qel::ValueBounds& bounds) {
  const bool ordered = direction > 0 ? low <= high : high <= low;
  return ordered && std::min(low, high) >= bounds.lower && std::max(low, high) <= bounds.upper;
}

/// A criterion `C` whose boundaries are admissible only where its sides'
/// values (`C::side_values`: the first side's, then the second's) keep a
/// column's direction within the node's bounds. The ordered scans put the
/// lower values first.
template <class C>
struct MonotoneCriterion : ForwardingCriterion<C> {
  std::int8_t direction;
  qel::ValueBounds bounds;

  bool admissible(std::uint64_t n_first) const {
    if (!this->c.admissible(n_first)) return false;
    const auto [first, second] = this->c.side_values(n_first);
    return keeps_order(first, second, direction, bounds);
  }
  /// `admissible` for a split that sends its first side the other way, to
  /// the true side (the missing rows, apart from every present one).
  bool admissible_first_high(std::uint64_t n_first) const {
    if (!this->c.admissible(n_first)) return false;
    const auto [first, second] = this->c.side_values(n_first);
    return keeps_order(second, first, direction, bounds);
  }
  double score(std::uint64_t n_first) const { return this->c.score(n_first); }
};

/// The split search of `Search` on a column under a monotonic constraint
/// (see `ConstrainedSlice`): every scan of the column, on values, ranks or
/// a block's copies, best or random, takes only the boundaries that keep
/// the constraint.
template <class Search>
struct Monotone {
  template <class Slice>
  static auto criterion(const ConstrainedSlice<Slice>& s, qel::Rows rows) {
    using C = decltype(Search::criterion(s.base, rows));
    return MonotoneCriterion<C>{
        {Search::criterion(s.base, rows)}, s.direction, s.base.bounds.value_or(qel::ValueBounds{})};
  }

  /// Level subsets have no order; a constrained column is never
  /// categorical (training refuses one), so this is never scored.
  template <class T, class Slice>
  static auto subset_scorer(const T* codes, std::uint64_t n_levels,
                            const ConstrainedSlice<Slice>& s, qel::Rows rows) {
    qel::check(false, "a constrained column is not categorical");
    return Search::subset_scorer(codes, n_levels, s.base, rows);
  }

  /// The split of a boolean column: its false rows on the first side, the
  /// lower one.
  template <class Slice>
  static std::optional<FoundSplit> boolean(const std::uint8_t* bits, std::uint64_t bit_offset,
                                           const ConstrainedSlice<Slice>& s, qel::Rows rows) {
    auto c = criterion(s, rows);
    std::uint64_t zeros = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (bit_at(bits, bit_offset + rows[i])) continue;
      c.move_left(s.decisions[i]);
      ++zeros;
    }
    if (zeros == 0 || zeros == rows.size() || !c.admissible(zeros)) return std::nullopt;
    return FoundSplit{DfPivot::boolean(), c.score(zeros)};
  }
};

/// `value` brought within `bounds`.
inline double within(double value, const qel::ValueBounds& bounds) {
  return std::min(std::max(value, bounds.lower), bounds.upper);
}

/// The bounds of the true and the false child of a node bounded by
/// `bounds`, split on a column of `direction` into sides whose values are
/// `false_value` (the lower values') and `true_value`: the side that must
/// stay lower is bounded above, the other below, by the midpoint of the
/// two (kept within the node's bounds).
inline std::pair<qel::ValueBounds, qel::ValueBounds> split_bounds(const qel::ValueBounds& bounds,
                                                                  std::int8_t direction,
                                                                  double false_value,
                                                                  double true_value) {
  // A side without rows (or weight) has no value: the other's is taken.
  double mid = std::isnan(false_value)  ? true_value
               : std::isnan(true_value) ? false_value
                                        : false_value / 2 + true_value / 2;
  if (std::isnan(mid)) mid = 0.0;
  mid = within(mid, bounds);
  qel::ValueBounds low = bounds;
  qel::ValueBounds high = bounds;
  low.upper = mid;
  high.lower = mid;
  return direction > 0 ? std::pair{high, low} : std::pair{low, high};
}

}  // namespace trov_arrow::impurity
