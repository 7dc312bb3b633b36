// Quantile regression forests: the quantiles of the training targets in the
// leaves a row reaches, from the leaf samples a forest kept at training.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <string>

#include "engine/forest/quantiles.hpp"
#include "model/prediction_rules.hpp"
#include "model/random_forest.hpp"

namespace trov_arrow {
namespace {

void check_quantiles(std::span<const double> qs) {
  if (qs.empty()) throw InvalidInput("quantiles holds no quantile: give at least one, from 0 to 1");
  for (const double q : qs) {
    if (q >= 0.0 && q <= 1.0) continue;
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", q);
    throw InvalidInput(std::string("quantiles must lie between 0 and 1, got ") + text);
  }
}

const Regression& quantile_model(const std::variant<Classification, Regression>& model,
                                 const char* what) {
  const auto* m = std::get_if<Regression>(&model);
  if (m == nullptr)
    throw InvalidInput(std::string(what) +
                       " needs a regression forest; a classification forest predicts classes");
  if (!m->keeps_leaf_values())
    throw InvalidInput(std::string(what) +
                       " needs the training targets in every leaf: train with "
                       "keep_leaf_values=True");
  return *m;
}

/// Rows [begin, end) of `t`, viewing the same buffers.
Table row_slice(const Table& t, std::uint64_t begin, std::uint64_t end) {
  Table out;
  out.names = t.names;
  out.keep_alive = t.keep_alive;
  out.nrow = end - begin;
  out.columns = t.columns;
  for (Column& c : out.columns) {
    c.length = end - begin;
    if (c.kind == PhysicalKind::Bool) {
      c.bit_offset += begin;
    } else if (c.values != nullptr) {
      c.values = static_cast<const char*>(c.values) + begin * c.value_width();
    }
  }
  return out;
}

/// What the quantiles of one row are gathered from: per tree, each leaf's
/// draws, and the leaf numbering of positions in words.
class LeafWeights {
 public:
  explicit LeafWeights(const Regression& m) : m_(m) {
    const auto& trees = m.forest.trees.items();
    draws_.reserve(trees.size());
    for (std::size_t t = 0; t < trees.size(); ++t) {
      const auto counts = m.forest.leaf_samples[t].leaf_draws();
      draws_.emplace_back(counts.begin(), counts.end());
    }
  }

  /// Adds the targets of leaf `leaf` of tree `t`, each weighted by its
  /// draws over the leaf's draws.
  void gather(std::size_t t, std::uint64_t leaf, std::vector<qel::WeightedValue>& out) const {
    const qel::LeafSamples& s = m_.forest.leaf_samples[t];
    qel::check_index(leaf, s.leaves(), "leaf of a tree's samples");
    const double draws = draws_[t][leaf];
    const auto rows = s.rows_of(leaf);
    const auto counts = s.counts_of(leaf);
    for (std::size_t k = 0; k < rows.size(); ++k)
      out.push_back({m_.training_targets[rows[k]], static_cast<double>(counts[k]) / draws});
  }

 private:
  const Regression& m_;
  std::vector<std::vector<double>> draws_;
};

/// Runs `row(r, sample)` for r in [0, nrow) on `threads` workers, rows in
/// blocks; `sample` is the worker's buffer.
template <class RowFn>
void for_rows(std::uint64_t nrow, std::uint64_t threads, const qel::Watch* watch, RowFn&& row) {
  constexpr std::uint64_t kBlock = 256;
  const std::uint64_t blocks = (nrow + kBlock - 1) / kBlock;
  if (blocks == 0) return;
  qel::Progress progress;
  std::atomic<std::uint64_t> next{0};
  qel::run_scoped(
      std::min(threads, blocks),
      [&] {
        std::vector<qel::WeightedValue> sample;
        for (;;) {
          const std::uint64_t b = next.fetch_add(1);
          if (b >= blocks) break;
          qel::stop_if_cancelled();
          for (std::uint64_t r = b * kBlock; r < std::min(nrow, (b + 1) * kBlock); ++r) {
            sample.clear();
            row(r, sample);
          }
          progress.done.fetch_add(1);
        }
      },
      /*inline_single=*/true, watch, &progress);
}

}  // namespace

bool RandomForest::keeps_leaf_values() const {
  const auto* m = std::get_if<Regression>(&model_);
  return m != nullptr && m->keeps_leaf_values();
}

ExportedArray RandomForest::predict_quantiles(const Table& x, std::span<const double> qs,
                                              bool validate_input,
                                              std::optional<std::uint64_t> threads,
                                              const qel::Watch* watch) const {
  const Regression& m = quantile_model(model_, "predict_quantiles");
  check_quantiles(qs);
  if (validate_input) validate_x(x);
  check_category_codes(x);
  const auto& trees = m.forest.trees.items();
  const std::uint64_t n_trees = trees.size();
  const std::uint64_t nq = qs.size();
  std::vector<RegressionForest::TreeT::LeafNumbering> numbering;
  numbering.reserve(n_trees);
  for (const auto& tree : trees) numbering.emplace_back(tree);
  const LeafWeights weights(m);
  std::vector<double> out(x.nrow * nq);
  const std::uint64_t n_threads = prediction_threads(threads, x.nrow);
  // Rows go in chunks, so that their leaves (one number per tree) stay a
  // bounded table however many rows come.
  const std::uint64_t chunk = std::clamp<std::uint64_t>(
      (std::uint64_t{1} << 24) / std::max<std::uint64_t>(n_trees, 1), 1024, 65536);
  std::vector<std::uint32_t> leaf;
  for (std::uint64_t begin = 0; begin < x.nrow; begin += chunk) {
    const std::uint64_t end = std::min(x.nrow, begin + chunk);
    const Table part = row_slice(x, begin, end);
    leaf.assign((end - begin) * n_trees, 0);
    m.forest.leaves_into(
        regression::DataFrame(part, {}), n_threads,
        [&](std::uint64_t row, std::size_t t, std::uint64_t at) {
          leaf[row * n_trees + t] = numbering[t](at);
        },
        watch);
    for_rows(end - begin, n_threads, watch,
             [&](std::uint64_t r, std::vector<qel::WeightedValue>& sample) {
               for (std::uint64_t t = 0; t < n_trees; ++t)
                 weights.gather(t, leaf[r * n_trees + t], sample);
               qel::weighted_quantiles(sample, qs, out.data() + (begin + r) * nq);
             });
  }
  return export_fixed_size_list(export_f64(std::move(out)), nq);
}

ExportedArray RandomForest::oob_quantiles(std::span<const double> qs,
                                          std::optional<std::uint64_t> threads,
                                          const qel::Watch* watch) const {
  const Regression& m = quantile_model(model_, "oob_quantiles");
  check_quantiles(qs);
  const std::uint64_t nrow = m.meta.nrow;
  const std::uint64_t nq = qs.size();
  const auto& samples = m.forest.leaf_samples;
  // Every row's (tree, leaf) pairs, trees in order: rows as a CSR table.
  std::vector<std::uint64_t> start(nrow + 1, 0);
  for (const auto& s : samples)
    for (const std::uint32_t row : s.oob_rows) {
      qel::check_index(row, nrow, "out-of-bag row of a tree's samples");
      ++start[row + 1];
    }
  for (std::uint64_t r = 0; r < nrow; ++r) start[r + 1] += start[r];
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs(start[nrow]);
  std::vector<std::uint64_t> fill(start.begin(), start.end() - 1);
  for (std::size_t t = 0; t < samples.size(); ++t)
    for (std::size_t k = 0; k < samples[t].oob_rows.size(); ++k)
      pairs[fill[samples[t].oob_rows[k]]++] = {static_cast<std::uint32_t>(t),
                                               samples[t].oob_leaves[k]};
  const LeafWeights weights(m);
  std::vector<double> out(nrow * nq);
  for_rows(nrow, resolve_threads(threads), watch,
           [&](std::uint64_t r, std::vector<qel::WeightedValue>& sample) {
             for (std::uint64_t k = start[r]; k < start[r + 1]; ++k)
               weights.gather(pairs[k].first, pairs[k].second, sample);
             qel::weighted_quantiles(sample, qs, out.data() + r * nq);
           });
  return export_fixed_size_list(export_f64(std::move(out)), nq);
}

}  // namespace trov_arrow
