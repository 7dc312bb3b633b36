#pragma once
// Pieces shared by the classification and regression split scans.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/error.hpp"
#include "engine/mask.hpp"
#include "engine/rfinput.hpp"
#include "model/routing.hpp"

namespace trov_arrow::impurity {

/// The largest number of levels split by level subsets.
inline constexpr std::uint64_t kMaxSubsetLevels = 10;

/// Floor of the exact midpoint of a <= b, without overflow.
template <class T>
T integer_midpoint(T a, T b) {
  static_assert(std::is_integral_v<T>);
  if constexpr (sizeof(T) == 8) {
    return static_cast<T>((a & b) + ((a ^ b) >> 1));  // >> is arithmetic for signed T
  } else {
    using Wide = std::conditional_t<std::is_signed_v<T>, std::int64_t, std::uint64_t>;
    return static_cast<T>((static_cast<Wide>(a) + static_cast<Wide>(b)) >> 1);
  }
}

/// The float threshold between neighbours a < b: their midpoint, the sum
/// formed in the column's own precision. When rounding puts the midpoint
/// outside [a, b) (an infinite neighbour, an overflowing sum, adjacent
/// doubles), the smaller neighbour is used, so exactly the larger values go
/// to the true side.
template <class T>
double float_threshold(T a, T b) {
  const T sum = a + b;
  const double t = static_cast<double>(sum) * 0.5;
  const double da = static_cast<double>(a);
  const double db = static_cast<double>(b);
  if (da <= t && t < db) return t;
  return da;
}

/// Pivot of an integer threshold for column value type T.
template <class T>
DfPivot integer_pivot(T threshold) {
  if constexpr (std::is_signed_v<T>) {
    return DfPivot::signed_(static_cast<std::int64_t>(threshold));
  } else {
    return DfPivot::unsigned_(static_cast<std::uint64_t>(threshold));
  }
}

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
const std::vector<Pair<T, Label>>& sorted_pairs(const T* values, const qel::Mask& rows,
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
  constexpr std::size_t kDigits = sizeof(T);
  std::size_t counts[kDigits][256] = {};
  for (const P& p : pairs) {
    const auto key = sort_key(p.value);
    for (std::size_t d = 0; d < kDigits; ++d) ++counts[d][(key >> (8 * d)) & 0xFF];
  }
  scratch.resize(n);
  for (std::size_t d = 0; d < kDigits; ++d) {
    std::size_t* c = counts[d];
    if (c[(sort_key(pairs[0].value) >> (8 * d)) & 0xFF] == n) continue;  // one bucket: no-op
    std::size_t offset = 0;
    for (std::size_t b = 0; b < 256; ++b) {
      const std::size_t k = c[b];
      c[b] = offset;
      offset += k;
    }
    for (const P& p : pairs) scratch[c[(sort_key(p.value) >> (8 * d)) & 0xFF]++] = p;
    pairs.swap(scratch);
  }
  return pairs;
}

/// The split scan shared by both frames: one pass over the node's rows in
/// value order, every boundary between distinct values a candidate, the
/// first best score winning (the lowest threshold). The criterion moves one
/// row to the first side (`move_left(label)`) and scores a boundary after
/// `n_first` rows (`score(n_first)`); Gini counts for classification, sums
/// of squares for regression.
template <class Criterion, class T, class Label, class Threshold>
std::optional<qel::SplitCandidate<DfPivot>> sorted_scan(const T* values,
                                                        const std::vector<Label>& labels,
                                                        const qel::Mask& rows, Criterion criterion,
                                                        Threshold threshold) {
  const std::size_t n = rows.size();
  if (n < 2) return std::nullopt;
  const auto& pairs = sorted_pairs(values, rows, labels);
  double best = -std::numeric_limits<double>::infinity();
  std::optional<qel::SplitCandidate<DfPivot>> out;
  for (std::size_t i = 0; i + 1 < n; ++i) {
    criterion.move_left(pairs[i].label);
    if (pairs[i].value != pairs[i + 1].value) {
      const double s = criterion.score(i + 1);
      if (s > best) {
        best = s;
        out = qel::SplitCandidate<DfPivot>{threshold(pairs[i].value, pairs[i + 1].value), s};
      }
    }
  }
  return out;
}

/// Fails when a float feature holds NaN among the node's rows.
template <class T>
void check_no_nan(const T* values, const qel::Mask& rows) {
  for (const std::uint64_t r : rows)
    if (std::isnan(values[r])) [[unlikely]]
      qel::panic("NaN feature value met in a split search; NaN is not supported in training data");
}

/// Fails when a level code is not below the number of levels.
template <class T>
void check_codes(const T* codes, const qel::Mask& rows, std::uint64_t n_levels) {
  for (const std::uint64_t r : rows)
    if (static_cast<std::uint64_t>(codes[r]) >= n_levels) [[unlikely]]
      qel::panic("Categorical code " + std::to_string(static_cast<std::uint64_t>(codes[r])) +
                 " is not below the number of levels " + std::to_string(n_levels));
}

/// Calls fn(typed pointer) for the column's values, resolving the kind once.
/// `on_*` handlers receive the typed value pointer.
template <class R, class IntFn, class FloatFn, class CatFn, class BoolFn>
R dispatch_column(const Column& c, IntFn on_int, FloatFn on_float, CatFn on_cat, BoolFn on_bool) {
  switch (c.dtype()) {
    case ArrayDType::Bool:
      return on_bool(static_cast<const std::uint8_t*>(c.values), c.bit_offset);
    case ArrayDType::F32:
      return on_float(static_cast<const float*>(c.values));
    case ArrayDType::F64:
      return on_float(static_cast<const double*>(c.values));
    case ArrayDType::I8:
      return on_int(static_cast<const std::int8_t*>(c.values));
    case ArrayDType::I16:
      return on_int(static_cast<const std::int16_t*>(c.values));
    case ArrayDType::I32:
      return on_int(static_cast<const std::int32_t*>(c.values));
    case ArrayDType::I64:
      return on_int(static_cast<const std::int64_t*>(c.values));
    case ArrayDType::U8:
      return on_int(static_cast<const std::uint8_t*>(c.values));
    case ArrayDType::U16:
      return on_int(static_cast<const std::uint16_t*>(c.values));
    case ArrayDType::U32:
      return on_int(static_cast<const std::uint32_t*>(c.values));
    case ArrayDType::U64:
      return on_int(static_cast<const std::uint64_t*>(c.values));
    case ArrayDType::Cat8:
      return on_cat(static_cast<const std::uint8_t*>(c.values), c.n_levels());
    case ArrayDType::Cat16:
      return on_cat(static_cast<const std::uint16_t*>(c.values), c.n_levels());
    case ArrayDType::Cat32:
      return on_cat(static_cast<const std::uint32_t*>(c.values), c.n_levels());
    case ArrayDType::Cat64:
      return on_cat(static_cast<const std::uint64_t*>(c.values), c.n_levels());
  }
  qel::panic("Unsupported data type!");
}

inline bool bit_at(const std::uint8_t* bits, std::uint64_t bit_offset, std::uint64_t row) {
  const std::uint64_t b = bit_offset + row;
  return ((bits[b >> 3] >> (b & 7)) & 1) != 0;
}

}  // namespace trov_arrow::impurity
