#pragma once
// Rules every prediction call follows, whichever output it makes.

#include <cstdint>
#include <optional>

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

}  // namespace trov_arrow
