/*
 * Tests the Arrow C data interface reader and writer in `trov_arrow` by building producer structs
 * by hand and importing them through `Table::from_struct`, `Table::from_stream` and
 * `ColumnArray::from_import`. Each helper puts the backing bytes, child pointers and dictionary in
 * a heap record kept in `private_data`, so the test's release callback frees that record and
 * everything it owns. Array and stream releases bump `g_released`, which lets tests check that the
 * table holds its inputs until it is destroyed and then releases each exactly once. Later tests
 * cover export, a round trip back through the reader, UTF-8 checks and dictionary code edge cases.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>

#include "model/arrow.hpp"
#include "model/table.hpp"
#include "tests/cpp/test_frame.hpp"

using testing_frame::panic_message;
using trov_arrow::ArrayDType;
using trov_arrow::ArrowError;
using trov_arrow::ImportedArray;
using trov_arrow::OwnedArray;
using trov_arrow::OwnedSchema;
using trov_arrow::Table;

namespace {

// Bumped once per call of `release_test_array` or `stream_release`, never by schema releases.
// Tests reset it to zero before counting.
int g_released = 0;

// Hand-built producer structs. Each owns its pieces through a heap record
// and counts its releases, so the tests can check "exactly once".
struct ArrayRecord {
  // `buffers` holds pointers into these vectors, so a vector that is resized or replaced needs its
  // pointer set again, as `shift_buffer` and `coded` do.
  std::vector<std::vector<std::uint8_t>> storage;
  std::vector<const void*> buffers;
  // Heap structs owned by the record; `release_test_array` releases each one before deleting it.
  std::vector<ArrowArray*> children;
  ArrowArray* dictionary = nullptr;
};

// A batch with two children counts three, because each child's release also lands here.
void release_test_array(ArrowArray* a) {
  ++g_released;
  auto* r = static_cast<ArrayRecord*>(a->private_data);
  for (auto* c : r->children) {
    if (c->release) c->release(c);
    delete c;
  }
  if (r->dictionary) {
    if (r->dictionary->release) r->dictionary->release(r->dictionary);
    delete r->dictionary;
  }
  delete r;
  // A null callback is how the C data interface marks a struct as released.
  a->release = nullptr;
}

struct SchemaRecord {
  std::string format, name;
  std::vector<ArrowSchema*> children;
  ArrowSchema* dictionary = nullptr;
};

// Skips null children because `stream_schema` can store a null pointer as the only child.
void release_test_schema(ArrowSchema* s) {
  auto* r = static_cast<SchemaRecord*>(s->private_data);
  for (auto* c : r->children) {
    if (c == nullptr) continue;
    if (c->release) c->release(c);
    delete c;
  }
  if (r->dictionary) {
    if (r->dictionary->release) r->dictionary->release(r->dictionary);
    delete r->dictionary;
  }
  delete r;
  s->release = nullptr;
}

// The `memcpy` is skipped for an empty vector, whose `data()` may be null.
template <class T>
std::vector<std::uint8_t> raw(const std::vector<T>& v) {
  std::vector<std::uint8_t> out(v.size() * sizeof(T));
  if (!v.empty()) std::memcpy(out.data(), v.data(), out.size());
  return out;
}

// Buffer 0 is the validity bitmap. When `null_validity` is true, its pointer is null whatever its
// storage holds, so the column has no bitmap. `null_count` -1 is the interface's "unknown".
ArrowArray make_array(std::int64_t length, std::int64_t offset,
                      std::vector<std::vector<std::uint8_t>> buffers, bool null_validity = true,
                      std::int64_t null_count = 0) {
  auto* r = new ArrayRecord();
  r->storage = std::move(buffers);
  // Pointers are taken only after the storage has moved into the record, so they stay valid as
  // long as the record lives.
  for (std::size_t i = 0; i < r->storage.size(); ++i)
    r->buffers.push_back(i == 0 && null_validity ? nullptr : r->storage[i].data());
  ArrowArray a{};
  a.length = length;
  a.offset = offset;
  a.null_count = null_count;
  a.n_buffers = static_cast<std::int64_t>(r->buffers.size());
  a.buffers = r->buffers.data();
  a.release = release_test_array;
  a.private_data = r;
  return a;
}

ArrowSchema make_schema(const char* format, const char* name = "") {
  // The record owns the strings, so the `format` and `name` pointers stay valid until release.
  auto* r = new SchemaRecord{format, name, {}, nullptr};
  ArrowSchema s{};
  s.format = r->format.c_str();
  s.name = r->name.c_str();
  s.release = release_test_schema;
  s.private_data = r;
  return s;
}

// Packs a schema and array pair into the `ImportedArray` form that `from_struct` and `from_import`
// accept.
ImportedArray imported(ArrowSchema s, ArrowArray a) {
  ImportedArray out;
  out.schema = OwnedSchema::take(&s);
  out.array = OwnedArray::take(&a);
  return out;
}

// Builds a "u" layout with int32 offsets. For {"low","high"} the offsets are {0,3,7} and the data
// is "lowhigh", and the validity pointer is null.
ArrowArray string_array(const std::vector<std::string>& values) {
  std::vector<std::int32_t> offsets{0};
  std::string data;
  for (const auto& v : values) {
    data += v;
    offsets.push_back(static_cast<std::int32_t>(data.size()));
  }
  std::vector<std::uint8_t> bytes(data.begin(), data.end());
  // The trailing byte means the data buffer holds at least one byte, even when every value is
  // empty.
  bytes.push_back(0);
  return make_array(static_cast<std::int64_t>(values.size()), 0, {{}, raw(offsets), bytes});
}

// Moves buffer `i` of `a` one byte on, where a buffer inside a pickled or
// memory-mapped message may lie: no longer aligned for its values.
void shift_buffer(ArrowArray& a, std::size_t i) {
  auto* r = static_cast<ArrayRecord*>(a.private_data);
  // The insert may reallocate, so the pointer is set again. `data() + 1` skips the padding, so the
  // values are unchanged but start one byte past the allocation.
  r->storage[i].insert(r->storage[i].begin(), 0xEE);
  r->buffers[i] = r->storage[i].data() + 1;
}

bool aligned_for(const void* p, std::size_t alignment) {
  return reinterpret_cast<std::uintptr_t>(p) % alignment == 0;
}

// A struct array (record batch) of the given children.
ImportedArray batch(std::vector<std::pair<ArrowSchema, ArrowArray>> columns, std::int64_t length,
                    std::int64_t offset = 0) {
  // The parent has a single null validity buffer. Its offset and length frame every child, as
  // `StructOffsetAppliesToChildren` checks.
  ArrowSchema s = make_schema("+s");
  ArrowArray a = make_array(length, offset, {{}});
  auto* sr = static_cast<SchemaRecord*>(s.private_data);
  auto* ar = static_cast<ArrayRecord*>(a.private_data);
  for (auto& [cs, ca] : columns) {
    // Heap copies take over the release callbacks. The by-value originals in `columns` are simply
    // dropped and never released.
    sr->children.push_back(new ArrowSchema(cs));
    ar->children.push_back(new ArrowArray(ca));
  }
  s.n_children = a.n_children = static_cast<std::int64_t>(columns.size());
  // The child pointers are taken after every `push_back`, so no later reallocation can leave them
  // dangling.
  s.children = sr->children.data();
  a.children = ar->children.data();
  return imported(s, a);
}

}  // namespace

TEST(ArrowImport, SlicedColumnsReadInPlace) {
  g_released = 0;
  {
    // Offset 2 with length 3 skips the two 9s, leaving rows 1.5, 2.5, 3.5.
    ArrowArray f = make_array(3, 2, {{}, raw(std::vector<double>{9, 9, 1.5, 2.5, 3.5})});
    // Booleans with a bit offset that is not a multiple of 8: bits 11, 12, 13.
    std::vector<std::uint8_t> bits(2, 0);
    bits[1] = 0b00101000;  // bits 11 and 13 set
    // Bit 11 is bit 3 of byte 1 and bit 13 is bit 5, so rows 0 to 2 read 1, 0, 1.
    ArrowArray b = make_array(3, 11, {{}, bits});
    Table t =
        Table::from_struct(batch({{make_schema("g", "x"), f}, {make_schema("b", "flag"), b}}, 3));
    ASSERT_EQ(t.nrow, 3u);
    EXPECT_EQ(t.names, (std::vector<std::string>{"x", "flag"}));
    const auto* x = static_cast<const double*>(t.columns[0].values);
    EXPECT_EQ(x[0], 1.5);
    EXPECT_EQ(x[2], 3.5);
    EXPECT_EQ(t.columns[1].dtype(), ArrayDType::Bool);
    const auto* raw_bits = static_cast<const std::uint8_t*>(t.columns[1].values);
    // Reads bits least significant first within each byte, the Arrow order, adding the column's
    // `bit_offset` to the row.
    auto bit = [&](std::uint64_t r) {
      const auto i = t.columns[1].bit_offset + r;
      return (raw_bits[i / 8] >> (i % 8)) & 1;
    };
    EXPECT_EQ(bit(0), 1);
    EXPECT_EQ(bit(1), 0);
    EXPECT_EQ(bit(2), 1);
    EXPECT_EQ(g_released, 0);  // the table keeps the arrays alive
  }
  EXPECT_EQ(g_released, 3);  // the batch and its two children, once each
}

TEST(ArrowImport, StructOffsetAppliesToChildren) {
  // Parent offset 1 and length 2 read child rows 1 and 2, giving 20 and 30.
  ArrowArray i32 = make_array(4, 0, {{}, raw(std::vector<std::int32_t>{10, 20, 30, 40})});
  Table t = Table::from_struct(batch({{make_schema("i", "v"), i32}}, 2, 1));
  const auto* v = static_cast<const std::int32_t*>(t.columns[0].values);
  EXPECT_EQ(v[0], 20);
  EXPECT_EQ(v[1], 30);
  EXPECT_EQ(t.columns[0].dtype(), ArrayDType::I32);
}

TEST(ArrowImport, DictionaryColumnsOfEveryIndexWidth) {
  // Every signed and unsigned index format, grouped by width into the four `Cat` dtypes.
  const std::pair<const char*, ArrayDType> widths[] = {
      {"c", ArrayDType::Cat8},  {"C", ArrayDType::Cat8},  {"s", ArrayDType::Cat16},
      {"S", ArrayDType::Cat16}, {"i", ArrayDType::Cat32}, {"I", ArrayDType::Cat32},
      {"l", ArrayDType::Cat64}, {"L", ArrayDType::Cat64}};
  for (const auto& [format, dtype] : widths) {
    ArrowSchema s = make_schema(format, "cat");
    auto* sr = static_cast<SchemaRecord*>(s.private_data);
    sr->dictionary = new ArrowSchema(make_schema("u"));
    s.dictionary = sr->dictionary;
    // Sixteen zero bytes cover two indices even at eight bytes each, so every code is 0.
    ArrowArray a = make_array(2, 0, {{}, std::vector<std::uint8_t>(16, 0)});
    auto* ar = static_cast<ArrayRecord*>(a.private_data);
    ar->dictionary = new ArrowArray(string_array({"low", "high"}));
    a.dictionary = ar->dictionary;
    Table t = Table::from_struct(batch({{s, a}}, 2));
    EXPECT_EQ(t.columns[0].dtype(), dtype) << format;
    EXPECT_EQ(*t.columns[0].dictionary, (std::vector<std::string>{"low", "high"}));
  }
}

// Each case builds a malformed batch. The test passes only if `from_struct` throws `ArrowError`
// with `expect` somewhere in its message.
TEST(ArrowImport, StructuralFaultsFailWithMessages) {
  struct Case {
    const char* what;
    std::function<ImportedArray()> make;
    const char* expect;
  };
  const std::vector<Case> cases = {
      {"too few buffers",
       [] {
         // Format "g" needs a validity buffer and a values buffer, and only one is given.
         return batch({{make_schema("g", "x"), make_array(1, 0, {{}})}}, 1);
       },
       "column 'x' (format 'g') has 1 buffers, expected 2"},
      {"negative length",
       [] {
         return batch({{make_schema("g", "x"), make_array(-1, 0, {{}, {}})}}, 0);
       },
       "negative length"},
      {"negative offset",
       [] {
         return batch({{make_schema("g", "x"), make_array(1, -2, {{}, {}})}}, 1);
       },
       "negative offset"},
      {"offset overflow",
       [] {
         // `INT64_MAX` + 5 cannot be held in `int64`.
         return batch({{make_schema("g", "x"), make_array(INT64_MAX, 5, {{}, {}})}}, 1);
       },
       "offset + length overflows"},
      {"null values buffer",
       [] {
         ArrowArray a = make_array(2, 0, {{}, {}});
         // `a.buffers` points into the record's pointer vector, so this nulls the values pointer
         // the importer will read.
         a.buffers[1] = nullptr;
         return batch({{make_schema("l", "x"), a}}, 2);
       },
       "has no values buffer"},
      {"dictionary without dictionary",
       [] {
         // The schema declares a dictionary, but the array carries none.
         ArrowSchema s = make_schema("i", "x");
         auto* sr = static_cast<SchemaRecord*>(s.private_data);
         sr->dictionary = new ArrowSchema(make_schema("u"));
         s.dictionary = sr->dictionary;
         return batch({{s, make_array(1, 0, {{}, std::vector<std::uint8_t>(4)})}}, 1);
       },
       "has no dictionary"},
      {"shorter than the table",
       [] {
         // The child has 1 row while the batch claims 2.
         return batch(
             {{make_schema("g", "x"), make_array(1, 0, {{}, std::vector<std::uint8_t>(8)})}}, 2);
       },
       "shorter than its table"},
  };
  for (const auto& c : cases) {
    // An exception of any other type escapes the catch and fails the test.
    try {
      Table::from_struct(c.make());
      ADD_FAILURE() << c.what << ": no error";
    } catch (const ArrowError& e) {
      EXPECT_NE(std::string(e.what()).find(c.expect), std::string::npos)
          << c.what << ": " << e.what();
    }
  }
}

TEST(ArrowImport, MisalignedBuffersAreReadAsTheirValues) {
  // Offset 1 skips the 9, leaving 1.5, -2.5, 3.25 in a buffer that `shift_buffer` then misaligns.
  ArrowArray f = make_array(3, 1, {{}, raw(std::vector<double>{9, 1.5, -2.5, 3.25})});
  shift_buffer(f, 1);
  ArrowSchema cs = make_schema("i", "cat");
  auto* sr = static_cast<SchemaRecord*>(cs.private_data);
  sr->dictionary = new ArrowSchema(make_schema("u"));
  cs.dictionary = sr->dictionary;
  ArrowArray codes = make_array(3, 0, {{}, raw(std::vector<std::int32_t>{1, 0, 1})});
  shift_buffer(codes, 1);
  auto* cr = static_cast<ArrayRecord*>(codes.private_data);
  cr->dictionary = new ArrowArray(string_array({"low", "high"}));
  // Buffer 1 of a string array holds its offsets.
  shift_buffer(*cr->dictionary, 1);  // the string offsets
  codes.dictionary = cr->dictionary;
  Table t = Table::from_struct(batch({{make_schema("g", "x"), f}, {cs, codes}}, 3));
  const auto* x = static_cast<const double*>(t.columns[0].values);
  // The exposed pointer must be aligned even though the input buffer is not.
  ASSERT_TRUE(aligned_for(x, alignof(double)));
  EXPECT_EQ((std::vector<double>{x[0], x[1], x[2]}), (std::vector<double>{1.5, -2.5, 3.25}));
  const auto* c = static_cast<const std::int32_t*>(t.columns[1].values);
  ASSERT_TRUE(aligned_for(c, alignof(std::int32_t)));
  EXPECT_EQ((std::vector<std::int32_t>{c[0], c[1], c[2]}), (std::vector<std::int32_t>{1, 0, 1}));
  EXPECT_EQ(*t.columns[1].dictionary, (std::vector<std::string>{"low", "high"}));

  // A column imported on its own, as a decision is.
  ArrowArray y = make_array(2, 0, {{}, raw(std::vector<double>{0.5, 7.0})});
  shift_buffer(y, 1);
  // `from_import` takes a lone non-struct column instead of a record batch.
  const auto column = trov_arrow::ColumnArray::from_import(imported(make_schema("g", "y"), y));
  const auto* v = static_cast<const double*>(column.column.values);
  ASSERT_TRUE(aligned_for(v, alignof(double)));
  EXPECT_EQ(v[0], 0.5);
  EXPECT_EQ(v[1], 7.0);
}

TEST(ArrowImport, NullsAreCountedWhenUnknown) {
  // Bits 0, 1 and 3 are valid and bit 2 is null, so the unknown (-1) count must come out as 1.
  std::vector<std::uint8_t> validity{0b1011};
  // Passing false keeps buffer 0 as a real bitmap.
  ArrowArray a = make_array(4, 0, {validity, raw(std::vector<double>{1, 2, 3, 4})}, false, -1);
  Table t = Table::from_struct(batch({{make_schema("g", "x"), a}}, 4));
  EXPECT_EQ(t.columns[0].null_count, 1u);
}

TEST(ArrowImport, StringColumnHasNoDtype) {
  Table t = Table::from_struct(batch({{make_schema("u", "s"), string_array({"a", "b"})}}, 2));
  // A "u" column has no `ArrayDType`, so `dtype()` panics, and `panic_message` captures the text.
  EXPECT_EQ(panic_message([&] { t.columns[0].dtype(); }), "Unsupported data type!");
}

namespace {

// Serves `batches` as one struct batch each. `next` is the index of the next batch to serve, and
// the record is deleted in `stream_release`.
struct FakeStream {
  std::vector<std::vector<double>> batches;
  std::size_t next = 0;
  bool mismatched = false;
  bool null_child = false;  // the schema's only child is a null pointer
};

// Always one "g" column named x, or a null child pointer when `null_child` is set.
int stream_schema(ArrowArrayStream* st, ArrowSchema* out) {
  ArrowSchema s = make_schema("+s");
  auto* sr = static_cast<SchemaRecord*>(s.private_data);
  const bool null_child = static_cast<FakeStream*>(st->private_data)->null_child;
  sr->children.push_back(null_child ? nullptr : new ArrowSchema(make_schema("g", "x")));
  s.n_children = 1;
  s.children = sr->children.data();
  *out = s;
  return 0;
}

int stream_next(ArrowArrayStream* st, ArrowArray* out) {
  auto* fs = static_cast<FakeStream*>(st->private_data);
  // A struct with a null release and a 0 return mark the end of the stream.
  if (fs->next >= fs->batches.size()) {
    out->release = nullptr;
    return 0;
  }
  const auto& v = fs->batches[fs->next++];
  ArrowArray parent = make_array(static_cast<std::int64_t>(v.size()), 0, {{}});
  auto* pr = static_cast<ArrayRecord*>(parent.private_data);
  // `mismatched` gives each batch two children against a schema of one column.
  const int n = fs->mismatched ? 2 : 1;
  for (int i = 0; i < n; ++i)
    pr->children.push_back(
        new ArrowArray(make_array(static_cast<std::int64_t>(v.size()), 0, {{}, raw(v)})));
  parent.n_children = n;
  parent.children = pr->children.data();
  *out = parent;
  return 0;
}

void stream_release(ArrowArrayStream* st) {
  ++g_released;
  delete static_cast<FakeStream*>(st->private_data);
  st->release = nullptr;
}

trov_arrow::OwnedStream make_stream(FakeStream* fs) {
  // Fields in order: `get_schema`, `get_next`, `get_last_error` (null here), `release`,
  // `private_data`.
  ArrowArrayStream st{stream_schema, stream_next, nullptr, stream_release, fs};
  return trov_arrow::OwnedStream::take(&st);
}

}  // namespace

TEST(ArrowImport, StreamBatchesAreJoinedInOrder) {
  g_released = 0;
  {
    // Batches of 2, 1 and 2 values join into 5 rows.
    Table t = Table::from_stream(make_stream(new FakeStream{{{1, 2}, {3}, {4, 5}}}));
    ASSERT_EQ(t.nrow, 5u);
    const auto* x = static_cast<const double*>(t.columns[0].values);
    EXPECT_EQ(std::vector<double>(x, x + 5), (std::vector<double>{1, 2, 3, 4, 5}));
  }
  EXPECT_EQ(g_released, 1 + 3 * 2);  // the stream, then each batch with its child
  // Each batch has two columns, but the schema has one.
  EXPECT_THROW(Table::from_stream(make_stream(new FakeStream{{{1}}, 0, true})), ArrowError);
}

TEST(ArrowExport, ReleaseFreesChildrenAndNullsTheCallback) {
  // Exports codes over levels. The check below expects "L" (uint64) indices and a "u" dictionary.
  auto e = trov_arrow::export_dictionary({1, 0, 1}, {"a", "b"});
  ASSERT_NE(e.array->dictionary, nullptr);
  EXPECT_STREQ(e.schema->format, "L");
  EXPECT_STREQ(e.schema->dictionary->format, "u");
  EXPECT_EQ(e.array->length, 3);
  ArrowArray moved;
  // After the move, releasing is up to the caller, and the callback must null itself.
  e.array.move_to(&moved);
  moved.release(&moved);
  EXPECT_EQ(moved.release, nullptr);
  trov_arrow::ExportedTable t;
  t.name = "votes";
  t.column_names = {"a", "b"};
  t.columns.push_back(trov_arrow::export_u64({1, 2}));
  t.columns.push_back(trov_arrow::export_f64({0.5, 1.5}));
  auto rb = trov_arrow::export_record_batch(std::move(t));
  EXPECT_STREQ(rb.schema->format, "+s");
  EXPECT_STREQ(rb.schema->children[1]->name, "b");
  // The record batch schema carries the table name as its single metadata entry.
  const auto md = trov_arrow::decode_metadata(rb.schema->metadata);
  ASSERT_EQ(md.size(), 1u);
  EXPECT_EQ(md[0].second, "votes");
  // Import what we exported: a round trip through our own reader.
  ImportedArray back;
  back.schema = std::move(rb.schema);
  back.array = std::move(rb.array);
  // The exported structs must import just as a foreign producer's would.
  Table rt = Table::from_struct(std::move(back));
  EXPECT_EQ(rt.names, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(static_cast<const double*>(rt.columns[1].values)[1], 1.5);
}

TEST(ArrowImport, StreamSchemaWithANullChildFails) {
  g_released = 0;
  // One batch of 2 values, which is delivered before the null child is found.
  FakeStream* fs = new FakeStream{{{1, 2}}};
  fs->null_child = true;
  try {
    Table::from_stream(make_stream(fs));
    ADD_FAILURE() << "no error";
  } catch (const ArrowError& e) {
    EXPECT_STREQ(e.what(), "column 0 of the stream's schema is a null pointer");
  }
  EXPECT_EQ(g_released, 1 + 2);  // the stream, and the batch it delivered with its child
}

TEST(ArrowImport, NamesAndLevelsMustBeUtf8) {
  try {
    Table::from_struct(
        batch({{make_schema("g", "ok"), make_array(1, 0, {{}, raw(std::vector<double>{1})})},
               {make_schema("g", "bad\xff"), make_array(1, 0, {{}, raw(std::vector<double>{1})})}},
              1));
    ADD_FAILURE() << "no error";
  } catch (const trov_arrow::InvalidInput& e) {
    EXPECT_STREQ(e.what(), "the name of column 1 is not valid UTF-8; names must be UTF-8 text");
  }
  ArrowSchema s = make_schema("C", "colour");
  auto* sr = static_cast<SchemaRecord*>(s.private_data);
  sr->dictionary = new ArrowSchema(make_schema("u"));
  s.dictionary = sr->dictionary;
  ArrowArray a = make_array(2, 0, {{}, raw(std::vector<std::uint8_t>{0, 1})});
  auto* ar = static_cast<ArrayRecord*>(a.private_data);
  // The expected message names entry 1.
  ar->dictionary = new ArrowArray(string_array({"red", "\xc3\x28"}));
  a.dictionary = ar->dictionary;
  try {
    Table::from_struct(batch({{s, a}}, 2));
    ADD_FAILURE() << "no error";
  } catch (const trov_arrow::InvalidInput& e) {
    EXPECT_STREQ(e.what(),
                 "dictionary of column 'colour': entry 1 is not valid UTF-8; category names must "
                 "be UTF-8 text");
  }
}

namespace {

// A uint8-coded column over a string dictionary; `dict_validity` marks the
// dictionary's null entries when given.
ImportedArray coded(std::vector<std::uint8_t> codes, std::vector<std::string> levels,
                    std::vector<std::uint8_t> dict_validity = {}, std::int64_t dict_nulls = 0) {
  // A "C" (uint8) index column with one row per code and a "u" dictionary. The batch length equals
  // the code count.
  ArrowSchema s = make_schema("C", "c");
  auto* sr = static_cast<SchemaRecord*>(s.private_data);
  sr->dictionary = new ArrowSchema(make_schema("u"));
  s.dictionary = sr->dictionary;
  const auto n = static_cast<std::int64_t>(codes.size());
  ArrowArray a = make_array(n, 0, {{}, raw(codes)});
  auto* ar = static_cast<ArrayRecord*>(a.private_data);
  ArrowArray d = string_array(levels);
  if (!dict_validity.empty()) {
    auto* dr = static_cast<ArrayRecord*>(d.private_data);
    // Replacing storage[0] invalidates the old pointer, so buffer 0 is pointed at the new bitmap.
    dr->storage[0] = std::move(dict_validity);
    dr->buffers[0] = dr->storage[0].data();
    d.null_count = dict_nulls;
  }
  ar->dictionary = new ArrowArray(d);
  a.dictionary = ar->dictionary;
  return batch({{s, a}}, n);
}

}  // namespace

TEST(ArrowImport, RowsCodedToANullLevelAreMissing) {
  // Bitmap 0b01 keeps level 0 ("p") and nulls level 1. Code 1 occurs three times, so there are
  // three missing rows.
  Table t = Table::from_struct(coded({0, 1, 0, 1, 1}, {"p", ""}, {0b01}, 1));
  EXPECT_EQ(t.columns[0].null_count, 3u);
  Table plain = Table::from_struct(coded({0, 1, 0}, {"p", ""}));
  EXPECT_EQ(plain.columns[0].null_count, 0u);  // "" is a level like any other
}

TEST(ArrowImport, FirstCodePastTheDictionaryIsKept) {
  // With 3 levels, both 7 and 200 are out of range, but only the first one, 7, is recorded.
  Table t = Table::from_struct(coded({0, 7, 2, 200}, {"a", "b", "c"}));
  ASSERT_TRUE(t.columns[0].first_code_out_of_range);
  EXPECT_EQ(*t.columns[0].first_code_out_of_range, 7u);
  EXPECT_FALSE(
      Table::from_struct(coded({0, 2, 1}, {"a", "b", "c"})).columns[0].first_code_out_of_range);
}
