#pragma once
// Quantiles of a weighted sample, as quantile regression forests read them.
//
// The rule: equal values are one value holding their summed weight; with the
// values in ascending order and the weights scaled to add up to 1, value k
// stands at the middle of its weight, p_k = (W_{k-1} + W_k) / 2, where W_k
// is the weight of the first k values. Quantile q is interpolated linearly
// between the two values whose positions enclose it; below the first
// position it is the smallest value, above the last the largest. So
// quantile 0 is the smallest value and 1 the largest, and with equal
// weights this is numpy's method "hazen".

#include <algorithm>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

namespace qel {

struct WeightedValue {
  double value;
  double weight;
  friend bool operator<(const WeightedValue& a, const WeightedValue& b) {
    return a.value < b.value || (a.value == b.value && a.weight < b.weight);
  }
};

/// Writes quantile `qs[j]` of the distinct `values` (ascending) with their
/// `weights` (> 0) to `out[j]`; NaN when there are no values.
inline void quantiles_of_sorted(std::span<const double> values, std::span<const double> weights,
                                std::span<const double> qs, double* out) {
  const std::size_t m = values.size();
  if (m == 0) {
    for (std::size_t j = 0; j < qs.size(); ++j) out[j] = std::numeric_limits<double>::quiet_NaN();
    return;
  }
  // Positions in the weights' own scale: q is compared as q * total.
  thread_local std::vector<double> middle;
  middle.resize(m);
  double below = 0.0;
  for (std::size_t k = 0; k < m; ++k) {
    middle[k] = below + weights[k] / 2;
    below += weights[k];
  }
  const double total = below;
  for (std::size_t j = 0; j < qs.size(); ++j) {
    const double at = qs[j] * total;
    if (at <= middle.front()) {
      out[j] = values.front();
      continue;
    }
    if (at >= middle.back()) {
      out[j] = values.back();
      continue;
    }
    // The first position above `at`; the one before it is at or below.
    const std::size_t k = static_cast<std::size_t>(
        std::upper_bound(middle.begin(), middle.end(), at) - middle.begin());
    const double lo = middle[k - 1];
    const double hi = middle[k];
    const double t = (at - lo) / (hi - lo);
    out[j] = values[k - 1] + t * (values[k] - values[k - 1]);
  }
}

/// Writes quantile `qs[j]` of `sample` (weights > 0, values not NaN) to
/// `out[j]`; NaN for an empty sample. Reorders `sample`; its order in, and
/// hence the result, does not depend on how the entries were gathered.
inline void weighted_quantiles(std::vector<WeightedValue>& sample, std::span<const double> qs,
                               double* out) {
  std::sort(sample.begin(), sample.end());
  thread_local std::vector<double> values;
  thread_local std::vector<double> weights;
  values.clear();
  weights.clear();
  for (const WeightedValue& s : sample) {
    if (!values.empty() && values.back() == s.value) {
      weights.back() += s.weight;  // equal values, their weights in ascending order
    } else {
      values.push_back(s.value);
      weights.push_back(s.weight);
    }
  }
  quantiles_of_sorted(values, weights, qs, out);
}

}  // namespace qel
