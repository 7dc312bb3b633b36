#include "model/split_search.hpp"

#include <algorithm>
#include <atomic>

#include "engine/forest/scoped_threads.hpp"

namespace trov_arrow::impurity {

namespace {

RankedColumn rank_one(const Table& table, const Column& c) {
  const std::uint64_t n = std::min<std::uint64_t>(c.length, table.nrow);
  // Booleans and codes split by level subsets are counted, never ordered.
  return visit_column(c.dtype(), c,
                      Overloaded{[](BoolBits) { return RankedColumn{}; },
                                 [&](const auto* v) { return rank_column(v, n); },
                                 [&]<class T>(LevelCodes<T> codes) {
                                   return codes.n_levels > kMaxSubsetLevels
                                              ? rank_column(codes.codes, n)
                                              : RankedColumn{};
                                 }});
}

}  // namespace

std::vector<RankedColumn> rank_columns(const Table& table, std::uint64_t threads) {
  std::vector<RankedColumn> out(table.ncol());
  // Workers take columns in turn; each column's ranks are its own.
  std::atomic<std::size_t> next{0};
  qel::run_scoped(
      std::clamp<std::uint64_t>(threads, 1, std::max<std::size_t>(out.size(), 1)),
      [&] {
        for (std::size_t i = next.fetch_add(1); i < out.size(); i = next.fetch_add(1))
          out[i] = rank_one(table, table.columns[i]);
      },
      /*inline_single=*/true);
  return out;
}

}  // namespace trov_arrow::impurity
