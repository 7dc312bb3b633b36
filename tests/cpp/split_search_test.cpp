#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "engine/rng.hpp"
#include "engine/row_list.hpp"
#include "model/classification/frame.hpp"
#include "model/monotone.hpp"
#include "model/random_scans.hpp"
#include "model/regression/frame.hpp"
#include "model/split_search.hpp"

using qel::RfRng;
using qel::RowList;
using trov_arrow::impurity::RankedColumn;
using trov_arrow::impurity::sorted_by_rank;
namespace cls = trov_arrow::classification;
namespace reg = trov_arrow::regression;

// The criterion contract holds for both searches and is not vacuous: a
// search of one frame does not fit the other's slices.
static_assert(trov_arrow::impurity::SplitSearch<cls::GiniSearch, cls::DecisionSlice>);
static_assert(trov_arrow::impurity::SplitSearch<reg::SquaredErrorSearch<trov_arrow::CountedRows>,
                                                reg::DecisionSlice>);
static_assert(!trov_arrow::impurity::SplitSearch<cls::GiniSearch, reg::DecisionSlice>);
static_assert(!trov_arrow::impurity::SplitSearch<int, cls::DecisionSlice>);

namespace {

/// One column's ranks, owned: what a rank table holds for it.
struct ColumnRanks {
  std::vector<std::uint32_t> rank;
  RankedColumn column;
};

template <class T>
std::unique_ptr<ColumnRanks> rank_column(const T* values, std::size_t n) {
  auto out = std::make_unique<ColumnRanks>();
  if (!trov_arrow::impurity::rankable(values, n)) return out;
  out->rank.resize(n);
  const std::uint32_t distinct = trov_arrow::impurity::rank_into(values, n, out->rank.data());
  out->column = RankedColumn{out->rank.data(), distinct};
  return out;
}

/// Values with many ties, both zeros and the extremes of the type.
template <class T>
std::vector<T> tied_values(std::size_t n, RfRng& rng) {
  std::vector<T> pool;
  if constexpr (std::is_floating_point_v<T>) {
    pool = {T(-0.0),
            T(0.0),
            T(1.5),
            T(-2.25),
            std::numeric_limits<T>::infinity(),
            -std::numeric_limits<T>::infinity(),
            std::numeric_limits<T>::denorm_min(),
            std::numeric_limits<T>::max(),
            std::numeric_limits<T>::lowest()};
  } else {
    pool = {T(0),
            T(1),
            T(7),
            std::numeric_limits<T>::max(),
            std::numeric_limits<T>::min(),
            T(std::numeric_limits<T>::max() - 1)};
  }
  std::vector<T> out(n);
  for (auto& v : out) {
    const std::uint64_t pick = rng.up_to(4);
    if (pick == 0) {
      v = pool[rng.up_to(pool.size())];
    } else if constexpr (std::is_floating_point_v<T>) {
      v = static_cast<T>(static_cast<double>(rng.up_to(n)) - static_cast<double>(n) / 2) / T(8);
    } else {
      v = static_cast<T>(rng.up_to(pick == 1 ? 5 : n));
    }
  }
  return out;
}

using Found = std::optional<trov_arrow::impurity::FoundSplit>;

/// The same split of `values`, to the bit of its pivot (once
/// settled) and of its score.
template <class T>
testing::AssertionResult same(const T* values, const Found& a, const Found& b) {
  if (a.has_value() != b.has_value()) return testing::AssertionFailure() << "one is missing";
  if (!a) return testing::AssertionSuccess();
  using trov_arrow::impurity::settle;
  if (!(settle(values, *a) == settle(values, *b)))
    return testing::AssertionFailure() << "pivots differ";
  if (std::bit_cast<std::uint64_t>(a->score) != std::bit_cast<std::uint64_t>(b->score))
    return testing::AssertionFailure() << "scores " << a->score << " and " << b->score;
  return testing::AssertionSuccess();
}

/// A node's rows: a bootstrap-like draw with repeats, in ascending order.
RowList node_rows(std::size_t n, std::size_t size, RfRng& rng) {
  RowList rows(size);
  for (auto& r : rows) r = rng.up_to(n);
  std::sort(rows.begin(), rows.end());
  return rows;
}

template <class T>
void expect_same_split_either_way(std::uint64_t seed) {
  RfRng rng = RfRng::from_seed(seed, 3);
  const std::size_t n = 6000;
  const std::vector<T> values = tied_values<T>(n, rng);
  const auto ranks = rank_column(values.data(), n);
  const RankedColumn& ranked = ranks->column;
  ASSERT_TRUE(ranked.ranked());
  // Sizes that reach insertion, comparison, radix and counting sorts.
  for (const std::size_t size : {2, 3, 31, 32, 33, 127, 128, 500, 2047, 5000, 6000, 12000}) {
    const RowList rows = node_rows(n, size, rng);
    cls::DecisionSlice c{{}, cls::Votes(3), 3};
    reg::DecisionSlice r;
    // Decisions are per row, as a node's decision slice holds them.
    for (std::size_t i = 0; i < size; ++i) {
      const std::uint64_t k = (rows[i] * 7 + 3) % 3;
      c.decisions.push_back(k);
      c.counts.counts[k] += 1;
      // Labels of both signs, and zeros of both signs.
      const double y = rows[i] % 11 == 0
                           ? (rows[i] % 2 == 0 ? -0.0 : 0.0)
                           : static_cast<double>((rows[i] * 2654435761U) % 1000) / 7.0 - 70.0;
      r.decisions.push_back(y);
      r.sum += y;
      r.sum_sq += y * y;
      r.count += 1;
    }
    EXPECT_TRUE(same(values.data(), cls::Scans::numeric(values.data(), c, rows, &ranked),
                     cls::Scans::numeric(values.data(), c, rows)))
        << size;
    EXPECT_TRUE(same(values.data(), reg::Scans::numeric(values.data(), r, rows, &ranked),
                     reg::Scans::numeric(values.data(), r, rows)))
        << size;
  }
}

/// A few distinct values, so that large nodes count their rows per rank and
/// class instead of ordering them; every size and class count must find the
/// value scan's split, threshold bits included. Among floats, both zeros
/// share a rank next to an infinity: a threshold between them is the zero
/// of the rank's last row in the node, sign and all.
template <class T>
void expect_same_split_when_counted(std::uint64_t seed) {
  RfRng rng = RfRng::from_seed(seed, 4);
  std::vector<T> pool;
  if constexpr (std::is_floating_point_v<T>) {
    pool = {T(-0.0), T(0.0), T(-2.25), std::numeric_limits<T>::infinity()};
  } else {
    pool = {T(0), T(1), T(7), std::numeric_limits<T>::max(), std::numeric_limits<T>::min()};
  }
  const std::size_t n = 3000;
  std::vector<T> values(n);
  for (auto& v : values) v = pool[rng.up_to(pool.size())];
  const auto ranks = rank_column(values.data(), n);
  const RankedColumn& ranked = ranks->column;
  ASSERT_TRUE(ranked.ranked());
  for (const std::size_t classes : {2, 3, 10}) {
    EXPECT_TRUE(trov_arrow::impurity::counting_pays(ranked.distinct, classes, 100));
    for (const std::size_t size : {2, 3, 5, 17, 40, 100, 1000, 3000, 9000}) {
      const RowList rows = node_rows(n, size, rng);
      cls::DecisionSlice c{{}, cls::Votes(classes), classes};
      for (std::size_t i = 0; i < size; ++i) {
        // Labels that follow the values loosely, so that splits differ in score.
        const std::uint64_t k = (rng.up_to(3) == 0 ? rng.up_to(classes) : rows[i] % classes);
        c.decisions.push_back(k);
        c.counts.counts[k] += 1;
      }
      EXPECT_TRUE(same(values.data(), cls::Scans::numeric(values.data(), c, rows, &ranked),
                       cls::Scans::numeric(values.data(), c, rows)))
          << "classes " << classes << " size " << size;
    }
  }
}

/// A random split found from a column's ranks is the split found from its
/// values: the same draws, the same rows on each side, the same score and
/// pivot bits, and the generator left in the same state.
template <class T>
void expect_same_random_split_either_way(std::uint64_t seed) {
  RfRng rng = RfRng::from_seed(seed, 5);
  const std::size_t n = 3000;
  const std::vector<T> values = tied_values<T>(n, rng);
  const auto ranks = rank_column(values.data(), n);
  const RankedColumn& ranked = ranks->column;
  ASSERT_TRUE(ranked.ranked());
  std::vector<std::uint32_t> rank_rows(ranked.distinct);
  for (std::size_t r = 0; r < n; ++r) rank_rows[ranked.rank(r)] = static_cast<std::uint32_t>(r);
  using ClassScans = trov_arrow::impurity::RandomScans<cls::GiniSearch>;
  using TargetScans =
      trov_arrow::impurity::RandomScans<reg::SquaredErrorSearch<trov_arrow::CountedRows>>;
  const auto present = [](std::uint64_t) { return false; };
  for (const std::size_t size : {2, 3, 17, 500, 3000, 6000}) {
    for (int draw = 0; draw < 20; ++draw) {
      const RowList rows = node_rows(n, size, rng);
      cls::DecisionSlice c{{}, cls::Votes(2), 2};
      reg::DecisionSlice r;
      for (std::size_t i = 0; i < size; ++i) {
        const std::uint64_t k = rows[i] % 2;
        c.decisions.push_back(k);
        c.counts.counts[k] += 1;
        const double y = static_cast<double>(rows[i] % 97) / 3.0;
        r.decisions.push_back(y);
        r.sum += y;
        r.sum_sq += y * y;
        r.count += 1;
      }
      RfRng by_value = rng;
      RfRng by_rank = rng;
      const Found a = ClassScans::numeric(values.data(), c, rows, by_value, present, false);
      const Found b =
          ClassScans::on_ranks(ranked, values.data(), rank_rows.data(), c, rows, by_rank);
      ASSERT_TRUE(same(values.data(), a, b)) << size;
      ASSERT_EQ(by_value, by_rank);
      const Found ra = TargetScans::numeric(values.data(), r, rows, by_value, present, false);
      const Found rb =
          TargetScans::on_ranks(ranked, values.data(), rank_rows.data(), r, rows, by_rank);
      ASSERT_TRUE(same(values.data(), ra, rb)) << size;
      ASSERT_EQ(by_value, by_rank);
      rng = by_value;
      if (!a) continue;
      // The threshold lies between the node's least and greatest value.
      const trov_arrow::DfPivot p = trov_arrow::impurity::settle(values.data(), *a);
      T lo = values[rows[0]];
      T hi = lo;
      for (const std::uint64_t row : rows) {
        lo = std::min(lo, values[row]);
        hi = std::max(hi, values[row]);
      }
      if constexpr (std::is_floating_point_v<T>) {
        EXPECT_LE(static_cast<double>(lo), p.float_threshold());
        EXPECT_LT(p.float_threshold(), static_cast<double>(hi));
      } else if constexpr (std::is_signed_v<T>) {
        EXPECT_LE(static_cast<std::int64_t>(lo), p.signed_threshold());
        EXPECT_LT(p.signed_threshold(), static_cast<std::int64_t>(hi));
      } else {
        EXPECT_LE(static_cast<std::uint64_t>(lo), p.unsigned_threshold());
        EXPECT_LT(p.unsigned_threshold(), static_cast<std::uint64_t>(hi));
      }
    }
  }
}

}  // namespace

TEST(RandomSplits, RanksFindTheSplitsOfValues) {
  expect_same_random_split_either_way<double>(11);
  expect_same_random_split_either_way<float>(12);
  expect_same_random_split_either_way<std::int64_t>(13);
  expect_same_random_split_either_way<std::int8_t>(14);
  expect_same_random_split_either_way<std::uint64_t>(15);
}

TEST(RandomSplits, IntegerThresholdsReachEveryValueBelowTheLargest) {
  // Extremes of the type, and a span of one.
  for (const auto& [lo, hi] :
       {std::pair<std::int64_t, std::int64_t>{std::numeric_limits<std::int64_t>::min(),
                                              std::numeric_limits<std::int64_t>::max()},
        {-3, -2},
        {5, 9}}) {
    RfRng rng = RfRng::from_seed(1, 1);
    std::vector<int> seen(5, 0);
    for (int i = 0; i < 400; ++i) {
      const std::int64_t t = trov_arrow::impurity::draw_threshold(lo, hi, rng);
      ASSERT_LE(lo, t);
      ASSERT_LT(t, hi);
      if (lo == 5) ++seen[static_cast<std::size_t>(t - 5)];
    }
    if (lo == 5) {
      EXPECT_TRUE(seen[0] > 0 && seen[1] > 0 && seen[2] > 0 && seen[3] > 0);
    }
  }
  RfRng rng = RfRng::from_seed(2, 1);
  const double big = std::numeric_limits<double>::max();
  for (int i = 0; i < 100; ++i) {
    const double t = trov_arrow::impurity::draw_threshold(-big, big, rng);
    ASSERT_TRUE(-big <= t && t < big);
  }
  EXPECT_EQ(
      std::bit_cast<std::uint64_t>(trov_arrow::impurity::draw_threshold(-0.0, 1.0, rng)) >> 63, 0u);
}

TEST(Ranks, EqualValuesShareARankInValueOrder) {
  const std::vector<double> v{3.0, -0.0, 0.0, -1.0, 3.0, std::numeric_limits<double>::infinity()};
  const auto r = rank_column(v.data(), v.size());
  EXPECT_EQ(r->rank, (std::vector<std::uint32_t>{2, 1, 1, 0, 2, 3}));
  EXPECT_EQ(r->column.distinct, 4u);
  const std::vector<std::int8_t> i{-128, 127, 0, -1, 0};
  EXPECT_EQ(rank_column(i.data(), i.size())->rank, (std::vector<std::uint32_t>{0, 3, 2, 1, 2}));
}

TEST(Ranks, AColumnWithNanIsNotRanked) {
  // The split search must still fail where it meets the NaN.
  const std::vector<float> v{1.0f, std::nanf(""), 2.0f};
  EXPECT_FALSE(rank_column(v.data(), v.size())->column.ranked());
}

TEST(Ranks, RankOrderIsTheStableOrderOfTheRows) {
  RfRng rng = RfRng::from_seed(5, 1);
  const std::vector<std::uint16_t> v = tied_values<std::uint16_t>(3000, rng);
  const auto ranks = rank_column(v.data(), v.size());
  const RankedColumn& ranked = ranks->column;
  for (const std::size_t size : {5, 100, 1000, 2999, 9000}) {
    const RowList rows = node_rows(v.size(), size, rng);
    const auto [keys, copies] = sorted_by_rank(ranked, rows);
    // Every row once, as a group of all its copies.
    std::size_t covered = 0;
    for (const std::uint64_t k : keys) {
      const std::uint64_t p = k & 0xFFFFFFFF;
      for (std::uint64_t c = 1; c < copies[p]; ++c) ASSERT_EQ(rows[p + c], rows[p]);
      ASSERT_TRUE(p + copies[p] == rows.size() || rows[p + copies[p]] != rows[p]);
      covered += copies[p];
    }
    ASSERT_EQ(covered, size);
    for (std::size_t i = 0; i + 1 < keys.size(); ++i) {
      const std::uint64_t a = keys[i] & 0xFFFFFFFF;
      const std::uint64_t b = keys[i + 1] & 0xFFFFFFFF;
      // Ascending values; among equal values, ascending positions.
      ASSERT_TRUE(v[rows[a]] < v[rows[b]] || (v[rows[a]] == v[rows[b]] && a < b)) << i;
    }
  }
}

TEST(Ranks, RankedScansFindTheSplitsOfValueScans) {
  expect_same_split_either_way<double>(1);
  expect_same_split_either_way<float>(2);
  expect_same_split_either_way<std::int64_t>(3);
  expect_same_split_either_way<std::int8_t>(4);
  expect_same_split_either_way<std::uint32_t>(5);
  expect_same_split_either_way<std::uint64_t>(6);
}

TEST(Ranks, CountedScansFindTheSplitsOfValueScans) {
  expect_same_split_when_counted<double>(7);
  expect_same_split_when_counted<float>(8);
  expect_same_split_when_counted<std::int16_t>(9);
  expect_same_split_when_counted<std::uint64_t>(10);
}

TEST(Scores, PairedDivisionsAreTheDivisionsTheyStandFor) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const double denormal = std::numeric_limits<double>::denorm_min();
  // (numerator, denominator) pairs: counts and sides as scans form them,
  // and the values where a division's rounding or special cases show.
  const std::vector<std::pair<double, double>> cases = {
      {1.0, 3.0},     {2.0, 3.0},         {7.0, 1e6},    {999983.0, 1000003.0},
      {0.0, 5.0},     {-0.0, 5.0},        {1.0, -0.0},   {0.0, 0.0},
      {kInf, 2.0},    {1.0, kInf},        {kInf, kInf},  {denormal, 3.0},
      {1e308, 1e-10}, {-2.5e-300, 1e300}, {4.0e15, 7.0}, {0.1, 0.3}};
  for (const auto& [a0, b0] : cases) {
    for (const auto& [a1, b1] : cases) {
      const trov_arrow::impurity::Quotients q = trov_arrow::impurity::divide_pair(a0, b0, a1, b1);
      const volatile double d0 = a0 / b0;  // each division on its own
      const volatile double d1 = a1 / b1;
      EXPECT_EQ(std::bit_cast<std::uint64_t>(q.first), std::bit_cast<std::uint64_t>(double{d0}))
          << a0 << " / " << b0;
      EXPECT_EQ(std::bit_cast<std::uint64_t>(q.second), std::bit_cast<std::uint64_t>(double{d1}))
          << a1 << " / " << b1;
    }
  }
}

// Nodes of up to `kQuotientMaxRows` rows read every quotient of a Gini score
// from a table: each boundary of such a node (every first side of every size,
// with two classes and with three) scores the bits of the score divided out,
// and so does the first larger node. A side and its complement score the same
// bits, which the subset search relies on to score only half of the subsets.
TEST(Scores, TabledGiniIsTheDividedGiniAndSymmetricInItsSides) {
  const auto bits = [](double x) { return std::bit_cast<std::uint64_t>(x); };
  const auto check = [&](const std::vector<std::uint64_t>& total,
                         const std::vector<std::uint64_t>& a, std::uint64_t n, std::uint64_t n1) {
    const auto score = cls::GiniScore::of(n);
    const double divided = cls::gini_score(a.data(), total, n, n1);
    ASSERT_EQ(bits(score(a.data(), total, n, n1)), bits(divided))
        << "n " << n << " n1 " << n1 << " a0 " << a[0];
    std::vector<std::uint64_t> other(total.size());
    for (std::size_t c = 0; c < total.size(); ++c) other[c] = total[c] - a[c];
    ASSERT_EQ(bits(score(other.data(), total, n, n - n1)), bits(divided))
        << "n " << n << " n1 " << n1 << " a0 " << a[0];
  };
  for (std::uint64_t n = 2; n <= cls::kQuotientMaxRows + 1; ++n) {
    const std::vector<std::uint64_t> total = {n / 3, n - n / 3};
    for (std::uint64_t n1 = 1; n1 < n; ++n1) {
      const std::uint64_t lowest = n1 > total[1] ? n1 - total[1] : 0;
      for (std::uint64_t a0 = lowest; a0 <= std::min(total[0], n1); ++a0)
        check(total, {a0, n1 - a0}, n, n1);
    }
  }
  RfRng rng = RfRng::from_seed(11, 5);
  for (const std::uint64_t n : {3ULL, 7ULL, 64ULL, 255ULL, 256ULL, 257ULL}) {
    const std::vector<std::uint64_t> total = {n / 2, n / 4, n - n / 2 - n / 4};
    for (int draw = 0; draw < 2000; ++draw) {
      std::vector<std::uint64_t> a(3);
      for (std::size_t c = 0; c < 3; ++c) a[c] = rng.up_to(total[c] + 1);
      const std::uint64_t n1 = a[0] + a[1] + a[2];
      if (n1 == 0 || n1 == n) continue;
      check(total, a, n, n1);
    }
  }
}

namespace {

using trov_arrow::impurity::MonotoneCriterion;
using trov_arrow::impurity::split_bounds;

qel::ValueBounds bounds(double lower, double upper) {
  return qel::ValueBounds{lower, upper};
}

}  // namespace

// A split on a constrained column bounds the side that must stay lower
// above, and the other below, at the midpoint of their values, within the
// node's own bounds.
TEST(Monotone, SplitBoundsMeetAtTheMidpoint) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    qel::ValueBounds node;
    std::int8_t direction;
    double false_value, true_value;
    qel::ValueBounds want_true, want_false;
  };
  const Case cases[] = {
      {"rising", bounds(-inf, inf), 1, 1.0, 3.0, bounds(2.0, inf), bounds(-inf, 2.0)},
      {"falling", bounds(-inf, inf), -1, 3.0, 1.0, bounds(-inf, 2.0), bounds(2.0, inf)},
      {"within the node's", bounds(0.0, 1.5), 1, 1.0, 3.0, bounds(1.5, 1.5), bounds(0.0, 1.5)},
      {"a side without value", bounds(-inf, inf), 1, nan, 3.0, bounds(3.0, inf), bounds(-inf, 3.0)},
      {"neither side with one", bounds(-1.0, 4.0), 1, nan, nan, bounds(0.0, 4.0),
       bounds(-1.0, 0.0)},
  };
  for (const Case& c : cases) {
    const auto [on_true, on_false] = split_bounds(c.node, c.direction, c.false_value, c.true_value);
    EXPECT_EQ(on_true, c.want_true) << c.what;
    EXPECT_EQ(on_false, c.want_false) << c.what;
  }
}

// The ordered scans put the lower values first: a boundary is admissible
// where the first side's mean is at most the second's (rising), or at
// least (falling), both within the node's bounds.
TEST(Monotone, ABoundaryIsAdmissibleWhereItsSidesKeepTheDirection) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<double> y = {3.0, 1.0, 2.0, 4.0};  // in value order
  reg::TargetSlice<trov_arrow::CountedRows> slice;
  for (const double v : y) {
    slice.sum += v;
    slice.sum_sq += v * v;
  }
  slice.count = y.size();
  struct Case {
    const char* what;
    std::int8_t direction;
    qel::ValueBounds node;
    std::vector<bool> admissible;  // after 1, 2 and 3 rows
  };
  const Case cases[] = {
      {"rising", 1, bounds(-inf, inf), {false, true, true}},
      {"falling", -1, bounds(-inf, inf), {true, false, false}},
      {"rising below 3.5", 1, bounds(-inf, 3.5), {false, true, false}},
      {"falling above 2.4", -1, bounds(2.4, inf), {false, false, false}},
  };
  for (const Case& c : cases) {
    MonotoneCriterion<reg::SquaredErrorCriterion<trov_arrow::CountedRows>> criterion{
        reg::SquaredErrorCriterion<trov_arrow::CountedRows>(slice), c.direction, c.node};
    for (std::size_t k = 0; k < 3; ++k) {
      criterion.move_left(y[k]);
      EXPECT_EQ(criterion.admissible(k + 1), c.admissible[k]) << c.what << " after " << k + 1;
    }
  }
}
