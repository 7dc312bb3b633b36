#pragma once
// Pieces shared by the two accuracy-decrease aggregators.

#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "engine/error.hpp"
#include "engine/mask.hpp"

namespace trov_arrow {

/// The tree's ordinary prediction of every OOB row, indexed by row number.
template <class T>
class Baselines {
 public:
  explicit Baselines(std::uint64_t n_rows) : slots_(n_rows) {}

  void set(const qel::Mask& rows, T leaf) {
    for (const std::uint64_t r : rows) {
      qel::check_index(r, slots_.size(), "row of the baseline");
      slots_[r] = leaf;
    }
  }

  T at(std::uint64_t r) const {
    qel::check_index(r, slots_.size(), "row of the baseline");
    if (!slots_[r]) qel::panic("called `Option::unwrap()` on a `None` value");
    return *slots_[r];
  }

 private:
  std::vector<std::optional<T>> slots_;
};

/// (feature, total / n_oob) for every feature with a total.
template <class Total>
std::vector<std::pair<std::uint64_t, double>> per_tree_values(
    const std::map<std::uint64_t, Total>& totals, std::uint64_t n_oob) {
  std::vector<std::pair<std::uint64_t, double>> out;
  out.reserve(totals.size());
  for (const auto& [feature, total] : totals)
    out.emplace_back(feature, static_cast<double>(total) / static_cast<double>(n_oob));
  return out;
}

}  // namespace trov_arrow
