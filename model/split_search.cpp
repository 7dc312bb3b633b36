#include "model/split_search.hpp"

namespace trov_arrow::impurity {

std::vector<RankedColumn> rank_columns(const Table& table) {
  std::vector<RankedColumn> out;
  out.reserve(table.ncol());
  for (const Column& c : table.columns) {
    const std::uint64_t n = std::min<std::uint64_t>(c.length, table.nrow);
    out.push_back(dispatch_column<RankedColumn>(
        c, [&](const auto* v) { return rank_column(v, n); },
        [&](const auto* v) { return rank_column(v, n); },
        [&](const auto* v, std::uint64_t levels) {
          return levels > kMaxSubsetLevels ? rank_column(v, n) : RankedColumn{};
        },
        [](const std::uint8_t*, std::uint64_t) { return RankedColumn{}; }));
  }
  return out;
}

}  // namespace trov_arrow::impurity
