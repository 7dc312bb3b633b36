/*
 * Grows and uses a random forest across threads: each worker claims tree or prediction indices
 * from a shared atomic counter, builds its own partial result, and sends it through a Channel.
 * After run_scoped has joined every worker, the calling thread drains the channel and merges the
 * partials. Training partials carry trees plus optional out-of-bag votes and importance;
 * prediction partials are per-row vote vectors. walk and from_walk turn kept trees into pre-order
 * records and back.
 */
#pragma once
// The forest: parallel training, parallel prediction, walk and rebuild.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "engine/error.hpp"
#include "engine/forest/importance.hpp"
#include "engine/forest/importance_aggregator.hpp"
#include "engine/forest/maybe_vec.hpp"
#include "engine/forest/tree.hpp"
#include "engine/mask.hpp"
#include "engine/rfinput.hpp"
#include "engine/rng.hpp"
#include "engine/walk.hpp"

namespace qel {

/// Runs `worker()` on `threads` scoped threads and joins them all. A worker
/// that throws lets the others finish; then the call fails with "a scoped
/// thread panicked" (the worker's own message kept as the cause).
template <class Worker>
void run_scoped(std::uint64_t threads, Worker&& worker) {
  std::mutex mu;
  bool failed = false;
  std::string first_failure;
  // The body catches everything, because an exception leaving a std::thread calls std::terminate;
  // only the first failure's message is kept, under the mutex.
  auto body = [&]() noexcept {
    try {
      worker();
    } catch (const std::exception& e) {
      std::lock_guard<std::mutex> lock(mu);
      if (!failed) first_failure = e.what();
      failed = true;
    } catch (...) {
      std::lock_guard<std::mutex> lock(mu);
      if (!failed) first_failure = "unknown failure";
      failed = true;
    }
  };
  std::vector<std::thread> started;
  bool spawn_failed = false;
  // If spawning stops partway, the threads already started must still be joined: destroying a
  // joinable std::thread terminates the process.
  try {
    started.reserve(threads);
    for (std::uint64_t t = 0; t < threads; ++t) started.emplace_back(body);
  } catch (...) {
    spawn_failed = true;
  }
  for (std::thread& t : started) t.join();
  if (spawn_failed) panic("failed to spawn thread");
  if (failed) throw Panic("a scoped thread panicked", first_failure);
}

/// An unbounded many-to-one FIFO; the receiver drains it after all senders end.
template <class T>
class Channel {
 public:
  void send(T item) {
    std::lock_guard<std::mutex> lock(mu_);
    items_.push_back(std::move(item));
  }
  std::vector<T> drain() {
    std::lock_guard<std::mutex> lock(mu_);
    // Moves the whole vector out, so a second drain returns whatever was sent afterwards.
    return std::move(items_);
  }

 private:
  std::mutex mu_;
  std::vector<T> items_;
};

template <RfInput F>
struct Forest {
  using TreeT = Tree<typename F::Pivot, typename F::LeafValue>;
  using Votes = typename F::Votes;
  using WalkT = Walk<typename F::Pivot, typename F::LeafValue>;

  MaybeVec<TreeT> trees = MaybeVec<TreeT>::counted(0);
  std::optional<std::vector<Votes>> oob_votes;
  std::optional<ImportanceMap> importance;

  /// Grows `n_trees` trees on `threads` workers; tree i draws from
  /// RfRng::from_seed(seed, i + 1) only, whatever the thread count.
  static Forest new_parallel(const F& frame, std::uint64_t n_trees, std::uint64_t tries,
                             bool save_forest, bool with_importance, bool with_oob,
                             std::uint64_t seed, std::uint64_t threads) requires
      AccuracyDecreaseAggregator<typename F::DaAggregator, F> {
    Channel<Forest> channel;
    std::atomic<std::uint64_t> counter{0};
    check(threads > 0, "threads > 0");
    run_scoped(threads, [&] {
      // Each worker fills only its own partial, so growing needs no lock; merging happens after
      // the join.
      Forest partial;
      partial.trees = save_forest ? MaybeVec<TreeT>::kept() : MaybeVec<TreeT>::counted(0);
      if (with_oob) partial.oob_votes.emplace(frame.nrow(), frame.new_votes());
      if (with_importance) partial.importance.emplace();
      MaskCache cache;
      for (;;) {
        // fetch_add gives each index to exactly one worker. For example, 10 trees on 3 threads
        // hand out 0 to 9, and each worker stops at its first index of 10 or more.
        const std::uint64_t i = counter.fetch_add(1);
        if (i >= n_trees) break;
        // Stream i + 1 depends only on the tree index, so a tree's draws do not depend on which
        // worker grows it.
        RfRng rng = RfRng::from_seed(seed, i + 1);
        auto [bag, oob] = Mask::new_bag_oob(frame.nrow(), rng);
        AttributePool pool(frame.ncol());
        TreeT tree = TreeT::new_rec(frame, bag, tries, pool, kMaxDepth, cache, rng);
        // The importance pass is handed the OOB votes (or null), so cast_votes runs on its own
        // only when importance is off.
        if (with_importance) {
          permutational_importance<F, typename F::DaAggregator>(
              tree, frame, oob, rng, cache, *partial.importance,
              with_oob ? &*partial.oob_votes : nullptr);
        } else if (with_oob) {
          tree.cast_votes(frame, oob, *partial.oob_votes, cache);
        }
        partial.trees.push(std::move(tree));
      }
      channel.send(std::move(partial));
    });

    Forest acc;
    for (Forest& f : channel.drain()) {
      // An accumulator with no trees yet is replaced whole by the next partial, including its vote
      // and importance settings.
      if (acc.trees.len() == 0) {
        acc = std::move(f);
        continue;
      }
      // Merged trees follow the drain order of the partials, not tree-index order.
      acc.trees.merge(std::move(f.trees));
      if (acc.oob_votes && f.oob_votes) {
        auto& mine = *acc.oob_votes;
        const auto& theirs = *f.oob_votes;
        // Every worker sized its votes to frame.nrow(), so both lengths agree here.
        const std::size_t n = std::min(mine.size(), theirs.size());
        for (std::size_t r = 0; r < n; ++r) mine[r].merge(theirs[r]);
      } else {
        acc.oob_votes.reset();
      }
      // Per feature, aggregators from different workers are merged; a feature seen by only one
      // worker is copied in.
      if (acc.importance && f.importance) {
        for (const auto& [feature, b] : *f.importance) {
          auto it = acc.importance->find(feature);
          if (it == acc.importance->end()) {
            acc.importance->emplace(feature, b);
          } else {
            it->second.merge(b);
          }
        }
      } else {
        acc.importance.reset();
      }
    }
    return acc;
  }

  /// Every kept tree votes for every row of `frame`; one accumulator per row.
  std::vector<Votes> predict_parallel(const F& frame, std::uint64_t threads) const {
    check(threads > 0, "threads > 0");
    Channel<std::vector<Votes>> channel;
    std::atomic<std::uint64_t> counter{0};
    const std::uint64_t nrow = frame.nrow();
    // Workers claim whole trees; each tree votes into that worker's own per-row vector, and the
    // vectors are summed after the join.
    run_scoped(threads, [&] {
      const Mask all = Mask::new_all(nrow);
      std::vector<Votes> votes(nrow, frame.new_votes());
      MaskCache cache;
      for (;;) {
        const std::uint64_t i = counter.fetch_add(1);
        if (i >= trees.len()) break;
        // A counted forest has no trees to read, so its workers return vote vectors that are still
        // at their initial values.
        if (trees.is_kept()) trees.items()[i].cast_votes(frame, all, votes, cache);
      }
      channel.send(std::move(votes));
    });
    std::vector<Votes> acc;
    bool first = true;
    for (auto& v : channel.drain()) {
      if (first) {
        acc = std::move(v);
        first = false;
        continue;
      }
      const std::size_t n = std::min(acc.size(), v.size());
      for (std::size_t r = 0; r < n; ++r) acc[r].merge(v[r]);
    }
    return acc;
  }

  std::uint64_t n_trees() const { return trees.len(); }

  /// (feature, aggregator) pairs of the importance map; empty when absent.
  std::vector<std::pair<std::uint64_t, ImportanceAggregator>> raw_importance() const {
    std::vector<std::pair<std::uint64_t, ImportanceAggregator>> out;
    // Copies the map's pairs in its iteration order.
    if (importance) out.assign(importance->begin(), importance->end());
    return out;
  }

  /// The pre-order records of all kept trees, tree after tree.
  std::vector<WalkT> walk() const {
    std::vector<WalkT> out;
    for (const TreeT& t : trees.items()) {
      // WalkIter yields one tree's records in pre-order until it returns an empty optional.
      WalkIter<TreeT> it(t);
      while (auto w = it.next()) out.push_back(std::move(*w));
    }
    return out;
  }

  /// Rebuilds kept trees from records; no OOB votes, no importance.
  static std::variant<Forest, QelError> from_walk(const std::vector<WalkT>& records) {
    Forest f;
    f.trees = MaybeVec<TreeT>::kept();
    std::size_t pos = 0;
    // do-while tries at least one tree, even when records is empty; tree_from_walk advances pos
    // past each tree's records, and any failure rejects the whole rebuild.
    do {
      auto tree = tree_from_walk<TreeT>(records, pos);
      if (!tree) return QelError::WalkAggregationFailure;
      f.trees.push(std::move(*tree));
    } while (pos < records.size());
    return f;
  }
};

}  // namespace qel
