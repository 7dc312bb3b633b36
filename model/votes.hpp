#pragma once
// Per-row vote accumulators: class counts, or a sum of values with a count.

#include <cstdint>
#include <limits>
#include <vector>

#include "engine/error.hpp"
#include "engine/rng.hpp"

namespace trov_arrow {
namespace classification {

/// The class with the most votes among `n` counts (or weights); ties broken
/// by reservoir draws from `rng`.
template <class Count>
std::uint64_t majority_of(const Count* counts, std::uint64_t n, qel::RfRng& rng) {
  if (n == 0) qel::panic("called `Option::unwrap()` on a `None` value");
  std::uint64_t best = 0;
  std::uint64_t ties = 1;
  for (std::uint64_t c = 1; c < n; ++c) {
    if (counts[c] > counts[best]) {
      best = c;
      ties = 1;
    } else if (counts[c] == counts[best]) {
      ties += 1;
      if (rng.up_to(ties) == 0) best = c;
    }
  }
  return best;
}

/// One count per class.
struct Votes {
  std::vector<std::uint64_t> counts;

  Votes() = default;
  explicit Votes(std::uint64_t n_classes) : counts(n_classes, 0) {}
  explicit Votes(std::vector<std::uint64_t> c) : counts(std::move(c)) {}

  void add_vote(std::uint64_t cls) {
    qel::check_index(cls, counts.size(), "class of a vote");
    counts[cls] += 1;
  }

  void merge(const Votes& other) {
    const std::size_t n = counts.size() < other.counts.size() ? counts.size() : other.counts.size();
    for (std::size_t c = 0; c < n; ++c) counts[c] += other.counts[c];
  }

  /// The class with the most votes; ties broken by reservoir draws.
  std::uint64_t majority(qel::RfRng& rng) const {
    return majority_of(counts.data(), counts.size(), rng);
  }

  friend bool operator==(const Votes&, const Votes&) = default;
};

}  // namespace classification

namespace regression {

struct Votes {
  double sum = 0.0;
  std::uint64_t count = 0;

  void add_vote(double value) {
    sum += value;
    count += 1;
  }
  void merge(const Votes& other) {
    sum += other.sum;
    count += other.count;
  }
  double mean() const {
    if (count == 0) return std::numeric_limits<double>::quiet_NaN();
    return sum / static_cast<double>(count);
  }
  friend bool operator==(const Votes&, const Votes&) = default;
};

}  // namespace regression
}  // namespace trov_arrow
