#pragma once
// Split descriptors and the routing of a node's rows through them.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <span>
#include <string>
#include <type_traits>

#include "engine/error.hpp"
#include "engine/forest/tree.hpp"
#include "engine/row_list.hpp"
#include "model/table.hpp"

namespace trov_arrow {

/// The split of one node. Tags are also the saved variant indices.
struct DfPivot {
  enum class Tag : std::uint8_t { Bool = 0, Float = 1, Signed = 2, Unsigned = 3, Categorical = 4 };
  Tag tag = Tag::Bool;
  std::uint64_t payload = 0;  // raw bits of the threshold or the level mask
  /// Whether a row missing this column's value goes to the true side (forests
  /// that learn where missing values go; always false in any other).
  bool missing_true = false;

  static DfPivot boolean() { return {Tag::Bool, 0}; }
  static DfPivot floating(double t) { return {Tag::Float, std::bit_cast<std::uint64_t>(t)}; }
  static DfPivot signed_(std::int64_t t) { return {Tag::Signed, static_cast<std::uint64_t>(t)}; }
  static DfPivot unsigned_(std::uint64_t t) { return {Tag::Unsigned, t}; }
  static DfPivot categorical(std::uint64_t mask) { return {Tag::Categorical, mask}; }

  double float_threshold() const { return std::bit_cast<double>(payload); }

  // ---- packed form (the words of tree branches) ----
  // The packed payload is the threshold as a prediction key (see
  // `float_key`, `signed_key`); a float threshold that is NaN, which no row
  // exceeds, packs under its own tag and is never true.
  static constexpr std::uint8_t kFloatNaNTag = 5;

  std::uint8_t packed_tag() const {
    if (tag == Tag::Float && std::isnan(float_threshold())) return kFloatNaNTag;
    return static_cast<std::uint8_t>(tag);
  }
  std::uint64_t packed_payload() const {
    switch (tag) {
      case Tag::Float:
        return std::isnan(float_threshold()) ? payload : bits_key(payload);
      case Tag::Signed:
        return payload ^ kSignBit;
      case Tag::Categorical:
        // A missing value's key tests bit 63 (see `kMissingKey`).
        return missing_true ? payload | kSignBit : payload;
      default:
        return payload;
    }
  }
  static DfPivot unpack(std::uint8_t packed_tag, std::uint64_t packed) {
    switch (packed_tag) {
      case static_cast<std::uint8_t>(Tag::Float):
        return {Tag::Float, key_bits(packed)};
      case kFloatNaNTag:
        return {Tag::Float, packed};
      case static_cast<std::uint8_t>(Tag::Signed):
        return {Tag::Signed, packed ^ kSignBit};
      default:
        return {static_cast<Tag>(packed_tag), packed};
    }
  }
  /// `unpack` of a branch of a forest that learns missing values, which
  /// sends them to the true side when `missing_true`.
  static DfPivot unpack(std::uint8_t packed_tag, std::uint64_t packed, bool missing_true) {
    DfPivot p = unpack(packed_tag, packed);
    if (p.tag == Tag::Categorical) p.payload &= ~kSignBit;
    p.missing_true = missing_true;
    return p;
  }
  static qel::KeyTest key_test(std::uint8_t packed_tag) {
    if (packed_tag == static_cast<std::uint8_t>(Tag::Categorical)) return qel::KeyTest::LevelMask;
    if (packed_tag == kFloatNaNTag) return qel::KeyTest::Never;
    return qel::KeyTest::Compare;
  }
  /// The column tag a packed tag stands for.
  static Tag tag_of_packed(std::uint8_t packed_tag) {
    return packed_tag == kFloatNaNTag ? Tag::Float : static_cast<Tag>(packed_tag);
  }

  static constexpr std::uint64_t kSignBit = std::uint64_t{1} << 63;

  /// The key of a missing value (forests that learn where missing values
  /// go; see `qel::PackedNode::kMissingKey`): a level subset that sends
  /// missing values to the true side holds bit 63.
  static constexpr std::uint64_t kMissingKey = qel::PackedNode::kMissingKey;

  /// Order-preserving key of a double's bits (a bijection: every bit pattern
  /// keeps its own key). For non-NaN a, b: a > b exactly when key(a) >
  /// key(b), except that -0.0 and +0.0 have distinct keys.
  static std::uint64_t bits_key(std::uint64_t bits) {
    return (bits & kSignBit) ? ~bits : (bits | kSignBit);
  }
  static std::uint64_t key_bits(std::uint64_t key) {
    return (key & kSignBit) ? (key & ~kSignBit) : ~key;
  }
  /// The key of a feature value, tested against a float pivot's packed
  /// payload: zeros of either sign take -0.0's key, which exceeds neither
  /// zero threshold and every positive one; NaN takes 0, which exceeds none.
  static std::uint64_t float_key(double v) {
    if (std::isnan(v)) return 0;
    if (v == 0.0) v = -0.0;
    return bits_key(std::bit_cast<std::uint64_t>(v));
  }
  static std::uint64_t signed_key(std::int64_t v) {
    return static_cast<std::uint64_t>(v) ^ kSignBit;
  }
  std::int64_t signed_threshold() const { return static_cast<std::int64_t>(payload); }
  std::uint64_t unsigned_threshold() const { return payload; }
  std::uint64_t mask() const { return payload; }

  friend bool operator==(const DfPivot&, const DfPivot&) = default;
};

/// The pivot tag that splits a numeric column of value type V.
template <class V>
constexpr DfPivot::Tag numeric_tag() {
  if constexpr (std::is_floating_point_v<V>)
    return DfPivot::Tag::Float;
  else if constexpr (std::is_signed_v<V>)
    return DfPivot::Tag::Signed;
  else
    return DfPivot::Tag::Unsigned;
}

/// Routes the rows of one node through one pivot. The pivot is checked
/// against the column's kind once, when the router is made; `route` resolves
/// the kind once more and runs one typed loop with one comparison per row.
class RowRouter {
 public:
  /// Fails with "Unsupported array type!" when the pivot does not fit the column.
  RowRouter(const Column& column, const DfPivot& pivot, qel::Rows rows);

  /// Calls f(side, row) for every row of the node, in order. A row
  /// missing its value (a null; NaN in a float column) goes to the side
  /// the pivot's `missing_true` names.
  template <class Fn>
  void route(Fn&& f) const {
    if (column_->missing) {
      const MissingBits& missing = *column_->missing;
      const bool to = pivot_.missing_true;
      route_present([&](bool side, std::uint64_t r) { f(missing.test(r) ? to : side, r); });
      return;
    }
    route_present(f);
  }

 private:
  template <class Fn>
  void route_present(Fn&& f) const {
    visit_column(
        dtype_, *column_,
        Overloaded{[&](BoolBits b) {
                     for (const std::uint64_t r : rows_) f(bit_at(b.bits, b.bit_offset + r), r);
                   },
                   [&]<class T>(const T* v) {
                     if constexpr (std::is_floating_point_v<T>) {
                       const double t = pivot_.float_threshold();
                       if (pivot_.missing_true)
                         by_value(v, f,
                                  [t](T x) { return static_cast<double>(x) > t || std::isnan(x); });
                       else
                         by_value(v, f, [t](T x) { return static_cast<double>(x) > t; });
                     } else if constexpr (std::is_signed_v<T>) {
                       const std::int64_t t = pivot_.signed_threshold();
                       by_value(v, f, [t](T x) { return static_cast<std::int64_t>(x) > t; });
                     } else {
                       unsigned_gt(v, f);
                     }
                   },
                   [&]<class T>(LevelCodes<T> c) {
                     if (pivot_.tag == DfPivot::Tag::Categorical)
                       by_value(c.codes, f, [m = pivot_.mask()](T x) {
                         return ((m >> (static_cast<std::uint64_t>(x) % 64)) & 1) != 0;
                       });
                     else
                       unsigned_gt(c.codes, f);
                   }});
  }

  template <class T, class Fn, class Pred>
  void by_value(const T* v, Fn& f, Pred pred) const {
    for (const std::uint64_t r : rows_) f(pred(v[r]), r);
  }
  template <class T, class Fn>
  void unsigned_gt(const T* v, Fn& f) const {
    by_value(v, f,
             [t = pivot_.unsigned_threshold()](T x) { return static_cast<std::uint64_t>(x) > t; });
  }

  ArrayDType dtype_;
  const Column* column_;
  DfPivot pivot_;
  qel::Rows rows_;
};

/// The splitter over column `feature` of `table`, checking the index.
inline RowRouter make_splitter(const Table& table, std::uint64_t feature, const DfPivot& pivot,
                               qel::Rows rows) {
  qel::check_index(feature, table.columns.size(), "attribute of a split");
  return RowRouter(table.columns[feature], pivot, rows);
}

// ---- prediction keys ------------------------------------------------------

/// Keys per row in a key block: one per column, at least one.
inline std::uint64_t key_stride(const Table& table) {
  return std::max<std::uint64_t>(table.ncol(), 1);
}

/// The packed pivot tags (bit t for tag t) whose key test routes the
/// column's keys exactly as `RowRouter` routes its values; 0 for a
/// column no pivot can split.
std::uint8_t key_tags(const Column& column);

/// Writes the keys of rows begin .. end-1, row by row, `key_stride` keys per
/// row; columns of a kind no pivot can test get 0. Where missing values are
/// learned, a missing value, NaN too, gets `DfPivot::kMissingKey`.
void gather_keys(const Table& table, std::uint64_t begin, std::uint64_t end, std::uint64_t* out,
                 MissingValues missing = MissingValues::Refused);
/// The same for the listed rows (each below the table's rows), in their order.
void gather_keys_of(const Table& table, std::span<const std::uint64_t> rows, std::uint64_t* out,
                    MissingValues missing = MissingValues::Refused);

}  // namespace trov_arrow
