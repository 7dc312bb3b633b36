/*
 * Grows a classification forest whose split search scores each node's class counts by entropy,
 * through the shared `grow_forest`.
 */
#include "model/growth.hpp"

namespace trov_arrow {

ClassificationForest grow_entropy(const GrowthPlan& plan, std::uint64_t n_classes,
                                  std::vector<std::uint64_t> classes) {
  return grow_forest<classification::ClassCounts<classification::EntropyScore>,
                     ClassificationForest>(
      plan, classification::ClassCounts<classification::EntropyScore>(n_classes),
      std::move(classes));
}

}  // namespace trov_arrow
