#pragma once
// A thin layer over the Arrow C Data Interface: the three ABI structs, RAII
// owners that call every release callback exactly once, and exports of the
// few array kinds trov returns.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "model/errors.hpp"

#ifndef ARROW_C_DATA_INTERFACE
#define ARROW_C_DATA_INTERFACE

#define ARROW_FLAG_DICTIONARY_ORDERED 1
#define ARROW_FLAG_NULLABLE 2
#define ARROW_FLAG_MAP_KEYS_SORTED 4

extern "C" {
struct ArrowSchema {
  const char* format;
  const char* name;
  const char* metadata;
  int64_t flags;
  int64_t n_children;
  struct ArrowSchema** children;
  struct ArrowSchema* dictionary;
  void (*release)(struct ArrowSchema*);
  void* private_data;
};

struct ArrowArray {
  int64_t length;
  int64_t null_count;
  int64_t offset;
  int64_t n_buffers;
  int64_t n_children;
  const void** buffers;
  struct ArrowArray** children;
  struct ArrowArray* dictionary;
  void (*release)(struct ArrowArray*);
  void* private_data;
};
}
#endif

#ifndef ARROW_C_STREAM_INTERFACE
#define ARROW_C_STREAM_INTERFACE
extern "C" {
struct ArrowArrayStream {
  int (*get_schema)(struct ArrowArrayStream*, struct ArrowSchema* out);
  int (*get_next)(struct ArrowArrayStream*, struct ArrowArray* out);
  const char* (*get_last_error)(struct ArrowArrayStream*);
  void (*release)(struct ArrowArrayStream*);
  void* private_data;
};
}
#endif

namespace trov_arrow {

/// Owns a C struct moved out of its producer; calls `release` once.
template <class T>
class Owned {
 public:
  Owned() : p_(new T{}) {}
  /// Takes over `*src` (a move in the C Data Interface sense: the source is
  /// marked released so its producer will not release it again).
  static Owned take(T* src) {
    Owned o;
    *o.p_ = *src;
    src->release = nullptr;
    return o;
  }
  Owned(Owned&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Owned& operator=(Owned&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() { reset(); }

  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  bool released() const { return p_ == nullptr || p_->release == nullptr; }
  /// Moves the struct out to `dst` (which takes over the release duty).
  void move_to(T* dst) {
    *dst = *p_;
    p_->release = nullptr;
  }

 private:
  void reset() {
    if (p_ != nullptr) {
      if (p_->release != nullptr) p_->release(p_);
      delete p_;
      p_ = nullptr;
    }
  }
  T* p_;
};

using OwnedSchema = Owned<ArrowSchema>;
using OwnedArray = Owned<ArrowArray>;
using OwnedStream = Owned<ArrowArrayStream>;

/// An array with its field, both owned.
struct ImportedArray {
  OwnedSchema schema;
  OwnedArray array;
};

/// An array ready to hand to a consumer (pyarrow's `_import_from_c`).
struct ExportedArray {
  OwnedSchema schema;
  OwnedArray array;
};

/// A named table of exported columns; `name` travels as schema metadata.
struct ExportedTable {
  std::string name;
  std::vector<std::string> column_names;
  std::vector<ExportedArray> columns;
};

ExportedArray export_f64(std::vector<double> values);
ExportedArray export_u64(std::vector<std::uint64_t> values);
/// A boolean array (bit-packed, as Arrow keeps booleans).
ExportedArray export_bool(const std::vector<bool>& values);
ExportedArray export_large_utf8(const std::vector<std::string>& values);
/// Dictionary array: uint64 indices over utf8 values.
ExportedArray export_dictionary(std::vector<std::uint64_t> codes,
                                const std::vector<std::string>& dictionary);
/// A struct array (record batch) with the table name under kTableNameKey.
ExportedArray export_record_batch(ExportedTable table);
/// `values` (whose length is a multiple of `width`) as a fixed-size list
/// array of `width` values per row.
ExportedArray export_fixed_size_list(ExportedArray values, std::uint64_t width);

/// Bit `index` of an Arrow bit-packed buffer (booleans, validity bitmaps),
/// least significant bit first.
inline bool bit_at(const std::uint8_t* bits, std::uint64_t index) {
  return ((bits[index >> 3] >> (index & 7)) & 1) != 0;
}

/// Schema metadata key under which a table's name is stored.
inline constexpr const char* kTableNameKey = "table_name";

/// Encodes key/value pairs in the C Data Interface metadata layout.
std::string encode_metadata(const std::vector<std::pair<std::string, std::string>>& kv);
std::vector<std::pair<std::string, std::string>> decode_metadata(const char* metadata);

}  // namespace trov_arrow
