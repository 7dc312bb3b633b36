#include "model/split_search.hpp"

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

RankTable rank_columns(const Table& table, std::uint64_t threads) {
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
  qel::run_scoped(
      std::clamp<std::uint64_t>(threads, 1, ranked.size()),
      [&] {
        for (std::size_t s = next.fetch_add(1); s < ranked.size(); s = next.fetch_add(1)) {
          const std::size_t i = ranked[s];
          std::uint32_t* cells = out.cells.data() + s * static_cast<std::size_t>(n);
          const Column& c = table.columns[i];
          with_ordered_values(c, [&](const auto* v) {
            out.columns[i] = RankedColumn{cells, rank_into(v, n, cells), codes_in_range(c, n)};
          });
        }
      },
      /*inline_single=*/true);
  return out;
}

RankRecords rank_records(const RankTable& ranks, std::uint64_t nrow, std::uint64_t threads) {
  RankRecords out;
  for (std::uint64_t f = 0; f < ranks.columns.size(); ++f)
    if (ranks.columns[f].ranks_suffice()) out.features.push_back(f);
  if (out.features.empty() || nrow == 0) return out;
  const std::size_t width = out.features.size();
  out.cells.resize(static_cast<std::size_t>(nrow) * width);
  std::vector<const std::uint32_t*> from;
  for (const std::uint64_t f : out.features) from.push_back(ranks.columns[f].ranks);
  // Workers take spans of rows in turn.
  constexpr std::uint64_t kSpan = 1 << 12;
  const std::uint64_t spans = (nrow + kSpan - 1) / kSpan;
  std::atomic<std::uint64_t> next{0};
  qel::run_scoped(
      std::clamp<std::uint64_t>(threads, 1, spans),
      [&] {
        for (std::uint64_t s = next.fetch_add(1); s < spans; s = next.fetch_add(1)) {
          const std::uint64_t end = std::min(nrow, (s + 1) * kSpan);
          std::uint32_t* to = out.cells.data() + s * kSpan * width;
          for (std::uint64_t r = s * kSpan; r < end; ++r)
            for (std::size_t i = 0; i < width; ++i) *to++ = from[i][r];
        }
      },
      /*inline_single=*/true);
  return out;
}

}  // namespace trov_arrow::impurity
