#include "model/split_search.hpp"

namespace trov_arrow::impurity {

std::vector<RankedColumn> rank_columns(const Table& table) {
  std::vector<RankedColumn> out;
  out.reserve(table.ncol());
  for (const Column& c : table.columns) {
    const std::uint64_t n = std::min<std::uint64_t>(c.length, table.nrow);
    // Booleans and codes split by level subsets are counted, never ordered.
    out.push_back(visit_column(c.dtype(), c,
                               Overloaded{[](BoolBits) { return RankedColumn{}; },
                                          [&](const auto* v) { return rank_column(v, n); },
                                          [&]<class T>(LevelCodes<T> codes) {
                                            return codes.n_levels > kMaxSubsetLevels
                                                       ? rank_column(codes.codes, n)
                                                       : RankedColumn{};
                                          }}));
  }
  return out;
}

}  // namespace trov_arrow::impurity
