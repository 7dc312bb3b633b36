#pragma once
// Growing a subtree from a compact copy of its rows' data.
//
// Deep in a tree, a node's rows are a sparse scatter over the table: each
// split search reads one rank and one decision per row from anywhere in
// columns that do not fit the caches, and the subtree below reads them
// again at every level. Once a node is small, its rows' ranks of the
// columns it may search and their decisions are copied into one block, the
// rows renumbered within it, and the whole subtree grows from the block.

#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "engine/error.hpp"
#include "engine/rng.hpp"
#include "engine/row_list.hpp"
#include "model/feature_frame.hpp"
#include "model/split_search.hpp"

namespace trov_arrow {

/// Routes a subtree's rows, numbered in its block, through a split: by the
/// block's ranks, or by the router of the frame the block was copied from
/// (`Router`) over the rows' numbers there.
template <class Router>
class LocalRouter {
 public:
  explicit LocalRouter(impurity::RankRouter by_rank) : router_(by_rank) {}
  LocalRouter(Router in_frame, qel::Rows local) : router_(InFrame{in_frame, local}) {}
  /// By the block's copy of the values (see `LocalFrame`): a row goes to
  /// the true side when its value is above `bound`, a missing one (NaN)
  /// where `missing_true` says.
  LocalRouter(const double* values, double bound, bool missing_true, qel::Rows rows)
      : router_(ByValue{values, bound, missing_true, rows}) {}

  template <class Fn>
  void route(Fn&& f) const {
    if (const auto* r = std::get_if<impurity::RankRouter>(&router_)) {
      r->route(f);
      return;
    }
    if (const auto* v = std::get_if<ByValue>(&router_)) {
      for (const std::uint64_t r : v->rows) {
        const double x = v->values[r];
        f(std::isnan(x) ? v->missing_true : x > v->bound, r);
      }
      return;
    }
    const InFrame& t = std::get<InFrame>(router_);
    std::size_t i = 0;
    t.router.route([&](bool side, std::uint64_t) { f(side, t.local[i++]); });
  }

 private:
  struct InFrame {
    Router router;  // over the same rows as the frame numbers them
    qel::Rows local;
  };
  struct ByValue {
    const double* values;
    double bound;
    bool missing_true;
    qel::Rows rows;
  };
  std::variant<impurity::RankRouter, InFrame, ByValue> router_;
};

template <class Frame>
class LocalFrame;

template <class Frame>
inline constexpr bool kIsLocalFrame = false;
template <class Frame>
inline constexpr bool kIsLocalFrame<LocalFrame<Frame>> = true;

/// A `Frame` seen through the block of one subtree: rows are numbered
/// 0 .. distinct rows - 1 in the order of the subtree's root. Columns whose
/// search needs only their ranks are searched in the block; any other column
/// is searched by the frame over the rows' numbers in the frame. Every search finds
/// what the frame would find on the same rows, with the same pivot.
///
/// A frame's first blocks may be wide ones, for nodes too large for a
/// core's own cache; the small subtrees of such a block grow from blocks
/// of the block (`localized`), which go no deeper.
///
/// The block belongs to the calling thread, which grows one such subtree at
/// a time on each level: a new `LocalFrame` of the same level reuses it.
template <class Frame>
class LocalFrame {
 public:
  using Scans = typename Frame::Scans;
  using DecisionSlice = typename Frame::DecisionSlice;
  using Pivot = typename Frame::Pivot;
  using Candidate = typename Frame::Candidate;
  using LeafValue = typename Frame::LeafValue;
  using Decision = typename Frame::Decision;

  /// Copies the data of `rows` (the frame's numbers) into this thread's
  /// block and renumbers `rows` within it. Repeats of a row (bootstrap
  /// copies) sit next to each other and share one number, as they shared
  /// one before. Nodes of at most `inner_rows_max` rows grow from blocks
  /// of this block (0: none).
  LocalFrame(const Frame& frame, std::span<std::uint64_t> rows, std::size_t inner_rows_max = 0)
      : frame_(&frame), block_(&thread_block()), inner_rows_max_(inner_rows_max) {
    Block& b = *block_;
    b.frame_rows.clear();
    std::uint64_t before = ~std::uint64_t{0};  // no row
    for (std::uint64_t& r : rows) {
      if (r != before) {
        before = r;
        b.frame_rows.push_back(r);
      }
      r = b.frame_rows.size() - 1;
    }
    const std::size_t d = b.frame_rows.size();
    const std::uint64_t* frame_rows = b.frame_rows.data();
    // A random splitter's columns copy their values, which its search
    // reads and its splits route by; other columns copy their ranks when
    // their search reads nothing else.
    std::vector<std::uint64_t>& valued = b.valued;
    valued.clear();
    for (std::uint64_t f = 0; f < frame.ncol(); ++f)
      if (frame.copies_values(f)) valued.push_back(f);
    const std::vector<impurity::RankedColumn>& ranked = frame.ranked_columns();
    std::vector<std::uint64_t>& copied = b.copied;
    copied.clear();
    for (std::uint64_t f = 0; f < ranked.size(); ++f)
      if (ranked[f].ranks_suffice() && !frame.copies_values(f)) copied.push_back(f);
    b.ranks.resize(copied.size() * d);
    b.columns.assign(frame.ncol(), impurity::RankedColumn{});
    for (std::size_t slot = 0; slot < copied.size(); ++slot) {
      const impurity::RankedColumn& column = ranked[copied[slot]];
      std::uint32_t* to = b.ranks.data() + slot * d;
      for (std::size_t k = 0; k < d; ++k) {
        if (k + impurity::kPrefetchAhead < d)
          __builtin_prefetch(column.ranks + frame_rows[k + impurity::kPrefetchAhead]);
        to[k] = column.ranks[frame_rows[k]];
      }
      qel::check_index(copied[slot], b.columns.size(), "ranked column of a subtree");
      impurity::RankedColumn in_block = column;  // its missing rows keep their rank
      in_block.ranks = to;
      b.columns[copied[slot]] = in_block;
    }
    b.values.resize(valued.size() * d);
    b.value_columns.assign(frame.ncol(), nullptr);
    for (std::size_t slot = 0; slot < valued.size(); ++slot) {
      double* to = b.values.data() + slot * d;
      frame.copy_values(valued[slot], std::span<const std::uint64_t>(frame_rows, d), to);
      b.value_columns[valued[slot]] = to;
    }
    const std::vector<Decision>& decision = frame.decision();
    b.decision.resize(d);
    for (std::size_t k = 0; k < d; ++k) {
      qel::check_index(frame_rows[k], decision.size(), "row of the decision");
      b.decision[k] = decision[frame_rows[k]];
    }
  }

  // What a block of this block is copied from, as from a frame.
  std::uint64_t ncol() const { return frame_->ncol(); }
  const std::vector<impurity::RankedColumn>& ranked_columns() const { return block_->columns; }
  const std::vector<Decision>& decision() const { return block_->decision; }

  DecisionSlice slice_of(const Decision* decision, std::size_t n, qel::Rows rows) const {
    return frame_->slice_of(decision, n, rows);
  }

  /// The largest node that grows from a block of this block; 0 for none.
  std::size_t local_rows_max() const { return inner_rows_max_; }

  /// A small subtree's view of this block.
  auto localized(std::span<std::uint64_t> rows) const requires(!kIsLocalFrame<Frame>) {
    return LocalFrame<LocalFrame>(*this, rows);
  }

  /// Gives `rows`, numbered in the block, the frame's numbers back.
  void globalize(std::span<std::uint64_t> rows) const {
    const std::vector<std::uint64_t>& frame_rows = block_->frame_rows;
    for (std::uint64_t& r : rows) {
      qel::check_index(r, frame_rows.size(), "row of a subtree");
      r = frame_rows[r];
    }
  }

  DecisionSlice decision_slice(qel::Rows rows) const {
    return slice_of(block_->decision.data(), block_->decision.size(), rows);
  }

  bool splittable(const DecisionSlice& slice) const { return frame_->splittable(slice); }

  /// As the frame orients them, the rows counted (or weighed) in the block.
  void orient_missing(Candidate& found, qel::Rows true_rows, qel::Rows false_rows) const {
    orient_missing_by(found, block_->decision, true_rows, false_rows);
  }
  template <class D>
  void orient_missing_by(Candidate& found, const std::vector<D>& decision, qel::Rows true_rows,
                         qel::Rows false_rows) const {
    frame_->orient_missing_by(found, decision, true_rows, false_rows);
  }

  LeafValue leaf_value(const DecisionSlice& slice, qel::RfRng& rng) const {
    return frame_->leaf_value(slice, rng);
  }

  double impurity_decrease(const DecisionSlice& slice, const Candidate& split) const {
    return frame_->impurity_decrease(slice, split);
  }

  // Bounded values, as the frame bounds them, the rows counted (or
  // weighed) in the block.
  bool bounds_values() const { return frame_->bounds_values(); }
  void bound(DecisionSlice& slice, const qel::ValueBounds& bounds) const {
    frame_->bound(slice, bounds);
  }
  std::pair<qel::ValueBounds, qel::ValueBounds> child_bounds(const qel::ValueBounds& bounds,
                                                             std::uint64_t attribute,
                                                             const Candidate& split,
                                                             qel::Rows true_rows,
                                                             qel::Rows false_rows) const {
    return child_bounds_by(block_->decision, bounds, attribute, split, true_rows, false_rows);
  }
  template <class D>
  std::pair<qel::ValueBounds, qel::ValueBounds> child_bounds_by(
      const std::vector<D>& decision, const qel::ValueBounds& bounds, std::uint64_t attribute,
      const Candidate& split, qel::Rows true_rows, qel::Rows false_rows) const {
    return frame_->child_bounds_by(decision, bounds, attribute, split, true_rows, false_rows);
  }

  double node_size(const DecisionSlice& slice) const { return frame_->node_size(slice); }
  bool keeps_split(const DecisionSlice& slice, const Candidate& split, double root_size) const {
    return frame_->keeps_split(slice, split, root_size);
  }

  std::optional<Candidate> new_split(qel::Rows rows, std::uint64_t feature,
                                     const DecisionSlice& slice, qel::RfRng& rng) const {
    qel::check_index(feature, block_->columns.size(), "attribute of a split search");
    if (const double* values = block_->value_columns[feature]; values != nullptr)
      return frame_->split_on_doubles(feature, values, slice, rows, rng);
    const impurity::RankedColumn& column = block_->columns[feature];
    if (column.ranked() && splits_on_ranks(rows.size()))
      return frame_->split_on_ranks(feature, column, slice, rows, rng);
    // A split the frame found on its ranks names its boundary rows by the frame's
    // numbers; it is settled here, so that the block's splits on ranks are
    // always its own.
    std::optional<Candidate> found = frame_->new_split(frame_rows(rows), feature, slice, rng);
    if (found && found->on_ranks) {
      Candidate settled{frame_->settle(feature, *found), found->score};
      settled.missing_true = found->missing_true;
      settled.missing_seen = found->missing_seen;
      found = settled;
    }
    return found;
  }

  bool splits_on_ranks(std::size_t rows) const { return frame_->splits_on_ranks(rows); }

  // A block of this block copies values from this one (see
  // `FeatureFrame::copy_values`).
  bool copies_values(std::uint64_t feature) const {
    return feature < block_->value_columns.size() && block_->value_columns[feature] != nullptr;
  }
  void copy_values(std::uint64_t feature, std::span<const std::uint64_t> rows, double* out) const {
    qel::check(copies_values(feature), "a column whose values a block copies");
    const double* values = block_->value_columns[feature];
    const std::size_t d = block_->frame_rows.size();
    for (std::size_t k = 0; k < rows.size(); ++k) {
      qel::check_index(rows[k], d, "row of a subtree");
      out[k] = values[rows[k]];
    }
  }
  template <class Slice>
  std::optional<Candidate> split_on_doubles(std::uint64_t feature, const double* values,
                                            const Slice& slice, qel::Rows rows,
                                            qel::RfRng& rng) const {
    return frame_->split_on_doubles(feature, values, slice, rows, rng);
  }

  /// The split of a column of the block, from its ranks there, as the
  /// frame finds it (see `FeatureFrame::split_on_ranks`).
  std::optional<Candidate> split_on_ranks(std::uint64_t feature,
                                          const impurity::RankedColumn& column,
                                          const DecisionSlice& slice, qel::Rows rows,
                                          qel::RfRng& rng) const {
    return frame_->split_on_ranks(feature, column, slice, rows, rng);
  }

  Pivot settle(std::uint64_t feature, const Candidate& found) const {
    if (!found.on_ranks || found.drawn) return frame_->settle(feature, found);
    Candidate in_frame = found;
    in_frame.boundary.below = frame_row(found.boundary.below);
    in_frame.boundary.above = frame_row(found.boundary.above);
    return frame_->settle(feature, in_frame);
  }

  using FrameRouter = decltype(std::declval<const Frame&>().growth_splitter(
      0, std::declval<const Candidate&>(), qel::Rows{}));

  LocalRouter<FrameRouter> growth_splitter(std::uint64_t feature, const Candidate& found,
                                           qel::Rows rows) const {
    if (found.on_ranks) {
      qel::check_index(feature, block_->columns.size(), "attribute of a split on ranks");
      const impurity::RankedColumn& column = block_->columns[feature];
      qel::check(column.ranked(), "a split on ranks is on a column of the block");
      return LocalRouter<FrameRouter>(
          impurity::RankRouter(column, found.boundary.rank, rows, found.missing_true));
    }
    // Every split of a column whose values the block copies is found on them.
    if (const double* values = block_->value_columns[feature]; values != nullptr) {
      const Pivot pivot = frame_->settle(feature, found);
      double bound = 0.0;
      switch (pivot.tag) {
        case Pivot::Tag::Float:
          bound = pivot.float_threshold();
          break;
        case Pivot::Tag::Signed:
          bound = static_cast<double>(pivot.signed_threshold());
          break;
        case Pivot::Tag::Unsigned:
          bound = static_cast<double>(pivot.unsigned_threshold());
          break;
        default:
          qel::panic("a split of copied values is a threshold");
      }
      return LocalRouter<FrameRouter>(values, bound, found.missing_true, rows);
    }
    return LocalRouter<FrameRouter>(frame_->growth_splitter(feature, found, frame_rows(rows)),
                                    rows);
  }

 private:
  struct Block {
    std::vector<std::uint64_t> frame_rows;        // per block row, its number in the frame
    std::vector<std::uint32_t> ranks;             // the copied columns, each block-row-major
    std::vector<impurity::RankedColumn> columns;  // per feature; in the block or empty
    std::vector<Decision> decision;               // per block row
    std::vector<std::uint64_t> lookup;            // `frame_rows(rows)`
    std::vector<std::uint64_t> copied;            // the features whose ranks are copied
    std::vector<double> values;                   // the copied values, each block-row-major
    std::vector<const double*> value_columns;     // per feature; in `values` or null
    std::vector<std::uint64_t> valued;            // the features whose values are copied
  };

  static Block& thread_block() {
    thread_local Block block;
    return block;
  }

  std::uint64_t frame_row(std::uint64_t local) const {
    qel::check_index(local, block_->frame_rows.size(), "row of a subtree");
    return block_->frame_rows[local];
  }

  /// The frame's numbers of `rows`, in a buffer reused by the next call.
  qel::Rows frame_rows(qel::Rows rows) const {
    std::vector<std::uint64_t>& out = block_->lookup;
    out.resize(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) out[i] = frame_row(rows[i]);
    return qel::Rows(out);
  }

  const Frame* frame_;
  Block* block_;
  std::size_t inner_rows_max_;
};

}  // namespace trov_arrow
