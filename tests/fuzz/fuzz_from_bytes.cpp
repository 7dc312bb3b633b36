// libFuzzer target: load arbitrary bytes as a saved model and, when they
// load, use the model on a small table that fits its metadata. Any crash,
// hang, sanitizer report or unbounded allocation is a bug; fatal assertions
// (qel::Panic) and format errors (TrovError) are the expected failures.

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "engine/error.hpp"
#include "model/byte_format.hpp"
#include "model/random_forest.hpp"

namespace {

using trov_arrow::ArrayDType;
using trov_arrow::Column;
using trov_arrow::PhysicalKind;

// Each buffer below holds exactly this many rows, and every column built from them reports this
// length.
constexpr std::uint64_t kRows = 6;

// Buffers of every width, all rows filled with varied values.
struct Buffers {
  // Signed kinds read the same unsigned buffers as their unsigned twins (I8 and U8 share u8, for
  // example), so one set of bytes serves both at each width.
  std::vector<std::uint64_t> u64{0, 1, 2, 3, 7, 200};
  std::vector<double> f64{-1.5, 0.0, 2.5, 1e300, -0.0, 3.0};
  std::vector<float> f32{-1.5f, 0.0f, 2.5f, 1e30f, -0.0f, 3.0f};
  std::vector<std::uint8_t> u8{0, 1, 2, 3, 9, 255};
  std::vector<std::uint16_t> u16{0, 1, 2, 3, 9, 65535};
  std::vector<std::uint32_t> u32{0, 1, 2, 3, 9, 70000};
  // One byte is enough because a Bool column packs its six rows into single bits.
  std::vector<std::uint8_t> bits{0x2D};
};

// Builds a column that points into b without copying, so b must outlive the column. Categorical
// kinds copy the given levels, or use an empty dictionary when levels is null.
Column column_for(ArrayDType d, const Buffers& b, const std::vector<std::string>* levels) {
  Column c;
  c.length = kRows;
  switch (d) {
    case ArrayDType::Bool:
      c.kind = PhysicalKind::Bool;
      c.values = b.bits.data();
      break;
    case ArrayDType::F32:
      c.kind = PhysicalKind::F32;
      c.values = b.f32.data();
      break;
    case ArrayDType::F64:
      c.kind = PhysicalKind::F64;
      c.values = b.f64.data();
      break;
    case ArrayDType::I8:
      c.kind = PhysicalKind::I8;
      c.values = b.u8.data();
      break;
    case ArrayDType::I16:
      c.kind = PhysicalKind::I16;
      c.values = b.u16.data();
      break;
    case ArrayDType::I32:
      c.kind = PhysicalKind::I32;
      c.values = b.u32.data();
      break;
    case ArrayDType::I64:
      c.kind = PhysicalKind::I64;
      c.values = b.u64.data();
      break;
    case ArrayDType::U8:
      c.kind = PhysicalKind::U8;
      c.values = b.u8.data();
      break;
    case ArrayDType::U16:
      c.kind = PhysicalKind::U16;
      c.values = b.u16.data();
      break;
    case ArrayDType::U32:
      c.kind = PhysicalKind::U32;
      c.values = b.u32.data();
      break;
    case ArrayDType::U64:
      c.kind = PhysicalKind::U64;
      c.values = b.u64.data();
      break;
    case ArrayDType::Cat8:
    case ArrayDType::Cat16:
    case ArrayDType::Cat32:
    case ArrayDType::Cat64: {
      c.kind = PhysicalKind::Dictionary;
      c.dictionary_of_strings = true;
      c.dictionary = levels ? *levels : std::vector<std::string>{};
      // Relies on Cat8 to Cat64 being consecutive in the enum. For example, Cat32 gives w = 2,
      // which selects a U32 index over the u32 buffer. The index values are taken from the buffer
      // as they stand (up to 70000 for Cat32), whatever the number of levels.
      const int w = static_cast<int>(d) - static_cast<int>(ArrayDType::Cat8);
      const PhysicalKind kinds[] = {PhysicalKind::U8, PhysicalKind::U16, PhysicalKind::U32,
                                    PhysicalKind::U64};
      const void* values[] = {b.u8.data(), b.u16.data(), b.u32.data(), b.u64.data()};
      c.index_kind = kinds[w];
      c.values = values[w];
      break;
    }
  }
  return c;
}

// Only the three expected failure types are swallowed. Any other exception escapes to libFuzzer
// and is reported as a finding.
template <class F>
void attempt(F&& f) {
  try {
    f();
  } catch (const qel::Panic&) {
  } catch (const trov_arrow::TrovError&) {
  } catch (const trov_arrow::InvalidInput&) {
  }
}

/// The same bytes behind the partial-forest header: loaded, saved again and
/// merged on their own.
void try_as_part(const std::uint8_t* data, std::size_t size) {
  static constexpr char kMagic[] = "TROVPART";
  // Copies the eight magic characters without the string's terminating zero.
  std::vector<std::uint8_t> bytes(kMagic, kMagic + 8);
  bytes.insert(bytes.end(), data, data + size);
  // With its checksum, so that the decoder behind it is what is fuzzed.
  const std::uint64_t sum = trov_arrow::part_checksum(bytes);
  // Appends the checksum least significant byte first. Byte i is sum shifted right by 8*i,
  // truncated to eight bits.
  for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<std::uint8_t>(sum >> (8 * i)));
  try {
    const auto part = trov_arrow::RandomForest::from_part_bytes(bytes);
    // The result is discarded; only the save path is exercised.
    part.to_part_bytes();
    // Merging a single part still runs the whole merge path on the decoded forest.
    const auto merged = trov_arrow::RandomForest::merge({&part});
    merged.oob(1);
    // The share query is only made when the classification model reports that it keeps leaf
    // shares.
    if (std::holds_alternative<trov_arrow::Classification>(merged.model()) &&
        std::get<trov_arrow::Classification>(merged.model()).keeps_leaf_shares())
      merged.oob_shares();
  } catch (const trov_arrow::TrovError&) {
  } catch (const trov_arrow::InvalidInput&) {
  } catch (const qel::Panic&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try_as_part(data, size);
  std::optional<trov_arrow::RandomForest> model;
  try {
    model.emplace(trov_arrow::RandomForest::from_bytes(std::span<const std::uint8_t>(data, size)));
  } catch (const trov_arrow::TrovError&) {
    return 0;
  } catch (const qel::Panic&) {
    return 0;
  }
  const auto& meta = model->meta();
  // Inputs declaring more than 64 columns are dropped before any table is built.
  if (meta.col_dtypes.size() > 64) return 0;  // keep each input cheap
  // Static because every column points into these buffers, and they must stay valid for all later
  // inputs.
  static const Buffers buffers;
  trov_arrow::Table x;
  x.nrow = kRows;
  for (std::size_t i = 0; i < meta.col_dtypes.size(); ++i) {
    // Levels are used only when the list reaches column i and its entry is engaged; otherwise the
    // column gets an empty dictionary.
    const auto* levels = i < meta.categorical_features_unique_values.size() &&
                                 meta.categorical_features_unique_values[i]
                             ? &*meta.categorical_features_unique_values[i]
                             : nullptr;
    x.columns.push_back(column_for(meta.col_dtypes[i], buffers, levels));
    // A column without a stored name gets an empty one, so names stays the same length as columns.
    x.names.push_back(i < meta.col_names.size() ? meta.col_names[i] : std::string());
  }
  if (meta.learns_missing) {
    // The last two rows miss every value.
    static const auto missing = [] {
      // A single bit set is shared through the shared pointer by every column, marking rows 4 and
      // 5 of the six.
      auto bits = std::make_shared<trov_arrow::MissingBits>(kRows);
      bits->set(kRows - 2);
      bits->set(kRows - 1);
      return bits;
    }();
    for (Column& c : x.columns) {
      c.missing = missing;
      // Matches the two bits set above.
      c.null_count = 2;
    }
  }
  // Each call is wrapped on its own, so an expected failure in one still lets the remaining calls
  // run on the same model and table.
  attempt([&] { model->predict(x, 1, true, 2); });
  attempt([&] { model->predict(x, 1, false, 1); });
  attempt([&] { model->predict_votes(x, false, 2); });
  attempt([&] { model->oob(3); });
  attempt([&] { model->oob_votes(); });
  attempt([&] { model->importance(false); });
  attempt([&] { model->importance(true); });
  attempt([&] { model->apply(x, false, 2); });
  attempt([&] { model->predict_trees(x, false, 1); });
  attempt([&] { model->predict_shares(x, false, 2); });
  attempt([&] { model->oob_shares(); });
  // Covers both ends of the range and the median.
  static const std::vector<double> kQuantiles{0.0, 0.5, 1.0};
  attempt([&] { model->predict_quantiles(x, kQuantiles, false, 2); });
  attempt([&] { model->oob_quantiles(kQuantiles, 2); });
  attempt([&] { model->impurity_importance(); });
  attempt([&] { model->tree(0); });
  attempt([&] { model->contributions(x, false, 2); });
  // Calls contributions on the model returned by with_covers, not on the loaded one.
  attempt([&] { model->with_covers(x, false, 2).contributions(x, false, 1); });
  attempt([&] { model->to_bytes(); });
  // Always returns 0; libFuzzer learns of findings only through crashes or uncaught exceptions.
  return 0;
}
