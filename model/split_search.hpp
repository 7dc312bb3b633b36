#pragma once
// Pieces shared by the classification and regression split scans.

#include <algorithm>
#include <bit>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "engine/error.hpp"
#include "engine/forest/scoped_threads.hpp"
#include "engine/rfinput.hpp"
#include "engine/row_list.hpp"
#include "model/routing.hpp"

namespace trov_arrow::impurity {

/// The largest number of levels split by level subsets.
inline constexpr std::uint64_t kMaxSubsetLevels = 10;

/// Two quotients, `a0 / b0` and `a1 / b1`.
struct Quotients {
  double first;
  double second;
};

/// `a0 / b0` and `a1 / b1`, each exactly what its own division gives, in
/// one two-lane division where the processor has one. Scoring a boundary
/// takes two divisions per class, and with many classes the divider is
/// what a scan waits for; a two-lane division takes about as long as one.
inline Quotients divide_pair(double a0, double b0, double a1, double b1) {
#if defined(__SSE2__)
  const __m128d q = _mm_div_pd(_mm_set_pd(a1, a0), _mm_set_pd(b1, b0));
  return {_mm_cvtsd_f64(q), _mm_cvtsd_f64(_mm_unpackhi_pd(q, q))};
#else
  return {a0 / b0, a1 / b1};
#endif
}

/// Floor of the exact midpoint of a <= b, without overflow.
template <class T>
T integer_midpoint(T a, T b) {
  static_assert(std::is_integral_v<T>);
  if constexpr (sizeof(T) == 8) {
    return static_cast<T>((a & b) + ((a ^ b) >> 1));  // >> is arithmetic for signed T
  } else {
    using Wide = std::conditional_t<std::is_signed_v<T>, std::int64_t, std::uint64_t>;
    return static_cast<T>((static_cast<Wide>(a) + static_cast<Wide>(b)) >> 1);
  }
}

/// The float threshold between neighbours a < b: their midpoint, the sum
/// formed in the column's own precision. When rounding puts the midpoint
/// outside [a, b) (an infinite neighbour, an overflowing sum, adjacent
/// doubles), the smaller neighbour is used, so exactly the larger values go
/// to the true side.
template <class T>
double float_threshold(T a, T b) {
  const T sum = a + b;
  const double t = static_cast<double>(sum) * 0.5;
  const double da = static_cast<double>(a);
  const double db = static_cast<double>(b);
  if (da <= t && t < db) return t;
  return da;
}

/// Pivot of an integer threshold for column value type T.
template <class T>
DfPivot integer_pivot(T threshold) {
  if constexpr (std::is_signed_v<T>) {
    return DfPivot::signed_(static_cast<std::int64_t>(threshold));
  } else {
    return DfPivot::unsigned_(static_cast<std::uint64_t>(threshold));
  }
}

/// The pivot between neighbouring values a < b of a column of value type T:
/// a float threshold or an integer midpoint, which sends a and everything
/// below to the false side and b and everything above to the true side.
template <class T>
DfPivot pivot_between(T a, T b) {
  if constexpr (std::is_floating_point_v<T>)
    return DfPivot::floating(float_threshold(a, b));
  else
    return integer_pivot(integer_midpoint(a, b));
}

/// Where a scan on ranks found its best boundary: rows of rank up to `rank`
/// go to the false side, the others to the true side. The threshold is
/// formed from the values of rows `below` (the last of rank `rank` in the
/// node's order) and `above` (the first of the next rank present).
struct RankBoundary {
  std::uint32_t rank = 0;
  std::uint64_t below = 0;
  std::uint64_t above = 0;
};

/// A split found by the search of one column. A scan on ranks leaves the
/// pivot to be settled (`settle`): forming its threshold reads
/// the values of two rows, which only the split that wins the node needs.
struct FoundSplit {
  DfPivot pivot;  // unless `on_ranks`
  double score = 0.0;
  bool on_ranks = false;
  RankBoundary boundary;  // when `on_ranks`

  FoundSplit(DfPivot p, double s) : pivot(p), score(s) {}
  FoundSplit(RankBoundary b, double s) : score(s), on_ranks(true), boundary(b) {}
};

template <class T, class Label>
struct Pair {
  T value;
  Label label;
};

/// An unsigned key whose order is the value order; -0.0 and +0.0 share a key.
template <class T>
auto sort_key(T v) {
  if constexpr (std::is_floating_point_v<T>) {
    using U = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
    if (v == T(0)) v = T(0);
    const U bits = std::bit_cast<U>(v);
    const U sign = U(1) << (sizeof(U) * 8 - 1);
    return (bits & sign) ? U(~bits) : U(bits | sign);
  } else if constexpr (std::is_signed_v<T>) {
    using U = std::make_unsigned_t<T>;
    return static_cast<U>(static_cast<U>(v) ^ (U(1) << (sizeof(U) * 8 - 1)));
  } else {
    return v;
  }
}

/// Sorts `items` stably by `key(item)`, an unsigned integer: a
/// least-significant-digit radix sort on 8-bit digits that skips the digits
/// every item shares. `scratch` is working storage; the result is in `items`.
template <class Item, class KeyFn>
void radix_sort(std::vector<Item>& items, std::vector<Item>& scratch, KeyFn key) {
  using Key = decltype(key(items[0]));
  static_assert(std::is_unsigned_v<Key>);
  constexpr std::size_t kDigits = sizeof(Key);
  const std::size_t n = items.size();
  if (n == 0) return;
  // Only the digits where keys differ are counted and sorted on: counting
  // a shared digit would also chain every increment through one counter.
  const Key first = key(items[0]);
  Key varying = 0;
  for (const Item& it : items) varying |= key(it) ^ first;
  std::size_t active[kDigits];
  std::size_t n_active = 0;
  for (std::size_t d = 0; d < kDigits; ++d)
    if (((varying >> (8 * d)) & 0xFF) != 0) active[n_active++] = d;
  std::size_t counts[kDigits][256] = {};
  for (const Item& it : items) {
    const Key k = key(it);
    for (std::size_t j = 0; j < n_active; ++j) {
      const std::size_t d = active[j];
      ++counts[d][(k >> (8 * d)) & 0xFF];
    }
  }
  scratch.resize(n);
  for (std::size_t j = 0; j < n_active; ++j) {
    const std::size_t d = active[j];
    std::size_t* c = counts[d];
    std::size_t offset = 0;
    for (std::size_t b = 0; b < 256; ++b) {
      const std::size_t k = c[b];
      c[b] = offset;
      offset += k;
    }
    for (const Item& it : items) scratch[c[(key(it) >> (8 * d)) & 0xFF]++] = it;
    items.swap(scratch);
  }
}

/// Nodes smaller than this are sorted by comparison, larger ones by radix.
inline constexpr std::size_t kRadixMinRows = 256;

/// (value, label) pairs of a node's rows, sorted stably by value: pairs with
/// equal values keep the order of the node's rows. Regression adds labels in
/// sorted order, so that order decides the last bits of a score and, on
/// near-ties, the winning split; a stable order makes every tree a
/// well-defined function of its inputs. NaN must have been ruled out.
///
/// The returned buffer belongs to the calling thread and is reused by its
/// next call; large nodes use a least-significant-digit radix sort (stable
/// by construction, 8-bit digits, digits shared by every value skipped).
template <class T, class Label>
const std::vector<Pair<T, Label>>& sorted_pairs(const T* values, qel::Rows rows,
                                                const std::vector<Label>& labels) {
  using P = Pair<T, Label>;
  thread_local std::vector<P> pairs;
  thread_local std::vector<P> scratch;
  const std::size_t n = rows.size();
  pairs.resize(n);
  for (std::size_t i = 0; i < n; ++i) pairs[i] = {values[rows[i]], labels[i]};
  if (n < kRadixMinRows) {
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const P& x, const P& y) { return x.value < y.value; });
    return pairs;
  }
  radix_sort(pairs, scratch, [](const P& p) { return sort_key(p.value); });
  return pairs;
}

/// The split scan shared by both frames: one pass over the node's rows in
/// value order, every boundary between distinct values a candidate, the
/// first best score winning (the lowest threshold). The criterion moves one
/// row to the first side (`move_left(label)`) and scores a boundary after
/// `n_first` rows (`score(n_first)`); Gini counts for classification, sums
/// of squares for regression.
template <class Criterion, class T, class Label>
std::optional<FoundSplit> sorted_scan(const T* values, const std::vector<Label>& labels,
                                      qel::Rows rows, Criterion criterion) {
  const std::size_t n = rows.size();
  if (n < 2) return std::nullopt;
  const auto& pairs = sorted_pairs(values, rows, labels);
  double best = -std::numeric_limits<double>::infinity();
  std::size_t best_at = n;
  for (std::size_t i = 0; i + 1 < n; ++i) {
    criterion.move_left(pairs[i].label);
    if (pairs[i].value != pairs[i + 1].value) {
      const double s = criterion.score(i + 1);
      if (s > best) {
        best = s;
        best_at = i;
      }
    }
  }
  if (best_at == n) return std::nullopt;
  return FoundSplit{pivot_between(pairs[best_at].value, pairs[best_at + 1].value), best};
}

/// A numeric column's values replaced, once per training run, by their
/// rank among the column's distinct values: equal values share a rank
/// (-0.0 and +0.0 too) and ranks follow the value order. Ordering a node's
/// rows stably by rank orders them exactly as stably by value, on keys of a
/// few bits instead of the values' 32 or 64.
///
/// The ranks are read in place from the table that holds every ranked
/// column (`RankTable`).
struct RankedColumn {
  const std::uint32_t* ranks = nullptr;  // per row; null when the column is not ranked
  std::uint32_t distinct = 0;
  /// Whether the split search has nothing to check in the column: every
  /// code of a categorical column is below its number of levels (numeric
  /// columns always). The scan then needs the ranks alone.
  bool checked = false;

  bool ranked() const { return ranks != nullptr; }
  /// Whether the split search of the column reads nothing but its ranks.
  bool ranks_suffice() const { return ranked() && checked; }
  std::uint32_t rank(std::uint64_t row) const { return ranks[row]; }
};

/// Whether `n` values can be ranked: no NaN among them (it has no place in
/// the order, and the split search must fail where it meets one), and rows
/// that fit 32-bit positions.
template <class T>
bool rankable(const T* values, std::uint64_t n) {
  if (n == 0 || n >= (std::uint64_t{1} << 32)) return false;
  if constexpr (std::is_floating_point_v<T>) {
    for (std::uint64_t r = 0; r < n; ++r)
      if (std::isnan(values[r])) return false;
  }
  return true;
}

/// Writes the rank of each of `n` rankable values to `out` and returns the
/// number of distinct values.
template <class T>
std::uint32_t rank_into(const T* values, std::uint64_t n, std::uint32_t* out) {
  using Key = decltype(sort_key(values[0]));
  struct Entry {
    Key key;
    std::uint32_t row;
  };
  std::vector<Entry> entries(n);
  std::vector<Entry> scratch(n);
  for (std::uint64_t r = 0; r < n; ++r)
    entries[r] = {sort_key(values[r]), static_cast<std::uint32_t>(r)};
  radix_sort(entries, scratch, [](const Entry& e) { return e.key; });
  std::uint32_t rank = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    if (i > 0 && entries[i].key != entries[i - 1].key) ++rank;
    out[entries[i].row] = rank;
  }
  return rank + 1;
}

/// The ranks of every ranked column of a table, in one buffer.
struct RankTable {
  std::vector<std::uint32_t> cells;   // nrow per ranked column
  std::vector<RankedColumn> columns;  // per table column; unranked ones empty

  RankTable() = default;
  // The columns point into `cells`: a move keeps the buffer, a copy would not.
  RankTable(RankTable&&) = default;
  RankTable& operator=(RankTable&&) = default;
  RankTable(const RankTable&) = delete;
  RankTable& operator=(const RankTable&) = delete;
};

/// Nodes up to this size are ordered by insertion; below `kRankRadixMinRows`
/// by counting or comparison, larger ones by counting or radix sort.
inline constexpr std::size_t kInsertionMaxRows = 32;
inline constexpr std::size_t kRankRadixMinRows = 48;
/// Digits of the rank radix sort: 11 bits at most, fewer for smaller nodes.
inline constexpr unsigned kRankDigitBits = 11;
inline constexpr unsigned kRankDigitMinBits = 6;

/// The node's rows in stable rank order, in groups: rows drawn several
/// times by the bootstrap sit next to each other in the node and stay
/// together in any stable order, so each run of one row is sorted once.
/// A group is the key `rank << 32 | position` of its first row among the
/// node's rows, and `copies[position]` says how many rows it stands for
/// (copies of a row carry that row's decision, so one label serves them).
/// Keys are distinct, so any sort of them is the stable order. The
/// smallest nodes are sorted by insertion; then a counting sort of the ranks
/// serves whenever the groups are at least as many as the column's distinct
/// values; otherwise small nodes are sorted by comparison and large ones by
/// a least-significant-digit radix sort of the ranks (positions start
/// ascending, and each pass is stable). The buffers belong
/// to the calling thread and are reused by its next call.
struct RankGroups {
  const std::vector<std::uint64_t>& keys;
  const std::vector<std::uint32_t>& copies;
};

/// The calling thread's buffers of `sorted_by_rank`, in one thread-local
/// object: in a shared library each thread-local variable costs a lookup
/// per use, which small nodes feel.
struct RankSortBuffers {
  std::vector<std::uint64_t> keys;
  std::vector<std::uint64_t> scratch;
  std::vector<std::uint32_t> counts;
  std::vector<std::uint32_t> copies;
};

inline RankSortBuffers& rank_sort_buffers() {
  thread_local RankSortBuffers buffers;
  return buffers;
}

/// Sorts `keys` by their rank, the upper 32 bits, keeping the order of keys
/// of one rank; ranks are below `distinct`.
inline void order_by_rank(RankSortBuffers& buffers, std::uint32_t distinct) {
  std::vector<std::uint64_t>& keys = buffers.keys;
  std::vector<std::uint64_t>& scratch = buffers.scratch;
  std::vector<std::uint32_t>& counts = buffers.counts;
  const std::size_t n = keys.size();
  if (n <= kInsertionMaxRows) {
    for (std::size_t i = 1; i < n; ++i) {
      const std::uint64_t k = keys[i];
      std::size_t j = i;
      for (; j > 0 && keys[j - 1] > k; --j) keys[j] = keys[j - 1];
      keys[j] = k;
    }
    return;
  }
  scratch.resize(n);
  if (distinct <= n) {
    // Few distinct values for the node's size: one counting pass.
    counts.assign(distinct, 0);
    for (const std::uint64_t k : keys) ++counts[k >> 32];
    std::uint32_t offset = 0;
    for (std::uint32_t& c : counts) {
      const std::uint32_t m = c;
      c = offset;
      offset += m;
    }
    for (const std::uint64_t k : keys) scratch[counts[k >> 32]++] = k;
    keys.swap(scratch);
    return;
  }
  if (n < kRankRadixMinRows) {
    std::sort(keys.begin(), keys.end());
    return;
  }
  // Digits about as many buckets as rows, so that clearing and summing the
  // counts costs no more than moving the keys.
  const unsigned digit =
      std::clamp(static_cast<unsigned>(std::bit_width(n)) - 1, kRankDigitMinBits, kRankDigitBits);
  const std::uint32_t buckets = 1U << digit;
  const unsigned bits = static_cast<unsigned>(std::bit_width(distinct - 1));
  const unsigned passes = (bits + digit - 1) / digit;
  counts.assign(static_cast<std::size_t>(passes) * buckets, 0);
  for (const std::uint64_t k : keys)
    for (unsigned d = 0; d < passes; ++d)
      ++counts[d * buckets + ((k >> (32 + d * digit)) & (buckets - 1))];
  for (unsigned d = 0; d < passes; ++d) {
    std::uint32_t* c = counts.data() + static_cast<std::size_t>(d) * buckets;
    const unsigned shift = 32 + d * digit;
    if (c[(keys[0] >> shift) & (buckets - 1)] == n) continue;  // one bucket: no-op
    std::uint32_t offset = 0;
    for (std::uint32_t b = 0; b < buckets; ++b) {
      const std::uint32_t m = c[b];
      c[b] = offset;
      offset += m;
    }
    for (const std::uint64_t k : keys) scratch[c[(k >> shift) & (buckets - 1)]++] = k;
    keys.swap(scratch);
  }
}

/// The first step of ordering a node's rows by rank: one key per run of a
/// row (bootstrap copies sit next to each other), `rank << 32 | low(i)` for
/// the run's first position i, in the node's order; `keys` ends with the
/// last run. `low(i)` must keep the positions' order.
template <class Low>
void gather_runs(const RankedColumn& column, qel::Rows rows, std::vector<std::uint64_t>& keys,
                 Low low) {
  const std::size_t rows_n = rows.size();
  keys.resize(rows_n);
  // The ranks are gathered row by row, loads started a few rows ahead.
  // Whether a row repeats the one before is a coin toss for the branch
  // predictor, so no branch asks it: a repeat writes a key into the next
  // free slot, which the next run overwrites.
  constexpr std::size_t kAhead = 16;
  const std::uint64_t* row = rows.data();
  std::size_t n = 0;
  std::uint64_t before = ~std::uint64_t{0};  // no row
  for (std::size_t i = 0; i < rows_n; ++i) {
    if (i + kAhead < rows_n) __builtin_prefetch(column.ranks + row[i + kAhead]);
    const std::uint64_t r = row[i];
    const bool fresh = r != before;
    before = r;
    keys[n] = std::uint64_t{column.rank(r)} << 32 | low(i);
    n += fresh ? 1 : 0;
  }
  keys.resize(n);
}

/// Calls `f(g, copies)` for each run `g` that `gather_runs` left in `keys`,
/// in the node's order, while they are in it: a run's copies are the
/// distance from its first position (`position(key)`) to the next run's.
template <class Position, class Fn>
void for_each_run_length(const std::vector<std::uint64_t>& keys, std::size_t rows_n,
                         Position position, Fn f) {
  const std::size_t n = keys.size();
  for (std::size_t g = 0; g < n; ++g) {
    const std::uint64_t next = g + 1 < n ? position(keys[g + 1]) : rows_n;
    f(g, next - position(keys[g]));
  }
}

/// The bits of a group key below its rank: the group's first position in
/// the node, as `sorted_by_rank` leaves it.
inline constexpr std::uint64_t kBelowRank = 0xFFFFFFFFULL;
inline constexpr auto group_position = [](std::uint64_t key) { return key & kBelowRank; };

inline RankGroups sorted_by_rank(const RankedColumn& column, qel::Rows rows) {
  RankSortBuffers& buffers = rank_sort_buffers();
  std::vector<std::uint64_t>& keys = buffers.keys;
  std::vector<std::uint32_t>& copies = buffers.copies;
  copies.resize(rows.size());
  gather_runs(column, rows, keys, [](std::size_t i) { return std::uint64_t{i}; });
  for_each_run_length(keys, rows.size(), group_position, [&](std::size_t g, std::uint64_t c) {
    copies[group_position(keys[g])] = static_cast<std::uint32_t>(c);
  });
  order_by_rank(buffers, column.distinct);
  return {keys, copies};
}

/// The layout of a packed group key (`packed_by_rank`): below the rank,
/// the group's first position, then its label, then its count of copies,
/// so that a scan in rank order reads nothing but the keys.
struct PackedKey {
  unsigned label_shift;     // = copies bits
  unsigned position_shift;  // = label bits + copies bits

  std::uint64_t position(std::uint64_t key) const { return (key & kBelowRank) >> position_shift; }
  std::uint64_t label(std::uint64_t key) const {
    return ((key & kBelowRank) >> label_shift) &
           ((std::uint64_t{1} << (position_shift - label_shift)) - 1);
  }
  std::uint32_t copies(std::uint64_t key) const {
    return static_cast<std::uint32_t>(key & ((std::uint64_t{1} << label_shift) - 1));
  }
};

/// Copies take at least this many bits of a packed key.
inline constexpr unsigned kPackedCopiesMinBits = 4;
/// Nodes from this size on have their keys packed: in smaller ones, the
/// labels and copies read in rank order are in the cache anyway, and
/// packing costs more than it saves.
inline constexpr std::size_t kPackedMinRows = std::size_t{1} << 16;

/// The layout of packed keys for `rows` rows with labels below `classes`;
/// none for a small node, or when position and label leave too few bits
/// for the copies.
inline std::optional<PackedKey> packed_key_for(std::size_t rows, std::size_t classes) {
  if (rows < kPackedMinRows) return std::nullopt;
  const unsigned position_bits = static_cast<unsigned>(std::bit_width(rows));
  const unsigned label_bits = static_cast<unsigned>(std::bit_width(classes));
  if (position_bits + label_bits + kPackedCopiesMinBits > 32) return std::nullopt;
  const unsigned copies_bits = 32 - position_bits - label_bits;
  return PackedKey{copies_bits, copies_bits + label_bits};
}

/// `sorted_by_rank` for integer labels below 2^(label bits of `packing`),
/// each group's key packed with its label and count of copies: the same
/// groups in the same order. Null when a group has more copies than its
/// field holds.
inline const std::vector<std::uint64_t>* packed_by_rank(const RankedColumn& column, qel::Rows rows,
                                                        const std::uint64_t* labels,
                                                        PackedKey packing) {
  RankSortBuffers& buffers = rank_sort_buffers();
  std::vector<std::uint64_t>& keys = buffers.keys;
  gather_runs(column, rows, keys, [&](std::size_t i) {
    return std::uint64_t{i} << packing.position_shift | labels[i] << packing.label_shift;
  });
  std::uint64_t longest = 0;
  for_each_run_length(
      keys, rows.size(), [&](std::uint64_t key) { return packing.position(key); },
      [&](std::size_t g, std::uint64_t copies) {
        longest = std::max(longest, copies);
        keys[g] |= copies;
      });
  if (longest >> packing.label_shift != 0) return nullptr;
  order_by_rank(buffers, column.distinct);
  return &keys;
}

/// A criterion whose sides are counts per class: a rank's rows can move to
/// the first side at once, as a count per class, since counts add up the
/// same in any order.
template <class C>
concept CountingCriterion = requires(C c, const std::uint32_t* counts) {
  { c.classes() } -> std::same_as<std::size_t>;
  c.move_left_counts(counts);
};

/// Whether counting a node's rows per rank and class costs less than
/// ordering them: the table of counts is no larger than the node.
inline bool counting_pays(std::uint64_t distinct, std::size_t classes, std::size_t rows) {
  return distinct * classes <= rows;
}

/// The calling thread's tables of `counted_scan`.
struct RankCountBuffers {
  std::vector<std::uint32_t> per_class;  // rank-major: rank * classes + class
  std::vector<std::uint32_t> per_rank;
};

inline RankCountBuffers& rank_count_buffers() {
  thread_local RankCountBuffers buffers;
  return buffers;
}

/// `ranked_scan` for a counting criterion, without ordering the rows: the
/// node's rows are counted per rank and class, then the ranks move to the
/// first side one by one. A boundary sees the same counts, so the same
/// score, as in the ordered scan, and boundaries come in the same order,
/// so the same one wins. Its threshold is to be formed from the same two
/// rows: the last row of the boundary's rank and the first of the next rank
/// present, in the node's order.
template <CountingCriterion Criterion, class Label>
std::optional<FoundSplit> counted_scan(const RankedColumn& column, const std::vector<Label>& labels,
                                       qel::Rows rows, Criterion criterion) {
  const std::size_t n = rows.size();
  const std::size_t k = criterion.classes();
  const std::size_t d = column.distinct;
  RankCountBuffers& buffers = rank_count_buffers();
  std::vector<std::uint32_t>& per_class = buffers.per_class;
  std::vector<std::uint32_t>& per_rank = buffers.per_rank;
  per_class.assign(d * k, 0);
  for (std::size_t i = 0; i < n; ++i)
    ++per_class[std::size_t{column.rank(rows[i])} * k + static_cast<std::size_t>(labels[i])];
  per_rank.resize(d);
  for (std::size_t r = 0; r < d; ++r) {
    std::uint32_t m = 0;
    for (std::size_t c = r * k; c < r * k + k; ++c) m += per_class[c];
    per_rank[r] = m;
  }
  std::size_t last = d;  // the last rank present: not a boundary
  while (last > 0 && per_rank[last - 1] == 0) --last;
  --last;
  double best = -std::numeric_limits<double>::infinity();
  std::size_t best_rank = d;
  std::uint64_t n_first = 0;
  for (std::size_t r = 0; r < last; ++r) {
    if (per_rank[r] == 0) continue;
    criterion.move_left_counts(per_class.data() + r * k);
    n_first += per_rank[r];
    const double s = criterion.score(n_first);
    if (s > best) {
      best = s;
      best_rank = r;
    }
  }
  if (best_rank == d) return std::nullopt;
  std::size_t next_rank = best_rank + 1;
  while (per_rank[next_rank] == 0) ++next_rank;
  // Both ranks are present, so both searches stop on a row.
  std::size_t left = n - 1;
  while (column.rank(rows[left]) != best_rank) --left;
  std::size_t right = 0;
  while (column.rank(rows[right]) != next_rank) ++right;
  return FoundSplit{RankBoundary{static_cast<std::uint32_t>(best_rank), rows[left], rows[right]},
                    best};
}

/// The scan of groups in rank order (`keys`, as `sorted_by_rank` leaves
/// them): a group moves to the first side as often as its row was drawn
/// (`at(key)` gives the group's label and copies), a boundary between two
/// ranks is scored, the first best wins. The split names the boundary's
/// rows by their positions in the node (`position(key)`).
template <class Criterion, class At, class Position>
std::optional<FoundSplit> scan_groups(const std::vector<std::uint64_t>& keys, qel::Rows rows,
                                      Criterion& criterion, At at, Position position) {
  const std::size_t groups = keys.size();
  double best = -std::numeric_limits<double>::infinity();
  std::size_t best_at = groups;
  std::uint64_t n_first = 0;
  for (std::size_t g = 0; g + 1 < groups; ++g) {
    const auto [label, copies] = at(g);
    criterion.move_left_copies(label, copies);
    n_first += copies;
    if ((keys[g] >> 32) != (keys[g + 1] >> 32)) {
      const double s = criterion.score(n_first);
      if (s > best) {
        best = s;
        best_at = g;
      }
    }
  }
  if (best_at == groups) return std::nullopt;
  return FoundSplit{RankBoundary{static_cast<std::uint32_t>(keys[best_at] >> 32),
                                 rows[position(keys[best_at])], rows[position(keys[best_at + 1])]},
                    best};
}

/// `sorted_scan` on a ranked column: the same boundaries, scores and
/// winner; the threshold is to be formed from the two rows' own values.
template <class Criterion, class Label>
std::optional<FoundSplit> ranked_scan(const RankedColumn& column, const std::vector<Label>& labels,
                                      qel::Rows rows, Criterion criterion) {
  const std::size_t n = rows.size();
  if (n < 2) return std::nullopt;
  if constexpr (CountingCriterion<Criterion>) {
    if (counting_pays(column.distinct, criterion.classes(), n))
      return counted_scan(column, labels, rows, criterion);
    // Class labels fit in the keys with the copies: the scan then reads
    // nothing from anywhere in the node.
    if constexpr (std::is_same_v<Label, std::uint64_t>) {
      if (const auto packing = packed_key_for(n, criterion.classes())) {
        if (const auto* keys = packed_by_rank(column, rows, labels.data(), *packing)) {
          return scan_groups(
              *keys, rows, criterion,
              [&](std::size_t g) {
                const std::uint64_t k = (*keys)[g];
                return std::pair{packing->label(k), packing->copies(k)};
              },
              [&](std::uint64_t k) { return packing->position(k); });
        }
      }
    }
  }
  const RankGroups sorted = sorted_by_rank(column, rows);
  const std::vector<std::uint64_t>& keys = sorted.keys;
  const std::vector<std::uint32_t>& copies = sorted.copies;
  // The groups' labels and counts are read in rank order, from anywhere in
  // the node: their loads are started a few groups ahead.
  constexpr std::size_t kAhead = 16;
  return scan_groups(
      keys, rows, criterion,
      [&](std::size_t g) {
        if (g + kAhead < keys.size()) {
          const std::uint64_t ahead = group_position(keys[g + kAhead]);
          __builtin_prefetch(labels.data() + ahead);
          __builtin_prefetch(copies.data() + ahead);
        }
        const std::uint64_t pos = group_position(keys[g]);
        return std::pair{labels[pos], copies[pos]};
      },
      group_position);
}

/// Ranks of every column that the sorted scan orders: integers, floats
/// without NaN, and codes of categorical columns with too many levels for
/// subsets. Booleans and subset-split categories are counted, not ordered.
/// With a `watch`, the calling thread polls it between columns (ranking a
/// large table takes seconds); a cancelled ranking throws `qel::Cancelled`.
RankTable rank_columns(const Table& table, std::uint64_t threads = 1,
                       const qel::Watch* watch = nullptr);

/// Fails when a float feature holds NaN among the node's rows.
template <class T>
void check_no_nan(const T* values, qel::Rows rows) {
  for (const std::uint64_t r : rows)
    if (std::isnan(values[r])) [[unlikely]]
      qel::panic("NaN feature value met in a split search; NaN is not supported in training data");
}

/// Fails when a level code is not below the number of levels.
template <class T>
void check_codes(const T* codes, qel::Rows rows, std::uint64_t n_levels) {
  for (const std::uint64_t r : rows)
    if (static_cast<std::uint64_t>(codes[r]) >= n_levels) [[unlikely]]
      qel::panic("Categorical code " + std::to_string(static_cast<std::uint64_t>(codes[r])) +
                 " is not below the number of levels " + std::to_string(n_levels));
}

/// The split search of one criterion over every column kind. `Search`
/// supplies what differs between criteria:
///   `criterion(slice, rows)`: a fresh criterion for the ordered scans
///     (`move_left(label)`; `move_left_copies(label, c)`, the same as c
///     calls of `move_left` with c >= 1; `score(n_first)`);
///   `subset_scorer(codes, n_levels, slice, rows)`: a callable scoring a
///     subset of 2 to `kMaxSubsetLevels` levels given as a bit mask;
///   `boolean(bits, bit_offset, slice, rows)`: the split of a boolean column.
/// The rest (kind dispatch, ranks, NaN and code checks) is common.
template <class Search>
struct ColumnScans {
  using Found = std::optional<FoundSplit>;

  /// The ordered scan, on the column's ranks when it has them.
  template <class T, class Slice>
  static Found ordered(const T* values, const Slice& slice, qel::Rows rows,
                       const RankedColumn* ranked) {
    if (ranked != nullptr && ranked->ranked()) return on_ranks(*ranked, slice, rows);
    return sorted_scan(values, slice.decisions, rows, Search::criterion(slice, rows));
  }

  /// The search of a `checked` ranked column, from its ranks alone: what
  /// `column` finds on it.
  template <class Slice>
  static Found on_ranks(const RankedColumn& ranked, const Slice& slice, qel::Rows rows) {
    if (rows.size() < 2) return std::nullopt;
    return ranked_scan(ranked, slice.decisions, rows, Search::criterion(slice, rows));
  }

  template <class T, class Slice>
  static Found integer(const T* values, const Slice& slice, qel::Rows rows,
                       const RankedColumn* ranked = nullptr) {
    if (rows.size() < 2) return std::nullopt;
    return ordered(values, slice, rows, ranked);
  }

  template <class T, class Slice>
  static Found floating(const T* values, const Slice& slice, qel::Rows rows,
                        const RankedColumn* ranked = nullptr) {
    if (rows.size() < 2) return std::nullopt;
    // A ranked column holds no NaN.
    if (ranked == nullptr || !ranked->ranked()) check_no_nan(values, rows);
    return ordered(values, slice, rows, ranked);
  }

  /// A float or an integer column, by its value type.
  template <class T, class Slice>
  static Found numeric(const T* values, const Slice& slice, qel::Rows rows,
                       const RankedColumn* ranked = nullptr) {
    if constexpr (std::is_floating_point_v<T>)
      return floating(values, slice, rows, ranked);
    else
      return integer(values, slice, rows, ranked);
  }

  /// Level subsets up to `kMaxSubsetLevels` levels, a threshold on the
  /// codes beyond.
  template <class T, class Slice>
  static Found categorical(const T* codes, std::uint64_t n_levels, const Slice& slice,
                           qel::Rows rows, const RankedColumn* ranked = nullptr) {
    check_codes(codes, rows, n_levels);
    if (n_levels > kMaxSubsetLevels) return integer(codes, slice, rows, ranked);
    if (n_levels <= 1) return std::nullopt;
    const auto score = Search::subset_scorer(codes, n_levels, slice, rows);
    // Every subset holding the last level, the full set excepted (it is not
    // a split): each split is scored once, the first best mask winning.
    double best = -std::numeric_limits<double>::infinity();
    Found out;
    const std::uint64_t first = std::uint64_t{1} << (n_levels - 1);
    const std::uint64_t end = (std::uint64_t{1} << n_levels) - 1;
    for (std::uint64_t m = first; m < end; ++m) {
      const double s = score(m);
      if (s > best) {
        best = s;
        out = FoundSplit{DfPivot::categorical(m), s};
      }
    }
    return out;
  }

  template <class Slice>
  static Found boolean(const std::uint8_t* bits, std::uint64_t bit_offset, const Slice& slice,
                       qel::Rows rows) {
    return Search::boolean(bits, bit_offset, slice, rows);
  }

  template <class Slice>
  static Found column(const Column& c, const Slice& slice, qel::Rows rows,
                      const RankedColumn* ranked) {
    return visit_column(
        c.dtype(), c,
        Overloaded{[&](BoolBits b) { return boolean(b.bits, b.bit_offset, slice, rows); },
                   [&](const auto* v) { return numeric(v, slice, rows, ranked); },
                   [&]<class T>(LevelCodes<T> codes) {
                     return categorical(codes.codes, codes.n_levels, slice, rows, ranked);
                   }});
  }
};

/// The pivot of a split found on a column of value type T.
template <class T>
DfPivot settle(const T* values, const FoundSplit& found) {
  if (!found.on_ranks) return found.pivot;
  return pivot_between(values[found.boundary.below], values[found.boundary.above]);
}

/// The pivot of a split found on column `c`.
inline DfPivot settle(const Column& c, const FoundSplit& found) {
  if (!found.on_ranks) return found.pivot;
  return visit_column(
      c.dtype(), c,
      Overloaded{[&](BoolBits) -> DfPivot { qel::panic("a boolean column has no ranks"); },
                 [&](const auto* v) { return settle(v, found); },
                 [&]<class T>(LevelCodes<T> codes) { return settle(codes.codes, found); }});
}

/// Routes a node's rows by a boundary between ranks, for training: the
/// same sides as the settled pivot gives them (rows up to the boundary's
/// rank hold values up to the threshold), read from the ranks, which the
/// split search has just brought into cache, instead of the values.
class RankRouter {
 public:
  RankRouter(const RankedColumn& column, std::uint32_t boundary, qel::Rows rows)
      : column_(&column), boundary_(boundary), rows_(rows) {}

  template <class Fn>
  void route(Fn&& f) const {
    const RankedColumn c = *column_;
    for (const std::uint64_t r : rows_) f(c.rank(r) > boundary_, r);
  }

 private:
  const RankedColumn* column_;
  std::uint32_t boundary_;
  qel::Rows rows_;
};

}  // namespace trov_arrow::impurity
