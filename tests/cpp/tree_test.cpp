#include <gtest/gtest.h>

#include <random>
#include <set>
#include <thread>

#include "engine/forest/prediction.hpp"
#include "engine/forest/tree.hpp"
#include "model/votes.hpp"
#include "tests/cpp/test_frame.hpp"

using qel::AttributePool;
using qel::RfRng;
using qel::RowList;
using qel::RowListPool;
using testing_frame::Frame;
using testing_frame::panic_message;
using TreeT = qel::Tree<testing_frame::Pivot, std::uint64_t>;
using Candidate = Frame::Candidate;
using trov_arrow::classification::Votes;

namespace {

Frame three_columns() {
  return Frame({{1, 2, 3, 4, 5, 6}, {6, 5, 4, 3, 2, 1}, {1, 1, 2, 2, 3, 3}}, {0, 0, 0, 1, 1, 1}, 2);
}

}  // namespace

TEST(Votes, MajorityDrawsOncePerTieMet) {
  // A running maximum met again draws up_to(ties so far); a draw of 0 moves
  // the winner to the class just met.
  using Draws = std::vector<std::uint64_t>;
  struct Case {
    std::vector<std::uint64_t> counts;
    Draws bounds;                             // the up_to draws majority must make
    std::uint64_t (*winner)(const Draws& d);  // given the values those draws gave
  };
  const std::vector<Case> cases = {
      {{3, 5, 5}, {2}, [](const Draws& d) -> std::uint64_t { return d[0] == 0 ? 2 : 1; }},
      {{0, 0, 0},
       {2, 3},
       [](const Draws& d) -> std::uint64_t { return d[1] == 0   ? 2
                                                    : d[0] == 0 ? 1
                                                                : 0; }},
      {{7}, {}, [](const Draws&) -> std::uint64_t { return 0; }},
      {{0, 0, 5}, {2}, [](const Draws&) -> std::uint64_t { return 2; }},
      {{1, 9, 2}, {}, [](const Draws&) -> std::uint64_t { return 1; }},
  };
  for (const auto& c : cases) {
    RfRng rng = RfRng::from_seed(11, 1);
    RfRng expect = rng;
    const std::uint64_t got = Votes(c.counts).majority(rng);
    Draws draws;
    for (auto b : c.bounds) draws.push_back(expect.up_to(b));
    EXPECT_EQ(rng, expect);
    EXPECT_EQ(got, c.winner(draws));
  }
}

TEST(Votes, MajorityTiesAreUniform) {
  RfRng rng = RfRng::from_seed(3, 1);
  std::vector<int> seen(3);
  for (int i = 0; i < 3000; ++i) ++seen[Votes(std::vector<std::uint64_t>{0, 0, 0}).majority(rng)];
  for (int s : seen) EXPECT_NEAR(s, 1000, 120);
}

TEST(Votes, MeanAndMerge) {
  trov_arrow::regression::Votes empty;
  const double nan = empty.mean();
  EXPECT_EQ(std::bit_cast<std::uint64_t>(nan), 0x7FF8000000000000ULL);
  trov_arrow::regression::Votes v{6.0, 4};
  EXPECT_EQ(v.mean(), 1.5);
  trov_arrow::regression::Votes a{2.5, 3};
  a.merge({1.5, 2});
  EXPECT_EQ(a.sum, 4.0);
  EXPECT_EQ(a.count, 5u);
  Votes c(std::vector<std::uint64_t>{3, 4});
  c.merge(Votes(std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(c.counts, (std::vector<std::uint64_t>{4, 6}));
  Votes shorter(std::vector<std::uint64_t>{1});
  shorter.merge(Votes(std::vector<std::uint64_t>{5, 5}));
  EXPECT_EQ(shorter.counts, (std::vector<std::uint64_t>{6}));
  volatile std::uint64_t beyond = 2;
  EXPECT_EQ(panic_message([&] { Votes(2).add_vote(beyond); }),
            "index out of bounds: the len is 2 but the index is 2 (class of a vote)");
  EXPECT_EQ(panic_message([] {
              RfRng r = RfRng::from_seed(1, 1);
              Votes().majority(r);
            }),
            "called `Option::unwrap()` on a `None` value");
}

TEST(AttributePool, DrawSwapsToTheEnd) {
  AttributePool pool(4);
  RfRng rng = RfRng::from_seed(5, 1);
  RfRng copy = rng;
  const auto a = pool.draw(rng);
  EXPECT_EQ(a, copy.up_to(4));
  EXPECT_EQ(pool.avail(), 3u);
  EXPECT_EQ(pool.indices()[3], a);
  pool.draw(rng);
  pool.draw(rng);
  const RfRng before_last = rng;
  pool.draw(rng);  // avail 1: no step
  EXPECT_EQ(rng, before_last);
  pool.reset();
  EXPECT_EQ(pool.avail(), 4u);
}

TEST(NewRec, DepthBudgetZeroIsALeafOfTheMajority) {
  Frame f = three_columns();
  AttributePool pool(3);
  RfRng rng = RfRng::from_seed(1, 1);
  RfRng copy = rng;
  const RowList rows{0, 1, 3, 4, 5};
  TreeT t = TreeT::new_rec(f, rows, 3, pool, 0, rng);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_TRUE(t.root().is_leaf());
  EXPECT_EQ(t.root().value, 1u);
  EXPECT_TRUE(f.asked.empty());
  EXPECT_EQ(rng, copy);  // counts (2, 3): no tie, no draw
}

TEST(NewRec, PureNodeIsALeafWithOneTieDraw) {
  Frame f({{1, 2, 3}}, {2, 2, 2}, 3);
  AttributePool pool(1);
  RfRng rng = RfRng::from_seed(8, 1);
  RfRng copy = rng;
  TreeT t = TreeT::new_rec(f, RowList{0, 1, 2}, 1, pool, 512, rng);
  EXPECT_TRUE(t.root().is_leaf());
  EXPECT_EQ(t.root().value, 2u);
  EXPECT_TRUE(f.asked.empty());
  copy.up_to(2);  // counts (0, 0, 3): one draw at class 1
  EXPECT_EQ(rng, copy);
}

TEST(NewRec, TriesEqualNcolTriesEveryAttributeOnce) {
  Frame f = three_columns();
  f.script = [](qel::Rows, std::uint64_t) { return std::optional<Candidate>(); };
  AttributePool pool(3);
  RfRng rng = RfRng::from_seed(2, 1);
  RfRng copy = rng;
  TreeT t = TreeT::new_rec(f, RowList::new_all(6), 3, pool, 512, rng);
  EXPECT_TRUE(t.root().is_leaf());
  std::vector<std::uint64_t> asked = f.asked;
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::uint64_t>{0, 1, 2}));
  // Exactly `tries` draws (the last with avail 1 steps nothing), then the
  // leaf's majority: counts (3, 3) make one tie draw.
  AttributePool expect(3);
  for (int i = 0; i < 3; ++i) expect.draw(copy);
  Votes(std::vector<std::uint64_t>{3, 3}).majority(copy);
  EXPECT_EQ(rng, copy);
}

TEST(NewRec, EqualScoresReplaceTheBestOnAZeroDraw) {
  for (std::uint64_t seed = 0; seed < 20; ++seed) {
    Frame f = three_columns();
    f.script = [](qel::Rows, std::uint64_t a) {
      return std::optional<Candidate>(Candidate{testing_frame::Pivot{3.5 + 0.0 * a}, 1.0});
    };
    AttributePool pool(3);
    RfRng rng = RfRng::from_seed(seed, 1);
    RfRng copy = rng;
    TreeT t = TreeT::new_rec(f, RowList::new_all(6), 3, pool, 1, rng);
    // Replay the draws: three attribute draws interleaved with the tie draws.
    AttributePool replay(3);
    const auto a0 = replay.draw(copy);
    const auto a1 = replay.draw(copy);
    std::uint64_t best = a0;
    if (copy.up_to(2) == 0) best = a1;
    const auto a2 = replay.draw(copy);
    if (copy.up_to(3) == 0) best = a2;
    ASSERT_FALSE(t.root().is_leaf());
    EXPECT_EQ(t.root().attribute, best) << "seed " << seed;
  }
}

TEST(NewRec, RowOrderIsKeptOnBothSidesWithDuplicates) {
  Frame f({{5, 1, 4, 2, 3, 6}}, {1, 0, 1, 0, 0, 1}, 2);
  f.script = [](qel::Rows, std::uint64_t) {
    return std::optional<Candidate>(Candidate{testing_frame::Pivot{3.5}, 1.0});
  };
  AttributePool pool(1);
  RfRng rng = RfRng::from_seed(4, 1);
  const RowList bag{5, 0, 1, 1, 3, 2, 0};
  TreeT t = TreeT::new_rec(f, bag, 1, pool, 1, rng);
  ASSERT_EQ(f.slices.size(), 3u);
  EXPECT_EQ(f.slices[1], (RowList{5, 0, 2, 0}));  // true side first
  EXPECT_EQ(f.slices[2], (RowList{1, 1, 3}));
  EXPECT_EQ(t.size(), 3u);
}

TEST(CastVotes, EmptyRowListChangesNothing) {
  Frame f = three_columns();
  RowListPool cache;
  AttributePool pool(3);
  RfRng rng = RfRng::from_seed(1, 1);
  TreeT t = TreeT::new_rec(f, RowList::new_all(6), 2, pool, 512, rng);
  std::vector<Votes> votes(6, Votes(2));
  t.cast_votes(f, RowList{}, votes, cache);
  for (const auto& v : votes) EXPECT_EQ(v.counts, (std::vector<std::uint64_t>{0, 0}));
  t.cast_votes(f, RowList::new_all(6), votes, cache);
  for (std::uint64_t r = 0; r < 6; ++r) EXPECT_EQ(votes[r].counts[f.classes()[r]], 1u);
}

// A degenerate tree that peels one row per level reaches the depth budget;
// growing and walking it on a worker thread must not overflow its stack.
TEST(NewRec, FiveHundredTwelveDeepTreeOnAWorkerThread) {
  const std::size_t n = 700;
  Frame f = testing_frame::peeling_frame(n, 1);
  std::size_t depth = 0;
  std::vector<Votes> votes(n, Votes(2));
  std::thread worker([&] {
    RowListPool cache;
    AttributePool pool(1);
    RfRng rng = RfRng::from_seed(1, 1);
    TreeT t = TreeT::new_rec(f, RowList::new_all(n), 1, pool, qel::kMaxDepth, rng);
    std::uint64_t i = 0;
    while (!t.node(i).is_leaf()) {
      i = t.node(i).false_child;
      ++depth;
    }
    t.cast_votes(f, RowList::new_all(n), votes, cache);
  });
  worker.join();
  EXPECT_EQ(depth, 512u);
  for (const auto& v : votes) EXPECT_EQ(v.counts[0] + v.counts[1], 1u);
}

#ifdef QEL_WIDE_WALK
namespace {

/// Appends a random subtree in pre-order as node words: compare tests, and
/// level masks when `masks`, on attributes below `stride`; the root is a
/// branch when `branch`. Collects the positions of leaves in `leaves` and
/// says whether the subtree is a leaf.
bool random_tree_words(std::mt19937_64& gen, std::vector<std::uint64_t>& out,
                       std::set<std::uint32_t>& leaves, int depth, std::uint32_t stride, bool masks,
                       bool branch = true) {
  using qel::PackedNode;
  const auto self = static_cast<std::uint32_t>(out.size());
  if (!branch && (depth == 0 || gen() % 5 == 0)) {
    leaves.insert(self);
    out.push_back(gen());
    return true;
  }
  const bool mask = masks && gen() % 3 == 0;
  const auto attribute = static_cast<std::uint32_t>(gen() % stride);
  // Small thresholds and keys, so that keys often equal thresholds.
  out.push_back(mask ? gen() : gen() % 16);
  out.push_back(0);
  const bool true_leaf = random_tree_words(gen, out, leaves, depth - 1, stride, masks, false);
  const auto false_child = static_cast<std::uint32_t>(out.size());
  const bool false_leaf = random_tree_words(gen, out, leaves, depth - 1, stride, masks, false);
  const std::uint32_t head = (attribute << PackedNode::kAttributeShift) | 1u |
                             (mask ? PackedNode::kMaskBit : PackedNode::kCompareBit) |
                             (true_leaf ? PackedNode::kTrueLeafBit : 0u) |
                             (false_leaf ? PackedNode::kFalseLeafBit : 0u);
  out[self + 1] = PackedNode::hi_word(false_child, head);
  return false;
}

/// A row's leaf, found one plain step at a time.
std::uint32_t reference_leaf(const std::vector<std::uint64_t>& words,
                             const std::set<std::uint32_t>& leaves, const std::uint64_t* keys) {
  using qel::PackedNode;
  std::uint32_t at = 0;
  while (!leaves.contains(at)) {
    const PackedNode p = PackedNode::at(words.data(), at);
    const std::uint64_t key = keys[p.attribute_field()];
    const bool side = (p.head & PackedNode::kCompareBit) != 0
                          ? key > p.payload
                          : ((p.payload >> (key % 64)) & 1) != 0;
    at = side ? at + PackedNode::kBranchWords : p.false_child;
  }
  return at;
}

}  // namespace

// The lockstep walk finds each row's leaf, in trees of comparisons only
// and in trees that also test level subsets, for any number of rows (whole
// groups of lanes, a tail, fewer rows than lanes).
TEST(WalkKeys, LockstepWalkFindsEachRowsLeaf) {
  std::mt19937_64 gen(8);
  for (const bool masks : {false, true}) {
    for (const std::uint32_t stride : {1u, 20u}) {
      for (const std::size_t n : {1, 7, 8, 9, 100}) {
        std::vector<std::uint64_t> nodes;
        std::set<std::uint32_t> leaves;
        random_tree_words(gen, nodes, leaves, 14, stride, masks);
        std::vector<std::uint64_t> keys(n * stride);
        for (auto& k : keys) k = gen() % 4 == 0 ? gen() : gen() % 16;
        std::vector<std::uint32_t> got(n);
        qel::walk_keys(nodes.data(), keys.data(), stride, n, got.data(), masks);
        for (std::size_t r = 0; r < n; ++r)
          EXPECT_EQ(got[r], reference_leaf(nodes, leaves, keys.data() + r * stride))
              << "masks " << masks << " stride " << stride << " rows " << n << " row " << r;
      }
    }
  }
}

// The vector walk finds each row's leaf exactly as the lockstep walk does,
// for any number of rows (whole vectors, a tail, fewer rows than vectors).
TEST(WalkKeys, VectorWalkFindsTheLeavesOfTheLockstepWalk) {
  if (!qel::wide_walk_available()) GTEST_SKIP() << "no 8-lane vectors on this processor";
  std::mt19937_64 gen(7);
  for (const bool masks : {false, true}) {
    for (const std::uint32_t stride : {1u, 3u, 20u}) {
      for (const std::size_t n : {0, 1, 7, 8, 9, 31, 32, 33, 40, 100, 1001}) {
        std::vector<std::uint64_t> nodes;
        std::set<std::uint32_t> leaves;
        random_tree_words(gen, nodes, leaves, 14, stride, masks);
        std::vector<std::uint64_t> keys(std::max<std::size_t>(n, 1) * stride);
        for (auto& k : keys) k = gen() % 4 == 0 ? gen() : gen() % 16;
        std::vector<std::uint32_t> want(n), got(n);
        if (masks) {
          qel::walk_keys_lockstep<true>(nodes.data(), keys.data(), stride, n, want.data());
          qel::walk_keys_wide<true>(nodes.data(), keys.data(), stride, n, got.data());
        } else {
          qel::walk_keys_lockstep<false>(nodes.data(), keys.data(), stride, n, want.data());
          qel::walk_keys_wide<false>(nodes.data(), keys.data(), stride, n, got.data());
        }
        const std::string label = "masks " + std::to_string(masks) + " stride " +
                                  std::to_string(stride) + " rows " + std::to_string(n);
        EXPECT_EQ(got, want) << label;
        for (std::size_t r = 0; r < n; ++r)
          EXPECT_EQ(got[r], reference_leaf(nodes, leaves, keys.data() + r * stride)) << label;
      }
    }
  }
}

// One row walked through many trees at once, 8 trees to a vector, finds
// each tree's leaf exactly as the lockstep walk does, for any number of
// trees (whole vectors, a tail, fewer trees than vectors) of any depths.
TEST(WalkTrees, VectorWalkFindsTheLeavesOfTheLockstepWalk) {
  if (!qel::wide_walk_available()) GTEST_SKIP() << "no 8-lane vectors on this processor";
  std::mt19937_64 gen(11);
  for (const std::uint32_t stride : {1u, 3u, 20u}) {
    for (const std::size_t n : {0, 1, 7, 8, 9, 31, 32, 33, 40, 100}) {
      std::vector<std::vector<std::uint64_t>> forest(n);
      std::vector<std::set<std::uint32_t>> leaves(n);
      std::vector<const std::uint64_t*> roots;
      for (std::size_t t = 0; t < n; ++t) {
        random_tree_words(gen, forest[t], leaves[t], 1 + static_cast<int>(gen() % 16), stride,
                          gen() % 2 == 0);
        roots.push_back(forest[t].data());
      }
      std::vector<std::uint64_t> keys(stride);
      for (auto& k : keys) k = gen() % 4 == 0 ? gen() : gen() % 16;
      std::vector<std::uint32_t> want(n), got(n, 12345);
      qel::walk_trees_lockstep(roots.data(), n, keys.data(), want.data());
      qel::walk_trees_wide(roots.data(), n, keys.data(), got.data());
      const std::string label = "stride " + std::to_string(stride) + " trees " + std::to_string(n);
      EXPECT_EQ(got, want) << label;
      for (std::size_t t = 0; t < n; ++t)
        EXPECT_EQ(got[t], reference_leaf(forest[t], leaves[t], keys.data())) << label;
    }
  }
}
#endif
