/*
 * Chooses how a SplittingIterator reads a column. The column's type must match the pivot's tag:
 * bools need a Bool pivot, floats a Float pivot, signed integers a Signed pivot and unsigned
 * integers an Unsigned pivot. Categorical columns accept a Categorical pivot (mask routes) or an
 * Unsigned pivot (threshold routes). Any other pairing, or an unknown type, panics with the same
 * message.
 */
#include "model/attribute.hpp"

namespace trov_arrow {

SplittingIterator::SplittingIterator(const Column& column, const DfPivot& pivot,
                                     const qel::Mask& rows)
    : pivot_(pivot), values_(column.values), bit_offset_(column.bit_offset), rows_(&rows) {
  using T = DfPivot::Tag;
  const auto dtype = column.try_dtype();
  if (!dtype) qel::panic("Unsupported array type!");
  // For categorical columns, the pivot's tag picks between the mask routes and the threshold
  // routes.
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
      // The four category widths map by offset, so Cat8..Cat64 and each route group must keep the
      // same consecutive order, e.g. Cat32 with a Categorical pivot gives CatMask8 + 2.
      const int w = static_cast<int>(*dtype) - static_cast<int>(ArrayDType::Cat8);
      route_ = static_cast<Route>(
          static_cast<int>(cat_mask ? Route::CatMask8 : Route::CatThreshold8) + w);
      break;
    }
  }
  // Only an empty column may lack its values buffer.
  if (column.length > 0 && values_ == nullptr) qel::panic("Unsupported array type!");
}

}  // namespace trov_arrow
