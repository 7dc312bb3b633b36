#pragma once
// Row lists (`RowList`) and the per-worker pool that recycles their buffers.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/error.hpp"
#include "engine/rng.hpp"

namespace qel {

/// A node's rows as the frames read them: a view of a row list or of part of one.
using Rows = std::span<const std::uint64_t>;

/// The rows' weights of a training call, in the forms the draws use.
/// Rows of weight 0 are never drawn and never out of bag: the forest is the
/// one grown without them.
struct RowWeights {
  std::vector<double> weights;         // one per row: finite, >= 0, not all 0
  std::vector<std::uint64_t> support;  // the rows of positive weight, ascending
  /// Running sums of the support's weights; empty when they are all equal
  /// (the draws are then uniform over the support).
  std::vector<double> cumulative;
  /// Each support row's weight when every one is a whole number and they
  /// add up to at most `copies_limit` rows; empty otherwise (a tree without
  /// bootstrap then weighs its rows instead of repeating them).
  std::vector<std::uint32_t> copies;
  /// The weights added up, in row order.
  double total = 0.0;

  /// The forms of `w`, which the caller has checked.
  static RowWeights of(std::vector<double> w) {
    RowWeights out;
    out.weights = std::move(w);
    bool whole = true;
    double sum = 0.0;
    for (std::uint64_t r = 0; r < out.weights.size(); ++r) {
      const double x = out.weights[r];
      if (!(x > 0.0)) continue;
      out.support.push_back(r);
      sum += x;
      out.cumulative.push_back(sum);
      whole = whole && x == std::floor(x) && x <= 4294967295.0;
    }
    if (whole && sum <= static_cast<double>(copies_limit(out.support.size()))) {
      out.copies.reserve(out.support.size());
      for (const std::uint64_t r : out.support)
        out.copies.push_back(static_cast<std::uint32_t>(out.weights[r]));
    }
    bool equal = true;
    for (const std::uint64_t r : out.support)
      equal = equal && out.weights[r] == out.weights[out.support.front()];
    if (equal) out.cumulative.clear();
    out.total = sum;
    return out;
  }
  /// The most rows whole weights of `rows` rows of positive weight may add
  /// up to and still repeat their rows without bootstrap (a tree holds each
  /// row as often as its weight, 8 bytes a time, per worker): a few times
  /// the table, so that time and memory follow the table, not the weights.
  static constexpr std::uint64_t copies_limit(std::uint64_t rows) {
    constexpr std::uint64_t kCopiesPerRow = 8;
    constexpr std::uint64_t kCopiesAnyway = std::uint64_t{1} << 20;
    return std::max(kCopiesAnyway, rows < (kCopiesAnyway << 20) ? rows * kCopiesPerRow : rows);
  }
  /// The most the weights may add up to: a tree's weighted tallies, sums
  /// and entropy terms (w ln w) stay finite below it.
  static constexpr double kMaxTotal = 1e300;
  friend bool operator==(const RowWeights& a, const RowWeights& b) {
    return a.weights == b.weights;
  }
};

/// Row indices in visiting order; a row may occur several times (a bag).
class RowList : public std::vector<std::uint64_t> {
 public:
  using std::vector<std::uint64_t>::vector;
  RowList() = default;
  RowList(std::vector<std::uint64_t> v) : std::vector<std::uint64_t>(std::move(v)) {}

  struct BagOob;

  /// The rows 0 .. n-1 in ascending order.
  static RowList new_all(std::uint64_t n) {
    RowList m(n);
    for (std::uint64_t i = 0; i < n; ++i) m[i] = i;
    return m;
  }

  /// Bootstrap bag of n rows (ascending, with repeats) and the rows never drawn.
  static BagOob new_bag_oob(std::uint64_t n, RfRng& rng);
  /// The same draw into `bag` and `oob`, reusing their buffers.
  static void draw_bag_oob(std::uint64_t n, RfRng& rng, RowList& bag, RowList& oob);
  /// `draws` rows of 0 .. n-1 into `bag` (in row order), with replacement
  /// or without, and the rows never drawn into `oob`. With replacement and
  /// `draws` == n this is `draw_bag_oob`, draw for draw.
  /// With `fill_bag` false the draws are the same but `bag` is left empty
  /// (only the out-of-bag rows are wanted).
  static void draw_sample(std::uint64_t n, std::uint64_t draws, bool replace, RfRng& rng,
                          RowList& bag, RowList& oob, bool fill_bag = true);

  /// `draw_sample` over weighted rows: with replacement, `draws` (0: one
  /// per row of positive weight) draws of a row with probability in
  /// proportion to its weight; without, `draws` rows of positive weight
  /// drawn as `draw_sample` draws them, each entering the bag as often as
  /// its whole weight (`weights.copies`), or once when the weights are not
  /// all whole (the tree then weighs its rows itself). The rows of
  /// positive weight never drawn go to `oob`. With every weight 1 this is
  /// `draw_sample`, draw for draw.
  static void draw_weighted(const RowWeights& weights, std::uint64_t draws, bool replace,
                            RfRng& rng, RowList& bag, RowList& oob, bool fill_bag = true);

  /// A shuffled copy (forward Fisher-Yates); this mask is unchanged.
  RowList permute(RfRng& rng) const {
    RowList out = *this;
    const std::uint64_t n = out.size();
    for (std::uint64_t i = 0; i + 1 < n; ++i) {
      const std::uint64_t j = i + rng.up_to(n - i);
      std::swap(out[i], out[j]);
    }
    return out;
  }

  /// Splits this mask by the splitter's decisions into `true_rows` and
  /// `false_rows`, keeping the order on both sides. `splitter.route(f)`
  /// calls f(side, row) once per row of this mask, in order.
  template <class Splitter>
  void split_into(const Splitter& splitter, RowList& true_rows, RowList& false_rows) const {
    split_parallel<1>(splitter, {this}, {&true_rows}, {&false_rows});
  }

  /// Splits this mask and `other` in lockstep by the splitter's decisions.
  template <class Splitter>
  void split_together_into(const RowList& other, const Splitter& splitter, RowList& true_self,
                           RowList& true_other, RowList& false_self, RowList& false_other) const {
    if (size() != other.size()) [[unlikely]]
      panic("assertion `left == right` failed\n  left: " + std::to_string(size()) +
            "\n right: " + std::to_string(other.size()));
    split_parallel<2>(splitter, {this, &other}, {&true_self, &true_other},
                      {&false_self, &false_other});
  }

 private:
  /// `draws` draws among `m` items into `counts` (one count per item):
  /// uniform with replacement; without, the first `draws` places of a
  /// forward Fisher-Yates shuffle (every item once when `draws` >= m).
  static void count_uniform_draws(std::uint64_t m, std::uint64_t draws, bool replace, RfRng& rng,
                                  RowList& counts);
  /// Turns draw counts per item into the bag (row_of(k), copies_of(k, count)
  /// times, in item order) and, in `counts` itself, the rows of the items
  /// never drawn.
  template <class RowOf, class CopiesOf>
  static void split_counts(RowList& counts, RowOf row_of, CopiesOf copies_of, bool fill_bag,
                           RowList& bag);

  // Splits K equally long lists by one routing. Branch-free: each entry is
  // written to both sides and only the count of its side advances.
  template <std::size_t K, class Splitter>
  static void split_parallel(const Splitter& splitter, std::array<const RowList*, K> from,
                             std::array<RowList*, K> to_true, std::array<RowList*, K> to_false) {
    const std::size_t n = from[0]->size();
    std::array<const std::uint64_t*, K> in;
    std::array<std::uint64_t*, K> t;
    std::array<std::uint64_t*, K> f;
    for (std::size_t k = 0; k < K; ++k) {
      to_true[k]->resize(n);
      to_false[k]->resize(n);
      in[k] = from[k]->data();
      t[k] = to_true[k]->data();
      f[k] = to_false[k]->data();
    }
    std::size_t i = 0;
    std::size_t nt = 0;
    std::size_t nf = 0;
    splitter.route([&](bool side, std::uint64_t) {
      if (i >= n) return;
      for (std::size_t k = 0; k < K; ++k) t[k][nt] = f[k][nf] = in[k][i];
      nt += side ? 1 : 0;
      nf += side ? 0 : 1;
      ++i;
    });
    for (std::size_t k = 0; k < K; ++k) {
      to_true[k]->resize(nt);
      to_false[k]->resize(nf);
    }
  }
};

struct RowList::BagOob {
  RowList bag;
  RowList oob;
};

inline RowList::BagOob RowList::new_bag_oob(std::uint64_t n, RfRng& rng) {
  BagOob out;
  draw_bag_oob(n, rng, out.bag, out.oob);
  return out;
}

inline void RowList::draw_bag_oob(std::uint64_t n, RfRng& rng, RowList& bag, RowList& oob) {
  draw_sample(n, n, true, rng, bag, oob);
}

inline void RowList::count_uniform_draws(std::uint64_t m, std::uint64_t draws, bool replace,
                                         RfRng& rng, RowList& counts) {
  counts.assign(m, 0);
  if (m == 0) return;
  if (replace) {
    const DrawBelow below(m);
    for (std::uint64_t i = 0; i < draws; ++i) ++counts[rng.up_to(below)];  // m = 1 draws nothing
  } else if (draws >= m) {
    counts.assign(m, 1);  // every item once: nothing to draw
  } else {
    // The first `draws` places of a forward Fisher-Yates shuffle.
    RowList order = RowList::new_all(m);
    for (std::uint64_t i = 0; i < draws; ++i) {
      const std::uint64_t j = i + rng.up_to(m - i);
      std::swap(order[i], order[j]);
      counts[order[i]] = 1;
    }
  }
}

template <class RowOf, class CopiesOf>
void RowList::split_counts(RowList& counts, RowOf row_of, CopiesOf copies_of, bool fill_bag,
                           RowList& bag) {
  bag.clear();
  std::uint64_t n_oob = 0;
  for (std::uint64_t k = 0; k < counts.size(); ++k) {
    const std::uint64_t c = counts[k];
    if (c == 0) {
      counts[n_oob++] = row_of(k);  // n_oob <= k: never overwrites an unread counter
    } else if (fill_bag) {
      bag.insert(bag.end(), copies_of(k, c), row_of(k));
    }
  }
  counts.resize(n_oob);
}

inline void RowList::draw_sample(std::uint64_t n, std::uint64_t draws, bool replace, RfRng& rng,
                                 RowList& bag, RowList& oob, bool fill_bag) {
  // The draw counts per row in `oob`, which then keeps the undrawn rows.
  count_uniform_draws(n, draws, replace, rng, oob);
  if (fill_bag) bag.reserve(replace ? draws : std::min(draws, n));
  split_counts(
      oob, [](std::uint64_t k) { return k; }, [](std::uint64_t, std::uint64_t c) { return c; },
      fill_bag, bag);
}

inline void RowList::draw_weighted(const RowWeights& weights, std::uint64_t draws, bool replace,
                                   RfRng& rng, RowList& bag, RowList& oob, bool fill_bag) {
  const std::vector<std::uint64_t>& support = weights.support;
  const std::uint64_t m = support.size();
  check(m > 0, "a row of positive weight");
  // The draw counts per support row in `oob`, which then keeps the undrawn rows.
  RowList& counts = oob;
  const std::uint64_t d = draws == 0 ? m : draws;
  const std::vector<double>& cum = weights.cumulative;
  if (replace && !cum.empty()) {
    counts.assign(m, 0);
    const double total = cum.back();
    for (std::uint64_t i = 0; i < d; ++i) {
      // A uniform double in [0, 1) from 53 random bits.
      const double hi = static_cast<double>(rng.next_u32() >> 5);
      const double lo = static_cast<double>(rng.next_u32() >> 6);
      const double u = (hi * 67108864.0 + lo) * (1.0 / 9007199254740992.0);
      // The first row whose running sum passes u * total; rounding may
      // carry the product to the total itself, which is the last row's.
      const auto k = static_cast<std::uint64_t>(
          std::upper_bound(cum.begin(), cum.end(), u * total) - cum.begin());
      ++counts[std::min(k, m - 1)];
    }
  } else {
    // Equal weights draw uniformly over the rows that have one.
    count_uniform_draws(m, d, replace, rng, counts);
  }
  split_counts(
      counts, [&](std::uint64_t k) { return support[k]; },
      [&](std::uint64_t k, std::uint64_t c) {
        return replace || weights.copies.empty() ? c : std::uint64_t{weights.copies[k]};
      },
      fill_bag, bag);
}

/// Reorders a node's rows by the splitter's decisions: its true rows first,
/// then its false rows, each side in the order it had, so each side is a
/// part of the same buffer. Returns the number of true rows. `spill` holds
/// the false rows meanwhile (a worker's buffer, grown as needed and reused).
/// The splitter routes these very rows in order; a row is only ever written
/// at or before the position it was read from, so no row still to be routed
/// is overwritten.
template <class Splitter>
std::size_t partition_rows(std::span<std::uint64_t> rows, const Splitter& splitter,
                           std::vector<std::uint64_t>& spill) {
  const std::size_t n = rows.size();
  if (spill.size() < n) spill.resize(n);
  std::uint64_t* const first = rows.data();
  std::uint64_t* const aside = spill.data();
  std::size_t i = 0;
  std::size_t nt = 0;
  std::size_t nf = 0;
  // Branch-free: each row is written to both places and only its side's
  // count advances.
  splitter.route([&](bool side, std::uint64_t row) {
    if (i >= n) return;
    first[nt] = aside[nf] = row;
    nt += side ? 1 : 0;
    nf += side ? 0 : 1;
    ++i;
  });
  std::copy(aside, aside + nf, first + nt);
  return nt;
}

/// A stack of mask buffers kept for their capacity; one per worker thread.
class RowListPool {
 public:
  RowList take() {
    if (pool_.empty()) return RowList();
    RowList m = std::move(pool_.back());
    pool_.pop_back();
    m.clear();
    return m;
  }
  void release(RowList m) { pool_.push_back(std::move(m)); }

 private:
  std::vector<RowList> pool_;
};

}  // namespace qel
