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

/// Writes quantile `qs[j]` of `sample` (weights > 0, values not NaN) to
/// `out[j]`; NaN for an empty sample. Reorders `sample`; its order in, and
/// hence the result, does not depend on how the entries were gathered.
inline void weighted_quantiles(std::vector<WeightedValue>& sample, std::span<const double> qs,
                               double* out) {
  if (sample.empty()) {
    for (std::size_t j = 0; j < qs.size(); ++j) out[j] = std::numeric_limits<double>::quiet_NaN();
    return;
  }
  std::sort(sample.begin(), sample.end());
  // Merge equal values in place (their weights added in ascending order).
  std::size_t m = 0;
  double total = 0.0;
  for (std::size_t i = 0; i < sample.size(); ++i) {
    if (m > 0 && sample[m - 1].value == sample[i].value) {
      sample[m - 1].weight += sample[i].weight;
    } else {
      sample[m++] = sample[i];
    }
  }
  sample.resize(m);
  for (const WeightedValue& s : sample) total += s.weight;
  // Positions, in the weights' own scale: q is compared as q * total.
  thread_local std::vector<double> middle;
  middle.resize(m);
  double below = 0.0;
  for (std::size_t k = 0; k < m; ++k) {
    middle[k] = below + sample[k].weight / 2;
    below += sample[k].weight;
  }
  for (std::size_t j = 0; j < qs.size(); ++j) {
    const double at = qs[j] * total;
    if (at <= middle.front()) {
      out[j] = sample.front().value;
      continue;
    }
    if (at >= middle.back()) {
      out[j] = sample.back().value;
      continue;
    }
    // The first position above `at`; the one before it is at or below.
    const std::size_t k = static_cast<std::size_t>(
        std::upper_bound(middle.begin(), middle.end(), at) - middle.begin());
    const double lo = middle[k - 1];
    const double hi = middle[k];
    const double t = (at - lo) / (hi - lo);
    out[j] = sample[k - 1].value + t * (sample[k].value - sample[k - 1].value);
  }
}

}  // namespace qel
