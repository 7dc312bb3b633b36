#include "model/byte_format.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>

#include "model/random_forest.hpp"
#include "model/utf8.hpp"

namespace trov_arrow {

const char* to_string(CodecError e) {
  switch (e) {
    case CodecError::UnexpectedEnd:
      return "Hit the end of buffer, expected more data";
    case CodecError::BadVarint:
      return "Found a varint that didn't terminate. Is the usize too big for this platform?";
    case CodecError::BadUtf8:
      return "Tried to parse invalid utf-8";
    case CodecError::BadOption:
      return "Found an Option discriminant that wasn't 0 or 1";
    case CodecError::BadVariant:
      return "Invalid variant index: Deserialization Error";
  }
  return "";
}

void Writer::f64(double v) {
  const auto bits = std::bit_cast<std::uint64_t>(v);
  for (int i = 0; i < 8; ++i) out_.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}

std::uint64_t Reader::varint(int max_bytes, std::uint8_t last_byte_limit) {
  std::uint64_t result = 0;
  for (int i = 0; i < max_bytes; ++i) {
    need(1);
    const std::uint8_t b = in_[pos_++];
    if (i == max_bytes - 1 && b > last_byte_limit) throw CodecFailure(CodecError::BadVarint);
    result |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    if (b < 0x80) return result;
  }
  throw CodecFailure(CodecError::BadVarint);
}

// 64 bits take ten 7-bit groups, the last holding one bit; 32 bits take
// five, the last holding four.
std::uint64_t Reader::u64() {
  return varint(10, 0x01);
}

std::uint32_t Reader::variant() {
  return static_cast<std::uint32_t>(varint(5, 0x0F));
}

double Reader::f64() {
  need(8);
  std::uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) bits |= static_cast<std::uint64_t>(in_[pos_ + i]) << (8 * i);
  pos_ += 8;
  return std::bit_cast<double>(bits);
}

std::uint8_t Reader::byte() {
  need(1);
  return in_[pos_++];
}

std::string Reader::str() {
  const std::uint64_t n = u64();
  if (n > in_.size() - pos_) throw CodecFailure(CodecError::UnexpectedEnd);
  const std::uint8_t* p = in_.data() + pos_;
  if (!valid_utf8(p, n)) throw CodecFailure(CodecError::BadUtf8);
  pos_ += n;
  return std::string(reinterpret_cast<const char*>(p), n);
}

bool Reader::present() {
  const std::uint8_t b = byte();
  if (b > 1) throw CodecFailure(CodecError::BadOption);
  return b == 1;
}

std::uint64_t Reader::count() {
  return u64();
}

// ---- saved-model layout ---------------------------------------------------

namespace {

void write_pivot(Writer& w, const DfPivot& p) {
  w.variant(static_cast<std::uint32_t>(p.tag));
  switch (p.tag) {
    case DfPivot::Tag::Bool:
      break;
    case DfPivot::Tag::Float:
      w.f64(p.float_threshold());
      break;
    case DfPivot::Tag::Signed:
      w.i64(p.signed_threshold());
      break;
    case DfPivot::Tag::Unsigned:
    case DfPivot::Tag::Categorical:
      w.u64(p.payload);
      break;
  }
}

DfPivot read_pivot(Reader& r) {
  switch (r.variant_below(5)) {
    case 0:
      return DfPivot::boolean();
    case 1:
      return DfPivot::floating(r.f64());
    case 2:
      return DfPivot::signed_(r.i64());
    case 3:
      return DfPivot::unsigned_(r.u64());
    default:
      return DfPivot::categorical(r.u64());
  }
}

template <class Forest, class WriteLeaf>
void write_walk(Writer& w, const Forest& forest, WriteLeaf write_leaf) {
  if (!forest.trees.is_kept()) {
    w.u64(0);  // only counted: no records
    return;
  }
  const auto records = forest.walk();
  w.u64(records.size());
  for (const auto& rec : records) {
    if (const auto* leaf = std::get_if<0>(&rec.record)) {
      w.variant(0);
      write_leaf(leaf->value);
    } else {
      const auto& b = std::get<1>(rec.record);
      w.variant(1);
      w.u64(b.attribute);
      write_pivot(w, b.pivot);
    }
  }
}

template <class WalkT, class ReadLeaf>
WalkT read_record(Reader& r, ReadLeaf& read_leaf) {
  if (r.variant_below(2) == 0) return WalkT{typename WalkT::Leaf{read_leaf()}};
  const std::uint64_t attribute = r.u64();
  return WalkT{typename WalkT::Branch{read_pivot(r), attribute}};
}

/// The saved trees, rebuilt straight into their packed form as the records
/// are read; `whole` is false when the records do not form whole trees (an
/// error reported only after the rest of the model was read, as before).
template <class Forest>
struct ReadTrees {
  Forest forest;
  bool whole = true;
};

template <class Forest, class ReadLeaf>
ReadTrees<Forest> read_trees(Reader& r, ReadLeaf read_leaf) {
  using WalkT = typename Forest::WalkT;
  using TreeT = typename Forest::TreeT;
  const std::uint64_t n = r.count();
  // First pass: how many whole trees, so that the tree list is allocated once.
  const std::size_t start = r.position();
  std::uint64_t trees = 0;
  std::uint64_t pending = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    const WalkT rec = read_record<WalkT>(r, read_leaf);
    if (rec.record.index() == 1) {
      ++pending;
    } else if (pending == 0) {
      ++trees;
    } else {
      --pending;
    }
  }
  r.seek(start);
  ReadTrees<Forest> out;
  out.forest.trees = qel::MaybeVec<TreeT>::kept();
  out.forest.trees.items().reserve(trees);
  qel::TreeRebuilder<TreeT> rebuild;
  bool inside = false;  // records of an unfinished tree were pushed
  for (std::uint64_t i = 0; i < n; ++i) {
    const WalkT rec = read_record<WalkT>(r, read_leaf);
    if (!out.whole) continue;
    inside = true;
    switch (rebuild.push(rec)) {
      case qel::TreeRebuilder<TreeT>::Step::TooDeep:
        out.whole = false;
        break;
      case qel::TreeRebuilder<TreeT>::Step::TreeDone:
        out.forest.trees.push(rebuild.take());
        inside = false;
        break;
      case qel::TreeRebuilder<TreeT>::Step::More:
        break;
    }
  }
  if (n == 0 || inside) out.whole = false;
  return out;
}

void write_strings(Writer& w, const std::vector<std::string>& v) {
  w.u64(v.size());
  for (const auto& s : v) w.str(s);
}

std::vector<std::string> read_strings(Reader& r) {
  const std::uint64_t n = r.count();
  std::vector<std::string> out;
  out.reserve(r.reserve_hint(n, sizeof(std::string)));
  for (std::uint64_t i = 0; i < n; ++i) out.push_back(r.str());
  return out;
}

void write_importance(Writer& w, const std::optional<qel::ImportanceMap>& map) {
  if (!map) {
    w.u64(0);
    return;
  }
  // Sorted by attribute, so that saving is a pure function of the model.
  std::vector<std::pair<std::uint64_t, qel::ImportanceAggregator>> entries(map->begin(),
                                                                           map->end());
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  w.u64(entries.size());
  for (const auto& [attribute, agg] : entries) {
    w.u64(attribute);
    const auto raw = agg.into_raw();
    w.bytes(raw.data(), raw.size());
  }
}

qel::ImportanceMap read_importance(Reader& r) {
  const std::uint64_t n = r.count();
  qel::ImportanceMap map;
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint64_t attribute = r.u64();
    map[attribute] = qel::ImportanceAggregator::from_raw(r.fixed<24>());
  }
  return map;
}

void write_metadata(Writer& w, const Metadata& m) {
  write_strings(w, m.col_names);
  w.u64(m.col_dtypes.size());
  for (const ArrayDType d : m.col_dtypes) w.variant(static_cast<std::uint32_t>(d));
  w.u64(m.categorical_features_unique_values.size());
  for (const auto& levels : m.categorical_features_unique_values) {
    w.present(levels.has_value());
    if (levels) write_strings(w, *levels);
  }
}

void read_metadata(Reader& r, Metadata& m) {
  m.col_names = read_strings(r);
  const std::uint64_t nd = r.count();
  m.col_dtypes.reserve(r.reserve_hint(nd, 1));
  for (std::uint64_t i = 0; i < nd; ++i)
    m.col_dtypes.push_back(static_cast<ArrayDType>(r.variant_below(kArrayDTypeCount)));
  const std::uint64_t nc = r.count();
  m.categorical_features_unique_values.reserve(r.reserve_hint(nc, 32));
  for (std::uint64_t i = 0; i < nc; ++i) {
    if (r.present()) {
      m.categorical_features_unique_values.emplace_back(read_strings(r));
    } else {
      m.categorical_features_unique_values.emplace_back(std::nullopt);
    }
  }
}

void check_whole(bool whole) {
  if (!whole)
    throw TrovError::malformed(std::string("the tree records do not form whole trees (") +
                               qel::to_string(qel::QelError::WalkAggregationFailure) + ")");
}

/// The counts a trained model keeps in step, checked on loading: one name,
/// type and category entry per column, out-of-bag votes for every training
/// row (or none), a vote count per class, importance of existing columns.
template <class Model>
void check_counts(const Model& m, std::uint64_t n_votes, const qel::ImportanceMap& importance) {
  const Metadata& meta = m.meta;
  auto fail = [](const std::string& what) { throw TrovError::malformed(what); };
  const std::string columns = " for " + std::to_string(meta.ncol) + " columns";
  if (meta.col_names.size() != meta.ncol)
    fail(std::to_string(meta.col_names.size()) + " column names" + columns);
  if (meta.col_dtypes.size() != meta.ncol)
    fail(std::to_string(meta.col_dtypes.size()) + " column types" + columns);
  if (meta.categorical_features_unique_values.size() != meta.ncol)
    fail(std::to_string(meta.categorical_features_unique_values.size()) + " category lists" +
         columns);
  if (n_votes != 0 && n_votes != meta.nrow)
    fail(std::to_string(n_votes) + " out-of-bag votes for " + std::to_string(meta.nrow) +
         " training rows");
  for (const auto& [attribute, agg] : importance)
    if (attribute >= meta.ncol) fail("importance of column " + std::to_string(attribute) + columns);
}

}  // namespace

namespace {

/// The model's shape (columns, rows) and its OOB votes, one `write_vote` each.
template <class Model, class WriteVote>
void write_shape_and_votes(Writer& w, const Model& m, WriteVote write_vote) {
  w.u64(m.meta.ncol);
  w.u64(m.meta.nrow);
  const auto* votes = m.forest.oob_votes ? &*m.forest.oob_votes : nullptr;
  w.u64(votes ? votes->size() : 0);
  if (votes)
    for (const auto& v : *votes) write_vote(v);
}

/// The saved-model layout of `model`; a forest that only counted its trees
/// is written with no tree records.
void write_model(Writer& w, const std::variant<Classification, Regression>& model) {
  std::visit(
      [&](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, Classification>) {
          w.variant(0);
          write_walk(w, m.forest, [&](std::uint64_t v) { w.u64(v); });
          write_strings(w, m.decision_levels);
          write_shape_and_votes(w, m, [&](const auto& v) {
            w.u64(v.counts.size());
            for (const std::uint64_t c : v.counts) w.u64(c);
          });
        } else {
          w.variant(1);
          write_walk(w, m.forest, [&](double v) { w.f64(v); });
          write_shape_and_votes(w, m, [&](const auto& v) {
            w.f64(v.sum);
            w.u64(v.count);
          });
        }
        write_importance(w, m.forest.importance);
        write_metadata(w, m.meta);
      },
      model);
}

/// Reads the saved-model layout. With `counted_trees`, the model's trees were
/// only counted: no records are expected and the forest counts that many.
std::variant<Classification, Regression> read_model(
    Reader& r, std::optional<std::uint64_t> counted_trees = std::nullopt) {
  auto finish_trees = [&](auto& forest, auto& read) {
    using TreesT = std::decay_t<decltype(forest.trees)>;
    if (counted_trees) {
      forest.trees = TreesT::counted(*counted_trees);
    } else {
      check_whole(read.whole);
      forest = std::move(read.forest);
    }
  };
  // What follows the trees: the shape, the OOB votes (`read_vote` each),
  // importance and metadata.
  auto read_rest = [&](auto& m, auto& read, auto read_vote) {
    using Votes = std::decay_t<decltype(read_vote())>;
    m.meta.ncol = r.u64();
    m.meta.nrow = r.u64();
    const std::uint64_t nv = r.count();
    std::vector<Votes> votes;
    votes.reserve(r.reserve_hint(nv, sizeof(Votes)));
    for (std::uint64_t i = 0; i < nv; ++i) votes.push_back(read_vote());
    auto importance = read_importance(r);
    read_metadata(r, m.meta);
    finish_trees(m.forest, read);
    check_counts(m, nv, importance);
    // A model trained without these reports saves them empty: it loads
    // without them, and refuses them as the trained model does.
    if (!votes.empty()) m.forest.oob_votes = std::move(votes);
    if (!importance.empty()) m.forest.importance = std::move(importance);
  };
  if (r.variant_below(2) == 0) {
    Classification m;
    auto read = read_trees<ClassificationForest>(r, [&] { return r.u64(); });
    m.decision_levels = read_strings(r);
    read_rest(m, read, [&] {
      const std::uint64_t nc = r.count();
      if (nc != m.decision_levels.size())
        throw TrovError::malformed("an out-of-bag vote counts " + std::to_string(nc) +
                                   " classes of " + std::to_string(m.decision_levels.size()));
      std::vector<std::uint64_t> counts;
      counts.reserve(r.reserve_hint(nc, 8));
      for (std::uint64_t c = 0; c < nc; ++c) counts.push_back(r.u64());
      return classification::Votes(std::move(counts));
    });
    if (m.decision_levels.empty())
      throw TrovError::malformed("a classification model that names no class");
    return m;
  }
  Regression m;
  auto read = read_trees<RegressionForest>(r, [&] { return r.f64(); });
  read_rest(m, read, [&] {
    const double sum = r.f64();
    return regression::Votes{sum, r.u64()};
  });
  return m;
}

// ---- optional sections ------------------------------------------------------
//
// What a model holds beyond the saved-model layout follows it in optional
// sections: the 8 bytes "TROVSECT", then sections up to the end of the
// bytes, each a tag (varint), the length of its payload in bytes (varint)
// and the payload. A model that needs no section saves no marker, so its
// bytes are the layout alone. A tag appears at most once; a tag this
// version does not know is refused (a section changes what the model
// predicts, so it cannot be skipped).
//
// Tag 1, leaf values (regression forests trained with keep_leaf_values):
// the training targets (count = the model's rows, an f64 each); the number
// of trees (= the trees saved); per tree in order, its number of leaves (=
// the tree's leaves), per leaf in pre-order its entry count and per entry
// the row as a gap (varint: the first row itself, then the row minus the
// previous row minus 1) and the row's draws (varint, at least 1); then the
// tree's out-of-bag entries: their count and per entry the row as a gap and
// the number of the leaf it reaches (varint, below the tree's leaves).
//
// Tag 2, covers (forests trained with covers=True): the number of trees (=
// the trees saved); per tree in order, its number of nodes (= the tree's
// nodes) and each node's drawn rows in pre-order (varint, below 2^32, at
// least 1, a branch's the sum of its children's); then
// its impurity decreases: their count and per entry the feature (varint,
// ascending, below the model's columns) and the decrease (f64, finite).
//
// Tag 3, missing values (forests trained with missing="learn"): its
// presence says the forest takes missing values. The number of trees (= the
// trees saved, 0 for a forest that keeps none); per tree in order, its
// number of branches (= the tree's) and each branch's direction in
// pre-order, packed 8 to a byte, first branch in bit 0 (1: rows missing the
// branch's column go to its true side, 0: to its false side; unused bits 0).
// A branch whose threshold is NaN sends them to its false side, as every
// other row; a level subset does not hold level 63 (a missing value's key
// tests that bit); no threshold is the largest key (a missing value's: the
// largest 64-bit integer).
//
// Tag 4, leaf class shares (classification forests trained with
// leaf_class_shares=True): the number of classes (= the model's), the number
// of trees (= the trees saved); per tree in order, its number of leaves (=
// the tree's leaves) and per leaf in pre-order its shares, as the byte
// before the trees says: 0, as whole counts (a count per class, varint;
// the shares are each count over their sum, which is at least 1), 1, as
// one share per class (f64, from 0 to 1). Rows that count once save
// counts; weighed rows, shares. Then whether out-of-bag shares follow (1 byte, 1 exactly
// when the model holds out-of-bag votes): per training row, one sum per
// class (f64, finite, at least 0), then per training row its class
// (varint, below the classes). Last, the leaves of the out-of-bag rows
// of a partial forest's trees (a saved model has none): the number of
// trees (= the contributions the bytes carry) and per tree the count of
// its out-of-bag rows (= its out-of-bag verdicts) and per row in row order
// the number of the leaf it reaches (varint, below the tree's leaves).
//
// Tag 5, monotonic constraints (forests trained with monotonic_cst that
// constrains some column): the number of columns (= the model's), then per
// column its direction as a signed varint (zigzag: 0 free, 1 the value
// rises with the column, -1 it falls); at least one is not 0, and no
// categorical column has one. Only the trees say what the forest predicts;
// the section says what they were grown to keep.

constexpr std::array<std::uint8_t, 8> kSectionMarker = {'T', 'R', 'O', 'V', 'S', 'E', 'C', 'T'};
constexpr std::uint64_t kLeafValuesSection = 1;
constexpr std::uint64_t kCoversSection = 2;
constexpr std::uint64_t kMissingSection = 3;
constexpr std::uint64_t kLeafSharesSection = 4;
constexpr std::uint64_t kMonotonicSection = 5;

void write_monotonic(Writer& w, const Metadata& meta) {
  w.u64(meta.monotonic.size());
  for (const std::int8_t d : meta.monotonic) w.i64(d);
}

void read_monotonic(Reader& r, Metadata& meta) {
  auto fail = [](const std::string& what) { throw TrovError::malformed(what); };
  if (r.count() != meta.ncol) fail("the monotonic constraints are not one per column");
  std::vector<std::int8_t> out(meta.ncol, 0);
  bool any = false;
  for (std::uint64_t f = 0; f < meta.ncol; ++f) {
    const std::int64_t d = r.i64();
    if (d < -1 || d > 1) fail("a monotonic constraint is not -1, 0 or 1");
    if (d != 0 && f < meta.col_dtypes.size() && meta.col_dtypes[f] >= ArrayDType::Cat8)
      fail("a monotonic constraint is on a categorical column");
    out[f] = static_cast<std::int8_t>(d);
    any |= d != 0;
  }
  if (!any) fail("the monotonic constraints section constrains no column");
  meta.monotonic = std::move(out);
}

/// The whole counts behind every leaf's shares, when each share is a count
/// over the leaf's draws (what loading them gives back, bit for bit).
std::optional<std::vector<std::vector<std::uint32_t>>> share_counts(
    const std::vector<qel::LeafShares>& all) {
  std::vector<std::vector<std::uint32_t>> out;
  for (const qel::LeafShares& s : all) {
    if (s.draws.size() != s.leaves()) return std::nullopt;
    std::vector<std::uint32_t>& counts = out.emplace_back(s.values.size(), 0);
    for (std::uint64_t k = 0; k < s.leaves(); ++k) {
      const double n = s.draws[k];
      std::uint64_t sum = 0;
      for (std::uint64_t c = 0; c < s.width; ++c) {
        const double x = s.values[k * s.width + c];
        const double count = std::nearbyint(x * n);
        if (!(count >= 0.0 && count <= n) || count / n != x) return std::nullopt;
        counts[k * s.width + c] = static_cast<std::uint32_t>(count);
        sum += static_cast<std::uint64_t>(count);
      }
      if (sum != s.draws[k]) return std::nullopt;
    }
  }
  return out;
}

void write_leaf_shares(Writer& w, const Classification& m) {
  const auto& forest = m.forest;
  w.u64(m.decision_levels.size());
  const auto counts = share_counts(forest.leaf_shares);
  w.byte(counts ? 0 : 1);
  w.u64(forest.leaf_shares.size());
  for (std::size_t t = 0; t < forest.leaf_shares.size(); ++t) {
    const qel::LeafShares& s = forest.leaf_shares[t];
    w.u64(s.leaves());
    if (counts) {
      for (const std::uint32_t c : (*counts)[t]) w.u64(c);
    } else {
      for (const double x : s.values) w.f64(x);
    }
  }
  w.present(forest.oob_shares.has_value());
  if (forest.oob_shares) {
    for (const double x : *forest.oob_shares) w.f64(x);
    for (const std::uint32_t c : m.training_classes) w.u64(c);
  }
  w.u64(forest.contributions.size());
  for (const auto& c : forest.contributions) {
    w.u64(c.oob_leaves.size());
    for (const std::uint32_t leaf : c.oob_leaves) w.u64(leaf);
  }
}

void read_leaf_shares(Reader& r, Classification& m) {
  auto fail = [](const std::string& what) { throw TrovError::malformed(what); };
  auto& forest = m.forest;
  const std::uint64_t width = m.decision_levels.size();
  if (r.u64() != width) fail("the leaf class shares are not one per class");
  const std::uint8_t how = r.byte();
  if (how > 1) throw CodecFailure(CodecError::BadOption);
  const bool as_counts = how == 0;
  if (!forest.trees.is_kept() || forest.trees.len() == 0)
    fail("leaf class shares of a forest that did not keep its trees");
  const auto& trees = forest.trees.items();
  if (r.count() != trees.size()) fail("the leaf class shares are not one entry per tree");
  std::vector<std::uint64_t> leaves;
  forest.leaf_shares.reserve(trees.size());
  for (const auto& tree : trees) {
    const std::uint64_t n = ClassificationForest::TreeT::LeafNumbering(tree).leaves();
    if (r.count() != n) fail("the class shares of a tree are not one entry per leaf");
    leaves.push_back(n);
    qel::LeafShares& s = forest.leaf_shares.emplace_back();
    s.width = width;
    s.values.reserve(r.reserve_hint(n * width, 8));
    if (!as_counts) {
      for (std::uint64_t k = 0; k < n * width; ++k) {
        const double x = r.f64();
        if (!(x >= 0.0 && x <= 1.0)) fail("a leaf's class share is not between 0 and 1");
        s.values.push_back(x);
      }
      continue;
    }
    s.draws.reserve(r.reserve_hint(n, 4));
    for (std::uint64_t k = 0; k < n; ++k) {
      const std::size_t first = s.values.size();
      std::uint64_t sum = 0;
      for (std::uint64_t c = 0; c < width; ++c) {
        const std::uint64_t count = r.u64();
        if (count > std::numeric_limits<std::uint32_t>::max() - sum)
          fail("a leaf's class counts add up to more than 2^32 - 1");
        sum += count;
        s.values.push_back(static_cast<double>(count));
      }
      if (sum == 0) fail("a leaf's class counts add up to 0");
      for (std::size_t c = first; c < s.values.size(); ++c) s.values[c] /= static_cast<double>(sum);
      s.draws.push_back(static_cast<std::uint32_t>(sum));
    }
  }
  const bool oob = r.present();
  if (oob != forest.oob_votes.has_value())
    fail(oob ? "out-of-bag class shares of a forest without out-of-bag votes"
             : "a forest with out-of-bag votes lacks their class shares");
  if (oob) {
    const std::uint64_t n = forest.oob_votes->size() * width;
    std::vector<double> sums;
    sums.reserve(r.reserve_hint(n, 8));
    for (std::uint64_t k = 0; k < n; ++k) {
      const double x = r.f64();
      if (!(std::isfinite(x) && x >= 0.0))
        fail("an out-of-bag class share sum is not finite and >= 0");
      sums.push_back(x);
    }
    forest.oob_shares = std::move(sums);
    const std::uint64_t rows = forest.oob_votes->size();
    m.training_classes.reserve(r.reserve_hint(rows, 1));
    for (std::uint64_t k = 0; k < rows; ++k) {
      const std::uint64_t c = r.u64();
      if (c >= width) fail("a training row's class is not one of the model's classes");
      m.training_classes.push_back(static_cast<std::uint32_t>(c));
    }
  }
  if (r.count() != forest.contributions.size())
    fail("the out-of-bag leaves are not one entry per tree contribution");
  for (std::size_t t = 0; t < forest.contributions.size(); ++t) {
    auto& c = forest.contributions[t];
    const std::uint64_t n = r.count();
    if (n != c.oob.size() || t >= leaves.size())
      fail("a tree's out-of-bag leaves are not one per out-of-bag verdict");
    c.oob_leaves.reserve(r.reserve_hint(n, 4));
    for (std::uint64_t k = 0; k < n; ++k) {
      const std::uint64_t leaf = r.u64();
      if (leaf >= leaves[t]) fail("an out-of-bag row reaches a leaf the tree does not have");
      c.oob_leaves.push_back(static_cast<std::uint32_t>(leaf));
    }
  }
}

template <class ForestT>
void write_missing(Writer& w, const ForestT& forest) {
  if (!forest.trees.is_kept()) {
    w.u64(0);
    return;
  }
  w.u64(forest.trees.len());
  for (const auto& tree : forest.trees.items()) {
    std::vector<std::uint8_t> bits;
    std::uint64_t branches = 0;
    for (std::size_t i = 0; i < tree.word_count(); i += tree.width_at(i)) {
      if (tree.leaf_at(i)) continue;
      if (branches % 8 == 0) bits.push_back(0);
      if (tree.node(i).pivot.missing_true)
        bits.back() |= static_cast<std::uint8_t>(1u << (branches % 8));
      ++branches;
    }
    w.u64(branches);
    w.bytes(bits.data(), bits.size());
  }
}

template <class Model>
void read_missing(Reader& r, Model& m) {
  auto fail = [](const std::string& what) { throw TrovError::malformed(what); };
  m.meta.learns_missing = true;
  const std::uint64_t n = r.count();
  if (n != (m.forest.trees.is_kept() ? m.forest.trees.len() : 0))
    fail("the missing values' directions are not one entry per tree");
  if (n == 0) return;
  using TreeT = std::decay_t<decltype(m.forest.trees.items()[0])>;
  for (TreeT& tree : m.forest.trees.items()) {
    const std::uint64_t branches = r.count();
    const std::uint64_t leaves = typename TreeT::LeafNumbering(tree).leaves();
    if (branches + leaves != tree.size())
      fail("the missing values' directions of a tree are not one per branch");
    std::vector<std::uint8_t> bits((branches + 7) / 8);
    for (std::uint8_t& b : bits) b = r.byte();
    if (branches % 8 != 0 && (bits.back() >> (branches % 8)) != 0)
      fail("the missing values' directions end in bits that name no branch");
    qel::TreeRebuilder<TreeT> rebuild(true);
    qel::WalkIter<TreeT> walk(tree);
    std::uint64_t k = 0;
    while (auto record = walk.next()) {
      if (auto* branch = std::get_if<1>(&record->record)) {
        DfPivot& p = branch->pivot;
        p.missing_true = ((bits[k / 8] >> (k % 8)) & 1) != 0;
        ++k;
        const std::uint8_t tag = p.packed_tag();
        if (p.tag == DfPivot::Tag::Categorical && (p.payload & DfPivot::kSignBit) != 0)
          fail("a level subset of a forest that learned missing values holds level 63");
        if (p.missing_true && DfPivot::key_test(tag) == qel::KeyTest::Never)
          fail("a NaN threshold sends missing values to its true side");
        if (DfPivot::key_test(tag) == qel::KeyTest::Compare &&
            p.packed_payload() == DfPivot::kMissingKey)
          fail("a threshold has a missing value's key");
      }
      if (rebuild.push(*record) == qel::TreeRebuilder<TreeT>::Step::TreeDone) break;
    }
    tree = rebuild.take();
  }
}

void write_leaf_values(Writer& w, const Regression& m) {
  w.u64(m.training_targets.size());
  for (const double y : m.training_targets) w.f64(y);
  const auto& samples = m.forest.leaf_samples;
  w.u64(samples.size());
  for (const qel::LeafSamples& s : samples) {
    w.u64(s.leaves());
    for (std::uint64_t k = 0; k < s.leaves(); ++k) {
      const auto leaf = s.leaf(k);
      w.u64(leaf.size());
      std::uint64_t next = 0;
      for (std::size_t i = 0; i < leaf.size(); ++i) {
        w.u64(leaf.row(i) - next);
        next = std::uint64_t{leaf.row(i)} + 1;
        w.u64(leaf.count(i));
      }
    }
    w.u64(s.oob_rows.size());
    std::uint64_t next = 0;
    for (std::size_t k = 0; k < s.oob_rows.size(); ++k) {
      w.u64(s.oob_rows[k] - next);
      next = std::uint64_t{s.oob_rows[k]} + 1;
      w.u64(s.oob_leaves[k]);
    }
  }
}

void read_leaf_values(Reader& r, Regression& m) {
  auto fail = [](const std::string& what) { throw TrovError::malformed(what); };
  const std::uint64_t nrow = m.meta.nrow;
  const std::uint64_t nt = r.count();
  if (nt != nrow)
    fail("the leaf values hold " + std::to_string(nt) + " training targets for " +
         std::to_string(nrow) + " rows");
  std::vector<double> targets;
  targets.reserve(r.reserve_hint(nt, 8));
  for (std::uint64_t i = 0; i < nt; ++i) {
    targets.push_back(r.f64());
    if (!std::isfinite(targets.back())) fail("the leaf values hold a target that is not finite");
  }
  m.set_training_targets(std::move(targets));
  if (!m.forest.trees.is_kept() || m.forest.trees.len() == 0)
    fail("leaf values of a forest that did not keep its trees");
  const auto& trees = m.forest.trees.items();
  if (r.count() != trees.size()) fail("the leaf values are not one entry per tree");
  constexpr std::uint64_t kMost = std::numeric_limits<std::uint32_t>::max();
  // The next row, read as a gap after `next`: below the model's rows.
  auto read_row = [&](std::uint64_t& next) {
    const std::uint64_t gap = r.u64();
    if (next > nrow || gap >= nrow - next) fail("the leaf values name a row past the table");
    const std::uint64_t row = next + gap;
    next = row + 1;
    return static_cast<std::uint32_t>(row);
  };
  m.forest.leaf_samples.reserve(trees.size());
  for (const auto& tree : trees) {
    qel::LeafSamples& s = m.forest.leaf_samples.emplace_back();
    const std::uint64_t leaves = RegressionForest::TreeT::LeafNumbering(tree).leaves();
    if (r.count() != leaves) fail("the leaf values of a tree are not one entry per leaf");
    s.leaf_start.reserve(leaves + 1);
    std::vector<std::uint32_t> pairs;
    for (std::uint64_t leaf = 0; leaf < leaves; ++leaf) {
      const std::uint64_t n = r.count();
      std::uint64_t next = 0;
      std::uint64_t draws = 0;
      pairs.clear();
      for (std::uint64_t k = 0; k < n; ++k) {
        pairs.push_back(read_row(next));
        const std::uint64_t count = r.u64();
        if (count == 0 || count > kMost) fail("a leaf value is drawn 0 times or more than 2^32");
        draws += count;
        if (draws > kMost) fail("a leaf's values are drawn more than 2^32 times");
        pairs.push_back(static_cast<std::uint32_t>(count));
      }
      if (s.words.size() + pairs.size() + 1 > kMost)
        fail("a tree's leaf values hold more than 2^32 entries");
      s.add_leaf(static_cast<std::uint32_t>(draws), pairs);
    }
    const std::uint64_t n_oob = r.count();
    std::uint64_t next = 0;
    for (std::uint64_t k = 0; k < n_oob; ++k) {
      s.oob_rows.push_back(read_row(next));
      const std::uint64_t leaf = r.u64();
      if (leaf >= leaves) fail("an out-of-bag row reaches a leaf the tree does not have");
      s.oob_leaves.push_back(static_cast<std::uint32_t>(leaf));
    }
  }
}

template <class Forest>
void write_covers(Writer& w, const Forest& forest) {
  w.u64(forest.growth.size());
  for (const qel::GrowthRecord& g : forest.growth) {
    w.u64(g.covers.size());
    for (const std::uint32_t c : g.covers) w.u64(c);
    w.u64(g.decreases.size());
    for (const auto& [feature, decrease] : g.decreases) {
      w.u64(feature);
      w.f64(decrease);
    }
  }
}

template <class Model>
void read_covers(Reader& r, Model& m) {
  auto fail = [](const std::string& what) { throw TrovError::malformed(what); };
  if (!m.forest.trees.is_kept() || m.forest.trees.len() == 0)
    fail("covers of a forest that did not keep its trees");
  const auto& trees = m.forest.trees.items();
  if (r.count() != trees.size()) fail("the covers are not one entry per tree");
  m.forest.growth.reserve(trees.size());
  for (const auto& tree : trees) {
    qel::GrowthRecord& g = m.forest.growth.emplace_back();
    if (r.count() != tree.size()) fail("the covers of a tree are not one per node");
    g.covers.reserve(tree.size());
    for (std::size_t k = 0; k < tree.size(); ++k) {
      const std::uint64_t c = r.u64();
      if (c > std::numeric_limits<std::uint32_t>::max()) fail("a node covers more than 2^32 rows");
      g.covers.push_back(static_cast<std::uint32_t>(c));
    }
    // Contributions divide by covers: every node covers a row, and a branch
    // what its two children cover.
    using TreeT = std::decay_t<decltype(tree)>;
    const std::vector<std::uint32_t> number = tree.node_numbers();
    for (std::size_t i = 0; i < tree.word_count(); i += tree.width_at(i)) {
      const std::uint64_t c = g.covers[number[i]];
      if (c == 0) fail("a node covers no rows");
      if (tree.leaf_at(i)) continue;
      const std::uint64_t on_true = g.covers[number[TreeT::true_child(i)]];
      const std::uint64_t on_false =
          g.covers[number[qel::PackedNode::at(tree.words(), i).false_child]];
      if (on_true + on_false != c) fail("a node's cover is not the sum of its children's");
    }
    const std::uint64_t n = r.count();
    std::uint64_t next = 0;  // features ascend
    for (std::uint64_t k = 0; k < n; ++k) {
      const std::uint64_t feature = r.u64();
      const double decrease = r.f64();
      if (feature < next || feature >= m.meta.ncol)
        fail("an impurity decrease names a feature out of order or past the columns");
      if (!std::isfinite(decrease)) fail("an impurity decrease is not finite");
      g.decreases.emplace_back(feature, decrease);
      next = feature + 1;
    }
  }
}

/// One section: its tag, its payload's length, the payload `write` makes.
template <class Write>
void write_section(Writer& w, std::uint64_t tag, Write write) {
  Writer payload;
  write(payload);
  const std::vector<std::uint8_t> bytes = payload.finish();
  w.u64(tag);
  w.u64(bytes.size());
  w.bytes(bytes.data(), bytes.size());
}

/// The optional sections `model` needs, after the marker; nothing without.
void write_sections(Writer& w, const std::variant<Classification, Regression>& model) {
  const auto* regression = std::get_if<Regression>(&model);
  const bool leaf_values = regression != nullptr && regression->keeps_leaf_values();
  const bool covers = std::visit([](const auto& m) { return !m.forest.growth.empty(); }, model);
  const bool missing = std::visit([](const auto& m) { return m.meta.learns_missing; }, model);
  const auto* classification = std::get_if<Classification>(&model);
  const bool shares = classification != nullptr && classification->keeps_leaf_shares();
  const bool monotonic = std::visit([](const auto& m) { return !m.meta.monotonic.empty(); }, model);
  if (!leaf_values && !covers && !missing && !shares && !monotonic) return;
  w.bytes(kSectionMarker.data(), kSectionMarker.size());
  if (leaf_values)
    write_section(w, kLeafValuesSection, [&](Writer& p) { write_leaf_values(p, *regression); });
  if (covers)
    std::visit(
        [&](const auto& m) {
          write_section(w, kCoversSection, [&](Writer& p) { write_covers(p, m.forest); });
        },
        model);
  if (missing)
    std::visit(
        [&](const auto& m) {
          write_section(w, kMissingSection, [&](Writer& p) { write_missing(p, m.forest); });
        },
        model);
  if (shares)
    write_section(w, kLeafSharesSection, [&](Writer& p) { write_leaf_shares(p, *classification); });
  if (monotonic)
    std::visit(
        [&](const auto& m) {
          write_section(w, kMonotonicSection, [&](Writer& p) { write_monotonic(p, m.meta); });
        },
        model);
}

void read_section_list(Reader& r, std::variant<Classification, Regression>& model);

/// Bytes that follow the model: its optional sections when they start with
/// the marker (a section cut short is malformed, like any other fault in
/// them); anything else is left for the caller to report.
void read_sections(Reader& r, std::variant<Classification, Regression>& model) {
  try {
    read_section_list(r, model);
  } catch (const CodecFailure& e) {
    throw TrovError::malformed(std::string("a section after the model does not decode: ") +
                               to_string(e.error));
  }
}

void read_section_list(Reader& r, std::variant<Classification, Regression>& model) {
  auto fail = [](const std::string& what) { throw TrovError::malformed(what); };
  if (r.remaining() == 0) return;
  const std::size_t start = r.position();
  bool marked = r.remaining() >= kSectionMarker.size();
  if (marked) {
    const auto head = r.fixed<8>();
    marked = std::equal(head.begin(), head.end(), kSectionMarker.begin());
  }
  if (!marked) {
    r.seek(start);
    return;  // the caller reports the bytes that follow the model
  }
  bool seen[6] = {false, false, false, false, false, false};
  while (r.remaining() > 0) {
    const std::uint64_t tag = r.u64();
    const std::uint64_t length = r.u64();
    if (length > r.remaining()) throw CodecFailure(CodecError::UnexpectedEnd);
    const std::size_t end = r.position() + length;
    if (tag != kLeafValuesSection && tag != kCoversSection && tag != kMissingSection &&
        tag != kLeafSharesSection && tag != kMonotonicSection)
      fail("section " + std::to_string(tag) + " is not known to this version of trov");
    const std::string name = tag == kLeafValuesSection   ? "leaf values"
                             : tag == kCoversSection     ? "covers"
                             : tag == kMissingSection    ? "missing values"
                             : tag == kLeafSharesSection ? "leaf class shares"
                                                         : "monotonic constraints";
    if (seen[tag]) fail("the " + name + " section appears twice");
    seen[tag] = true;
    if (tag == kLeafValuesSection) {
      auto* m = std::get_if<Regression>(&model);
      if (m == nullptr) fail("a classification model holds leaf values");
      read_leaf_values(r, *m);
    } else if (tag == kCoversSection) {
      std::visit([&](auto& m) { read_covers(r, m); }, model);
    } else if (tag == kMissingSection) {
      std::visit([&](auto& m) { read_missing(r, m); }, model);
    } else if (tag == kLeafSharesSection) {
      auto* m = std::get_if<Classification>(&model);
      if (m == nullptr) fail("a regression model holds leaf class shares");
      read_leaf_shares(r, *m);
    } else {
      std::visit([&](auto& m) { read_monotonic(r, m.meta); }, model);
    }
    if (r.position() != end) fail("the " + name + " section's length does not match its content");
  }
}

}  // namespace

std::vector<std::uint8_t> RandomForest::to_bytes() const {
  const bool kept = std::visit([](const auto& m) { return m.forest.trees.is_kept(); }, model_);
  if (!kept) throw TrovError::forest_not_saved();
  Writer w;
  write_model(w, model_);
  write_sections(w, model_);
  return w.finish();
}

namespace {

/// Saved bytes hold one model and nothing after it.
void check_at_end(const Reader& r) {
  if (r.remaining() != 0)
    throw TrovError::malformed(std::to_string(r.remaining()) +
                               (r.remaining() == 1 ? " byte follows" : " bytes follow") +
                               " the end of the model");
}

}  // namespace

RandomForest RandomForest::from_bytes(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  try {
    auto model = read_model(r);
    read_sections(r, model);
    check_at_end(r);
    const bool no_importance =
        std::visit([](const auto& m) { return !m.forest.importance.has_value(); }, model);
    RandomForest out =
        std::visit([](auto&& m) { return RandomForest(std::move(m)); }, std::move(model));
    out.importance_unknown_ = no_importance;
    return out;
  } catch (const CodecFailure& e) {
    throw TrovError::serialization(e.error);
  }
}

// ---- partial forests --------------------------------------------------------
//
// "TROVPART" (8 bytes), the layout version (varint, 2), the range: begin,
// end, trees, seed (varints), the fingerprint (8 bytes, little-endian),
// whether importance and out-of-bag votes were measured (1 byte each), the
// rows each tree drew (varint, 0: every row) and how (1 byte: bit 0 with
// replacement, bit 1 by row weights, which then follow: count, f64 each), the
// tree list kind (1 byte: 1 kept, 0 counted) and, for a counted list, its
// length (varint); then the saved-model layout of the partial forest (no
// tree records when counted); then, per tree in tree order, its importance
// values (count; feature varint, value f64) and its out-of-bag verdicts in
// row order (count; a class varint or a value f64 each); then the model's
// optional sections, as saved models hold them; last, the
// checksum of every byte before it (`part_checksum`, 8 bytes, little-endian).
// Parts travel between processes: a part damaged on the way is refused
// instead of merging into another forest.

namespace {

constexpr std::array<std::uint8_t, 8> kPartMagic = {'T', 'R', 'O', 'V', 'P', 'A', 'R', 'T'};
constexpr std::uint64_t kPartVersion = 2;
constexpr std::size_t kChecksumBytes = 8;

template <class ForestT, class WriteLeaf>
void write_contributions(Writer& w, const ForestT& forest, WriteLeaf write_leaf) {
  w.u64(forest.contributions.size());
  for (const auto& c : forest.contributions) {
    w.u64(c.importance.size());
    for (const auto& [feature, value] : c.importance) {
      w.u64(feature);
      w.f64(value);
    }
    w.u64(c.oob.size());
    for (const auto& leaf : c.oob) write_leaf(leaf);
  }
}

template <class ForestT, class ReadLeaf>
void read_contributions(Reader& r, ForestT& forest, ReadLeaf read_leaf) {
  using C = typename ForestT::Contribution;
  const std::uint64_t n = r.count();
  forest.contributions.reserve(r.reserve_hint(n, sizeof(C)));
  for (std::uint64_t t = 0; t < n; ++t) {
    C& c = forest.contributions.emplace_back();
    const std::uint64_t ni = r.count();
    c.importance.reserve(r.reserve_hint(ni, 16));
    for (std::uint64_t k = 0; k < ni; ++k) {
      const std::uint64_t feature = r.u64();
      c.importance.emplace_back(feature, r.f64());
    }
    const std::uint64_t no = r.count();
    c.oob.reserve(r.reserve_hint(no, 8));
    for (std::uint64_t k = 0; k < no; ++k) c.oob.push_back(read_leaf());
  }
}

}  // namespace

std::vector<std::uint8_t> RandomForest::to_part_bytes() const {
  if (!part_)
    throw InvalidInput("to_part_bytes needs a partial forest (one trained with tree_range)");
  Writer w;
  w.bytes(kPartMagic.data(), kPartMagic.size());
  w.u64(kPartVersion);
  w.u64(part_->begin);
  w.u64(part_->end);
  w.u64(part_->trees);
  w.u64(part_->seed);
  for (int i = 0; i < 8; ++i) w.byte(static_cast<std::uint8_t>(part_->fingerprint >> (8 * i)));
  w.present(part_->importance);
  w.present(part_->oob);
  w.u64(part_->sampling.draws);
  const auto& weights = part_->sampling.weights;
  w.byte(static_cast<std::uint8_t>((part_->sampling.replace ? 1 : 0) | (weights ? 2 : 0)));
  if (weights) {
    w.u64(weights->weights.size());
    for (const double x : weights->weights) w.f64(x);
  }
  std::visit(
      [&](const auto& m) {
        w.byte(m.forest.trees.is_kept() ? 1 : 0);
        if (!m.forest.trees.is_kept()) w.u64(m.forest.trees.len());
      },
      model_);
  write_model(w, model_);
  std::visit(
      [&](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, Classification>) {
          write_contributions(w, m.forest, [&](std::uint64_t v) { w.u64(v); });
        } else {
          write_contributions(w, m.forest, [&](double v) { w.f64(v); });
        }
      },
      model_);
  write_sections(w, model_);
  std::vector<std::uint8_t> out = w.finish();
  const std::uint64_t sum = part_checksum(out);
  for (std::size_t i = 0; i < kChecksumBytes; ++i)
    out.push_back(static_cast<std::uint8_t>(sum >> (8 * i)));
  return out;
}

RandomForest RandomForest::from_part_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kPartMagic.size() ||
      !std::equal(kPartMagic.begin(), kPartMagic.end(), bytes.begin()))
    throw InvalidInput("these bytes are not a partial forest: they do not start with TROVPART");
  if (bytes.size() < kPartMagic.size() + kChecksumBytes)
    throw TrovError::serialization(CodecError::UnexpectedEnd);
  const auto body = bytes.first(bytes.size() - kChecksumBytes);
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < kChecksumBytes; ++i)
    sum |= std::uint64_t{bytes[body.size() + i]} << (8 * i);
  if (sum != part_checksum(body))
    throw TrovError::malformed("the partial forest's checksum does not match its bytes");
  Reader r(body);
  PartOf part;
  std::variant<Classification, Regression> model;
  try {
    r.fixed<8>();
    const std::uint64_t version = r.u64();
    if (version != kPartVersion)
      throw InvalidInput("partial forest layout " + std::to_string(version) +
                         " is not known to this version of trov");
    part.begin = r.u64();
    part.end = r.u64();
    part.trees = r.u64();
    part.seed = r.u64();
    const auto fp = r.fixed<8>();
    for (int i = 0; i < 8; ++i) part.fingerprint |= std::uint64_t{fp[i]} << (8 * i);
    part.importance = r.present();
    part.oob = r.present();
    part.sampling.draws = r.u64();
    const std::uint8_t how = r.byte();
    if (how > 3) throw CodecFailure(CodecError::BadOption);
    part.sampling.replace = (how & 1) != 0;
    if ((how & 2) != 0) {
      const std::uint64_t n = r.count();
      std::vector<double> weights;
      weights.reserve(r.reserve_hint(n, 8));
      double total = 0.0;
      for (std::uint64_t k = 0; k < n; ++k) {
        const double x = r.f64();
        if (!std::isfinite(x) || x < 0.0)
          throw TrovError::malformed(
              "the partial forest holds a row weight that is negative "
              "or not finite");
        total += x;
        weights.push_back(x);
      }
      if (!(total > 0.0)) throw TrovError::malformed("the partial forest's row weights are all 0");
      if (!(total < qel::RowWeights::kMaxTotal))
        throw TrovError::malformed("the partial forest's row weights add up to more than 1e300");
      part.sampling.weights =
          std::make_shared<qel::RowWeights>(qel::RowWeights::of(std::move(weights)));
    }
    if (part.begin >= part.end || part.end > part.trees)
      throw InvalidInput("the partial forest's tree range " + std::to_string(part.begin) + ".." +
                         std::to_string(part.end) + " of " + std::to_string(part.trees) +
                         " trees is not a range of that forest");
    const std::uint8_t kept = r.byte();
    if (kept > 1) throw CodecFailure(CodecError::BadOption);
    std::optional<std::uint64_t> counted;
    if (kept == 0) counted = r.u64();
    model = read_model(r, counted);
    std::visit(
        [&](auto& m) {
          using M = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<M, Classification>) {
            read_contributions(r, m.forest, [&] { return r.u64(); });
          } else {
            read_contributions(r, m.forest, [&] { return r.f64(); });
          }
          if (part.sampling.weights && part.sampling.weights->weights.size() != m.meta.nrow)
            throw InvalidInput("the partial forest holds " +
                               std::to_string(part.sampling.weights->weights.size()) +
                               " row weights for its " + std::to_string(m.meta.nrow) + " rows");
          // Out-of-bag votes are one per training row: a part that measured
          // them carries them, so the rows it claims are backed by its bytes
          // (merging sizes the forest's votes by them).
          const std::uint64_t votes = m.forest.oob_votes ? m.forest.oob_votes->size() : 0;
          if (votes != (part.oob ? m.meta.nrow : 0) || (part.oob && votes == 0))
            throw InvalidInput("the partial forest holds " + std::to_string(votes) +
                               " out-of-bag votes for its " + std::to_string(m.meta.nrow) +
                               " rows, but says it " +
                               (part.oob ? "measured them" : "did not measure them"));
          if (part.sampling.draws > m.meta.nrow)
            throw InvalidInput("the partial forest's trees drew " +
                               std::to_string(part.sampling.draws) + " of its " +
                               std::to_string(m.meta.nrow) + " rows");
          const std::uint64_t n = part.end - part.begin;
          if (m.forest.contributions.size() != n || m.forest.trees.len() != n)
            throw InvalidInput("the partial forest of trees " + std::to_string(part.begin) + ".." +
                               std::to_string(part.end) + " holds " +
                               std::to_string(m.forest.trees.len()) + " trees and " +
                               std::to_string(m.forest.contributions.size()) +
                               " tree contributions");
        },
        model);
    read_sections(r, model);
    check_at_end(r);
  } catch (const CodecFailure& e) {
    throw TrovError::serialization(e.error);
  }
  return std::visit([&](auto&& m) { return RandomForest(std::move(m), part); }, std::move(model));
}

}  // namespace trov_arrow
