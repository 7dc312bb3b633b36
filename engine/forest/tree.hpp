#pragma once
// Decision trees: growth (`new_rec`), vote casting and the attribute pool.
//
// A tree is stored flat, in pre-order: a branch is followed by its whole true
// subtree, and `false_child` holds the index of its false subtree. Pre-order is
// also the saved-model record order, so walking and rebuilding are linear.

#include <cstdint>
#include <numeric>
#include <optional>
#include <utility>
#include <vector>

#include "engine/error.hpp"
#include "engine/mask.hpp"
#include "engine/rfinput.hpp"
#include "engine/rng.hpp"

namespace qel {

/// No path of a grown tree holds more branches than this.
inline constexpr std::uint64_t kMaxDepth = 512;

/// The attributes a tree may try; `indices[0 .. avail)` are untried at this node.
class AttributePool {
 public:
  explicit AttributePool(std::uint64_t ncol) : indices_(ncol), avail_(ncol) {
    std::iota(indices_.begin(), indices_.end(), std::uint64_t{0});
  }
  void reset() { avail_ = indices_.size(); }
  std::uint64_t draw(RfRng& rng) {
    const std::uint64_t k = rng.up_to(avail_);
    const std::uint64_t attribute = indices_[k];
    --avail_;
    std::swap(indices_[k], indices_[avail_]);
    return attribute;
  }
  std::uint64_t avail() const { return avail_; }
  const std::vector<std::uint64_t>& indices() const { return indices_; }

 private:
  std::vector<std::uint64_t> indices_;
  std::uint64_t avail_;
};

/// Splits `rows` by the splitter's decisions into `true_rows` and
/// `false_rows`, keeping the order on both sides. Branch-free: every row is
/// written to both outputs and only the counter of its side advances.
template <class Splitter>
void partition_rows(const Splitter& splitter, const Mask& rows, Mask& true_rows,
                    Mask& false_rows) {
  true_rows.resize(rows.size());
  false_rows.resize(rows.size());
  std::uint64_t* t = true_rows.data();
  std::uint64_t* f = false_rows.data();
  std::size_t nt = 0;
  std::size_t nf = 0;
  splitter.route([&](bool side, std::uint64_t row) {
    t[nt] = row;
    f[nf] = row;
    nt += side ? 1 : 0;
    nf += side ? 0 : 1;
  });
  true_rows.resize(nt);
  false_rows.resize(nf);
}

template <class Pivot, class Value>
struct TreeNode {
  enum class Kind : std::uint8_t { Leaf, Branch };
  Kind kind;
  Value value{};                  // Leaf
  Pivot pivot{};                  // Branch
  std::uint64_t attribute = 0;    // Branch
  std::uint64_t false_child = 0;  // Branch: index of the false subtree's root

  bool is_leaf() const { return kind == Kind::Leaf; }
  friend bool operator==(const TreeNode&, const TreeNode&) = default;
};

template <class PivotT, class ValueT>
class Tree {
 public:
  using Pivot = PivotT;
  using Value = ValueT;
  using Node = TreeNode<Pivot, Value>;

  Tree() = default;
  explicit Tree(std::vector<Node> nodes) : nodes_(std::move(nodes)) {}

  const std::vector<Node>& nodes() const { return nodes_; }
  const Node& root() const { return nodes_.front(); }
  std::size_t size() const { return nodes_.size(); }
  friend bool operator==(const Tree&, const Tree&) = default;

  /// Grows a (sub)tree over `rows`; every generator draw in the documented order.
  template <RfInput F>
  static Tree new_rec(const F& frame, const Mask& rows, std::uint64_t tries, AttributePool& pool,
                      std::uint64_t depth, MaskCache& cache, RfRng& rng) {
    Tree tree;
    tree.grow(frame, rows, tries, pool, depth, cache, rng);
    return tree;
  }

  /// Adds this tree's verdict for every listed row to that row's votes.
  template <RfInput F>
  void cast_votes(const F& frame, const Mask& rows, std::vector<typename F::Votes>& votes,
                  MaskCache& cache) const {
    if (nodes_.empty() || rows.empty()) return;
    cast_from(0, frame, rows, votes, cache, 0);
  }

  // Node access for the importance walk and the tree walk.
  const Node& node(std::uint64_t i) const { return nodes_[i]; }
  static std::uint64_t true_child(std::uint64_t i) { return i + 1; }

 private:
  template <RfInput F>
  void grow(const F& frame, const Mask& rows, std::uint64_t tries, AttributePool& pool,
            std::uint64_t depth, MaskCache& cache, RfRng& rng) {
    auto slice = frame.decision_slice(rows);
    if (depth > 0 && frame.splittable(slice)) {
      pool.reset();
      std::optional<std::pair<std::uint64_t, SplitCandidate<Pivot>>> best;
      std::uint64_t ties = 0;
      for (std::uint64_t t = 0; t < tries; ++t) {
        const std::uint64_t attribute = pool.draw(rng);
        auto candidate = frame.new_split(rows, attribute, slice, rng);
        if (!candidate) continue;
        if (!best) {
          best.emplace(attribute, *candidate);
          ties = 1;
        } else if (candidate->score == best->second.score) {
          ++ties;
          if (rng.up_to(ties) == 0) best.emplace(attribute, *candidate);
        } else if (candidate->score > best->second.score) {
          best.emplace(attribute, *candidate);
          ties = 1;
        }
      }
      if (best) {
        const std::uint64_t attribute = best->first;
        const Pivot pivot = best->second.pivot;
        Mask true_rows = cache.take();
        Mask false_rows = cache.take();
        partition_rows(frame.splitter(attribute, pivot, rows), rows, true_rows, false_rows);
        slice = {};  // not needed below; free it before recursing
        const std::uint64_t me = nodes_.size();
        nodes_.push_back(Node{Node::Kind::Branch, Value{}, pivot, attribute, 0});
        grow(frame, true_rows, tries, pool, depth - 1, cache, rng);
        nodes_[me].false_child = nodes_.size();
        grow(frame, false_rows, tries, pool, depth - 1, cache, rng);
        cache.release(std::move(true_rows));
        cache.release(std::move(false_rows));
        return;
      }
    }
    nodes_.push_back(Node{Node::Kind::Leaf, frame.leaf_value(slice, rng), Pivot{}, 0, 0});
  }

  template <RfInput F>
  void cast_from(std::uint64_t i, const F& frame, const Mask& rows,
                 std::vector<typename F::Votes>& votes, MaskCache& cache,
                 std::uint64_t depth) const {
    const Node& n = nodes_[i];
    if (n.is_leaf()) {
      for (const std::uint64_t row : rows) {
        check_index(row, votes.size(), "row of the votes vector");
        votes[row].add_vote(n.value);
      }
      return;
    }
    check(depth < kMaxDepth, "tree depth <= 512");
    Mask true_rows = cache.take();
    Mask false_rows = cache.take();
    partition_rows(frame.splitter(n.attribute, n.pivot, rows), rows, true_rows, false_rows);
    if (!true_rows.empty()) cast_from(i + 1, frame, true_rows, votes, cache, depth + 1);
    if (!false_rows.empty()) cast_from(n.false_child, frame, false_rows, votes, cache, depth + 1);
    cache.release(std::move(false_rows));
    cache.release(std::move(true_rows));
  }

  std::vector<Node> nodes_;
};

}  // namespace qel
