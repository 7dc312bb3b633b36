#pragma once
// Flat pre-order records of trees, for saving and loading.

#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "engine/error.hpp"
#include "engine/forest/tree.hpp"

namespace qel {

template <class Pivot, class Value>
struct Walk {
  struct Leaf {
    Value value;
    friend bool operator==(const Leaf&, const Leaf&) = default;
  };
  struct Branch {
    Pivot pivot;
    std::uint64_t attribute;
    friend bool operator==(const Branch&, const Branch&) = default;
  };
  std::variant<Leaf, Branch> record;
  friend bool operator==(const Walk&, const Walk&) = default;
};

/// The records of one tree in pre-order: a branch, its true subtree, then its
/// false subtree. Trees are stored in pre-order, so this is one linear pass.
template <class TreeT>
class WalkIter {
 public:
  using WalkT = Walk<typename TreeT::Pivot, typename TreeT::Value>;
  explicit WalkIter(const TreeT& tree) : tree_(&tree) {}
  std::optional<WalkT> next() {
    if (pos_ >= tree_->word_count()) return std::nullopt;
    const auto n = tree_->node(pos_);
    pos_ += tree_->width_at(pos_);
    if (n.is_leaf()) return WalkT{typename WalkT::Leaf{n.value}};
    return WalkT{typename WalkT::Branch{n.pivot, n.attribute}};
  }

 private:
  const TreeT* tree_;
  std::uint64_t pos_ = 0;
};

/// Rebuilds trees record by record, as they are read: `push` takes the next
/// pre-order record and says when a tree is complete (`take` then returns it
/// and readies the rebuilder for the next tree) or when the records nest
/// deeper than a grown tree can.
template <class TreeT>
class TreeRebuilder {
 public:
  enum class Step { More, TreeDone, TooDeep };

  /// Rebuilds trees; with `learns_missing`, trees that learned where
  /// missing values go (see `Tree::Builder::set_learns_missing`).
  explicit TreeRebuilder(bool learns_missing = false) {
    builder_.set_learns_missing(learns_missing);
  }

  Step push(const Walk<typename TreeT::Pivot, typename TreeT::Value>& rec) {
    using Node = typename TreeT::Node;
    if (const auto* leaf = std::get_if<0>(&rec.record)) {
      builder_.append(Node{Node::Kind::Leaf, leaf->value, {}, 0, 0});
      if (pending_.empty()) return Step::TreeDone;
      const Pending p = pending_.back();
      pending_.pop_back();
      builder_.set_false_child(p.index, builder_.next_index());
      depth_ = p.depth + 1;
      return Step::More;
    }
    const auto& branch = std::get<1>(rec.record);
    if (depth_ >= kMaxDepth) return Step::TooDeep;
    pending_.push_back({builder_.next_index(), depth_});
    builder_.append(Node{Node::Kind::Branch, {}, branch.pivot, branch.attribute, 0});
    depth_ += 1;
    return Step::More;
  }

  /// The completed tree; the rebuilder starts over, keeping its buffers.
  TreeT take() {
    TreeT tree(builder_);
    builder_.clear();
    pending_.clear();
    depth_ = 0;
    return tree;
  }

 private:
  struct Pending {
    std::size_t index;
    std::uint64_t depth;
  };
  typename TreeT::Builder builder_;
  std::vector<Pending> pending_;  // branches still waiting for their false subtree
  std::uint64_t depth_ = 0;
};

/// Rebuilds one tree from `records[pos ..]`, advancing `pos`. Fails when the
/// records end inside the tree or nest deeper than a grown tree can.
template <class TreeT>
std::optional<TreeT> tree_from_walk(
    const std::vector<Walk<typename TreeT::Pivot, typename TreeT::Value>>& records,
    std::size_t& pos) {
  TreeRebuilder<TreeT> rebuild;
  for (;;) {
    if (pos >= records.size()) return std::nullopt;
    auto step = rebuild.push(records[pos++]);
    if (step == TreeRebuilder<TreeT>::Step::TooDeep) return std::nullopt;
    if (step == TreeRebuilder<TreeT>::Step::TreeDone) return rebuild.take();
  }
}

}  // namespace qel
