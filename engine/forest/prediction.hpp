#pragma once
// Batch prediction on packed trees: rows walk a tree in lockstep, each test
// one comparison of a row's 64-bit key with the node's payload.

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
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

/// The node after a step of 8 lanes: `at` their nodes, `payload` and `hi`
/// the nodes' two words (`hi`: false child, then head), `key` each lane's
/// key for its node's attribute. Sets `inner` to the lanes that stood on a
/// branch.
template <bool kMaskTests>
QEL_WIDE_TARGET inline __m512i next8(__m512i at, __m512i payload, __m512i hi, __m512i key,
                                     __mmask8& inner) {
  inner = _mm512_test_epi64_mask(hi, _mm512_set1_epi64(std::int64_t{PackedNode::kKindBits} << 32));
  const __mmask8 compares =
      _mm512_test_epi64_mask(hi, _mm512_set1_epi64(std::int64_t{PackedNode::kCompareBit} << 32));
  __mmask8 side = _mm512_mask_cmpgt_epu64_mask(compares, key, payload);
  if constexpr (kMaskTests) {
    const __mmask8 masks =
        _mm512_test_epi64_mask(hi, _mm512_set1_epi64(std::int64_t{PackedNode::kMaskBit} << 32));
    const __m512i bit = _mm512_srlv_epi64(payload, _mm512_and_si512(key, _mm512_set1_epi64(63)));
    side |= _mm512_mask_test_epi64_mask(masks, bit, _mm512_set1_epi64(1));
  }
  const __m512i false_child = _mm512_and_si512(hi, _mm512_set1_epi64(0xffffffff));
  return _mm512_mask_blend_epi64(side, false_child, _mm512_add_epi64(at, _mm512_set1_epi64(1)));
}

/// The attribute of each lane's node, from its `hi` word.
QEL_WIDE_TARGET inline __m512i attribute8(__m512i hi) {
  return _mm512_srli_epi64(hi, 32 + PackedNode::kAttributeShift);
}

/// One step of 8 rows of one tree at once: `at` their nodes, `base` the
/// index of each row's first key. Nodes and keys are gathered, so a step is
/// three gathers whatever the rows' paths.
template <bool kMaskTests>
QEL_WIDE_TARGET inline __m512i step8(const long long* node_words, const long long* key_words,
                                     __m512i at, __m512i base, __mmask8& inner) {
  const __m512i idx = _mm512_slli_epi64(at, 1);  // a node is two 64-bit words
  const __m512i payload = _mm512_i64gather_epi64(idx, node_words, 8);
  const __m512i hi = _mm512_i64gather_epi64(idx, node_words + 1, 8);  // false child, head
  const __m512i key = _mm512_i64gather_epi64(_mm512_add_epi64(base, attribute8(hi)), key_words, 8);
  return next8<kMaskTests>(at, payload, hi, key, inner);
}

/// One step of one row through 8 trees at once: `roots` the address of
/// each lane's tree, `at` its node there, `row_keys` the row's keys.
template <bool kMaskTests>
QEL_WIDE_TARGET inline __m512i step8_trees(__m512i roots, const long long* row_keys, __m512i at,
                                           __mmask8& inner) {
  static_assert(sizeof(PackedNode) == 16);
  // Trees live apart, so nodes are gathered at absolute addresses.
  const __m512i address = _mm512_add_epi64(roots, _mm512_slli_epi64(at, 4));
  const __m512i payload = _mm512_i64gather_epi64(address, nullptr, 1);
  const __m512i hi =
      _mm512_i64gather_epi64(_mm512_add_epi64(address, _mm512_set1_epi64(8)), nullptr, 1);
  const __m512i key = _mm512_i64gather_epi64(attribute8(hi), row_keys, 8);
  return next8<kMaskTests>(at, payload, hi, key, inner);
}

/// walk_keys_lockstep on 8-lane vectors: `kVectors` vectors of 8 rows walk
/// at once, so that their gathers overlap; a vector whose rows have all
/// reached their leaves takes the next 8 rows. Two steps are taken between
/// checks for leaves (a leaf is its own false child, so the extra step of
/// a finished row changes nothing).
template <bool kMaskTests>
QEL_WIDE_TARGET void walk_keys_wide(const PackedNode* nodes, const std::uint64_t* keys,
                                    std::size_t stride, std::size_t n, std::uint32_t* leaf_of) {
  constexpr std::size_t kVectors = 4;
  const std::size_t full = n - n % 8;
  const auto* node_words = reinterpret_cast<const long long*>(nodes);
  const auto* key_words = reinterpret_cast<const long long*>(keys);
  const __m512i lane_rows = _mm512_set_epi64(7, 6, 5, 4, 3, 2, 1, 0);
  const __m512i stride8 = _mm512_set1_epi64(static_cast<std::int64_t>(stride));
  __m512i at[kVectors];
  __m512i base[kVectors];
  std::size_t first[kVectors];  // the vector's first row; `full` once it has none
  std::size_t next = 0;
  std::size_t busy = 0;
  // Gives vector v the next 8 rows, or none. A vector without rows keeps
  // stepping, harmlessly: on its last leaves, or on row 0 if it never had
  // rows (n >= 8 whenever any vector has some); its leaves are not stored.
  auto take = [&](std::size_t v) QEL_WIDE_TARGET {
    first[v] = next;
    if (next == full) return;
    at[v] = _mm512_setzero_si512();
    const __m512i rows =
        _mm512_add_epi64(_mm512_set1_epi64(static_cast<std::int64_t>(next)), lane_rows);
    base[v] = _mm512_mullo_epi64(rows, stride8);
    next += 8;
    ++busy;
  };
  for (std::size_t v = 0; v < kVectors; ++v) {
    at[v] = _mm512_setzero_si512();
    base[v] = _mm512_setzero_si512();
    take(v);
  }
  while (busy > 0) {
    __mmask8 inner[kVectors];
#pragma GCC unroll 4
    for (std::size_t v = 0; v < kVectors; ++v)
      at[v] = step8<kMaskTests>(node_words, key_words, at[v], base[v], inner[v]);
#pragma GCC unroll 4
    for (std::size_t v = 0; v < kVectors; ++v)
      at[v] = step8<kMaskTests>(node_words, key_words, at[v], base[v], inner[v]);
    for (std::size_t v = 0; v < kVectors; ++v) {
      if (inner[v] != 0 || first[v] == full) continue;
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(leaf_of + first[v]),
                          _mm512_cvtepi64_epi32(at[v]));
      --busy;
      take(v);
    }
  }
  // The last few rows one by one.
  for (std::size_t r = full; r < n; ++r) {
    const std::uint64_t* row_keys = keys + r * stride;
    std::uint32_t a = 0;
    while (!nodes[a].is_leaf()) a = step<kMaskTests>(nodes[a], a, row_keys);
    leaf_of[r] = a;
  }
}
/// walk_trees_lockstep on 8-lane vectors: one row walks `kVectors` groups
/// of 8 trees at once; a group whose trees have all reached their leaves
/// makes way for the next 8 trees. The last group repeats its last tree in
/// the lanes it has no tree for.
QEL_WIDE_TARGET inline void walk_trees_wide(const PackedNode* const* trees, std::size_t n,
                                            const std::uint64_t* row_keys, std::uint32_t* leaf_of) {
  constexpr std::size_t kVectors = 4;
  const auto* key_words = reinterpret_cast<const long long*>(row_keys);
  __m512i at[kVectors];
  __m512i roots[kVectors];
  std::size_t first[kVectors];  // the group's first tree; n once it has none
  std::size_t next = 0;
  std::size_t busy = 0;
  auto take = [&](std::size_t v) QEL_WIDE_TARGET {
    first[v] = next;
    if (next >= n) return;
    long long address[8];
    for (std::size_t l = 0; l < 8; ++l)
      address[l] = static_cast<long long>(
          reinterpret_cast<std::uintptr_t>(trees[std::min(next + l, n - 1)]));
    roots[v] = _mm512_loadu_si512(address);
    at[v] = _mm512_setzero_si512();
    next += 8;
    ++busy;
  };
  for (std::size_t v = 0; v < kVectors; ++v) take(v);
  while (busy > 0) {
    __mmask8 inner[kVectors];
    for (std::size_t v = 0; v < kVectors; ++v) {
      if (first[v] >= n) continue;
      at[v] = step8_trees<true>(roots[v], key_words, at[v], inner[v]);
      at[v] = step8_trees<true>(roots[v], key_words, at[v], inner[v]);
    }
    for (std::size_t v = 0; v < kVectors; ++v) {
      if (first[v] >= n || inner[v] != 0) continue;
      const std::size_t lanes = std::min<std::size_t>(8, n - first[v]);
      _mm512_mask_cvtepi64_storeu_epi32(leaf_of + first[v],
                                        static_cast<__mmask8>((1u << lanes) - 1), at[v]);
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

/// Walks one row through `n` trees; writes each tree's leaf to `leaf_of`.
inline void walk_trees(const PackedNode* const* trees, std::size_t n, const std::uint64_t* row_keys,
                       std::uint32_t* leaf_of) {
#ifdef QEL_WIDE_WALK
  if (wide_walk_available()) {
    walk_trees_wide(trees, n, row_keys, leaf_of);
    return;
  }
#endif
  walk_trees_lockstep(trees, n, row_keys, leaf_of);
}

inline void walk_keys(const PackedNode* nodes, const std::uint64_t* keys, std::size_t stride,
                      std::size_t n, std::uint32_t* leaf_of, bool mask_tests = true) {
#ifdef QEL_WIDE_WALK
  if (wide_walk_available()) {
    if (mask_tests) {
      walk_keys_wide<true>(nodes, keys, stride, n, leaf_of);
    } else {
      walk_keys_wide<false>(nodes, keys, stride, n, leaf_of);
    }
    return;
  }
#endif
  if (mask_tests) {
    walk_keys_lockstep<true>(nodes, keys, stride, n, leaf_of);
  } else {
    walk_keys_lockstep<false>(nodes, keys, stride, n, leaf_of);
  }
}

}  // namespace qel
