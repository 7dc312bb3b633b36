/*
 * Checks the byte codec (Writer, Reader) byte for byte, and the RandomForest save and load format
 * built on it. Small helpers turn spaced hex text into bytes, capture what a sequence of writes
 * produces, and turn thrown codec or model errors into values a test can compare. The tests cover
 * varint and zigzag integers, doubles, strings, options and sequences. They then cover whole saved
 * models: exact round trips, truncated, malformed or inconsistent bytes, forged counts, a very
 * deep walk, and rebuilding forests from walk records. The file ends with merge checks on
 * hand-made partial forests.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "model/byte_format.hpp"
#include "model/random_forest.hpp"
#include "tests/cpp/test_frame.hpp"

using testing_frame::panic_message;
using trov_arrow::CodecError;
using trov_arrow::CodecFailure;
using trov_arrow::Reader;
using trov_arrow::TrovError;
using trov_arrow::Writer;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Spaces are skipped, and every other position consumes two characters parsed as one base-16 byte,
// so tables must be written as digit pairs separated by single spaces.
Bytes hex(const std::string& s) {
  Bytes out;
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

// Runs f against a fresh Writer and returns what finish() yields, so a test compares exactly the
// bytes produced by one sequence of writes.
template <class F>
Bytes written(F&& f) {
  Writer w;
  f(w);
  return w.finish();
}

// Yields the CodecError carried by a CodecFailure thrown while f reads, or nullopt when f returns
// normally; any other exception type propagates to the test.
template <class F>
std::optional<CodecError> read_error(const Bytes& b, F&& f) {
  Reader r(b);
  try {
    f(r);
  } catch (const CodecFailure& e) {
    return e.error;
  }
  return std::nullopt;
}

// Complete saved models that the round-trip tests expect to_bytes to reproduce exactly; the
// load-failure tests patch single offsets in copies of them.
const char* kClassification29 =
    "00 01 00 01 02 01 61 01 62 01 03 03 02 00 01 02 00 00 02 00 01 00 01 01 78 01 02 01 00";
const char* kRegression42 =
    "01 03 01 00 01 00 00 00 00 00 00 04 40 00 00 00 00 00 00 00 08 40 00 00 00 00 00 00 00 F0 3F "
    "01 04 00 00 01 01 78 01 02 01 00";

// Shared by several tests whose bytes decode without a codec error but whose tree records do not
// close into complete trees.
constexpr const char* kNotWholeTrees =
    "Malformed model bytes: the tree records do not form whole trees (WalkAggregationFailure)";

// Folds the three outcomes into one string: the TrovError text, "panic: " plus the Panic message,
// or "<loaded>" on success. This lets a single comparison tell a refused load from a panic and
// from a load that succeeded; other exception types still propagate.
std::string load_error(const Bytes& b) {
  try {
    trov_arrow::RandomForest::from_bytes(b);
  } catch (const TrovError& e) {
    return e.what();
  } catch (const qel::Panic& p) {
    return "panic: " + p.message();
  }
  return "<loaded>";
}

}  // namespace

struct VarintCase {
  std::uint64_t value;
  const char* bytes;
};

class Varints : public ::testing::TestWithParam<VarintCase> {};

// Checks both directions, so a symmetric mistake in Writer and Reader would still fail against the
// fixed byte table.
TEST_P(Varints, WriteAndReadBack) {
  const auto& c = GetParam();
  EXPECT_EQ(written([&](Writer& w) { w.u64(c.value); }), hex(c.bytes));
  const Bytes b = hex(c.bytes);
  Reader r(b);
  EXPECT_EQ(r.u64(), c.value);
}

// The values step across 7-bit boundaries of an LEB128-style varint: seven bits per byte, lowest
// first, with the high bit marking that more bytes follow. For 300 = 0b100101100, the low seven
// bits 0x2C plus the continuation bit give 0xAC, and the remaining 2 gives 0x02. UINT64_MAX takes
// ten bytes, the last of which carries a single bit.
INSTANTIATE_TEST_SUITE_P(ByteExact, Varints,
                         ::testing::Values(VarintCase{0, "00"}, VarintCase{1, "01"},
                                           VarintCase{127, "7F"}, VarintCase{128, "80 01"},
                                           VarintCase{300, "AC 02"}, VarintCase{16384, "80 80 01"},
                                           VarintCase{4294967295ULL, "FF FF FF FF 0F"},
                                           VarintCase{1ULL << 63, "80 80 80 80 80 80 80 80 80 01"},
                                           VarintCase{UINT64_MAX, "FF FF FF FF FF FF FF FF FF 01"}),
                         [](const auto& info) {
                           // Names such as u300 come from the value, so a failing case is
                           // identified in the test output.
                           std::string name = "u";
                           name += std::to_string(info.param.value);
                           return name;
                         });

struct ZigzagCase {
  std::int64_t value;
  const char* bytes;
};

class Zigzags : public ::testing::TestWithParam<ZigzagCase> {};

// Same two-way check as for varints, through the signed i64 path.
TEST_P(Zigzags, WriteAndReadBack) {
  const auto& c = GetParam();
  EXPECT_EQ(written([&](Writer& w) { w.i64(c.value); }), hex(c.bytes));
  const Bytes b = hex(c.bytes);
  Reader r(b);
  EXPECT_EQ(r.i64(), c.value);
}

// Zigzag maps n >= 0 to 2n and n < 0 to -2n-1 before the varint step, so values of small magnitude
// stay short. For example, -1 becomes 1, 64 becomes 128 ("80 01"), -64 becomes 127 ("7F"), and
// INT64_MIN becomes UINT64_MAX.
INSTANTIATE_TEST_SUITE_P(ByteExact, Zigzags,
                         ::testing::Values(ZigzagCase{0, "00"}, ZigzagCase{-1, "01"},
                                           ZigzagCase{1, "02"}, ZigzagCase{-2, "03"},
                                           ZigzagCase{-64, "7F"}, ZigzagCase{64, "80 01"},
                                           ZigzagCase{INT64_MAX, "FE FF FF FF FF FF FF FF FF 01"},
                                           ZigzagCase{INT64_MIN, "FF FF FF FF FF FF FF FF FF 01"}),
                         [](const auto& info) {
                           const std::int64_t v = info.param.value;
                           std::string name = v < 0 ? "minus" : "plus";
                           // The magnitude is taken in unsigned arithmetic because negating
                           // INT64_MIN overflows int64; the name becomes minus9223372036854775808.
                           name += std::to_string(v < 0 ? 0 - static_cast<std::uint64_t>(v)
                                                        : static_cast<std::uint64_t>(v));
                           return name;
                         });

TEST(Codec, ReaderErrors) {
  // Ten bytes whose last byte carries bits beyond the 64th are refused. The next case is five
  // bytes worth 2^32 + 0x0FFFFFFF: variant() refuses it even though that value fits a u64.
  EXPECT_EQ(read_error(hex("FF FF FF FF FF FF FF FF FF 02"), [](Reader& r) { r.u64(); }),
            CodecError::BadVarint);
  EXPECT_EQ(read_error(hex("FF FF FF FF 10"), [](Reader& r) { r.variant(); }),
            CodecError::BadVarint);
  // A continuation byte at the end of the input is UnexpectedEnd. The next line shows that the
  // non-minimal "80 00" is still accepted as 0.
  EXPECT_EQ(read_error(hex("80"), [](Reader& r) { r.u64(); }), CodecError::UnexpectedEnd);
  EXPECT_EQ(read_error(hex("80 00"), [](Reader& r) { EXPECT_EQ(r.u64(), 0u); }), std::nullopt);
  // The string length prefix 5 promises more bytes than the 3 present. C3 must be followed by a
  // UTF-8 continuation byte, which 28 is not.
  EXPECT_EQ(read_error(hex("05 61 62 63"), [](Reader& r) { r.str(); }), CodecError::UnexpectedEnd);
  EXPECT_EQ(read_error(hex("02 C3 28"), [](Reader& r) { r.str(); }), CodecError::BadUtf8);
  // present() takes only 00 or 01, f64 needs eight bytes, and variant_below(5) accepts indexes 0
  // to 4.
  EXPECT_EQ(read_error(hex("02"), [](Reader& r) { r.present(); }), CodecError::BadOption);
  EXPECT_EQ(read_error(hex("00 00 00"), [](Reader& r) { r.f64(); }), CodecError::UnexpectedEnd);
  EXPECT_EQ(read_error(hex("05"), [](Reader& r) { r.variant_below(5); }), CodecError::BadVariant);
}

TEST(Codec, DoublesStringsOptionsSequences) {
  // Doubles are the eight little-endian IEEE-754 bytes: -0.0 keeps its sign bit in the last byte,
  // and a NaN with a payload comes back with the same bits.
  EXPECT_EQ(written([](Writer& w) { w.f64(1.0); }), hex("00 00 00 00 00 00 F0 3F"));
  EXPECT_EQ(written([](Writer& w) { w.f64(-0.0); }), hex("00 00 00 00 00 00 00 80"));
  EXPECT_EQ(written([](Writer& w) { w.f64(0.5); }), hex("00 00 00 00 00 00 E0 3F"));
  const double odd_nan = std::bit_cast<double>(0x7FF0000000000123ULL);
  const Bytes nan_bytes = written([&](Writer& w) { w.f64(odd_nan); });
  Reader nan_reader(nan_bytes);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(nan_reader.f64()), 0x7FF0000000000123ULL);
  // Strings and sequences carry a varint count first. An option is one 00 or 01 byte, and the
  // value follows only after 01.
  EXPECT_EQ(written([](Writer& w) { w.str("abc"); }), hex("03 61 62 63"));
  EXPECT_EQ(written([](Writer& w) { w.str(""); }), hex("00"));
  EXPECT_EQ(written([](Writer& w) { w.present(false); }), hex("00"));
  EXPECT_EQ(written([](Writer& w) {
              w.present(true);
              w.u64(5);
            }),
            hex("01 05"));
  EXPECT_EQ(written([](Writer& w) { w.u64(0); }), hex("00"));
  EXPECT_EQ(written([](Writer& w) {
              w.u64(2);
              w.u64(1);
              w.u64(300);
            }),
            hex("02 01 AC 02"));
}

TEST(SavedModel, ClassificationExampleRoundTrips) {
  trov_arrow::Classification m;
  m.decision_levels = {"a", "b"};
  m.meta = {{"x"}, {trov_arrow::ArrayDType::F64}, {std::nullopt}, 1, 3};
  m.forest.trees = qel::MaybeVec<trov_arrow::ClassificationForest::TreeT>::kept();
  using Node = trov_arrow::ClassificationForest::TreeT::Node;
  m.forest.trees.push(
      trov_arrow::ClassificationForest::TreeT({Node{Node::Kind::Leaf, 1, {}, 0, 0}}));
  using V = trov_arrow::classification::Votes;
  m.forest.oob_votes = std::vector<V>{V(std::vector<std::uint64_t>{0, 1}), V(2),
                                      V(std::vector<std::uint64_t>{0, 1})};
  // The saved bytes must equal the sample exactly, and saving the loaded model again must give the
  // same bytes, so load and save are inverses on this input.
  const Bytes bytes = trov_arrow::RandomForest(std::move(m)).to_bytes();
  EXPECT_EQ(bytes, hex(kClassification29));
  auto loaded = trov_arrow::RandomForest::from_bytes(bytes);
  EXPECT_EQ(loaded.to_bytes(), bytes);
  const auto& c = std::get<trov_arrow::Classification>(loaded.model());
  EXPECT_TRUE(c.forest.oob_votes);
  // Saved without importance (an empty list): loaded without it.
  EXPECT_FALSE(c.forest.importance);
  // Bytes after the model are refused.
  Bytes longer = bytes;
  // Appending three arbitrary bytes turns an accepted model into a refused one, and the count of
  // extra bytes appears in the message.
  longer.insert(longer.end(), {0xFF, 0x13, 0x00});
  EXPECT_EQ(load_error(longer), "Malformed model bytes: 3 bytes follow the end of the model");
}

TEST(SavedModel, RegressionExampleRoundTrips) {
  const Bytes bytes = hex(kRegression42);
  ASSERT_EQ(bytes.size(), 42u);
  auto loaded = trov_arrow::RandomForest::from_bytes(bytes);
  EXPECT_EQ(loaded.to_bytes(), bytes);
  const auto& r = std::get<trov_arrow::Regression>(loaded.model());
  // at(0) throws if the loaded forest holds no tree. The checks below traverse the tree through
  // the static true_child(index) and the stored false_child.
  const auto& t = r.forest.trees.items().at(0);
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t.node(0).pivot, trov_arrow::DfPivot::floating(2.5));
  EXPECT_EQ(t.node(t.true_child(0)).value, 3.0);
  EXPECT_EQ(t.node(t.node(0).false_child).value, 1.0);
}

TEST(SavedModel, ImportanceEntryBytes) {
  std::optional<qel::ImportanceMap> map = qel::ImportanceMap{{0, {1, 0.5, 0.0}}};
  trov_arrow::Regression m;
  m.forest.trees = qel::MaybeVec<trov_arrow::RegressionForest::TreeT>::kept();
  using Node = trov_arrow::RegressionForest::TreeT::Node;
  m.forest.trees.push(trov_arrow::RegressionForest::TreeT({Node{Node::Kind::Leaf, 1.0, {}, 0, 0}}));
  m.forest.importance = map;
  const Bytes bytes = trov_arrow::RandomForest(std::move(m)).to_bytes();
  // variant, walk (1 leaf: 01 00 + 8 bytes), ncol, nrow, oob count, then the importance sequence
  const Bytes importance(bytes.begin() + 1 + 1 + 1 + 8 + 3, bytes.end() - 3);
  EXPECT_EQ(importance, hex("01 00 01 00 00 00 00 00 00 00 00 00 00 00 00 00 E0 3F 00 00 00 00 00 "
                            "00 00 00"));
}

TEST(SavedModel, LoadFailures) {
  Bytes bad = hex(kClassification29);
  // Writers elsewhere in this file put variant 0 or 1 first, as the two samples do; 2 selects no
  // model kind and fails in decoding.
  bad[0] = 0x02;
  EXPECT_EQ(load_error(bad),
            "Codec error while converting model to/from bytes: Invalid variant index: "
            "Deserialization Error");
  const Bytes full = hex(kClassification29);
  // Ten bytes stop inside the model, so decoding runs out of input.
  const Bytes cut(full.begin(), full.begin() + 10);
  EXPECT_EQ(load_error(cut),
            "Codec error while converting model to/from bytes: Hit the end of buffer, expected "
            "more data");
  // Ten zero bytes decode without a codec error, so the refusal comes from the structural check
  // instead.
  EXPECT_EQ(load_error(Bytes(10, 0)), kNotWholeTrees);
  EXPECT_EQ(load_error(Bytes{}),
            "Codec error while converting model to/from bytes: Hit the end of buffer, expected "
            "more data");
  // A branch without children.
  EXPECT_EQ(load_error(hex("01 01 01 00 00 00 00 00 00 00 00 00")), kNotWholeTrees);
  // A pivot variant above 4, and a dtype tag above 14.
  EXPECT_NE(load_error(hex("01 01 01 00 05")).find("Deserialization Error"), std::string::npos);
  Bytes tag = hex(kRegression42);
  // Sets the byte at offset 39 of the regression sample to 15.
  tag[39] = 15;
  EXPECT_NE(load_error(tag).find("Deserialization Error"), std::string::npos);
}

// Bytes that decode but cannot be a saved model: trailing bytes, and counts
// that a trained model keeps in step.
TEST(SavedModel, WholeAndConsistentBytesOnly) {
  const Bytes model = hex(kRegression42);
  ASSERT_EQ(load_error(model), "<loaded>");
  // Returns a copy of the sample with erase bytes at offset at replaced by insert, so each case
  // differs from an accepted model in one place.
  auto with = [&](std::size_t at, std::size_t erase, const Bytes& insert) {
    Bytes b = model;
    b.erase(b.begin() + at, b.begin() + at + erase);
    b.insert(b.begin() + at, insert.begin(), insert.end());
    return b;
  };
  // One importance entry for column 3, padded with zeros to a full entry, while the model declares
  // a single column.
  Bytes importance_of_column_3 = {0x01, 0x03};
  importance_of_column_3.resize(2 + 24, 0);
  // After the 31 bytes of the walk: ncol, nrow, votes, importance, metadata.
  const struct {
    Bytes bytes;
    std::string error;
  } cases[] = {
      {with(model.size(), 0, {0x00}), "1 byte follows the end of the model"},
      {with(model.size(), 0, model), "42 bytes follow the end of the model"},
      {with(31, 1, {0x02}), "1 column names for 2 columns"},
      {with(38, 2, {0x02, 0x02, 0x02}), "2 column types for 1 columns"},
      {with(33, 1, hex("01 00 00 00 00 00 00 F0 3F 01")), "1 out-of-bag votes for 4 training rows"},
      {with(34, 1, importance_of_column_3), "importance of column 3 for 1 columns"},
  };
  // Each case must be refused with the shared prefix; decoding alone would accept all of them.
  for (const auto& c : cases) EXPECT_EQ(load_error(c.bytes), "Malformed model bytes: " + c.error);
}

TEST(SavedModel, ClassVotesCountEveryClass) {
  // Two classes, three rows; each out-of-bag vote must count both classes.
  ASSERT_EQ(load_error(hex(kClassification29)), "<loaded>");
  // The sample with the first vote changed to count one class while two decision levels are
  // declared.
  const Bytes short_vote =
      hex("00 01 00 01 02 01 61 01 62 01 03 03 01 00 02 00 00 02 00 01 00 01 "
          "01 78 01 02 01 00");
  EXPECT_EQ(load_error(short_vote),
            "Malformed model bytes: an out-of-bag vote counts 1 classes of 2");
  // No class at all: nothing a prediction could name.
  EXPECT_EQ(load_error(hex("00 01 00 01 00 01 03 00 00 01 01 78 01 02 01 00")),
            "Malformed model bytes: a classification model that names no class");
}

TEST(SavedModel, ForgedCountsDoNotAllocate) {
  // A walk declaring 2^60 records.
  Writer w;
  w.variant(1);
  w.u64(1ULL << 60);
  EXPECT_EQ(load_error(w.finish()),
            "Codec error while converting model to/from bytes: Hit the end of buffer, expected "
            "more data");
  Writer s;
  s.variant(0);
  s.u64(0);
  s.u64(UINT64_MAX);  // decision level count
  EXPECT_NE(load_error(s.finish()).find("end of buffer"), std::string::npos);
}

TEST(SavedModel, DeepHandMadeWalkFailsCleanly) {
  // Builds a walk of one million nested branch records followed by depth + 1 leaves, then complete
  // trailing fields, so only the shape of the walk is at issue. Loading must come back through
  // load_error as the whole-trees message.
  Writer w;
  const std::uint64_t depth = 1000000;
  w.variant(1);
  w.u64(2 * depth + 1);
  for (std::uint64_t i = 0; i < depth; ++i) {
    w.variant(1);
    w.u64(0);
    w.variant(0);  // Bool pivot
  }
  for (std::uint64_t i = 0; i <= depth; ++i) {
    w.variant(0);
    w.f64(1.0);
  }
  // The fields after the walk are written in full so that decoding can reach the end of the input.
  w.u64(1);
  w.u64(1);
  w.u64(0);
  w.u64(0);
  w.u64(1);
  w.str("x");
  w.u64(1);
  w.variant(0);
  w.u64(1);
  w.present(false);
  EXPECT_EQ(load_error(w.finish()), kNotWholeTrees);
}

TEST(SavedModel, UnsavedForestCannotBeSaved) {
  trov_arrow::Regression m;
  // counted(3) keeps only a tree count, so to_bytes has no trees to write and must throw; FAIL()
  // catches a call that returns instead.
  m.forest.trees = qel::MaybeVec<trov_arrow::RegressionForest::TreeT>::counted(3);
  try {
    trov_arrow::RandomForest(std::move(m)).to_bytes();
    FAIL();
  } catch (const TrovError& e) {
    EXPECT_STREQ(e.what(), "Cannot serialize model, when forest is not saved");
  }
}

TEST(Walk, RecordsAndRebuild) {
  using Forest = trov_arrow::ClassificationForest;
  using W = Forest::WalkT;
  // from_walk rebuilds trees from consecutive records. It returns a QelError inside the variant,
  // not an exception, for an empty walk and for a branch whose records run out. walk() must emit
  // the same records back.
  const trov_arrow::DfPivot p = trov_arrow::DfPivot::unsigned_(3);
  const std::vector<W> two_trees = {W{W::Branch{p, 3}}, W{W::Leaf{0}}, W{W::Leaf{1}},
                                    W{W::Branch{p, 3}}, W{W::Leaf{0}}, W{W::Leaf{1}}};
  auto rebuilt = Forest::from_walk(two_trees);
  ASSERT_TRUE(std::holds_alternative<Forest>(rebuilt));
  const auto& f = std::get<Forest>(rebuilt);
  EXPECT_EQ(f.trees.len(), 2u);
  EXPECT_EQ(f.walk(), two_trees);
  const std::vector<W> nested = {W{W::Branch{p, 1}}, W{W::Branch{p, 2}}, W{W::Leaf{0}},
                                 W{W::Leaf{1}}, W{W::Leaf{2}}};
  auto n = Forest::from_walk(nested);
  ASSERT_TRUE(std::holds_alternative<Forest>(n));
  EXPECT_EQ(std::get<Forest>(n).trees.len(), 1u);
  EXPECT_EQ(std::get<Forest>(n).walk(), nested);
  const std::vector<W> leaves = {W{W::Leaf{0}}, W{W::Leaf{1}}, W{W::Leaf{2}}};
  // A walk of leaves alone gives one single-leaf tree per record.
  EXPECT_EQ(std::get<Forest>(Forest::from_walk(leaves)).trees.len(), 3u);
  EXPECT_TRUE(std::holds_alternative<qel::QelError>(Forest::from_walk({})));
  EXPECT_TRUE(std::holds_alternative<qel::QelError>(
      Forest::from_walk({W{W::Branch{p, 1}}, W{W::Leaf{0}}})));
}

namespace {

/// A regression part of trees [begin, end) of a 2-tree forest over `nrow`
/// rows, with `contributions` per-tree contributions, its trees kept or
/// only counted: enough for merge to check, nothing it would fold.
trov_arrow::RandomForest forged_part(std::uint64_t begin, std::uint64_t end, std::uint64_t nrow,
                                     std::size_t contributions, bool kept) {
  using Forest = trov_arrow::RegressionForest;
  using Node = Forest::TreeT::Node;
  trov_arrow::Regression m;
  m.meta = {{"x"}, {trov_arrow::ArrayDType::F64}, {std::nullopt}, 1, nrow};
  // counted(end - begin) records only how many trees the part holds, without the trees themselves.
  m.forest.trees = kept ? qel::MaybeVec<Forest::TreeT>::kept()
                        : qel::MaybeVec<Forest::TreeT>::counted(end - begin);
  if (kept)
    for (std::uint64_t t = begin; t < end; ++t)
      m.forest.trees.push(Forest::TreeT({Node{Node::Kind::Leaf, 1.0, {}, 0, 0}}));
  // Only the number of contributions matters here; merge compares it to the tree count.
  m.forest.contributions.resize(contributions);
  return trov_arrow::RandomForest(std::move(m),
                                  trov_arrow::PartOf{begin, end, 2, 7, 0xF00D, false, false});
}

// Returns the InvalidInput text, or "<merged>" when merge accepts the parts; other exceptions
// propagate.
std::string merge_error(const std::vector<const trov_arrow::RandomForest*>& parts) {
  try {
    trov_arrow::RandomForest::merge(parts);
  } catch (const trov_arrow::InvalidInput& e) {
    return e.what();
  }
  return "<merged>";
}

}  // namespace

// Parts that agree on their call but not on what they hold: loaded bytes
// may claim anything.
TEST(Merge, ForgedPartsAreRefused) {
  // a and b are trees 0..1 and 1..2 of one 2-tree forest and merge without error. Each variant of
  // b breaks a single agreement with a, and the message names the part by its tree range.
  const auto a = forged_part(0, 1, 4, 1, true);
  const auto b = forged_part(1, 2, 4, 1, true);
  ASSERT_EQ(merge_error({&a, &b}), "<merged>");
  const auto no_contribution = forged_part(1, 2, 4, 0, true);
  EXPECT_EQ(merge_error({&a, &no_contribution}),
            "the partial forest of trees 1..2 holds 0 tree contributions and 1 trees");
  const auto other_rows = forged_part(1, 2, 5, 1, true);
  EXPECT_EQ(merge_error({&a, &other_rows}),
            "the partial forest of trees 1..2 was not trained on the 4 rows of part 0");
  const auto counted = forged_part(1, 2, 4, 1, false);
  EXPECT_EQ(merge_error({&a, &counted}),
            "the partial forest of trees 1..2 did not keep its trees, unlike the first part");
}
