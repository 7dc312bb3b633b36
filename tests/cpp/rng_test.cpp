#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <vector>

#include "engine/error.hpp"
#include "engine/rng.hpp"
#include "engine/row_list.hpp"
#include "tests/cpp/test_frame.hpp"

using qel::RfRng;
using qel::RowList;

using testing_frame::panic_message;

TEST(RfRng, FromSeed42) {
  RfRng rng = RfRng::from_seed(42, 1);
  EXPECT_EQ(rng.state(), 8647191391818483560ULL);
  EXPECT_EQ(rng.next_u32(), 812384312u);
  EXPECT_EQ(rng.next_u32(), 2560358063u);
  EXPECT_EQ(rng.next_u32(), 3425943684u);
}

TEST(RfRng, FiveDrawsUpToTen) {
  RfRng rng = RfRng::from_seed(42, 1);
  std::vector<std::uint64_t> got;
  for (int i = 0; i < 5; ++i) got.push_back(rng.up_to(10));
  EXPECT_EQ(got, (std::vector<std::uint64_t>{2, 3, 4, 5, 1}));
}

TEST(RfRng, FromSeedZero) {
  RfRng rng = RfRng::from_seed(0, 1);
  EXPECT_EQ(rng.state(), 6364136223846793006ULL);
  EXPECT_EQ(rng.next_u32(), 3837872008u);
}

TEST(RfRng, UpToOneLeavesTheStreamUntouched) {
  RfRng a = RfRng::from_seed(7, 3);
  RfRng b = a;
  EXPECT_EQ(a.up_to(1), 0u);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.up_to(1000), b.up_to(1000));
}

TEST(RfRng, FatalAssertions) {
  EXPECT_EQ(panic_message([] { RfRng::from_seed(1, 0); }), "assertion failed: hop > 0");
  EXPECT_EQ(panic_message([] { RfRng::from_seed(1, 1).up_to(0); }), "assertion failed: up_to > 0");
  EXPECT_EQ(panic_message([] { RfRng::from_raw(5, 0).up_to(3); }),
            "assertion failed: self.hop > 0");
}

// The threshold is 2^64 mod n: for n = 7 that is 2 (the 32-bit rule would
// give 4), for n = 100 it is 16 (not 96). A state of k << 27 outputs k (no
// rotation, nothing from the high shift), which lets the test pick outputs.
TEST(RfRng, RejectionThresholdIs64BitRemainder) {
  auto outputs = [](std::uint64_t k) { return RfRng::from_raw(k << 27, 1); };
  {
    RfRng rng = outputs(3);  // 3 >= 2: accepted, where the 32-bit rule rejects it
    RfRng one_step = rng;
    one_step.next_u32();
    EXPECT_EQ(rng.up_to(7), 3u);
    EXPECT_EQ(rng, one_step);
  }
  {
    RfRng rng = outputs(1);  // 1 < 2: rejected, a second output is drawn
    RfRng two_steps = rng;
    two_steps.next_u32();
    const std::uint64_t second = two_steps.next_u32();
    ASSERT_GE(second, 2u) << "the chosen state must give a second output past the rejection "
                             "threshold, or the case shows nothing";
    EXPECT_EQ(rng.up_to(7), second % 7);
    EXPECT_EQ(rng, two_steps);
  }
  {
    RfRng rng = outputs(20);  // 20 >= 16: accepted for n = 100 (the 32-bit rule gives 96)
    EXPECT_EQ(rng.up_to(100), 20u);
  }
}

// A draw's remainder is taken without a division; it must be the division's,
// for every output (below 2^32) and every n up to 2^32, at the edges of both.
TEST(RfRng, DivisionFreeRemaindersAreTheDivisions) {
  const std::uint64_t two32 = std::uint64_t{1} << 32;
  std::vector<std::uint64_t> ns = {1,           2,
                                   3,           7,
                                   10,          100,
                                   255,         256,
                                   257,         1000,
                                   65535,       65536,
                                   65537,       999983,
                                   (two32 / 3), (two32 / 2) - 1,
                                   two32 / 2,   (two32 / 2) + 1,
                                   two32 - 2,   two32 - 1,
                                   two32};
  RfRng pick = RfRng::from_seed(11, 1);
  for (int i = 0; i < 200; ++i) ns.push_back(1 + pick.next_u32());
  for (const std::uint64_t n : ns) {
    const qel::DrawBelow below(n);
    EXPECT_EQ(below.threshold(), (0 - n) % n) << n;
    std::vector<std::uint64_t> rs = {0, 1, n - 1, n % two32, two32 - 1, two32 - 2, n / 2};
    for (int i = 0; i < 200; ++i) rs.push_back(pick.next_u32());
    for (std::uint64_t r : rs) {
      r %= two32;
      ASSERT_EQ(below.remainder(r), r % n) << r << " mod " << n;
    }
  }
}

// The draws of `up_to` are those of the plain rule (reject outputs below
// 2^64 mod n, then take the remainder), n tabled or not, one at a time or
// with the constants made once.
TEST(RfRng, UpToDrawsAsThePlainRule) {
  auto plain = [](RfRng& rng, std::uint64_t n) -> std::uint64_t {
    if (n == 1) return 0;
    const std::uint64_t threshold = (0 - n) % n;
    for (;;) {
      const std::uint64_t r = rng.next_u32();
      if (r >= threshold) return r % n;
    }
  };
  RfRng a = RfRng::from_seed(3, 5);
  RfRng b = a;
  RfRng c = a;
  for (std::uint64_t n = 1; n < 3 * RfRng::kTabled; ++n)
    for (int k = 0; k < 20; ++k) {
      const std::uint64_t want = plain(a, n);
      ASSERT_EQ(b.up_to(n), want) << n;
      ASSERT_EQ(c.up_to(qel::DrawBelow(n)), want) << n;
    }
  for (const std::uint64_t n : {std::uint64_t{1} << 31, (std::uint64_t{1} << 32) - 1,
                                std::uint64_t{1} << 32, std::uint64_t{999999937}})
    for (int k = 0; k < 50; ++k) ASSERT_EQ(b.up_to(n), plain(a, n)) << n;
  EXPECT_EQ(a, b);
  EXPECT_EQ(panic_message([] { RfRng::from_seed(1, 1).up_to((std::uint64_t{1} << 32) + 1); }),
            "assertion failed: up_to <= 2^32");
  EXPECT_EQ(panic_message([] { RfRng::from_seed(1, 1).up_to(qel::DrawBelow(0)); }),
            "assertion failed: up_to > 0");
}

TEST(RowList, NewAll) {
  EXPECT_EQ(RowList::new_all(4), (RowList{0, 1, 2, 3}));
}

TEST(RowList, BagOobEmptyAndSingle) {
  RfRng rng = RfRng::from_seed(1, 1);
  auto zero = RowList::new_bag_oob(0, rng);
  EXPECT_TRUE(zero.bag.empty());
  EXPECT_TRUE(zero.oob.empty());
  const RfRng before = rng;
  auto one = RowList::new_bag_oob(1, rng);
  EXPECT_EQ(one.bag, (RowList{0}));
  EXPECT_TRUE(one.oob.empty());
  EXPECT_EQ(rng, before);
}

class BagOobSizes : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(BagOobSizes, BagAndOobPartitionTheRows) {
  const std::uint64_t n = GetParam();
  RfRng rng = RfRng::from_seed(n * 31 + 5, 2);
  RfRng copy = rng;
  auto [bag, oob] = RowList::new_bag_oob(n, rng);
  ASSERT_EQ(bag.size(), n);
  EXPECT_TRUE(std::is_sorted(bag.begin(), bag.end()));
  EXPECT_TRUE(std::adjacent_find(oob.begin(), oob.end(), std::greater_equal<>()) == oob.end());
  std::vector<bool> seen(n, false);
  for (auto r : bag) seen[r] = true;
  for (auto r : oob) {
    EXPECT_FALSE(seen[r]) << "row " << r << " in bag and oob";
    seen[r] = true;
  }
  EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](bool b) { return b; }));
  for (std::uint64_t i = 0; i < n; ++i) copy.up_to(n);  // exactly n draws
  EXPECT_EQ(rng, copy);
}

INSTANTIATE_TEST_SUITE_P(Sizes, BagOobSizes, ::testing::Values(2, 3, 10, 100, 1000, 4097));

// A sample of `draws` rows: the bag holds exactly that many (distinct
// without replacement), in row order, and the out-of-bag rows are exactly
// the rows never drawn; with replacement and n draws it is the bootstrap.
TEST(RowList, SamplesOfAnySizeWithOrWithoutReplacement) {
  for (const std::uint64_t n : {1, 2, 7, 100, 1000}) {
    for (const std::uint64_t draws : {std::uint64_t{1}, n / 3 + 1, n, 2 * n}) {
      for (const bool replace : {true, false}) {
        RfRng rng = RfRng::from_seed(n + draws, 3);
        RowList bag;
        RowList oob;
        RowList::draw_sample(n, draws, replace, rng, bag, oob);
        ASSERT_EQ(bag.size(), replace ? draws : std::min(draws, n)) << n << " " << draws;
        EXPECT_TRUE(std::is_sorted(bag.begin(), bag.end()));
        if (!replace) {
          EXPECT_TRUE(std::adjacent_find(bag.begin(), bag.end()) == bag.end()) << "a row twice";
        }
        std::vector<bool> drawn(n, false);
        for (auto r : bag) drawn[r] = true;
        RowList never;
        for (std::uint64_t r = 0; r < n; ++r)
          if (!drawn[r]) never.push_back(r);
        EXPECT_EQ(oob, never) << n << " " << draws << " " << replace;
      }
    }
    RfRng a = RfRng::from_seed(n, 4);
    RfRng b = a;
    RowList bag;
    RowList oob;
    RowList::draw_sample(n, n, true, a, bag, oob);
    EXPECT_EQ(RowList::new_bag_oob(n, b).bag, bag);
    EXPECT_EQ(a, b);
  }
}

TEST(RowList, WeightedDrawsOfUnitWeightsAreThePlainDraws) {
  for (const std::uint64_t n : {1u, 2u, 7u, 100u}) {
    const qel::RowWeights ones = qel::RowWeights::of(std::vector<double>(n, 1.0));
    for (const bool replace : {true, false}) {
      for (const std::uint64_t draws : {std::uint64_t{1}, n / 2 + 1, n}) {
        RfRng a = RfRng::from_seed(9, 3);
        RfRng b = RfRng::from_seed(9, 3);
        RowList bag, oob, weighted_bag, weighted_oob;
        RowList::draw_sample(n, draws, replace, a, bag, oob);
        RowList::draw_weighted(ones, draws, replace, b, weighted_bag, weighted_oob);
        EXPECT_EQ(weighted_bag, bag);
        EXPECT_EQ(weighted_oob, oob);
        EXPECT_EQ(a, b);  // the same draws, so the streams stay in step
      }
    }
  }
}

TEST(RowList, WeightedDrawsFollowTheWeights) {
  // Row 0 weighs 0, row 1 weighs 1, row 2 weighs 3, row 3 weighs 6.
  const qel::RowWeights w = qel::RowWeights::of({0.0, 1.0, 3.0, 6.0});
  EXPECT_EQ(w.support, (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(w.copies, (std::vector<std::uint32_t>{1, 3, 6}));
  RfRng rng = RfRng::from_seed(4, 1);
  RowList bag, oob;
  RowList::draw_weighted(w, 100000, true, rng, bag, oob);
  std::vector<double> share(4, 0.0);
  for (const std::uint64_t r : bag) share[r] += 1.0 / 100000;
  EXPECT_EQ(share[0], 0.0);
  EXPECT_NEAR(share[1], 0.1, 0.005);
  EXPECT_NEAR(share[2], 0.3, 0.005);
  EXPECT_NEAR(share[3], 0.6, 0.005);
  EXPECT_TRUE(oob.empty());
  // Without replacement a drawn row enters as often as its whole weight,
  // and the weightless row is never out of bag.
  RowList::draw_weighted(w, 2, false, rng, bag, oob);
  EXPECT_EQ(oob.size(), 1u);
  EXPECT_NE(oob[0], 0u);
  std::uint64_t expected = 0;
  for (const std::uint64_t r : {1u, 2u, 3u})
    if (r != oob[0]) expected += static_cast<std::uint64_t>(w.weights[r]);
  EXPECT_EQ(bag.size(), expected);
  EXPECT_TRUE(std::is_sorted(bag.begin(), bag.end()));
  // Fractional weights have no whole copies.
  EXPECT_TRUE(qel::RowWeights::of({0.5, 1.0}).copies.empty());
  EXPECT_TRUE(qel::RowWeights::of({2.0, 2.0}).cumulative.empty());
}

TEST(RowList, WholeWeightsRepeatRowsOnlyUpToAFewTimesTheTable) {
  // 2^20 copies at least, else 8 per row of positive weight: beyond, the
  // trees weigh their rows and the bag holds each row once.
  EXPECT_EQ(qel::RowWeights::copies_limit(4), std::uint64_t{1} << 20);
  EXPECT_EQ(qel::RowWeights::copies_limit(1000000), 8000000u);
  EXPECT_EQ(qel::RowWeights::of(std::vector<double>(4, 262144.0)).copies.size(), 4u);
  EXPECT_TRUE(qel::RowWeights::of(std::vector<double>(4, 262145.0)).copies.empty());
  EXPECT_TRUE(qel::RowWeights::of(std::vector<double>(4, 16777216.0)).copies.empty());
  std::vector<double> w(300000, 8.0);
  EXPECT_EQ(qel::RowWeights::of(w).copies.size(), w.size());
  w[5] = 9.0;
  EXPECT_TRUE(qel::RowWeights::of(w).copies.empty());
  // Weighed rows enter each tree once without replacement.
  const qel::RowWeights heavy = qel::RowWeights::of({0.0, 1e9, 3e9, 5.0});
  RfRng rng = RfRng::from_seed(4, 1);
  RowList bag, oob;
  RowList::draw_weighted(heavy, 0, false, rng, bag, oob);
  EXPECT_EQ(bag, (RowList{1, 2, 3}));
  EXPECT_TRUE(oob.empty());
}

TEST(RowList, PermuteDrawCounts) {
  for (std::uint64_t n : {0, 1, 2, 5, 50}) {
    RfRng rng = RfRng::from_seed(9, 1);
    RfRng copy = rng;
    RowList m = RowList::new_all(n);
    RowList p = m.permute(rng);
    EXPECT_EQ(m, RowList::new_all(n));
    RowList sorted = p;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, m);
    for (std::uint64_t i = 0; i + 1 < n; ++i) copy.up_to(n - i);
    EXPECT_EQ(rng, copy) << "n = " << n;
  }
}

struct VectorSplitter {
  std::vector<bool> sides;
  template <class F>
  void route(F&& f) const {
    for (std::size_t i = 0; i < sides.size(); ++i) f(sides[i], i);
  }
};

TEST(RowList, SplitTogetherInto) {
  RowList self{5, 6, 7, 8};
  RowList other{1, 2, 3, 4};
  RowList ts{99}, to{99}, fs, fo;
  self.split_together_into(other, VectorSplitter{{true, false, false, true}}, ts, to, fs, fo);
  EXPECT_EQ(ts, (RowList{5, 8}));
  EXPECT_EQ(to, (RowList{1, 4}));
  EXPECT_EQ(fs, (RowList{6, 7}));
  EXPECT_EQ(fo, (RowList{2, 3}));
  RowList empty;
  empty.split_together_into(RowList{}, VectorSplitter{{}}, ts, to, fs, fo);
  EXPECT_TRUE(ts.empty() && to.empty() && fs.empty() && fo.empty());
  EXPECT_EQ(panic_message([&] {
              self.split_together_into(RowList{1}, VectorSplitter{{true}}, ts, to, fs, fo);
            }),
            "assertion `left == right` failed\n  left: 4\n right: 1");
}

TEST(RowListPool, TakeReturnsEmptyRecycledBuffers) {
  qel::RowListPool cache;
  RowList m = cache.take();
  m.assign(100, 7);
  const auto* data = m.data();
  cache.release(std::move(m));
  RowList again = cache.take();
  EXPECT_TRUE(again.empty());
  EXPECT_EQ(again.data(), data);
  EXPECT_GE(again.capacity(), 100u);
}

/// Routes the rows of a span by a predicate on the row, reading them as
/// the partition rewrites them (as a frame's router does).
struct PredicateSplitter {
  qel::Rows rows;
  std::function<bool(std::uint64_t)> side;
  template <class F>
  void route(F&& f) const {
    for (const std::uint64_t r : rows) f(side(r), r);
  }
};

TEST(RowList, PartitionRowsKeepsEachSideInOrder) {
  struct Case {
    RowList rows;
    std::function<bool(std::uint64_t)> side;
    RowList expected;
    std::size_t n_true;
  };
  const auto even = [](std::uint64_t r) { return r % 2 == 0; };
  const std::vector<Case> cases = {
      {{5, 0, 2, 0, 1, 1, 3}, even, {0, 2, 0, 5, 1, 1, 3}, 3},
      {{4, 2, 2, 8}, even, {4, 2, 2, 8}, 4},
      {{3, 1, 1}, even, {3, 1, 1}, 0},
      {{}, even, {}, 0},
      {{1, 2, 3, 4, 5, 6}, [](std::uint64_t r) { return r > 3; }, {4, 5, 6, 1, 2, 3}, 3},
  };
  std::vector<std::uint64_t> spill(2, 99);  // too short at first; grown and reused
  for (const Case& c : cases) {
    RowList rows = c.rows;
    const std::size_t n_true =
        qel::partition_rows(std::span<std::uint64_t>(rows), PredicateSplitter{rows, c.side}, spill);
    EXPECT_EQ(n_true, c.n_true);
    EXPECT_EQ(rows, c.expected);
  }
}
