#pragma once
// The scores of a split of class counts: Gini impurity and entropy, for
// rows that count once (whole counts, scored from tables of quotients and
// terms) and for weighed rows (sums of weights).

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "model/split_search.hpp"

namespace trov_arrow::classification {

/// The calling thread's tables of the split searches: a scan allocates
/// nothing.
struct SearchBuffers {
  std::vector<double> shares;  // k / shares_of, for k in 0 .. shares_of
  std::uint64_t shares_of = 0;
  std::vector<double> terms;  // k ln k, for k in 0 .. terms_of
  std::uint64_t terms_of = 0;

  static SearchBuffers& mine() {
    thread_local SearchBuffers b;
    return b;
  }
};

/// `n` zeroed class counts (or weights) in the calling thread's buffer
/// (valid until its next call).
template <class Count>
Count* zeroed_class_counts(std::size_t n) {
  thread_local std::vector<Count> counts;
  counts.assign(n, 0);
  return counts.data();
}

/// The table `k / rows` for k in 0 .. rows in the calling thread's buffer
/// (valid until a call for another size); the tries of a node share it.
inline const double* shares_of(std::uint64_t rows) {
  SearchBuffers& b = SearchBuffers::mine();
  if (b.shares_of != rows || b.shares.empty()) {
    const double dn = static_cast<double>(rows);
    b.shares.resize(rows + 1);
    for (std::uint64_t k = 0; k <= rows; ++k) b.shares[k] = impurity::count_value(k) / dn;
    b.shares_of = rows;
  }
  return b.shares.data();
}

/// `k * log(k)` for k in 0 .. n (0 for k = 0), in the calling thread's
/// buffer (valid until a call for another size); the tries of a node share it.
inline const double* entropy_terms(std::uint64_t n) {
  SearchBuffers& b = SearchBuffers::mine();
  if (b.terms_of != n || b.terms.empty()) {
    b.terms.resize(n + 1);
    b.terms[0] = 0.0;
    for (std::uint64_t k = 1; k <= n; ++k) {
      const double dk = static_cast<double>(k);
      b.terms[k] = dk * std::log(dk);
    }
    b.terms_of = n;
  }
  return b.terms.data();
}

/// One minus the size-weighted Gini impurity of the two sides; `a` are the
/// first side's class counts, `total` the node's.
inline double gini_score(const std::uint64_t* a, const std::vector<std::uint64_t>& total,
                         std::uint64_t n, std::uint64_t n1) {
  const double dn = static_cast<double>(n);
  const double d1 = static_cast<double>(n1);
  const double d2 = static_cast<double>(n - n1);
  double s = -0.0;
  for (std::size_t c = 0; c < total.size(); ++c) {
    const double ac = static_cast<double>(a[c]);
    const double bc = static_cast<double>(total[c] - a[c]);
    s += (ac / dn) * (ac / d1) + (bc / dn) * (bc / d2);
  }
  return s;
}

/// The sum of `gini_score`, class by class in its order of additions, with
/// each `count / n` read from `share` (share[k] == k / n) and each class's
/// two sides' quotients, `first / n1` and `second / n2`, from `sides`.
template <class Sides>
double gini_sum(const std::uint64_t* a, const std::vector<std::uint64_t>& total,
                const double* share, Sides sides) {
  double s = -0.0;
  if (total.size() == 2) {
    // Two classes, the common case, written out: the same additions in the
    // same order, without the loop's bookkeeping at every boundary.
    const std::uint64_t first0 = a[0];
    const std::uint64_t first1 = a[1];
    const std::uint64_t second0 = total[0] - first0;
    const std::uint64_t second1 = total[1] - first1;
    const impurity::Quotients q0 = sides(first0, second0);
    const impurity::Quotients q1 = sides(first1, second1);
    s += share[first0] * q0.first + share[second0] * q0.second;
    s += share[first1] * q1.first + share[second1] * q1.second;
    return s;
  }
  for (std::size_t c = 0; c < total.size(); ++c) {
    const std::uint64_t first = a[c];
    const std::uint64_t second = total[c] - first;
    const impurity::Quotients q = sides(first, second);
    s += share[first] * q.first + share[second] * q.second;
  }
  return s;
}

/// `gini_score`, the same bits, with each `count / n` read from `share`
/// (share[k] == k / n) and the two sides' divisions of a class in one
/// two-lane division. The shares take one of only n + 1 values in a node,
/// so a table of them halves the divisions of every boundary scored.
inline double gini_score_shared(const std::uint64_t* a, const std::vector<std::uint64_t>& total,
                                std::uint64_t n, std::uint64_t n1, const double* share) {
  const double d1 = impurity::count_value(n1);
  const double d2 = impurity::count_value(n - n1);
  return gini_sum(a, total, share, [d1, d2](std::uint64_t first, std::uint64_t second) {
    return impurity::divide_pair(impurity::count_value(first), d1, impurity::count_value(second),
                                 d2);
  });
}

/// Minus the size-weighted entropy of the two sides, times the node's rows:
/// sum over classes of f(a) + f(b), minus f(n1) + f(n2), where f(k) = k ln k,
/// `a` the first side's class counts and `b` the second's. Every term is
/// read from `terms` (see `entropy_terms`).
inline double entropy_score(const std::uint64_t* a, const std::vector<std::uint64_t>& total,
                            std::uint64_t n, std::uint64_t n1, const double* terms) {
  double s = -0.0;
  for (std::size_t c = 0; c < total.size(); ++c) s += terms[a[c]] + terms[total[c] - a[c]];
  return s - (terms[n1] + terms[n - n1]);
}

/// Nodes up to this many rows score Gini from `quotients()`.
inline constexpr std::uint64_t kQuotientMaxRows = 256;

/// The offset of the quotients `k / m` (k in 0 .. m) in `quotients()`.
inline constexpr std::uint64_t quotient_row(std::uint64_t m) {
  return m * (m + 1) / 2;
}

/// `k / m` for 0 <= k <= m <= `kQuotientMaxRows`, row m at `quotient_row(m)`,
/// each entry what the division itself gives: built once per process, read
/// by every thread.
inline const double* quotients() {
  static const std::vector<double> table = [] {
    std::vector<double> q(quotient_row(kQuotientMaxRows + 1));
    for (std::uint64_t m = 0; m <= kQuotientMaxRows; ++m)
      for (std::uint64_t k = 0; k <= m; ++k)
        q[quotient_row(m) + k] = impurity::count_value(k) / impurity::count_value(m);
    return q;
  }();
  return table.data();
}

/// `gini_score_shared`, the same bits, for a node of at most
/// `kQuotientMaxRows` rows: every quotient, the shares `k / n` and the
/// sides' `k / n1` and `k / n2`, is read from `quotients()` instead of
/// divided. In a small node a boundary costs little besides its divisions.
inline double gini_score_tabled(const std::uint64_t* a, const std::vector<std::uint64_t>& total,
                                std::uint64_t n, std::uint64_t n1, const double* quotient) {
  const double* first_of = quotient + quotient_row(n1);
  const double* second_of = quotient + quotient_row(n - n1);
  return gini_sum(a, total, quotient + quotient_row(n),
                  [first_of, second_of](std::uint64_t first, std::uint64_t second) {
                    return impurity::Quotients{first_of[first], second_of[second]};
                  });
}

/// Gini's score in a node of `rows` rows: `gini_score_tabled` in a small
/// node, `gini_score_shared` on the node's share table in a larger one.
struct GiniScore {
  /// The node's Gini impurity minus the sides' size-weighted impurities,
  /// times its `n` rows (or weight), from a split's score (one minus the
  /// sides' impurity).
  template <class Count>
  static double decrease(const std::vector<Count>& counts, Count n, double score) {
    const double dn = static_cast<double>(n);
    double purity = 0.0;
    for (const Count c : counts)
      purity += (static_cast<double>(c) / dn) * (static_cast<double>(c) / dn);
    return dn * (score - purity);
  }
  /// The score of two sides of class weights `first(c)` and `second(c)`,
  /// weighing `w1` and `w2` of the node's `w`: as `gini_score` with weights
  /// for counts. A side without weight is no split.
  template <class First, class Second>
  static double weighed(std::size_t classes, First first, Second second, double w, double w1,
                        double w2) {
    if (!(w1 > 0.0) || !(w2 > 0.0)) return -std::numeric_limits<double>::infinity();
    double s = -0.0;
    for (std::size_t c = 0; c < classes; ++c) {
      const double a = first(c);
      const double b = second(c);
      // The same quotients as one division each, two at a time.
      const impurity::Quotients qa = impurity::divide_pair(a, w, a, w1);
      const impurity::Quotients qb = impurity::divide_pair(b, w, b, w2);
      s += qa.first * qa.second + qb.first * qb.second;
    }
    return s;
  }
  static auto of(std::uint64_t rows) {
    const bool small = rows <= kQuotientMaxRows;
    return [small, table = small ? quotients() : shares_of(rows)](
               const std::uint64_t* a, const std::vector<std::uint64_t>& total, std::uint64_t n,
               std::uint64_t n1) {
      return small ? gini_score_tabled(a, total, n, n1, table)
                   : gini_score_shared(a, total, n, n1, table);
    };
  }
};

/// The entropy (information gain) score in a node of `rows` rows:
/// `entropy_score` on the node's table of terms.
struct EntropyScore {
  /// The node's entropy minus the sides' size-weighted entropies, times its
  /// `n` rows (in nats), from a split's score (minus the sides' entropy
  /// times the rows).
  template <class Count>
  static double decrease(const std::vector<Count>& counts, Count n, double score) {
    double parent = term(static_cast<double>(n));
    for (const Count c : counts) parent -= term(static_cast<double>(c));
    return parent + score;
  }
  /// x ln x, and 0 for x = 0.
  static double term(double x) { return x > 0.0 ? x * std::log(x) : 0.0; }
  /// The entropy score of two weighed sides: as `entropy_score` with
  /// weights for counts. A side without weight is no split.
  template <class First, class Second>
  static double weighed(std::size_t classes, First first, Second second, double /*w*/, double w1,
                        double w2) {
    if (!(w1 > 0.0) || !(w2 > 0.0)) return -std::numeric_limits<double>::infinity();
    double s = -0.0;
    for (std::size_t c = 0; c < classes; ++c) s += term(first(c)) + term(second(c));
    return s - (term(w1) + term(w2));
  }
  static auto of(std::uint64_t rows) {
    return [terms = entropy_terms(rows)](
               const std::uint64_t* a, const std::vector<std::uint64_t>& total, std::uint64_t n,
               std::uint64_t n1) { return entropy_score(a, total, n, n1, terms); };
  }
};

}  // namespace trov_arrow::classification
