/*
 * Turns Arrow C Data Interface imports (one record batch, separate column arrays, an array stream,
 * or a dense matrix of doubles) into Table and ColumnArray objects whose Column entries point at
 * the imported buffers where they can. view_column is the central step: it checks an array's shape
 * and buffer count, derives the null count and a bitmap of missing rows, copies misaligned values
 * to aligned memory and reads string dictionaries into owned vectors. Streams are read in full
 * first; each batch is viewed column by column, and several parts of one column are joined into an
 * owned copy. Every buffer a view points into, and the imports and streams themselves, goes into
 * keep_alive, so views stay valid while the Table or ColumnArray lives.
 */
#include "model/table.hpp"

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <type_traits>

#include "engine/error.hpp"
#include "model/utf8.hpp"

namespace trov_arrow {
namespace {

// Single characters outside the switch, and longer strings other than "vu", become Other rather
// than an error, so only a null pointer throws. For example "l" gives I64 and "+s" gives Other.
PhysicalKind parse_format(const char* format) {
  if (format == nullptr) throw ArrowError("Arrow schema has no format string");
  // Every format read here is one character, or "vu"; called for every
  // column of every table, so without building a string.
  if (format[0] != '\0' && format[1] == '\0') {
    switch (format[0]) {
      case 'b':
        return PhysicalKind::Bool;
      case 'c':
        return PhysicalKind::I8;
      case 's':
        return PhysicalKind::I16;
      case 'i':
        return PhysicalKind::I32;
      case 'l':
        return PhysicalKind::I64;
      case 'C':
        return PhysicalKind::U8;
      case 'S':
        return PhysicalKind::U16;
      case 'I':
        return PhysicalKind::U32;
      case 'L':
        return PhysicalKind::U64;
      case 'f':
        return PhysicalKind::F32;
      case 'g':
        return PhysicalKind::F64;
      case 'u':
        return PhysicalKind::Utf8;
      case 'U':
        return PhysicalKind::LargeUtf8;
      case 'n':
        return PhysicalKind::Null;
      default:
        return PhysicalKind::Other;
    }
  }
  if (std::strcmp(format, "vu") == 0) return PhysicalKind::Utf8View;
  return PhysicalKind::Other;
}

// Byte width of one value of a fixed-width numeric kind. Bool is bit-packed, and strings, Null,
// Dictionary and Other have no fixed width, so they give 0, which callers use to skip copying
// values.
std::size_t width_of(PhysicalKind k) {
  switch (k) {
    case PhysicalKind::I8:
    case PhysicalKind::U8:
      return 1;
    case PhysicalKind::I16:
    case PhysicalKind::U16:
      return 2;
    case PhysicalKind::I32:
    case PhysicalKind::U32:
    case PhysicalKind::F32:
      return 4;
    case PhysicalKind::I64:
    case PhysicalKind::U64:
    case PhysicalKind::F64:
      return 8;
    default:
      return 0;
  }
}

// Depends on the PhysicalKind enumerators from I8 to U64 forming one run that holds only integer
// kinds; reordering the enum changes this test.
bool is_integer(PhysicalKind k) {
  return k >= PhysicalKind::I8 && k <= PhysicalKind::U64;
}

// Buffers the C Data Interface prescribes for a format we read.
std::int64_t expected_buffers(PhysicalKind k) {
  switch (k) {
    case PhysicalKind::Null:
      return 0;
    case PhysicalKind::Utf8View:
      return -1;  // 2 + data buffers + sizes: checked where read
    case PhysicalKind::Utf8:
    case PhysicalKind::LargeUtf8:
      return 3;
    case PhysicalKind::Other:
      return -1;  // not read: not checked
    default:
      // Every remaining kind is either Bool or a fixed-width number: a validity buffer plus one
      // values buffer.
      return 2;
  }
}

// Subject for error messages: "column" when the name is empty, otherwise "column 'x'".
std::string where(const std::string& name) {
  return name.empty() ? std::string("column") : "column '" + name + "'";
}

// Checks made before any buffer is touched. The overflow test ensures a.offset + a.length fits in
// int64, which the loops in read_strings and read_string_views use as their bound.
void check_array_shape(const ArrowArray& a, const std::string& name) {
  if (a.release == nullptr) throw ArrowError("Arrow array of " + where(name) + " is released");
  if (a.length < 0) throw ArrowError("Arrow array of " + where(name) + " has a negative length");
  if (a.offset < 0) throw ArrowError("Arrow array of " + where(name) + " has a negative offset");
  if (a.offset > std::numeric_limits<std::int64_t>::max() - a.length)
    throw ArrowError("Arrow array of " + where(name) + ": offset + length overflows");
  if (a.n_buffers < 0 || a.n_children < 0)
    throw ArrowError("Arrow array of " + where(name) + " has a negative buffer or child count");
  if (a.n_buffers > 0 && a.buffers == nullptr)
    throw ArrowError("Arrow array of " + where(name) + " has no buffer list");
  if (a.n_children > 0 && a.children == nullptr)
    throw ArrowError("Arrow array of " + where(name) + " has no child list");
}

// Counts the clear bits of a validity bitmap over [offset, offset + len). A missing bitmap means
// every row is valid, so the result is 0. If rows offset+1 and offset+3 are clear among four rows,
// it returns 2.
std::uint64_t count_nulls(const std::uint8_t* validity, std::uint64_t offset, std::uint64_t len) {
  if (validity == nullptr) return 0;
  std::uint64_t nulls = 0;
  for (std::uint64_t i = 0; i < len; ++i) {
    if (!bit_at(validity, offset + i)) ++nulls;
  }
  return nulls;
}

// Rows that a record batch marks null as a whole: every column is missing
// there, whatever its own buffers hold.
std::uint64_t null_rows_of_batch(const ArrowArray& batch) {
  // A batch with no buffers has no validity bitmap. A null_count other than 0, including a
  // negative one, falls through to an actual count.
  if (batch.null_count == 0 || batch.n_buffers < 1) return 0;
  return count_nulls(static_cast<const std::uint8_t*>(batch.buffers[0]),
                     static_cast<std::uint64_t>(batch.offset),
                     static_cast<std::uint64_t>(batch.length));
}

// Marks the rows a record batch marks null as missing in `c` too.
void add_batch_nulls(Column& c, const ArrowArray& batch) {
  // The column has as many rows as the batch, and row r of the column is batch row batch.offset +
  // r. A new MissingBits, copied from the old one if there is one, is built and then swapped in,
  // so any other holder of the old shared bitmap sees no change.
  const std::uint64_t null_rows = null_rows_of_batch(batch);
  if (null_rows == 0) return;
  c.null_count += null_rows;
  auto missing = c.missing ? std::make_shared<MissingBits>(*c.missing)
                           : std::make_shared<MissingBits>(c.length);
  const auto* validity = static_cast<const std::uint8_t*>(batch.buffers[0]);
  for (std::uint64_t r = 0; r < c.length; ++r)
    if (!bit_at(validity, static_cast<std::uint64_t>(batch.offset) + r)) missing->set(r);
  c.missing = std::move(missing);
}

// Arrow's C interface does not promise aligned buffers: a buffer inside a
// pickled or memory-mapped message can start at any byte, and reading a value
// through a misaligned pointer is undefined. Offsets and sizes are read
// through byte copies; column values are copied once to aligned memory.

// Value `i` of the buffer at `base`, of type T, read whatever its alignment.
template <class T>
T load_at(const void* base, std::int64_t i) {
  // Reads the i-th T as sizeof(T) bytes starting at i * sizeof(T); for int32 offsets, i = 3 reads
  // bytes 12 to 15.
  T out;
  std::memcpy(&out,
              static_cast<const unsigned char*>(base) + i * static_cast<std::int64_t>(sizeof(T)),
              sizeof(T));
  return out;
}

// `values` (`length` values of `width` bytes), or an aligned copy of them,
// kept alive in `keep`, when they do not start at a multiple of `width`.
const void* aligned_values(const void* values, std::uint64_t length, std::size_t width,
                           std::vector<std::shared_ptr<void>>& keep) {
  // Null pointers, 1-byte values and pointers already on a multiple of width are returned
  // unchanged. Otherwise the bytes go into a vector of uint64, which is 8-aligned and so suits
  // every width up to 8. The vector holds (bytes + 7) / 8 words: three int16 values take 6 bytes
  // and fill one word. The copy lives only as long as `keep` holds it.
  if (values == nullptr || width <= 1 || reinterpret_cast<std::uintptr_t>(values) % width == 0)
    return values;
  const std::uint64_t bytes = length * width;
  auto copy = std::make_shared<std::vector<std::uint64_t>>((bytes + 7) / 8);
  if (bytes > 0) std::memcpy(copy->data(), values, bytes);
  keep.push_back(copy);
  return copy->data();
}

// Offset is int32 for the "u" format and int64 for "U". Entry i spans offsets[i] to offsets[i+1]
// in the data buffer, so length + 1 offsets are read starting at a.offset. Null entries are not
// skipped: their offsets are read like any others, and scan_codes marks the rows that use them.
template <class Offset>
std::vector<std::string> read_strings(const ArrowArray& a, const std::string& name) {
  std::vector<std::string> out;
  // An empty dictionary may come without buffers, so none are read.
  if (a.length == 0) return out;
  const void* offsets = a.buffers[1];
  const auto* data = static_cast<const char*>(a.buffers[2]);
  if (offsets == nullptr)
    throw ArrowError("dictionary of " + where(name) + " has no offsets buffer");
  out.reserve(static_cast<std::size_t>(a.length));
  for (std::int64_t i = a.offset; i < a.offset + a.length; ++i) {
    const auto begin = load_at<Offset>(offsets, i);
    const auto end = load_at<Offset>(offsets, i + 1);
    if (begin < 0 || end < begin)
      throw ArrowError("dictionary of " + where(name) + " has invalid string offsets");
    if (end > begin && data == nullptr)
      throw ArrowError("dictionary of " + where(name) + " has no data buffer");
    // An empty entry is built without touching data, which therefore may be null when every string
    // is empty.
    out.emplace_back(end > begin ? data + begin : "", static_cast<std::size_t>(end - begin));
  }
  return out;
}

// Strings of a utf8 view array: 16-byte views, short strings inline, long
// ones pointing into one of the variadic data buffers.
std::vector<std::string> read_string_views(const ArrowArray& a, const std::string& name) {
  std::vector<std::string> out;
  if (a.length == 0) return out;
  if (a.n_buffers < 3)
    throw ArrowError("dictionary of " + where(name) + " has " + std::to_string(a.n_buffers) +
                     " buffers, expected at least 3");
  const auto* views = static_cast<const std::uint8_t*>(a.buffers[1]);
  const auto n_data = static_cast<std::size_t>(a.n_buffers - 3);
  const void* sizes = a.buffers[a.n_buffers - 1];
  if (views == nullptr) throw ArrowError("dictionary of " + where(name) + " has no views buffer");
  out.reserve(static_cast<std::size_t>(a.length));
  for (std::int64_t i = a.offset; i < a.offset + a.length; ++i) {
    // i already includes a.offset, so each view is found by its absolute position among 16-byte
    // views.
    const std::uint8_t* v = views + 16 * i;
    std::int32_t len;
    std::memcpy(&len, v, 4);
    if (len < 0) throw ArrowError("dictionary of " + where(name) + " has a negative string length");
    // Strings of up to 12 bytes sit in the view itself, right after the 4-byte length.
    if (len <= 12) {
      out.emplace_back(reinterpret_cast<const char*>(v + 4), static_cast<std::size_t>(len));
      continue;
    }
    // A longer string is found by a data-buffer index at bytes 8 to 11 and a byte offset at bytes
    // 12 to 15; index 1 means a.buffers[3].
    std::int32_t buffer, offset;
    std::memcpy(&buffer, v + 8, 4);
    std::memcpy(&offset, v + 12, 4);
    // The range is checked against the sizes buffer only when one is present.
    if (buffer < 0 || static_cast<std::size_t>(buffer) >= n_data || offset < 0 ||
        a.buffers[2 + buffer] == nullptr ||
        (sizes != nullptr &&
         static_cast<std::int64_t>(offset) + len > load_at<std::int64_t>(sizes, buffer)))
      throw ArrowError("dictionary of " + where(name) + " has a string view out of its buffers");
    out.emplace_back(static_cast<const char*>(a.buffers[2 + buffer]) + offset,
                     static_cast<std::size_t>(len));
  }
  return out;
}

// A column name as it came in, refused unless it is UTF-8.
std::string column_name(const char* name, std::size_t index) {
  // A null name becomes an empty string, so unnamed columns are accepted. The index is used only
  // in the message.
  std::string out = name == nullptr ? "" : name;
  if (!valid_utf8(out))
    throw InvalidInput("the name of column " + std::to_string(index) +
                       " is not valid UTF-8; names must be UTF-8 text");
  return out;
}

// The error names the index of the first entry that is not valid UTF-8.
void check_levels_utf8(const std::vector<std::string>& levels, const std::string& name) {
  for (std::size_t i = 0; i < levels.size(); ++i)
    if (!valid_utf8(levels[i]))
      throw InvalidInput("dictionary of " + where(name) + ": entry " + std::to_string(i) +
                         " is not valid UTF-8; category names must be UTF-8 text");
}

// Calls f(row, code) for every non-null row of a dictionary column's codes.
template <class Fn>
void for_each_code(const Column& c, const std::uint8_t* validity, std::uint64_t offset, Fn&& f) {
  // c.values already points at row 0 of the view, while validity is indexed from the absolute
  // offset. Each code is read through the unsigned type of its width before widening, so an I8
  // code of -1 becomes 255 and lands past the dictionary instead of becoming a huge 64-bit value.
  auto each = [&](const auto* codes) {
    using T = std::remove_cv_t<std::remove_pointer_t<decltype(codes)>>;
    for (std::uint64_t r = 0; r < c.length; ++r) {
      if (validity != nullptr && !bit_at(validity, offset + r)) continue;
      f(r, static_cast<std::uint64_t>(static_cast<std::make_unsigned_t<T>>(codes[r])));
    }
  };
  // The type T of the codes comes from c.index_kind.
  visit_integer_kind(
      c.index_kind, [&]<class T>(std::type_identity<T>) { each(static_cast<const T*>(c.values)); });
}

// Rows whose code points at a null dictionary entry are missing values; the
// first code past the dictionary is kept for the checks that refuse it.
void scan_codes(Column& c, const ArrowArray& dict, const std::uint8_t* validity,
                std::uint64_t offset, MissingBits& missing_rows) {
  // Dictionaries that are not strings leave c.dictionary empty, so nothing is scanned for them.
  if (c.length == 0 || c.values == nullptr || !c.dictionary) return;
  const std::uint64_t n_levels = c.dictionary->size();
  std::vector<bool> null_entry;
  const auto* dict_validity =
      dict.n_buffers > 0 ? static_cast<const std::uint8_t*>(dict.buffers[0]) : nullptr;
  // null_entry stays empty unless the dictionary reports nulls and has a bitmap; an empty vector
  // means no entry is null.
  if (dict.null_count != 0 && dict_validity != nullptr) {
    null_entry.resize(n_levels);
    for (std::uint64_t i = 0; i < n_levels; ++i)
      null_entry[i] = !bit_at(dict_validity, static_cast<std::uint64_t>(dict.offset) + i);
  }
  std::uint64_t missing = 0;
  for_each_code(c, validity, offset, [&](std::uint64_t row, std::uint64_t code) {
    // Codes past the dictionary are only recorded here, not thrown; the first one seen, in row
    // order, is the one kept.
    if (code >= n_levels) {
      if (!c.first_code_out_of_range) c.first_code_out_of_range = code;
    } else if (!null_entry.empty() && null_entry[code]) {
      ++missing;
      missing_rows.set(row);
    }
  });
  // Rows that are null by their own validity never reach the callback, so they are not counted
  // twice.
  c.null_count += missing;
}

// A view of `a` (described by `s`) restricted to rows [parent_offset,
// parent_offset + length) of it; values that are not aligned are read from
// a copy, kept alive in `keep`.
Column view_column(const ArrowSchema& s, const ArrowArray& a, std::uint64_t parent_offset,
                   std::uint64_t length, const std::string& name,
                   std::vector<std::shared_ptr<void>>& keep) {
  // Flow: shape and length checks, kind and buffer checks, null count, missing rows, value
  // pointer, then the dictionary with its codes scan.
  check_array_shape(a, name);
  // Written as a subtraction so it cannot overflow. With a.length 10 and parent_offset 4, a length
  // of 6 passes and 7 throws.
  if (static_cast<std::uint64_t>(a.length) < parent_offset ||
      static_cast<std::uint64_t>(a.length) - parent_offset < length)
    throw ArrowError("Arrow array of " + where(name) + " is shorter than its table");
  Column c;
  c.format = s.format == nullptr ? "" : s.format;
  c.kind = parse_format(s.format);
  c.length = length;
  // A child of a struct is shifted by both offsets: a child offset of 2 under a batch offset of 5
  // puts row 0 at element 7.
  const std::uint64_t offset = static_cast<std::uint64_t>(a.offset) + parent_offset;
  const bool has_children_format = !c.format.empty() && c.format[0] == '+';
  // For a dictionary-encoded field the schema's format describes the index type. index_kind keeps
  // that type, and kind becomes Dictionary.
  if (s.dictionary != nullptr) {
    if (!is_integer(c.kind))
      throw ArrowError("dictionary-encoded " + where(name) + " has non-integer indices");
    c.index_kind = c.kind;
    c.kind = PhysicalKind::Dictionary;
    if (a.dictionary == nullptr)
      throw ArrowError("dictionary-encoded " + where(name) + " has no dictionary");
  }
  // The kind of what this array's own values buffer holds: the codes, for a dictionary column.
  const PhysicalKind read_kind = c.kind == PhysicalKind::Dictionary ? c.index_kind : c.kind;
  const std::int64_t want = expected_buffers(read_kind);
  if (want >= 0 && a.n_buffers != want)
    throw ArrowError("Arrow array of " + where(name) + " (format '" + c.format + "') has " +
                     std::to_string(a.n_buffers) + " buffers, expected " + std::to_string(want));
  // Nested formats (starting with '+') and Other may carry children; none of the kinds read here
  // may.
  if (!has_children_format && a.n_children != 0 && c.kind != PhysicalKind::Other)
    throw ArrowError("Arrow array of " + where(name) + " (format '" + c.format + "') has " +
                     std::to_string(a.n_children) + " children, expected 0");

  const std::uint8_t* validity =
      a.n_buffers > 0 ? static_cast<const std::uint8_t*>(a.buffers[0]) : nullptr;
  // The producer's null_count is trusted only when the view covers the whole array. A sub-range,
  // or a count of -1 (unknown), is counted from the bitmap: an array of 10 reporting 3 nulls,
  // viewed at parent offset 4 with length 6, is recounted over those 6 rows.
  if (read_kind == PhysicalKind::Null) {
    c.null_count = length;
  } else if (a.null_count == 0 || length == 0) {
    c.null_count = 0;
  } else if (a.null_count > 0 && parent_offset == 0 &&
             static_cast<std::uint64_t>(a.length) == length) {
    c.null_count = static_cast<std::uint64_t>(a.null_count);
  } else {
    c.null_count = count_nulls(validity, offset, length);
  }

  // The rows without a value, kept for forests that learn where they go.
  auto missing_rows = std::make_shared<MissingBits>(length);
  if (read_kind == PhysicalKind::Null) {
    for (std::uint64_t r = 0; r < length; ++r) missing_rows->set(r);
  } else if (c.null_count > 0 && validity != nullptr) {
    for (std::uint64_t r = 0; r < length; ++r)
      if (!bit_at(validity, offset + r)) missing_rows->set(r);
  }

  // Bits cannot be shifted by a pointer offset, so the pointer stays on the buffer and bit_offset
  // holds the absolute first bit.
  if (read_kind == PhysicalKind::Bool) {
    c.values = a.buffers[1];
    c.bit_offset = offset;
    if (c.values == nullptr && length > 0)
      throw ArrowError("Arrow array of " + where(name) + " has no values buffer");
  } else if (width_of(read_kind) > 0) {
    const auto* base = static_cast<const std::uint8_t*>(a.buffers[1]);
    if (base == nullptr && length > 0)
      throw ArrowError("Arrow array of " + where(name) + " has no values buffer");
    c.values = base == nullptr ? nullptr : base + offset * width_of(read_kind);
    c.values = aligned_values(c.values, length, width_of(read_kind), keep);
  }

  // The dictionary is read over its own offset and length. Only utf8, large utf8 and utf8 view
  // dictionaries are read.
  if (c.kind == PhysicalKind::Dictionary) {
    const ArrowSchema& ds = *s.dictionary;
    const ArrowArray& da = *a.dictionary;
    check_array_shape(da, name);
    const PhysicalKind dk = parse_format(ds.format);
    if (dk == PhysicalKind::Utf8 || dk == PhysicalKind::LargeUtf8) {
      if (da.n_buffers != 3)
        throw ArrowError("dictionary of " + where(name) + " has " + std::to_string(da.n_buffers) +
                         " buffers, expected 3");
      c.dictionary_of_strings = true;
      c.dictionary = dk == PhysicalKind::Utf8 ? read_strings<std::int32_t>(da, name)
                                              : read_strings<std::int64_t>(da, name);
    } else if (dk == PhysicalKind::Utf8View) {
      c.dictionary_of_strings = true;
      c.dictionary = read_string_views(da, name);
    }
    if (c.dictionary) {
      check_levels_utf8(*c.dictionary, name);
      scan_codes(c, da, validity, offset, *missing_rows);
    }
  }
  // Columns without nulls keep no bitmap.
  if (c.null_count > 0) c.missing = std::move(missing_rows);
  return c;
}

// Joins the same column of several batches into one owned column.
Column join_column(const std::vector<Column>& parts, std::vector<std::shared_ptr<void>>& keep,
                   const std::string& name) {
  // Format, kind and dictionary come from the first part. Dictionaries are compared by content, so
  // batches with equal entries in the same order pass. The joined column is read from row 0 of the
  // new buffers.
  Column out = parts.front();
  std::uint64_t total = 0;
  std::uint64_t nulls = 0;
  for (const Column& p : parts) {
    total += p.length;
    nulls += p.null_count;
    // Keeps the first out-of-range code in batch order.
    if (!out.first_code_out_of_range) out.first_code_out_of_range = p.first_code_out_of_range;
    if (p.kind != out.kind || p.index_kind != out.index_kind)
      throw ArrowError("batches disagree on the kind of " + where(name));
    if (p.dictionary != out.dictionary)
      throw ArrowError("batches of " + where(name) +
                       " carry different dictionaries; unify them before passing the table");
  }
  out.length = total;
  out.null_count = nulls;
  out.values = nullptr;
  out.bit_offset = 0;
  out.missing.reset();
  // Part bitmaps are concatenated with each row shifted by the lengths of the parts before it:
  // with parts of 3 and 5 rows, row 1 of the second part becomes row 4.
  if (nulls > 0) {
    auto missing = std::make_shared<MissingBits>(total);
    std::uint64_t at = 0;
    for (const Column& p : parts) {
      if (p.missing)
        for (std::uint64_t i = 0; i < p.length; ++i)
          if (p.missing->test(i)) missing->set(at + i);
      at += p.length;
    }
    out.missing = std::move(missing);
  }
  const PhysicalKind read_kind = out.kind == PhysicalKind::Dictionary ? out.index_kind : out.kind;
  // Each part's bits start at its own bit_offset, so they are repacked to start at bit 0 of the
  // new buffer.
  if (read_kind == PhysicalKind::Bool) {
    auto buf = std::make_shared<std::vector<std::uint8_t>>((total + 7) / 8, 0);
    std::uint64_t pos = 0;
    for (const Column& p : parts) {
      const auto* bits = static_cast<const std::uint8_t*>(p.values);
      for (std::uint64_t i = 0; i < p.length; ++i, ++pos) {
        if (bit_at(bits, p.bit_offset + i))
          (*buf)[pos >> 3] |= static_cast<std::uint8_t>(1u << (pos & 7));
      }
    }
    out.values = buf->data();
    keep.push_back(buf);
  } else if (const std::size_t w = width_of(read_kind); w > 0) {
    auto buf = std::make_shared<std::vector<std::uint8_t>>(total * w);
    std::uint64_t pos = 0;
    for (const Column& p : parts) {
      if (p.length > 0) std::memcpy(buf->data() + pos * w, p.values, p.length * w);
      pos += p.length;
    }
    out.values = buf->data();
    keep.push_back(buf);
  }
  return out;
}

bool is_string_kind(PhysicalKind k) {
  return k == PhysicalKind::Utf8 || k == PhysicalKind::LargeUtf8 || k == PhysicalKind::Utf8View;
}

// Everything a stream produced: its schema and all its arrays, in order.
struct StreamContents {
  // Owning wrappers, with the arrays in the order get_next returned them.
  OwnedSchema schema;
  std::vector<OwnedArray> arrays;
};

// Reads the schema, then calls get_next until it yields a released array. Any nonzero return
// throws, with the stream's last error text appended when there is one.
StreamContents read_all(OwnedStream& stream) {
  ArrowArrayStream* st = stream.get();
  if (st->release == nullptr) throw ArrowError("Arrow stream is released");
  auto last_error = [&](const char* what) {
    const char* e = st->get_last_error != nullptr ? st->get_last_error(st) : nullptr;
    return ArrowError(std::string(what) + (e != nullptr ? std::string(": ") + e : std::string()));
  };
  StreamContents out;
  if (st->get_schema(st, out.schema.get()) != 0)
    throw last_error("reading the stream's schema failed");
  for (;;) {
    OwnedArray array;
    if (st->get_next(st, array.get()) != 0) throw last_error("reading the stream failed");
    // The C stream interface marks the end with a released array.
    if (array->release == nullptr) break;  // end of stream
    out.arrays.push_back(std::move(array));
  }
  return out;
}

// One column from its parts in the stream's arrays: none (an empty column of
// the field's kind), one (read in place) or several (joined into a copy).
Column combine_parts(const ArrowSchema& field, const std::vector<Column>& parts,
                     std::vector<std::shared_ptr<void>>& keep, const std::string& name) {
  // A single part is returned as is and still points into the stream's buffers, which is why
  // hold_stream must keep the stream's contents. With no parts, a dictionary field gets an empty
  // dictionary, and dictionary_known = false marks that its entries were never seen.
  if (parts.size() == 1) return parts.front();
  if (parts.size() > 1) return join_column(parts, keep, name);
  Column c;
  c.format = field.format == nullptr ? "" : field.format;
  c.kind = parse_format(field.format);
  if (field.dictionary != nullptr) {
    c.index_kind = c.kind;
    c.kind = PhysicalKind::Dictionary;
    c.dictionary_of_strings = is_string_kind(parse_format(field.dictionary->format));
    c.dictionary = std::vector<std::string>{};
    c.dictionary_known = false;
  }
  return c;
}

// Keeps a read stream and its arrays alive for as long as views point into them.
void hold_stream(StreamContents contents, OwnedStream stream,
                 std::vector<std::shared_ptr<void>>& keep) {
  // Both are stored type-erased, so keep_alive can hold them next to aligned copies.
  keep.push_back(std::make_shared<StreamContents>(std::move(contents)));
  keep.push_back(std::make_shared<OwnedStream>(std::move(stream)));
}

// Stores the import type-erased, for keep_alive.
std::shared_ptr<void> hold(ImportedArray imported) {
  return std::make_shared<ImportedArray>(std::move(imported));
}

}  // namespace

// A dictionary column reports the width of its codes.
std::size_t Column::value_width() const {
  return width_of(kind == PhysicalKind::Dictionary ? index_kind : kind);
}

// Needs a "+s" struct with matching child counts and only a validity buffer. Each child is viewed
// with the batch's offset and length. The batch is stored last, after every column view points
// into it.
Table Table::from_struct(ImportedArray batch) {
  const ArrowSchema& s = *batch.schema;
  const ArrowArray& a = *batch.array;
  if (s.release == nullptr) throw ArrowError("Arrow schema is released");
  if (s.format == nullptr || std::string(s.format) != "+s")
    throw ArrowError("expected a record batch (struct array), found format '" +
                     std::string(s.format == nullptr ? "" : s.format) + "'");
  check_array_shape(a, "record batch");
  if (a.n_children != s.n_children)
    throw ArrowError("record batch has " + std::to_string(a.n_children) +
                     " columns but its schema has " + std::to_string(s.n_children));
  if (s.n_children > 0 && s.children == nullptr)
    throw ArrowError("record batch schema has no child list");
  if (a.n_buffers != 1)
    throw ArrowError("record batch array has " + std::to_string(a.n_buffers) +
                     " buffers, expected 1");
  Table t;
  t.nrow = static_cast<std::uint64_t>(a.length);
  for (std::int64_t i = 0; i < s.n_children; ++i) {
    const ArrowSchema* cs = s.children[i];
    const ArrowArray* ca = a.children[i];
    if (cs == nullptr || ca == nullptr)
      throw ArrowError("column " + std::to_string(i) + " of the record batch is a null pointer");
    std::string name = column_name(cs->name, static_cast<std::size_t>(i));
    t.columns.push_back(
        view_column(*cs, *ca, static_cast<std::uint64_t>(a.offset), t.nrow, name, t.keep_alive));
    t.names.push_back(std::move(name));
  }
  // Done after view_column, so a row ends up missing whether it is null in the column or in the
  // whole batch.
  for (Column& c : t.columns) add_batch_nulls(c, a);
  t.keep_alive.push_back(hold(std::move(batch)));
  return t;
}

// Each column is its own array with no parent offset; the first column fixes nrow and every later
// one must match it.
Table Table::from_columns(std::vector<ImportedArray> columns) {
  Table t;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const ArrowSchema& s = *columns[i].schema;
    const ArrowArray& a = *columns[i].array;
    if (s.release == nullptr) throw ArrowError("Arrow schema is released");
    std::string name = column_name(s.name, i);
    check_array_shape(a, name);
    const auto len = static_cast<std::uint64_t>(a.length);
    if (i == 0) t.nrow = len;
    if (len != t.nrow) throw ArrowError("columns of the table differ in length");
    t.columns.push_back(view_column(s, a, 0, len, name, t.keep_alive));
    t.names.push_back(std::move(name));
  }
  for (auto& c : columns) t.keep_alive.push_back(hold(std::move(c)));
  return t;
}

// Column-major layout: column j takes values[j*nrow, (j+1)*nrow). With 2 columns and 3 rows,
// values is a0 a1 a2 b0 b1 b2. All columns share one buffer and have no missing rows.
Table Table::from_dense_f64(std::vector<std::string> names, std::vector<double> values,
                            std::uint64_t nrow) {
  qel::check(values.size() == names.size() * nrow, "a value for every row of every column");
  auto owned = std::make_shared<std::vector<double>>(std::move(values));
  Table t;
  t.nrow = nrow;
  for (std::size_t j = 0; j < names.size(); ++j) {
    Column c;
    c.kind = PhysicalKind::F64;
    c.format = "g";
    c.length = nrow;
    c.values = owned->data() + j * nrow;
    t.columns.push_back(std::move(c));
  }
  t.names = std::move(names);
  t.keep_alive.push_back(std::move(owned));
  return t;
}

// Names come from the schema. Each batch is viewed column by column with its own offset and
// length, and batch-level nulls are added to each part. nrow is the sum of the batch lengths; a
// stream with no batches gives empty columns of the schema's kinds.
Table Table::from_stream(OwnedStream stream) {
  StreamContents contents = read_all(stream);
  const ArrowSchema& s = *contents.schema;
  if (s.format == nullptr || std::string(s.format) != "+s")
    throw ArrowError("expected a stream of record batches, found format '" +
                     std::string(s.format == nullptr ? "" : s.format) + "'");
  if (s.n_children > 0 && s.children == nullptr)
    throw ArrowError("stream schema has no child list");
  Table t;
  const auto ncol = static_cast<std::size_t>(s.n_children);
  std::vector<std::vector<Column>> parts(ncol);
  for (std::size_t i = 0; i < ncol; ++i) {
    if (s.children[i] == nullptr)
      throw ArrowError("column " + std::to_string(i) + " of the stream's schema is a null pointer");
    t.names.push_back(column_name(s.children[i]->name, i));
  }
  for (const OwnedArray& b : contents.arrays) {
    check_array_shape(*b, "stream batch");
    if (b->n_children != s.n_children)
      throw ArrowError("a stream batch has " + std::to_string(b->n_children) +
                       " columns but the stream's schema has " + std::to_string(s.n_children));
    if (b->n_buffers != 1)
      throw ArrowError("a stream batch has " + std::to_string(b->n_buffers) +
                       " buffers, expected 1");
    for (std::size_t i = 0; i < ncol; ++i) {
      if (b->children[i] == nullptr)
        throw ArrowError(where(t.names[i]) + " of a stream batch is a null pointer");
      parts[i].push_back(
          view_column(*s.children[i], *b->children[i], static_cast<std::uint64_t>(b->offset),
                      static_cast<std::uint64_t>(b->length), t.names[i], t.keep_alive));
      add_batch_nulls(parts[i].back(), *b);
    }
    t.nrow += static_cast<std::uint64_t>(b->length);
  }
  for (std::size_t i = 0; i < ncol; ++i)
    t.columns.push_back(combine_parts(*s.children[i], parts[i], t.keep_alive, t.names[i]));
  hold_stream(std::move(contents), std::move(stream), t.keep_alive);
  return t;
}

// One imported array viewed whole as a single column.
ColumnArray ColumnArray::from_import(ImportedArray imported) {
  const ArrowSchema& s = *imported.schema;
  const ArrowArray& a = *imported.array;
  if (s.release == nullptr) throw ArrowError("Arrow schema is released");
  std::string name = s.name == nullptr ? "" : s.name;
  check_array_shape(a, name);
  ColumnArray out;
  out.column = view_column(s, a, 0, static_cast<std::uint64_t>(a.length), name, out.keep_alive);
  out.name = std::move(name);
  out.keep_alive.push_back(hold(std::move(imported)));
  return out;
}

// Each chunk is the column itself, viewed whole, so there are no batch-level nulls to add; the
// chunks are then combined as in Table::from_stream.
ColumnArray ColumnArray::from_stream(OwnedStream stream) {
  StreamContents contents = read_all(stream);
  const ArrowSchema& field = *contents.schema;
  ColumnArray out;
  out.name = field.name == nullptr ? "" : field.name;
  std::vector<Column> parts;
  for (const OwnedArray& chunk : contents.arrays) {
    check_array_shape(*chunk, out.name);
    parts.push_back(view_column(field, *chunk, 0, static_cast<std::uint64_t>(chunk->length),
                                out.name, out.keep_alive));
  }
  out.column = combine_parts(field, parts, out.keep_alive, out.name);
  hold_stream(std::move(contents), std::move(stream), out.keep_alive);
  return out;
}

// One entry per column, in table order. Columns whose dtype is known and at least Cat8 give their
// dictionary; this relies on categorical dtypes coming from Cat8 onward in ArrayDType. Every other
// column gives nullopt.
std::vector<std::optional<std::vector<std::string>>> get_categorical_features_unique_values(
    const Table& table) {
  std::vector<std::optional<std::vector<std::string>>> out;
  for (const Column& c : table.columns) {
    const auto d = c.try_dtype();
    const bool categorical = d && *d >= ArrayDType::Cat8;
    out.push_back(categorical ? c.dictionary : std::nullopt);
  }
  return out;
}

}  // namespace trov_arrow
