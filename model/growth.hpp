#pragma once
// Growing a training call's forest over one statistic: the frame its rows
// call for (counted once, weighed, or counted as distinct rows), ranked,
// then grown on the call's threads. Each statistic's growth is compiled
// in a unit of its own (growth_*.cpp), so that they build side by side.

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "engine/cancel.hpp"
#include "engine/forest/forest.hpp"
#include "model/classification/frame.hpp"
#include "model/regression/frame.hpp"
#include "model/table.hpp"

namespace trov_arrow {

/// What growth needs of a training call, whatever the statistic.
struct GrowthPlan {
  const Table& table;
  qel::TrainParams train;
  GrowthLimits limits;
  MissingValues missing = MissingValues::Refused;
  /// Rows count by their weights (`train.sampling.weights`) in the split
  /// search and the leaves.
  bool weighs_rows = false;
  /// Rows drawn more than once count once in the size rules.
  bool counts_distinct = false;
  const qel::Watch* watch = nullptr;
};

/// The forest of `statistic` over `labels`, one per row of the plan's table.
template <class Statistic, class Forest, class Labels>
Forest grow_forest(const GrowthPlan& plan, Statistic statistic, Labels labels) {
  const auto grow_frame = [&](auto frame) {
    frame.set_growth_limits(plan.limits);
    frame.rank_columns(plan.train.threads, plan.watch);
    return qel::Forest<decltype(frame)>::new_parallel(frame, plan.train, plan.watch);
  };
  if (plan.weighs_rows) {
    auto weighed = statistic.template over<WeighedRows>();
    return grow_frame(Frame<decltype(weighed)>(plan.table, std::move(labels),
                                               plan.train.sampling.weights->weights, weighed,
                                               plan.missing));
  }
  if (plan.counts_distinct) {
    auto distinct = statistic.template over<DistinctRows>();
    return grow_frame(
        Frame<decltype(distinct)>(plan.table, std::move(labels), distinct, plan.missing));
  }
  return grow_frame(
      Frame<Statistic>(plan.table, std::move(labels), std::move(statistic), plan.missing));
}

using ClassificationForest = qel::Forest<classification::DataFrame>;
using RegressionForest = qel::Forest<regression::DataFrame>;

ClassificationForest grow_gini(const GrowthPlan& plan, std::uint64_t n_classes,
                               std::vector<std::uint64_t> classes);
ClassificationForest grow_entropy(const GrowthPlan& plan, std::uint64_t n_classes,
                                  std::vector<std::uint64_t> classes);
RegressionForest grow_regression(const GrowthPlan& plan, std::vector<double> targets);

}  // namespace trov_arrow
