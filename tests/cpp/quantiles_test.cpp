/*
 * Tests weighted quantiles and the per-tree leaf samples a forest keeps when leaf_samples is set.
 * The quantile tests pass unordered weighted values through a helper and compare them with exact
 * expected results. The leaf tests train small forests on a seeded random frame, draw each tree's
 * bag again from the same seed pair, and route every row to its leaf. They then check the stored
 * rows, counts, row order and out-of-bag leaves against that. The last test checks that keeping
 * samples changes no tree and that the thread count changes no sample.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/forest/forest.hpp"
#include "engine/forest/quantiles.hpp"
#include "tests/cpp/test_frame.hpp"

using qel::RfRng;
using qel::RowList;
using qel::WeightedValue;
using testing_frame::Frame;
using ForestT = qel::Forest<Frame>;
using TreeT = ForestT::TreeT;

namespace {

std::vector<double> quantiles_of(std::vector<WeightedValue> sample, std::vector<double> qs) {
  // One output slot per requested quantile, in the same order as qs.
  std::vector<double> out(qs.size());
  qel::weighted_quantiles(sample, qs, out.data());
  return out;
}

Frame numbered_frame(std::size_t n) {
  std::vector<std::vector<double>> cols(3, std::vector<double>(n));
  std::vector<std::uint64_t> classes(n);
  // A fixed seed pair makes every run build the same frame.
  RfRng rng = RfRng::from_seed(3, 7);
  for (std::size_t r = 0; r < n; ++r) {
    for (auto& c : cols) c[r] = static_cast<double>(rng.up_to(30));
    // The class is 1 exactly when the first two columns sum above 30, e.g. 20 + 15 = 35 gives 1
    // and 10 + 20 = 30 gives 0.
    classes[r] = cols[0][r] + cols[1][r] > 30 ? 1 : 0;
  }
  return Frame(cols, classes, 2);
}

}  // namespace

TEST(WeightedQuantiles, EqualWeightsAreHazenQuantiles) {
  // numpy.quantile([1, 2, 3, 4], q, method="hazen")
  EXPECT_EQ(quantiles_of({{3, 1}, {1, 1}, {4, 1}, {2, 1}}, {0, 0.125, 0.25, 0.5, 0.9, 1}),
            (std::vector<double>{1, 1, 1.5, 2.5, 4, 4}));
}

TEST(WeightedQuantiles, EqualValuesPoolTheirWeight) {
  // 2 holds half the weight (two entries), 5 the other half: middles 0.25, 0.75.
  EXPECT_EQ(quantiles_of({{5, 2}, {2, 1}, {2, 1}}, {0.25, 0.5, 0.75}),
            (std::vector<double>{2, 3.5, 5}));
  // Weights need not add up to 1, and one value is every quantile.
  EXPECT_EQ(quantiles_of({{7, 0.3}, {7, 0.2}}, {0, 0.5, 1}), (std::vector<double>{7, 7, 7}));
}

// An empty sample yields NaN for the requested quantile rather than failing.
TEST(WeightedQuantiles, EmptySampleIsNaN) {
  const auto out = quantiles_of({}, {0.5});
  EXPECT_TRUE(std::isnan(out[0]));
}

TEST(LeafSamples, EveryDrawnRowIsInTheLeafItReaches) {
  const Frame f = numbered_frame(120);
  qel::TrainParams p{.trees = 5, .tries = 2, .seed = 11};
  p.leaf_samples = true;
  const auto forest = ForestT::new_parallel(f, p);
  ASSERT_EQ(forest.leaf_samples.size(), 5u);
  for (std::size_t t = 0; t < 5; ++t) {
    const TreeT& tree = forest.trees.items()[t];
    const qel::LeafSamples& s = forest.leaf_samples[t];
    const TreeT::LeafNumbering number(tree);
    ASSERT_EQ(s.leaves(), number.leaves());
    // The tree's own draw, taken again: its counts are the samples' counts.
    RfRng rng = RfRng::from_seed(11, t + 1);
    RowList bag;
    RowList oob;
    p.sampling.draw(f.nrow(), rng, bag, oob);
    std::vector<std::uint32_t> drawn(f.nrow(), 0);
    for (const std::uint64_t r : bag) ++drawn[r];
    std::vector<std::uint32_t> seen(f.nrow(), 0);
    std::vector<std::int64_t> leaf_of(f.nrow(), -1);
    qel::RowListPool cache;
    RowList all;
    for (std::uint64_t r = 0; r < f.nrow(); ++r) all.push_back(r);
    // Every row is routed, not only bagged ones, so out-of-bag rows also get a leaf number to
    // compare with oob_leaves.
    tree.route_to_leaf_positions(
        f, all, cache, [&](std::uint64_t row, std::uint64_t at) { leaf_of[row] = number(at); });
    for (std::uint64_t leaf = 0; leaf < s.leaves(); ++leaf) {
      const auto samples = s.leaf(leaf);
      std::uint32_t draws = 0;
      for (std::size_t k = 0; k < samples.size(); ++k) {
        const std::uint32_t row = samples.row(k);
        EXPECT_EQ(leaf_of[row], static_cast<std::int64_t>(leaf));
        EXPECT_EQ(samples.count(k), drawn[row]);
        seen[row] += samples.count(k);
        draws += samples.count(k);
        if (k > 0) {
          // Rows within a leaf must be strictly ascending, so each row appears at most once and
          // carries its full draw count.
          EXPECT_LT(samples.row(k - 1), row);
        }
      }
      EXPECT_EQ(samples.draws, draws);
    }
    // Summed over all leaves, each drawn row is seen exactly as often as it was drawn, and undrawn
    // rows appear in no leaf.
    EXPECT_EQ(seen, drawn);
    ASSERT_EQ(s.oob_rows.size(), oob.size());
    for (std::size_t k = 0; k < oob.size(); ++k) {
      EXPECT_EQ(s.oob_rows[k], oob[k]);
      EXPECT_EQ(s.oob_leaves[k], leaf_of[oob[k]]);
    }
  }
}

TEST(LeafSamples, KeepingThemChangesNoTreeAndNoThreadCountChangesThem) {
  const Frame f = numbered_frame(150);
  qel::TrainParams p{.trees = 8, .tries = 2, .oob = true, .seed = 4};
  const auto plain = ForestT::new_parallel(f, p);
  p.leaf_samples = true;
  const auto one = ForestT::new_parallel(f, p);
  // Identical trees show that recording samples neither alters splits nor changes the trees'
  // draws.
  EXPECT_EQ(one.trees.items(), plain.trees.items());
  EXPECT_TRUE(plain.leaf_samples.empty());
  // Each thread count must reproduce the samples from the default run exactly.
  for (std::uint64_t threads : {2, 3, 8}) {
    p.threads = threads;
    const auto many = ForestT::new_parallel(f, p);
    EXPECT_EQ(many.leaf_samples, one.leaf_samples) << threads << " threads";
  }
}
