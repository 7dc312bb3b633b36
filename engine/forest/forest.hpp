#pragma once
// The forest: parallel training, parallel prediction, walk and rebuild.

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "engine/cancel.hpp"
#include "engine/error.hpp"
#include "engine/forest/growth_record.hpp"
#include "engine/forest/importance.hpp"
#include "engine/forest/importance_aggregator.hpp"
#include "engine/forest/leaf_samples.hpp"
#include "engine/forest/leaf_shares.hpp"
#include "engine/forest/maybe_vec.hpp"
#include "engine/forest/prediction.hpp"
#include "engine/forest/scoped_threads.hpp"
#include "engine/forest/tree.hpp"
#include "engine/rfinput.hpp"
#include "engine/rng.hpp"
#include "engine/row_list.hpp"
#include "engine/walk.hpp"

namespace qel {

/// What a training run grows: validated by the caller, read by the workers.
/// The rows each tree draws: `draws` of them (0: as many as the frame has
/// rows), with replacement (a bootstrap sample) or without.
/// With `weights`, rows are drawn by weight (see `RowList::draw_weighted`;
/// `draws` 0 is then one per row of positive weight).
struct Sampling {
  std::uint64_t draws = 0;
  bool replace = true;
  std::shared_ptr<const RowWeights> weights;

  std::uint64_t draws_of(std::uint64_t nrow) const { return draws == 0 ? nrow : draws; }
  friend bool operator==(const Sampling& a, const Sampling& b) {
    return a.draws == b.draws && a.replace == b.replace &&
           (a.weights == b.weights || (a.weights && b.weights && *a.weights == *b.weights));
  }
  /// Draws tree's rows into `bag` and the rows it left out into `oob`;
  /// without `fill_bag` only the rows left out (whole weights can make a
  /// bag far longer than the table, the rows left out never are).
  void draw(std::uint64_t nrow, RfRng& rng, RowList& bag, RowList& oob,
            bool fill_bag = true) const {
    if (weights) {
      check(weights->weights.size() == nrow, "a weight per row");
      RowList::draw_weighted(*weights, draws, replace, rng, bag, oob, fill_bag);
      return;
    }
    RowList::draw_sample(nrow, draws_of(nrow), replace, rng, bag, oob, fill_bag);
  }
};

struct TrainParams {
  std::uint64_t trees = 1;    // trees to grow
  std::uint64_t tries = 1;    // attributes tried per node, 1 <= tries <= ncol
  bool save_forest = true;    // keep the trees, or only count them
  bool importance = false;    // permutation importance on the OOB rows
  bool oob = false;           // out-of-bag votes of every training row
  std::uint64_t seed = 0;     // tree i draws from RfRng::from_seed(seed, i + 1)
  std::uint64_t threads = 1;  // worker threads
  /// Grow only trees [begin, end) of the `trees`; end == 0 means `trees`.
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  /// Keep every tree's own contribution (see Forest::Contribution), so that
  /// forests grown over adjacent ranges can be merged in tree order.
  bool keep_contributions = false;
  /// The deepest a leaf may lie (the root is at depth 0); at most kMaxDepth.
  std::uint64_t max_depth = kMaxDepth;
  /// The rows each tree draws.
  Sampling sampling{};
  /// Keep every tree's leaf samples (see LeafSamples); needs save_forest.
  bool leaf_samples = false;
  /// Keep every tree's growth record (see GrowthRecord); needs save_forest.
  bool covers = false;
  /// Keep every tree's leaf shares (see LeafShares) and, with `oob`, every
  /// row's out-of-bag share sums; needs save_forest and a frame that
  /// shares its leaves (`LeafSharingInput`).
  bool leaf_shares = false;

  std::uint64_t end_tree() const { return end == 0 ? trees : end; }
};

/// The trees and reports of a forest: what it stores depends only on the
/// kind of its splits, leaves and votes, not on the frame that grew it (its
/// criterion, or whether rows carry weights), so every frame of one task
/// grows the same type. Growing and prediction take the frame as a
/// template argument.
template <class PivotT, class LeafValueT, class VotesT>
struct ForestOf {
  using TreeT = Tree<PivotT, LeafValueT>;
  using Votes = VotesT;
  using LeafValue = LeafValueT;
  using WalkT = Walk<PivotT, LeafValueT>;

  /// What one tree adds to the reports: its importance values, and its
  /// verdicts on its out-of-bag rows in row order (the rows themselves follow
  /// from the tree's bootstrap draw, see `fold_contribution`).
  struct Contribution {
    std::vector<std::pair<std::uint64_t, double>> importance;  // (feature, value)
    std::vector<LeafValue> oob;
    /// With leaf shares: the leaf (numbered in pre-order) each out-of-bag
    /// row reaches, in row order.
    std::vector<std::uint32_t> oob_leaves;
  };

  MaybeVec<TreeT> trees = MaybeVec<TreeT>::counted(0);
  std::optional<std::vector<Votes>> oob_votes;
  std::optional<ImportanceMap> importance;
  /// One per grown tree, in tree order; only with TrainParams::keep_contributions.
  std::vector<Contribution> contributions;
  /// One per kept tree, in tree order; only with TrainParams::leaf_samples.
  std::vector<LeafSamples> leaf_samples;
  /// One per kept tree, in tree order; only with TrainParams::covers.
  std::vector<GrowthRecord> growth;
  /// One per kept tree, in tree order; only with TrainParams::leaf_shares.
  std::vector<LeafShares> leaf_shares;
  /// Row r's out-of-bag share sums are [r * width, (r + 1) * width): the
  /// shares of the leaves it reaches in the trees that left it out, added
  /// in tree order; only with TrainParams::leaf_shares and oob.
  std::optional<std::vector<double>> oob_shares;

  /// Adds to `sums` (a row's share sums) the shares of leaf `leaf` of `shares`.
  static void add_shares(std::vector<double>& sums, std::uint64_t row, const LeafShares& shares,
                         std::uint32_t leaf) {
    const std::uint64_t w = shares.width;
    check(row < sums.size() / (w == 0 ? 1 : w), "row of the out-of-bag shares");
    const std::span<const double> from = shares.leaf(leaf);
    double* to = sums.data() + row * w;
    for (std::uint64_t c = 0; c < w; ++c) to[c] += from[c];
  }

  /// Rows per block of batch prediction: blocks are large, so that a tree
  /// stays in the cache while many rows walk it, but hold at most
  /// `kMaxBlockKeys` keys (16 MiB), and rows are shared evenly by the workers.
  /// Below `kMinBlockRows` rows a block is still worth a worker of its own
  /// while it makes `kMinBlockVotes` votes: a few hundred rows walking a
  /// forest of cold trees wait on memory far longer than a worker takes to
  /// start.
  static constexpr std::uint64_t kMinBlockRows = 1024;
  static constexpr std::uint64_t kMinBlockVotes = std::uint64_t{1} << 14;
  /// Predictions of fewer votes than this are too short to be watched.
  static constexpr std::uint64_t kWatchedVotes = std::uint64_t{1} << 20;
  static constexpr std::uint64_t kMaxBlockRows = 65536;
  static constexpr std::uint64_t kMaxBlockKeys = std::uint64_t{1} << 21;

  /// Whether `nrow` rows times `n_trees` trees make at least
  /// `kWatchedVotes` votes (without forming the product, which may wrap).
  static bool watched_votes(std::uint64_t nrow, std::uint64_t n_trees) {
    return n_trees != 0 && nrow >= kWatchedVotes / n_trees + (kWatchedVotes % n_trees != 0);
  }

  static std::uint64_t block_rows(std::uint64_t nrow, std::uint64_t threads,
                                  std::uint64_t key_stride, std::uint64_t n_trees) {
    const std::uint64_t most =
        std::max(kMinBlockRows, std::min(kMaxBlockRows, kMaxBlockKeys / key_stride));
    const std::uint64_t least =
        std::clamp(kMinBlockVotes / std::max<std::uint64_t>(n_trees, 1), kLanes, kMinBlockRows);
    return std::clamp(nrow / threads + (nrow % threads != 0), least, most);
  }

  /// Grows `n_trees` trees on `threads` workers; tree i draws from
  /// RfRng::from_seed(seed, i + 1) only. Trees are kept, and their out-of-bag
  /// votes and importance values folded in, in tree-index order whatever
  /// worker grew them, so the result is the same bits for any thread count.
  template <RfInput F>
  static ForestOf new_parallel(const F& frame, const TrainParams& p,
                               const Watch* watch = nullptr) requires
      AccuracyDecreaseAggregator<typename F::DaAggregator, F> {
    check(p.threads > 0, "threads > 0");
    const std::uint64_t begin = p.begin;
    const std::uint64_t end = p.end_tree();
    check(begin <= end && end <= p.trees, "begin <= end <= trees");
    Progress progress;
    // A worker beyond one per tree would have nothing to do.
    const std::uint64_t workers = std::min(p.threads, std::max<std::uint64_t>(end - begin, 1));
    ForestOf acc;
    acc.trees = p.save_forest ? MaybeVec<TreeT>::kept() : MaybeVec<TreeT>::counted(0);
    if (p.oob) acc.oob_votes.emplace(frame.nrow(), frame.new_votes());
    if (p.importance) acc.importance.emplace();
    if constexpr (LeafSharingInput<F>) {
      if (p.leaf_shares && p.oob) acc.oob_shares.emplace(frame.nrow() * frame.share_width(), 0.0);
    }
    check(!p.leaf_shares || (LeafSharingInput<F> && p.save_forest),
          "leaf shares come from a frame that shares its leaves, in a kept forest");

    std::mutex mu;
    std::condition_variable folded;
    std::map<std::uint64_t, TreeResult> parked;
    std::uint64_t next_to_fold = begin;
    bool stop = false;
    // A tree is only started while it is close to the next one to fold, so
    // parked results stay few whatever the thread count or tree costs.
    const std::uint64_t window = 2 * workers;
    auto fold = [&](TreeResult& r) {
      acc.trees.push(r.tree ? std::move(*r.tree) : TreeT{});  // a counted forest only counts
      if (r.samples) acc.leaf_samples.push_back(std::move(*r.samples));
      if (r.growth) acc.growth.push_back(std::move(*r.growth));
      if (r.shares) {
        if (acc.oob_shares)
          for (const auto& [row, leaf] : r.oob_leaves)
            add_shares(*acc.oob_shares, row, *r.shares, leaf);
        acc.leaf_shares.push_back(std::move(*r.shares));
      }
      for (const auto& [feature, x] : r.importance) (*acc.importance)[feature].push(x);
      for (const auto& [row, leaf] : r.oob) {
        check_index(row, acc.oob_votes->size(), "row of the out-of-bag votes");
        (*acc.oob_votes)[row].add_vote(leaf);
      }
      if (p.keep_contributions) {
        Contribution& c = acc.contributions.emplace_back();
        c.importance = std::move(r.importance);
        // Verdicts may come leaf by leaf; they are kept in row order.
        std::sort(r.oob.begin(), r.oob.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        c.oob.reserve(r.oob.size());
        for (const auto& [row, leaf] : r.oob) c.oob.push_back(leaf);
        std::sort(r.oob_leaves.begin(), r.oob_leaves.end());
        c.oob_leaves.reserve(r.oob_leaves.size());
        for (const auto& [row, leaf] : r.oob_leaves) c.oob_leaves.push_back(leaf);
      }
    };

    std::atomic<std::uint64_t> counter{begin};
    run_scoped(
        workers,
        [&] {
          try {
            Workspace work;
            for (;;) {
              const std::uint64_t i = counter.fetch_add(1);
              if (i >= end) break;
              {
                std::unique_lock<std::mutex> lock(mu);
                folded.wait(lock, [&] { return stop || i < next_to_fold + window; });
                if (stop) return;
              }
              stop_if_cancelled();
              TreeResult result = grow_one(frame, i, p, work);
              if (!p.save_forest) result.tree.reset();
              progress.done.fetch_add(1);
              std::lock_guard<std::mutex> lock(mu);
              parked.emplace(i, std::move(result));
              for (auto it = parked.begin(); it != parked.end() && it->first == next_to_fold;
                   it = parked.erase(it)) {
                fold(it->second);
                ++next_to_fold;
              }
              folded.notify_all();
            }
          } catch (...) {
            {
              std::lock_guard<std::mutex> lock(mu);
              stop = true;
            }
            folded.notify_all();
            throw;
          }
        },
        /*inline_single=*/false, watch, &progress);
    return acc;
  }

  /// Folds tree i's contribution into the reports of `acc`, exactly as
  /// training folds it: the tree's out-of-bag rows are drawn again from
  /// RfRng::from_seed(seed, i + 1) over `nrow` rows. `shares` are the
  /// tree's leaf shares where the forest keeps them. Fails when the
  /// contribution does not fit those rows.
  static void fold_contribution(ForestOf& acc, std::uint64_t i, std::uint64_t seed,
                                const Sampling& sampling, std::uint64_t nrow, const Contribution& c,
                                const LeafShares* shares = nullptr) {
    if (acc.importance)
      for (const auto& [feature, x] : c.importance) (*acc.importance)[feature].push(x);
    if (!acc.oob_votes) return;
    check(acc.oob_votes->size() == nrow, "out-of-bag votes of every row");
    RfRng rng = RfRng::from_seed(seed, i + 1);
    RowList bag;
    RowList oob;
    sampling.draw(nrow, rng, bag, oob, /*fill_bag=*/false);
    if (oob.size() != c.oob.size())
      panic("tree " + std::to_string(i) + " has " + std::to_string(c.oob.size()) +
            " out-of-bag verdicts, but its draw leaves " + std::to_string(oob.size()) +
            " rows out of the bag");
    for (std::size_t k = 0; k < oob.size(); ++k) (*acc.oob_votes)[oob[k]].add_vote(c.oob[k]);
    if (!acc.oob_shares) return;
    check(shares != nullptr, "a forest with out-of-bag shares keeps its leaf shares");
    if (c.oob_leaves.size() != oob.size())
      panic("tree " + std::to_string(i) + " has " + std::to_string(c.oob_leaves.size()) +
            " out-of-bag leaves, but its draw leaves " + std::to_string(oob.size()) +
            " rows out of the bag");
    for (std::size_t k = 0; k < oob.size(); ++k)
      add_shares(*acc.oob_shares, oob[k], *shares, c.oob_leaves[k]);
  }

  /// What one tree adds to the forest.
  struct TreeResult {
    std::optional<TreeT> tree;
    std::vector<std::pair<std::uint64_t, double>> importance;  // (feature, value)
    std::vector<std::pair<std::uint64_t, LeafValue>> oob;      // (row, the tree's verdict)
    std::optional<LeafSamples> samples;
    std::optional<GrowthRecord> growth;
    std::optional<LeafShares> shares;
    std::vector<std::pair<std::uint64_t, std::uint32_t>> oob_leaves;  // (row, leaf number)
  };

  /// A worker's buffers, kept from one tree to the next: their sizes settle
  /// after the first tree, so growing a forest allocates little beyond the
  /// kept trees and memory does not fragment between them.
  struct Workspace {
    RowListPool cache;
    typename TreeT::Builder builder;
    RowList bag;  // reordered while its tree grows
    RowList oob;
    std::vector<std::uint64_t> spill;
    std::vector<std::uint32_t> slot;  // a row's place among the rows left out
    std::vector<std::uint64_t> keys;  // keys of rows walked through a tree
    std::vector<std::uint32_t> leaf_of;
    KeyedImportanceScratch importance;
  };

  /// Whether a frame learns (and keys) missing values (see
  /// `Tree::Builder::set_learns_missing`).
  template <RfInput F>
  static bool learns_missing(const F& frame) {
    if constexpr (MissingLearningInput<F>)
      return frame.learns_missing();
    else
      return false;
  }

  /// One tree's permutation importance pass (see importance.hpp): walked on
  /// the frame's keys where the tree fits them, the paired walk otherwise;
  /// the same values either way.
  template <RfInput F>
  static TreeImportance<typename F::DaAggregator> importance_of(const TreeT& tree, const F& frame,
                                                                const RowList& oob, RfRng& rng,
                                                                Workspace& work) {
    using A = typename F::DaAggregator;
    const RowList partner = oob.permute(rng);
    if constexpr (RowKeyedInput<F>) {
      if (KeyFit(frame).walks(tree, frame))
        return keyed_importance<F, A>(tree, frame, oob, partner, work.importance);
    }
    return paired_walk_importance<F, A>(tree, frame, oob, partner, work.cache);
  }

  /// Grows tree i and takes its out-of-bag verdicts, importance values and
  /// leaf samples, as `p` asks.
  template <RfInput F>
  static TreeResult grow_one(const F& frame, std::uint64_t i, const TrainParams& p,
                             Workspace& work) {
    const bool with_importance = p.importance;
    const bool with_oob = p.oob;
    TreeResult result;
    RfRng rng = RfRng::from_seed(p.seed, i + 1);
    p.sampling.draw(frame.nrow(), rng, work.bag, work.oob);
    const RowList& oob = work.oob;
    AttributePool pool(frame.ncol());
    work.builder.record_growth(p.covers);
    work.builder.set_learns_missing(learns_missing(frame));
    TreeT tree = TreeT::new_rec(work.builder, frame, work.bag, p.tries, pool,
                                std::min(p.max_depth, kMaxDepth), work.spill, rng);
    if (p.covers) result.growth = GrowthRecord::of(work.builder.covers(), work.builder.decreases());
    if constexpr (LeafSharingInput<F>) {
      if (p.leaf_shares) {
        // A forest that bounds its leaves' values bounds their shares alike.
        const std::vector<ValueBounds>& bounds = work.builder.leaf_bounds();
        std::size_t leaf = 0;
        result.shares =
            LeafShares::of_leaves(work.bag, work.builder.leaf_rows(), frame.share_width(),
                                  [&](std::span<const std::uint64_t> rows, std::span<double> out) {
                                    frame.leaf_shares(rows, out);
                                    if constexpr (ShareBoundingInput<F>) {
                                      if (!bounds.empty()) {
                                        check_index(leaf, bounds.size(), "leaf of the bounds");
                                        frame.bound_shares(out, bounds[leaf]);
                                      }
                                    }
                                    ++leaf;
                                  });
        if (with_oob) {
          const typename TreeT::LeafNumbering number(tree);
          result.oob_leaves.reserve(oob.size());
          leaf_positions_of(tree, frame, oob, work, [&](std::uint64_t row, std::uint64_t at) {
            result.oob_leaves.emplace_back(row, number(at));
          });
        }
      }
    }
    // Out-of-bag verdicts taken on the way to the leaf numbers below.
    bool verdicts_taken = false;
    if (p.leaf_samples) {
      // Growth left the bag leaf after leaf; the rows left out are routed
      // to their leaves' numbers (no random draw is taken).
      result.samples = LeafSamples::of_leaves(work.bag, work.builder.leaf_rows());
      LeafSamples& s = *result.samples;
      const typename TreeT::LeafNumbering number(tree);
      s.oob_rows.resize(oob.size());
      s.oob_leaves.assign(oob.size(), 0);
      work.slot.resize(frame.nrow());
      for (std::size_t k = 0; k < oob.size(); ++k) {
        check(
            oob[k] <= std::numeric_limits<std::uint32_t>::max() && (k == 0 || oob[k - 1] < oob[k]),
            "out-of-bag rows ascend and fit 32 bits");
        s.oob_rows[k] = static_cast<std::uint32_t>(oob[k]);
        work.slot[oob[k]] = static_cast<std::uint32_t>(k);
      }
      verdicts_taken = with_oob && !with_importance;
      if (verdicts_taken) result.oob.reserve(oob.size());
      const std::uint64_t* words = tree.words();
      leaf_positions_of(tree, frame, oob, work, [&](std::uint64_t row, std::uint64_t at) {
        s.oob_leaves[work.slot[row]] = number(at);
        if (verdicts_taken) result.oob.emplace_back(row, std::bit_cast<LeafValue>(words[at]));
      });
    }
    if (with_importance) {
      auto pass = importance_of(tree, frame, oob, rng, work);
      result.importance = std::move(pass.values);
      if (with_oob) {
        result.oob.reserve(oob.size());
        for (const std::uint64_t row : oob) result.oob.emplace_back(row, pass.agg.baseline_of(row));
      }
    } else if (with_oob && !verdicts_taken) {
      result.oob.reserve(oob.size());
      const std::uint64_t* words = tree.words();
      leaf_positions_of(tree, frame, oob, work, [&](std::uint64_t row, std::uint64_t at) {
        result.oob.emplace_back(row, std::bit_cast<LeafValue>(words[at]));
      });
    }
    result.tree.emplace(std::move(tree));
    return result;
  }

  /// Every kept tree votes for every row of `frame`; one accumulator per row.
  template <RfInput F>
  std::vector<Votes> predict_parallel(const F& frame, std::uint64_t threads) const {
    check(threads > 0, "threads > 0");
    std::vector<Votes> votes(frame.nrow(), frame.new_votes());
    predict_into(frame, threads,
                 [&](std::uint64_t row, const LeafValue& leaf) { votes[row].add_vote(leaf); });
    return votes;
  }

  /// Calls sink(row, leaf value) for every row of `frame` and every kept
  /// tree. Rows are split into blocks that workers take in turn; within a
  /// block every tree votes in tree order, so each row sees its trees in the
  /// same order for any thread count, and a block's rows are only ever
  /// passed to the sink by one worker.
  template <RfInput F, class Sink>
  void predict_into(const F& frame, std::uint64_t threads, Sink&& sink,
                    const Watch* watch = nullptr) const {
    visit_leaves<false>(frame, threads, sink, watch);
  }

  /// Calls sink(row, tree, leaf) for every row of `frame` and every kept
  /// tree, where `leaf` is the position (in words) of the row's leaf in
  /// that tree; in the order and on the workers `predict_into` uses.
  template <RfInput F, class Sink>
  void leaves_into(const F& frame, std::uint64_t threads, Sink&& sink,
                   const Watch* watch = nullptr) const {
    visit_leaves<true>(frame, threads, sink, watch);
  }

 private:
  /// `predict_into` (kPositions false: sink(row, leaf value)) and
  /// `leaves_into` (kPositions true: sink(row, tree, leaf position)).
  template <bool kPositions, RfInput F, class Sink>
  void visit_leaves(const F& frame, std::uint64_t threads, Sink& sink, const Watch* watch) const {
    check(threads > 0, "threads > 0");
    Progress progress;
    const std::uint64_t nrow = frame.nrow();
    if (!trees.is_kept() || trees.len() == 0 || nrow == 0) return;
    std::uint64_t stride = 1;
    if constexpr (KeyedInput<F>) stride = frame.key_stride();
    const std::uint64_t rows_per_block = block_rows(nrow, threads, stride, trees.len());
    const std::uint64_t n_blocks = (nrow + rows_per_block - 1) / rows_per_block;
    const std::uint64_t workers = std::min(threads, n_blocks);
    const bool keyed = walks_on_keys(frame);
    std::optional<WalkRoots> roots;
    if (keyed) roots.emplace(trees.items());
    // How the trees test missing keys, from the trees: those that learned
    // where missing values go flag it at every branch (a lone leaf has none).
    const bool trees_learn_missing = std::any_of(trees.items().begin(), trees.items().end(),
                                                 [](const TreeT& t) { return t.learns_missing(); });
    // A tree that is one leaf is walked from a stub branch (see WalkRoots):
    // its leaf is word 0 of the tree itself.
    const auto tree_position = [&](std::size_t t, std::uint32_t at) {
      return trees.items()[t].word_count() == 1 ? std::uint64_t{0} : std::uint64_t{at};
    };
    std::atomic<std::uint64_t> counter{0};
    run_scoped(
        workers,
        [&] {
          RowListPool cache;
          std::vector<std::uint64_t> keys;
          std::vector<std::uint32_t> leaf_of;
          for (;;) {
            const std::uint64_t b = counter.fetch_add(1);
            if (b >= n_blocks) break;
            stop_if_cancelled();
            const std::uint64_t begin = b * rows_per_block;
            const std::uint64_t end = std::min(nrow, begin + rows_per_block);
            if constexpr (KeyedInput<F>) {
              if (keyed) {
                keys.resize((end - begin) * stride);
                frame.gather_keys(begin, end, keys.data());
                // Only a missing value's key is ever turned over: a block
                // without one walks every tree without the test.
                const bool flips =
                    trees_learn_missing &&
                    std::find(keys.begin(), keys.end(), PackedNode::kMissingKey) != keys.end();
                if (end - begin < kLanes) {
                  // A few rows: each walks many trees at once instead.
                  leaf_of.resize(roots->size());
                  for (std::uint64_t r = begin; r < end; ++r) {
                    walk_trees(roots->data(), roots->size(), keys.data() + (r - begin) * stride,
                               leaf_of.data(), flips);
                    for (std::size_t t = 0; t < roots->size(); ++t) {
                      if constexpr (kPositions)
                        sink(r, t, tree_position(t, leaf_of[t]));
                      else
                        sink(r, std::bit_cast<LeafValue>((*roots)[t][leaf_of[t]]));
                    }
                  }
                  continue;
                }
                leaf_of.resize(end - begin);
                const auto& all = trees.items();
                for (std::size_t t = 0; t < all.size(); ++t) {
                  stop_if_cancelled();
                  const std::uint64_t* words = (*roots)[t];
                  walk_keys(words, keys.data(), stride, end - begin, leaf_of.data(),
                            all[t].has_mixed_tests(), flips && all[t].learns_missing());
                  for (std::uint64_t r = begin; r < end; ++r) {
                    if constexpr (kPositions)
                      sink(r, t, tree_position(t, leaf_of[r - begin]));
                    else
                      sink(r, std::bit_cast<LeafValue>(words[leaf_of[r - begin]]));
                  }
                }
                progress.done.fetch_add(1);
                continue;
              }
            }
            RowList rows = cache.take();
            rows.resize(end - begin);
            for (std::uint64_t r = begin; r < end; ++r) rows[r - begin] = r;
            const auto& all = trees.items();
            for (std::size_t t = 0; t < all.size(); ++t) {
              if constexpr (kPositions)
                all[t].route_to_leaf_positions(
                    frame, rows, cache,
                    [&](std::uint64_t row, std::uint64_t leaf) { sink(row, t, leaf); });
              else
                all[t].route_to_leaves(frame, rows, cache, sink);
            }
            cache.release(std::move(rows));
            progress.done.fetch_add(1);
          }
        },
        /*inline_single=*/true, watched_votes(nrow, trees.len()) ? watch : nullptr, &progress);
  }

 public:
  /// Whether every kept tree can be walked on the frame's keys: every
  /// attribute and pivot fits the frame's columns and every leaf can be voted
  /// for. Otherwise prediction routes rows node by node, which fails exactly
  /// where a row meets a node that does not fit.
  template <RfInput F>
  bool walks_on_keys(const F& frame) const {
    if constexpr (KeyedInput<F>) {
      if (!trees.is_kept()) return false;
      const KeyFit fit(frame);
      for (const TreeT& tree : trees.items())
        if (!fit.walks(tree, frame)) return false;
      return true;
    } else {
      (void)frame;
      return false;
    }
  }

 private:
  /// The key tags each column of a frame fits, to tell whether a tree can
  /// be walked on the frame's keys.
  struct KeyFit {
    std::vector<std::uint8_t> fitting;
    std::uint8_t everywhere = 0xFF;  // the tags every column fits

    template <RfInput F>
    explicit KeyFit(const F& frame) : fitting(frame.ncol()) {
      for (std::uint64_t a = 0; a < frame.ncol(); ++a) {
        fitting[a] = frame.key_tags(a);
        everywhere &= fitting[a];
      }
    }
    template <RfInput F>
    bool walks(const TreeT& tree, const F& frame) const {
      if (tree.size() == 0 || tree.has_wide_attributes()) return false;
      // Missing values are keyed for the trees that learned them.
      if (tree.word_count() > 1 && tree.learns_missing() != learns_missing(frame)) return false;
      const auto& used = tree.attribute_tags();
      // Attributes come in ascending order: a tree whose attributes are all
      // columns and whose tags every column fits needs no look at each one.
      const bool fits_everywhere = !used.empty() && used.back().first < fitting.size() &&
                                   (tree.tags_used() & ~everywhere) == 0;
      if (!fits_everywhere)
        for (const auto& [attribute, tags] : used)
          if (attribute >= fitting.size() || (tags & ~fitting[attribute]) != 0) return false;
      return frame.leaf_fits(tree.largest_leaf());
    }
  };

  /// Calls f(row, leaf position) for every row of `rows` in `tree`, in no
  /// set order: walked on the frame's keys when the frame can gather the
  /// keys of listed rows and the tree fits them, routed node by node
  /// otherwise. Either way a row reaches the same leaf.
  template <RfInput F, class Fn>
  static void leaf_positions_of(const TreeT& tree, const F& frame, const RowList& rows,
                                Workspace& work, Fn&& f) {
    if constexpr (RowKeyedInput<F>) {
      if (KeyFit(frame).walks(tree, frame)) {
        const std::uint64_t stride = frame.key_stride();
        const WalkRoots roots(std::span<const TreeT>(&tree, 1));
        const bool lone = tree.word_count() == 1;  // walked from a stub branch
        constexpr std::size_t kBlock = 4096;
        for (std::size_t b = 0; b < rows.size(); b += kBlock) {
          const std::size_t n = std::min(kBlock, rows.size() - b);
          const std::span<const std::uint64_t> part(rows.data() + b, n);
          work.keys.resize(n * stride);
          frame.gather_keys_of(part, work.keys.data());
          work.leaf_of.resize(n);
          walk_keys(roots[0], work.keys.data(), stride, n, work.leaf_of.data(),
                    tree.has_mixed_tests(), tree.learns_missing());
          for (std::size_t k = 0; k < n; ++k)
            f(part[k], lone ? std::uint64_t{0} : std::uint64_t{work.leaf_of[k]});
        }
        return;
      }
    }
    tree.route_to_leaf_positions(frame, rows, work.cache, f);
  }

 public:
  std::uint64_t n_trees() const { return trees.len(); }

  /// The pre-order records of all kept trees, tree after tree.
  std::vector<WalkT> walk() const {
    std::vector<WalkT> out;
    for (const TreeT& t : trees.items()) {
      WalkIter<TreeT> it(t);
      while (auto w = it.next()) out.push_back(std::move(*w));
    }
    return out;
  }

  /// Rebuilds kept trees from records; no OOB votes, no importance.
  static std::variant<ForestOf, QelError> from_walk(const std::vector<WalkT>& records) {
    ForestOf f;
    f.trees = MaybeVec<TreeT>::kept();
    std::size_t pos = 0;
    do {
      auto tree = tree_from_walk<TreeT>(records, pos);
      if (!tree) return QelError::WalkAggregationFailure;
      f.trees.push(std::move(*tree));
    } while (pos < records.size());
    return f;
  }
};

/// The forest a frame of type `F` grows.
template <RfInput F>
using Forest = ForestOf<typename F::Pivot, typename F::LeafValue, typename F::Votes>;

}  // namespace qel
