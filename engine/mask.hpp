#pragma once
// Row lists (`Mask`) and the per-worker pool that recycles their buffers.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/error.hpp"
#include "engine/rng.hpp"

namespace qel {

/// Row indices in visiting order; a row may occur several times (a bag).
class Mask : public std::vector<std::uint64_t> {
 public:
  using std::vector<std::uint64_t>::vector;
  Mask() = default;
  Mask(std::vector<std::uint64_t> v) : std::vector<std::uint64_t>(std::move(v)) {}

  struct BagOob;

  /// The rows 0 .. n-1 in ascending order.
  static Mask new_all(std::uint64_t n) {
    Mask m(n);
    for (std::uint64_t i = 0; i < n; ++i) m[i] = i;
    return m;
  }

  /// Bootstrap bag of n rows (ascending, with repeats) and the rows never drawn.
  static BagOob new_bag_oob(std::uint64_t n, RfRng& rng);

  /// A shuffled copy (forward Fisher-Yates); this mask is unchanged.
  Mask permute(RfRng& rng) const {
    Mask out = *this;
    const std::uint64_t n = out.size();
    for (std::uint64_t i = 0; i + 1 < n; ++i) {
      const std::uint64_t j = i + rng.up_to(n - i);
      std::swap(out[i], out[j]);
    }
    return out;
  }

  /// Splits this mask and `other` in lockstep by the splitter's decisions.
  /// `splitter.route(f)` calls f(side, row) once per row, in order.
  template <class Splitter>
  void split_together_into(const Mask& other, const Splitter& splitter, Mask& true_self,
                           Mask& true_other, Mask& false_self, Mask& false_other) const {
    if (size() != other.size()) [[unlikely]]
      panic("assertion `left == right` failed\n  left: " + std::to_string(size()) +
            "\n right: " + std::to_string(other.size()));
    // Branch-free: each pair is written to both sides; only its side's count advances.
    const std::size_t n = size();
    true_self.resize(n);
    true_other.resize(n);
    false_self.resize(n);
    false_other.resize(n);
    std::size_t i = 0;
    std::size_t nt = 0;
    std::size_t nf = 0;
    splitter.route([&](bool side, std::uint64_t) {
      if (i >= n) return;
      true_self[nt] = false_self[nf] = (*this)[i];
      true_other[nt] = false_other[nf] = other[i];
      nt += side ? 1 : 0;
      nf += side ? 0 : 1;
      ++i;
    });
    true_self.resize(nt);
    true_other.resize(nt);
    false_self.resize(nf);
    false_other.resize(nf);
  }
};

struct Mask::BagOob {
  Mask bag;
  Mask oob;
};

inline Mask::BagOob Mask::new_bag_oob(std::uint64_t n, RfRng& rng) {
  Mask counts(n, 0);
  if (n == 1) {
    counts[0] = 1;
  } else if (n >= 2) {
    for (std::uint64_t i = 0; i < n; ++i) ++counts[rng.up_to(n)];
  }
  Mask bag;
  bag.reserve(n);
  std::uint64_t n_oob = 0;
  for (std::uint64_t row = 0; row < n; ++row) {
    const std::uint64_t c = counts[row];
    if (c == 0) {
      counts[n_oob++] = row;  // n_oob <= row: never overwrites an unread counter
    } else {
      bag.insert(bag.end(), c, row);
    }
  }
  counts.resize(n_oob);
  return {std::move(bag), std::move(counts)};
}

/// A stack of mask buffers kept for their capacity; one per worker thread.
class MaskCache {
 public:
  Mask take() {
    if (pool_.empty()) return Mask();
    Mask m = std::move(pool_.back());
    pool_.pop_back();
    m.clear();
    return m;
  }
  void release(Mask m) { pool_.push_back(std::move(m)); }

 private:
  std::vector<Mask> pool_;
};

}  // namespace qel
