#pragma once
// Missing values in the split search of a forest that learns them: which of
// a node's rows miss a column's value, the scoring of both directions they
// may take and of their split from the present rows, and where a split
// sends them when its node had none (`unseen_missing_go_true`).

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>
#include <vector>

#include "engine/error.hpp"
#include "engine/row_list.hpp"
#include "model/ranks.hpp"
#include "model/routing.hpp"
#include "model/split_search.hpp"
#include "model/table.hpp"
#include "model/thresholds.hpp"
#include "model/weighing.hpp"

namespace trov_arrow::impurity {

/// A criterion that rows were moved into before a scan over the others
/// (a node's missing rows): the scan counts only its own rows on the first
/// side, so `offset` is added to them.
template <class C>
struct OffsetCriterion : ForwardingCriterion<C> {
  std::uint64_t offset;

  bool admissible(std::uint64_t n_first) const { return this->c.admissible(n_first + offset); }
  double score(std::uint64_t n_first) const { return this->c.score(n_first + offset); }
};

/// What the split search of a forest that learns missing values knows of
/// a column's: its rows without a value (NaN in a float column is found in
/// the values), and for a column split by level subsets its codes with the
/// missing rows given one more level, `n_levels` (null otherwise).
struct ColumnMissing {
  const MissingBits* rows = nullptr;
  const std::uint8_t* level_codes = nullptr;
};

/// A node's rows split by whether they miss the column's value, with their
/// labels, in the node's order; the calling thread's buffers.
template <class Label>
struct MissingPartition {
  std::vector<std::uint64_t> present;
  std::vector<Label> present_labels;
  std::vector<Label> missing_labels;

  template <class Labels, class IsMissing>
  static const MissingPartition& of(const Labels& labels, qel::Rows rows, IsMissing is_missing) {
    thread_local MissingPartition p;
    const std::size_t n = rows.size();
    p.present.resize(n);
    p.present_labels.resize(n);
    p.missing_labels.resize(n);
    // Each row is written to both sides; the count of the side it belongs to advances.
    std::size_t present = 0;
    std::size_t missing = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const bool gone = is_missing(rows[i]);
      p.present[present] = rows[i];
      p.present_labels[present] = labels[i];
      p.missing_labels[missing] = labels[i];
      present += gone ? 0 : 1;
      missing += gone ? 1 : 0;
    }
    p.present.resize(present);
    p.present_labels.resize(present);
    p.missing_labels.resize(missing);
    return p;
  }
};

/// Where a split whose node had no missing rows sends them: to the side
/// that received more of the node's drawn rows, `true_rows` or `false_rows`
/// (numbered in `decision`, a frame's or a subtree block's), rows counting
/// by their weight where they have one; the false side on a tie.
template <class Decision>
bool unseen_missing_go_true(const std::vector<Decision>& decision, qel::Rows true_rows,
                            qel::Rows false_rows) {
  const auto size = [&](qel::Rows rows) {
    if constexpr (requires { decision[0].weight; }) {
      double w = 0.0;
      for (const std::uint64_t r : rows) {
        qel::check_index(r, decision.size(), "row of the decision");
        w += decision[r].weight;
      }
      return w;
    } else {
      return static_cast<double>(rows.size());
    }
  };
  return size(true_rows) > size(false_rows);
}

/// Whether the split of a node's `m` missing rows, on the first side of
/// `c`, from its present ones is admissible: that split sends the missing
/// rows to the true side, which a criterion that orders its sides is told
/// (see `MonotoneCriterion`).
template <class C>
bool admits_apart(const C& c, std::uint64_t m) {
  if constexpr (requires { c.admissible_first_high(m); })
    return c.admissible_first_high(m);
  else
    return c.admissible(m);
}

/// The split search of `Search` (a `SplitSearch`) where some of a node's
/// rows may miss the column's value: the missing rows go together, to the
/// side that scores best.
template <class Search>
struct MissingSearch {
  using Found = std::optional<FoundSplit>;

  /// The best split of a node some of whose rows miss the column's value
  /// (`part`), the missing rows kept together. `scans(make, take)` scans the
  /// present rows under the criteria `make(0)` (the missing rows already on
  /// the first side) and `make(1)` (on neither, so on the second), made one
  /// after the other, and hands each result to `take(i, found)`; `apart(score)`
  /// is the split of the missing rows against the present ones, when the
  /// column can have it. The candidates, the first best winning: the missing
  /// rows with the lower values (on the false side), then with the higher,
  /// then apart.
  template <class Slice, class Label, class Scans2, class Apart>
  static Found split_missing(const Slice& slice, qel::Rows rows,
                             const MissingPartition<Label>& part, Scans2 scans, Apart apart) {
    if (part.present.empty()) return std::nullopt;
    const std::uint64_t m = part.missing_labels.size();
    using C = decltype(Search::criterion(slice, rows));
    // (A flag beside the score rather than an optional: GCC takes an
    // optional double set inside the scan's callback for unset.)
    bool apart_admissible = false;
    double apart_score = 0.0;
    Found with[2];
    // Criteria share their thread's buffers: each is used up before the next is made.
    scans(
        [&](std::size_t i) {
          C c = Search::criterion(slice, rows);
          if (i == 0) {
            for (const Label& label : part.missing_labels) c.move_left(label);
            apart_admissible = admits_apart(c, m);
            if (apart_admissible) apart_score = c.score(m);
          }
          return OffsetCriterion<C>{{c}, i == 0 ? m : 0};
        },
        [&](std::size_t i, Found found) { with[i] = found; });
    Found best = with[0];
    if (with[1] && (!best || with[1]->score > best->score)) {
      best = with[1];
      best->missing_true = true;
    }
    if (apart_admissible && (!best || apart_score > best->score)) {
      if (Found split = apart(apart_score)) {
        best = split;
        best->missing_true = true;
      }
    }
    if (best) best->missing_seen = true;
    return best;
  }

  /// `scans` of `split_missing` for a scan that orders the rows itself.
  template <class Scan>
  static auto each_scan(Scan scan) {
    return [scan](auto make, auto take) {
      for (std::size_t i = 0; i < 2; ++i) take(i, scan(make(i)));
    };
  }

  /// The ordered scan of a column some of whose rows may miss their value
  /// (`is_missing(row)`), on its values.
  template <class T, class Slice, class IsMissing>
  static Found ordered(const T* values, const Slice& slice, qel::Rows rows, IsMissing is_missing) {
    if (rows.size() < 2) return std::nullopt;
    const auto& part = MissingPartition<SliceLabel<Slice>>::of(slice.decisions, rows, is_missing);
    if (part.missing_labels.empty())
      return sorted_scan(values, slice.decisions, rows, Search::criterion(slice, rows));
    return split_missing(slice, rows, part, each_scan([&](auto criterion) {
                           return sorted_scan(values, part.present_labels, qel::Rows(part.present),
                                              criterion);
                         }),
                         [&](double score) -> Found {
                           T top = values[part.present.front()];
                           for (const std::uint64_t r : part.present)
                             top = std::max(top, values[r]);
                           // The largest key of a 64-bit integer column is a missing value's.
                           if constexpr (std::is_integral_v<T> && sizeof(T) == 8)
                             if (top == std::numeric_limits<T>::max()) return std::nullopt;
                           return FoundSplit{pivot_between(top, top), score};
                         });
  }

  /// The search of a ranked column whose node holds missing rows (their
  /// rank `kMissingRank`); nothing when it holds none.
  template <class Slice>
  static std::optional<Found> on_ranks(const RankedColumn& ranked, const Slice& slice,
                                       qel::Rows rows) {
    const auto& part = MissingPartition<SliceLabel<Slice>>::of(
        slice.decisions, rows, [&](std::uint64_t r) { return ranked.rank(r) == kMissingRank; });
    if (part.missing_labels.empty()) return std::nullopt;
    return split_missing(
        slice, rows, part,
        [&](auto make, auto take) {
          ranked_scans(ranked, part.present_labels, qel::Rows(part.present), 2, make, take);
        },
        [&](double score) -> Found {
          // Every present row on the false side: a boundary at the highest
          // rank present, at that row's own value.
          std::uint64_t top = part.present.front();
          for (const std::uint64_t r : part.present)
            if (ranked.rank(r) > ranked.rank(top)) top = r;
          if (ranked.rank(top) == ranked.key_max_rank) return std::nullopt;
          return FoundSplit{RankBoundary{ranked.rank(top), top, top}, score};
        });
  }

  /// The split of a boolean column whose rows miss a value where
  /// `is_missing(row)`; nothing when the node has no such row.
  template <class Slice, class IsMissing>
  static std::optional<Found> boolean(BoolBits b, const Slice& slice, qel::Rows rows,
                                      IsMissing is_missing) {
    const auto& part = MissingPartition<SliceLabel<Slice>>::of(slice.decisions, rows, is_missing);
    if (part.missing_labels.empty()) return std::nullopt;
    return split_missing(slice, rows, part, each_scan([&](auto criterion) -> Found {
                           // The present rows holding false go first.
                           std::uint64_t zeros = 0;
                           for (std::size_t i = 0; i < part.present.size(); ++i) {
                             if (bit_at(b.bits, b.bit_offset + part.present[i])) continue;
                             criterion.move_left(part.present_labels[i]);
                             ++zeros;
                           }
                           if (!criterion.admissible(zeros)) return std::nullopt;
                           return FoundSplit{DfPivot::boolean(), criterion.score(zeros)};
                         }),
                         // (A boolean split cannot put both values on one side.)
                         [](double) -> Found { return std::nullopt; });
  }

  /// A level subset found with the missing rows as one more level, the
  /// last (`n_levels`): that level's side is where missing values go.
  static Found missing_as_level(Found found, std::uint64_t n_levels) {
    if (!found) return found;
    const std::uint64_t missing_bit = std::uint64_t{1} << n_levels;
    found->missing_true = (found->pivot.mask() & missing_bit) != 0;
    found->missing_seen = true;
    found->pivot = DfPivot::categorical(found->pivot.mask() & ~missing_bit);
    return found;
  }
};

}  // namespace trov_arrow::impurity
