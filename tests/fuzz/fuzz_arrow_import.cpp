// libFuzzer target: Arrow C Data Interface structs built from the fuzz input
// (formats, names, buffer counts, lengths, offsets, null counts, child lists,
// dictionaries, null pointers), imported as a record batch, a column list or
// a stream, then trained on and predicted with. The interface does not carry
// buffer sizes, so every buffer handed over is as large as its declared
// length and offset need; everything a consumer can check is left to chance.
// Any crash, hang or sanitizer report is a bug; ArrowError, InvalidInput,
// TrovError and qel::Panic are the expected failures.

#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "engine/error.hpp"
#include "model/arrow.hpp"
#include "model/byte_format.hpp"
#include "model/random_forest.hpp"
#include "model/table.hpp"

namespace {

using trov_arrow::ImportedArray;
using trov_arrow::Table;

/// Reads the fuzz input; past its end every read gives 0.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t u8() { return pos_ < size_ ? data_[pos_++] : 0; }
  std::uint8_t below(std::uint8_t n) { return static_cast<std::uint8_t>(u8() % n); }
  void fill(std::uint8_t* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = u8();
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

/// Every struct and buffer of one run; release callbacks only mark release.
struct Arena {
  std::deque<ArrowSchema> schemas;
  std::deque<ArrowArray> arrays;
  std::deque<std::vector<std::uint8_t>> bytes;
  std::deque<std::vector<const void*>> buffer_lists;
  std::deque<std::vector<ArrowSchema*>> schema_lists;
  std::deque<std::vector<ArrowArray*>> array_lists;
  std::deque<std::string> strings;
};

void release_schema(ArrowSchema* s) {
  s->release = nullptr;
}
void release_array(ArrowArray* a) {
  a->release = nullptr;
}

const char* const kFormats[] = {"b", "c", "s", "i",  "l", "C",  "S", "I",   "L",    "f",
                                "g", "u", "U", "vu", "n", "+s", "e", "w:4", nullptr};
constexpr std::uint8_t kFormatCount = sizeof(kFormats) / sizeof(kFormats[0]);

std::size_t width(const std::string& f) {
  if (f == "c" || f == "C") return 1;
  if (f == "s" || f == "S" || f == "e") return 2;
  if (f == "i" || f == "I" || f == "f") return 4;
  if (f == "l" || f == "L" || f == "g") return 8;
  return 0;
}

std::uint8_t* buffer(Arena& arena, Input& in, std::size_t size) {
  auto& b = arena.bytes.emplace_back(size + 32);
  in.fill(b.data(), b.size());
  return b.data();
}

/// A buffer of string offsets (monotone, within a data buffer of `data`
/// bytes), 32- or 64-bit, for `slots` strings.
template <class Offset>
std::uint8_t* offsets(Arena& arena, Input& in, std::size_t slots, std::size_t data) {
  auto& b = arena.bytes.emplace_back((slots + 1) * sizeof(Offset));
  Offset at = 0;
  for (std::size_t i = 0; i <= slots; ++i) {
    if (i > 0 && data > 0) at = static_cast<Offset>(std::min<std::size_t>(data, at + in.below(5)));
    std::memcpy(b.data() + i * sizeof(Offset), &at, sizeof(Offset));
  }
  return b.data();
}

/// One array of `format`: a declared length near `length`, an offset, a null
/// count, and buffers as the format needs them, now and then one too many,
/// one too few or a null pointer.
ArrowArray* make_array(Arena& arena, Input& in, const char* format, std::int64_t length) {
  const std::string f = format == nullptr ? "" : format;
  ArrowArray& a = arena.arrays.emplace_back();
  a.release = release_array;
  a.offset = in.below(3);
  a.length = length + static_cast<std::int64_t>(in.below(3)) - (in.below(4) == 0 ? 1 : 0);
  if (in.below(16) == 0) a.length = -1;
  a.null_count = static_cast<std::int64_t>(in.below(4)) - 1;
  const std::size_t slots = static_cast<std::size_t>(std::max<std::int64_t>(a.length, 0) +
                                                     std::max<std::int64_t>(a.offset, 0));
  std::size_t n_buffers = 2;
  if (f == "n") n_buffers = 0;
  if (f == "u" || f == "U" || f == "vu") n_buffers = 3;
  if (f == "+s") n_buffers = 1;
  if (in.below(8) == 0) n_buffers = in.below(5);
  auto& list = arena.buffer_lists.emplace_back(n_buffers, nullptr);
  const std::size_t data_size = in.below(32);
  for (std::size_t i = 0; i < n_buffers; ++i) {
    if (in.below(10) == 0) continue;  // a null buffer
    if (i == 0) {
      list[i] = buffer(arena, in, slots / 8 + 1);  // validity
    } else if (i == 1 && f == "u") {
      list[i] = offsets<std::int32_t>(arena, in, slots, data_size);
    } else if (i == 1 && f == "U") {
      list[i] = offsets<std::int64_t>(arena, in, slots, data_size);
    } else if (i == 1 && f == "vu") {
      // Views: 16 bytes each, short strings inline, long ones pointing at
      // buffer 2 within its size; the sizes buffer comes last.
      auto& views = arena.bytes.emplace_back(slots * 16 + 16, 0);
      for (std::size_t s = 0; s < slots; ++s) {
        const std::int32_t len = in.below(20);
        std::memcpy(views.data() + 16 * s, &len, 4);
        if (len <= 12) {
          in.fill(views.data() + 16 * s + 4, static_cast<std::size_t>(len));
        } else {
          const std::int32_t buf = in.below(2), off = in.below(8);
          std::memcpy(views.data() + 16 * s + 8, &buf, 4);
          std::memcpy(views.data() + 16 * s + 12, &off, 4);
        }
      }
      list[i] = views.data();
    } else if (f == "b") {
      list[i] = buffer(arena, in, slots / 8 + 1);
    } else {
      list[i] = buffer(
          arena, in, std::max<std::size_t>(data_size, slots * std::max<std::size_t>(width(f), 1)));
    }
  }
  if (f == "vu" && n_buffers >= 3 && list[n_buffers - 1] != nullptr) {
    auto& sizes = arena.bytes.emplace_back(8 * n_buffers, 0);
    for (std::size_t i = 0; i + 3 < n_buffers; ++i) {
      const std::int64_t size = static_cast<std::int64_t>(data_size) + 16;
      std::memcpy(sizes.data() + 8 * i, &size, 8);
    }
    list[n_buffers - 1] = sizes.data();
  }
  a.n_buffers = static_cast<std::int64_t>(n_buffers);
  a.buffers = n_buffers == 0 || in.below(20) == 0 ? nullptr : list.data();
  return &a;
}

ArrowSchema* make_schema(Arena& arena, Input& in, const char* format) {
  ArrowSchema& s = arena.schemas.emplace_back();
  s.release = release_schema;
  s.format = format;
  std::string& name = arena.strings.emplace_back(in.below(4), 'x');
  for (char& c : name) c = static_cast<char>(in.u8());
  s.name = in.below(8) == 0 ? nullptr : name.c_str();
  return &s;
}

/// A column: its schema and array, maybe dictionary-encoded.
std::pair<ArrowSchema*, ArrowArray*> make_column(Arena& arena, Input& in, std::int64_t length) {
  const char* format = kFormats[in.below(kFormatCount)];
  ArrowSchema* s = make_schema(arena, in, format);
  ArrowArray* a = make_array(arena, in, format, length);
  if (in.below(3) == 0) {
    const char* dict_format = kFormats[11 + in.below(3)];  // u, U or vu
    if (in.below(8) == 0) dict_format = kFormats[in.below(kFormatCount)];
    s->dictionary = in.below(12) == 0 ? nullptr : make_schema(arena, in, dict_format);
    a->dictionary = in.below(12) == 0 ? nullptr : make_array(arena, in, dict_format, in.below(6));
  }
  if (in.below(24) == 0) s = nullptr;
  if (in.below(24) == 0) a = nullptr;
  return {s, a};
}

/// A struct (record batch) of `ncol` columns.
std::pair<ArrowSchema*, ArrowArray*> make_batch(Arena& arena, Input& in, std::int64_t length,
                                                std::size_t ncol) {
  ArrowSchema* s = make_schema(arena, in, in.below(16) == 0 ? "+l" : "+s");
  ArrowArray* a = make_array(arena, in, "+s", length);
  auto& schemas = arena.schema_lists.emplace_back();
  auto& arrays = arena.array_lists.emplace_back();
  for (std::size_t i = 0; i < ncol; ++i) {
    auto [cs, ca] = make_column(arena, in, length);
    schemas.push_back(cs);
    arrays.push_back(ca);
  }
  s->n_children = a->n_children = static_cast<std::int64_t>(ncol);
  if (in.below(16) == 0) a->n_children += 1;
  s->children = ncol == 0 || in.below(24) == 0 ? nullptr : schemas.data();
  a->children = ncol == 0 || in.below(24) == 0 ? nullptr : arrays.data();
  return {s, a};
}

ImportedArray take(ArrowSchema* s, ArrowArray* a) {
  ImportedArray out;
  out.schema = trov_arrow::OwnedSchema::take(s);
  out.array = trov_arrow::OwnedArray::take(a);
  return out;
}

// A stream over prepared batches.
struct StreamState {
  ArrowSchema* schema;
  std::vector<ArrowArray*> batches;
  std::size_t next = 0;
  bool fail = false;
};

int stream_schema(ArrowArrayStream* st, ArrowSchema* out) {
  auto* state = static_cast<StreamState*>(st->private_data);
  *out = *state->schema;
  state->schema->release = nullptr;  // moved
  return 0;
}

int stream_next(ArrowArrayStream* st, ArrowArray* out) {
  auto* state = static_cast<StreamState*>(st->private_data);
  if (state->fail && state->next == 1) return 5;
  if (state->next >= state->batches.size()) {
    out->release = nullptr;
    return 0;
  }
  ArrowArray* b = state->batches[state->next++];
  *out = *b;
  b->release = nullptr;  // moved
  return 0;
}

const char* stream_error(ArrowArrayStream*) {
  return "the producer failed";
}
void stream_release(ArrowArrayStream* st) {
  st->release = nullptr;
}

Table import(Arena& arena, Input& in) {
  const std::int64_t nrow = in.below(17);
  const std::size_t ncol = in.below(5);
  switch (in.below(3)) {
    case 0: {
      auto [s, a] = make_batch(arena, in, nrow, ncol);
      return Table::from_struct(take(s, a));
    }
    case 1: {
      std::vector<ImportedArray> columns;
      for (std::size_t i = 0; i < ncol; ++i) {
        auto [s, a] = make_column(arena, in, nrow);
        if (s == nullptr || a == nullptr) continue;
        columns.push_back(take(s, a));
      }
      return Table::from_columns(std::move(columns));
    }
    default: {
      static thread_local StreamState state;
      state = StreamState{};
      auto [s, a] = make_batch(arena, in, nrow, ncol);
      state.schema = s;
      state.batches.push_back(a);
      // Later batches repeat the first (their buffers fit its schema); a
      // stream of several batches is joined into copies.
      const std::uint8_t more = in.below(3);
      for (std::uint8_t i = 0; i < more; ++i)
        state.batches.push_back(&arena.arrays.emplace_back(*a));
      state.fail = in.below(10) == 0;
      ArrowArrayStream st{stream_schema, stream_next, stream_error, stream_release, &state};
      return Table::from_stream(trov_arrow::OwnedStream::take(&st));
    }
  }
}

void train_and_predict(const Table& t, Input& in) {
  if (t.nrow == 0 || t.ncol() == 0 || t.nrow > 64) return;
  trov_arrow::Decision y;
  y.length = t.nrow;
  const bool classifier = in.below(2) == 0;
  if (classifier) {
    y.kind = trov_arrow::Decision::Kind::CategoricalU64;
    y.dictionary = {"a", "b"};
    for (std::uint64_t r = 0; r < t.nrow; ++r) y.codes.push_back(in.below(2));
  } else {
    for (std::uint64_t r = 0; r < t.nrow; ++r) y.values.push_back(in.below(9));
  }
  trov_arrow::FitParams p;
  p.trees = 2;
  p.tries = 1;
  p.importance = in.below(2) == 0;
  p.oob = in.below(2) == 0;
  p.seed = in.u8();
  p.threads = 1;
  auto model = trov_arrow::RandomForest::fit(t, y, p);
  model.predict(t, 1, in.below(2) == 0, 1);
  if (classifier) model.predict_votes(t, in.below(2) == 0, 2);
  trov_arrow::RandomForest::from_bytes(model.to_bytes());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  Arena arena;
  try {
    Table t = import(arena, in);
    train_and_predict(t, in);
  } catch (const trov_arrow::ArrowError&) {
  } catch (const trov_arrow::InvalidInput&) {
  } catch (const trov_arrow::TrovError&) {
  } catch (const qel::Panic&) {
  }
  return 0;
}
