#include "model/ranks.hpp"
#include "model/thresholds.hpp"

#include <algorithm>
#include <atomic>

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
/// below its number of levels; true for any other column.
bool codes_in_range(const Column& c, std::uint64_t n) {
  return visit_column(
      c.dtype(), c,
      Overloaded{[](BoolBits) { return true; }, [](const auto*) { return true; },
                 [&]<class T>(LevelCodes<T> codes) {
                   for (std::uint64_t r = 0; r < n; ++r)
                     if (static_cast<std::uint64_t>(codes.codes[r]) >= codes.n_levels) return false;
                   return true;
                 }});
}

}  // namespace

RankTable rank_columns(const Table& table, std::uint64_t threads, const qel::Watch* watch) {
  RankTable out;
  const std::size_t ncol = table.ncol();
  out.columns.resize(ncol);
  const std::uint64_t n = table.nrow;
  // Which columns get ranks, and their places in the buffer.
  std::vector<std::size_t> ranked;
  for (std::size_t i = 0; i < ncol; ++i) {
    const Column& c = table.columns[i];
    bool ok = false;
    with_ordered_values(c, [&](const auto* v) { ok = c.length >= n && rankable(v, n); });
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
            out.columns[i] = RankedColumn{cells, rank_into(v, n, cells), codes_in_range(c, n)};
          });
        }
      },
      /*inline_single=*/true, watch, &progress);
  return out;
}

}  // namespace trov_arrow::impurity
