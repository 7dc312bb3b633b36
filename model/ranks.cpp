#include "model/ranks.hpp"
#include "model/thresholds.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <type_traits>

#include "engine/forest/scoped_threads.hpp"

namespace trov_arrow::impurity {

namespace {

/// Calls `f(values)` with a column's values when the split search orders
/// the column. Booleans and codes split by level subsets are counted, never
/// ordered.
template <class F>
void with_ordered_values(const Column& c, F&& f) {
  visit_column(c.dtype(), c,
               Overloaded{[](BoolBits) {}, [&](const auto* v) { f(v); },
                          [&]<class T>(LevelCodes<T> codes) {
                            if (codes.n_levels > kMaxSubsetLevels) f(codes.codes);
                          }});
}

/// Whether every one of the first `n` codes of a categorical column is
/// below its number of levels (rows without a value aside); true for any
/// other column.
bool codes_in_range(const Column& c, std::uint64_t n) {
  return visit_column(
      c.dtype(), c,
      Overloaded{[](BoolBits) { return true; }, [](const auto*) { return true; },
                 [&]<class T>(LevelCodes<T> codes) {
                   for (std::uint64_t r = 0; r < n; ++r)
                     if (static_cast<std::uint64_t>(codes.codes[r]) >= codes.n_levels &&
                         !(c.missing && c.missing->test(r)))
                       return false;
                   return true;
                 }});
}

/// Whether row `r` of `c` (values `v`) misses its value.
template <class T>
bool is_missing(const Column& c, const T* v, std::uint64_t r) {
  if (c.missing && c.missing->test(r)) return true;
  if constexpr (std::is_floating_point_v<T>)
    return std::isnan(v[r]);
  else
    return false;
}

/// Ranks of a column with missing values: the present values ranked, the
/// missing rows given `kMissingRank`; the distinct present values, or 0
/// when no row has a value.
template <class T>
std::uint32_t rank_with_missing(const Column& c, const T* v, std::uint64_t n, std::uint32_t* out) {
  std::uint64_t first = n;
  for (std::uint64_t r = 0; r < n && first == n; ++r)
    if (!is_missing(c, v, r)) first = r;
  if (first == n) return 0;
  // Missing rows stand in as a present value while ranking, then take
  // their own rank: the present rows' ranks are what they alone give.
  std::vector<T> values(v, v + n);
  for (std::uint64_t r = 0; r < n; ++r)
    if (is_missing(c, v, r)) values[r] = v[first];
  std::uint32_t distinct = rank_into(values.data(), n, out);
  for (std::uint64_t r = 0; r < n; ++r)
    if (is_missing(c, v, r)) out[r] = kMissingRank;
  return distinct;
}

/// Whether a column has a row without a value.
bool has_missing(const Column& c, std::uint64_t n) {
  if (c.missing) return true;
  bool any = false;
  visit_column(c.dtype(), c,
               Overloaded{[](BoolBits) {}, [](auto) {},
                          [&]<class T>(const T* v) {
                            if constexpr (std::is_floating_point_v<T>)
                              for (std::uint64_t r = 0; r < n && !any; ++r) any = std::isnan(v[r]);
                          }});
  return any;
}

}  // namespace

RankTable rank_columns(const Table& table, std::uint64_t threads, const qel::Watch* watch,
                       MissingValues missing_values) {
  const bool missing = missing_values == MissingValues::Learned;
  RankTable out;
  const std::size_t ncol = table.ncol();
  out.columns.resize(ncol);
  const std::uint64_t n = table.nrow;
  // Which columns get ranks, and their places in the buffer.
  std::vector<std::size_t> ranked;
  std::vector<bool> with_missing(ncol, false);
  for (std::size_t i = 0; i < ncol; ++i) {
    const Column& c = table.columns[i];
    bool ok = false;
    with_ordered_values(c, [&]<class T>(const T* v) {
      if (c.length < n || n == 0 || n >= (std::uint64_t{1} << 32)) return;
      if (missing && has_missing(c, n)) {
        with_missing[i] = true;
        ok = true;
      } else {
        ok = !c.missing && rankable(v, n);
      }
    });
    if (ok) ranked.push_back(i);
  }
  if (ranked.empty()) return out;
  out.cells.resize(static_cast<std::size_t>(n) * ranked.size());
  // Workers take columns in turn; each column's ranks are its own.
  std::atomic<std::size_t> next{0};
  qel::Progress progress;
  qel::run_scoped(
      std::clamp<std::uint64_t>(threads, 1, ranked.size()),
      [&] {
        for (std::size_t s = next.fetch_add(1); s < ranked.size(); s = next.fetch_add(1)) {
          qel::stop_if_cancelled();
          const std::size_t i = ranked[s];
          std::uint32_t* cells = out.cells.data() + s * static_cast<std::size_t>(n);
          const Column& c = table.columns[i];
          with_ordered_values(c, [&](const auto* v) {
            if (!with_missing[i]) {
              out.columns[i] = RankedColumn{cells, rank_into(v, n, cells), codes_in_range(c, n)};
              return;
            }
            const std::uint32_t distinct = rank_with_missing(c, v, n, cells);
            if (distinct == 0) return;
            RankedColumn& column = out.columns[i];
            column = RankedColumn{cells, distinct, codes_in_range(c, n), true};
            using T = std::remove_cv_t<std::remove_pointer_t<decltype(v)>>;
            if constexpr (std::is_integral_v<T> && sizeof(T) == 8) {
              for (std::uint64_t r = 0; r < n; ++r)
                if (cells[r] != kMissingRank && v[r] == std::numeric_limits<T>::max())
                  column.key_max_rank = cells[r];
            }
          });
        }
      },
      /*inline_single=*/true, watch, &progress);
  return out;
}

}  // namespace trov_arrow::impurity
