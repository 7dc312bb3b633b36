#pragma once
// Ordering a node's values without ranks: order-preserving unsigned keys,
// a stable radix sort on them, and the (value, label) pairs of a node's rows
// in value order.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "engine/row_list.hpp"

namespace trov_arrow::impurity {

template <class T, class Label>
struct Pair {
  T value;
  Label label;
};

/// An unsigned key whose order is the value order; -0.0 and +0.0 share a key.
template <class T>
auto sort_key(T v) {
  if constexpr (std::is_floating_point_v<T>) {
    using U = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
    if (v == T(0)) v = T(0);
    const U bits = std::bit_cast<U>(v);
    const U sign = U(1) << (sizeof(U) * 8 - 1);
    return (bits & sign) ? U(~bits) : U(bits | sign);
  } else if constexpr (std::is_signed_v<T>) {
    using U = std::make_unsigned_t<T>;
    return static_cast<U>(static_cast<U>(v) ^ (U(1) << (sizeof(U) * 8 - 1)));
  } else {
    return v;
  }
}

/// Sorts `items` stably by `key(item)`, an unsigned integer: a
/// least-significant-digit radix sort on 8-bit digits that skips the digits
/// every item shares. `scratch` is working storage; the result is in `items`.
template <class Item, class KeyFn>
void radix_sort(std::vector<Item>& items, std::vector<Item>& scratch, KeyFn key) {
  using Key = decltype(key(items[0]));
  static_assert(std::is_unsigned_v<Key>);
  constexpr std::size_t kDigits = sizeof(Key);
  const std::size_t n = items.size();
  if (n == 0) return;
  // Only the digits where keys differ are counted and sorted on: counting
  // a shared digit would also chain every increment through one counter.
  const Key first = key(items[0]);
  Key varying = 0;
  for (const Item& it : items) varying |= key(it) ^ first;
  std::size_t active[kDigits];
  std::size_t n_active = 0;
  for (std::size_t d = 0; d < kDigits; ++d)
    if (((varying >> (8 * d)) & 0xFF) != 0) active[n_active++] = d;
  std::size_t counts[kDigits][256] = {};
  for (const Item& it : items) {
    const Key k = key(it);
    for (std::size_t j = 0; j < n_active; ++j) {
      const std::size_t d = active[j];
      ++counts[d][(k >> (8 * d)) & 0xFF];
    }
  }
  scratch.resize(n);
  for (std::size_t j = 0; j < n_active; ++j) {
    const std::size_t d = active[j];
    std::size_t* c = counts[d];
    std::size_t offset = 0;
    for (std::size_t b = 0; b < 256; ++b) {
      const std::size_t k = c[b];
      c[b] = offset;
      offset += k;
    }
    for (const Item& it : items) scratch[c[(key(it) >> (8 * d)) & 0xFF]++] = it;
    items.swap(scratch);
  }
}

/// Nodes smaller than this are sorted by comparison, larger ones by radix.
inline constexpr std::size_t kRadixMinRows = 256;

/// (value, label) pairs of a node's rows, sorted stably by value: pairs with
/// equal values keep the order of the node's rows. Regression adds labels in
/// sorted order, so that order decides the last bits of a score and, on
/// near-ties, the winning split; a stable order makes every tree a
/// well-defined function of its inputs. NaN must have been ruled out.
///
/// The returned buffer belongs to the calling thread and is reused by its
/// next call; large nodes use a least-significant-digit radix sort (stable
/// by construction, 8-bit digits, digits shared by every value skipped).
template <class T, class Label>
const std::vector<Pair<T, Label>>& sorted_pairs(const T* values, qel::Rows rows,
                                                const std::vector<Label>& labels) {
  using P = Pair<T, Label>;
  thread_local std::vector<P> pairs;
  thread_local std::vector<P> scratch;
  const std::size_t n = rows.size();
  pairs.resize(n);
  for (std::size_t i = 0; i < n; ++i) pairs[i] = {values[rows[i]], labels[i]};
  if (n < kRadixMinRows) {
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const P& x, const P& y) { return x.value < y.value; });
    return pairs;
  }
  radix_sort(pairs, scratch, [](const P& p) { return sort_key(p.value); });
  return pairs;
}

}  // namespace trov_arrow::impurity
