#pragma once
// How the rows of a node count: once per draw, or by their weights. A
// forest grown without bootstrap from weights that are not whole numbers
// lets each row count by its weight: in the statistics a split is scored
// by, in the leaf's value, and in every size rule (a node's size is the sum
// of its rows' weights, so a weight of 1 counts as one row). Whole weights
// need none of this: their rows are repeated instead.
//
// A frame's statistic takes one of the two as a parameter: rows that count
// once compile to sums of whole counts, weighed rows to sums of weights.

#include <cstdint>

namespace trov_arrow {

/// A row's decision (a class code or a target) with the row's weight, as a
/// frame of weighed rows keeps them: the split scans carry it as the row's
/// label.
template <class T>
struct Weighted {
  T value;
  double weight;
};

/// Rows that count once per draw: a node's size is its number of rows.
struct CountedRows {
  static constexpr bool kWeighed = false;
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

}  // namespace trov_arrow
