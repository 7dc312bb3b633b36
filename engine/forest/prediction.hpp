#pragma once
// Batch prediction on packed trees: rows walk a tree in lockstep, each test
// one comparison of a row's 64-bit key with the node's payload.

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>

#include "engine/forest/tree.hpp"
#include "engine/rfinput.hpp"

namespace qel {

/// A frame whose feature values can be turned into 64-bit keys, one per row
/// and column, so that a node's test is `key > payload` or a payload bit.
///
/// `gather_keys(begin, end, out)` writes the keys of rows begin .. end-1 row
/// by row, `key_stride()` keys per row (at least 1). `key_tags(attribute)`
/// is the set of pivot tags (bit t for tag t) whose key test routes this
/// attribute's keys exactly as the frame's splitter routes its values (0 for
/// an attribute past the last column); `leaf_fits(value)` whether leaves up to `value` (a tree's
/// `largest_leaf`) can be voted for.
template <class F>
concept KeyedInput = RfInput<F> &&
    requires(const F& f, std::uint64_t begin, std::uint64_t end, std::uint64_t* out,
             std::uint64_t attribute, const typename F::LeafValue& leaf) {
  { f.key_stride() } -> std::same_as<std::uint64_t>;
  f.gather_keys(begin, end, out);
  { f.key_tags(attribute) } -> std::same_as<std::uint8_t>;
  { f.leaf_fits(leaf) } -> std::same_as<bool>;
};

/// Rows walked together through one tree, and tree levels stepped between
/// checks whether all of them reached their leaves.
inline constexpr std::size_t kLanes = 8;
inline constexpr int kStepsPerCheck = 2;

/// Walks rows 0 .. n-1 of a key block (`stride` keys per row) through the
/// packed tree `nodes` and writes the index of each row's leaf to `leaf_of`.
/// Every attribute of the tree must be below `stride`.
///
/// `kLanes` rows walk in lockstep, so that their independent node and key
/// loads overlap; the side is chosen arithmetically, without a branch. A leaf
/// tests nothing and is its own false child, so a row that reached its leaf
/// stays there while the others go on.
inline void walk_keys(const PackedNode* nodes, const std::uint64_t* keys, std::size_t stride,
                      std::size_t n, std::uint32_t* leaf_of) {
  const std::size_t full = n - n % kLanes;
  for (std::size_t first = 0; first < full; first += kLanes) {
    std::uint32_t at[kLanes];
    const std::uint64_t* row_keys[kLanes];
    for (std::size_t l = 0; l < kLanes; ++l) {
      row_keys[l] = keys + (first + l) * stride;
      at[l] = 0;
    }
    for (;;) {
      for (int step = 0; step < kStepsPerCheck; ++step) {
        for (std::size_t l = 0; l < kLanes; ++l) {
          const PackedNode& p = nodes[at[l]];
          const std::uint64_t key = row_keys[l][p.head >> PackedNode::kAttributeShift];
          const std::uint32_t compare = (key > p.payload ? 1u : 0u) & (p.head >> 3);
          const auto bit = static_cast<std::uint32_t>(p.payload >> (key & 63)) & (p.head >> 4);
          const std::uint32_t side = (compare | bit) & 1u;
          // true: the next node; false: the false child (a leaf's is itself).
          at[l] = p.false_child + side * (at[l] + 1 - p.false_child);
        }
      }
      std::uint32_t inner = 0;
      for (std::size_t l = 0; l < kLanes; ++l) inner |= nodes[at[l]].head & PackedNode::kKindBits;
      if (inner == 0) break;
    }
    for (std::size_t l = 0; l < kLanes; ++l) leaf_of[first + l] = at[l];
  }
  // The last few rows one by one.
  for (std::size_t r = full; r < n; ++r) {
    const std::uint64_t* row_keys = keys + r * stride;
    std::uint32_t at = 0;
    while (!nodes[at].is_leaf()) {
      const PackedNode& p = nodes[at];
      const std::uint64_t key = row_keys[p.head >> PackedNode::kAttributeShift];
      const bool compare = (p.head & PackedNode::kCompareBit) != 0 && key > p.payload;
      const bool bit = (p.head & PackedNode::kMaskBit) != 0 && ((p.payload >> (key & 63)) & 1) != 0;
      at = (compare || bit) ? at + 1 : p.false_child;
    }
    leaf_of[r] = at;
  }
}

}  // namespace qel
