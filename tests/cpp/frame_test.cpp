#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "engine/forest/forest.hpp"
#include "engine/forest/prediction.hpp"
#include "engine/forest/tree.hpp"
#include "model/classification/frame.hpp"
#include "model/regression/frame.hpp"
#include "tests/cpp/test_frame.hpp"

using qel::RfRng;
using qel::RowList;
using testing_frame::panic_message;
using trov_arrow::ArrayDType;
using trov_arrow::Column;
using trov_arrow::DfPivot;
using trov_arrow::MissingValues;
using trov_arrow::PhysicalKind;
using trov_arrow::Table;
namespace cls = trov_arrow::classification;
namespace reg = trov_arrow::regression;

namespace {

/// Builds in-memory columns without Arrow structs; keeps their buffers alive.
struct TableBuilder {
  Table table;
  template <class T>
  TableBuilder& add(PhysicalKind kind, std::vector<T> values, std::string name = "c") {
    auto buf = std::make_shared<std::vector<T>>(std::move(values));
    Column c;
    c.kind = kind;
    c.length = buf->size();
    c.values = buf->data();
    table.nrow = buf->size();
    table.columns.push_back(c);
    table.names.push_back(std::move(name));
    table.keep_alive.push_back(buf);
    return *this;
  }
  template <class T>
  TableBuilder& add_categorical(PhysicalKind index_kind, std::vector<T> codes,
                                std::uint64_t n_levels) {
    add(PhysicalKind::Dictionary, std::move(codes));
    Column& c = table.columns.back();
    c.index_kind = index_kind;
    c.dictionary_of_strings = true;
    c.dictionary = std::vector<std::string>(n_levels);
    for (std::uint64_t l = 0; l < n_levels; ++l) (*c.dictionary)[l] = std::to_string(l);
    return *this;
  }
  TableBuilder& add_bool(const std::vector<bool>& bits, std::uint64_t bit_offset = 0) {
    std::vector<std::uint8_t> bytes((bits.size() + bit_offset + 7) / 8, 0);
    for (std::size_t i = 0; i < bits.size(); ++i)
      if (bits[i])
        bytes[(i + bit_offset) / 8] |= static_cast<std::uint8_t>(1u << ((i + bit_offset) % 8));
    add(PhysicalKind::Bool, std::move(bytes));
    table.columns.back().length = bits.size();
    table.columns.back().bit_offset = bit_offset;
    table.nrow = bits.size();
    return *this;
  }
};

cls::DecisionSlice cls_slice(const std::vector<std::uint64_t>& classes, std::uint64_t n_classes) {
  cls::DecisionSlice s{classes, cls::Votes(n_classes), n_classes};
  for (auto c : classes) s.counts.add_vote(c);
  return s;
}

reg::DecisionSlice reg_slice(const std::vector<double>& ys) {
  reg::DecisionSlice s;
  for (double y : ys) {
    s.decisions.push_back(y);
    s.sum += y;
    s.sum_sq += y * y;
  }
  s.count = ys.size();
  return s;
}

}  // namespace

// ---- thresholds ---------------------------------------------------------------

template <class T>
struct MidpointCase {
  T a, b, expect;
};

TEST(Thresholds, IntegerMidpointsFloorWithoutOverflow) {
  using trov_arrow::impurity::integer_midpoint;
  EXPECT_EQ(integer_midpoint<std::int64_t>(-3, -2), -3);
  EXPECT_EQ(integer_midpoint<std::int64_t>(1, 4), 2);
  EXPECT_EQ(integer_midpoint<std::int8_t>(-128, 127), -1);
  EXPECT_EQ(integer_midpoint<std::int8_t>(126, 127), 126);
  EXPECT_EQ(integer_midpoint<std::uint8_t>(254, 255), 254);
  EXPECT_EQ(integer_midpoint<std::int16_t>(-32768, 32767), -1);
  EXPECT_EQ(integer_midpoint<std::uint16_t>(65534, 65535), 65534);
  EXPECT_EQ(integer_midpoint<std::int32_t>(INT32_MIN, INT32_MAX), -1);
  EXPECT_EQ(integer_midpoint<std::uint32_t>(UINT32_MAX - 1, UINT32_MAX), UINT32_MAX - 1);
  EXPECT_EQ(integer_midpoint<std::int64_t>(INT64_MIN, INT64_MAX), -1);
  EXPECT_EQ(integer_midpoint<std::int64_t>(INT64_MAX - 1, INT64_MAX), INT64_MAX - 1);
  EXPECT_EQ(integer_midpoint<std::uint64_t>(0, UINT64_MAX), UINT64_MAX / 2);
  EXPECT_EQ(integer_midpoint<std::uint64_t>(UINT64_MAX - 1, UINT64_MAX), UINT64_MAX - 1);
  EXPECT_EQ(integer_midpoint<std::int64_t>(INT64_MIN, INT64_MIN + 1), INT64_MIN);
}

TEST(Thresholds, FloatMidpoints) {
  using trov_arrow::impurity::float_threshold;
  EXPECT_EQ(float_threshold(1.0, 2.0), 1.5);
  // F32: the sum formed in single precision, then widened and halved.
  EXPECT_EQ(float_threshold(0.1f, 0.2f), static_cast<double>(0.1f + 0.2f) * 0.5);
  EXPECT_NE(float_threshold(0.1f, 0.2f),
            (static_cast<double>(0.1f) + static_cast<double>(0.2f)) * 0.5);
  // A midpoint outside [a, b) falls back to the smaller neighbour.
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(float_threshold(1.0, inf), 1.0);
  const double below_one = std::nextafter(1.0, 0.0);
  EXPECT_EQ(float_threshold(below_one, 1.0), below_one);
  const float big = std::numeric_limits<float>::max();
  EXPECT_EQ(float_threshold(big / 2 * 1.5f, big), static_cast<double>(big / 2 * 1.5f));
  EXPECT_EQ(float_threshold(-std::numeric_limits<double>::max(), -1e300),
            -std::numeric_limits<double>::max());
}

// ---- classification scans -----------------------------------------------------

TEST(ClassificationScan, IntegerSplitsBetweenDistinctValues) {
  const std::vector<std::int32_t> values{1, 4, 1, 4};
  auto s = cls_slice({0, 1, 0, 1}, 2);
  auto c = cls::Scans::integer(values.data(), s, RowList::new_all(4));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->pivot, DfPivot::signed_(2));
  EXPECT_EQ(c->score, 1.0);
  const std::vector<std::uint64_t> uvals{7, 7, 7};
  EXPECT_FALSE(cls::Scans::integer(uvals.data(), cls_slice({0, 1, 0}, 2), RowList::new_all(3)));
  EXPECT_FALSE(cls::Scans::integer(uvals.data(), cls_slice({0}, 2), RowList{0}));
  const std::vector<std::uint8_t> u8{200, 100};
  auto cu = cls::Scans::integer(u8.data(), cls_slice({0, 1}, 2), RowList::new_all(2));
  EXPECT_EQ(cu->pivot, DfPivot::unsigned_(150));
}

TEST(ClassificationScan, EqualScoresKeepTheLowestThreshold) {
  // Values 1, 2, 3, 4 with classes 0, 1, 1, 0: cuts after 1 and after 3 score equally.
  const std::vector<std::int64_t> values{1, 2, 3, 4};
  auto c = cls::Scans::integer(values.data(), cls_slice({0, 1, 1, 0}, 2), RowList::new_all(4));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->pivot, DfPivot::signed_(1));
}

TEST(ClassificationScan, GiniScoreMatchesTheFormula) {
  const std::vector<double> values{1, 2, 3, 4, 5};
  auto c = cls::Scans::floating(values.data(), cls_slice({0, 0, 1, 1, 1}, 2), RowList::new_all(5));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->pivot, DfPivot::floating(2.5));
  EXPECT_DOUBLE_EQ(c->score, 1.0);
  auto d = cls::Scans::floating(values.data(), cls_slice({0, 1, 0, 1, 1}, 2), RowList::new_all(5));
  // Best cut: {1, 2, 3} vs {4, 5}.
  EXPECT_DOUBLE_EQ(d->score, (2.0 / 5) * (2.0 / 3) + (1.0 / 5) * (1.0 / 3) + (2.0 / 5) * (2.0 / 2));
}

// The scan's criterion looks its shares up in a table; its scores must be
// gini_score's to the bit, at every boundary, for any number of classes.
TEST(ClassificationScan, CriterionScoresAreGiniScoresToTheBit) {
  for (const std::uint64_t classes : {2u, 3u, 10u}) {
    std::vector<std::uint64_t> labels;
    for (std::uint64_t i = 0; i < 997; ++i) labels.push_back((i * i * 31 + i / 7) % classes);
    const auto slice = cls_slice(labels, classes);
    cls::GiniCriterion criterion = cls::GiniSearch::criterion(slice, RowList::new_all(997));
    std::vector<std::uint64_t> a(classes, 0);
    for (std::uint64_t i = 0; i + 1 < labels.size(); ++i) {
      criterion.move_left(labels[i]);
      a[labels[i]] += 1;
      const double want = cls::gini_score(a.data(), slice.counts.counts, 997, i + 1);
      ASSERT_EQ(std::bit_cast<std::uint64_t>(criterion.score(i + 1)),
                std::bit_cast<std::uint64_t>(want))
          << classes << " classes, " << i + 1 << " rows first";
    }
  }
}

TEST(ClassificationScan, SignedZerosAreEqualAndNanFails) {
  const std::vector<double> zeros{-0.0, 0.0, -0.0};
  EXPECT_FALSE(cls::Scans::floating(zeros.data(), cls_slice({0, 1, 0}, 2), RowList::new_all(3)));
  const std::vector<double> with_nan{1.0, std::nan(""), 2.0};
  EXPECT_EQ(panic_message([&] {
              cls::Scans::floating(with_nan.data(), cls_slice({0, 1, 0}, 2), RowList::new_all(3));
            }),
            "NaN feature value met in a split search; NaN is not supported in training data");
}

TEST(ClassificationScan, CategoricalMasks) {
  // Two levels: the only candidate is mask 2.
  const std::vector<std::uint8_t> two{0, 1, 0, 1};
  auto c2 = cls::Scans::categorical(two.data(), 2, cls_slice({0, 1, 0, 1}, 2), RowList::new_all(4));
  EXPECT_EQ(c2->pivot, DfPivot::categorical(2));
  // Three levels: masks 4, 5, 6; level 1 alone against 0 and 2 is mask 5.
  const std::vector<std::uint8_t> three{0, 1, 2, 0, 1, 2};
  auto c3 = cls::Scans::categorical(three.data(), 3, cls_slice({0, 1, 0, 0, 1, 0}, 2),
                                    RowList::new_all(6));
  EXPECT_EQ(c3->pivot, DfPivot::categorical(5));
  // All rows of one level: no split.
  const std::vector<std::uint8_t> one_level{1, 1, 1};
  EXPECT_FALSE(
      cls::Scans::categorical(one_level.data(), 3, cls_slice({0, 1, 0}, 2), RowList::new_all(3)));
  // A code at or beyond the number of levels is broken input.
  const std::vector<std::uint8_t> beyond{0, 3};
  EXPECT_EQ(panic_message([&] {
              cls::Scans::categorical(beyond.data(), 3, cls_slice({0, 1}, 2), RowList::new_all(2));
            }),
            "Categorical code 3 is not below the number of levels 3");
}

// A wide categorical column is ranked for training; a code beyond its levels
// must still fail the split search of every node that holds its row, and
// only those.
TEST(ClassificationScan, RankedCodesBeyondTheLevelsFailWhereTheyAreMet) {
  std::vector<std::uint8_t> codes;
  std::vector<std::uint64_t> classes;
  for (std::uint8_t i = 0; i < 12; ++i) {
    codes.push_back(i);
    classes.push_back(i % 2);
  }
  codes.push_back(12);  // row 12: beyond the 12 levels
  classes.push_back(0);
  TableBuilder tb;
  tb.add_categorical(PhysicalKind::U8, codes, 12);
  cls::DataFrame frame(tb.table, classes, 2);
  frame.rank_columns();
  RfRng rng = RfRng::from_seed(1, 1);
  const RowList all = RowList::new_all(13);
  EXPECT_EQ(panic_message([&] { frame.new_split(all, 0, frame.decision_slice(all), rng); }),
            "Categorical code 12 is not below the number of levels 12");
  const RowList good = RowList::new_all(12);
  EXPECT_TRUE(frame.new_split(good, 0, frame.decision_slice(good), rng));
}

TEST(ClassificationScan, TenLevelsBySubsetsElevenByThreshold) {
  std::vector<std::uint16_t> codes;
  std::vector<std::uint64_t> classes;
  for (std::uint16_t i = 0; i < 11; ++i) {
    codes.push_back(i);
    classes.push_back(i >= 9 ? 1 : 0);
  }
  RowList ten;
  for (std::uint64_t i = 0; i < 10; ++i) ten.push_back(i);
  auto c10 =
      cls::Scans::categorical(codes.data(), 10, cls_slice({0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 2), ten);
  EXPECT_EQ(c10->pivot.tag, DfPivot::Tag::Categorical);
  EXPECT_EQ(c10->pivot, DfPivot::categorical(512));
  auto c11 = cls::Scans::categorical(codes.data(), 11, cls_slice(classes, 2), RowList::new_all(11));
  EXPECT_EQ(c11->pivot, DfPivot::unsigned_(8));
}

TEST(ClassificationScan, BooleanSplits) {
  TableBuilder tb;
  tb.add_bool({true, false, true, false}, 3);
  const Column& col = tb.table.columns[0];
  const auto* bits = static_cast<const std::uint8_t*>(col.values);
  auto c =
      cls::Scans::boolean(bits, col.bit_offset, cls_slice({1, 0, 1, 0}, 2), RowList::new_all(4));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->pivot, DfPivot::boolean());
  EXPECT_EQ(c->score, 1.0);
  EXPECT_FALSE(cls::Scans::boolean(bits, col.bit_offset, cls_slice({1, 1}, 2), RowList{0, 2}));
}

// ---- regression scans ---------------------------------------------------------

TEST(RegressionScan, FourRowsSplitWhereTheSquaredErrorIsLeast) {
  const std::vector<std::int64_t> values{1, 2, 3, 4};
  auto c = reg::Scans::integer(values.data(), reg_slice({1, 2, 3, 10}), RowList::new_all(4));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->pivot, DfPivot::signed_(3));
  EXPECT_EQ(c->score, -2.0);
}

TEST(RegressionScan, CategoricalBooleanAndNonFiniteDecisions) {
  const std::vector<std::uint32_t> codes{0, 1, 2, 0, 1, 2};
  auto c =
      reg::Scans::categorical(codes.data(), 3, reg_slice({1, 5, 1, 1, 5, 1}), RowList::new_all(6));
  EXPECT_EQ(c->pivot, DfPivot::categorical(5));
  EXPECT_EQ(c->score, 0.0);
  TableBuilder tb;
  tb.add_bool({true, true, false});
  const auto* bits = static_cast<const std::uint8_t*>(tb.table.columns[0].values);
  auto b = reg::Scans::boolean(bits, 0, reg_slice({1, 3, 10}), RowList::new_all(3));
  EXPECT_EQ(b->score, -2.0);
  // NaN decisions: sorted scans find nothing, the boolean scan still answers.
  const double nan = std::nan("");
  const std::vector<double> values{1, 2, 3};
  EXPECT_FALSE(reg::Scans::floating(values.data(), reg_slice({nan, 1, 2}), RowList::new_all(3)));
  auto bn = reg::Scans::boolean(bits, 0, reg_slice({nan, 1, 2}), RowList::new_all(3));
  ASSERT_TRUE(bn);
  EXPECT_TRUE(std::isnan(bn->score));
}

// ---- frames, routing and growth -------------------------------------------------

TEST(Routing, EveryKindRoutesByItsPredicate) {
  TableBuilder tb;
  tb.add(PhysicalKind::F32, std::vector<float>{0.5f, 2.5f, std::nanf("")})
      .add(PhysicalKind::I8, std::vector<std::int8_t>{-5, 3, 0})
      .add(PhysicalKind::U64, std::vector<std::uint64_t>{1, UINT64_MAX, 7})
      .add_categorical(PhysicalKind::I8, std::vector<std::int8_t>{0, 1, 2}, 3)
      .add_categorical(PhysicalKind::U16, std::vector<std::uint16_t>{0, 11, 5}, 12)
      .add_bool({true, false, true}, 5);
  auto sides = [&](std::uint64_t feature, DfPivot p) {
    std::vector<bool> out;
    const RowList rows = RowList::new_all(3);
    trov_arrow::make_splitter(tb.table, feature, p, rows).route([&](bool s, std::uint64_t) {
      out.push_back(s);
    });
    return out;
  };
  EXPECT_EQ(sides(0, DfPivot::floating(1.0)), (std::vector<bool>{false, true, false}));
  EXPECT_EQ(sides(1, DfPivot::signed_(-1)), (std::vector<bool>{false, true, true}));
  EXPECT_EQ(sides(2, DfPivot::unsigned_(6)), (std::vector<bool>{false, true, true}));
  EXPECT_EQ(sides(3, DfPivot::categorical(5)), (std::vector<bool>{true, false, true}));
  EXPECT_EQ(sides(4, DfPivot::unsigned_(4)), (std::vector<bool>{false, true, true}));
  EXPECT_EQ(sides(5, DfPivot::boolean()), (std::vector<bool>{true, false, true}));
  EXPECT_EQ(panic_message([&] { sides(0, DfPivot::signed_(1)); }), "Unsupported array type!");
  EXPECT_EQ(panic_message([&] { sides(5, DfPivot::floating(1)); }), "Unsupported array type!");
  EXPECT_EQ(panic_message([&] { sides(6, DfPivot::boolean()); }),
            "index out of bounds: the len is 6 but the index is 6 (attribute of a split)");
}

// Prediction walks packed trees on 64-bit keys; every pivot must send every
// value, including -0.0, NaN, infinities and integer extremes, to the side
// the splitter sends it, and unpack to the pivot it was packed from.
TEST(Routing, KeysTestLikeTheSplitter) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<double> doubles{-inf, -1.5, -0.0, 0.0, 1e-300, -1e-300, 2.5, inf, nan, -nan};
  std::vector<float> floats;
  for (double d : doubles) floats.push_back(static_cast<float>(d));
  const std::vector<std::int64_t> ints{INT64_MIN, -1, 0, 1, INT64_MAX, 7, -7, 3, 3, 0};
  const std::vector<std::uint64_t> uints{0, 1, UINT64_MAX, 5, UINT64_MAX - 1, 2, 2, 9, 0, 1};
  TableBuilder tb;
  tb.add(PhysicalKind::F64, doubles)
      .add(PhysicalKind::F32, floats)
      .add(PhysicalKind::I64, ints)
      .add(PhysicalKind::U64, uints)
      .add(PhysicalKind::I8, std::vector<std::int8_t>{-128, -1, 0, 1, 127, 5, -5, 3, 3, 0})
      .add_categorical(PhysicalKind::U8, std::vector<std::uint8_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9},
                       10)
      .add_bool({true, false, true, true, false, false, true, false, true, false}, 3);
  const std::vector<double> thresholds{-0.0, 0.0,  -1.5, 1e-300, -1e-300, 2.5,
                                       inf,  -inf, nan,  -nan,   1e308};
  std::vector<std::pair<std::uint64_t, DfPivot>> cases;
  for (double t : thresholds) {
    cases.emplace_back(0, DfPivot::floating(t));
    cases.emplace_back(1, DfPivot::floating(t));
  }
  for (std::int64_t t :
       {INT64_MIN, std::int64_t{-1}, std::int64_t{0}, std::int64_t{3}, INT64_MAX}) {
    cases.emplace_back(2, DfPivot::signed_(t));
    cases.emplace_back(4, DfPivot::signed_(t));
  }
  for (std::uint64_t t : {std::uint64_t{0}, std::uint64_t{2}, UINT64_MAX - 1, UINT64_MAX}) {
    cases.emplace_back(3, DfPivot::unsigned_(t));
    cases.emplace_back(5, DfPivot::unsigned_(t));
  }
  for (std::uint64_t m : {std::uint64_t{0}, std::uint64_t{0x2A5}, UINT64_MAX})
    cases.emplace_back(5, DfPivot::categorical(m));
  cases.emplace_back(6, DfPivot::boolean());

  cls::DataFrame frame(tb.table, {}, 2);
  std::vector<std::uint64_t> keys(10 * frame.key_stride());
  frame.gather_keys(0, 10, keys.data());
  using TreeT = qel::Tree<DfPivot, std::uint64_t>;
  using Node = TreeT::Node;
  for (const auto& [feature, pivot] : cases) {
    const std::string label = std::to_string(feature) + " payload " + std::to_string(pivot.payload);
    EXPECT_EQ(DfPivot::unpack(pivot.packed_tag(), pivot.packed_payload()), pivot) << label;
    EXPECT_NE(frame.key_tags(feature) & (1u << pivot.packed_tag()), 0u) << label;
    const TreeT tree({Node{Node::Kind::Branch, 0, pivot, feature, 2},
                      Node{Node::Kind::Leaf, 1, {}, 0, 0}, Node{Node::Kind::Leaf, 0, {}, 0, 0}});
    EXPECT_EQ(tree.node(0).pivot, pivot) << label;
    std::vector<std::uint32_t> leaf_of(10);
    qel::walk_keys(tree.words(), keys.data(), frame.key_stride(), 10, leaf_of.data());
    const RowList rows = RowList::new_all(10);
    std::size_t k = 0;
    frame.splitter(feature, pivot, rows).route([&](bool side, std::uint64_t row) {
      EXPECT_EQ(leaf_of[k++] == TreeT::true_child(0), side) << label << " row " << row;
    });
  }
  // Pivots that do not fit a column's kind are refused.
  EXPECT_EQ(frame.key_tags(0), (1u << 1) | (1u << 5));  // float, and NaN thresholds
  EXPECT_EQ(frame.key_tags(2), 1u << 2);
  EXPECT_EQ(frame.key_tags(5), (1u << 3) | (1u << 4));
  EXPECT_EQ(frame.key_tags(6), 1u << 0);
  EXPECT_EQ(frame.key_tags(7), 0u);
}

/// Four columns of four kinds, each of which alone separates the classes.
void add_every_kind(TableBuilder& tb) {
  tb.add(PhysicalKind::F64, std::vector<double>{1, 2, 3, 4, 5, 6})
      .add(PhysicalKind::I16, std::vector<std::int16_t>{6, 5, 4, 3, 2, 1})
      .add_categorical(PhysicalKind::U8, std::vector<std::uint8_t>{0, 0, 0, 1, 2, 2}, 3)
      .add_bool({false, false, false, true, true, true});
}

/// (column, whether the frame ranked its columns first)
class EveryColumnKind : public testing::TestWithParam<std::tuple<std::uint64_t, bool>> {};

TEST_P(EveryColumnKind, AloneSplitsTheClassesPerfectly) {
  const auto [feature, ranked] = GetParam();
  TableBuilder tb;
  add_every_kind(tb);
  cls::DataFrame frame(tb.table, {0, 0, 0, 1, 1, 1}, 2);
  if (ranked) frame.rank_columns();
  RfRng rng = RfRng::from_seed(feature, 1);
  auto slice = frame.decision_slice(RowList::new_all(6));
  auto c = frame.new_split(RowList::new_all(6), feature, slice, rng);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->score, 1.0);
}

INSTANTIATE_TEST_SUITE_P(Frames, EveryColumnKind,
                         testing::Combine(testing::Values(0, 1, 2, 3), testing::Bool()));

/// Columns of every ordered kind, with ties, both zeros and infinities,
/// and a categorical column of 20 levels, which is ordered by its codes.
struct OrderedColumns {
  std::vector<double> f64;
  std::vector<float> f32;
  std::vector<std::int16_t> i16;
  std::vector<std::uint32_t> u32;
  std::vector<std::uint8_t> codes;

  OrderedColumns(std::size_t n, RfRng& rng) : f64(n), f32(n), i16(n), u32(n), codes(n) {
    const double inf = std::numeric_limits<double>::infinity();
    for (std::size_t r = 0; r < n; ++r) {
      const std::uint64_t pick = rng.up_to(8);
      f64[r] = pick == 0   ? -0.0
               : pick == 1 ? 0.0
               : pick == 2 ? inf
                           : static_cast<double>(rng.up_to(300)) / 4 - 30;
      f32[r] = static_cast<float>(rng.up_to(50)) - 25.0f;
      i16[r] = static_cast<std::int16_t>(static_cast<std::int64_t>(rng.up_to(40000)) - 20000);
      u32[r] = static_cast<std::uint32_t>(rng.up_to(7));
      codes[r] = static_cast<std::uint8_t>(rng.up_to(20));
    }
  }

  TableBuilder& add_to(TableBuilder& tb) const {
    return tb.add(PhysicalKind::F64, f64)
        .add(PhysicalKind::F32, f32)
        .add(PhysicalKind::I16, i16)
        .add(PhysicalKind::U32, u32)
        .add_categorical(PhysicalKind::U8, codes, 20);
  }
};

/// The table of `ordered`'s columns, then a 4-level categorical and a
/// boolean column drawn from `data`, one row at a time.
TableBuilder with_narrow_and_bits(const OrderedColumns& ordered, RfRng& data) {
  const std::size_t n = ordered.f64.size();
  std::vector<std::uint8_t> narrow(n);
  std::vector<bool> bits(n);
  for (std::size_t r = 0; r < n; ++r) {
    narrow[r] = static_cast<std::uint8_t>(data.up_to(4));
    bits[r] = data.up_to(2) == 1;
  }
  TableBuilder tb;
  ordered.add_to(tb).add_categorical(PhysicalKind::U8, narrow, 4).add_bool(bits);
  return tb;
}

/// The growth limits of a random splitter, or of monotonic constraints on
/// the ordered and boolean columns of `with_narrow_and_bits`' tables.
trov_arrow::GrowthLimits limits_of(bool random, bool monotone) {
  trov_arrow::GrowthLimits limits;
  if (random) limits.splitter = trov_arrow::GrowthLimits::Splitter::Random;
  if (monotone) limits.monotonic = {1, -1, 1, -1, 0, 0, 1};
  return limits;
}

/// The decisions of both frames for `n` rows: three classes, and values
/// with ties.
struct Decisions {
  std::vector<std::uint64_t> classes;
  std::vector<double> values;

  Decisions(std::size_t n, std::uint64_t seed) : classes(n), values(n) {
    RfRng rng = RfRng::from_seed(seed, 1);
    for (std::size_t r = 0; r < n; ++r) {
      classes[r] = rng.up_to(3);
      values[r] = static_cast<double>(rng.up_to(1000)) / 8;
    }
  }
};

/// Growth routes a node's rows by ranks when its split was found on them;
/// the sides must be those the settled pivot gives by value, and the pivot
/// the one found without ranks. Columns of every ordered kind; node sizes
/// that reach every ordering method.
template <class MakeFrame>
void expect_rank_routing_matches_values(std::size_t n, MakeFrame make) {
  RfRng rng = RfRng::from_seed(11, 2);
  TableBuilder tb;
  OrderedColumns(n, rng).add_to(tb);
  auto plain = make(tb.table);
  auto ranked = make(tb.table);
  ranked.rank_columns();
  std::vector<RowList> nodes;
  for (const std::size_t size : {5, 40, 300, 2000, 6000, 70000}) {
    RowList rows(size);
    for (auto& r : rows) r = rng.up_to(n);
    nodes.push_back(std::move(rows));
  }
  // A node large enough for packed keys, with one row drawn more often
  // than a packed key can count.
  RowList skewed(70000, 7);
  for (std::size_t i = 0; i < 60000; ++i) skewed[i] = rng.up_to(n);
  nodes.push_back(std::move(skewed));
  for (RowList& rows : nodes) {
    std::sort(rows.begin(), rows.end());
    const std::size_t size = rows.size();
    auto slice = ranked.decision_slice(rows);
    for (std::uint64_t feature = 0; feature < tb.table.ncol(); ++feature) {
      const auto want = plain.new_split(rows, feature, slice, rng);
      const auto got = ranked.new_split(rows, feature, slice, rng);
      ASSERT_EQ(want.has_value(), got.has_value()) << feature << " " << size;
      if (!got) continue;
      EXPECT_TRUE(got->on_ranks) << feature;
      EXPECT_EQ(got->score, want->score) << feature << " " << size;
      const DfPivot pivot = ranked.settle(feature, *got);
      EXPECT_EQ(pivot, plain.settle(feature, *want)) << feature << " " << size;
      std::vector<bool> by_rank;
      std::vector<bool> by_value;
      ranked.growth_splitter(feature, *got, rows).route([&](bool s, std::uint64_t) {
        by_rank.push_back(s);
      });
      ranked.splitter(feature, pivot, rows).route([&](bool s, std::uint64_t) {
        by_value.push_back(s);
      });
      EXPECT_EQ(by_rank, by_value) << feature << " " << size;
    }
  }
}

TEST(Frames, GrowthRoutesByRanksAsThePivotRoutesByValues) {
  const Decisions d(3000, 12);
  expect_rank_routing_matches_values(
      3000, [&](const Table& t) { return cls::DataFrame(t, d.classes, 3); });
  expect_rank_routing_matches_values(3000,
                                     [&](const Table& t) { return reg::DataFrame(t, d.values); });
  // Large nodes on a column of many distinct values: classes are scanned
  // from keys packed with their labels and copies.
  const Decisions wide(60000, 14);
  expect_rank_routing_matches_values(
      60000, [&](const Table& t) { return cls::DataFrame(t, wide.classes, 3); });
}

/// A subtree small enough grows from a block of its own copy of the data,
/// possibly from a block of a wide block; the trees must be those grown
/// from the table for any sizes of blocks.
/// Ranked columns of every ordered kind; booleans and categorical columns
/// split by level subsets, which the block leaves to the table; with
/// `broken`, the wide categorical column holds a code beyond its levels,
/// which must fail where it is met with the same message either way.
/// With `random`, every split is drawn at random (extremely randomized
/// trees): blocks copy the values too, and the draws must be the same.
template <class MakeFrame>
void expect_local_growth_matches_table(MakeFrame make, bool broken, bool random = false,
                                       bool monotone = false) {
  constexpr std::size_t n = 3000;
  RfRng data = RfRng::from_seed(21, 1);
  OrderedColumns ordered(n, data);
  if (broken) ordered.codes[1234] = 20;
  const TableBuilder tb = with_narrow_and_bits(ordered, data);
  using Frame = decltype(make(tb.table));
  using TreeT = qel::Tree<DfPivot, typename Frame::LeafValue>;
  struct Grown {
    std::optional<TreeT> tree;
    std::string panic;
  };
  const auto grow = [&](std::size_t local_rows, std::size_t wide_rows, std::uint64_t i) {
    Frame frame = make(tb.table);
    frame.set_growth_limits(limits_of(random, monotone));
    frame.rank_columns();
    frame.set_local_rows_max(local_rows, wide_rows);
    RfRng rng = RfRng::from_seed(8, i + 1);
    auto [bag, oob] = RowList::new_bag_oob(n, rng);
    qel::AttributePool pool(frame.ncol());
    Grown out;
    out.panic = panic_message(
        [&] { out.tree.emplace(TreeT::new_rec(frame, bag, 3, pool, qel::kMaxDepth, rng)); });
    return out;
  };
  for (std::uint64_t i = 0; i < 4; ++i) {
    const Grown want = grow(0, 0, i);
    if (!broken) {
      ASSERT_TRUE(want.tree) << want.panic;
    }
    // (block, wide block) in rows; a wide block of 0 rows: none.
    const std::pair<std::size_t, std::size_t> sizes[] = {
        {2, 0}, {40, 0}, {700, 0}, {3000, 0}, {2, 40}, {40, 700}, {300, 1500}, {700, 3000}};
    for (const auto& [local_rows, wide_rows] : sizes) {
      const Grown got = grow(local_rows, wide_rows, i);
      EXPECT_EQ(got.panic, want.panic) << i << " " << local_rows << " " << wide_rows;
      ASSERT_EQ(got.tree.has_value(), want.tree.has_value());
      if (want.tree) {
        // (Constraints leave fewer splits admissible.)
        EXPECT_GT(want.tree->size(), monotone ? 40u : 100u);
        EXPECT_TRUE(*got.tree == *want.tree) << i << " " << local_rows << " " << wide_rows;
      }
    }
  }
}

TEST(Frames, SubtreesGrownFromBlocksEqualTreesGrownFromTheTable) {
  const Decisions d(3000, 13);
  for (const bool broken : {false, true}) {
    for (const bool random : {false, true}) {
      expect_local_growth_matches_table(
          [&](const Table& t) { return cls::DataFrame(t, d.classes, 3); }, broken, random);
      expect_local_growth_matches_table([&](const Table& t) { return reg::DataFrame(t, d.values); },
                                        broken, random);
    }
  }
}

TEST(Frames, ClassificationTreeOnMixedColumns) {
  TableBuilder tb;
  add_every_kind(tb);
  cls::DataFrame frame(tb.table, {0, 0, 0, 1, 1, 1}, 2);
  qel::RowListPool cache;
  qel::AttributePool pool(4);
  RfRng rng = RfRng::from_seed(1, 1);
  using TreeT = qel::Tree<DfPivot, std::uint64_t>;
  TreeT t = TreeT::new_rec(frame, RowList::new_all(6), 2, pool, 512, rng);
  std::vector<cls::Votes> votes(6, cls::Votes(2));
  t.cast_votes(frame, RowList::new_all(6), votes, cache);
  for (std::uint64_t r = 0; r < 6; ++r) EXPECT_EQ(votes[r].counts[r < 3 ? 0 : 1], 1u);
  // A decision code beyond the classes is broken input.
  cls::DataFrame broken(tb.table, {0, 5, 0, 1, 1, 1}, 2);
  EXPECT_EQ(panic_message([&] { broken.decision_slice(RowList::new_all(6)); }),
            "Decision code 5 is not below the number of classes 2");
}

TEST(Frames, RegressionLeafRuleAndMean) {
  TableBuilder tb;
  tb.add(PhysicalKind::F64, std::vector<double>{1, 2, 3, 4, 5});
  reg::DataFrame frame(tb.table, {1, 1, 1, 1, 1});
  RfRng rng = RfRng::from_seed(1, 1);
  EXPECT_FALSE(frame.splittable(frame.decision_slice(RowList{0, 1, 2, 3})));
  EXPECT_TRUE(frame.splittable(frame.decision_slice(RowList{0, 1, 2, 3, 4})));
  EXPECT_EQ(frame.leaf_value(frame.decision_slice(RowList{0, 1, 2, 3}), rng), 1.0);
  reg::DataFrame frame2(tb.table, {1, 2, 3, 4, 10});
  EXPECT_EQ(frame2.leaf_value(frame2.decision_slice(RowList{0, 1, 2, 4}), rng), 4.0);
}

// When the rounded midpoint leaves the gap between two neighbours, the
// smaller neighbour is the threshold: exactly the larger values go to the
// true side, and the node really splits.
TEST(Thresholds, MidpointOutsideTheGapStillSplitsTheNode) {
  const double inf = std::numeric_limits<double>::infinity();
  const double below_one = std::nextafter(1.0, 0.0);
  const float big = std::numeric_limits<float>::max();
  struct Case {
    const char* what;
    TableBuilder tb;
  };
  std::vector<Case> cases;
  cases.push_back({"infinite neighbour", {}});
  cases.back().tb.add(PhysicalKind::F64, std::vector<double>{1.0, inf, 1.0, inf});
  cases.push_back({"adjacent doubles", {}});
  cases.back().tb.add(PhysicalKind::F64, std::vector<double>{below_one, 1.0, below_one, 1.0});
  cases.push_back({"f32 sum overflows", {}});
  cases.back().tb.add(PhysicalKind::F32, std::vector<float>{big * 0.75f, big, big * 0.75f, big});
  for (auto& c : cases) {
    cls::DataFrame frame(c.tb.table, {0, 1, 0, 1}, 2);
    RfRng rng = RfRng::from_seed(1, 1);
    const RowList rows = RowList::new_all(4);
    auto slice = frame.decision_slice(rows);
    auto split = frame.new_split(rows, 0, slice, rng);
    ASSERT_TRUE(split) << c.what;
    std::vector<bool> sides;
    frame.splitter(0, split->pivot, rows).route([&](bool s, std::uint64_t) { sides.push_back(s); });
    EXPECT_EQ(sides, (std::vector<bool>{false, true, false, true})) << c.what;
  }
}

template <class T>
void expect_stable_sort(std::vector<T> values) {
  std::vector<std::uint64_t> labels(values.size());
  for (std::size_t i = 0; i < labels.size(); ++i) labels[i] = i;
  const auto& got =
      trov_arrow::impurity::sorted_pairs(values.data(), RowList::new_all(values.size()), labels);
  std::vector<std::pair<T, std::uint64_t>> want;
  for (std::size_t i = 0; i < values.size(); ++i) want.emplace_back(values[i], i);
  std::stable_sort(want.begin(), want.end(), [](auto& a, auto& b) { return a.first < b.first; });
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].label, want[i].second) << i;
  }
}

class StableSort : public ::testing::TestWithParam<std::size_t> {};

// Sizes on both sides of the insertion-sort and radix thresholds.
TEST_P(StableSort, EveryValueTypeKeepsTheOrderOfEqualValues) {
  const std::size_t n = GetParam();
  RfRng rng = RfRng::from_seed(17, 3);
  std::vector<double> d(n);
  std::vector<float> f(n);
  std::vector<std::int8_t> i8(n);
  std::vector<std::int64_t> i64(n);
  std::vector<std::uint16_t> u16(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto r = static_cast<std::int64_t>(rng.up_to(2001)) - 1000;
    d[i] = r % 7 == 0 ? (r % 2 ? -0.0 : 0.0) : static_cast<double>(r) / 8;
    f[i] = static_cast<float>(d[i]);
    i8[i] = static_cast<std::int8_t>(r % 100);
    i64[i] = r * 1000000007LL;
    u16[i] = static_cast<std::uint16_t>(rng.up_to(50));
  }
  d[0] = -std::numeric_limits<double>::infinity();
  d[n - 1] = std::numeric_limits<double>::infinity();
  expect_stable_sort(d);
  expect_stable_sort(f);
  expect_stable_sort(i8);
  expect_stable_sort(i64);
  expect_stable_sort(u16);
}

INSTANTIATE_TEST_SUITE_P(Sorting, StableSort, ::testing::Values(10, 300, 5000));

namespace {

/// The drawn rows and depth of every node of a grown tree, found by routing
/// the tree's bag through it node by node with the frame's own splitter,
/// apart from growth.
struct NodeShape {
  bool leaf;
  std::uint64_t depth;
  std::uint64_t rows;
};

template <class Frame, class TreeT>
void node_shapes(const Frame& frame, const TreeT& tree, std::uint64_t i, const RowList& rows,
                 std::uint64_t depth, std::vector<NodeShape>& out) {
  out.push_back({tree.leaf_at(i), depth, rows.size()});
  if (tree.leaf_at(i)) return;
  const auto n = tree.node(i);
  RowList t;
  RowList f;
  rows.split_into(frame.splitter(n.attribute, n.pivot, rows), t, f);
  node_shapes(frame, tree, TreeT::true_child(i), t, depth + 1, out);
  node_shapes(frame, tree, n.false_child, f, depth + 1, out);
}

/// Float, integer, wide categorical (code thresholds), narrow categorical
/// (level subsets, `narrow_levels` levels) and boolean columns of `n` rows
/// drawn from `data`.
TableBuilder every_kind_table(std::size_t n, RfRng& data, std::uint64_t narrow_levels) {
  OrderedColumns ordered(n, data);
  std::vector<std::uint8_t> narrow(n);
  std::vector<bool> bits(n);
  for (std::size_t r = 0; r < n; ++r) {
    narrow[r] = static_cast<std::uint8_t>(data.up_to(narrow_levels));
    bits[r] = data.up_to(2) == 1;
  }
  TableBuilder tb;
  ordered.add_to(tb).add_categorical(PhysicalKind::U8, narrow, narrow_levels).add_bool(bits);
  return tb;
}

struct LimitsCase {
  std::uint64_t max_depth;  // qel::kMaxDepth: none
  trov_arrow::GrowthLimits limits;
};

/// Trees grown under each case's limits on a float, an integer, a narrow
/// categorical (level subsets), a wide categorical (code thresholds) and a
/// boolean column: every leaf lies no deeper than the depth limit and holds
/// at least `min_leaf` drawn rows, every split node held at least
/// `min_split`; and the trees still split (the limits cut, not stop).
template <class MakeFrame>
void expect_limits_hold(MakeFrame make) {
  constexpr std::size_t n = 800;
  RfRng data = RfRng::from_seed(5, 1);
  const TableBuilder tb = every_kind_table(n, data, 5);
  const LimitsCase cases[] = {
      {3, {2, 1}}, {qel::kMaxDepth, {40, 1}}, {qel::kMaxDepth, {2, 9}}, {5, {12, 4}}, {1, {2, 1}}};
  for (const LimitsCase& c : cases) {
    auto frame = make(tb.table);
    frame.rank_columns();
    frame.set_growth_limits(c.limits);
    using TreeT = qel::Tree<DfPivot, typename decltype(frame)::LeafValue>;
    for (std::uint64_t i = 0; i < 3; ++i) {
      RfRng rng = RfRng::from_seed(9, i + 1);
      auto [bag, oob] = RowList::new_bag_oob(n, rng);
      qel::AttributePool pool(frame.ncol());
      const TreeT tree = TreeT::new_rec(frame, bag, frame.ncol(), pool, c.max_depth, rng);
      std::vector<NodeShape> shapes;
      node_shapes(frame, tree, 0, bag, 0, shapes);
      ASSERT_GT(shapes.size(), 1u) << "case depth " << c.max_depth;
      for (const NodeShape& s : shapes) {
        if (s.leaf) {
          EXPECT_LE(s.depth, c.max_depth);
          EXPECT_GE(s.rows, c.limits.min_leaf) << "depth " << s.depth;
        } else {
          EXPECT_GE(s.rows, c.limits.min_split) << "depth " << s.depth;
          EXPECT_LT(s.depth, c.max_depth);
        }
      }
    }
  }
}

}  // namespace

TEST(Frames, GrowthLimitsHoldOnEveryLeafAndSplit) {
  const Decisions d(800, 17);
  expect_limits_hold([&](const Table& t) { return cls::DataFrame(t, d.classes, 3); });
  expect_limits_hold([&](const Table& t) { return reg::DataFrame(t, d.values); });
}

namespace {

/// Every column kind of `every_kind_table` with values missing: a null in
/// about one row in `every` of each column (drawn column by column), and
/// NaN in more rows of the float column.
TableBuilder table_with_holes(std::size_t n, RfRng& data, std::uint64_t every) {
  OrderedColumns ordered(n, data);
  for (double& v : ordered.f64)
    if (data.up_to(every) == 0) v = std::numeric_limits<double>::quiet_NaN();
  TableBuilder tb = with_narrow_and_bits(ordered, data);
  for (Column& c : tb.table.columns) {
    auto missing = std::make_shared<trov_arrow::MissingBits>(c.length);
    std::uint64_t count = 0;
    for (std::uint64_t r = 0; r < c.length; ++r) {
      if (data.up_to(every) != 0) continue;
      missing->set(r);
      ++count;
    }
    c.missing = std::move(missing);
    c.null_count = count;
  }
  return tb;
}

/// Permutation importance walked on keys against the paired walk, tree by
/// tree: the same value bits for every feature, the same features, the same
/// baseline of every row. Float, integer, wide categorical (code
/// thresholds), narrow categorical (level subsets) and boolean columns,
/// features repeated along paths; a partial row list and the full one; all
/// rows in one block, and in blocks of 64 with their partners gathered and
/// every feature's moved rows counted by leaf;
/// tables of 7 and of 77 columns. With `holes`, a forest that learned
/// missing values, on a table missing some in every column (missing cells
/// are shuffled with the rest of their column).
template <class MakeFrame>
void expect_keyed_importance_equals_paired_walk(MakeFrame make, std::size_t extra_columns = 0,
                                                bool holes = false) {
  constexpr std::size_t n = 600;
  RfRng data = RfRng::from_seed(6, 1);
  TableBuilder tb = holes ? table_with_holes(n, data, 4) : every_kind_table(n, data, 6);
  for (std::size_t c = 0; c < extra_columns; ++c) {
    std::vector<double> values(n);
    for (double& v : values) v = static_cast<double>(data.up_to(100));
    tb.add(PhysicalKind::F64, values);
  }
  auto frame = make(tb.table, holes ? MissingValues::Learned : MissingValues::Refused);
  frame.rank_columns();
  using Frame = decltype(frame);
  using A = typename Frame::DaAggregator;
  const auto forest = qel::Forest<Frame>::new_parallel(
      frame, {.trees = 8, .tries = 3 + extra_columns / 4, .seed = 4});
  if (holes) {
    ASSERT_TRUE(forest.trees.items()[0].learns_missing());
  }
  ASSERT_TRUE(forest.walks_on_keys(frame));
  qel::RowListPool cache;
  qel::KeyedImportanceScratch scratch;
  std::uint64_t t = 0;
  for (const auto& tree : forest.trees.items()) {
    for (const std::uint64_t every : {3, 1}) {
      RowList rows;
      for (std::uint64_t r = 0; r < n; ++r)
        if ((r + t) % every == 0) rows.push_back(r);
      RfRng rng = RfRng::from_seed(11, t + 1);
      const RowList partner = rows.permute(rng);
      auto paired = qel::paired_walk_importance<Frame, A>(tree, frame, rows, partner, cache);
      for (const qel::KeyedImportanceBlocks blocks :
           {qel::KeyedImportanceBlocks{}, qel::KeyedImportanceBlocks{64, 0, 0}}) {
        auto keyed = qel::keyed_importance<Frame, A>(tree, frame, rows, partner, scratch, blocks);
        ASSERT_EQ(paired.values.size(), keyed.values.size()) << "tree " << t;
        EXPECT_GT(keyed.values.size(), 2u);
        for (std::size_t i = 0; i < keyed.values.size(); ++i) {
          EXPECT_EQ(paired.values[i].first, keyed.values[i].first);
          EXPECT_EQ(std::bit_cast<std::uint64_t>(paired.values[i].second),
                    std::bit_cast<std::uint64_t>(keyed.values[i].second))
              << "tree " << t << " feature " << keyed.values[i].first;
        }
        for (const std::uint64_t r : rows)
          EXPECT_EQ(paired.agg.baseline_of(r), keyed.agg.baseline_of(r));
      }
    }
    ++t;
  }
}

}  // namespace

TEST(Importance, WalkedOnKeysEqualsThePairedWalk) {
  const Decisions d(600, 23);
  expect_keyed_importance_equals_paired_walk(
      [&](const Table& t, MissingValues m) { return cls::DataFrame(t, d.classes, 3, m); });
  expect_keyed_importance_equals_paired_walk([&](const Table& t, MissingValues m) {
    return cls::FrameOf<cls::EntropyScore>(t, d.classes, 3, m);
  });
  expect_keyed_importance_equals_paired_walk(
      [&](const Table& t, MissingValues m) { return reg::DataFrame(t, d.values, {}, m); });
  // More than 64 columns: the features met along a path no longer fit a mask.
  expect_keyed_importance_equals_paired_walk(
      [&](const Table& t, MissingValues m) { return cls::DataFrame(t, d.classes, 3, m); }, 70);
  expect_keyed_importance_equals_paired_walk(
      [&](const Table& t, MissingValues m) { return reg::DataFrame(t, d.values, {}, m); }, 70);
}

namespace {

/// With missing values learned, subtrees grown from blocks (whose ranked
/// columns keep their missing rows' rank) equal trees grown from the table.
template <class MakeFrame>
void expect_local_growth_with_holes_matches_table(MakeFrame make, bool random = false,
                                                  bool monotone = false) {
  constexpr std::size_t n = 3000;
  RfRng data = RfRng::from_seed(31, 1);
  const TableBuilder tb = table_with_holes(n, data, 5);
  using Frame = decltype(make(tb.table, MissingValues::Learned));
  using TreeT = qel::Tree<DfPivot, typename Frame::LeafValue>;
  const auto grow = [&](std::size_t local_rows, std::size_t wide_rows, std::uint64_t i) {
    Frame frame = make(tb.table, MissingValues::Learned);
    frame.set_growth_limits(limits_of(random, monotone));
    frame.rank_columns();
    frame.set_local_rows_max(local_rows, wide_rows);
    RfRng rng = RfRng::from_seed(8, i + 1);
    auto [bag, oob] = RowList::new_bag_oob(n, rng);
    qel::AttributePool pool(frame.ncol());
    typename TreeT::Builder b;
    b.set_learns_missing(true);
    std::vector<std::uint64_t> spill;
    return TreeT::new_rec(b, frame, bag, 3, pool, qel::kMaxDepth, spill, rng);
  };
  for (std::uint64_t i = 0; i < 3; ++i) {
    const TreeT want = grow(0, 0, i);
    EXPECT_GT(want.size(), monotone ? 40u : 100u);
    EXPECT_TRUE(want.learns_missing());
    const std::pair<std::size_t, std::size_t> sizes[] = {{2, 0}, {40, 0}, {700, 40}, {300, 1500}};
    for (const auto& [local_rows, wide_rows] : sizes)
      EXPECT_TRUE(grow(local_rows, wide_rows, i) == want)
          << i << " " << local_rows << " " << wide_rows;
  }
}

/// A forest that learned missing values, on rows missing values where
/// training had none too: every tree's keyed walk reaches the leaf that
/// routing the rows node by node (by value and learned direction) reaches.
template <class MakeFrame>
void expect_keyed_walks_route_missing_values(MakeFrame make) {
  constexpr std::size_t n = 1500;
  RfRng data = RfRng::from_seed(32, 1);
  const TableBuilder tb = table_with_holes(n, data, 6);
  auto frame = make(tb.table, MissingValues::Learned);
  frame.rank_columns();
  using Frame = decltype(frame);
  const auto forest = qel::Forest<Frame>::new_parallel(frame, {.trees = 6, .tries = 3, .seed = 5});
  RfRng other = RfRng::from_seed(33, 1);
  const TableBuilder holes = table_with_holes(n, other, 3);
  auto x = make(holes.table, MissingValues::Learned);
  ASSERT_TRUE(forest.walks_on_keys(x));
  const std::uint64_t stride = x.key_stride();
  ASSERT_EQ(stride, holes.table.ncol());
  std::vector<std::uint64_t> keys(n * stride);
  x.gather_keys(0, n, keys.data());
  RowList all(n);
  for (std::uint64_t r = 0; r < n; ++r) all[r] = r;
  qel::RowListPool cache;
  for (const auto& tree : forest.trees.items()) {
    ASSERT_GT(tree.size(), 50u);
    std::vector<std::uint32_t> walked(n);
    qel::walk_keys(tree.words(), keys.data(), stride, n, walked.data(), tree.has_mixed_tests(),
                   tree.learns_missing());
    std::vector<std::uint64_t> routed(n);
    tree.route_to_leaf_positions(x, all, cache,
                                 [&](std::uint64_t row, std::uint64_t at) { routed[row] = at; });
    for (std::uint64_t r = 0; r < n; ++r) ASSERT_EQ(walked[r], routed[r]) << "row " << r;
    // Each branch's decoded pivot keeps its direction: a row whose value is
    // missing goes where it says.
    std::vector<std::uint64_t> lone(stride, DfPivot::kMissingKey);
    for (std::size_t i = 0; i < tree.word_count(); i += tree.width_at(i)) {
      if (tree.leaf_at(i)) continue;
      EXPECT_EQ(tree.goes_true(i, lone.data()), tree.node(i).pivot.missing_true);
    }
  }
  // Batch prediction, on two workers, of the rows with holes and of rows
  // without any (whose blocks skip the test for missing keys): the leaves
  // routing reaches.
  RfRng whole = RfRng::from_seed(34, 1);
  const TableBuilder no_holes = table_with_holes(n, whole, std::uint64_t{1} << 32);
  for (const Table* t : {&holes.table, &no_holes.table}) {
    auto batch = make(*t, MissingValues::Learned);
    ASSERT_TRUE(forest.walks_on_keys(batch));
    std::vector<std::vector<std::uint64_t>> walked(forest.trees.len(),
                                                   std::vector<std::uint64_t>(n));
    forest.leaves_into(batch, 2, [&](std::uint64_t row, std::size_t tree, std::uint64_t at) {
      walked[tree][row] = at;
    });
    for (std::size_t k = 0; k < forest.trees.len(); ++k) {
      std::vector<std::uint64_t> routed(n);
      forest.trees.items()[k].route_to_leaf_positions(
          batch, all, cache, [&](std::uint64_t row, std::uint64_t at) { routed[row] = at; });
      ASSERT_EQ(walked[k], routed) << "tree " << k;
    }
  }
}

}  // namespace

TEST(Missing, SubtreesGrownFromBlocksEqualTreesGrownFromTheTable) {
  const Decisions d(3000, 41);
  for (const bool random : {false, true}) {
    expect_local_growth_with_holes_matches_table(
        [&](const Table& t, MissingValues m) { return cls::DataFrame(t, d.classes, 3, m); },
        random);
    expect_local_growth_with_holes_matches_table(
        [&](const Table& t, MissingValues m) { return reg::DataFrame(t, d.values, {}, m); },
        random);
  }
}

/// Decisions that rise with the first column of `t` (a float column,
/// NaN and infinities taken as 50) and fall with its fourth (u32), with
/// noise: values, and two classes split at 10.
struct MonotoneDecisions {
  std::vector<double> values;
  std::vector<std::uint64_t> classes;

  explicit MonotoneDecisions(const Table& t) {
    const auto* f64 = static_cast<const double*>(t.columns[0].values);
    const auto* u32 = static_cast<const std::uint32_t*>(t.columns[3].values);
    RfRng noise = RfRng::from_seed(44, 1);
    for (std::uint64_t r = 0; r < t.nrow; ++r) {
      const double x = std::isfinite(f64[r]) ? f64[r] : 50.0;
      const double y = x - 3.0 * u32[r] + static_cast<double>(noise.up_to(200)) / 10;
      values.push_back(y);
      classes.push_back(y > 10.0 ? 1 : 0);
    }
  }
};

// Bounds passed down through blocks: the children of a constrained split
// are bounded by the values of their rows as the block numbers them.
TEST(Monotone, SubtreesGrownFromBlocksEqualTreesGrownFromTheTable) {
  for (const bool random : {false, true}) {
    expect_local_growth_matches_table(
        [&](const Table& t) { return cls::DataFrame(t, MonotoneDecisions(t).classes, 2); }, false,
        random, true);
    expect_local_growth_matches_table(
        [&](const Table& t) { return reg::DataFrame(t, MonotoneDecisions(t).values); }, false,
        random, true);
    expect_local_growth_with_holes_matches_table(
        [&](const Table& t, MissingValues m) {
          return cls::DataFrame(t, MonotoneDecisions(t).classes, 2, m);
        },
        random, true);
    expect_local_growth_with_holes_matches_table(
        [&](const Table& t, MissingValues m) {
          return reg::DataFrame(t, MonotoneDecisions(t).values, {}, m);
        },
        random, true);
  }
}

TEST(Missing, KeyedWalksReachTheLeavesRoutingByDirectionReaches) {
  const Decisions d(1500, 42);
  expect_keyed_walks_route_missing_values(
      [&](const Table& t, MissingValues m) { return cls::DataFrame(t, d.classes, 3, m); });
  expect_keyed_walks_route_missing_values(
      [&](const Table& t, MissingValues m) { return reg::DataFrame(t, d.values, {}, m); });
}

TEST(Missing, ImportanceWalkedOnKeysEqualsThePairedWalk) {
  const Decisions d(600, 43);
  expect_keyed_importance_equals_paired_walk(
      [&](const Table& t, MissingValues m) { return cls::DataFrame(t, d.classes, 3, m); }, 0, true);
  expect_keyed_importance_equals_paired_walk(
      [&](const Table& t, MissingValues m) { return reg::DataFrame(t, d.values, {}, m); }, 0, true);
}

namespace {

/// Fractional weights, one per row of a table of `n` rows.
std::vector<double> fractional_weights(std::size_t n, std::uint64_t seed) {
  RfRng rng = RfRng::from_seed(seed, 1);
  std::vector<double> w(n);
  for (double& x : w) x = 0.25 + static_cast<double>(rng.up_to(1000)) / 400;
  return w;
}

}  // namespace

TEST(Weighted, SubtreesGrownFromBlocksEqualTreesGrownFromTheTable) {
  const Decisions d(3000, 51);
  const std::vector<double> w = fractional_weights(3000, 52);
  for (const bool broken : {false, true}) {
    expect_local_growth_matches_table(
        [&](const Table& t) {
          return cls::FrameOf<cls::GiniScore, trov_arrow::WeighedRows>(t, d.classes, w, 3);
        },
        broken);
    expect_local_growth_matches_table(
        [&](const Table& t) {
          return cls::FrameOf<cls::EntropyScore, trov_arrow::WeighedRows>(t, d.classes, w, 3);
        },
        broken);
    expect_local_growth_matches_table(
        [&](const Table& t) { return reg::FrameOf<trov_arrow::WeighedRows>(t, d.values, w); },
        broken);
  }
  // With missing values, whose direction at a split that saw none goes by weight.
  expect_local_growth_with_holes_matches_table([&](const Table& t, MissingValues m) {
    return cls::FrameOf<cls::GiniScore, trov_arrow::WeighedRows>(t, d.classes, w, 3, m);
  });
  expect_local_growth_with_holes_matches_table([&](const Table& t, MissingValues m) {
    return reg::FrameOf<trov_arrow::WeighedRows>(t, d.values, w, {}, m);
  });
  // Random splits of weighed rows, scored without the counting shortcuts.
  expect_local_growth_with_holes_matches_table(
      [&](const Table& t, MissingValues m) {
        return reg::FrameOf<trov_arrow::WeighedRows>(t, d.values, w, {}, m);
      },
      true);
}

TEST(Weighted, WeightsMustBeOnePerRow) {
  const Decisions d(10, 53);
  TableBuilder tb;
  tb.add(PhysicalKind::F64, std::vector<double>(10, 1.0));
  EXPECT_EQ(panic_message([&] {
              reg::FrameOf<trov_arrow::WeighedRows>(tb.table, d.values, {1.0, 2.0});
            }),
            "assertion failed: a weight per row");
}
