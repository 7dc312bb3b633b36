// Soft predictions of classification forests that kept their leaves' class
// shares: each tree answers with the class shares of the leaf a row
// reaches, and the forest with their mean.

#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "model/prediction_rules.hpp"
#include "model/random_forest.hpp"

namespace trov_arrow {
namespace {

/// The classification model behind `what`, which must keep leaf shares.
const Classification& sharing_model(const std::variant<Classification, Regression>& model,
                                    const char* what) {
  const auto* m = std::get_if<Classification>(&model);
  if (m == nullptr)
    throw InvalidInput(std::string(what) +
                       " needs a classification forest; a regression forest has no classes");
  if (!m->keeps_leaf_shares())
    throw InvalidInput(std::string(what) +
                       " needs the class shares of every leaf: train with leaf_class_shares=True");
  return *m;
}

/// The mean over the kept trees of the class shares of the leaf every row
/// of `x` reaches, row-major (row r's at r * classes).
std::vector<double> mean_shares(const Classification& m, const Table& x,
                                std::optional<std::uint64_t> threads, const qel::Watch* watch) {
  const auto& forest = m.forest;
  const std::uint64_t width = m.decision_levels.size();
  const std::uint64_t n_trees = forest.trees.len();
  qel::check(forest.leaf_shares.size() == n_trees, "leaf shares of every tree");
  using Numbering = ClassificationForest::TreeT::LeafNumbering;
  std::vector<Numbering> numbers;
  numbers.reserve(n_trees);
  for (const auto& tree : forest.trees.items()) numbers.emplace_back(tree);
  // Every row meets its trees in tree order, on any thread count: its
  // sums are the same bits.
  std::vector<double> out(x.nrow * width, 0.0);
  const auto sink = [&](std::uint64_t row, std::size_t t, std::uint64_t leaf) {
    ClassificationForest::add_shares(out, row, forest.leaf_shares[t], numbers[t](leaf));
  };
  forest.leaves_into(prediction_frame(m, x), prediction_threads(threads, x.nrow), sink, watch);
  const double trees = static_cast<double>(n_trees);
  if (n_trees > 0)
    for (double& v : out) v /= trees;
  return out;
}

/// The same for every training row from the trees that left it out (NaN
/// for a row every tree drew).
std::vector<double> oob_mean_shares(const Classification& m) {
  const auto& forest = m.forest;
  if (!forest.oob_votes || !forest.oob_shares) qel::panic("OOB was not calculated for the forest");
  const std::uint64_t width = m.decision_levels.size();
  const auto& votes = *forest.oob_votes;
  const auto& sums = *forest.oob_shares;
  qel::check(sums.size() == votes.size() * width, "out-of-bag shares of every row");
  std::vector<double> out(sums.size(), std::numeric_limits<double>::quiet_NaN());
  for (std::size_t r = 0; r < votes.size(); ++r) {
    std::uint64_t trees = 0;
    for (const std::uint64_t c : votes[r].counts) trees += c;
    if (trees == 0) continue;  // no tree left the row out
    for (std::uint64_t c = 0; c < width; ++c)
      out[r * width + c] = sums[r * width + c] / static_cast<double>(trees);
  }
  return out;
}

/// Where class `c` stands among `shares` (one per class): the shares of
/// the classes ahead of it (a higher share, or the same share and a lower
/// class), added in class order.
double mass_ahead(std::span<const double> shares, std::size_t c) {
  double mass = 0.0;
  for (std::size_t k = 0; k < shares.size(); ++k)
    if (shares[k] > shares[c] || (shares[k] == shares[c] && k < c)) mass += shares[k];
  return mass;
}

/// The mass of class `c` and the classes ahead of it; the whole (1) when
/// it differs from the whole by rounding only, so that a set of every
/// class compares alike in every row.
double mass_through(std::span<const double> shares, std::size_t c) {
  const double mass = mass_ahead(shares, c) + shares[c];
  return mass > 1.0 - 1e-12 ? 1.0 : mass;
}

}  // namespace

ExportedArray RandomForest::predict_shares(const Table& x, bool validate_input,
                                           std::optional<std::uint64_t> threads,
                                           const qel::Watch* watch) const {
  check_prediction_input(x, validate_input);
  const Classification& m = sharing_model(model_, "predict_shares");
  return export_fixed_size_list(export_f64(mean_shares(m, x, threads, watch)),
                                m.decision_levels.size());
}

ExportedArray RandomForest::oob_shares() const {
  const Classification& m = sharing_model(model_, "oob_shares");
  return export_fixed_size_list(export_f64(oob_mean_shares(m)), m.decision_levels.size());
}

double RandomForest::set_threshold(double coverage) const {
  if (const std::optional<double> known = derived_.margin(coverage)) return *known;
  const Classification& m = sharing_model(model_, "predict_set");
  if (!m.forest.oob_shares || m.training_classes.empty())
    throw InvalidInput(
        "predict_set calibrates on the out-of-bag class shares of the training rows: train with "
        "oob=True and leaf_class_shares=True");
  const std::vector<double> oob = oob_mean_shares(m);
  const std::size_t width = m.decision_levels.size();
  // Each row some tree left out scores the mass of the classes up to its
  // own, in the order its out-of-bag shares rank them.
  std::vector<double> scores;
  for (std::size_t r = 0; r < m.training_classes.size() && (r + 1) * width <= oob.size(); ++r) {
    const std::span<const double> shares(oob.data() + r * width, width);
    if (std::isnan(shares[0])) continue;  // every tree drew it
    const std::uint32_t c = m.training_classes[r];
    qel::check_index(c, width, "class of a training row");
    scores.push_back(mass_through(shares, c));
  }
  const double threshold = conformal_quantile(scores, coverage, "predict_set");
  derived_.keep_margin(coverage, threshold);
  return threshold;
}

ExportedArray RandomForest::predict_set(const Table& x, double coverage, bool validate_input,
                                        std::optional<std::uint64_t> threads,
                                        const qel::Watch* watch) const {
  const Classification& m = sharing_model(model_, "predict_set");
  check_coverage(coverage);
  check_prediction_input(x, validate_input);
  const double threshold = set_threshold(coverage);
  const std::vector<double> shares = mean_shares(m, x, threads, watch);
  const std::size_t width = m.decision_levels.size();
  // A class is in a row's set when with the classes ahead of it its mass
  // reaches no further than the threshold: a row's class is in exactly
  // when its score would be at most the threshold, which a training row's
  // is with the asked coverage (a set may be empty where the top class
  // alone goes past it).
  std::vector<bool> out(shares.size(), false);
  for (std::size_t r = 0; (r + 1) * width <= shares.size(); ++r) {
    const std::span<const double> row(shares.data() + r * width, width);
    for (std::size_t c = 0; c < width; ++c) {
      out[r * width + c] = mass_through(row, c) <= threshold;
    }
  }
  return export_fixed_size_list(export_bool(out), width);
}

}  // namespace trov_arrow
