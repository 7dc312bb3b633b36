#pragma once
// Pieces shared by the two accuracy-decrease aggregators.

#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "engine/error.hpp"
#include "engine/row_list.hpp"

namespace trov_arrow {

/// The tree's ordinary prediction of every OOB row, indexed by row number.
template <class T>
class Baselines {
 public:
  explicit Baselines(std::uint64_t n_rows) : slots_(n_rows) {}

  void set(const qel::RowList& rows, T leaf) {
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

/// What the two accuracy-decrease aggregators share: the decision, the
/// tree's baseline verdicts and the per-feature totals of one tree. An
/// aggregator adds its `ingest`, which fills `totals_`.
template <class Leaf, class Total>
class DecreaseTotals {
 public:
  DecreaseTotals(const std::vector<Leaf>& decision, const qel::RowList& oob, std::uint64_t n_rows)
      : decision_(&decision), baseline_(n_rows), n_oob_(oob.size()) {}

  std::vector<std::pair<std::uint64_t, double>> mda_iter() const {
    return per_tree_values(totals_, n_oob_);
  }

  template <class Votes>
  void add_baseline_vote(std::uint64_t row, Votes& votes) const {
    votes.add_vote(baseline_.at(row));
  }

  /// The tree's ordinary verdict for OOB row `row`.
  Leaf baseline_of(std::uint64_t row) const { return baseline_.at(row); }

 protected:
  const std::vector<Leaf>* decision_;
  Baselines<Leaf> baseline_;
  std::map<std::uint64_t, Total> totals_;
  std::uint64_t n_oob_;
};

}  // namespace trov_arrow
