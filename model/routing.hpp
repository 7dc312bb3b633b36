#pragma once
// Split descriptors and the routing of a node's rows through them.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <string>

#include "engine/error.hpp"
#include "engine/forest/tree.hpp"
#include "engine/mask.hpp"
#include "model/table.hpp"

namespace trov_arrow {

/// The split of one node. Tags are also the saved variant indices.
struct DfPivot {
  enum class Tag : std::uint8_t { Bool = 0, Float = 1, Signed = 2, Unsigned = 3, Categorical = 4 };
  Tag tag = Tag::Bool;
  std::uint64_t payload = 0;  // raw bits of the threshold or the level mask

  static DfPivot boolean() { return {Tag::Bool, 0}; }
  static DfPivot floating(double t) { return {Tag::Float, std::bit_cast<std::uint64_t>(t)}; }
  static DfPivot signed_(std::int64_t t) { return {Tag::Signed, static_cast<std::uint64_t>(t)}; }
  static DfPivot unsigned_(std::uint64_t t) { return {Tag::Unsigned, t}; }
  static DfPivot categorical(std::uint64_t mask) { return {Tag::Categorical, mask}; }

  double float_threshold() const { return std::bit_cast<double>(payload); }

  // ---- packed form (16-byte tree nodes) ----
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
  static qel::KeyTest key_test(std::uint8_t packed_tag) {
    if (packed_tag == static_cast<std::uint8_t>(Tag::Categorical)) return qel::KeyTest::Mask;
    if (packed_tag == kFloatNaNTag) return qel::KeyTest::Never;
    return qel::KeyTest::Compare;
  }
  /// The column tag a packed tag stands for.
  static Tag tag_of_packed(std::uint8_t packed_tag) {
    return packed_tag == kFloatNaNTag ? Tag::Float : static_cast<Tag>(packed_tag);
  }

  static constexpr std::uint64_t kSignBit = std::uint64_t{1} << 63;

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

/// Routes the rows of one node through one pivot. The routing kind is
/// resolved once, when the iterator is made; `route` then runs one typed loop
/// with one comparison per row.
class SplittingIterator {
 public:
  enum class Route : std::uint8_t {
    Bool,
    F32,
    F64,
    I8,
    I16,
    I32,
    I64,
    U8,
    U16,
    U32,
    U64,
    CatMask8,
    CatMask16,
    CatMask32,
    CatMask64,
    CatThreshold8,
    CatThreshold16,
    CatThreshold32,
    CatThreshold64,
  };

  /// Fails with "Unsupported array type!" when the pivot does not fit the column.
  SplittingIterator(const Column& column, const DfPivot& pivot, const qel::Mask& rows);

  /// Calls f(side, row) for every row of the node, in order.
  template <class Fn>
  void route(Fn&& f) const {
    switch (route_) {
      case Route::Bool: {
        const auto* bits = static_cast<const std::uint8_t*>(values_);
        for (const std::uint64_t r : *rows_) f(bit_at(bits, bit_offset_ + r), r);
        return;
      }
      case Route::F32:
        return by_value<float>(
            f, [t = pivot_.float_threshold()](float v) { return static_cast<double>(v) > t; });
      case Route::F64:
        return by_value<double>(f, [t = pivot_.float_threshold()](double v) { return v > t; });
      case Route::I8:
        return signed_gt<std::int8_t>(f);
      case Route::I16:
        return signed_gt<std::int16_t>(f);
      case Route::I32:
        return signed_gt<std::int32_t>(f);
      case Route::I64:
        return signed_gt<std::int64_t>(f);
      case Route::U8:
      case Route::CatThreshold8:
        return unsigned_gt<std::uint8_t>(f);
      case Route::U16:
      case Route::CatThreshold16:
        return unsigned_gt<std::uint16_t>(f);
      case Route::U32:
      case Route::CatThreshold32:
        return unsigned_gt<std::uint32_t>(f);
      case Route::U64:
      case Route::CatThreshold64:
        return unsigned_gt<std::uint64_t>(f);
      case Route::CatMask8:
        return in_mask<std::uint8_t>(f);
      case Route::CatMask16:
        return in_mask<std::uint16_t>(f);
      case Route::CatMask32:
        return in_mask<std::uint32_t>(f);
      case Route::CatMask64:
        return in_mask<std::uint64_t>(f);
    }
  }

 private:
  template <class T, class Fn, class Pred>
  void by_value(Fn& f, Pred pred) const {
    const auto* v = static_cast<const T*>(values_);
    for (const std::uint64_t r : *rows_) f(pred(v[r]), r);
  }
  template <class T, class Fn>
  void signed_gt(Fn& f) const {
    by_value<T>(f,
                [t = pivot_.signed_threshold()](T v) { return static_cast<std::int64_t>(v) > t; });
  }
  template <class T, class Fn>
  void unsigned_gt(Fn& f) const {
    by_value<T>(
        f, [t = pivot_.unsigned_threshold()](T v) { return static_cast<std::uint64_t>(v) > t; });
  }
  template <class T, class Fn>
  void in_mask(Fn& f) const {
    by_value<T>(f, [m = pivot_.mask()](T v) {
      return ((m >> (static_cast<std::uint64_t>(v) % 64)) & 1) != 0;
    });
  }

  Route route_;
  DfPivot pivot_;
  const void* values_;
  std::uint64_t bit_offset_;
  const qel::Mask* rows_;
};

/// The splitter over column `feature` of `table`, checking the index.
inline SplittingIterator make_splitter(const Table& table, std::uint64_t feature,
                                       const DfPivot& pivot, const qel::Mask& rows) {
  qel::check_index(feature, table.columns.size(), "attribute of a split");
  return SplittingIterator(table.columns[feature], pivot, rows);
}

// ---- prediction keys ------------------------------------------------------

/// Keys per row in a key block: one per column, at least one.
inline std::uint64_t key_stride(const Table& table) {
  return std::max<std::uint64_t>(table.ncol(), 1);
}

/// The packed pivot tags (bit t for tag t) whose key test routes the
/// column's keys exactly as `SplittingIterator` routes its values; 0 for a
/// column no pivot can split.
std::uint8_t key_tags(const Column& column);

/// Writes the keys of rows begin .. end-1, row by row, `key_stride` keys per
/// row; columns of a kind no pivot can test get 0.
void gather_keys(const Table& table, std::uint64_t begin, std::uint64_t end, std::uint64_t* out);

}  // namespace trov_arrow
