#pragma once
// Where a split of an ordered column lies, and its pivot: the threshold
// between two neighbouring values, the boundary a scan on ranks finds, the
// split a column's search returns, and settling that split into a pivot
// once it has won its node.
#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>

#include "engine/error.hpp"
#include "model/routing.hpp"

namespace trov_arrow::impurity {

/// The largest number of levels split by level subsets.
inline constexpr std::uint64_t kMaxSubsetLevels = 10;

/// Floor of the exact midpoint of a <= b, without overflow.
template <class T>
T integer_midpoint(T a, T b) {
  static_assert(std::is_integral_v<T>);
  if constexpr (sizeof(T) == 8) {
    return static_cast<T>((a & b) + ((a ^ b) >> 1));  // >> is arithmetic for signed T
  } else {
    using Wide = std::conditional_t<std::is_signed_v<T>, std::int64_t, std::uint64_t>;
    return static_cast<T>((static_cast<Wide>(a) + static_cast<Wide>(b)) >> 1);
  }
}

/// The float threshold between neighbours a < b: their midpoint, the sum
/// formed in the column's own precision. When rounding puts the midpoint
/// outside [a, b) (an infinite neighbour, an overflowing sum, adjacent
/// doubles), the smaller neighbour is used, so exactly the larger values go
/// to the true side.
template <class T>
double float_threshold(T a, T b) {
  const T sum = a + b;
  const double t = static_cast<double>(sum) * 0.5;
  const double da = static_cast<double>(a);
  const double db = static_cast<double>(b);
  if (da <= t && t < db) return t;
  return da;
}

/// Pivot of an integer threshold for column value type T.
template <class T>
DfPivot integer_pivot(T threshold) {
  if constexpr (std::is_signed_v<T>) {
    return DfPivot::signed_(static_cast<std::int64_t>(threshold));
  } else {
    return DfPivot::unsigned_(static_cast<std::uint64_t>(threshold));
  }
}

/// The pivot between neighbouring values a < b of a column of value type T:
/// a float threshold or an integer midpoint, which sends a and everything
/// below to the false side and b and everything above to the true side.
template <class T>
DfPivot pivot_between(T a, T b) {
  if constexpr (std::is_floating_point_v<T>)
    return DfPivot::floating(float_threshold(a, b));
  else
    return integer_pivot(integer_midpoint(a, b));
}

/// Where a scan on ranks found its best boundary: rows of rank up to `rank`
/// go to the false side, the others to the true side. The threshold is
/// formed from the values of rows `below` (the last of rank `rank` in the
/// node's order) and `above` (the first of the next rank present).
struct RankBoundary {
  std::uint32_t rank = 0;
  std::uint64_t below = 0;
  std::uint64_t above = 0;
};

/// A split found by the search of one column. A scan on ranks leaves the
/// pivot to be settled (`settle`): forming its threshold reads
/// the values of two rows, which only the split that wins the node needs.
struct FoundSplit {
  DfPivot pivot;  // unless `on_ranks`
  double score = 0.0;
  bool on_ranks = false;
  RankBoundary boundary;  // when `on_ranks`
  /// Where rows missing the column's value go (forests that learn it):
  /// to the true side when `missing_true`. `missing_seen` says whether the
  /// node had such rows; when it had none, growth sends them to the side
  /// that receives more rows.
  bool missing_true = false;
  bool missing_seen = false;
  /// A split drawn at random on ranks: routed by its boundary like any
  /// split on ranks, but its pivot is the threshold drawn, not one formed
  /// from the boundary's rows.
  bool drawn = false;

  FoundSplit(DfPivot p, double s) : pivot(p), score(s) {}
  FoundSplit(RankBoundary b, double s) : score(s), on_ranks(true), boundary(b) {}
};

/// The pivot of a split found on a column of value type T.
template <class T>
DfPivot settle(const T* values, const FoundSplit& found) {
  DfPivot p = found.on_ranks && !found.drawn
                  ? pivot_between(values[found.boundary.below], values[found.boundary.above])
                  : found.pivot;
  p.missing_true = found.missing_true;
  return p;
}

/// The pivot of a split found on column `c`.
inline DfPivot settle(const Column& c, const FoundSplit& found) {
  if (!found.on_ranks || found.drawn) {
    DfPivot p = found.pivot;
    p.missing_true = found.missing_true;
    return p;
  }
  return visit_column(
      c.dtype(), c,
      Overloaded{[&](BoolBits) -> DfPivot { qel::panic("a boolean column has no ranks"); },
                 [&](const auto* v) { return settle(v, found); },
                 [&]<class T>(LevelCodes<T> codes) { return settle(codes.codes, found); }});
}

}  // namespace trov_arrow::impurity
