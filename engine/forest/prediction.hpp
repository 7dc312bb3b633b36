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

/// Rows walked together through one tree.
inline constexpr std::size_t kLanes = 8;

/// One step of a row at node `at`: the next node (a leaf's is itself).
template <bool kMaskTests>
inline std::uint32_t step(const PackedNode& p, std::uint32_t at, const std::uint64_t* row_keys) {
  const std::uint64_t key = row_keys[p.head >> PackedNode::kAttributeShift];
  std::uint32_t side = (key > p.payload ? 1u : 0u) & (p.head >> 3);
  if constexpr (kMaskTests)
    side |= static_cast<std::uint32_t>(p.payload >> (key & 63)) & (p.head >> 4) & 1u;
  // true: the next node; false: the false child. Chosen without a branch.
  const std::uint32_t all_if_true = 0u - side;
  return p.false_child ^ ((p.false_child ^ (at + 1)) & all_if_true);
}

/// Walks rows 0 .. n-1 of a key block (`stride` keys per row) through the
/// packed tree `nodes` and writes the index of each row's leaf to `leaf_of`.
/// Every attribute of the tree must be below `stride`.
///
/// `kLanes` rows walk in lockstep, so that their independent node and key
/// loads overlap. A leaf tests nothing and is its own false child, so a row
/// that reached its leaf stays there until every lane has reached one.
/// (Refilling lanes as rows finish wastes fewer steps, but measured slower:
/// its branches cost more than the steps they save.)
template <bool kMaskTests>
void walk_keys_lockstep(const PackedNode* nodes, const std::uint64_t* keys, std::size_t stride,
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
      std::uint32_t inner = 0;  // whether any lane stood on a branch
      for (std::size_t l = 0; l < kLanes; ++l) {
        const PackedNode& p = nodes[at[l]];
        inner |= p.head;
        at[l] = step<kMaskTests>(p, at[l], row_keys[l]);
      }
      if ((inner & PackedNode::kKindBits) == 0) break;
    }
    for (std::size_t l = 0; l < kLanes; ++l) leaf_of[first + l] = at[l];
  }
  // The last few rows one by one.
  for (std::size_t r = full; r < n; ++r) {
    const std::uint64_t* row_keys = keys + r * stride;
    std::uint32_t a = 0;
    while (!nodes[a].is_leaf()) a = step<kMaskTests>(nodes[a], a, row_keys);
    leaf_of[r] = a;
  }
}

/// Walks one row (its keys `row_keys`) through `n` trees at once, so that
/// the trees' node loads overlap; writes each tree's leaf index to `leaf_of`.
inline void walk_trees_lockstep(const PackedNode* const* trees, std::size_t n,
                                const std::uint64_t* row_keys, std::uint32_t* leaf_of) {
  for (std::size_t first = 0; first < n; first += kLanes) {
    const std::size_t lanes = std::min(kLanes, n - first);
    std::uint32_t at[kLanes] = {};
    for (;;) {
      std::uint32_t inner = 0;
      for (std::size_t l = 0; l < lanes; ++l) {
        const PackedNode& p = trees[first + l][at[l]];
        inner |= p.head;
        at[l] = step<true>(p, at[l], row_keys);
      }
      if ((inner & PackedNode::kKindBits) == 0) break;
    }
    for (std::size_t l = 0; l < lanes; ++l) leaf_of[first + l] = at[l];
  }
}

inline void walk_keys(const PackedNode* nodes, const std::uint64_t* keys, std::size_t stride,
                      std::size_t n, std::uint32_t* leaf_of, bool mask_tests = true) {
  if (mask_tests) {
    walk_keys_lockstep<true>(nodes, keys, stride, n, leaf_of);
  } else {
    walk_keys_lockstep<false>(nodes, keys, stride, n, leaf_of);
  }
}

}  // namespace qel
