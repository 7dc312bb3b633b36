#pragma once
// Decision trees: growth (`new_rec`), vote casting and the attribute pool.
//
// A tree is stored flat, in pre-order, as a stream of 64-bit words: a leaf
// takes one, a branch two and is followed by its whole true subtree, and
// `false_child` holds the position of its false subtree. Pre-order is also
// the saved-model record order, so walking and rebuilding are linear.

#include <algorithm>
#include <bit>
#include <concepts>
#include <cstdint>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>
#include <span>
#include <tuple>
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

/// A pivot as a branch stores it: a tag below 7 and a 64-bit payload.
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

/// Whether a pivot sends rows missing its attribute's value to the true
/// side; pivots that know nothing of missing values never do.
template <class P>
bool missing_goes_true(const P& p) {
  if constexpr (MissingAwarePivot<P>)
    return p.missing_true;
  else
    return false;
}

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

/// How nodes are stored: a stream of 64-bit words in pre-order. A leaf is
/// one word, its value. A branch is two: its pivot's payload, then `hi`,
/// which holds the position (in words) of its false child in bits 0..31 and
/// the head in bits 32..63. The head holds the attribute in bits 8..31, the
/// pivot's kind in bits 0..2 (1 + pivot tag), the prediction test in bits 3
/// (compare) and 4 (mask), whether the true child (bit 5) and the false
/// child (bit 6) are leaves, and (bit 7) whether a compare test is turned
/// over for the missing-value key (see `kMissingKey`). A branch's true
/// child follows it, two words on.
struct PackedNode {
  std::uint64_t payload;
  std::uint32_t false_child;
  std::uint32_t head;

  /// Where the head sits in `hi`.
  static constexpr unsigned kHeadShift = 32;
  static constexpr std::uint32_t kKindBits = 7;
  static constexpr unsigned kCompareShift = 3;
  static constexpr unsigned kMaskShift = 4;
  static constexpr unsigned kTrueLeafShift = 5;
  static constexpr unsigned kFalseLeafShift = 6;
  static constexpr unsigned kMissingFlipShift = 7;
  static constexpr std::uint32_t kCompareBit = 1u << kCompareShift;
  static constexpr std::uint32_t kMaskBit = 1u << kMaskShift;
  static constexpr std::uint32_t kTrueLeafBit = 1u << kTrueLeafShift;
  static constexpr std::uint32_t kFalseLeafBit = 1u << kFalseLeafShift;
  static constexpr std::uint32_t kMissingFlipBit = 1u << kMissingFlipShift;
  static constexpr unsigned kAttributeShift = 8;
  /// Attributes at or above this are kept in the tree's side table.
  static constexpr std::uint64_t kWideAttribute = (std::uint64_t{1} << 24) - 1;
  /// The key of a missing value in a forest that learns where missing values
  /// go: it exceeds every threshold a split has, so a compare test sends it
  /// to the true side, unless the branch's flip bit (set where the branch
  /// sends missing values to the false side) turns that over; a level-subset
  /// test reads its bit 63. Present values never have it but for the largest
  /// 64-bit integers, which such a forest reads as missing.
  static constexpr std::uint64_t kMissingKey = ~std::uint64_t{0};
  /// Words a branch takes.
  static constexpr std::uint32_t kBranchWords = 2;

  /// The branch at word `i` of `words`.
  static PackedNode at(const std::uint64_t* words, std::size_t i) {
    const std::uint64_t hi = words[i + 1];
    return {words[i], static_cast<std::uint32_t>(hi), static_cast<std::uint32_t>(hi >> kHeadShift)};
  }
  static std::uint64_t hi_word(std::uint32_t false_child, std::uint32_t head) {
    return std::uint64_t{false_child} | (std::uint64_t{head} << kHeadShift);
  }
  std::uint32_t attribute_field() const { return head >> kAttributeShift; }
};

/// An exact-size array of node words; a lone word (a tree that is one leaf)
/// is kept inline, so such a tree costs no allocation.
class WordArray {
 public:
  WordArray() = default;
  explicit WordArray(const std::vector<std::uint64_t>& words) {
    assign(words.data(), words.size());
  }
  WordArray(const WordArray& o) { assign(o.data(), o.size_); }
  WordArray(WordArray&& o) noexcept : s_(o.s_), size_(o.size_) {
    o.s_.many = nullptr;
    o.size_ = 0;
  }
  WordArray& operator=(WordArray o) noexcept {
    std::swap(s_, o.s_);  // a trivial union: swapped as its bytes, whichever member is live
    std::swap(size_, o.size_);
    return *this;
  }
  ~WordArray() {
    if (size_ != 1) delete[] s_.many;
  }

  const std::uint64_t* data() const { return size_ == 1 ? &s_.one : s_.many; }
  std::uint64_t* data() { return size_ == 1 ? &s_.one : s_.many; }
  std::size_t size() const { return size_; }
  std::uint64_t operator[](std::size_t i) const { return data()[i]; }
  friend bool operator==(const WordArray& a, const WordArray& b) {
    return a.size_ == b.size_ && std::equal(a.data(), a.data() + a.size_, b.data());
  }

 private:
  void assign(const std::uint64_t* words, std::size_t n) {
    check(n <= std::numeric_limits<std::uint32_t>::max(), "tree size fits 32 bits");
    size_ = static_cast<std::uint32_t>(n);
    if (n == 1) {
      s_.one = words[0];
    } else {
      s_.many = n == 0 ? nullptr : new std::uint64_t[n];
      if (n > 0) std::copy(words, words + n, s_.many);
    }
  }

  union Storage {
    std::uint64_t one;
    std::uint64_t* many;
  };
  Storage s_{.many = nullptr};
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
      words_.clear();
      leaf_bits_.clear();
      wide_.clear();
      leaf_rows_.clear();
      covers_.clear();
      decreases_.clear();
      leaf_bounds_.clear();
      nodes_ = 0;
    }
    /// Whether growth records each node's drawn rows and each split's
    /// impurity decrease (`covers`, `decreases`).
    void record_growth(bool on) { recording_ = on; }
    /// Whether the trees built learn where missing values go: a compare
    /// branch whose pivot sends them to the false side gets the flip bit
    /// (see `PackedNode::kMissingKey`). Kept by `clear`.
    void set_learns_missing(bool on) { learns_missing_ = on; }
    bool learns_missing() const { return learns_missing_; }
    bool recording() const { return recording_; }
    /// Notes the drawn rows of the node about to be appended (pre-order).
    void note_cover(std::size_t rows) { covers_.push_back(static_cast<std::uint64_t>(rows)); }
    /// Notes a split's impurity decrease (times the node's rows) on `attribute`.
    void note_decrease(std::uint64_t attribute, double decrease) {
      decreases_.emplace_back(attribute, decrease);
    }
    /// Every node's drawn rows in pre-order, when recording.
    const std::vector<std::uint64_t>& covers() const { return covers_; }
    /// Every split's (attribute, impurity decrease) in pre-order, when recording.
    const std::vector<std::pair<std::uint64_t, double>>& decreases() const { return decreases_; }
    /// The position (in words) the next node goes to.
    std::size_t next_index() const { return words_.size(); }

    /// Appends one node; a branch's false child is set once its true subtree is in.
    void append(const Node& n) {
      const std::size_t self = words_.size();
      const std::size_t width = n.is_leaf() ? 1 : PackedNode::kBranchWords;
      if (self + width > std::numeric_limits<std::uint32_t>::max())
        panic("a tree cannot hold more than 4294967295 words of nodes");
      ++nodes_;
      leaf_bits_.resize((self + width + 63) / 64, 0);
      if (n.is_leaf()) {
        leaf_bits_[self / 64] |= std::uint64_t{1} << (self % 64);
        words_.push_back(std::bit_cast<std::uint64_t>(n.value));
        return;
      }
      std::uint32_t head = pivot_bits(n.pivot);
      std::uint64_t field = n.attribute;
      if (n.attribute >= PackedNode::kWideAttribute) {
        field = PackedNode::kWideAttribute;
        wide_.emplace_back(static_cast<std::uint32_t>(self), n.attribute);
      }
      head |= static_cast<std::uint32_t>(field) << PackedNode::kAttributeShift;
      check(n.false_child <= std::numeric_limits<std::uint32_t>::max(), "false child fits 32 bits");
      words_.push_back(n.pivot.packed_payload());
      words_.push_back(PackedNode::hi_word(static_cast<std::uint32_t>(n.false_child), head));
    }

    /// Gives the branch at word `i` its pivot.
    void set_pivot(std::size_t i, const Pivot& pivot) {
      constexpr std::uint64_t kPivotHead =
          std::uint64_t{PackedNode::kKindBits | PackedNode::kCompareBit | PackedNode::kMaskBit |
                        PackedNode::kMissingFlipBit}
          << PackedNode::kHeadShift;
      words_[i] = pivot.packed_payload();
      words_[i + 1] = (words_[i + 1] & ~kPivotHead) | std::uint64_t{pivot_bits(pivot)}
                                                          << PackedNode::kHeadShift;
    }

    /// Notes the drawn rows of the leaf just appended (leaves in pre-order).
    void note_leaf_rows(std::size_t n) { leaf_rows_.push_back(static_cast<std::uint64_t>(n)); }
    /// The drawn rows of each leaf, in pre-order: growth leaves the rows it
    /// was given in this order, leaf after leaf.
    const std::vector<std::uint64_t>& leaf_rows() const { return leaf_rows_; }
    /// Notes the value bounds of the leaf just appended, in a tree whose
    /// frame bounds its values (see `ValueBoundingInput`).
    void note_leaf_bounds(const ValueBounds& bounds) { leaf_bounds_.push_back(bounds); }
    /// The bounds of each leaf, in pre-order, where they were noted.
    const std::vector<ValueBounds>& leaf_bounds() const { return leaf_bounds_; }

    void set_false_child(std::size_t i, std::size_t child) {
      check(child <= std::numeric_limits<std::uint32_t>::max(), "false child fits 32 bits");
      words_[i + 1] = (words_[i + 1] & ~std::uint64_t{0xffffffff}) | child;
    }

   private:
    friend class Tree;
    /// The head bits a pivot sets: its kind, its prediction test and, in
    /// a tree that learns missing values, whether that test is turned over
    /// for them.
    std::uint32_t pivot_bits(const Pivot& pivot) const {
      const std::uint8_t tag = pivot.packed_tag();
      check(tag < 7, "pivot tag < 7");
      std::uint32_t bits = static_cast<std::uint32_t>(tag) + 1;
      switch (Pivot::key_test(tag)) {
        case KeyTest::Compare:
          bits |= PackedNode::kCompareBit;
          if (learns_missing_ && !missing_goes_true(pivot)) bits |= PackedNode::kMissingFlipBit;
          break;
        case KeyTest::LevelMask:
          bits |= PackedNode::kMaskBit;
          break;
        case KeyTest::Never:
          break;
      }
      return bits;
    }

    std::vector<std::uint64_t> words_;
    std::vector<std::uint64_t> leaf_bits_;                       // bit i: a leaf starts at word i
    std::vector<std::pair<std::uint32_t, std::uint64_t>> wide_;  // (node, attribute)
    std::vector<std::uint64_t> leaf_rows_;
    std::vector<ValueBounds> leaf_bounds_;
    std::vector<std::uint64_t> covers_;
    std::vector<std::pair<std::uint64_t, double>> decreases_;
    bool recording_ = false;
    bool learns_missing_ = false;
    std::size_t nodes_ = 0;
  };

  Tree() = default;
  /// The tree of a builder's nodes (the builder keeps them, for reuse).
  explicit Tree(const Builder& b) : words_(b.words_) {
    if (words_.size() > 1) {
      summary_ = std::make_unique<Summary>();
      summary_->wide_attributes = b.wide_;
      summary_->leaf_bits = b.leaf_bits_;
      summary_->nodes = b.nodes_;
      summary_->learns_missing = b.learns_missing_;
      summarise();
    }
  }
  /// A tree of nodes given in pre-order, where a branch's `false_child` is
  /// the index of its false child in `nodes`.
  explicit Tree(const std::vector<Node>& nodes) {
    std::vector<std::size_t> position(nodes.size(), 0);
    for (std::size_t i = 1; i < nodes.size(); ++i)
      position[i] = position[i - 1] + (nodes[i - 1].is_leaf() ? 1 : PackedNode::kBranchWords);
    Builder b;
    for (Node n : nodes) {
      if (!n.is_leaf()) {
        check_index(n.false_child, nodes.size(), "false child of a branch");
        n.false_child = position[n.false_child];
      }
      b.append(n);
    }
    *this = Tree(b);
  }
  Tree(const Tree& o) : words_(o.words_) {
    if (o.summary_) summary_ = std::make_unique<Summary>(*o.summary_);
  }
  Tree& operator=(const Tree& o) {
    if (this != &o) *this = Tree(o);
    return *this;
  }
  Tree(Tree&&) noexcept = default;
  Tree& operator=(Tree&&) noexcept = default;

  friend bool operator==(const Tree& a, const Tree& b) {
    return a.words_ == b.words_ && a.wide_attributes() == b.wide_attributes();
  }

  /// The nodes in pre-order, decoded (for tests and tools). A branch's
  /// `false_child` is a position in words, as `node` takes it.
  std::vector<Node> nodes() const {
    std::vector<Node> out;
    out.reserve(size());
    for (std::size_t i = 0; i < words_.size(); i += width_at(i)) out.push_back(node(i));
    return out;
  }
  /// The node words, for the prediction walks.
  const std::uint64_t* words() const { return words_.data(); }
  std::size_t word_count() const { return words_.size(); }
  /// The number of nodes.
  std::size_t size() const { return words_.size() > 1 ? summary_->nodes : words_.size(); }

  Node root() const { return node(0); }

  /// Whether the node at word `i` is a leaf.
  bool leaf_at(std::uint64_t i) const {
    if (words_.size() <= 1) return true;
    return (summary_->leaf_bits[i / 64] >> (i % 64)) & 1;
  }
  /// Words the node at word `i` takes.
  std::size_t width_at(std::uint64_t i) const { return leaf_at(i) ? 1 : PackedNode::kBranchWords; }

  /// The node at word `i`, decoded.
  Node node(std::uint64_t i) const {
    if (leaf_at(i)) return Node{Node::Kind::Leaf, std::bit_cast<Value>(words_[i]), Pivot{}, 0, 0};
    const PackedNode p = PackedNode::at(words_.data(), i);
    const auto tag = static_cast<std::uint8_t>((p.head & PackedNode::kKindBits) - 1);
    if constexpr (MissingAwarePivot<Pivot>) {
      if (learns_missing()) {
        // Where the test sends the missing-value key.
        const bool missing_true =
            (p.head & PackedNode::kCompareBit) != 0
                ? (p.head & PackedNode::kMissingFlipBit) == 0
                : (p.head & PackedNode::kMaskBit) != 0 && (p.payload >> 63) != 0;
        return Node{Node::Kind::Branch, Value{}, Pivot::unpack(tag, p.payload, missing_true),
                    attribute_of(i), p.false_child};
      }
    }
    return Node{Node::Kind::Branch, Value{}, Pivot::unpack(tag, p.payload), attribute_of(i),
                p.false_child};
  }

  /// Whether the tree learned where missing values go (see
  /// `Builder::set_learns_missing`); a tree that is one leaf says false.
  bool learns_missing() const { return summary_ && summary_->learns_missing; }
  /// The true child of the branch at word `i`.
  static std::uint64_t true_child(std::uint64_t i) { return i + PackedNode::kBranchWords; }

  /// Whether the branch at word `i` sends a row whose keys (one per
  /// attribute, as the batch walk reads them) are `keys` to its true child.
  bool goes_true(std::uint64_t i, const std::uint64_t* keys) const {
    const PackedNode p = PackedNode::at(words_.data(), i);
    const std::uint64_t key = keys[attribute_of(i)];
    if ((p.head & PackedNode::kCompareBit) != 0)
      return (key > p.payload) !=
             ((p.head & PackedNode::kMissingFlipBit) != 0 && key == PackedNode::kMissingKey);
    if ((p.head & PackedNode::kMaskBit) != 0) return ((p.payload >> (key % 64)) & 1) != 0;
    return false;
  }

  /// The attribute of the branch at word `i`.
  std::uint64_t attribute_of(std::uint64_t i) const {
    const std::uint32_t a = PackedNode::at(words_.data(), i).attribute_field();
    if (a != PackedNode::kWideAttribute) return a;
    for (const auto& [node, attribute] : wide_attributes())
      if (node == i) return attribute;
    panic("internal error: entered unreachable code: wide attribute without its entry");
  }

  /// Bytes this tree holds in memory, its nodes and side tables.
  std::size_t memory_bytes() const {
    std::size_t bytes =
        sizeof(Tree) + (words_.size() > 1 ? words_.size() * sizeof(std::uint64_t) : 0);
    if (summary_)
      bytes += sizeof(Summary) +
               summary_->wide_attributes.capacity() * sizeof(summary_->wide_attributes[0]) +
               summary_->attribute_tags.capacity() * sizeof(summary_->attribute_tags[0]) +
               summary_->leaf_bits.capacity() * sizeof(summary_->leaf_bits[0]) +
               summary_->leaves_before.capacity() * sizeof(summary_->leaves_before[0]);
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

  /// Whether any node tests other than by comparing a key with its payload:
  /// by a payload bit (a level subset), or by a test no key passes. A
  /// tree without such nodes is walked with comparisons alone.
  bool has_mixed_tests() const { return summary_ && summary_->has_mixed_tests; }

  /// The largest leaf value of a tree with integer leaves (class indices).
  Value largest_leaf() const {
    if (summary_) return summary_->largest_leaf;
    if constexpr (std::is_integral_v<Value>)
      if (words_.size() == 1) return std::bit_cast<Value>(words_[0]);
    return Value{};
  }

  /// Grows a (sub)tree over `rows`. Per node, in this order: the decision
  /// slice; when the node may split, `tries` attribute draws from the pool,
  /// each followed by that attribute's split search (which may draw too), and
  /// one reservoir draw per tie of the best score; then the true subtree's
  /// draws, then the false subtree's; a leaf draws only for its value.
  template <RfInput F>
  static Tree new_rec(const F& frame, const RowList& rows, std::uint64_t tries, AttributePool& pool,
                      std::uint64_t depth, RfRng& rng) {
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
    std::vector<Unsettled<F>> unsettled;
    bool grown = false;
    if constexpr (LeafBoundedInput<F>) {
      if (const std::uint64_t most = frame.max_leaves(); most != 0) {
        grow_best_first(b, frame, rows, tries, pool, depth, spill, rng, unsettled, most);
        grown = true;
      }
    }
    if (!grown) grow(b, frame, rows, tries, pool, depth, spill, rng, unsettled, Inherited{});
    settle(b, frame, unsettled);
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
    if (words_.size() == 0 || rows.empty()) return;
    route_from<false>(0, frame, rows, cache, 0, f);
  }

  /// `route_to_leaves`, calling f(row, leaf position in words) instead.
  template <RfInput F, class Fn>
  void route_to_leaf_positions(const F& frame, const RowList& rows, RowListPool& cache,
                               Fn&& f) const {
    if (words_.size() == 0 || rows.empty()) return;
    route_from<true>(0, frame, rows, cache, 0, f);
  }

 private:
  struct Summary;

 public:
  /// Numbers the leaves 0, 1, ... in pre-order by their positions in words.
  /// Made per call, it reads the counts the tree's summary keeps and counts
  /// nothing itself.
  class LeafNumbering {
   public:
    explicit LeafNumbering(const Tree& t)
        : summary_(t.words_.size() > 1 ? t.summary_.get() : nullptr) {}
    /// The number of the leaf at word `i` (which must be a leaf).
    std::uint32_t operator()(std::uint64_t i) const {
      if (summary_ == nullptr) return 0;
      const std::uint64_t below =
          summary_->leaf_bits[i / 64] & ((std::uint64_t{1} << (i % 64)) - 1);
      return summary_->leaves_before[i / 64] + static_cast<std::uint32_t>(std::popcount(below));
    }
    /// The pre-order number of the node at word `i`, a leaf or a branch: the
    /// leaves before it, and the branches before it, each `kBranchWords`
    /// words (`node_numbers()[i]` without numbering the whole tree).
    std::uint32_t node(std::uint64_t i) const {
      const std::uint32_t leaves = (*this)(i);
      return leaves + static_cast<std::uint32_t>((i - leaves) / PackedNode::kBranchWords);
    }
    /// How many leaves the tree has.
    std::uint32_t leaves() const {
      return summary_ == nullptr ? 1 : summary_->leaves_before.back();
    }

   private:
    const Summary* summary_;
  };

  /// The pre-order number of every node by its position in words (entries
  /// at a branch's second word are unused).
  std::vector<std::uint32_t> node_numbers() const {
    std::vector<std::uint32_t> out(words_.size(), 0);
    std::uint32_t k = 0;
    for (std::size_t i = 0; i < words_.size(); i += width_at(i)) out[i] = k++;
    return out;
  }

 private:
  /// What prediction checks a tree by, and where its leaves are; only trees
  /// with a branch have one.
  struct Summary {
    std::vector<std::pair<std::uint32_t, std::uint64_t>> wide_attributes;  // (node, attribute)
    std::vector<std::pair<std::uint64_t, std::uint8_t>> attribute_tags;
    std::vector<std::uint64_t> leaf_bits;      // bit i: a leaf starts at word i
    std::vector<std::uint32_t> leaves_before;  // entry k: the leaves in words [0, 64 k)
    std::size_t nodes = 0;
    Value largest_leaf{};
    bool learns_missing = false;
    bool has_mixed_tests = false;
    std::uint8_t tags_used = 0;  // the union of attribute_tags' tags
  };

  const std::vector<std::pair<std::uint32_t, std::uint64_t>>& wide_attributes() const {
    static const std::vector<std::pair<std::uint32_t, std::uint64_t>> none;
    return summary_ ? summary_->wide_attributes : none;
  }

  /// Fills the summary and marks in each branch whether its children are leaves.
  void summarise() {
    Summary& sum = *summary_;
    sum.leaves_before.assign(sum.leaf_bits.size() + 1, 0);
    for (std::size_t k = 0; k < sum.leaf_bits.size(); ++k)
      sum.leaves_before[k + 1] =
          sum.leaves_before[k] + static_cast<std::uint32_t>(std::popcount(sum.leaf_bits[k]));
    auto& out = sum.attribute_tags;
    std::uint64_t* words = words_.data();
    for (std::size_t i = 0; i < words_.size();) {
      if (leaf_at(i)) {
        if constexpr (std::is_integral_v<Value>)
          sum.largest_leaf = std::max(sum.largest_leaf, std::bit_cast<Value>(words[i]));
        i += 1;
        continue;
      }
      const PackedNode p = PackedNode::at(words, i);
      std::uint32_t head = p.head & ~(PackedNode::kTrueLeafBit | PackedNode::kFalseLeafBit);
      check(true_child(i) < words_.size() && p.false_child < words_.size(),
            "a branch's children are in its tree");
      if (leaf_at(true_child(i))) head |= PackedNode::kTrueLeafBit;
      if (leaf_at(p.false_child)) head |= PackedNode::kFalseLeafBit;
      words[i + 1] = PackedNode::hi_word(p.false_child, head);
      sum.has_mixed_tests |= (p.head & PackedNode::kCompareBit) == 0;
      const auto tag = static_cast<std::uint8_t>((p.head & PackedNode::kKindBits) - 1);
      out.emplace_back(attribute_of(i), static_cast<std::uint8_t>(1u << tag));
      sum.tags_used |= static_cast<std::uint8_t>(1u << tag);
      i += PackedNode::kBranchWords;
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

  /// The root's size before the root has measured it.
  static constexpr double kRootUnknown = -1.0;

  /// What a node has from its ancestors: the size of its tree's root (see
  /// `SplitWeighingInput`), `kRootUnknown` at the root itself, and the
  /// bounds of its values (see `ValueBoundingInput`).
  struct Inherited {
    double root_size = kRootUnknown;
    ValueBounds bounds;
  };

  /// Whether `frame` bounds the values of its nodes.
  template <class F>
  static bool bounds_values(const F& frame) {
    if constexpr (ValueBoundingInput<F>)
      return frame.bounds_values();
    else
      return false;
  }

  /// Gives a node's slice its bounds, where the frame bounds values.
  template <class F>
  static void bound(const F& frame, typename F::DecisionSlice& slice, const ValueBounds& bounds) {
    if constexpr (ValueBoundingInput<F>) {
      if (frame.bounds_values()) frame.bound(slice, bounds);
    }
  }

  /// The bounds of the true and the false child of a node with `bounds`
  /// split by `split` on `attribute` (its own, where the frame bounds no
  /// values).
  template <class F>
  static std::pair<ValueBounds, ValueBounds> child_bounds(const F& frame, const ValueBounds& bounds,
                                                          std::uint64_t attribute,
                                                          const typename F::Candidate& split,
                                                          Rows true_rows, Rows false_rows) {
    if constexpr (ValueBoundingInput<F>) {
      if (frame.bounds_values())
        return frame.child_bounds(bounds, attribute, split, true_rows, false_rows);
    }
    return {bounds, bounds};
  }

  /// Branches are settled in batches of this many, and at the end of their
  /// (sub)tree.
  static constexpr std::size_t kSettleBatch = 1024;

  /// A branch whose pivot is yet to be settled from its winning split.
  template <GrowthInput F>
  struct Unsettled {
    std::size_t node;
    std::uint64_t attribute;
    typename F::Candidate split;
  };

  /// Settles the pivots of branches grown so far. Settling reads feature
  /// values of rows anywhere in the table; one pass over many branches lets
  /// those reads overlap, where one per node would wait for each in turn.
  template <GrowthInput F>
  static void settle(Builder& b, const F& frame, std::vector<Unsettled<F>>& unsettled) {
    for (const Unsettled<F>& u : unsettled) b.set_pivot(u.node, frame.settle(u.attribute, u.split));
    unsettled.clear();
  }

  /// Grows the subtree of a node with what it has from its ancestors,
  /// `inherited`.
  template <GrowthInput F>
  static void grow(Builder& b, const F& frame, std::span<std::uint64_t> rows, std::uint64_t tries,
                   AttributePool& pool, std::uint64_t depth, std::vector<std::uint64_t>& spill,
                   RfRng& rng, std::vector<Unsettled<F>>& unsettled, Inherited inherited) {
    if constexpr (LocalizingInput<F>) {
      // A subtree small enough grows from a copy of its rows' data, which
      // stays in the cache, instead of reaching into the whole frame at
      // every node. It grows the same nodes. Its splits name rows of the
      // copy, so they are settled before the next subtree's copy replaces it.
      if (rows.size() <= frame.local_rows_max()) {
        const auto local = frame.localized(rows);
        using Local = std::remove_const_t<decltype(local)>;
        thread_local std::vector<Unsettled<Local>> in_subtree;
        in_subtree.clear();  // a failed subtree may have left some behind
        grow(b, local, rows, tries, pool, depth, spill, rng, in_subtree, inherited);
        settle(b, local, in_subtree);
        local.globalize(rows);
        return;
      }
    }
    stop_if_cancelled();
    auto slice = frame.decision_slice(Rows(rows));
    bound(frame, slice, inherited.bounds);
    if constexpr (SplitWeighingInput<F>) {
      if (inherited.root_size == kRootUnknown) inherited.root_size = frame.node_size(slice);
    }
    if (depth > 0 && frame.splittable(slice)) {
      auto best = best_split(frame, rows, slice, tries, pool, rng, inherited.root_size);
      if (best) {
        const std::uint64_t attribute = best->first;
        if (b.recording()) {
          b.note_cover(rows.size());
          if constexpr (ImpurityMeasuringInput<std::remove_cvref_t<decltype(frame)>>)
            b.note_decrease(attribute, frame.impurity_decrease(slice, best->second));
        }
        const std::size_t n_true =
            partition_rows(rows, frame.growth_splitter(attribute, best->second, Rows(rows)), spill);
        if constexpr (MissingOrientingInput<std::remove_cvref_t<decltype(frame)>>)
          frame.orient_missing(best->second, Rows(rows.data(), n_true),
                               Rows(rows.data() + n_true, rows.size() - n_true));
        Inherited true_side = inherited;
        Inherited false_side = inherited;
        std::tie(true_side.bounds, false_side.bounds) = child_bounds(
            frame, inherited.bounds, attribute, best->second, Rows(rows.data(), n_true),
            Rows(rows.data() + n_true, rows.size() - n_true));
        slice = {};  // not needed below; free it before recursing
        const std::size_t me = append_branch(b, frame, unsettled, attribute, best->second);
        grow(b, frame, rows.first(n_true), tries, pool, depth - 1, spill, rng, unsettled,
             true_side);
        b.set_false_child(me, b.next_index());
        grow(b, frame, rows.subspan(n_true), tries, pool, depth - 1, spill, rng, unsettled,
             false_side);
        return;
      }
    }
    append_leaf(b, frame, slice, rows.size(), rng, inherited.bounds);
  }

  /// Appends a branch on `attribute` whose pivot is settled from `split`
  /// later, with others (see `settle`); the branch's index.
  template <GrowthInput F>
  static std::size_t append_branch(Builder& b, const F& frame, std::vector<Unsettled<F>>& unsettled,
                                   std::uint64_t attribute, const typename F::Candidate& split) {
    const std::size_t me = b.next_index();
    b.append(Node{Node::Kind::Branch, Value{}, Pivot{}, attribute, 0});
    unsettled.push_back({me, attribute, split});
    if (unsettled.size() == kSettleBatch) settle(b, frame, unsettled);
    return me;
  }

  /// Appends the leaf of a node of `rows` drawn rows and decision slice
  /// `slice`, bounded by `bounds` (where the frame bounds values).
  template <GrowthInput F>
  static void append_leaf(Builder& b, const F& frame, const typename F::DecisionSlice& slice,
                          std::size_t rows, RfRng& rng, const ValueBounds& bounds) {
    if (b.recording()) b.note_cover(rows);
    b.append(Node{Node::Kind::Leaf, frame.leaf_value(slice, rng), Pivot{}, 0, 0});
    b.note_leaf_rows(rows);
    if (bounds_values(frame)) b.note_leaf_bounds(bounds);
  }

  /// A node's winning split: `tries` attribute draws from the pool, each
  /// followed by that attribute's search, and one reservoir draw per tie of
  /// the best score; none when no attribute splits the node or the best
  /// split is not worth taking (see `SplitWeighingInput`).
  template <GrowthInput F>
  static std::optional<std::pair<std::uint64_t, typename F::Candidate>> best_split(
      const F& frame, std::span<std::uint64_t> rows, const typename F::DecisionSlice& slice,
      std::uint64_t tries, AttributePool& pool, RfRng& rng, double root_size) {
    pool.reset();
    std::optional<std::pair<std::uint64_t, typename F::Candidate>> best;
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
    if constexpr (SplitWeighingInput<F>) {
      if (best && !frame.keeps_split(slice, best->second, root_size)) best.reset();
    } else {
      (void)root_size;
    }
    return best;
  }

  /// Grows a tree best first, to at most `max_leaves` leaves (scikit-learn's
  /// max_leaf_nodes). A node's best split is searched when the node is
  /// made: the root, then the children of each node split, the true child
  /// first. The open node whose split lowers impurity most splits next (the
  /// earlier made on a tie) until the tree has `max_leaves` leaves or no
  /// open node can split. The tree is then laid out in pre-order as
  /// depth-first growth lays it, its leaves' values drawn in that order.
  /// Every node's rows stay a part of `rows`, true side first, so the
  /// leaves' rows lie in pre-order as depth-first growth leaves them.
  template <LeafBoundedInput F>
  static void grow_best_first(Builder& b, const F& frame, std::span<std::uint64_t> rows,
                              std::uint64_t tries, AttributePool& pool, std::uint64_t depth,
                              std::vector<std::uint64_t>& spill, RfRng& rng,
                              std::vector<Unsettled<F>>& unsettled, std::uint64_t max_leaves) {
    struct Open {
      std::size_t begin = 0, size = 0;  // the node's rows: rows[begin, begin + size)
      std::uint64_t depth = 0;
      ValueBounds bounds;
      std::optional<std::pair<std::uint64_t, typename F::Candidate>> best;
      double decrease = 0.0;
      std::size_t true_child = 0, false_child = 0;  // 0 while the node is a leaf
    };
    std::vector<Open> nodes;
    double root_size = kRootUnknown;
    auto make = [&](std::size_t begin, std::size_t size, std::uint64_t d,
                    const ValueBounds& bounds) {
      stop_if_cancelled();
      Open o;
      o.begin = begin;
      o.size = size;
      o.depth = d;
      o.bounds = bounds;
      const auto part = rows.subspan(begin, size);
      auto slice = frame.decision_slice(Rows(part));
      bound(frame, slice, bounds);
      if constexpr (SplitWeighingInput<F>) {
        if (root_size == kRootUnknown) root_size = frame.node_size(slice);
      }
      if (d > 0 && frame.splittable(slice)) {
        o.best = best_split(frame, part, slice, tries, pool, rng, root_size);
        if (o.best) o.decrease = frame.impurity_decrease(slice, o.best->second);
      }
      nodes.push_back(std::move(o));
      return nodes.size() - 1;
    };
    // The open nodes that can split, as a heap: the largest decrease on
    // top, the earliest made among equals.
    std::vector<std::size_t> open;
    auto later = [&](std::size_t x, std::size_t y) {
      if (nodes[x].decrease != nodes[y].decrease) return nodes[x].decrease < nodes[y].decrease;
      return x > y;
    };
    auto push = [&](std::size_t i) {
      if (!nodes[i].best) return;
      open.push_back(i);
      std::push_heap(open.begin(), open.end(), later);
    };
    push(make(0, rows.size(), depth, ValueBounds{}));
    for (std::uint64_t leaves = 1; leaves < max_leaves && !open.empty(); ++leaves) {
      std::pop_heap(open.begin(), open.end(), later);
      const std::size_t i = open.back();
      open.pop_back();
      const std::size_t begin = nodes[i].begin;
      const auto part = rows.subspan(begin, nodes[i].size);
      const std::uint64_t attribute = nodes[i].best->first;
      const std::size_t n_true = partition_rows(
          part, frame.growth_splitter(attribute, nodes[i].best->second, Rows(part)), spill);
      if constexpr (MissingOrientingInput<F>)
        frame.orient_missing(nodes[i].best->second, Rows(part.data(), n_true),
                             Rows(part.data() + n_true, part.size() - n_true));
      const std::uint64_t d = nodes[i].depth - 1;
      const auto [true_bounds, false_bounds] =
          child_bounds(frame, nodes[i].bounds, attribute, nodes[i].best->second,
                       Rows(part.data(), n_true), Rows(part.data() + n_true, part.size() - n_true));
      const std::size_t t = make(begin, n_true, d, true_bounds);
      const std::size_t f = make(begin + n_true, part.size() - n_true, d, false_bounds);
      nodes[i].true_child = t;
      nodes[i].false_child = f;
      push(t);
      push(f);
    }
    auto lay_out = [&](auto& self, std::size_t i) -> void {
      const Open& o = nodes[i];
      if (o.true_child != 0) {
        const std::uint64_t attribute = o.best->first;
        if (b.recording()) {
          b.note_cover(o.size);
          b.note_decrease(attribute, o.decrease);
        }
        const std::size_t me = append_branch(b, frame, unsettled, attribute, o.best->second);
        self(self, o.true_child);
        b.set_false_child(me, b.next_index());
        self(self, o.false_child);
        return;
      }
      auto slice = frame.decision_slice(Rows(rows.subspan(o.begin, o.size)));
      bound(frame, slice, o.bounds);
      append_leaf(b, frame, slice, o.size, rng, o.bounds);
    };
    lay_out(lay_out, 0);
  }

  template <bool kPositions, RfInput F, class Fn>
  void route_from(std::uint64_t i, const F& frame, const RowList& rows, RowListPool& cache,
                  std::uint64_t depth, Fn& f) const {
    if (leaf_at(i)) {
      if constexpr (kPositions) {
        for (const std::uint64_t row : rows) f(row, i);
      } else {
        const Value v = std::bit_cast<Value>(words_[i]);
        for (const std::uint64_t row : rows) f(row, v);
      }
      return;
    }
    check(depth < kMaxDepth, "tree depth <= 512");
    const Node n = node(i);
    RowList true_rows = cache.take();
    RowList false_rows = cache.take();
    rows.split_into(frame.splitter(n.attribute, n.pivot, rows), true_rows, false_rows);
    if (!true_rows.empty())
      route_from<kPositions>(true_child(i), frame, true_rows, cache, depth + 1, f);
    if (!false_rows.empty())
      route_from<kPositions>(n.false_child, frame, false_rows, cache, depth + 1, f);
    cache.release(std::move(false_rows));
    cache.release(std::move(true_rows));
  }

  WordArray words_;
  std::unique_ptr<Summary> summary_;
};

}  // namespace qel
