#include "model/growth.hpp"

namespace trov_arrow {

// Grows a regression forest with splits scored by squared error, through the shared `grow_forest`.
RegressionForest grow_regression(const GrowthPlan& plan, std::vector<double> targets) {
  return grow_forest<regression::SquaredError<>, RegressionForest>(
      plan, regression::SquaredError<>{}, std::move(targets));
}

}  // namespace trov_arrow
