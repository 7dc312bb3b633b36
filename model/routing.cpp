#include "model/routing.hpp"

namespace trov_arrow {

SplittingIterator::SplittingIterator(const Column& column, const DfPivot& pivot,
                                     const qel::Mask& rows)
    : pivot_(pivot), values_(column.values), bit_offset_(column.bit_offset), rows_(&rows) {
  using T = DfPivot::Tag;
  const auto dtype = column.try_dtype();
  if (!dtype) qel::panic("Unsupported array type!");
  const bool cat_mask = pivot.tag == T::Categorical;
  const bool cat_threshold = pivot.tag == T::Unsigned;
  auto need = [&](T tag) {
    if (pivot.tag != tag) qel::panic("Unsupported array type!");
  };
  switch (*dtype) {
    case ArrayDType::Bool:
      need(T::Bool);
      route_ = Route::Bool;
      break;
    case ArrayDType::F32:
      need(T::Float);
      route_ = Route::F32;
      break;
    case ArrayDType::F64:
      need(T::Float);
      route_ = Route::F64;
      break;
    case ArrayDType::I8:
      need(T::Signed);
      route_ = Route::I8;
      break;
    case ArrayDType::I16:
      need(T::Signed);
      route_ = Route::I16;
      break;
    case ArrayDType::I32:
      need(T::Signed);
      route_ = Route::I32;
      break;
    case ArrayDType::I64:
      need(T::Signed);
      route_ = Route::I64;
      break;
    case ArrayDType::U8:
      need(T::Unsigned);
      route_ = Route::U8;
      break;
    case ArrayDType::U16:
      need(T::Unsigned);
      route_ = Route::U16;
      break;
    case ArrayDType::U32:
      need(T::Unsigned);
      route_ = Route::U32;
      break;
    case ArrayDType::U64:
      need(T::Unsigned);
      route_ = Route::U64;
      break;
    case ArrayDType::Cat8:
    case ArrayDType::Cat16:
    case ArrayDType::Cat32:
    case ArrayDType::Cat64: {
      if (!cat_mask && !cat_threshold) qel::panic("Unsupported array type!");
      const int w = static_cast<int>(*dtype) - static_cast<int>(ArrayDType::Cat8);
      route_ = static_cast<Route>(
          static_cast<int>(cat_mask ? Route::CatMask8 : Route::CatThreshold8) + w);
      break;
    }
  }
  if (column.length > 0 && values_ == nullptr) qel::panic("Unsupported array type!");
}

std::uint8_t key_tags(const Column& column) {
  using T = DfPivot::Tag;
  const auto dtype = column.try_dtype();
  if (!dtype || (column.length > 0 && column.values == nullptr)) return 0;
  auto bit = [](T tag) { return static_cast<std::uint8_t>(1u << static_cast<unsigned>(tag)); };
  const auto float_tags = static_cast<std::uint8_t>(bit(T::Float) | (1u << DfPivot::kFloatNaNTag));
  switch (*dtype) {
    case ArrayDType::Bool:
      return bit(T::Bool);
    case ArrayDType::F32:
    case ArrayDType::F64:
      return float_tags;
    case ArrayDType::I8:
    case ArrayDType::I16:
    case ArrayDType::I32:
    case ArrayDType::I64:
      return bit(T::Signed);
    case ArrayDType::U8:
    case ArrayDType::U16:
    case ArrayDType::U32:
    case ArrayDType::U64:
      return bit(T::Unsigned);
    case ArrayDType::Cat8:
    case ArrayDType::Cat16:
    case ArrayDType::Cat32:
    case ArrayDType::Cat64:
      return static_cast<std::uint8_t>(bit(T::Categorical) | bit(T::Unsigned));
  }
  return 0;
}

namespace {

template <class T, class Key>
void gather_column(const void* values, std::uint64_t begin, std::uint64_t end, std::uint64_t* out,
                   std::uint64_t stride, Key key) {
  const T* v = static_cast<const T*>(values);
  for (std::uint64_t r = begin; r < end; ++r, out += stride) *out = key(v[r]);
}

}  // namespace

void gather_keys(const Table& table, std::uint64_t begin, std::uint64_t end, std::uint64_t* out) {
  const std::uint64_t stride = key_stride(table);
  if (table.ncol() == 0) {
    std::fill(out, out + (end - begin), std::uint64_t{0});
    return;
  }
  auto as_is = [](auto v) { return static_cast<std::uint64_t>(v); };
  auto as_signed = [](auto v) { return DfPivot::signed_key(static_cast<std::int64_t>(v)); };
  auto as_float = [](auto v) { return DfPivot::float_key(static_cast<double>(v)); };
  for (std::uint64_t c = 0; c < table.ncol(); ++c) {
    const Column& col = table.columns[c];
    std::uint64_t* o = out + c;
    const auto dtype = col.try_dtype();
    if (!dtype || (col.length > 0 && col.values == nullptr)) {
      for (std::uint64_t r = begin; r < end; ++r, o += stride) *o = 0;
      continue;
    }
    switch (*dtype) {
      case ArrayDType::Bool: {
        const auto* bits = static_cast<const std::uint8_t*>(col.values);
        for (std::uint64_t r = begin; r < end; ++r, o += stride) {
          *o = bit_at(bits, col.bit_offset + r) ? 1 : 0;
        }
        break;
      }
      case ArrayDType::F32:
        gather_column<float>(col.values, begin, end, o, stride, as_float);
        break;
      case ArrayDType::F64:
        gather_column<double>(col.values, begin, end, o, stride, as_float);
        break;
      case ArrayDType::I8:
        gather_column<std::int8_t>(col.values, begin, end, o, stride, as_signed);
        break;
      case ArrayDType::I16:
        gather_column<std::int16_t>(col.values, begin, end, o, stride, as_signed);
        break;
      case ArrayDType::I32:
        gather_column<std::int32_t>(col.values, begin, end, o, stride, as_signed);
        break;
      case ArrayDType::I64:
        gather_column<std::int64_t>(col.values, begin, end, o, stride, as_signed);
        break;
      case ArrayDType::U8:
      case ArrayDType::Cat8:
        gather_column<std::uint8_t>(col.values, begin, end, o, stride, as_is);
        break;
      case ArrayDType::U16:
      case ArrayDType::Cat16:
        gather_column<std::uint16_t>(col.values, begin, end, o, stride, as_is);
        break;
      case ArrayDType::U32:
      case ArrayDType::Cat32:
        gather_column<std::uint32_t>(col.values, begin, end, o, stride, as_is);
        break;
      case ArrayDType::U64:
      case ArrayDType::Cat64:
        gather_column<std::uint64_t>(col.values, begin, end, o, stride, as_is);
        break;
    }
  }
}

}  // namespace trov_arrow
