#pragma once
// How the rows of a node count: once per draw, or by their weights. A
// forest grown without bootstrap from weights that are not whole numbers
// lets each row count by its weight: in the statistics a split is scored
// by, in the leaf's value, and in every size rule (a node's size is the sum
// of its rows' weights, so a weight of 1 counts as one row). Whole weights
// need none of this: their rows are repeated instead.
//
// Rows drawn more than once may also count as one row in the size rules
// (`DistinctRows`), as scikit-learn counts them: a node's size is then its
// distinct rows, while its statistics count every copy.
//
// A frame's statistic takes one of them as a parameter: rows that count
// once compile to sums of whole counts, weighed rows to sums of weights.

#include <cstddef>
#include <cstdint>

#include "engine/error.hpp"
#include "engine/row_list.hpp"

namespace trov_arrow {

/// A row's decision (a class code or a target) with the row's weight, as a
/// frame of weighed rows keeps them: the split scans carry it as the row's
/// label.
template <class T>
struct Weighted {
  T value;
  double weight;
};

/// A row's decision in a node where its copies count as one row: whether
/// its place is the first of its copies (a node's copies of a row sit
/// next to each other). The split scans carry it as the row's label; the
/// copies of a row go to one side of every split, so counting the flags on
/// a side counts its distinct rows.
template <class T>
struct Flagged {
  T value;
  std::uint8_t first = 1;
};

/// Rows that count once per draw: a node's size is its number of rows.
struct CountedRows {
  static constexpr bool kWeighed = false;
  static constexpr bool kDistinct = false;
  using Count = std::uint64_t;
  template <class T>
  using Decision = T;

  template <class T>
  static T value(T decision) {
    return decision;
  }
  template <class T>
  static Count weight(T /*decision*/) {
    return 1;
  }
};

/// Rows that count by their weights: a node's size is their sum.
struct WeighedRows {
  static constexpr bool kWeighed = true;
  static constexpr bool kDistinct = false;
  using Count = double;
  template <class T>
  using Decision = Weighted<T>;

  template <class T>
  static T value(Weighted<T> decision) {
    return decision.value;
  }
  template <class T>
  static Count weight(Weighted<T> decision) {
    return decision.weight;
  }
};

/// Rows whose statistics count every draw, and whose size rules count the
/// distinct rows drawn (a node's size: its rows less their repeats).
struct DistinctRows {
  static constexpr bool kWeighed = false;
  static constexpr bool kDistinct = true;
  using Count = std::uint64_t;
  template <class T>
  using Decision = Flagged<T>;

  template <class T>
  static T value(Flagged<T> decision) {
    return decision.value;
  }
  template <class T>
  static Count weight(Flagged<T> /*decision*/) {
    return 1;
  }
  /// The decision at place `i` of a node's `rows`, flagged as the first
  /// of its copies or not.
  template <class T, class Rows>
  static Flagged<T> at(Flagged<T> decision, const Rows& rows, std::size_t i) {
    decision.first = i == 0 || rows[i] != rows[i - 1] ? 1 : 0;
    return decision;
  }
};

/// The mean of `value(Rows::value(d))` over the decisions `d` of `rows`
/// (each checked against the `n` rows of `decision`), weighed by
/// `Rows::weight(d)`.
template <class Rows, class Decision, class Value>
double weighted_mean(const Decision* decision, std::size_t n, qel::Rows rows, Value value) {
  double sum = 0.0;
  double weight = 0.0;
  for (const std::uint64_t r : rows) {
    qel::check_index(r, n, "row of the decision");
    const double w = static_cast<double>(Rows::weight(decision[r]));
    sum += w * value(Rows::value(decision[r]));
    weight += w;
  }
  return sum / weight;
}

}  // namespace trov_arrow
