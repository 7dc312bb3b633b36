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
    if (pos_ >= tree_->size()) return std::nullopt;
    const auto n = tree_->node(pos_++);
    if (n.is_leaf()) return WalkT{typename WalkT::Leaf{n.value}};
    return WalkT{typename WalkT::Branch{n.pivot, n.attribute}};
  }

 private:
  const TreeT* tree_;
  std::uint64_t pos_ = 0;
};

/// Rebuilds one tree from `records[pos ..]`, advancing `pos`. Fails when the
/// records end inside the tree or nest deeper than a grown tree can.
template <class TreeT>
std::optional<TreeT> tree_from_walk(
    const std::vector<Walk<typename TreeT::Pivot, typename TreeT::Value>>& records,
    std::size_t& pos) {
  using Node = typename TreeT::Node;
  TreeT tree;
  struct Pending {
    std::size_t index;
    std::uint64_t depth;
  };
  std::vector<Pending> pending;  // branches still waiting for their false subtree
  std::uint64_t depth = 0;
  for (;;) {
    if (pos >= records.size()) return std::nullopt;
    const auto& rec = records[pos++].record;
    if (const auto* leaf = std::get_if<0>(&rec)) {
      tree.append(Node{Node::Kind::Leaf, leaf->value, {}, 0, 0});
      if (pending.empty()) {
        tree.finish();
        return tree;
      }
      const Pending p = pending.back();
      pending.pop_back();
      tree.set_false_child(p.index, tree.size());
      depth = p.depth + 1;
    } else {
      const auto& branch = std::get<1>(rec);
      if (depth >= kMaxDepth) return std::nullopt;
      tree.append(Node{Node::Kind::Branch, {}, branch.pivot, branch.attribute, 0});
      pending.push_back({tree.size() - 1, depth});
      depth += 1;
    }
  }
}

}  // namespace qel
