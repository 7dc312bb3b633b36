/*
 * Tests qel::Forest training, prediction and permutation importance on small frames. Tree i
 * depends only on the seed and i, so results are checked to be bit-identical across thread counts
 * and tree counts. Training tree ranges separately and folding their contributions in tree order
 * is checked to equal one run. The file also checks the paired importance walk against a
 * brute-force walk, ImportanceAggregator statistics and merging, both accuracy-drop aggregators on
 * worked numbers, how a failing worker is reported, and a deep tree handled on a separate thread.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <thread>

#include "engine/forest/forest.hpp"
#include "model/classification/frame.hpp"
#include "model/regression/frame.hpp"
#include "tests/cpp/test_frame.hpp"

using qel::ImportanceAggregator;
using qel::RfRng;
using qel::RowList;
using testing_frame::Frame;
using testing_frame::panic_message;
using ForestT = qel::Forest<Frame>;
using TreeT = ForestT::TreeT;
using trov_arrow::classification::Votes;

namespace {

// Four columns of draws from rng.up_to(20). The class is 1 when col0 + col1 > 20, is flipped when
// rng.up_to(10) returns 0, and is forced to 2 when col2 < 2, giving three classes.
Frame noisy_frame(std::size_t n, std::uint64_t seed) {
  RfRng rng = RfRng::from_seed(seed, 7);
  std::vector<std::vector<double>> cols(4, std::vector<double>(n));
  std::vector<std::uint64_t> classes(n);
  for (std::size_t r = 0; r < n; ++r) {
    for (auto& c : cols) c[r] = static_cast<double>(rng.up_to(20));
    classes[r] = (cols[0][r] + cols[1][r] > 20 ? 1 : 0) ^ (rng.up_to(10) == 0 ? 1 : 0);
    if (cols[2][r] < 2) classes[r] = 2;
  }
  return Frame(cols, classes, 3);
}

TreeT grow_tree(const Frame& f, std::uint64_t seed, std::uint64_t i, std::uint64_t tries) {
  // Stream i + 1 of the seed, drawn bag first and then splits: the next test checks that forest
  // tree i equals this tree, which pins down how the forest seeds each tree.
  RfRng rng = RfRng::from_seed(seed, i + 1);
  auto [bag, oob] = RowList::new_bag_oob(f.nrow(), rng);
  qel::AttributePool pool(f.ncol());
  return TreeT::new_rec(f, bag, tries, pool, qel::kMaxDepth, rng);
}

}  // namespace

TEST(Forest, OneThreadGivesTreesInIndexOrder) {
  Frame f = noisy_frame(60, 1);
  // With no thread count given, training must still yield trees in index order, with no votes or
  // importance unless asked for.
  auto forest = ForestT::new_parallel(f, {.trees = 6, .tries = 2, .seed = 9});
  ASSERT_EQ(forest.trees.items().size(), 6u);
  for (std::uint64_t i = 0; i < 6; ++i) EXPECT_EQ(forest.trees.items()[i], grow_tree(f, 9, i, 2));
  EXPECT_FALSE(forest.oob_votes);
  EXPECT_FALSE(forest.importance);
}

TEST(Forest, ThreadCountChangesNoBit) {
  Frame f = noisy_frame(80, 2);
  auto one = ForestT::new_parallel(
      f, {.trees = 12, .tries = 2, .importance = true, .oob = true, .seed = 5});
  // Every thread count, including more threads than trees, must give the same trees, votes and
  // importance bits as the default run.
  for (std::uint64_t threads : {1, 2, 3, 4, 20}) {
    auto many = ForestT::new_parallel(
        f,
        {.trees = 12, .tries = 2, .importance = true, .oob = true, .seed = 5, .threads = threads});
    EXPECT_EQ(one.trees.items(), many.trees.items()) << threads;
    EXPECT_EQ(*one.oob_votes, *many.oob_votes) << threads;
    EXPECT_EQ(*one.importance, *many.importance) << threads;  // bit-exact aggregators
  }
}

TEST(Forest, RangesFoldedInTreeOrderEqualOneRun) {
  Frame f = noisy_frame(90, 4);
  const qel::TrainParams all{
      .trees = 9, .tries = 2, .importance = true, .oob = true, .seed = 31, .threads = 2};
  auto one = ForestT::new_parallel(f, all);
  ForestT merged;
  merged.trees = qel::MaybeVec<TreeT>::kept();
  // merged starts with no trees, one empty vote per row and no importance entries.
  // fold_contribution then adds tree t's out-of-bag votes and importance in tree order, matching
  // the single run's summation order.
  merged.oob_votes.emplace(f.nrow(), f.new_votes());
  merged.importance.emplace();
  for (const auto& [begin, end] : {std::pair{0, 4}, std::pair{4, 5}, std::pair{5, 9}}) {
    qel::TrainParams range = all;
    range.begin = begin;
    range.end = end;
    range.keep_contributions = true;
    auto part = ForestT::new_parallel(f, range);
    // keep_contributions makes a range keep one contribution per tree it grew.
    ASSERT_EQ(part.contributions.size(), static_cast<std::size_t>(end - begin));
    for (int t = begin; t < end; ++t) {
      EXPECT_EQ(part.trees.items()[t - begin], one.trees.items()[t]);
      merged.trees.push(part.trees.items()[t - begin]);
      ForestT::fold_contribution(merged, t, all.seed, qel::Sampling{}, f.nrow(),
                                 part.contributions[t - begin]);
    }
  }
  EXPECT_EQ(merged.trees.items(), one.trees.items());
  EXPECT_EQ(*merged.oob_votes, *one.oob_votes);
  EXPECT_EQ(*merged.importance, *one.importance);
  EXPECT_TRUE(one.contributions.empty());  // kept only when asked for

  // A contribution with one out-of-bag verdict is refused. The expected count is recomputed by
  // replaying tree 0's bag draw from stream 1, as grow_tree does.
  ForestT::Contribution short_of_rows;
  short_of_rows.oob.resize(1);
  EXPECT_EQ(panic_message([&] {
              ForestT::fold_contribution(merged, 0, all.seed, qel::Sampling{}, f.nrow(),
                                         short_of_rows);
            }),
            "tree 0 has 1 out-of-bag verdicts, but its draw leaves " + std::to_string([&] {
              RfRng rng = RfRng::from_seed(all.seed, 1);
              return RowList::new_bag_oob(f.nrow(), rng).oob.size();
            }()) +
                " rows out of the bag");
}

TEST(Forest, MoreTreesKeepTheFirstOnes) {
  Frame f = noisy_frame(50, 3);
  auto ten = ForestT::new_parallel(f, {.trees = 10, .tries = 3, .seed = 77});
  auto eleven = ForestT::new_parallel(f, {.trees = 11, .tries = 3, .seed = 77});
  // Adding a tree leaves the first ten trees unchanged, because each tree's draws depend only on
  // the seed and its index.
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(ten.trees.items()[i], eleven.trees.items()[i]);
  EXPECT_EQ(eleven.trees.len(), 11u);
}

TEST(Forest, UnsavedTreesAreOnlyCounted) {
  Frame f = noisy_frame(40, 4);
  auto forest = ForestT::new_parallel(
      f, {.trees = 7, .tries = 2, .save_forest = false, .oob = true, .seed = 1, .threads = 3});
  // save_forest = false keeps only the tree count, yet out-of-bag votes are still produced.
  EXPECT_FALSE(forest.trees.is_kept());
  EXPECT_EQ(forest.trees.len(), 7u);
  ASSERT_TRUE(forest.oob_votes);
}

TEST(Forest, OobVotesFromTheImportancePassEqualPlainCasting) {
  Frame f = noisy_frame(70, 5);
  auto plain =
      ForestT::new_parallel(f, {.trees = 9, .tries = 2, .oob = true, .seed = 3, .threads = 2});
  auto through_importance = ForestT::new_parallel(
      f, {.trees = 9, .tries = 2, .importance = true, .oob = true, .seed = 3, .threads = 2});
  EXPECT_EQ(*plain.oob_votes, *through_importance.oob_votes);
  // Rows out of bag for some tree have votes; rows in every bag have none.
  std::vector<bool> ever_oob(f.nrow(), false);
  // Replays every tree's bag draw to find which rows were ever out of bag: exactly those rows must
  // carry a nonzero vote total.
  for (std::uint64_t i = 0; i < 9; ++i) {
    RfRng rng = RfRng::from_seed(3, i + 1);
    for (auto r : RowList::new_bag_oob(f.nrow(), rng).oob) ever_oob[r] = true;
  }
  for (std::uint64_t r = 0; r < f.nrow(); ++r) {
    std::uint64_t total = 0;
    for (auto c : (*plain.oob_votes)[r].counts) total += c;
    EXPECT_EQ(total > 0, ever_oob[r]) << r;
  }
}

TEST(Forest, MergingKeptWithCountedFails) {
  auto kept = qel::MaybeVec<int>::kept({1});
  // Merging a kept list with a counted one panics. Two counted lists add their counts: 2 + 3 = 5.
  EXPECT_EQ(panic_message([&] { kept.merge(qel::MaybeVec<int>::counted(2)); }),
            "Merging forests with and without trees");
  auto counted = qel::MaybeVec<int>::counted(2);
  counted.merge(qel::MaybeVec<int>::counted(3));
  EXPECT_EQ(counted.len(), 5u);
}

TEST(Forest, PredictParallelCastsOneVotePerTree) {
  Frame f = noisy_frame(50, 6);
  auto forest = ForestT::new_parallel(f, {.trees = 5, .tries = 2, .seed = 1, .threads = 2});
  for (std::uint64_t threads : {1, 3, 8}) {
    auto votes = forest.predict_parallel(f, threads);
    ASSERT_EQ(votes.size(), 50u);
    // Five trees give exactly five votes per row, whatever the thread count. A forest that kept no
    // trees casts none, and zero threads fails an assertion.
    for (const auto& v : votes) EXPECT_EQ(v.counts[0] + v.counts[1] + v.counts[2], 5u);
    EXPECT_EQ(votes, forest.predict_parallel(f, 1));
  }
  auto unsaved = ForestT::new_parallel(
      f, {.trees = 5, .tries = 2, .save_forest = false, .seed = 1, .threads = 2});
  for (const auto& v : unsaved.predict_parallel(f, 2))
    EXPECT_EQ(v.counts, (std::vector<std::uint64_t>{0, 0, 0}));
  EXPECT_EQ(panic_message([&] { forest.predict_parallel(f, 0); }), "assertion failed: threads > 0");
}

// The paired walk must give, for every feature b, exactly the prediction of
// each OOB row with column b alone replaced by its partner's value.
TEST(Importance, PairedWalkMatchesBruteForce) {
  for (std::uint64_t seed = 0; seed < 8; ++seed) {
    Frame f = noisy_frame(40, seed + 10);
    TreeT tree = grow_tree(f, seed, 0, 2);
    RfRng rng = RfRng::from_seed(seed, 99);
    RowList oob = RowList::new_all(f.nrow());
    // partner[k] is the row paired with oob[k]: when a node tests feature b, the walk reads that
    // row's value in place of its own.
    const RowList partner = oob.permute(rng);
    testing_frame::DaAggregator agg(f, oob, f.nrow());
    std::vector<std::uint64_t> path;
    qel::RowListPool cache;
    // One call walks the tree once for all features and records, in agg.shuffled_leaf, the leaf
    // each row reaches with feature b taken from its partner.
    qel::cast_votes_permutational(tree, 0, f, oob, partner, false, 0, path, cache, agg);
    for (std::uint64_t b = 0; b < f.ncol(); ++b) {
      for (std::size_t k = 0; k < oob.size(); ++k) {
        // Walk by hand with column b read from the partner.
        const std::uint64_t row = oob[k];
        std::uint64_t node = 0;
        bool met_b = false;
        while (!tree.node(node).is_leaf()) {
          const auto& n = tree.node(node);
          const std::uint64_t source = n.attribute == b ? partner[k] : row;
          met_b |= n.attribute == b;
          node = f.columns()[n.attribute][source] > n.pivot.threshold ? TreeT::true_child(node)
                                                                      : n.false_child;
        }
        const auto it = agg.shuffled_leaf.find(b);
        // A row whose path never tests b cannot move when b is shuffled, so no shuffled leaf may
        // be recorded for it.
        if (!met_b) {
          if (it != agg.shuffled_leaf.end()) {
            EXPECT_FALSE(it->second[row].has_value());
          }
          continue;
        }
        ASSERT_NE(it, agg.shuffled_leaf.end());
        EXPECT_EQ(it->second[row], tree.node(node).value) << "seed " << seed << " b " << b;
      }
      // Each OOB row ingested at most once per feature.
      if (auto it = agg.ingested.find(b); it != agg.ingested.end()) {
        auto rows = it->second;
        std::sort(rows.begin(), rows.end());
        EXPECT_TRUE(std::adjacent_find(rows.begin(), rows.end()) == rows.end());
      }
    }
  }
}

TEST(ImportanceAggregator, PushValueAndNormalised) {
  ImportanceAggregator a;
  // Running statistics: after 0.1, 0.2 and 0.3, the mean is 0.2 and m2, the sum of squared
  // deviations, is 0.02.
  for (double x : {0.1, 0.2, 0.3}) a.push(x);
  EXPECT_EQ(a.n, 3u);
  EXPECT_NEAR(a.mean, 0.2, 1e-15);
  EXPECT_NEAR(a.m2, 0.02, 1e-15);
  // value(4) treats the missing fourth value as zero: 0.6 / 4 = 0.15. value_normalised divides
  // that by the sample standard deviation over four values, sqrt(0.05 / 3) = 1 / sqrt(60), which
  // gives 0.15 * sqrt(60).
  EXPECT_NEAR(a.value(4), 0.15, 1e-15);
  ASSERT_TRUE(a.value_normalised(4));
  EXPECT_NEAR(*a.value_normalised(4), 0.15 * std::sqrt(60.0), 1e-12);
  ImportanceAggregator two;
  two.push(1);
  two.push(2);
  EXPECT_FALSE(two.value_normalised(10));
  ImportanceAggregator zeros;
  for (int i = 0; i < 4; ++i) zeros.push(0);
  // Zero spread leaves nothing to divide by, so no normalised value is returned.
  EXPECT_FALSE(zeros.value_normalised(4));
  // A count smaller than the number of pushed values fails an assertion.
  EXPECT_EQ(panic_message([&] { a.value(2); }), "assertion failed: count >= self.n");
  EXPECT_EQ(panic_message([&] { a.value_normalised(2); }), "assertion failed: count >= self.n");
}

TEST(ImportanceAggregator, MergeAndRawImage) {
  ImportanceAggregator a{2, 0.15, 0.005};
  // {2, 0.15, 0.005} describes the values 0.1 and 0.2, so merging {1, 0.3, 0} must equal the three
  // pushes above.
  a.merge(ImportanceAggregator{1, 0.3, 0.0});
  EXPECT_EQ(a.n, 3u);
  EXPECT_NEAR(a.mean, 0.2, 1e-15);
  EXPECT_NEAR(a.m2, 0.02, 1e-15);
  const ImportanceAggregator b{3, 0.2, 0.02};
  // The raw image begins with n as eight little-endian bytes, and from_raw must rebuild an equal
  // aggregator.
  const auto raw = b.into_raw();
  EXPECT_EQ(std::vector<std::uint8_t>(raw.begin(), raw.begin() + 8),
            (std::vector<std::uint8_t>{3, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(ImportanceAggregator::from_raw(raw), b);
}

namespace {

// Column holds a raw pointer to its values, so the buffers are kept alive by shared_ptr as long as
// the table. Every column is named x, and nrow takes the last column's length.
struct Columns {
  trov_arrow::Table table;
  std::vector<std::shared_ptr<std::vector<double>>> keep;
  explicit Columns(std::vector<std::vector<double>> cols) {
    for (auto& c : cols) {
      auto buf = std::make_shared<std::vector<double>>(std::move(c));
      trov_arrow::Column col;
      col.kind = trov_arrow::PhysicalKind::F64;
      col.length = buf->size();
      col.values = buf->data();
      table.nrow = buf->size();
      table.columns.push_back(col);
      table.names.push_back("x");
      keep.push_back(buf);
    }
  }
};

}  // namespace

TEST(DaAggregators, ClassificationExample) {
  // Truths A, A, B, B; baselines A, B, B, B; shuffled B, A, B, A.
  Columns cols({{0, 0, 0, 0, 0}});
  trov_arrow::classification::DataFrame frame(cols.table, {0, 0, 1, 1, 0}, 2);
  const RowList oob{0, 1, 2, 3};
  trov_arrow::classification::MisclassificationIncrease agg(frame, oob, 5);
  agg.ingest(false, 0, RowList{0}, 0);
  agg.ingest(false, 0, RowList{1, 2, 3}, 1);
  agg.ingest(true, 7, RowList{0, 2}, 1);
  agg.ingest(true, 7, RowList{1, 3}, 0);
  agg.ingest(true, 8, RowList{0}, 0);  // unchanged: the entry exists with 0
  // Three of the four baselines are right. Shuffling feature 7 makes rows 0 and 3 wrong and row 1
  // right, leaving two right, so the increase is (3 - 2) / 4 = 0.25. Feature 8 predicts row 0 as
  // its baseline did, so its increase is 0.
  const auto m = agg.mda_iter();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0], (std::pair<std::uint64_t, double>{7, 0.25}));
  EXPECT_EQ(m[1], (std::pair<std::uint64_t, double>{8, 0.0}));
  Votes v(2);
  agg.add_baseline_vote(1, v);
  EXPECT_EQ(v.counts, (std::vector<std::uint64_t>{0, 1}));
  EXPECT_EQ(panic_message([&] { agg.add_baseline_vote(4, v); }),
            "called `Option::unwrap()` on a `None` value");  // row 4 is not out of bag
}

TEST(DaAggregators, RegressionExample) {
  Columns cols({{0, 0}});
  trov_arrow::regression::DataFrame frame(cols.table, {1.0, 0.0});
  trov_arrow::regression::SquaredErrorIncrease agg(frame, RowList{0, 1}, 2);
  agg.ingest(false, 0, RowList{0}, 1.5);
  agg.ingest(true, 3, RowList{0}, 3.0);
  // Row 0's baseline error is 0.5^2 = 0.25 and its shuffled error is 2^2 = 4. The increase, 3.75,
  // is divided over two out-of-bag rows, giving 1.875.
  const auto m = agg.mda_iter();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].first, 3u);
  EXPECT_EQ(m[0].second, 1.875);
}

TEST(Forest, AFailingWorkerEndsTheCallAfterAllWorkersJoin) {
  std::vector<double> x(50);
  std::vector<std::uint64_t> y(50);
  for (std::size_t i = 0; i < 50; ++i) {
    x[i] = static_cast<double>(i);
    y[i] = i % 2;
  }
  // A NaN in one row makes a worker fail. The call must report a Panic whose cause still names
  // NaN.
  x[17] = std::nan("");
  Columns cols({x});
  trov_arrow::classification::DataFrame frame(cols.table, y, 2);
  try {
    qel::Forest<trov_arrow::classification::DataFrame>::new_parallel(
        frame, {8, 1, true, true, true, 1, 3});
    FAIL() << "no failure";
  } catch (const qel::Panic& p) {
    EXPECT_EQ(p.message(), "a scoped thread panicked");
    EXPECT_NE(p.cause().find("NaN"), std::string::npos) << p.cause();
  }
}

TEST(Forest, RegressionForestOnRealFrame) {
  std::vector<double> x(200), y(200);
  for (std::size_t i = 0; i < 200; ++i) {
    // y is twice x plus at most 0.2, so predictions within 8 of y and a positive importance for
    // the single column are expected.
    x[i] = static_cast<double>(i % 37);
    y[i] = x[i] * 2.0 + 0.1 * static_cast<double>(i % 3);
  }
  Columns cols({x});
  trov_arrow::regression::DataFrame frame(cols.table, y);
  using RegressionForest = qel::Forest<trov_arrow::regression::DataFrame>;
  auto forest = RegressionForest::new_parallel(
      frame, {.trees = 10, .tries = 1, .importance = true, .oob = true, .seed = 4, .threads = 2});
  auto votes = forest.predict_parallel(frame, 2);
  for (std::size_t i = 0; i < 200; ++i) EXPECT_NEAR(votes[i].mean(), y[i], 8.0);
  EXPECT_EQ(forest.importance->size(), 1u);
  EXPECT_GT(forest.importance->at(0).value(10), 0.0);
  // Sums of floating-point values: the same bits on any thread count.
  const auto one = RegressionForest::new_parallel(
      frame, {.trees = 10, .tries = 1, .importance = true, .oob = true, .seed = 4});
  // Two threads must give the same bits as one, including predictions made on three threads.
  EXPECT_EQ(one.trees.items(), forest.trees.items());
  EXPECT_EQ(*one.oob_votes, *forest.oob_votes);
  EXPECT_EQ(*one.importance, *forest.importance);
  EXPECT_EQ(one.predict_parallel(frame, 1), forest.predict_parallel(frame, 3));
}

// The paired walk recurses like vote casting: a tree at the depth budget must
// not overflow a worker thread's stack either.
TEST(Importance, DeepTreeOnAWorkerThread) {
  const std::size_t n = 700;
  // peeling_frame and all 700 rows in the bag drive tree growth to the depth budget, on a
  // std::thread rather than the test's own thread.
  Frame f = testing_frame::peeling_frame(n, 2);
  qel::ImportanceMap importance;
  std::vector<Votes> votes(n, Votes(2));
  std::thread worker([&] {
    qel::RowListPool cache;
    qel::AttributePool pool(2);
    RfRng rng = RfRng::from_seed(1, 1);
    TreeT t = TreeT::new_rec(f, RowList::new_all(n), 2, pool, qel::kMaxDepth, rng);
    qel::permutational_importance<Frame, testing_frame::DaAggregator>(
        t, f, RowList::new_all(n), rng, cache, importance, &votes);
  });
  worker.join();
  EXPECT_FALSE(importance.empty());
  // All rows are passed as out of bag to the single tree, so each row must receive exactly one
  // baseline vote.
  for (const auto& v : votes) EXPECT_EQ(v.counts[0] + v.counts[1], 1u);
}
