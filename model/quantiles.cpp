// Quantile regression forests: the quantiles of the training targets in the
// leaves a row reaches, from the leaf samples a forest kept at training.

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <system_error>
#include <utility>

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
    if (c.missing) {
      auto part = std::make_shared<MissingBits>(end - begin);
      for (std::uint64_t r = begin; r < end; ++r)
        if (c.missing->test(r)) part->set(r - begin);
      c.missing = std::move(part);
    }
  }
  return out;
}

/// What the quantiles of one row are gathered from: the trees' leaf
/// samples, the targets by their place in ascending order.
class LeafWeights {
 public:
  explicit LeafWeights(const Regression& m) : m_(m) {}

  /// A target level and the weight one leaf gives it.
  struct Entry {
    std::uint32_t level;
    double weight;
  };

  /// One worker's buffers: the entries of each row of a block, the weight
  /// summed on each target level so far, and the levels touched as bits
  /// (with a bit per word of them), read back in ascending order.
  struct Sums {
    std::vector<std::vector<Entry>> rows;
    std::vector<double> weight;
    std::vector<std::uint64_t> touched;
    std::vector<std::uint64_t> touched_words;
    std::vector<double> values;
    std::vector<double> weights;
  };
  Sums new_sums() const {
    Sums sums;
    const std::size_t levels = m_.target_order.levels.size();
    sums.weight.assign(levels, 0.0);
    sums.touched.assign((levels + 63) / 64, 0);
    sums.touched_words.assign((sums.touched.size() + 63) / 64, 0);
    return sums;
  }

  /// Appends the targets of leaf `leaf` of tree `t`, each weighted by its
  /// draws over the leaf's draws.
  void collect(std::size_t t, std::uint64_t leaf, std::vector<Entry>& out) const {
    const qel::LeafSamples& s = m_.forest.leaf_samples[t];
    qel::check_index(leaf, s.leaves(), "leaf of a tree's samples");
    const auto samples = s.leaf(leaf);
    const double draws = samples.draws;
    const std::uint32_t* rank = m_.target_order.rank.data();
    for (std::size_t k = 0; k < samples.size(); ++k)
      out.push_back({rank[samples.row(k)], static_cast<double>(samples.count(k)) / draws});
  }

  /// The quantiles of `entries` (equal levels pool their weights, added in
  /// the entries' order), written to `out`.
  void quantiles(const std::vector<Entry>& entries, Sums& sums, std::span<const double> qs,
                 double* out) const {
    for (const Entry& e : entries) {
      sums.weight[e.level] += e.weight;
      sums.touched[e.level / 64] |= std::uint64_t{1} << (e.level % 64);
      sums.touched_words[e.level / 4096] |= std::uint64_t{1} << (e.level / 64 % 64);
    }
    sums.values.clear();
    sums.weights.clear();
    const double* levels = m_.target_order.levels.data();
    for (std::size_t s = 0; s < sums.touched_words.size(); ++s) {
      for (std::uint64_t words = std::exchange(sums.touched_words[s], 0); words != 0;
           words &= words - 1) {
        const std::size_t w = s * 64 + static_cast<std::size_t>(std::countr_zero(words));
        for (std::uint64_t bits = std::exchange(sums.touched[w], 0); bits != 0; bits &= bits - 1) {
          const std::size_t level = w * 64 + static_cast<std::size_t>(std::countr_zero(bits));
          sums.values.push_back(levels[level]);
          sums.weights.push_back(std::exchange(sums.weight[level], 0.0));
        }
      }
    }
    qel::quantiles_of_sorted(sums.values, sums.weights, qs, out);
  }

 private:
  const Regression& m_;
};

/// Rows per chunk of a prediction that keeps a number per row and tree:
/// rows go in chunks, so that those numbers stay a bounded table however
/// many rows come.
std::uint64_t rows_per_chunk(std::uint64_t n_trees) {
  return std::clamp<std::uint64_t>((std::uint64_t{1} << 24) / std::max<std::uint64_t>(n_trees, 1),
                                   1024, 65536);
}

/// The leaves of the rows of `x` in every kept tree, chunk after chunk of
/// `rows_per_chunk` rows: `start(rows)` for a chunk, then `leaf(row, tree,
/// position)` for each of its rows (numbered in the chunk) and trees, then
/// `done(begin, end)`.
template <class Start, class Leaf, class Done>
void for_leaf_chunks(const Regression& m, const Table& x, std::uint64_t n_threads,
                     const qel::Watch* watch, Start&& start, Leaf&& leaf, Done&& done) {
  const std::uint64_t chunk = rows_per_chunk(m.forest.trees.len());
  for (std::uint64_t begin = 0; begin < x.nrow; begin += chunk) {
    const std::uint64_t end = std::min(x.nrow, begin + chunk);
    const Table part = row_slice(x, begin, end);
    start(end - begin);
    m.forest.leaves_into(prediction_frame(m, part), n_threads, leaf, watch);
    done(begin, end);
  }
}

/// `for_row_blocks` with a worker's `Sums`, its `rows` one per row of the
/// block, emptied.
template <class BlockFn>
void for_blocks(const LeafWeights& weights, std::uint64_t nrow, std::uint64_t threads,
                const qel::Watch* watch, BlockFn&& block) {
  for_row_blocks(
      nrow, 256, threads, watch, [&] { return weights.new_sums(); },
      [&](std::uint64_t begin, std::uint64_t end, LeafWeights::Sums& sums) {
        sums.rows.resize(end - begin);
        for (auto& entries : sums.rows) entries.clear();
        block(begin, end, sums);
      });
}

}  // namespace

TargetOrder TargetOrder::of(const std::vector<double>& targets) {
  qel::check(targets.size() <= std::numeric_limits<std::uint32_t>::max(),
             "training targets fit 32-bit row numbers");
  std::vector<std::uint32_t> order(targets.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
  std::sort(order.begin(), order.end(),
            [&](std::uint32_t a, std::uint32_t b) { return targets[a] < targets[b]; });
  TargetOrder out;
  out.rank.resize(targets.size());
  for (const std::uint32_t row : order) {
    if (out.levels.empty() || out.levels.back() != targets[row]) out.levels.push_back(targets[row]);
    out.rank[row] = static_cast<std::uint32_t>(out.levels.size() - 1);
  }
  return out;
}

bool RandomForest::keeps_leaf_values() const {
  const auto* m = std::get_if<Regression>(&model_);
  return m != nullptr && m->keeps_leaf_values();
}

namespace {

/// The quantiles `qs` of every row of `x` (checked), row after row.
std::vector<double> quantiles_of(const Regression& m, const Table& x, std::span<const double> qs,
                                 std::optional<std::uint64_t> threads, const qel::Watch* watch) {
  const auto& trees = m.forest.trees.items();
  const std::uint64_t n_trees = trees.size();
  const std::uint64_t nq = qs.size();
  std::vector<RegressionForest::TreeT::LeafNumbering> numbering;
  numbering.reserve(n_trees);
  for (const auto& tree : trees) numbering.emplace_back(tree);
  const LeafWeights weights(m);
  std::vector<double> out(x.nrow * nq);
  const std::uint64_t n_threads = prediction_threads(threads, x.nrow);
  std::vector<std::uint32_t> leaf;
  for_leaf_chunks(
      m, x, n_threads, watch, [&](std::uint64_t rows) { leaf.assign(rows * n_trees, 0); },
      [&](std::uint64_t row, std::size_t t, std::uint64_t at) {
        leaf[row * n_trees + t] = numbering[t](at);
      },
      [&](std::uint64_t begin, std::uint64_t end) {
        // Tree after tree over a block's rows, so that a tree's samples stay
        // in the cache while the block reads them.
        for_blocks(weights, end - begin, n_threads, watch,
                   [&](std::uint64_t b0, std::uint64_t b1, LeafWeights::Sums& sums) {
                     for (std::uint64_t t = 0; t < n_trees; ++t)
                       for (std::uint64_t r = b0; r < b1; ++r)
                         weights.collect(t, leaf[r * n_trees + t], sums.rows[r - b0]);
                     for (std::uint64_t r = b0; r < b1; ++r)
                       weights.quantiles(sums.rows[r - b0], sums, qs,
                                         out.data() + (begin + r) * nq);
                   });
      });
  return out;
}

}  // namespace

ExportedArray RandomForest::predict_quantiles(const Table& x, std::span<const double> qs,
                                              bool validate_input,
                                              std::optional<std::uint64_t> threads,
                                              const qel::Watch* watch) const {
  const Regression& m = quantile_model(model_, "predict_quantiles");
  check_quantiles(qs);
  check_prediction_input(x, validate_input);
  return export_fixed_size_list(export_f64(quantiles_of(m, x, qs, threads, watch)), qs.size());
}

namespace {

/// The quantiles `qs` (checked) of every training row from the trees that
/// left it out, row after row; `what` names the call in the refusal of a
/// forest that left no row out.
std::vector<double> oob_quantiles_of(const Regression& m, std::span<const double> qs,
                                     std::optional<std::uint64_t> threads, const qel::Watch* watch,
                                     const char* what) {
  const std::uint64_t nrow = m.meta.nrow;
  const std::uint64_t nq = qs.size();
  const auto& samples = m.forest.leaf_samples;
  if (std::all_of(samples.begin(), samples.end(), [](const auto& s) { return s.oob_rows.empty(); }))
    throw InvalidInput(
        std::string(what) +
        " needs rows that the trees leave out, and no tree left out a row "
        "(bootstrap=False draws every row once unless max_samples is below the number of rows)");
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
  for_blocks(weights, nrow, resolve_threads(threads), watch,
             [&](std::uint64_t b0, std::uint64_t b1, LeafWeights::Sums& sums) {
               for (std::uint64_t r = b0; r < b1; ++r) {
                 auto& entries = sums.rows[r - b0];
                 for (std::uint64_t k = start[r]; k < start[r + 1]; ++k)
                   weights.collect(pairs[k].first, pairs[k].second, entries);
                 weights.quantiles(entries, sums, qs, out.data() + r * nq);
               }
             });
  return out;
}

/// The quantile levels of an interval of `coverage`: the lower and upper
/// tails each hold half of what it leaves out.
std::array<double, 2> interval_levels(double coverage) {
  return {(1.0 - coverage) / 2.0, (1.0 + coverage) / 2.0};
}

/// The fewest scores n whose ceil((n + 1) * coverage)-th smallest exists.
std::uint64_t calibration_rows_needed(double coverage) {
  const double guess = std::min(std::floor(coverage / (1.0 - coverage)), 1e15);
  std::uint64_t n = guess > 3.0 ? static_cast<std::uint64_t>(guess) - 2 : 1;
  for (int i = 0;
       i < 64 && std::ceil(static_cast<double>(n + 1) * coverage) > static_cast<double>(n); ++i)
    ++n;
  return n;
}

}  // namespace

std::string shortest(double x) {
  char text[32];
  const auto [end, error] = std::to_chars(text, text + sizeof text, x);
  return error == std::errc() ? std::string(text, end) : std::string("?");
}

void check_coverage(double coverage) {
  if (coverage > 0.0 && coverage < 1.0) return;
  throw InvalidInput("coverage must lie strictly between 0 and 1, got " + shortest(coverage));
}

double conformal_quantile(std::vector<double>& scores, double coverage, const char* what) {
  const std::uint64_t n = scores.size();
  const double rank = std::ceil(static_cast<double>(n + 1) * coverage);
  if (n == 0 || rank > static_cast<double>(n)) {
    throw InvalidInput(std::string(what) + " at coverage " + shortest(coverage) +
                       " needs at least " + std::to_string(calibration_rows_needed(coverage)) +
                       " training rows left out by some tree to calibrate on, and this forest "
                       "has " +
                       std::to_string(n) + "; train on more rows or ask for less coverage");
  }
  const auto k = static_cast<std::size_t>(rank) - 1;
  std::nth_element(scores.begin(), scores.begin() + static_cast<std::ptrdiff_t>(k), scores.end());
  return scores[k];
}

ExportedArray RandomForest::oob_quantiles(std::span<const double> qs,
                                          std::optional<std::uint64_t> threads,
                                          const qel::Watch* watch) const {
  const Regression& m = quantile_model(model_, "oob_quantiles");
  check_quantiles(qs);
  return export_fixed_size_list(
      export_f64(oob_quantiles_of(m, qs, threads, watch, "oob_quantiles")), qs.size());
}

double RandomForest::interval_margin(double coverage, std::optional<std::uint64_t> threads,
                                     const qel::Watch* watch) const {
  if (const std::optional<double> known = derived_.margin(coverage)) return *known;
  const Regression& m = quantile_model(model_, "predict_interval");
  const std::array<double, 2> levels = interval_levels(coverage);
  const std::vector<double> oob = oob_quantiles_of(m, levels, threads, watch, "predict_interval");
  // Each row the trees left out scores how far its target lies outside its
  // out-of-bag interval (negative inside it).
  const std::vector<double>& y = m.training_targets;
  std::vector<double> scores;
  scores.reserve(y.size());
  for (std::size_t r = 0; r < y.size() && 2 * r + 1 < oob.size(); ++r) {
    const double lo = oob[2 * r];
    const double hi = oob[2 * r + 1];
    if (std::isnan(lo) || std::isnan(hi)) continue;  // every tree drew it
    scores.push_back(std::max(lo - y[r], y[r] - hi));
  }
  const double margin = conformal_quantile(scores, coverage, "predict_interval");
  derived_.keep_margin(coverage, margin);
  return margin;
}

ExportedArray RandomForest::predict_interval(const Table& x, double coverage, bool validate_input,
                                             std::optional<std::uint64_t> threads,
                                             const qel::Watch* watch) const {
  const Regression& m = quantile_model(model_, "predict_interval");
  check_coverage(coverage);
  check_prediction_input(x, validate_input);
  const double margin = interval_margin(coverage, threads, watch);
  std::vector<double> out = quantiles_of(m, x, interval_levels(coverage), threads, watch);
  for (std::size_t r = 0; 2 * r + 1 < out.size(); ++r) {
    out[2 * r] -= margin;
    out[2 * r + 1] += margin;
  }
  return export_fixed_size_list(export_f64(std::move(out)), 2);
}

namespace {

/// Every kept tree's draw count of every training row, row-major (row i's
/// counts at i * trees), from the leaf samples.
std::vector<std::uint32_t> draw_counts(const Regression& m) {
  const auto& samples = m.forest.leaf_samples;
  const std::uint64_t trees = samples.size();
  const std::uint64_t nrow = m.meta.nrow;
  std::vector<std::uint32_t> out(nrow * trees, 0);
  for (std::uint64_t b = 0; b < trees; ++b)
    for (std::uint64_t k = 0; k < samples[b].leaves(); ++k) {
      const qel::LeafSamples::Leaf leaf = samples[b].leaf(k);
      for (std::size_t j = 0; j < leaf.size(); ++j) {
        qel::check_index(leaf.row(j), nrow, "row of a tree's leaf samples");
        out[std::uint64_t{leaf.row(j)} * trees + b] = leaf.count(j);
      }
    }
  return out;
}

/// The Gram matrix (trees x trees) of the draw counts centred per row:
/// G[b][c] = sum over rows i of (N_bi - mean_i)(N_ci - mean_i). Rows go in
/// fixed blocks whose sums are added in block order: the same bits on any
/// thread count.
std::vector<double> centred_draws_gram(const Regression& m, std::uint64_t threads,
                                       const qel::Watch* watch) {
  const std::vector<std::uint32_t> draws = draw_counts(m);
  const std::uint64_t trees = m.forest.leaf_samples.size();
  const std::uint64_t nrow = m.meta.nrow;
  constexpr std::uint64_t kBlockRows = 2048;
  const std::uint64_t blocks = (nrow + kBlockRows - 1) / kBlockRows;
  std::vector<std::vector<double>> partial(blocks);
  for_row_blocks(
      nrow, kBlockRows, threads, watch, [&] { return std::vector<double>(trees); },
      [&](std::uint64_t begin, std::uint64_t end, std::vector<double>& centred) {
        std::vector<double> g(trees * trees, 0.0);
        for (std::uint64_t i = begin; i < end; ++i) {
          const std::uint32_t* n = draws.data() + i * trees;
          double sum = 0.0;
          for (std::uint64_t b = 0; b < trees; ++b) sum += n[b];
          const double mean = sum / static_cast<double>(trees);
          for (std::uint64_t b = 0; b < trees; ++b) centred[b] = n[b] - mean;
          for (std::uint64_t b = 0; b < trees; ++b) {
            const double cb = centred[b];
            double* row = g.data() + b * trees;
            for (std::uint64_t c = 0; c < trees; ++c) row[c] += cb * centred[c];
          }
        }
        partial[begin / kBlockRows] = std::move(g);
      });
  std::vector<double> gram(trees * trees, 0.0);
  for (const std::vector<double>& g : partial)
    for (std::size_t k = 0; k < g.size(); ++k) gram[k] += g[k];
  return gram;
}

/// The bias-corrected infinitesimal-jackknife variance of one row from its
/// trees' values `t` (one per tree, `d.size()` trees), the Gram matrix `g`
/// of the centred draws and the `n` training rows: d'Gd / B^2 less
/// n / B^2 times the sum of d_b^2, where d = t - mean t; `d` is scratch.
double jackknife_variance(const double* t, const double* g, double n, std::vector<double>& d) {
  const std::size_t trees = d.size();
  if (trees == 0) return std::numeric_limits<double>::quiet_NaN();
  double sum = 0.0;
  for (std::size_t b = 0; b < trees; ++b) sum += t[b];
  const double mean = sum / static_cast<double>(trees);
  double spread = 0.0;
  for (std::size_t b = 0; b < trees; ++b) {
    d[b] = t[b] - mean;
    spread += d[b] * d[b];
  }
  // The sum over training rows i of (sum_b C_ib d_b)^2 is d' G d.
  double form = 0.0;
  for (std::size_t b = 0; b < trees; ++b) {
    const double* row = g + b * trees;
    double inner = 0.0;
    for (std::size_t c = 0; c < trees; ++c) inner += row[c] * d[c];
    form += d[b] * inner;
  }
  const double b2 = static_cast<double>(trees) * static_cast<double>(trees);
  return form / b2 - n * spread / b2;
}

}  // namespace

ExportedArray RandomForest::draws() const {
  const Regression& m = quantile_model(model_, "draws");
  const std::uint64_t trees = m.forest.leaf_samples.size();
  const std::vector<std::uint32_t> counts = draw_counts(m);
  return export_fixed_size_list(
      export_u64(std::vector<std::uint64_t>(counts.begin(), counts.end())), trees);
}

ExportedArray RandomForest::predict_variance(const Table& x, bool validate_input,
                                             std::optional<std::uint64_t> threads,
                                             const qel::Watch* watch) const {
  const Regression& m = quantile_model(model_, "predict_variance");
  check_prediction_input(x, validate_input);
  const std::uint64_t trees = m.forest.leaf_samples.size();
  qel::check(trees == m.forest.trees.len(), "leaf samples of every kept tree");
  std::shared_ptr<const std::vector<double>> gram = derived_.draws_gram();
  if (!gram)
    gram = derived_.keep_draws_gram(std::make_shared<const std::vector<double>>(
        centred_draws_gram(m, resolve_threads(threads), watch)));
  std::vector<const std::uint64_t*> words;
  for (const auto& tree : m.forest.trees.items()) words.push_back(tree.words());
  const double n = static_cast<double>(m.meta.nrow);
  const double* g = gram->data();
  std::vector<double> out(x.nrow);
  const std::uint64_t n_threads = prediction_threads(threads, x.nrow);
  std::vector<double> values;  // every tree's value for every row of a chunk, row-major
  for_leaf_chunks(
      m, x, n_threads, watch, [&](std::uint64_t rows) { values.assign(rows * trees, 0.0); },
      [&](std::uint64_t row, std::size_t t, std::uint64_t leaf) {
        values[row * trees + t] = std::bit_cast<double>(words[t][leaf]);
      },
      [&](std::uint64_t begin, std::uint64_t end) {
        for_row_blocks(
            end - begin, 256, n_threads, watch, [&] { return std::vector<double>(trees); },
            [&](std::uint64_t b0, std::uint64_t b1, std::vector<double>& d) {
              for (std::uint64_t r = b0; r < b1; ++r)
                out[begin + r] = jackknife_variance(values.data() + r * trees, g, n, d);
            });
      });
  return export_f64(std::move(out));
}

}  // namespace trov_arrow
