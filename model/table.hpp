#pragma once
// Imported feature tables and decision columns: column kinds and read views
// over the Arrow buffers, kept alive by the table that owns the imports.

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "engine/error.hpp"
#include "model/arrow.hpp"

namespace trov_arrow {

/// The accepted feature column kinds; the numbers are the on-disk tags.
enum class ArrayDType : std::uint8_t {
  Bool = 0,
  F32 = 1,
  F64 = 2,
  I8 = 3,
  I16 = 4,
  I32 = 5,
  I64 = 6,
  U8 = 7,
  U16 = 8,
  U32 = 9,
  U64 = 10,
  Cat8 = 11,
  Cat16 = 12,
  Cat32 = 13,
  Cat64 = 14,
};
inline constexpr std::uint8_t kArrayDTypeCount = 15;

/// What an Arrow format string says about a column, as far as trov cares.
enum class PhysicalKind : std::uint8_t {
  Bool,
  I8,
  I16,
  I32,
  I64,
  U8,
  U16,
  U32,
  U64,
  F32,
  F64,
  Utf8,
  LargeUtf8,
  Utf8View,
  Null,
  Dictionary,  // codes in `index_kind`, string dictionary
  Other,
};

/// The feature kind of a column of physical kind `kind` (a dictionary's
/// codes of kind `index_kind`, its levels strings or not); none for a kind
/// trov does not split on. Inline: the split search asks it of every
/// column it searches.
inline std::optional<ArrayDType> feature_kind(PhysicalKind kind, PhysicalKind index_kind,
                                              bool dictionary_of_strings) {
  switch (kind) {
    case PhysicalKind::Bool:
      return ArrayDType::Bool;
    case PhysicalKind::F32:
      return ArrayDType::F32;
    case PhysicalKind::F64:
      return ArrayDType::F64;
    case PhysicalKind::I8:
      return ArrayDType::I8;
    case PhysicalKind::I16:
      return ArrayDType::I16;
    case PhysicalKind::I32:
      return ArrayDType::I32;
    case PhysicalKind::I64:
      return ArrayDType::I64;
    case PhysicalKind::U8:
      return ArrayDType::U8;
    case PhysicalKind::U16:
      return ArrayDType::U16;
    case PhysicalKind::U32:
      return ArrayDType::U32;
    case PhysicalKind::U64:
      return ArrayDType::U64;
    case PhysicalKind::Dictionary:
      if (!dictionary_of_strings) return std::nullopt;
      switch (index_kind) {
        case PhysicalKind::I8:
        case PhysicalKind::U8:
          return ArrayDType::Cat8;
        case PhysicalKind::I16:
        case PhysicalKind::U16:
          return ArrayDType::Cat16;
        case PhysicalKind::I32:
        case PhysicalKind::U32:
          return ArrayDType::Cat32;
        case PhysicalKind::I64:
        case PhysicalKind::U64:
          return ArrayDType::Cat64;
        default:
          return std::nullopt;
      }
    default:
      return std::nullopt;
  }
}

/// Rows of a column that hold no value (a null, in the column or in the
/// record batch, or a code naming a null dictionary entry): bit r%64 of word
/// r/64 is set for row r.
struct MissingBits {
  std::vector<std::uint64_t> words;

  explicit MissingBits(std::uint64_t rows = 0) : words((rows + 63) / 64, 0) {}
  bool test(std::uint64_t r) const { return ((words[r >> 6] >> (r & 63)) & 1) != 0; }
  void set(std::uint64_t r) { words[r >> 6] |= std::uint64_t{1} << (r & 63); }
};

/// A read view of one column. Fixed-width `values` already point at the
/// column's first row (array offset applied); booleans keep a bit offset.
struct Column {
  PhysicalKind kind = PhysicalKind::Other;
  PhysicalKind index_kind = PhysicalKind::Other;  // for dictionaries
  bool dictionary_of_strings = false;
  std::string format;
  std::uint64_t length = 0;
  std::uint64_t null_count = 0;
  const void* values = nullptr;
  std::uint64_t bit_offset = 0;  // booleans: the first row's bit
  std::optional<std::vector<std::string>> dictionary;
  /// False for a categorical column of a stream that delivered no batch: its
  /// dictionary was never seen, so its levels cannot be compared.
  bool dictionary_known = true;
  /// The first code (in row order, among non-null rows) that is not below
  /// the number of levels, when there is one.
  std::optional<std::uint64_t> first_code_out_of_range;
  /// The rows without a value, when there are any (`null_count` > 0).
  std::shared_ptr<const MissingBits> missing;

  /// The column's `ArrayDType`; fails with "Unsupported data type!" otherwise.
  ArrayDType dtype() const {
    const std::optional<ArrayDType> d = try_dtype();
    if (!d) [[unlikely]]
      qel::panic("Unsupported data type!");
    return *d;
  }
  std::optional<ArrayDType> try_dtype() const {
    return feature_kind(kind, index_kind, dictionary_of_strings);
  }

  /// Bytes per value of a fixed-width column, codes of a dictionary column;
  /// 0 for booleans (bits) and kinds trov does not read.
  std::size_t value_width() const;

  /// Number of levels of a categorical column.
  std::uint64_t n_levels() const { return dictionary ? dictionary->size() : 0; }
};

// ---- reading a column by its kind ------------------------------------------
// The kind of a column is resolved in one place, `visit_column`; the caller's
// function then runs one loop per value type, with no kind test per row.

/// Overloaded{f, g, ...}: one callable choosing among several lambdas.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

/// A boolean column's bits, bit `bit_offset + row` for each row.
struct BoolBits {
  const std::uint8_t* bits;
  std::uint64_t bit_offset;
};

/// A categorical column's codes, read as unsigned numbers of the index width.
template <class T>
struct LevelCodes {
  const T* codes;
  std::uint64_t n_levels;
};

/// Calls `fn` once with the typed view of a feature column of kind `dtype`:
/// `BoolBits`, `const T*` for floats and integers, or `LevelCodes<T>`.
template <class Fn>
decltype(auto) visit_column(ArrayDType dtype, const Column& c, Fn&& fn) {
  const void* v = c.values;
  switch (dtype) {
    case ArrayDType::Bool:
      return fn(BoolBits{static_cast<const std::uint8_t*>(v), c.bit_offset});
    case ArrayDType::F32:
      return fn(static_cast<const float*>(v));
    case ArrayDType::F64:
      return fn(static_cast<const double*>(v));
    case ArrayDType::I8:
      return fn(static_cast<const std::int8_t*>(v));
    case ArrayDType::I16:
      return fn(static_cast<const std::int16_t*>(v));
    case ArrayDType::I32:
      return fn(static_cast<const std::int32_t*>(v));
    case ArrayDType::I64:
      return fn(static_cast<const std::int64_t*>(v));
    case ArrayDType::U8:
      return fn(static_cast<const std::uint8_t*>(v));
    case ArrayDType::U16:
      return fn(static_cast<const std::uint16_t*>(v));
    case ArrayDType::U32:
      return fn(static_cast<const std::uint32_t*>(v));
    case ArrayDType::U64:
      return fn(static_cast<const std::uint64_t*>(v));
    case ArrayDType::Cat8:
      return fn(LevelCodes<std::uint8_t>{static_cast<const std::uint8_t*>(v), c.n_levels()});
    case ArrayDType::Cat16:
      return fn(LevelCodes<std::uint16_t>{static_cast<const std::uint16_t*>(v), c.n_levels()});
    case ArrayDType::Cat32:
      return fn(LevelCodes<std::uint32_t>{static_cast<const std::uint32_t*>(v), c.n_levels()});
    case ArrayDType::Cat64:
      return fn(LevelCodes<std::uint64_t>{static_cast<const std::uint64_t*>(v), c.n_levels()});
  }
  qel::panic("Unsupported data type!");
}

/// Calls `fn(std::type_identity<T>{})` with the C++ type of a numeric Arrow
/// kind (integers and floats) and returns true; false for any other kind.
template <class Fn>
bool visit_numeric_kind(PhysicalKind kind, Fn&& fn) {
  switch (kind) {
    case PhysicalKind::I8:
      return fn(std::type_identity<std::int8_t>{}), true;
    case PhysicalKind::I16:
      return fn(std::type_identity<std::int16_t>{}), true;
    case PhysicalKind::I32:
      return fn(std::type_identity<std::int32_t>{}), true;
    case PhysicalKind::I64:
      return fn(std::type_identity<std::int64_t>{}), true;
    case PhysicalKind::U8:
      return fn(std::type_identity<std::uint8_t>{}), true;
    case PhysicalKind::U16:
      return fn(std::type_identity<std::uint16_t>{}), true;
    case PhysicalKind::U32:
      return fn(std::type_identity<std::uint32_t>{}), true;
    case PhysicalKind::U64:
      return fn(std::type_identity<std::uint64_t>{}), true;
    case PhysicalKind::F32:
      return fn(std::type_identity<float>{}), true;
    case PhysicalKind::F64:
      return fn(std::type_identity<double>{}), true;
    default:
      return false;
  }
}

/// `visit_numeric_kind` for the integer kinds only (dictionary codes).
template <class Fn>
bool visit_integer_kind(PhysicalKind kind, Fn&& fn) {
  bool integer = false;
  visit_numeric_kind(kind, [&]<class T>(std::type_identity<T> type) {
    if constexpr (std::is_integral_v<T>) {
      fn(type);
      integer = true;
    }
  });
  return integer;
}

/// Ordered, named columns of equal length. Owns the imported Arrow structs
/// (or joined copies of them) for as long as any view points into them.
/// How a forest reads missing values (nulls in any column, NaN in a float
/// column): refused (it does not learn them: training refuses nulls, and
/// the split search NaN), or learned (every split sends a node's missing
/// rows to the side that scores best; they rank `kMissingRank` and key as
/// `DfPivot::kMissingKey`).
enum class MissingValues : std::uint8_t { Refused, Learned };

struct Table {
  std::vector<std::string> names;
  std::vector<Column> columns;
  std::uint64_t nrow = 0;
  std::vector<std::shared_ptr<void>> keep_alive;

  std::uint64_t ncol() const { return columns.size(); }

  /// A record batch: a struct array with its schema.
  static Table from_struct(ImportedArray batch);
  /// Columns given one by one with their fields (pyarrow's record-batch surface).
  static Table from_columns(std::vector<ImportedArray> columns);
  /// A stream read to its end; several batches are joined in order.
  static Table from_stream(OwnedStream stream);
  /// Float64 columns named `names`, their values one column after another
  /// in `values` (the table owns them): a dense matrix read without Arrow.
  static Table from_dense_f64(std::vector<std::string> names, std::vector<double> values,
                              std::uint64_t nrow);
};

/// A single imported array with its field (a decision column).
struct ColumnArray {
  std::string name;
  Column column;
  std::vector<std::shared_ptr<void>> keep_alive;

  static ColumnArray from_import(ImportedArray imported);
  /// A stream of arrays (a chunked array) read to its end, chunks joined in order.
  static ColumnArray from_stream(OwnedStream stream);
};

/// Per column, its dictionary when it is categorical.
std::vector<std::optional<std::vector<std::string>>> get_categorical_features_unique_values(
    const Table& table);

}  // namespace trov_arrow
