#pragma once
// `RandomScans`: the split of one column at a threshold drawn at random, as
// extremely randomized trees split. Per node and tried column: one pass
// finds the node's smallest and largest present value (or its present
// levels), one draw picks a threshold uniformly between them (or a level
// subset), and one more pass scores that split under the statistic's
// criterion. Nothing is ordered.

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>
#include <vector>

#include "engine/rng.hpp"
#include "engine/row_list.hpp"
#include "model/missing_search.hpp"
#include "model/routing.hpp"
#include "model/split_search.hpp"
#include "model/table.hpp"
#include "model/thresholds.hpp"

namespace trov_arrow::impurity {

/// A uniform draw from [lo, hi), for lo < hi: a float threshold, sending
/// lo to the false side and hi to the true side.
inline double draw_threshold(double lo, double hi, qel::RfRng& rng) {
  const double u = rng.unit();
  const double span = hi - lo;
  // Where the span overflows, the two ends have opposite signs and the
  // weighted sum cannot.
  const double t = std::isfinite(span) ? lo + u * span : (1.0 - u) * lo + u * hi;
  // (+ 0.0 makes a zero +0.0: whichever zero the node's least value is.)
  return t >= lo && t < hi ? t + 0.0 : lo + 0.0;
}

/// A uniform draw of an integer threshold from lo .. hi-1, for lo < hi.
template <class T>
T draw_threshold(T lo, T hi, qel::RfRng& rng) {
  static_assert(std::is_integral_v<T>);
  using Wide = std::conditional_t<std::is_signed_v<T>, std::int64_t, std::uint64_t>;
  const auto low = static_cast<std::uint64_t>(static_cast<Wide>(lo));
  const std::uint64_t span = static_cast<std::uint64_t>(static_cast<Wide>(hi)) - low;
  auto offset = static_cast<std::uint64_t>(rng.unit() * static_cast<double>(span));
  if (offset >= span) offset = span - 1;  // rounding up to 2^64 or to `span`
  return static_cast<T>(static_cast<Wide>(low + offset));
}

/// At least `n` elements of `buffer`, a thread's buffer that only grows:
/// a node after a larger one writes over the old values without a fill.
template <class T>
T* grown(std::vector<T>& buffer, std::size_t n) {
  if (buffer.size() < n) buffer.resize(n);
  return buffer.data();
}

/// The pivot that sends every present value up to `top`, the node's
/// largest, to the false side; a zero as +0.0, whichever zero the node's
/// largest value is.
template <class T>
DfPivot apart_pivot(T top) {
  if constexpr (std::is_floating_point_v<T>)
    return pivot_between(static_cast<T>(top + T(0)), static_cast<T>(top + T(0)));
  else
    return pivot_between(top, top);
}

/// The random split of one column for a statistic's split search `Search`
/// (see `SplitSearch`), over every column kind.
template <class Search>
struct RandomScans {
  using Found = std::optional<FoundSplit>;
  using Missing = MissingSearch<Search>;

  /// The split of column `c` over a node's `rows`, drawn from `rng`;
  /// `missing` as in `ColumnScans::column`. Nothing when the column's
  /// present values are all alike and no row misses one, or when the drawn
  /// split leaves a side fewer rows than the size rules ask.
  template <class Slice>
  static Found column(const Column& c, const Slice& slice, qel::Rows rows, qel::RfRng& rng,
                      const ColumnMissing* missing = nullptr) {
    if (rows.size() < 2) return std::nullopt;
    const MissingBits* nulls = missing != nullptr ? missing->rows : nullptr;
    const bool learning = missing != nullptr;
    auto null_at = [nulls](std::uint64_t r) { return nulls != nullptr && nulls->test(r); };
    return visit_column(
        c.dtype(), c,
        Overloaded{[&](BoolBits b) -> Found {
                     // A boolean column has one split: nothing to draw.
                     if (learning)
                       if (std::optional<Found> found = Missing::boolean(b, slice, rows, null_at))
                         return *found;
                     return Search::boolean(b.bits, b.bit_offset, slice, rows);
                   },
                   [&]<class T>(const T* v) -> Found {
                     if constexpr (std::is_floating_point_v<T>)
                       return numeric(
                           v, slice, rows, rng,
                           [&](std::uint64_t r) { return null_at(r) || std::isnan(v[r]); },
                           learning);
                     else
                       return numeric(v, slice, rows, rng, null_at, learning);
                   },
                   [&]<class T>(LevelCodes<T> codes) -> Found {
                     // A present code must name a level.
                     for (const std::uint64_t r : rows)
                       if (static_cast<std::uint64_t>(codes.codes[r]) >= codes.n_levels &&
                           !null_at(r)) [[unlikely]]
                         check_codes(codes.codes, qel::Rows(&r, 1), codes.n_levels);
                     if (codes.n_levels > kMaxSubsetLevels)
                       return numeric(codes.codes, slice, rows, rng, null_at, learning);
                     return subset(codes.codes, codes.n_levels, slice, rows, rng, null_at);
                   }});
  }

  /// A threshold drawn between the node's smallest and largest present
  /// value of an ordered column.
  template <class T, class Slice, class IsMissing>
  static Found numeric(const T* values, const Slice& slice, qel::Rows rows, qel::RfRng& rng,
                       IsMissing is_missing, bool learning) {
    bool any_present = false;
    bool any_missing = false;
    T lo{};
    T hi{};
    if (!learning) {
      // Every row present: one pass without a branch per row, NaN found
      // on the way (`lo` and `hi` never take it), the values gathered in
      // the node's order for the scoring pass to read in turn.
      thread_local std::vector<T> gathered;
      T* const g = grown(gathered, rows.size());
      lo = hi = values[rows[0]];
      bool nan = false;
      for (std::size_t i = 0; i < rows.size(); ++i) {
        const T x = values[rows[i]];
        g[i] = x;
        lo = x < lo ? x : lo;
        hi = x > hi ? x : hi;
        if constexpr (std::is_floating_point_v<T>) nan |= std::isnan(x);
      }
      if (nan) [[unlikely]]
        check_no_nan(values, rows);
      if (!(lo < hi)) return std::nullopt;
      const auto never = [](std::size_t, std::uint64_t) { return false; };
      if constexpr (std::is_floating_point_v<T>) {
        const double t = draw_threshold(static_cast<double>(lo), static_cast<double>(hi), rng);
        return scored(
            DfPivot::floating(t), slice, rows, false, never,
            [g, t](std::size_t i, std::uint64_t) { return !(static_cast<double>(g[i]) > t); });
      } else {
        const T t = draw_threshold(lo, hi, rng);
        return scored(integer_pivot(t), slice, rows, false, never,
                      [g, t](std::size_t i, std::uint64_t) { return g[i] <= t; });
      }
    } else {
      for (const std::uint64_t r : rows) {
        if (is_missing(r)) {
          any_missing = true;
          continue;
        }
        const T x = values[r];
        if (!any_present) {
          lo = hi = x;
          any_present = true;
        } else {
          lo = x < lo ? x : lo;
          hi = x > hi ? x : hi;
        }
      }
    }
    if (!any_present) return std::nullopt;
    if (!(lo < hi)) {
      // Present values alike: only the missing rows can go apart, the
      // present ones all on the false side. (The largest key of a 64-bit
      // integer column is a missing value's: no threshold can sit there.)
      if (!any_missing) return std::nullopt;
      if constexpr (std::is_integral_v<T> && sizeof(T) == 8)
        if (hi == std::numeric_limits<T>::max()) return std::nullopt;
      return scored(apart_pivot(hi), slice, rows, true, by_row(is_missing),
                    [](std::size_t, std::uint64_t) { return true; });
    }
    if constexpr (std::is_floating_point_v<T>) {
      const double t = draw_threshold(static_cast<double>(lo), static_cast<double>(hi), rng);
      return scored(
          DfPivot::floating(t), slice, rows, any_missing, by_row(is_missing),
          [&](std::size_t, std::uint64_t r) { return !(static_cast<double>(values[r]) > t); });
    } else {
      const T t = draw_threshold(lo, hi, rng);
      return scored(integer_pivot(t), slice, rows, any_missing, by_row(is_missing),
                    [&](std::size_t, std::uint64_t r) { return values[r] <= t; });
    }
  }

  /// The random split of an ordered column of value type T from a copy
  /// of its values as doubles, exact for T (a float, or an integer of at
  /// most 32 bits), a missing value as NaN: a subtree block's copy, rows
  /// numbered there. What `numeric` finds on the column's own values.
  template <class T, class Slice>
  static Found on_doubles(const double* values, const Slice& slice, qel::Rows rows,
                          qel::RfRng& rng) {
    static_assert(std::is_floating_point_v<T> || sizeof(T) <= 4);
    if (rows.size() < 2) return std::nullopt;
    double lo = std::numeric_limits<double>::infinity();
    double hi = -lo;
    bool any_missing = false;
    // The node's values gathered in its order, for the scoring pass to
    // read in turn. (NaN takes neither `lo` nor `hi`.)
    thread_local std::vector<double> gathered;
    double* const g = grown(gathered, rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const double x = values[rows[i]];
      g[i] = x;
      lo = x < lo ? x : lo;
      hi = x > hi ? x : hi;
      any_missing |= std::isnan(x);
    }
    if (lo > hi) return std::nullopt;  // every row missing
    const auto is_missing = [g](std::size_t i, std::uint64_t) { return std::isnan(g[i]); };
    if (!(lo < hi)) {
      if (!any_missing) return std::nullopt;
      return scored(apart_pivot(static_cast<T>(hi)), slice, rows, true, is_missing,
                    [](std::size_t, std::uint64_t) { return true; });
    }
    if constexpr (std::is_floating_point_v<T>) {
      const double t = draw_threshold(lo, hi, rng);
      return scored(DfPivot::floating(t), slice, rows, any_missing, is_missing,
                    [g, t](std::size_t i, std::uint64_t) { return !(g[i] > t); });
    } else {
      const T t = draw_threshold(static_cast<T>(lo), static_cast<T>(hi), rng);
      const auto bound = static_cast<double>(t);
      return scored(integer_pivot(t), slice, rows, any_missing, is_missing,
                    [g, bound](std::size_t i, std::uint64_t) { return g[i] <= bound; });
    }
  }

  /// The random split of a ranked column, from the node's ranks in
  /// `column` (whose ranks suffice): the values at the node's smallest and
  /// largest rank (`values[rank_rows[rank]]`) bound the draw, and the rows
  /// go by rank, rows up to the last rank whose value is not above the
  /// threshold to the false side, as the threshold sends their values. The
  /// same split, the same draws and the same pivot as `column` on the values.
  template <class T, class Slice>
  static Found on_ranks(const RankedColumn& column, const T* values, const std::uint32_t* rank_rows,
                        const Slice& slice, qel::Rows rows, qel::RfRng& rng) {
    const std::size_t n = rows.size();
    if (n < 2) return std::nullopt;
    // One pass: the node's ranks gathered in its order, their least and
    // greatest present (a missing row's rank is past every other).
    thread_local std::vector<std::uint32_t> gathered;
    std::uint32_t* const g = grown(gathered, n);
    std::uint32_t lo = kMissingRank;
    std::uint32_t hi = 0;
    bool any_missing = false;
    if (!column.missing) {
      for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t k = column.rank(rows[i]);
        g[i] = k;
        lo = k < lo ? k : lo;
        hi = k > hi ? k : hi;
      }
    } else {
      for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t k = column.rank(rows[i]);
        g[i] = k;
        if (k == kMissingRank) {
          any_missing = true;
          continue;
        }
        lo = k < lo ? k : lo;
        hi = k > hi ? k : hi;
      }
    }
    if (lo == kMissingRank) return std::nullopt;  // every row missing
    const auto value = [&](std::uint32_t k) { return values[rank_rows[k]]; };
    const auto is_missing = [g](std::size_t i, std::uint64_t) { return g[i] == kMissingRank; };
    const auto by_rank = [&](DfPivot pivot, std::uint32_t boundary, bool missing) -> Found {
      Found found =
          scored(pivot, slice, rows, missing, is_missing,
                 [g, boundary](std::size_t i, std::uint64_t) { return g[i] <= boundary; });
      if (found) {
        found->on_ranks = true;
        found->drawn = true;
        found->boundary = RankBoundary{boundary, rows[0], rows[0]};
      }
      return found;
    };
    const T low = value(lo);
    const T high = value(hi);
    if (!(low < high)) {
      // As `numeric`: only the missing rows can go apart.
      if (!any_missing || hi == column.key_max_rank) return std::nullopt;
      return by_rank(apart_pivot(high), hi, true);
    }
    // The last rank in lo .. hi-1 whose value is not above the threshold:
    // value(a) is not above it, value(b) is.
    const auto boundary = [&](auto not_above) {
      std::uint32_t a = lo;
      std::uint32_t b = hi;
      while (b - a > 1) {
        const std::uint32_t m = a + (b - a) / 2;
        (not_above(value(m)) ? a : b) = m;
      }
      return a;
    };
    if constexpr (std::is_floating_point_v<T>) {
      const double t = draw_threshold(static_cast<double>(low), static_cast<double>(high), rng);
      return by_rank(DfPivot::floating(t),
                     boundary([t](T x) { return !(static_cast<double>(x) > t); }), any_missing);
    } else {
      const T t = draw_threshold(low, high, rng);
      return by_rank(integer_pivot(t), boundary([t](T x) { return x <= t; }), any_missing);
    }
  }

  /// A non-trivial subset of the node's present levels drawn uniformly,
  /// for a column of at most `kMaxSubsetLevels` levels. The subset's levels
  /// go to the true side; of a subset and its complement, which split the
  /// node alike, the one holding the last level is kept, as the best
  /// search keeps it.
  template <class T, class Slice, class IsMissing>
  static Found subset(const T* codes, std::uint64_t n_levels, const Slice& slice, qel::Rows rows,
                      qel::RfRng& rng, IsMissing is_missing) {
    if (n_levels == 0) return std::nullopt;
    std::uint64_t present = 0;
    bool any_missing = false;
    for (const std::uint64_t r : rows) {
      if (is_missing(r))
        any_missing = true;
      else
        present |= std::uint64_t{1} << static_cast<std::uint64_t>(codes[r]);
    }
    const std::uint64_t top = std::uint64_t{1} << (n_levels - 1);
    const auto p = static_cast<unsigned>(std::popcount(present));
    if (p == 0) return std::nullopt;
    std::uint64_t mask = top;
    if (p < 2) {
      if (!any_missing) return std::nullopt;
      // One present level: only the missing rows can go apart.
      mask |= present;
    } else {
      const std::uint64_t c = 1 + rng.up_to((std::uint64_t{1} << p) - 2);
      std::uint64_t chosen = 0;
      std::uint64_t levels = present;
      for (std::uint64_t bits = c; levels != 0; bits >>= 1, levels &= levels - 1)
        if ((bits & 1) != 0) chosen |= levels & (~levels + 1);  // the lowest present level left
      if ((present & top) != 0 && (chosen & top) == 0) chosen = present & ~chosen;
      mask |= chosen;
    }
    return scored(DfPivot::categorical(mask), slice, rows, any_missing, by_row(is_missing),
                  [&](std::size_t, std::uint64_t r) {
                    return ((mask >> static_cast<std::uint64_t>(codes[r])) & 1) == 0;
                  });
  }

  /// `is_missing(row)` as `scored` asks it, by place and row.
  template <class IsMissing>
  static auto by_row(IsMissing is_missing) {
    return [is_missing](std::size_t, std::uint64_t r) { return is_missing(r); };
  }

  /// The split `pivot`, which sends a node's present rows to the false
  /// side where `goes_false(place, row)` (the row's place in the node),
  /// scored, rows missing the value where `is_missing(place, row)`; with missing rows in the node,
  /// the better of their two sides, the false side first (the first best
  /// winning, as the best search has it).
  template <class Slice, class IsMissing, class GoesFalse>
  static Found scored(DfPivot pivot, const Slice& slice, qel::Rows rows, bool any_missing,
                      IsMissing is_missing, GoesFalse goes_false) {
    const std::size_t n = rows.size();
    // Criteria may share their thread's buffers: each is used up before the next is made.
    const auto score = [&](bool missing_false) -> std::optional<double> {
      auto criterion = Search::criterion(slice, rows);
      using Criterion = decltype(criterion);
      std::uint64_t n_first = 0;
      if constexpr (CountingCriterion<Criterion> && std::is_integral_v<SliceLabel<Slice>>) {
        // Rows counted per class without a branch, then moved at once.
        thread_local std::vector<std::uint32_t> counts;
        counts.assign(criterion.classes(), 0);
        if (counts.size() == 2) {
          // Two classes: the second's count is a sum, with no store to wait for.
          std::uint64_t second = 0;
          for (std::size_t i = 0; i < n; ++i) {
            const std::uint64_t r = rows[i];
            const bool first = any_missing && is_missing(i, r) ? missing_false : goes_false(i, r);
            n_first += first ? 1 : 0;
            second += first && slice.decisions[i] != 0 ? 1 : 0;
          }
          counts[0] = static_cast<std::uint32_t>(n_first - second);
          counts[1] = static_cast<std::uint32_t>(second);
        } else {
          for (std::size_t i = 0; i < n; ++i) {
            const std::uint64_t r = rows[i];
            const bool first = any_missing && is_missing(i, r) ? missing_false : goes_false(i, r);
            counts[static_cast<std::size_t>(slice.decisions[i])] += first ? 1 : 0;
            n_first += first ? 1 : 0;
          }
        }
        criterion.move_left_counts(counts.data());
      } else if constexpr (requires {
                             criterion.move_left_where(
                                 n, [&](std::size_t) { return slice.decisions[0]; },
                                 [](std::size_t) { return true; });
                           }) {
        n_first = criterion.move_left_where(
            n, [&](std::size_t i) { return slice.decisions[i]; },
            [&](std::size_t i) {
              const std::uint64_t r = rows[i];
              return any_missing && is_missing(i, r) ? missing_false : goes_false(i, r);
            });
      } else if constexpr (requires { criterion.move_left_if(slice.decisions[0], true); }) {
        for (std::size_t i = 0; i < n; ++i) {
          const std::uint64_t r = rows[i];
          const bool first = any_missing && is_missing(i, r) ? missing_false : goes_false(i, r);
          criterion.move_left_if(slice.decisions[i], first);
          n_first += first ? 1 : 0;
        }
      } else {
        for (std::size_t i = 0; i < n; ++i) {
          const std::uint64_t r = rows[i];
          const bool first = any_missing && is_missing(i, r) ? missing_false : goes_false(i, r);
          if (first) {
            criterion.move_left(slice.decisions[i]);
            ++n_first;
          }
        }
      }
      if (n_first == 0 || n_first == n || !criterion.admissible(n_first)) return std::nullopt;
      return criterion.score(n_first);
    };
    std::optional<double> best = score(true);
    bool missing_true = false;
    if (any_missing) {
      if (const std::optional<double> other = score(false); other && (!best || *other > *best)) {
        best = other;
        missing_true = true;
      }
    }
    if (!best) return std::nullopt;
    FoundSplit found(pivot, *best);
    found.missing_true = missing_true;
    found.missing_seen = any_missing;
    return found;
  }
};

}  // namespace trov_arrow::impurity
