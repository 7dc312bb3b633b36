#pragma once
// What the prediction and report calls share: their rules, the driver of
// row blocks over workers, the per-feature table.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/cancel.hpp"
#include "engine/forest/scoped_threads.hpp"
#include "model/table.hpp"

namespace trov_arrow {

/// A code past its column's dictionary names no category: refused before
/// any tree meets it, in training and in prediction.
void check_category_codes(const Table& t);

/// The thread-count rule for predicting `nrow` rows. Rows that make one
/// block go to one worker whatever the count, so an absent count is not
/// looked up (that reads the process's CPU quota, which costs more than
/// predicting a few rows).
std::uint64_t prediction_threads(std::optional<std::uint64_t> threads, std::uint64_t nrow);

/// `x` in the fewest digits that read back as `x` (0.9, not 0.90000000000000002).
std::string shortest(double x);

/// Fails unless `coverage` lies strictly between 0 and 1.
void check_coverage(double coverage);

/// Split conformal prediction's finite-sample quantile: the
/// ceil((n + 1) * coverage)-th smallest of the n `scores` (reordered), the
/// scores of the training rows some tree left out. Refuses, naming `what`,
/// too few scores for `coverage`.
double conformal_quantile(std::vector<double>& scores, double coverage, const char* what);

/// The record batch `name` of one value per feature: columns "column" (the
/// feature names) and "importance".
ExportedTable feature_table(std::string name, const std::vector<std::string>& columns,
                            std::vector<double> values);

/// Runs `block(begin, end, state)` over blocks of `block_rows` rows of
/// [0, nrow) on up to `threads` workers, which take the blocks in turn;
/// `state` is the worker's own, made by `make_state()`. Each row is in one
/// block, so a row's result never depends on the thread count.
template <class MakeState, class BlockFn>
void for_row_blocks(std::uint64_t nrow, std::uint64_t block_rows, std::uint64_t threads,
                    const qel::Watch* watch, MakeState&& make_state, BlockFn&& block) {
  const std::uint64_t blocks = (nrow + block_rows - 1) / block_rows;
  if (blocks == 0) return;
  qel::Progress progress;
  std::atomic<std::uint64_t> next{0};
  qel::run_scoped(
      std::min(threads, blocks),
      [&] {
        auto state = make_state();
        for (;;) {
          const std::uint64_t b = next.fetch_add(1);
          if (b >= blocks) break;
          qel::stop_if_cancelled();
          const std::uint64_t begin = b * block_rows;
          block(begin, std::min(nrow, begin + block_rows), state);
          progress.done.fetch_add(1);
        }
      },
      /*inline_single=*/true, watch, &progress);
}

}  // namespace trov_arrow
