/*
 * Checks pivots against columns for routing, and turns a table's values into prediction keys that
 * packed branches compare. The router's constructor checks once that the pivot's tag fits the
 * column's element type. `key_tags` reports which packed tags a column's keys answer to. Both key
 * writers go through `gather_rows`, which writes `key_stride` keys per row, column by column.
 * Where missing values are learned, it then overwrites the keys of missing rows with
 * `DfPivot::kMissingKey`.
 */
#include "model/routing.hpp"

namespace trov_arrow {

RowRouter::RowRouter(const Column& column, const DfPivot& pivot, qel::Rows rows)
    : column_(&column), pivot_(pivot), rows_(rows) {
  using T = DfPivot::Tag;
  const auto dtype = column.try_dtype();
  // A column whose element type has no dtype cannot be routed at all.
  if (!dtype) qel::panic("Unsupported array type!");
  dtype_ = *dtype;
  // Level codes accept two tags: a level mask, or an unsigned threshold compared against the raw
  // code.
  const bool fits =
      visit_column(dtype_, column,
                   Overloaded{[&](BoolBits) { return pivot.tag == T::Bool; },
                              [&]<class V>(const V*) { return pivot.tag == numeric_tag<V>(); },
                              [&]<class V>(LevelCodes<V>) {
                                // Level subsets, or a threshold on wide codes.
                                return pivot.tag == T::Categorical || pivot.tag == T::Unsigned;
                              }});
  if (!fits) qel::panic("Unsupported array type!");
  // Only a non-empty column needs its values buffer; an empty one routes no rows.
  if (column.length > 0 && column.values == nullptr) qel::panic("Unsupported array type!");
}

std::uint8_t key_tags(const Column& column) {
  using T = DfPivot::Tag;
  const auto dtype = column.try_dtype();
  // These are the same columns the router refuses, so no tag is offered for them.
  if (!dtype || (column.length > 0 && column.values == nullptr)) return 0;
  auto bit = [](T tag) { return static_cast<std::uint8_t>(1u << static_cast<unsigned>(tag)); };
  return visit_column(
      *dtype, column,
      Overloaded{[&](BoolBits) { return bit(T::Bool); },
                 [&]<class V>(const V*) {
                   // A float column also takes the NaN threshold's own tag.
                   constexpr T tag = numeric_tag<V>();
                   // Float keys also serve NaN-threshold branches, whose key test is `Never`, so
                   // any key routes them to the false side.
                   return tag == T::Float
                              ? static_cast<std::uint8_t>(bit(tag) | (1u << DfPivot::kFloatNaNTag))
                              : bit(tag);
                 },
                 [&]<class V>(LevelCodes<V>) {
                   // Codes are keyed as they are, so both the mask test and the unsigned
                   // comparison read them correctly.
                   return static_cast<std::uint8_t>(bit(T::Categorical) | bit(T::Unsigned));
                 }});
}

namespace {

/// The keys of rows `row_at(0) .. row_at(n - 1)` of `table`, row after row;
/// where missing values are learned, they are keyed `DfPivot::kMissingKey`.
template <class RowAt>
void gather_rows(const Table& table, std::uint64_t n, RowAt row_at, std::uint64_t* out,
                 MissingValues missing_values) {
  const bool missing = missing_values == MissingValues::Learned;
  const std::uint64_t stride = key_stride(table);
  // With no columns the stride is still 1, so each row gets a single 0 key.
  if (table.ncol() == 0) {
    std::fill(out, out + n, std::uint64_t{0});
    return;
  }
  auto as_is = [](auto v) { return static_cast<std::uint64_t>(v); };
  auto as_signed = [](auto v) { return DfPivot::signed_key(static_cast<std::int64_t>(v)); };
  auto as_float = [](auto v) { return DfPivot::float_key(static_cast<double>(v)); };
  // NaN alone has the float key 0.
  auto as_float_missing = [](auto v) {
    const std::uint64_t k = DfPivot::float_key(static_cast<double>(v));
    // Only NaN maps to 0, so NaN is keyed as missing when missing values are learned.
    return k == 0 ? DfPivot::kMissingKey : k;
  };
  // The largest int64 and uint64 values have the missing value's key: read
  // as the key below it, they still compare above every threshold (a forest
  // that learns missing values is not trained on them).
  auto below_missing = [](auto key) {
    return [key](auto v) {
      const std::uint64_t k = key(v);
      // A value whose key equals `kMissingKey` is lowered by one key, so it is not mistaken for a
      // missing value.
      return k == DfPivot::kMissingKey ? k - 1 : k;
    };
  };
  auto gather_column = [&](const auto* v, std::uint64_t* o, auto key) {
    // `o` starts at column c and steps one whole row per value, filling one column of the
    // row-major block.
    for (std::uint64_t i = 0; i < n; ++i, o += stride) *o = key(v[row_at(i)]);
  };
  for (std::uint64_t c = 0; c < table.ncol(); ++c) {
    const Column& col = table.columns[c];
    std::uint64_t* o = out + c;
    const auto dtype = col.try_dtype();
    // An unusable column keys every row 0, matching the 0 that `key_tags` returns for it.
    if (!dtype || (col.length > 0 && col.values == nullptr)) {
      for (std::uint64_t i = 0; i < n; ++i, o += stride) *o = 0;
      continue;
    }
    visit_column(*dtype, col,
                 Overloaded{[&](BoolBits b) {
                              for (std::uint64_t i = 0; i < n; ++i, o += stride)
                                *o = bit_at(b.bits, b.bit_offset + row_at(i)) ? 1 : 0;
                            },
                            [&]<class V>(const V* v) {
                              if constexpr (std::is_floating_point_v<V>) {
                                if (missing)
                                  gather_column(v, o, as_float_missing);
                                else
                                  gather_column(v, o, as_float);
                              } else {
                                const auto key = [&](V x) -> std::uint64_t {
                                  if constexpr (std::is_signed_v<V>)
                                    return as_signed(x);
                                  else
                                    return as_is(x);
                                };
                                // Only 64-bit integers can reach the top keys, so only they need
                                // the shift below the missing key.
                                if (missing && sizeof(V) == 8)
                                  gather_column(v, o, below_missing(key));
                                else
                                  gather_column(v, o, key);
                              }
                            },
                            [&]<class V>(LevelCodes<V> c) { gather_column(c.codes, o, as_is); }});
    // Nulls are handled after the values are gathered, so a null row ends up with `kMissingKey`
    // whatever value it stores. When missing values are refused, nulls keep their stored value's
    // key.
    if (!missing || !col.missing) continue;
    const MissingBits& bits = *col.missing;
    for (std::uint64_t i = 0; i < n; ++i)
      if (bits.test(row_at(i))) out[i * stride + c] = DfPivot::kMissingKey;
  }
}

}  // namespace

void gather_keys(const Table& table, std::uint64_t begin, std::uint64_t end, std::uint64_t* out,
                 MissingValues missing) {
  // Expects `begin <= end`; the row count `end - begin` is unsigned and would wrap otherwise.
  gather_rows(
      table, end - begin, [begin](std::uint64_t i) { return begin + i; }, out, missing);
}

void gather_keys_of(const Table& table, std::span<const std::uint64_t> rows, std::uint64_t* out,
                    MissingValues missing) {
  gather_rows(
      table, rows.size(), [rows](std::uint64_t i) { return rows[i]; }, out, missing);
}

}  // namespace trov_arrow
