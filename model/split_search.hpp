#pragma once
// The split scans every statistic shares: the sorted scan over values, the
// scans on ranks (counted per rank and class, or over groups in rank order),
// the checks a node's values must pass, the table of level subsets, and the
// contracts of a statistic's criterion and split search. `ColumnScans`
// (column_scans.hpp) puts them together for each column kind.
#include <algorithm>
#include <array>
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
#include "engine/rfinput.hpp"
#include "engine/row_list.hpp"
#include "model/ranks.hpp"
#include "model/routing.hpp"
#include "model/sorting.hpp"
#include "model/thresholds.hpp"

namespace trov_arrow::impurity {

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

/// A count of rows as a double: the value `static_cast<double>` gives it,
/// converted as a signed number (a count is far below 2^63), which takes one
/// instruction where an unsigned one takes a test and two paths.
inline double count_value(std::uint64_t count) {
  return static_cast<double>(static_cast<std::int64_t>(count));
}
/// A weight is its own value.
inline double count_value(double weight) {
  return weight;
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
    if (pairs[i].value != pairs[i + 1].value && criterion.admissible(i + 1)) {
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

/// The counts of `counted_scan`: a node's rows per rank and class, and per
/// rank, in the calling thread's buffers.
template <class Label>
void count_by_rank(const RankedColumn& column, const std::vector<Label>& labels, qel::Rows rows,
                   std::size_t k) {
  const std::size_t n = rows.size();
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
}

/// The scan of `counted_scan` over the counts `count_by_rank` left.
template <CountingCriterion Criterion>
std::optional<FoundSplit> scan_counts(const RankedColumn& column, qel::Rows rows,
                                      Criterion criterion) {
  const std::size_t n = rows.size();
  const std::size_t k = criterion.classes();
  const std::size_t d = column.distinct;
  RankCountBuffers& buffers = rank_count_buffers();
  const std::vector<std::uint32_t>& per_class = buffers.per_class;
  const std::vector<std::uint32_t>& per_rank = buffers.per_rank;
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
    if (!criterion.admissible(n_first)) continue;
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
  count_by_rank(column, labels, rows, criterion.classes());
  return scan_counts(column, rows, criterion);
}

/// The scan of groups in rank order (`keys`, as `sorted_by_rank` leaves
/// them) under each of `criteria` at once: a group moves to the first side
/// as often as its row was drawn (`at(key)` gives the group's label and
/// copies), a boundary between two ranks is scored, the first best wins.
/// The split names the boundary's rows by their positions in the node
/// (`position(key)`). Each criterion's result is what a scan under it alone
/// finds; together they read each group once.
template <class At, class Position, class... Criteria>
std::array<std::optional<FoundSplit>, sizeof...(Criteria)> scan_groups_each(
    const std::vector<std::uint64_t>& keys, qel::Rows rows, At at, Position position,
    Criteria&... criteria) {
  constexpr std::size_t kCriteria = sizeof...(Criteria);
  const std::size_t groups = keys.size();
  std::array<double, kCriteria> best;
  best.fill(-std::numeric_limits<double>::infinity());
  std::array<std::size_t, kCriteria> best_at;
  best_at.fill(groups);
  std::uint64_t n_first = 0;
  for (std::size_t g = 0; g + 1 < groups; ++g) {
    const auto [label, copies] = at(g);
    (criteria.move_left_copies(label, copies), ...);
    n_first += copies;
    if ((keys[g] >> 32) == (keys[g + 1] >> 32)) continue;
    std::size_t i = 0;
    (
        [&](auto& criterion) {
          if (criterion.admissible(n_first)) {
            const double s = criterion.score(n_first);
            if (s > best[i]) {
              best[i] = s;
              best_at[i] = g;
            }
          }
          ++i;
        }(criteria),
        ...);
  }
  std::array<std::optional<FoundSplit>, kCriteria> out;
  for (std::size_t i = 0; i < kCriteria; ++i) {
    if (best_at[i] == groups) continue;
    const std::uint64_t below = keys[best_at[i]];
    out[i] = FoundSplit{RankBoundary{static_cast<std::uint32_t>(below >> 32), rows[position(below)],
                                     rows[position(keys[best_at[i] + 1])]},
                        best[i]};
  }
  return out;
}

/// `scan_groups_each` under one criterion, in the form every fit's scans
/// take (written out: it measured faster than the general one).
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
    if ((keys[g] >> 32) != (keys[g + 1] >> 32) && criterion.admissible(n_first)) {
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

/// A criterion wrapping the criterion `c`: rows moved to the first side are
/// moved in `c`. A wrapper derives from it and judges boundaries its own
/// way (`admissible`, `score`).
template <class C>
struct ForwardingCriterion {
  using Wrapped = C;
  C c;

  template <class Label>
  void move_left(Label label) {
    c.move_left(label);
  }
  template <class Label>
  void move_left_copies(Label label, std::uint32_t copies) {
    c.move_left_copies(label, copies);
  }
  template <class Label>
  void move_left_if(Label label, bool take) requires requires(C& x) {
    x.move_left_if(label, take);
  }
  { c.move_left_if(label, take); }
  template <class DecisionAt, class Take>
  std::uint64_t move_left_where(std::size_t n, DecisionAt decision, Take take) requires
      requires(C& x) {
    x.move_left_where(n, decision, take);
  }
  { return c.move_left_where(n, decision, take); }
  std::size_t classes() const requires requires(const C& x) { x.classes(); }
  { return c.classes(); }
  void move_left_counts(const std::uint32_t* counts) requires requires(C& x) {
    x.move_left_counts(counts);
  }
  { c.move_left_counts(counts); }
};

/// Whether a criterion keeps its sides in its thread's buffers, so that no
/// two can be in use at once (it says so with a member `kSharesBuffers`; a
/// wrapper shares them when the criterion it wraps does).
template <class C>
consteval bool shares_buffers() {
  if constexpr (requires { typename C::Wrapped; })
    return shares_buffers<typename C::Wrapped>();
  else
    return requires {
      C::kSharesBuffers;
    };
}
template <class C>
inline constexpr bool kSharesBuffers = shares_buffers<C>();

/// `ranked_scan` of one node's rows under `count` criteria made one after
/// another by `make(i)` (they may share their thread's buffers), each
/// result handed to `take(i, found)`: the rows are ordered, or counted,
/// once for all of them. Each result is what `ranked_scan` finds.
template <class Label, class Make, class Take>
void ranked_scans(const RankedColumn& column, const std::vector<Label>& labels, qel::Rows rows,
                  std::size_t count, Make make, Take take) {
  const std::size_t n = rows.size();
  if (n < 2) {
    // No boundary; each criterion is still made, as the ordered scans make
    // theirs (a maker may score something of its own on the way).
    for (std::size_t i = 0; i < count; ++i) {
      [[maybe_unused]] const auto criterion = make(i);
      take(i, std::optional<FoundSplit>());
    }
    return;
  }
  using Criterion = decltype(make(std::size_t{0}));
  if constexpr (CountingCriterion<Criterion>) {
    std::optional<Criterion> first(make(0));
    const std::size_t classes = first->classes();
    if (counting_pays(column.distinct, classes, n)) {
      count_by_rank(column, labels, rows, classes);
      take(0, scan_counts(column, rows, *first));
      for (std::size_t i = 1; i < count; ++i) take(i, scan_counts(column, rows, make(i)));
      return;
    }
    // Class labels fit in the keys with the copies: the scan then reads
    // nothing from anywhere in the node.
    if constexpr (std::is_same_v<Label, std::uint64_t>) {
      if (const auto packing = packed_key_for(n, classes)) {
        if (const auto* keys = packed_by_rank(column, rows, labels.data(), *packing)) {
          for (std::size_t i = 0; i < count; ++i) {
            Criterion criterion = i == 0 ? *first : make(i);
            take(i, scan_groups(
                        *keys, rows, criterion,
                        [&](std::size_t g) {
                          const std::uint64_t k = (*keys)[g];
                          return std::pair{packing->label(k), packing->copies(k)};
                        },
                        [&](std::uint64_t k) { return packing->position(k); }));
          }
          return;
        }
      }
    }
    // Otherwise the rows are ordered below, and each criterion made there.
  }
  const RankGroups sorted = sorted_by_rank(column, rows);
  const std::vector<std::uint64_t>& keys = sorted.keys;
  const std::vector<std::uint32_t>& copies = sorted.copies;
  // The groups' labels and counts are read in rank order, from anywhere in
  // the node: their loads are started a few groups ahead.
  auto at = [&](std::size_t g) {
    if (g + kPrefetchAhead < keys.size()) {
      const std::uint64_t ahead = group_position(keys[g + kPrefetchAhead]);
      __builtin_prefetch(labels.data() + ahead);
      __builtin_prefetch(copies.data() + ahead);
    }
    const std::uint64_t pos = group_position(keys[g]);
    return std::pair{labels[pos], copies[pos]};
  };
  if constexpr (!kSharesBuffers<Criterion>) {
    // Criteria of their own scan together, reading each group once.
    if (count == 2) {
      Criterion first = make(0);
      Criterion second = make(1);
      const auto found = scan_groups_each(keys, rows, at, group_position, first, second);
      take(0, found[0]);
      take(1, found[1]);
      return;
    }
  }
  for (std::size_t i = 0; i < count; ++i) {
    Criterion criterion = make(i);
    take(i, scan_groups(keys, rows, criterion, at, group_position));
  }
}

/// `sorted_scan` on a ranked column: the same boundaries, scores and
/// winner; the threshold is to be formed from the two rows' own values.
template <class Criterion, class Label>
std::optional<FoundSplit> ranked_scan(const RankedColumn& column, const std::vector<Label>& labels,
                                      qel::Rows rows, Criterion criterion) {
  std::optional<FoundSplit> out;
  ranked_scans(
      column, labels, rows, 1, [&](std::size_t) { return criterion; },
      [&](std::size_t, std::optional<FoundSplit> found) { out = found; });
  return out;
}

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

/// The levels of a column that hold rows of a node, from each level's rows:
/// their mask (bit l for level l) and their numbers in level order.
struct PresentLevels {
  std::uint64_t mask = 0;
  unsigned count = 0;
  std::array<std::uint8_t, 64> level{};  // the j-th present level

  template <class RowsOf>
  static PresentLevels of(std::size_t n_levels, RowsOf rows_of) {
    PresentLevels out;
    for (std::size_t l = 0; l < n_levels; ++l) {
      if (rows_of(l) == 0) continue;
      out.mask |= std::uint64_t{1} << l;
      out.level[out.count++] = static_cast<std::uint8_t>(l);
    }
    return out;
  }
};

/// The sums of subsets of a node's present levels, each `stride` values
/// (a level's statistics) added up in level order from zero: entry `c`, a
/// mask over the first `tabled` present levels (bit j for the j-th), at
/// `c * stride` of `table`. A subset's sums are those of the subset without
/// its highest level plus that level's, the same additions in the same
/// order as a side adding its levels one by one.
template <class T>
const T* subset_sums(const T* per_level, std::size_t stride, const PresentLevels& present,
                     unsigned tabled, std::vector<T>& table) {
  const std::uint64_t size = std::uint64_t{1} << tabled;
  table.resize(size * stride);
  std::fill(table.begin(), table.begin() + static_cast<std::ptrdiff_t>(stride), T{});
  // Subsets whose highest level is the j-th present one are the subsets of
  // the levels below it, each with that level added.
  for (unsigned j = 0; j < tabled; ++j) {
    const T* level = per_level + std::size_t{present.level[j]} * stride;
    const std::uint64_t below = std::uint64_t{1} << j;
    for (std::uint64_t r = 0; r < below; ++r) {
      const T* from = table.data() + r * stride;
      T* out = table.data() + (below + r) * stride;
      for (std::size_t c = 0; c < stride; ++c) out[c] = from[c] + level[c];
    }
  }
  return table.data();
}

/// A subset scorer: `present` marks the node's levels, `score(c)` scores the
/// subset `c` of them (see `SplitSearch`).
template <class Score>
struct SubsetScorer {
  std::uint64_t present;
  Score score;
  double operator()(std::uint64_t c) const { return score(c); }
};
template <class Score>
SubsetScorer(std::uint64_t, Score) -> SubsetScorer<Score>;

/// What the ordered scans need of a criterion over labels of type `Label`:
/// `move_left(label)` moves one row to the first side;
/// `move_left_copies(label, c)` is the same as c calls of `move_left`, for
/// c >= 1; `admissible(n_first)` says whether a boundary after `n_first`
/// rows leaves both sides their least rows (a boundary that does not is
/// skipped); `score(n_first)` scores the boundary (the higher the better).
template <class C, class Label>
concept OrderedCriterion = requires(C c, const C& cc, Label label, std::uint32_t copies,
                                    std::uint64_t n_first) {
  c.move_left(label);
  c.move_left_copies(label, copies);
  { cc.admissible(n_first) } -> std::convertible_to<bool>;
  { cc.score(n_first) } -> std::convertible_to<double>;
};

/// The labels of a decision slice.
template <class Slice>
using SliceLabel = std::remove_cvref_t<decltype(std::declval<const Slice&>().decisions[0])>;

/// What `ColumnScans` needs of a split search `S` on decision slices
/// `Slice`, the part that differs between criteria:
///   `criterion(slice, rows)`: a fresh criterion for the ordered scans;
///   `subset_scorer(codes, n_levels, slice, rows)`, for 2 to
///     `kMaxSubsetLevels` levels: a scorer whose `present` marks the levels
///     that hold rows of the node (bit l for level l) and whose call scores
///     a subset of those levels, given as a mask over them (bit j for the
///     j-th present level, in level order);
///   `boolean(bits, bit_offset, slice, rows)`: the split of a boolean
///     column, if it has one.
template <class S, class Slice>
concept SplitSearch = requires(const Slice& slice, qel::Rows rows, const std::uint8_t* codes,
                               const std::uint8_t* bits, std::uint64_t n) {
  { S::criterion(slice, rows) } -> OrderedCriterion<SliceLabel<Slice>>;
  { S::subset_scorer(codes, n, slice, rows)(n) } -> std::convertible_to<double>;
  { S::subset_scorer(codes, n, slice, rows).present } -> std::convertible_to<std::uint64_t>;
  { S::boolean(bits, n, slice, rows).has_value() } -> std::convertible_to<bool>;
};

}  // namespace trov_arrow::impurity
