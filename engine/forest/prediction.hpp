#pragma once
// Batch prediction on packed trees: rows walk a tree in lockstep, each test
// one comparison of a row's 64-bit key with the node's payload.

#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#endif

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

/// A keyed input that also gathers the keys of listed rows (any rows, in
/// the list's order), for walking scattered rows such as a tree's
/// out-of-bag rows.
template <class F>
concept RowKeyedInput = KeyedInput<F> &&
    requires(const F& f, std::span<const std::uint64_t> rows, std::uint64_t* out) {
  f.gather_keys_of(rows, out);
};

/// Rows walked together through one tree.
inline constexpr std::size_t kLanes = 8;

/// One step of a row, its keys read through key_of(attribute), from the branch at word `at` of
/// `words`: the position of the child it goes to; `leaf` says whether that child is a leaf.
template <bool kMixedTests, bool kFlips = false, class KeyOf>
inline std::uint32_t step_by(const std::uint64_t* words, std::uint32_t at, const KeyOf& key_of,
                             std::uint32_t& leaf) {
  const std::uint64_t payload = words[at];
  const std::uint64_t hi = words[at + 1];
  using P = PackedNode;
  const auto head = static_cast<std::uint32_t>(hi >> P::kHeadShift);
  const std::uint64_t key = key_of(head >> P::kAttributeShift);
  // In a tree of compare tests only, every branch compares.
  std::uint32_t side = key > payload ? 1u : 0u;
  if constexpr (kMixedTests) side &= head >> P::kCompareShift;
  // A missing value's key, turned over where the branch sends it false
  // (trees that learned missing values).
  if constexpr (kFlips) side ^= (key == P::kMissingKey ? 1u : 0u) & (head >> P::kMissingFlipShift);
  if constexpr (kMixedTests)
    side |= static_cast<std::uint32_t>(payload >> (key & 63)) & (head >> P::kMaskShift) & 1u;
  // side 1 reads the true child's leaf bit, side 0 the false child's.
  static_assert(P::kTrueLeafShift + 1 == P::kFalseLeafShift);
  leaf = (head >> (P::kFalseLeafShift - side)) & 1u;
  // true: the next node; false: the false child. The side is as good as
  // random, so a branch would be mispredicted half the time, and compilers
  // turn a plain choice here into one: on x86 a conditional move says so.
  std::uint32_t child = static_cast<std::uint32_t>(hi);
  const std::uint32_t true_child = at + PackedNode::kBranchWords;
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  asm("test %[side], %[side]\n\tcmovnz %[true_child], %[child]"
      : [child] "+r"(child)
      : [side] "r"(side), [true_child] "r"(true_child)
      : "cc");
#else
  child ^= (child ^ true_child) & (0u - side);
#endif
  return child;
}

/// One step of a row whose keys are `row_keys` (see step_by).
template <bool kMixedTests, bool kFlips = false>
inline std::uint32_t step(const std::uint64_t* words, std::uint32_t at,
                          const std::uint64_t* row_keys, std::uint32_t& leaf) {
  return step_by<kMixedTests, kFlips>(
      words, at, [row_keys](std::uint32_t attribute) { return row_keys[attribute]; }, leaf);
}

/// The leaf of one row (its keys `row_keys`) in a tree whose root is a branch.
template <bool kMixedTests, bool kFlips = false>
inline std::uint32_t walk_one(const std::uint64_t* words, const std::uint64_t* row_keys) {
  std::uint32_t at = 0;
  std::uint32_t leaf = 0;
  for (;;) {
    const std::uint32_t next = step<kMixedTests, kFlips>(words, at, row_keys, leaf);
    if (leaf) return next;
    at = next;
  }
}

/// Walks rows 0 .. n-1 of a key block (`stride` keys per row) through the
/// tree of node words `words`, whose root is a branch, and writes the
/// position of each row's leaf to `leaf_of`. Every attribute of the tree
/// must be below `stride`.
///
/// `kLanes` rows walk in lockstep, so that their independent node and key
/// loads overlap. A row that found its leaf stays on the branch above it
/// and steps from there again, to the same leaf, until every lane has found
/// one. (Refilling lanes as rows finish wastes fewer steps, but measured
/// slower: its branches cost more than the steps they save.)
template <bool kMixedTests, bool kFlips = false>
void walk_keys_lockstep(const std::uint64_t* words, const std::uint64_t* keys, std::size_t stride,
                        std::size_t n, std::uint32_t* leaf_of) {
  const std::size_t full = n - n % kLanes;
  for (std::size_t first = 0; first < full; first += kLanes) {
    std::uint32_t at[kLanes] = {};
    std::uint32_t next[kLanes];
    const std::uint64_t* row_keys[kLanes];
    for (std::size_t l = 0; l < kLanes; ++l) row_keys[l] = keys + (first + l) * stride;
    for (;;) {
      std::uint32_t all_found = 1;
      for (std::size_t l = 0; l < kLanes; ++l) {
        std::uint32_t leaf;
        next[l] = step<kMixedTests, kFlips>(words, at[l], row_keys[l], leaf);
        at[l] = leaf ? at[l] : next[l];
        all_found &= leaf;
      }
      if (all_found) break;
    }
    for (std::size_t l = 0; l < kLanes; ++l) leaf_of[first + l] = next[l];
  }
  // The last few rows one by one.
  for (std::size_t r = full; r < n; ++r)
    leaf_of[r] = walk_one<kMixedTests, kFlips>(words, keys + r * stride);
}

/// Walks one row (its keys `row_keys`) through `n` trees at once, each given
/// by its node words and rooted at a branch, so that the trees' node loads
/// overlap; writes the position of each tree's leaf to `leaf_of`.
template <bool kFlips = false>
void walk_trees_lockstep(const std::uint64_t* const* trees, std::size_t n,
                         const std::uint64_t* row_keys, std::uint32_t* leaf_of) {
  for (std::size_t first = 0; first < n; first += kLanes) {
    const std::size_t lanes = std::min(kLanes, n - first);
    std::uint32_t at[kLanes] = {};
    std::uint32_t next[kLanes];
    for (;;) {
      std::uint32_t all_found = 1;
      for (std::size_t l = 0; l < lanes; ++l) {
        std::uint32_t leaf;
        next[l] = step<true, kFlips>(trees[first + l], at[l], row_keys, leaf);
        at[l] = leaf ? at[l] : next[l];
        all_found &= leaf;
      }
      if (all_found) break;
    }
    for (std::size_t l = 0; l < lanes; ++l) leaf_of[first + l] = next[l];
  }
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QEL_WIDE_WALK 1
// GCC's vector intrinsics start from undefined registers, which it warns of.
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wpsabi"
#define QEL_WIDE_TARGET __attribute__((target("avx512f,avx512dq")))

/// The child after a step of 8 lanes: `at` their branches, `payload` and
/// `hi` the branches' two words (`hi`: false child, then head), `key` each
/// lane's key for its branch's attribute. Sets `leaf` to the lanes whose
/// child is a leaf.
template <bool kMixedTests, bool kFlips = false>
QEL_WIDE_TARGET inline __m512i next8(__m512i at, __m512i payload, __m512i hi, __m512i key,
                                     __mmask8& leaf) {
  const __mmask8 compares = _mm512_test_epi64_mask(
      hi, _mm512_set1_epi64(std::int64_t{PackedNode::kCompareBit} << PackedNode::kHeadShift));
  __mmask8 side = _mm512_mask_cmpgt_epu64_mask(compares, key, payload);
  if constexpr (kFlips) {
    const __mmask8 flips = _mm512_test_epi64_mask(
        hi, _mm512_set1_epi64(std::int64_t{PackedNode::kMissingFlipBit} << PackedNode::kHeadShift));
    side ^= _mm512_mask_cmpeq_epu64_mask(flips, key, _mm512_set1_epi64(-1));
  }
  if constexpr (kMixedTests) {
    const __mmask8 masks = _mm512_test_epi64_mask(
        hi, _mm512_set1_epi64(std::int64_t{PackedNode::kMaskBit} << PackedNode::kHeadShift));
    const __m512i bit = _mm512_srlv_epi64(payload, _mm512_and_si512(key, _mm512_set1_epi64(63)));
    side |= _mm512_mask_test_epi64_mask(masks, bit, _mm512_set1_epi64(1));
  }
  const __mmask8 true_leaf = _mm512_test_epi64_mask(
      hi, _mm512_set1_epi64(std::int64_t{PackedNode::kTrueLeafBit} << PackedNode::kHeadShift));
  const __mmask8 false_leaf = _mm512_test_epi64_mask(
      hi, _mm512_set1_epi64(std::int64_t{PackedNode::kFalseLeafBit} << PackedNode::kHeadShift));
  leaf = static_cast<__mmask8>((side & true_leaf) | (~side & false_leaf));
  const __m512i false_child = _mm512_and_si512(hi, _mm512_set1_epi64(0xffffffff));
  return _mm512_mask_blend_epi64(side, false_child,
                                 _mm512_add_epi64(at, _mm512_set1_epi64(PackedNode::kBranchWords)));
}

/// The attribute of each lane's branch, from its `hi` word.
QEL_WIDE_TARGET inline __m512i attribute8(__m512i hi) {
  return _mm512_srli_epi64(hi, 32 + PackedNode::kAttributeShift);
}

/// One step of 8 rows of one tree at once: `at` their branches, `base` the
/// index of each row's first key. Nodes and keys are gathered, so a step is
/// three gathers whatever the rows' paths.
template <bool kMixedTests, bool kFlips = false>
QEL_WIDE_TARGET inline __m512i step8(const long long* node_words, const long long* key_words,
                                     __m512i at, __m512i base, __mmask8& leaf) {
  const __m512i payload = _mm512_i64gather_epi64(at, node_words, 8);
  const __m512i hi = _mm512_i64gather_epi64(at, node_words + 1, 8);  // false child, head
  const __m512i key = _mm512_i64gather_epi64(_mm512_add_epi64(base, attribute8(hi)), key_words, 8);
  return next8<kMixedTests, kFlips>(at, payload, hi, key, leaf);
}

/// One step of one row through 8 trees at once: `roots` the address of
/// each lane's tree, `at` its branch there, `row_keys` the row's keys.
template <bool kMixedTests, bool kFlips = false>
QEL_WIDE_TARGET inline __m512i step8_trees(__m512i roots, const long long* row_keys, __m512i at,
                                           __mmask8& leaf) {
  // Trees live apart, so nodes are gathered at absolute addresses.
  const __m512i address = _mm512_add_epi64(roots, _mm512_slli_epi64(at, 3));
  const __m512i payload = _mm512_i64gather_epi64(address, nullptr, 1);
  const __m512i hi =
      _mm512_i64gather_epi64(_mm512_add_epi64(address, _mm512_set1_epi64(8)), nullptr, 1);
  const __m512i key = _mm512_i64gather_epi64(attribute8(hi), row_keys, 8);
  return next8<kMixedTests, kFlips>(at, payload, hi, key, leaf);
}

/// walk_keys_lockstep on 8-lane vectors: `kVectors` vectors of 8 rows walk
/// at once, so that their gathers overlap (8 vectors measured fastest: with
/// 4 the gathers wait on memory more, with 12 the vectors no longer fit the
/// registers); a vector whose rows have all
/// found their leaves takes the next 8 rows. Two steps are taken between
/// checks for leaves (a row that found its leaf stays on the branch above
/// it, so its extra step finds the same leaf again).
template <bool kMixedTests, bool kFlips = false>
QEL_WIDE_TARGET void walk_keys_wide(const std::uint64_t* words, const std::uint64_t* keys,
                                    std::size_t stride, std::size_t n, std::uint32_t* leaf_of) {
  constexpr std::size_t kVectors = 8;
  const std::size_t full = n - n % 8;
  const auto* node_words = reinterpret_cast<const long long*>(words);
  const auto* key_words = reinterpret_cast<const long long*>(keys);
  const __m512i lane_rows = _mm512_set_epi64(7, 6, 5, 4, 3, 2, 1, 0);
  const __m512i stride8 = _mm512_set1_epi64(static_cast<std::int64_t>(stride));
  __m512i at[kVectors];
  __m512i next[kVectors];
  __m512i base[kVectors];
  __mmask8 found[kVectors];
  std::size_t first[kVectors];  // the vector's first row; `full` once it has none
  std::size_t taken = 0;
  std::size_t busy = 0;
  // Gives vector v the next 8 rows, or none. A vector without rows keeps
  // stepping, harmlessly: on its last branches, or on row 0 if it never had
  // rows (n >= 8 whenever any vector has some); its leaves are not stored.
  auto take = [&](std::size_t v) QEL_WIDE_TARGET {
    first[v] = taken;
    if (taken == full) return;
    at[v] = _mm512_setzero_si512();
    const __m512i rows =
        _mm512_add_epi64(_mm512_set1_epi64(static_cast<std::int64_t>(taken)), lane_rows);
    base[v] = _mm512_mullo_epi64(rows, stride8);
    taken += 8;
    ++busy;
  };
  for (std::size_t v = 0; v < kVectors; ++v) {
    at[v] = _mm512_setzero_si512();
    base[v] = _mm512_setzero_si512();
    take(v);
  }
  while (busy > 0) {
#pragma GCC unroll 8
    for (std::size_t v = 0; v < kVectors; ++v) {
      next[v] = step8<kMixedTests, kFlips>(node_words, key_words, at[v], base[v], found[v]);
      at[v] = _mm512_mask_blend_epi64(found[v], next[v], at[v]);
    }
#pragma GCC unroll 8
    for (std::size_t v = 0; v < kVectors; ++v) {
      next[v] = step8<kMixedTests, kFlips>(node_words, key_words, at[v], base[v], found[v]);
      at[v] = _mm512_mask_blend_epi64(found[v], next[v], at[v]);
    }
    for (std::size_t v = 0; v < kVectors; ++v) {
      if (found[v] != 0xFF || first[v] == full) continue;
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(leaf_of + first[v]),
                          _mm512_cvtepi64_epi32(next[v]));
      --busy;
      take(v);
    }
  }
  // The last few rows one by one.
  for (std::size_t r = full; r < n; ++r)
    leaf_of[r] = walk_one<kMixedTests, kFlips>(words, keys + r * stride);
}

/// walk_trees_lockstep on 8-lane vectors: one row walks `kVectors` groups
/// of 8 trees at once; a group whose trees have all found their leaves
/// makes way for the next 8 trees. The last group repeats its last tree in
/// the lanes it has no tree for.
template <bool kFlips = false>
QEL_WIDE_TARGET void walk_trees_wide(const std::uint64_t* const* trees, std::size_t n,
                                     const std::uint64_t* row_keys, std::uint32_t* leaf_of) {
  constexpr std::size_t kVectors = 4;
  const auto* key_words = reinterpret_cast<const long long*>(row_keys);
  __m512i at[kVectors];
  __m512i next[kVectors];
  __m512i roots[kVectors];
  __mmask8 found[kVectors];
  std::size_t first[kVectors];  // the group's first tree; n once it has none
  std::size_t taken = 0;
  std::size_t busy = 0;
  auto take = [&](std::size_t v) QEL_WIDE_TARGET {
    first[v] = taken;
    if (taken >= n) return;
    long long address[8];
    for (std::size_t l = 0; l < 8; ++l)
      address[l] = static_cast<long long>(
          reinterpret_cast<std::uintptr_t>(trees[std::min(taken + l, n - 1)]));
    roots[v] = _mm512_loadu_si512(address);
    at[v] = _mm512_setzero_si512();
    taken += 8;
    ++busy;
  };
  for (std::size_t v = 0; v < kVectors; ++v) take(v);
  while (busy > 0) {
    for (std::size_t v = 0; v < kVectors; ++v) {
      if (first[v] >= n) continue;
      for (int twice = 0; twice < 2; ++twice) {
        next[v] = step8_trees<true, kFlips>(roots[v], key_words, at[v], found[v]);
        at[v] = _mm512_mask_blend_epi64(found[v], next[v], at[v]);
      }
    }
    for (std::size_t v = 0; v < kVectors; ++v) {
      if (first[v] >= n || found[v] != 0xFF) continue;
      const std::size_t lanes = std::min<std::size_t>(8, n - first[v]);
      _mm512_mask_cvtepi64_storeu_epi32(leaf_of + first[v],
                                        static_cast<__mmask8>((1u << lanes) - 1), next[v]);
      --busy;
      take(v);
    }
  }
}
#undef QEL_WIDE_TARGET
#pragma GCC diagnostic pop

/// Whether this processor can run walk_keys_wide.
inline bool wide_walk_available() {
  static const bool yes = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq");
  return yes;
}
#endif

/// The node words each tree of a forest is walked on: its own, or, for a
/// tree that is one leaf, a branch whose children are both that leaf (the
/// walks start at a branch).
class WalkRoots {
 public:
  template <class Trees>
  explicit WalkRoots(const Trees& trees) {
    std::size_t lone = 0;
    for (const auto& tree : trees) lone += tree.word_count() == 1 ? 1 : 0;
    stubs_.reserve(lone);
    for (const auto& tree : trees) {
      if (tree.word_count() != 1) {
        roots_.push_back(tree.words());
        continue;
      }
      const std::uint32_t head = 1u | PackedNode::kTrueLeafBit | PackedNode::kFalseLeafBit;
      stubs_.push_back({0, PackedNode::hi_word(2, head), tree.words()[0]});
      roots_.push_back(stubs_.back().data());
    }
  }
  const std::uint64_t* const* data() const { return roots_.data(); }
  std::size_t size() const { return roots_.size(); }
  const std::uint64_t* operator[](std::size_t t) const { return roots_[t]; }

 private:
  std::vector<const std::uint64_t*> roots_;
  std::vector<std::array<std::uint64_t, 3>> stubs_;  // reserved: never moves
};

/// Walks one row through `n` trees, each rooted at a branch; writes the
/// position of each tree's leaf to `leaf_of`. With `flips`, for trees that
/// learned missing values (see `PackedNode::kMissingKey`).
inline void walk_trees(const std::uint64_t* const* trees, std::size_t n,
                       const std::uint64_t* row_keys, std::uint32_t* leaf_of, bool flips = false) {
#ifdef QEL_WIDE_WALK
  if (wide_walk_available()) {
    if (flips) {
      walk_trees_wide<true>(trees, n, row_keys, leaf_of);
    } else {
      walk_trees_wide<false>(trees, n, row_keys, leaf_of);
    }
    return;
  }
#endif
  if (flips) {
    walk_trees_lockstep<true>(trees, n, row_keys, leaf_of);
  } else {
    walk_trees_lockstep<false>(trees, n, row_keys, leaf_of);
  }
}

/// Walks rows through one tree rooted at a branch (see walk_keys_lockstep);
/// `mixed_tests` says whether the tree has tests other than comparisons
/// (level subsets, or tests no key passes; see `Tree::has_mixed_tests`),
/// `flips` whether it learned missing values.
inline void walk_keys(const std::uint64_t* nodes, const std::uint64_t* keys, std::size_t stride,
                      std::size_t n, std::uint32_t* leaf_of, bool mixed_tests = true,
                      bool flips = false) {
  auto walk = [&]<bool kMixedTests, bool kFlips>() {
#ifdef QEL_WIDE_WALK
    if (wide_walk_available()) {
      walk_keys_wide<kMixedTests, kFlips>(nodes, keys, stride, n, leaf_of);
      return;
    }
#endif
    walk_keys_lockstep<kMixedTests, kFlips>(nodes, keys, stride, n, leaf_of);
  };
  if (flips) {
    if (mixed_tests) {
      walk.template operator()<true, true>();
    } else {
      walk.template operator()<false, true>();
    }
  } else if (mixed_tests) {
    walk.template operator()<true, false>();
  } else {
    walk.template operator()<false, false>();
  }
}

}  // namespace qel
