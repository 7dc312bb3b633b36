#pragma once
// `ColumnScans`: the split search of one statistic over every column kind,
// the kind dispatched once per column, each kind's scan on its values or
// its ranks, with the missing rows of a forest that learns them.

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>

#include "engine/row_list.hpp"
#include "model/missing_search.hpp"
#include "model/ranks.hpp"
#include "model/routing.hpp"
#include "model/split_search.hpp"
#include "model/table.hpp"
#include "model/thresholds.hpp"

namespace trov_arrow::impurity {

/// The split search of one criterion over every column kind: `Search`
/// (a `SplitSearch`) supplies what differs between criteria; the rest (kind
/// dispatch, ranks, NaN and code checks) is common.
template <class Search>
struct ColumnScans {
  using Found = std::optional<FoundSplit>;
  using Missing = MissingSearch<Search>;

  /// The ordered scan, on the column's ranks when it has them.
  template <class T, class Slice>
  static Found ordered(const T* values, const Slice& slice, qel::Rows rows,
                       const RankedColumn* ranked) {
    if (ranked != nullptr && ranked->ranked()) return on_ranks(*ranked, slice, rows);
    return sorted_scan(values, slice.decisions, rows, Search::criterion(slice, rows));
  }

  /// The search of a `checked` ranked column, from its ranks alone: what
  /// `column` finds on it.
  template <class Slice>
  static Found on_ranks(const RankedColumn& ranked, const Slice& slice, qel::Rows rows) {
    if (rows.size() < 2) return std::nullopt;
    if (ranked.missing)
      if (std::optional<Found> found = Missing::on_ranks(ranked, slice, rows)) return *found;
    return ranked_scan(ranked, slice.decisions, rows, Search::criterion(slice, rows));
  }

  template <class T, class Slice>
  static Found integer(const T* values, const Slice& slice, qel::Rows rows,
                       const RankedColumn* ranked = nullptr) {
    if (rows.size() < 2) return std::nullopt;
    return ordered(values, slice, rows, ranked);
  }

  template <class T, class Slice>
  static Found floating(const T* values, const Slice& slice, qel::Rows rows,
                        const RankedColumn* ranked = nullptr) {
    if (rows.size() < 2) return std::nullopt;
    // A ranked column holds no NaN.
    if (ranked == nullptr || !ranked->ranked()) check_no_nan(values, rows);
    return ordered(values, slice, rows, ranked);
  }

  /// A float or an integer column, by its value type.
  template <class T, class Slice>
  static Found numeric(const T* values, const Slice& slice, qel::Rows rows,
                       const RankedColumn* ranked = nullptr) {
    if constexpr (std::is_floating_point_v<T>)
      return floating(values, slice, rows, ranked);
    else
      return integer(values, slice, rows, ranked);
  }

  /// Level subsets up to `kMaxSubsetLevels` levels, a threshold on the
  /// codes beyond.
  template <class T, class Slice>
  static Found categorical(const T* codes, std::uint64_t n_levels, const Slice& slice,
                           qel::Rows rows, const RankedColumn* ranked = nullptr) {
    // Ranks that suffice were made from codes all below the number of levels.
    if (ranked == nullptr || !ranked->ranks_suffice()) check_codes(codes, rows, n_levels);
    if (n_levels > kMaxSubsetLevels) return integer(codes, slice, rows, ranked);
    return subsets(codes, n_levels, slice, rows);
  }

  /// The best level subset of a column of at most 63 levels.
  template <class T, class Slice>
  static Found subsets(const T* codes, std::uint64_t n_levels, const Slice& slice, qel::Rows rows) {
    if (n_levels <= 1) return std::nullopt;
    const auto score = Search::subset_scorer(codes, n_levels, slice, rows);
    // The masks are every subset holding the last level, the full set
    // excepted (it is not a split), the first best mask winning. A level
    // without rows in the node changes no side, so masks that differ only
    // in such levels score alike, and the first of them is the one that
    // holds none of them: only those are scored, as subsets of the levels
    // present (`c`, in the same order, since spreading a mask's bits over
    // the present levels keeps masks in order).
    const std::uint64_t present = score.present;
    const std::uint64_t top = std::uint64_t{1} << (n_levels - 1);
    const auto p = static_cast<unsigned>(std::popcount(present));
    if (p < 2) return std::nullopt;  // every row in one level: no split
    // With the last level present, its bit is the highest of `c`, which
    // must hold it; otherwise every subset of the present levels goes with
    // it. Then a subset and its complement (`c` and `full ^ c`) split the
    // node alike and score the same bits (every score is symmetric in its
    // two sides), and of the two the first in order is the one without the
    // highest present level: only those are scored.
    const bool top_present = (present & top) != 0;
    const std::uint64_t first = top_present ? std::uint64_t{1} << (p - 1) : 0;
    const std::uint64_t end = std::uint64_t{1} << (top_present ? p : p - 1);
    double best = -std::numeric_limits<double>::infinity();
    std::uint64_t best_c = end;
    for (std::uint64_t c = first; c < end; ++c) {
      const double s = score(c);
      if (s > best) {
        best = s;
        best_c = c;
      }
    }
    if (best_c == end) return std::nullopt;
    std::uint64_t mask = top;
    std::uint64_t levels = present;
    for (std::uint64_t c = best_c; levels != 0; c >>= 1, levels &= levels - 1)
      if ((c & 1) != 0) mask |= levels & (~levels + 1);  // the lowest present level left
    return FoundSplit{DfPivot::categorical(mask), best};
  }

  template <class Slice>
  static Found boolean(const std::uint8_t* bits, std::uint64_t bit_offset, const Slice& slice,
                       qel::Rows rows) {
    return Search::boolean(bits, bit_offset, slice, rows);
  }

  /// The search of one column: `missing` says where its rows miss values
  /// in a forest that learns them (null otherwise, or for a column that
  /// has none).
  template <class Slice>
  static Found column(const Column& c, const Slice& slice, qel::Rows rows,
                      const RankedColumn* ranked, const ColumnMissing* missing = nullptr) {
    const MissingBits* nulls = missing != nullptr ? missing->rows : nullptr;
    auto null_at = [nulls](std::uint64_t r) { return nulls != nullptr && nulls->test(r); };
    const bool on_ranked = ranked != nullptr && ranked->ranked();
    return visit_column(
        c.dtype(), c,
        Overloaded{[&](BoolBits b) -> Found {
                     if (missing != nullptr) {
                       if (rows.size() < 2) return std::nullopt;
                       if (std::optional<Found> found = Missing::boolean(b, slice, rows, null_at))
                         return *found;
                     }
                     return boolean(b.bits, b.bit_offset, slice, rows);
                   },
                   [&]<class T>(const T* v) -> Found {
                     // An integer column without missing rows has nothing
                     // for the missing search to find (a float one may
                     // hold NaN).
                     if (missing == nullptr || on_ranked || (std::is_integral_v<T> && !nulls))
                       return numeric(v, slice, rows, ranked);
                     if constexpr (std::is_floating_point_v<T>)
                       return Missing::ordered(v, slice, rows, [&](std::uint64_t r) {
                         return null_at(r) || std::isnan(v[r]);
                       });
                     else
                       return Missing::ordered(v, slice, rows, null_at);
                   },
                   [&]<class T>(LevelCodes<T> codes) -> Found {
                     if (missing == nullptr || nulls == nullptr)
                       return categorical(codes.codes, codes.n_levels, slice, rows, ranked);
                     // One pass: a present code past the levels fails; is any row missing?
                     bool any = false;
                     for (const std::uint64_t r : rows) {
                       const bool gone = null_at(r);
                       any |= gone;
                       if (static_cast<std::uint64_t>(codes.codes[r]) >= codes.n_levels && !gone)
                           [[unlikely]]
                         check_codes(codes.codes, qel::Rows(&r, 1), codes.n_levels);
                     }
                     if (codes.n_levels > kMaxSubsetLevels) {
                       if (on_ranked) return on_ranks(*ranked, slice, rows);
                       return Missing::ordered(codes.codes, slice, rows, null_at);
                     }
                     if (!any || missing->level_codes == nullptr)
                       return subsets(codes.codes, codes.n_levels, slice, rows);
                     // Missing is one level more, the last: every subset holds it.
                     return Missing::missing_as_level(
                         subsets(missing->level_codes, codes.n_levels + 1, slice, rows),
                         codes.n_levels);
                   }});
  }
};

}  // namespace trov_arrow::impurity
