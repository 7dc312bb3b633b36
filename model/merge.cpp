// Forests grown in pieces: the fingerprint that ties the pieces of one
// training call together, and the merge that joins them in tree order.

#include <algorithm>
#include <string>

#include "model/fit_options.hpp"
#include "model/hasher.hpp"
#include "model/random_forest.hpp"

namespace trov_arrow {
namespace {

// Feeds one column into the fingerprint: its type and length, the values of its present rows, its
// missing mask and its dictionary levels, so that two columns hash alike only when all of these
// match.
void hash_column(Hasher& h, const Column& c) {
  h.word(static_cast<std::uint64_t>(c.dtype()));
  h.word(c.length);
  // Boolean values are packed one bit per row, first row highest, and a full word is hashed after
  // every 64 rows; a missing row counts as off.
  if (c.kind == PhysicalKind::Bool) {
    const auto* bits = static_cast<const std::uint8_t*>(c.values);
    std::uint64_t word = 0;
    for (std::uint64_t r = 0; r < c.length; ++r) {
      const bool on = bit_at(bits, c.bit_offset + r) && !(c.missing && c.missing->test(r));
      word = (word << 1) | (on ? 1U : 0U);
      if (r % 64 == 63) h.word(word);
    }
    // Hashes the last, partly filled word. For example three rows on, off, on leave the word 0b101
    // = 5 here.
    h.word(word);
  } else if (c.length > 0 && !c.missing) {
    h.bytes(c.values, c.length * c.value_width());
  } else if (c.length > 0) {
    // A missing row's value is whatever its buffer holds: only present ones count.
    const auto* bytes = static_cast<const std::uint8_t*>(c.values);
    const std::size_t w = c.value_width();
    for (std::uint64_t r = 0; r < c.length; ++r)
      if (!c.missing->test(r)) h.bytes(bytes + r * w, w);
  }
  // A fixed marker word, then the mask's words, separates a column with a mask from one without,
  // even when their present values agree.
  if (c.missing) {
    h.word(0x4E41);
    for (const std::uint64_t word : c.missing->words) h.word(word);
  }
  // Hashing the level count before the levels keeps dictionaries with the same concatenated text
  // apart.
  if (c.dictionary) {
    h.word(c.dictionary->size());
    for (const std::string& level : *c.dictionary) h.str(level);
  }
}

// Formats a tree range for messages, e.g. 3 and 7 give "3..7".
std::string range_text(std::uint64_t begin, std::uint64_t end) {
  return std::to_string(begin) + ".." + std::to_string(end);
}

// Declared ahead because `merged_model` calls it before its definition.
template <class M>
void append_part(M& out, const RandomForest& part_forest, std::uint64_t nrow);

/// Loaded parts may claim anything: a part must have `nrow` rows and, when
/// it measured out-of-bag votes, hold one per row. Checked before anything
/// is sized by `nrow`.
void check_rows(const RandomForest& part, std::uint64_t nrow) {
  // The part's range is read without a check; callers pass only partial forests.
  const PartOf& range = *part.part();
  // A part that measured no out-of-bag votes counts 0 here.
  const std::uint64_t votes = std::visit(
      [](const auto& m) -> std::uint64_t {
        return m.forest.oob_votes ? m.forest.oob_votes->size() : 0;
      },
      part.model());
  // For example a part claiming 1000 rows, or holding 999 votes when part 0 has 1000 rows, is
  // refused.
  if (part.meta().nrow != nrow || (range.oob && votes != nrow))
    throw InvalidInput("the partial forest of trees " + range_text(range.begin, range.end) +
                       " was not trained on the " + std::to_string(nrow) + " rows of part 0");
}

// Builds an empty model of kind `M` shaped by the first part (metadata, classes or targets, which
// reports it keeps), then appends every part in the order given; `merge` passes them sorted by
// their first tree.
template <class M>
M merged_model(const std::vector<const RandomForest*>& parts, std::uint64_t nrow) {
  const M& first = std::get<M>(parts.front()->model());
  const PartOf& shape = *parts.front()->part();
  M out;
  out.meta = first.meta;
  auto& forest = out.forest;
  // The merged forest keeps its trees only if the first part did; otherwise it only counts them,
  // starting from zero.
  forest.trees = first.forest.trees.is_kept() ? decltype(forest.trees)::kept()
                                              : decltype(forest.trees)::counted(0);
  if constexpr (std::is_same_v<M, Classification>) {
    out.decision_levels = first.decision_levels;
    // One vote tally per row, each with room for every class.
    if (shape.oob)
      forest.oob_votes.emplace(nrow, classification::Votes(out.decision_levels.size()));
    // One share per row and class, all zero: 100 rows and 3 classes give 300.
    if (shape.oob && first.keeps_leaf_shares())
      forest.oob_shares.emplace(nrow * out.decision_levels.size(), 0.0);
    out.training_classes = first.training_classes;
  } else {
    if (shape.oob) forest.oob_votes.emplace(nrow, regression::Votes{});
    out.training_targets = first.training_targets;
    out.target_order = first.target_order;
  }
  // Importance starts empty and is filled as each part's trees are folded in.
  if (shape.importance) forest.importance.emplace();
  for (const RandomForest* part : parts) append_part(out, *part, nrow);
  return out;
}

/// Appends a partial forest's trees to `out` and folds in its trees'
/// out-of-bag verdicts and importance values, in tree order.
template <class M>
void append_part(M& out, const RandomForest& part_forest, std::uint64_t nrow) {
  auto& forest = out.forest;
  using ForestT = std::decay_t<decltype(forest)>;
  {
    const RandomForest* part = &part_forest;
    const auto& piece = std::get<M>(part->model()).forest;
    const PartOf& range = *part->part();
    // A part must hold exactly one tree and one contribution per tree of its range: range 10..20
    // needs 10 of each.
    if (piece.contributions.size() != range.end - range.begin ||
        piece.trees.len() != range.end - range.begin)
      throw InvalidInput("the partial forest of trees " + range_text(range.begin, range.end) +
                         " holds " + std::to_string(piece.contributions.size()) +
                         " tree contributions and " + std::to_string(piece.trees.len()) + " trees");
    // Parts must agree on whether missing values were learned, or their trees would route missing
    // values differently.
    if (part->meta().learns_missing != out.meta.learns_missing)
      throw InvalidInput("the partial forest of trees " + range_text(range.begin, range.end) +
                         (out.meta.learns_missing ? " did not learn" : " learned") +
                         " where missing values go, unlike the first part");
    // A kept part cannot follow a counted one or the reverse, since the merged forest is one or
    // the other.
    if (piece.trees.is_kept() != forest.trees.is_kept())
      throw InvalidInput("the partial forest of trees " + range_text(range.begin, range.end) +
                         (piece.trees.is_kept() ? " kept" : " did not keep") +
                         " its trees, unlike the first part");
    if constexpr (std::is_same_v<M, Regression>) {
      // Leaf samples name rows of the targets: every part keeps the same.
      const auto& piece_model = std::get<Regression>(part->model());
      // Both whether leaf values are kept and the training targets themselves must match the
      // merged model's.
      if (piece_model.keeps_leaf_values() != !out.training_targets.empty() ||
          piece_model.training_targets != out.training_targets)
        throw InvalidInput("the partial forest of trees " + range_text(range.begin, range.end) +
                           " does not keep the leaf values the first part keeps");
      // Leaf samples are appended in part order, following the trees they belong to.
      forest.leaf_samples.insert(forest.leaf_samples.end(), piece.leaf_samples.begin(),
                                 piece.leaf_samples.end());
    }
    // Covers name nodes of their own trees: every part keeps them, or none
    // (the first part decides).
    const bool with_covers =
        forest.trees.len() == 0 ? !piece.growth.empty() : !forest.growth.empty();
    if (piece.growth.size() != (with_covers ? piece.trees.len() : 0))
      throw InvalidInput("the partial forest of trees " + range_text(range.begin, range.end) +
                         " does not keep the covers the first part keeps");
    forest.growth.insert(forest.growth.end(), piece.growth.begin(), piece.growth.end());
    // Leaf shares likewise; out-of-bag shares are folded from them.
    const bool with_shares =
        forest.trees.len() == 0 ? !piece.leaf_shares.empty() : !forest.leaf_shares.empty();
    // Out-of-bag shares must exist exactly when leaf shares are kept and the call measured
    // out-of-bag results.
    if (piece.leaf_shares.size() != (with_shares ? piece.trees.len() : 0) ||
        (forest.oob_shares.has_value() != (with_shares && range.oob)))
      throw InvalidInput("the partial forest of trees " + range_text(range.begin, range.end) +
                         " does not keep the leaf class shares the first part keeps");
    forest.leaf_shares.insert(forest.leaf_shares.end(), piece.leaf_shares.begin(),
                              piece.leaf_shares.end());
    if constexpr (std::is_same_v<M, Classification>) {
      // Prediction sets calibrate on them: every part keeps the same.
      if (std::get<Classification>(part->model()).training_classes != out.training_classes)
        throw InvalidInput("the partial forest of trees " + range_text(range.begin, range.end) +
                           " does not keep the training classes the first part keeps");
    }
    // Kept trees are pushed as the part holds them; a counted forest gets one empty tree per index
    // so its length still equals the trees covered.
    if (piece.trees.is_kept()) {
      for (const auto& tree : piece.trees.items()) forest.trees.push(tree);
    } else {
      for (std::uint64_t t = range.begin; t < range.end; ++t) forest.trees.push({});
    }
    // Each contribution is folded under its tree's index in the whole forest, with the call's seed
    // and sampling, and with the tree's leaf shares when they are kept (null otherwise).
    for (std::uint64_t t = range.begin; t < range.end; ++t)
      ForestT::fold_contribution(forest, t, range.seed, range.sampling, nrow,
                                 piece.contributions[t - range.begin],
                                 with_shares ? &piece.leaf_shares[t - range.begin] : nullptr);
  }
}

}  // namespace

namespace pytrov {

// Hashes every parameter, the table (names, columns) and the labels in a fixed order. Parts merge
// only when their fingerprints are equal, so any change to this order or to what is hashed changes
// every fingerprint.
std::uint64_t training_fingerprint(const Table& df, const Decision& y, const FitParams& p,
                                   std::uint64_t tries) {
  Hasher h;
  h.word(p.trees);
  h.word(tries);
  h.word(p.save_forest);
  h.word(p.importance);
  h.word(p.oob);
  h.word(p.seed);
  h.word(static_cast<std::uint64_t>(y.kind));
  // An unset depth and a depth of 0 hash the same; so do an unset and a zero `max_samples`.
  h.word(p.max_depth.value_or(0));
  h.word(p.min_samples_split);
  h.word(p.min_samples_leaf);
  h.word(p.max_samples.value_or(0));
  h.word(p.bootstrap);
  // Options added later are hashed only when set, so that the default
  // fingerprint stays what it was.
  hash_fit_options(h, df, y, p);
  h.word(df.nrow);
  h.word(df.ncol());
  for (std::size_t i = 0; i < df.columns.size(); ++i) {
    h.str(df.names[i]);
    hash_column(h, df.columns[i]);
  }
  h.word(y.length);
  // Regression targets hash as raw doubles; class labels as their codes, then the level count and
  // levels.
  if (y.kind == Decision::Kind::Float64) {
    h.bytes(y.values.data(), y.values.size() * sizeof(double));
  } else {
    h.bytes(y.codes.data(), y.codes.size() * sizeof(std::uint64_t));
    h.word(y.dictionary.size());
    for (const std::string& level : y.dictionary) h.str(level);
  }
  return h.finish();
}

}  // namespace pytrov

RandomForest RandomForest::merge(const std::vector<const RandomForest*>& parts_in) {
  // An empty list has no part 0 to take the shape from.
  if (parts_in.empty()) throw InvalidInput("merge needs at least one partial forest");
  // Every part must carry a tree range; a whole forest has none.
  for (std::size_t i = 0; i < parts_in.size(); ++i)
    if (!parts_in[i]->part())
      throw InvalidInput("part " + std::to_string(i) +
                         " is a whole forest, not one trained with tree_range");
  const PartOf& shape = *parts_in.front()->part();
  const std::size_t kind = parts_in.front()->model().index();
  // Each part is compared with part 0: model kind, fingerprint, total trees, seed, reports and
  // sampling must all match.
  for (std::size_t i = 1; i < parts_in.size(); ++i) {
    const PartOf& other = *parts_in[i]->part();
    if (parts_in[i]->model().index() != kind || other.fingerprint != shape.fingerprint ||
        other.trees != shape.trees || other.seed != shape.seed ||
        other.importance != shape.importance || other.oob != shape.oob ||
        other.sampling != shape.sampling)
      throw InvalidInput("part " + std::to_string(i) +
                         " comes from a different training call than part 0 (its data, "
                         "parameters or seed differ)");
  }
  // Sorting a copy leaves the caller's list in its order; `stable_sort` by first tree puts ranges
  // in tree order before they are checked for gaps and overlaps.
  std::vector<const RandomForest*> parts = parts_in;
  std::stable_sort(parts.begin(), parts.end(), [](const RandomForest* a, const RandomForest* b) {
    return a->part()->begin < b->part()->begin;
  });
  // Walks the sorted ranges, `covered` being the end of the last one. For 10 trees, 0..4 then
  // 4..10 pass; 0..4 then 5..10 report the gap 4..5; 0..4 then 3..6 report the overlap 3..4.
  std::uint64_t covered = 0;
  for (const RandomForest* p : parts) {
    const PartOf& r = *p->part();
    if (r.begin > covered)
      throw InvalidInput("no part holds trees " + range_text(covered, r.begin) + " of " +
                         std::to_string(shape.trees));
    if (r.begin < covered)
      throw InvalidInput("trees " + range_text(r.begin, std::min(covered, r.end)) +
                         " are in more than one part");
    covered = r.end;
  }
  // A last range ending before the total leaves its tail uncovered, e.g. 8..10 of 10.
  if (covered < shape.trees)
    throw InvalidInput("no part holds trees " + range_text(covered, shape.trees) + " of " +
                       std::to_string(shape.trees));
  // Rows are checked on every part before `merged_model` sizes anything by `nrow`.
  const std::uint64_t nrow = parts.front()->meta().nrow;
  for (const RandomForest* p : parts) check_rows(*p, nrow);
  // Alternative 0 of the model is a classification; any other is a regression.
  if (kind == 0) return RandomForest(merged_model<Classification>(parts, nrow));
  return RandomForest(merged_model<Regression>(parts, nrow));
}

// Returns a copy of this whole forest with a partial forest's trees appended; this forest is not
// changed.
RandomForest RandomForest::extended(const RandomForest& more) const {
  if (part_)
    throw InvalidInput("only a whole forest can be extended; this one is a partial forest");
  const std::optional<PartOf>& range = more.part();
  if (!range)
    throw InvalidInput("a forest is extended by a partial forest (trained with tree_range)");
  return std::visit(
      [&](const auto& m) -> RandomForest {
        using M = std::decay_t<decltype(m)>;
        // Both forests must hold the same alternative of the model.
        const auto* next = std::get_if<M>(&more.model());
        if (next == nullptr)
          throw InvalidInput("a forest is extended by a partial forest of the same kind");
        const std::uint64_t have = m.forest.trees.len();
        // The part must start right after this forest's trees and end at its own total: a forest
        // of 50 trees takes trees 50..80 of 80, not 40..80 or 50..70.
        if (range->begin != have || range->end != range->trees)
          throw InvalidInput(
              "a forest of " + std::to_string(have) + " trees is extended by the trees " +
              std::to_string(have) + ".." + "n of a forest of n trees, not by trees " +
              range_text(range->begin, range->end) + " of " + std::to_string(range->trees));
        // Rows, column names and types, missing-value learning, monotonic constraints and which
        // reports are kept must all match, since the appended trees fold into the same votes and
        // importance.
        if (m.meta.nrow != more.meta().nrow || m.meta.col_names != more.meta().col_names ||
            m.meta.col_dtypes != more.meta().col_dtypes ||
            m.meta.learns_missing != more.meta().learns_missing ||
            m.meta.monotonic != more.meta().monotonic ||
            m.forest.oob_votes.has_value() != range->oob ||
            m.forest.importance.has_value() != range->importance)
          throw InvalidInput(
              "the partial forest was not trained on the same data and reports as the forest "
              "it extends");
        // Classes must match in order, since votes and shares are indexed by class.
        if constexpr (std::is_same_v<M, Classification>) {
          if (m.decision_levels != next->decision_levels)
            throw InvalidInput("the partial forest knows other classes than the forest it extends");
        }
        check_rows(more, m.meta.nrow);
        // The copy is appended to, so a failing check inside `append_part` leaves this forest as
        // it was.
        M out = m;
        append_part(out, more, m.meta.nrow);
        return RandomForest(std::move(out));
      },
      model_);
}

}  // namespace trov_arrow
