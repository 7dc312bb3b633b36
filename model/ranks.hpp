#pragma once
// Ranks: every ordered column's values replaced once per training run by
// their rank among the column's distinct values, the table that holds them,
// the sorts of a node's rows by rank (grouped by bootstrap run, or packed
// with label and copies), and routing a node's rows by a boundary between
// ranks.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "engine/forest/scoped_threads.hpp"
#include "engine/row_list.hpp"
#include "model/sorting.hpp"
#include "model/table.hpp"

namespace trov_arrow::impurity {

/// How many rows (or groups) ahead the loops that read ranks, labels and
/// copies at random start their loads.
inline constexpr std::size_t kPrefetchAhead = 16;

/// A numeric column's values replaced, once per training run, by their
/// rank among the column's distinct values: equal values share a rank
/// (-0.0 and +0.0 too) and ranks follow the value order. Ordering a node's
/// rows stably by rank orders them exactly as stably by value, on keys of a
/// few bits instead of the values' 32 or 64.
///
/// The ranks are read in place from the table that holds every ranked
/// column (`RankTable`).
/// The rank of a row without a value, in a column that has such rows.
inline constexpr std::uint32_t kMissingRank = 0xFFFFFFFFu;

struct RankedColumn {
  const std::uint32_t* ranks = nullptr;  // per row; null when the column is not ranked
  std::uint32_t distinct = 0;
  /// Whether the split search has nothing to check in the column: every
  /// code of a categorical column is below its number of levels (numeric
  /// columns always). The scan then needs the ranks alone.
  bool checked = false;
  /// Whether some rows miss their value (forests that learn where missing
  /// values go): their rank is `kMissingRank`, past every other.
  bool missing = false;
  /// The rank of the largest value of a 64-bit integer column, when the
  /// column holds it (`kMissingRank` otherwise): its key is a missing
  /// value's, so no split keeps the missing rows above it.
  std::uint32_t key_max_rank = kMissingRank;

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

/// A node's rows in stable rank order, as groups (`sorted_by_rank`): each
/// group's key, and its count of copies by the group's first position.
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
  const std::uint64_t* row = rows.data();
  std::size_t n = 0;
  std::uint64_t before = ~std::uint64_t{0};  // no row
  for (std::size_t i = 0; i < rows_n; ++i) {
    if (i + kPrefetchAhead < rows_n) __builtin_prefetch(column.ranks + row[i + kPrefetchAhead]);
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

/// Ranks of every column that the sorted scan orders: integers, floats
/// without NaN, and codes of categorical columns with too many levels for
/// subsets. Booleans and subset-split categories are counted, not ordered.
/// With a `watch`, the calling thread polls it between columns (ranking a
/// large table takes seconds); a cancelled ranking throws `qel::Cancelled`.
/// Where missing values are learned (`MissingValues::Learned`), columns
/// with missing values (nulls; NaN in a float column) are ranked too, their
/// missing rows given `kMissingRank`, unless every row misses its value.
RankTable rank_columns(const Table& table, std::uint64_t threads = 1,
                       const qel::Watch* watch = nullptr,
                       MissingValues missing = MissingValues::Refused);

/// Routes a node's rows by a boundary between ranks, for training: the
/// same sides as the settled pivot gives them (rows up to the boundary's
/// rank hold values up to the threshold), read from the ranks, which the
/// split search has just brought into cache, instead of the values.
class RankRouter {
 public:
  /// Rows without a value go to the true side when `missing_true`.
  RankRouter(const RankedColumn& column, std::uint32_t boundary, qel::Rows rows,
             bool missing_true = false)
      : column_(&column), boundary_(boundary), rows_(rows), missing_true_(missing_true) {}

  template <class Fn>
  void route(Fn&& f) const {
    const RankedColumn c = *column_;
    if (c.missing) {
      for (const std::uint64_t r : rows_) {
        const std::uint32_t rank = c.rank(r);
        f(rank == kMissingRank ? missing_true_ : rank > boundary_, r);
      }
      return;
    }
    for (const std::uint64_t r : rows_) f(c.rank(r) > boundary_, r);
  }

 private:
  const RankedColumn* column_;
  std::uint32_t boundary_;
  qel::Rows rows_;
  bool missing_true_;
};

}  // namespace trov_arrow::impurity
