/*
 * Turns plain vectors into Arrow C Data Interface arrays and schemas. Each export copies its
 * values into byte buffers kept in a heap-allocated private record. fill_array and fill_schema
 * then point the C struct's fields into that record and install a release callback that frees it.
 * Nested kinds (dictionary, fixed-size list, struct) move finished child structs into fresh heap
 * structs listed in the parent's private record, so releasing the parent releases each child with
 * it. Metadata is a 32-bit count followed by length-prefixed key/value pairs, written and read in
 * the same order.
 */
#include "model/arrow.hpp"

#include <cstring>

namespace trov_arrow {
namespace {

// Everything an exported array or schema owns lives in its private data.
struct ArrayPrivate {
  // The value buffers themselves; `buffers` holds raw pointers into them, so they must not change
  // once fill_array has run.
  std::vector<std::vector<std::uint8_t>> storage;
  // Kept in the record so that `buffers` on the C struct stays valid until release.
  std::vector<const void*> buffers;
  std::vector<ArrowArray*> children;
  ArrowArray* dictionary = nullptr;
};

struct SchemaPrivate {
  std::string format;
  std::string name;
  std::string metadata;
  std::vector<ArrowSchema*> children;
  ArrowSchema* dictionary = nullptr;
};

// Releases and frees the children and dictionary a private record owns,
// then the record; the struct is marked released.
template <class Private, class Struct>
void release_owned(Struct* s) {
  // The record was set by fill_array or fill_schema, so its type matches the callback that reaches
  // here.
  auto* p = static_cast<Private*>(s->private_data);
  // A child moved out earlier has a null release and is only deleted.
  auto release_one = [](Struct* c) {
    if (c->release != nullptr) c->release(c);
    delete c;
  };
  for (Struct* c : p->children) release_one(c);
  if (p->dictionary != nullptr) release_one(p->dictionary);
  delete p;
  // A null release marks the struct released, so an Owned wrapper that later holds it will not
  // call the callback again.
  s->release = nullptr;
}

void release_array(ArrowArray* a) {
  release_owned<ArrayPrivate>(a);
}

void release_schema(ArrowSchema* s) {
  release_owned<SchemaPrivate>(s);
}

template <class T>
std::vector<std::uint8_t> bytes_of(const std::vector<T>& v) {
  // The byte size of the values, e.g. 3 doubles give 24 bytes; memcpy is skipped for an empty
  // vector, whose data() may be null.
  std::vector<std::uint8_t> out(v.size() * sizeof(T));
  if (!v.empty()) std::memcpy(out.data(), v.data(), out.size());
  return out;
}

// Fills `out` from a private record; `storage` buffers become the array's
// buffers in order, with a null validity buffer first.
void fill_array(ArrowArray* out, ArrayPrivate* p, std::int64_t length) {
  p->buffers.clear();
  p->buffers.push_back(nullptr);  // no validity bitmap: no nulls
  for (auto& b : p->storage) p->buffers.push_back(b.data());
  out->length = length;
  out->null_count = 0;
  out->offset = 0;
  // Counts the null validity slot, e.g. 2 for a float64 array and 3 for a utf8 array (validity,
  // offsets, data).
  out->n_buffers = static_cast<std::int64_t>(p->buffers.size());
  out->n_children = static_cast<std::int64_t>(p->children.size());
  out->buffers = p->buffers.data();
  out->children = p->children.empty() ? nullptr : p->children.data();
  out->dictionary = p->dictionary;
  out->release = release_array;
  out->private_data = p;
}

void fill_schema(ArrowSchema* out, SchemaPrivate* p, std::int64_t flags) {
  out->format = p->format.c_str();
  out->name = p->name.c_str();
  // No metadata is passed as null rather than as an empty string.
  out->metadata = p->metadata.empty() ? nullptr : p->metadata.data();
  out->flags = flags;
  out->n_children = static_cast<std::int64_t>(p->children.size());
  out->children = p->children.empty() ? nullptr : p->children.data();
  out->dictionary = p->dictionary;
  out->release = release_schema;
  out->private_data = p;
}

// The schema has no name and flags 0, so the field is not marked nullable.
ExportedArray make_simple(const char* format, std::vector<std::vector<std::uint8_t>> storage,
                          std::int64_t length) {
  ExportedArray e;
  auto* ap = new ArrayPrivate();
  ap->storage = std::move(storage);
  fill_array(e.array.get(), ap, length);
  auto* sp = new SchemaPrivate();
  sp->format = format;
  fill_schema(e.schema.get(), sp, 0);
  return e;
}

std::vector<std::uint8_t> string_offsets32(const std::vector<std::string>& values) {
  // One more offset than values, starting at 0, e.g. {"ab", "", "c"} gives 0, 2, 2, 3. The running
  // total is kept in 64 bits, so passing INT32_MAX is caught before the narrowing cast.
  std::vector<std::int32_t> offsets(values.size() + 1, 0);
  std::int64_t pos = 0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    pos += static_cast<std::int64_t>(values[i].size());
    if (pos > INT32_MAX) throw ArrowError("string data too large for a utf8 array");
    offsets[i + 1] = static_cast<std::int32_t>(pos);
  }
  return bytes_of(offsets);
}

std::vector<std::uint8_t> string_data(const std::vector<std::string>& values) {
  std::vector<std::uint8_t> data;
  for (const auto& s : values) data.insert(data.end(), s.begin(), s.end());
  if (data.empty()) data.push_back(0);  // keep a non-null data pointer
  return data;
}

}  // namespace

ExportedArray export_f64(std::vector<double> values) {
  const auto n = static_cast<std::int64_t>(values.size());
  std::vector<std::vector<std::uint8_t>> storage;
  storage.push_back(bytes_of(values));
  // "g" is Arrow's float64 format; "L" below is uint64.
  return make_simple("g", std::move(storage), n);
}

ExportedArray export_u64(std::vector<std::uint64_t> values) {
  const auto n = static_cast<std::int64_t>(values.size());
  std::vector<std::vector<std::uint8_t>> storage;
  storage.push_back(bytes_of(values));
  return make_simple("L", std::move(storage), n);
}

ExportedArray export_bool(const std::vector<bool>& values) {
  // One bit per value, least significant bit first, e.g. 10 values take 2 bytes and value 9 sets
  // bit 1 of byte 1.
  std::vector<std::uint8_t> bits((values.size() + 7) / 8, 0);
  for (std::size_t i = 0; i < values.size(); ++i)
    if (values[i]) bits[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
  std::vector<std::vector<std::uint8_t>> storage;
  storage.push_back(std::move(bits));
  return make_simple("b", std::move(storage), static_cast<std::int64_t>(values.size()));
}

ExportedArray export_large_utf8(const std::vector<std::string>& values) {
  // "U" takes 64-bit offsets, so there is no size check as in string_offsets32.
  std::vector<std::int64_t> offsets(values.size() + 1, 0);
  for (std::size_t i = 0; i < values.size(); ++i)
    offsets[i + 1] = offsets[i] + static_cast<std::int64_t>(values[i].size());
  std::vector<std::vector<std::uint8_t>> storage;
  storage.push_back(bytes_of(offsets));
  storage.push_back(string_data(values));
  return make_simple("U", std::move(storage), static_cast<std::int64_t>(values.size()));
}

ExportedArray export_dictionary(std::vector<std::uint64_t> codes,
                                const std::vector<std::string>& dictionary) {
  // The indices are built first; the utf8 dictionary is built as its own array and then moved
  // under them.
  ExportedArray e = export_u64(std::move(codes));
  // The dictionary values: a utf8 array owned by the index array.
  std::vector<std::vector<std::uint8_t>> storage;
  storage.push_back(string_offsets32(dictionary));
  storage.push_back(string_data(dictionary));
  ExportedArray dict =
      make_simple("u", std::move(storage), static_cast<std::int64_t>(dictionary.size()));
  auto* ap = static_cast<ArrayPrivate*>(e.array->private_data);
  // The heap struct is owned by the index array's private record, so release_array frees it. The C
  // field is set by hand because fill_array already ran.
  ap->dictionary = new ArrowArray();
  dict.array.move_to(ap->dictionary);
  e.array->dictionary = ap->dictionary;
  auto* sp = static_cast<SchemaPrivate*>(e.schema->private_data);
  sp->dictionary = new ArrowSchema();
  dict.schema.move_to(sp->dictionary);
  e.schema->dictionary = sp->dictionary;
  return e;
}

ExportedArray export_fixed_size_list(ExportedArray values, std::uint64_t width) {
  // The width is written into the format and must fit a 32-bit list size.
  if (width == 0 || width > static_cast<std::uint64_t>(INT32_MAX))
    throw ArrowError("a fixed-size list holds 1 to 2147483647 values per row, not " +
                     std::to_string(width));
  ExportedArray e;
  auto* ap = new ArrayPrivate();
  auto* sp = new SchemaPrivate();
  // Rows truncate, e.g. 7 values of width 3 give 2 rows.
  const std::int64_t rows = values.array->length / static_cast<std::int64_t>(width);
  auto* ca = new ArrowArray();
  values.array.move_to(ca);
  ap->children.push_back(ca);
  auto* cs = new ArrowSchema();
  values.schema.move_to(cs);
  // The child's name is stored in its own private record, so the name pointer lives as long as the
  // child.
  auto* csp = static_cast<SchemaPrivate*>(cs->private_data);
  csp->name = "item";
  cs->name = csp->name.c_str();
  sp->children.push_back(cs);
  fill_array(e.array.get(), ap, rows);
  // A fixed-size list has only the validity buffer.
  ap->buffers.resize(1);
  e.array->n_buffers = 1;
  sp->format = "+w:" + std::to_string(width);
  fill_schema(e.schema.get(), sp, 0);
  return e;
}

ExportedArray export_record_batch(ExportedTable table) {
  ExportedArray e;
  auto* ap = new ArrayPrivate();
  auto* sp = new SchemaPrivate();
  // The record batch's length is the last column's length; a table with no columns gives 0 rows.
  std::int64_t length = 0;
  for (std::size_t i = 0; i < table.columns.size(); ++i) {
    auto& col = table.columns[i];
    length = col.array->length;
    auto* ca = new ArrowArray();
    col.array.move_to(ca);
    ap->children.push_back(ca);
    auto* cs = new ArrowSchema();
    col.schema.move_to(cs);
    // Give the child its column name: rebuild the name through its private data.
    auto* csp = static_cast<SchemaPrivate*>(cs->private_data);
    // Columns beyond `column_names` get an empty name.
    csp->name = i < table.column_names.size() ? table.column_names[i] : std::string();
    cs->name = csp->name.c_str();
    sp->children.push_back(cs);
  }
  fill_array(e.array.get(), ap, length);
  // A struct array has only the validity buffer.
  ap->buffers.resize(1);
  e.array->n_buffers = 1;
  sp->format = "+s";
  // The table name is stored as the struct field's metadata.
  sp->metadata = encode_metadata({{kTableNameKey, table.name}});
  fill_schema(e.schema.get(), sp, 0);
  return e;
}

std::string encode_metadata(const std::vector<std::pair<std::string, std::string>>& kv) {
  std::string out;
  // Lengths and the count are written as 4 bytes in native byte order.
  auto put32 = [&](std::int32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
  put32(static_cast<std::int32_t>(kv.size()));
  for (const auto& [k, v] : kv) {
    put32(static_cast<std::int32_t>(k.size()));
    out += k;
    put32(static_cast<std::int32_t>(v.size()));
    out += v;
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> decode_metadata(const char* metadata) {
  std::vector<std::pair<std::string, std::string>> out;
  // A null metadata pointer gives an empty list.
  if (metadata == nullptr) return out;
  auto get32 = [&](const char*& p) {
    std::int32_t v;
    std::memcpy(&v, p, 4);
    p += 4;
    return v;
  };
  const char* p = metadata;
  // Reads in the order encode_metadata writes: the pair count, then for each pair the key's length
  // and bytes, then the value's length and bytes.
  const std::int32_t n = get32(p);
  for (std::int32_t i = 0; i < n; ++i) {
    const std::int32_t kl = get32(p);
    std::string k(p, static_cast<std::size_t>(kl));
    p += kl;
    const std::int32_t vl = get32(p);
    std::string v(p, static_cast<std::size_t>(vl));
    p += vl;
    out.emplace_back(std::move(k), std::move(v));
  }
  return out;
}

}  // namespace trov_arrow
