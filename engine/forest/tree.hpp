#pragma once
// Decision trees: growth (`new_rec`), vote casting and the attribute pool.
//
// A tree is stored flat, in pre-order, as 16-byte nodes: a branch is followed
// by its whole true subtree, and `false_child` holds the index of its false
// subtree. Pre-order is also the saved-model record order, so walking and
// rebuilding are linear.

#include <algorithm>
#include <bit>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/cancel.hpp"
#include "engine/error.hpp"
#include "engine/rfinput.hpp"
#include "engine/rng.hpp"
#include "engine/row_list.hpp"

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

/// A pivot as a 16-byte node stores it: a tag below 7 and a 64-bit payload.
/// The payload is also the operand of the node's prediction test, so a pivot
/// says for each tag how a row's 64-bit key is tested against the payload:
/// `key > payload` (Compare), bit `key % 64` of the payload (LevelMask), or never
/// true (Never).
enum class KeyTest : std::uint8_t { Compare, LevelMask, Never };

template <class P>
concept PackablePivot = requires(const P& p, std::uint8_t tag, std::uint64_t payload) {
  { p.packed_tag() } -> std::same_as<std::uint8_t>;
  { p.packed_payload() } -> std::same_as<std::uint64_t>;
  { P::unpack(tag, payload) } -> std::same_as<P>;
  { P::key_test(tag) } -> std::same_as<KeyTest>;
};

/// A leaf value fits the 64-bit payload of a node.
template <class V>
concept PackableValue = std::is_trivially_copyable_v<V> && sizeof(V) == 8;

/// One node in its decoded form, as the growth, walk and importance code see it.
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

/// A node as it is stored: 16 bytes. `head` holds the attribute in bits 5..31,
/// the kind in bits 0..2 (0 = leaf, else 1 + pivot tag) and the prediction test
/// in bits 3 (compare) and 4 (mask). A leaf is its own false child and tests
/// nothing, so a row that reached it stays there.
struct PackedNode {
  std::uint64_t payload;
  std::uint32_t false_child;
  std::uint32_t head;

  static constexpr std::uint32_t kKindBits = 7;
  static constexpr std::uint32_t kCompareBit = 1u << 3;
  static constexpr std::uint32_t kMaskBit = 1u << 4;
  static constexpr unsigned kAttributeShift = 5;
  /// Attributes at or above this are kept in the tree's side table.
  static constexpr std::uint64_t kWideAttribute = (std::uint64_t{1} << 27) - 1;

  bool is_leaf() const { return (head & kKindBits) == 0; }
  std::uint32_t attribute_field() const { return head >> kAttributeShift; }
  friend bool operator==(const PackedNode&, const PackedNode&) = default;
};
static_assert(sizeof(PackedNode) == 16);

/// An exact-size array of packed nodes; a lone node (a tree that is one
/// leaf) is kept inline, so such a tree costs no allocation.
class NodeArray {
 public:
  NodeArray() = default;
  explicit NodeArray(const std::vector<PackedNode>& nodes) { assign(nodes.data(), nodes.size()); }
  NodeArray(const NodeArray& o) { assign(o.data(), o.size_); }
  NodeArray(NodeArray&& o) noexcept : size_(o.size_) {
    if (size_ == 1) {
      one_ = o.one_;
    } else {
      many_ = o.many_;
    }
    o.size_ = 0;
    o.many_ = nullptr;
  }
  NodeArray& operator=(NodeArray o) noexcept {
    swap(o);
    return *this;
  }
  ~NodeArray() { free(); }

  const PackedNode* data() const { return size_ == 1 ? &one_ : many_; }
  PackedNode* data() { return size_ == 1 ? &one_ : many_; }
  std::size_t size() const { return size_; }
  const PackedNode& operator[](std::size_t i) const { return data()[i]; }
  friend bool operator==(const NodeArray& a, const NodeArray& b) {
    return a.size_ == b.size_ && std::equal(a.data(), a.data() + a.size_, b.data());
  }

 private:
  void assign(const PackedNode* nodes, std::size_t n) {
    check(n <= std::numeric_limits<std::uint32_t>::max(), "tree size fits 32 bits");
    size_ = static_cast<std::uint32_t>(n);
    if (n == 1) {
      one_ = nodes[0];
    } else {
      many_ = n == 0 ? nullptr : new PackedNode[n];
      if (n > 0) std::copy(nodes, nodes + n, many_);
    }
  }
  void free() {
    if (size_ != 1) delete[] many_;
  }
  void swap(NodeArray& o) noexcept {
    // The storage is swapped as bytes, whichever member is live.
    unsigned char keep[sizeof(PackedNode)];
    std::memcpy(keep, static_cast<void*>(&one_), sizeof keep);
    std::memcpy(static_cast<void*>(&one_), static_cast<const void*>(&o.one_), sizeof keep);
    std::memcpy(static_cast<void*>(&o.one_), keep, sizeof keep);
    std::swap(size_, o.size_);
  }

  union {
    PackedNode one_;
    PackedNode* many_ = nullptr;
  };
  std::uint32_t size_ = 0;
};

template <class PivotT, class ValueT>
requires PackablePivot<PivotT> && PackableValue<ValueT>
class Tree {
 public:
  using Pivot = PivotT;
  using Value = ValueT;
  using Node = TreeNode<Pivot, Value>;

  /// Nodes appended in pre-order while a tree is grown or rebuilt; reusable.
  class Builder {
   public:
    void clear() {
      nodes_.clear();
      wide_.clear();
    }
    std::size_t size() const { return nodes_.size(); }

    /// Appends one node; a branch's false child is set once its true subtree is in.
    void append(const Node& n) {
      if (nodes_.size() >= std::numeric_limits<std::uint32_t>::max())
        panic("a tree cannot hold more than 4294967295 nodes");
      const auto self = static_cast<std::uint32_t>(nodes_.size());
      if (n.is_leaf()) {
        nodes_.push_back(PackedNode{std::bit_cast<std::uint64_t>(n.value), self, 0});
        return;
      }
      const std::uint8_t tag = n.pivot.packed_tag();
      check(tag < 7, "pivot tag < 7");
      std::uint32_t head = static_cast<std::uint32_t>(tag) + 1;
      switch (Pivot::key_test(tag)) {
        case KeyTest::Compare:
          head |= PackedNode::kCompareBit;
          break;
        case KeyTest::LevelMask:
          head |= PackedNode::kMaskBit;
          break;
        case KeyTest::Never:
          break;
      }
      std::uint64_t field = n.attribute;
      if (n.attribute >= PackedNode::kWideAttribute) {
        field = PackedNode::kWideAttribute;
        wide_.emplace_back(self, n.attribute);
      }
      head |= static_cast<std::uint32_t>(field) << PackedNode::kAttributeShift;
      check(n.false_child <= std::numeric_limits<std::uint32_t>::max(), "false child fits 32 bits");
      nodes_.push_back(
          PackedNode{n.pivot.packed_payload(), static_cast<std::uint32_t>(n.false_child), head});
    }

    void set_false_child(std::size_t i, std::size_t child) {
      check(child <= std::numeric_limits<std::uint32_t>::max(), "false child fits 32 bits");
      nodes_[i].false_child = static_cast<std::uint32_t>(child);
    }

   private:
    friend class Tree;
    std::vector<PackedNode> nodes_;
    std::vector<std::pair<std::uint32_t, std::uint64_t>> wide_;  // (node, attribute)
  };

  Tree() = default;
  /// The tree of a builder's nodes (the builder keeps them, for reuse).
  explicit Tree(const Builder& b) : nodes_(b.nodes_) {
    if (nodes_.size() > 1 || !b.wide_.empty()) {
      summary_ = std::make_unique<Summary>();
      summary_->wide_attributes = b.wide_;
      summarise();
    }
  }
  explicit Tree(const std::vector<Node>& nodes) {
    Builder b;
    for (const Node& n : nodes) b.append(n);
    *this = Tree(b);
  }
  Tree(const Tree& o) : nodes_(o.nodes_) {
    if (o.summary_) summary_ = std::make_unique<Summary>(*o.summary_);
  }
  Tree& operator=(const Tree& o) {
    if (this != &o) *this = Tree(o);
    return *this;
  }
  Tree(Tree&&) noexcept = default;
  Tree& operator=(Tree&&) noexcept = default;

  friend bool operator==(const Tree& a, const Tree& b) {
    return a.nodes_ == b.nodes_ && a.wide_attributes() == b.wide_attributes();
  }

  /// The nodes in decoded form (for tests and tools; the walk reads `node`).
  std::vector<Node> nodes() const {
    std::vector<Node> out;
    out.reserve(nodes_.size());
    for (std::size_t i = 0; i < nodes_.size(); ++i) out.push_back(node(i));
    return out;
  }
  const PackedNode* packed() const { return nodes_.data(); }
  std::size_t size() const { return nodes_.size(); }

  Node root() const { return node(0); }

  /// Node `i` decoded.
  Node node(std::uint64_t i) const {
    const PackedNode& p = nodes_[i];
    if (p.is_leaf()) return Node{Node::Kind::Leaf, std::bit_cast<Value>(p.payload), Pivot{}, 0, 0};
    const auto tag = static_cast<std::uint8_t>((p.head & PackedNode::kKindBits) - 1);
    return Node{Node::Kind::Branch, Value{}, Pivot::unpack(tag, p.payload), attribute_of(i),
                p.false_child};
  }
  static std::uint64_t true_child(std::uint64_t i) { return i + 1; }

  /// The attribute of branch `i`.
  std::uint64_t attribute_of(std::uint64_t i) const {
    const std::uint32_t a = nodes_[i].attribute_field();
    if (a != PackedNode::kWideAttribute) return a;
    for (const auto& [node, attribute] : wide_attributes())
      if (node == i) return attribute;
    panic("internal error: entered unreachable code: wide attribute without its entry");
  }

  /// Bytes this tree holds in memory, its nodes and side tables.
  std::size_t memory_bytes() const {
    std::size_t bytes = sizeof(Tree) + (nodes_.size() > 1 ? nodes_.size() * sizeof(PackedNode) : 0);
    if (summary_)
      bytes += sizeof(Summary) +
               summary_->wide_attributes.capacity() * sizeof(summary_->wide_attributes[0]) +
               summary_->attribute_tags.capacity() * sizeof(summary_->attribute_tags[0]);
    return bytes;
  }

  bool has_wide_attributes() const { return !wide_attributes().empty(); }

  /// Every attribute the tree splits on, with the set of pivot tags used on it
  /// (bit t set for tag t), in ascending attribute order.
  const std::vector<std::pair<std::uint64_t, std::uint8_t>>& attribute_tags() const {
    static const std::vector<std::pair<std::uint64_t, std::uint8_t>> none;
    return summary_ ? summary_->attribute_tags : none;
  }

  /// Every pivot tag the tree's nodes use (bit t for tag t).
  std::uint8_t tags_used() const { return summary_ ? summary_->tags_used : 0; }

  /// Whether any node tests a key by a payload bit.
  bool has_mask_tests() const { return summary_ && summary_->has_mask_tests; }

  /// The largest leaf value of a tree with integer leaves (class indices).
  Value largest_leaf() const {
    if (summary_) return summary_->largest_leaf;
    if constexpr (std::is_integral_v<Value>)
      if (nodes_.size() == 1) return std::bit_cast<Value>(nodes_[0].payload);
    return Value{};
  }

  /// Grows a (sub)tree over `rows`. Per node, in this order: the decision
  /// slice; when the node may split, `tries` attribute draws from the pool,
  /// each followed by that attribute's split search (which may draw too), and
  /// one reservoir draw per tie of the best score; then the true subtree's
  /// draws, then the false subtree's; a leaf draws only for its value.
  template <RfInput F>
  static Tree new_rec(const F& frame, const RowList& rows, std::uint64_t tries, AttributePool& pool,
                      std::uint64_t depth, RowListPool& /*cache*/, RfRng& rng) {
    Builder b;
    RowList order = rows;
    std::vector<std::uint64_t> spill;
    return new_rec(b, frame, order, tries, pool, depth, spill, rng);
  }
  /// `new_rec` over `rows`, which it reorders: each node's rows are a part
  /// of this buffer, true side first. `b` and `spill` are a worker's
  /// buffers, reused from tree to tree.
  template <RfInput F>
  static Tree new_rec(Builder& b, const F& frame, std::span<std::uint64_t> rows,
                      std::uint64_t tries, AttributePool& pool, std::uint64_t depth,
                      std::vector<std::uint64_t>& spill, RfRng& rng) {
    b.clear();
    grow(b, frame, rows, tries, pool, depth, spill, rng);
    return Tree(b);
  }

  /// Adds this tree's verdict for every listed row to that row's votes.
  template <RfInput F>
  void cast_votes(const F& frame, const RowList& rows, std::vector<typename F::Votes>& votes,
                  RowListPool& cache) const {
    route_to_leaves(frame, rows, cache, [&](std::uint64_t row, const Value& leaf) {
      check_index(row, votes.size(), "row of the votes vector");
      votes[row].add_vote(leaf);
    });
  }

  /// Routes every listed row to its leaf and calls f(row, leaf value), leaf
  /// by leaf in pre-order, rows in their order within a leaf.
  template <RfInput F, class Fn>
  void route_to_leaves(const F& frame, const RowList& rows, RowListPool& cache, Fn&& f) const {
    if (nodes_.size() == 0 || rows.empty()) return;
    route_from(0, frame, rows, cache, 0, f);
  }

 private:
  /// What prediction checks a tree by; only trees with a branch have one.
  struct Summary {
    std::vector<std::pair<std::uint32_t, std::uint64_t>> wide_attributes;  // (node, attribute)
    std::vector<std::pair<std::uint64_t, std::uint8_t>> attribute_tags;
    Value largest_leaf{};
    bool has_mask_tests = false;
    std::uint8_t tags_used = 0;  // the union of attribute_tags' tags
  };

  const std::vector<std::pair<std::uint32_t, std::uint64_t>>& wide_attributes() const {
    static const std::vector<std::pair<std::uint32_t, std::uint64_t>> none;
    return summary_ ? summary_->wide_attributes : none;
  }

  void summarise() {
    Summary& sum = *summary_;
    auto& out = sum.attribute_tags;
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      const PackedNode& p = nodes_[i];
      if (p.is_leaf()) {
        if constexpr (std::is_integral_v<Value>)
          sum.largest_leaf = std::max(sum.largest_leaf, std::bit_cast<Value>(p.payload));
        continue;
      }
      sum.has_mask_tests |= (p.head & PackedNode::kMaskBit) != 0;
      const auto tag = static_cast<std::uint8_t>((p.head & PackedNode::kKindBits) - 1);
      out.emplace_back(attribute_of(i), static_cast<std::uint8_t>(1u << tag));
      sum.tags_used |= static_cast<std::uint8_t>(1u << tag);
    }
    std::sort(out.begin(), out.end());
    std::size_t w = 0;
    for (std::size_t r = 0; r < out.size(); ++r) {
      if (w > 0 && out[w - 1].first == out[r].first) {
        out[w - 1].second |= out[r].second;
      } else {
        out[w++] = out[r];
      }
    }
    out.resize(w);
    out.shrink_to_fit();
  }

  template <RfInput F>
  static void grow(Builder& b, const F& frame, std::span<std::uint64_t> rows, std::uint64_t tries,
                   AttributePool& pool, std::uint64_t depth, std::vector<std::uint64_t>& spill,
                   RfRng& rng) {
    stop_if_cancelled();
    auto slice = frame.decision_slice(Rows(rows));
    if (depth > 0 && frame.splittable(slice)) {
      pool.reset();
      std::optional<std::pair<std::uint64_t, SplitCandidate<Pivot>>> best;
      std::uint64_t ties = 0;
      for (std::uint64_t t = 0; t < tries; ++t) {
        const std::uint64_t attribute = pool.draw(rng);
        auto candidate = frame.new_split(Rows(rows), attribute, slice, rng);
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
        const std::size_t n_true =
            partition_rows(rows, frame.splitter(attribute, pivot, Rows(rows)), spill);
        slice = {};  // not needed below; free it before recursing
        const std::size_t me = b.size();
        b.append(Node{Node::Kind::Branch, Value{}, pivot, attribute, 0});
        grow(b, frame, rows.first(n_true), tries, pool, depth - 1, spill, rng);
        b.set_false_child(me, b.size());
        grow(b, frame, rows.subspan(n_true), tries, pool, depth - 1, spill, rng);
        return;
      }
    }
    b.append(Node{Node::Kind::Leaf, frame.leaf_value(slice, rng), Pivot{}, 0, 0});
  }

  template <RfInput F, class Fn>
  void route_from(std::uint64_t i, const F& frame, const RowList& rows, RowListPool& cache,
                  std::uint64_t depth, Fn& f) const {
    const PackedNode& p = nodes_[i];
    if (p.is_leaf()) {
      const Value v = std::bit_cast<Value>(p.payload);
      for (const std::uint64_t row : rows) f(row, v);
      return;
    }
    check(depth < kMaxDepth, "tree depth <= 512");
    const Node n = node(i);
    RowList true_rows = cache.take();
    RowList false_rows = cache.take();
    rows.split_into(frame.splitter(n.attribute, n.pivot, rows), true_rows, false_rows);
    if (!true_rows.empty()) route_from(i + 1, frame, true_rows, cache, depth + 1, f);
    if (!false_rows.empty()) route_from(n.false_child, frame, false_rows, cache, depth + 1, f);
    cache.release(std::move(false_rows));
    cache.release(std::move(true_rows));
  }

  NodeArray nodes_;
  std::unique_ptr<Summary> summary_;
};

}  // namespace qel
