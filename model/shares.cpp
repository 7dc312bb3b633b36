// Soft predictions of classification forests that kept their leaves' class
// shares: each tree answers with the class shares of the leaf a row
// reaches, and the forest with their mean.

#include <cmath>
#include <limits>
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

}  // namespace

ExportedArray RandomForest::predict_shares(const Table& x, bool validate_input,
                                           std::optional<std::uint64_t> threads,
                                           const qel::Watch* watch) const {
  check_prediction_input(x, validate_input);
  const Classification& m = sharing_model(model_, "predict_shares");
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
  return export_fixed_size_list(export_f64(std::move(out)), width);
}

ExportedArray RandomForest::oob_shares() const {
  const Classification& m = sharing_model(model_, "oob_shares");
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
  return export_fixed_size_list(export_f64(std::move(out)), width);
}

}  // namespace trov_arrow
