#pragma once
// Growing a subtree from a compact copy of its rows' data.
//
// Deep in a tree, a node's rows are a sparse scatter over the table: each
// split search reads one rank and one decision per row from anywhere in
// columns that do not fit the caches, and the subtree below reads them
// again at every level. Once a node is small, its rows' ranks of the
// columns it may search and their decisions are copied into one block, the
// rows renumbered within it, and the whole subtree grows from the block.

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "engine/error.hpp"
#include "engine/rng.hpp"
#include "engine/row_list.hpp"
#include "model/feature_frame.hpp"
#include "model/split_search.hpp"

namespace trov_arrow {

/// Routes a subtree's rows, numbered in its block, through a split: by the
/// block's ranks, or by the frame's router over the rows' table numbers.
class LocalRouter {
 public:
  explicit LocalRouter(impurity::RankRouter by_rank) : router_(by_rank) {}
  LocalRouter(GrowthRouter on_table, qel::Rows local) : router_(OnTable{on_table, local}) {}

  template <class Fn>
  void route(Fn&& f) const {
    if (const auto* r = std::get_if<impurity::RankRouter>(&router_)) {
      r->route(f);
      return;
    }
    const OnTable& t = std::get<OnTable>(router_);
    std::size_t i = 0;
    t.router.route([&](bool side, std::uint64_t) { f(side, t.local[i++]); });
  }

 private:
  struct OnTable {
    GrowthRouter router;  // over the same rows in table numbers
    qel::Rows local;
  };
  std::variant<impurity::RankRouter, OnTable> router_;
};

/// A `Frame` seen through the block of one subtree: rows are numbered
/// 0 .. distinct rows - 1 in the order of the subtree's root. Columns whose
/// search needs only their ranks are searched in the block; any other column
/// is searched by the frame over the rows' table numbers. Every search finds
/// what the frame would find on the same rows, with the same pivot.
///
/// The block belongs to the calling thread, which grows one such subtree at
/// a time: a new `LocalFrame` reuses it.
template <class Frame>
class LocalFrame {
 public:
  using DecisionSlice = typename Frame::DecisionSlice;
  using Pivot = typename Frame::Pivot;
  using Candidate = typename Frame::Candidate;
  using LeafValue = typename Frame::LeafValue;
  using Decision = typename Frame::Decision;

  /// Copies the data of `rows` (table numbers) into this thread's block and
  /// renumbers `rows` within it. Repeats of a row (bootstrap copies) sit
  /// next to each other and share one number, as they shared one before.
  LocalFrame(const Frame& frame, std::span<std::uint64_t> rows)
      : frame_(&frame), block_(&thread_block()) {
    Block& b = *block_;
    b.table_rows.clear();
    std::uint64_t before = ~std::uint64_t{0};  // no row
    for (std::uint64_t& r : rows) {
      if (r != before) {
        before = r;
        b.table_rows.push_back(r);
      }
      r = b.table_rows.size() - 1;
    }
    const std::size_t d = b.table_rows.size();
    const std::uint64_t* table_rows = b.table_rows.data();
    // The columns copied are those whose search reads nothing but ranks.
    const std::vector<impurity::RankedColumn>& ranked = frame.ranks().columns;
    std::vector<std::uint64_t>& copied = b.copied;
    copied.clear();
    for (std::uint64_t f = 0; f < ranked.size(); ++f)
      if (ranked[f].ranks_suffice()) copied.push_back(f);
    b.ranks.resize(copied.size() * d);
    b.columns.assign(frame.ncol(), impurity::RankedColumn{});
    constexpr std::size_t kAhead = 16;
    for (std::size_t slot = 0; slot < copied.size(); ++slot) {
      const impurity::RankedColumn& column = ranked[copied[slot]];
      std::uint32_t* to = b.ranks.data() + slot * d;
      for (std::size_t k = 0; k < d; ++k) {
        if (k + kAhead < d) __builtin_prefetch(column.ranks + table_rows[k + kAhead]);
        to[k] = column.ranks[table_rows[k]];
      }
      qel::check_index(copied[slot], b.columns.size(), "ranked column of a subtree");
      b.columns[copied[slot]] = impurity::RankedColumn{to, column.distinct, true};
    }
    const std::vector<Decision>& decision = frame.decision();
    b.decision.resize(d);
    for (std::size_t k = 0; k < d; ++k) {
      qel::check_index(table_rows[k], decision.size(), "row of the decision");
      b.decision[k] = decision[table_rows[k]];
    }
  }

  /// Gives `rows`, numbered in the block, their table numbers back.
  void globalize(std::span<std::uint64_t> rows) const {
    const std::vector<std::uint64_t>& table_rows = block_->table_rows;
    for (std::uint64_t& r : rows) {
      qel::check_index(r, table_rows.size(), "row of a subtree");
      r = table_rows[r];
    }
  }

  DecisionSlice decision_slice(qel::Rows rows) const {
    return frame_->slice_of(block_->decision.data(), block_->decision.size(), rows);
  }

  bool splittable(const DecisionSlice& slice) const { return frame_->splittable(slice); }

  LeafValue leaf_value(const DecisionSlice& slice, qel::RfRng& rng) const {
    return frame_->leaf_value(slice, rng);
  }

  std::optional<Candidate> new_split(qel::Rows rows, std::uint64_t feature,
                                     const DecisionSlice& slice, qel::RfRng& rng) const {
    qel::check_index(feature, block_->columns.size(), "attribute of a split search");
    const impurity::RankedColumn& column = block_->columns[feature];
    if (column.ranked()) return Frame::Scans::on_ranks(column, slice, rows);
    // A split the frame found on its ranks names its boundary rows by table
    // numbers; it is settled here, so that the block's splits on ranks are
    // always its own.
    std::optional<Candidate> found = frame_->new_split(table_rows(rows), feature, slice, rng);
    if (found && found->on_ranks) found = Candidate{frame_->settle(feature, *found), found->score};
    return found;
  }

  Pivot settle(std::uint64_t feature, const Candidate& found) const {
    if (!found.on_ranks) return frame_->settle(feature, found);
    Candidate in_table = found;
    in_table.boundary.below = table_row(found.boundary.below);
    in_table.boundary.above = table_row(found.boundary.above);
    return frame_->settle(feature, in_table);
  }

  LocalRouter growth_splitter(std::uint64_t feature, const Candidate& found, qel::Rows rows) const {
    if (found.on_ranks) {
      qel::check_index(feature, block_->columns.size(), "attribute of a split on ranks");
      const impurity::RankedColumn& column = block_->columns[feature];
      qel::check(column.ranked(), "a split on ranks is on a column of the block");
      return LocalRouter(impurity::RankRouter(column, found.boundary.rank, rows));
    }
    return LocalRouter(frame_->growth_splitter(feature, found, table_rows(rows)), rows);
  }

 private:
  struct Block {
    std::vector<std::uint64_t> table_rows;        // per block row, its table number
    std::vector<std::uint32_t> ranks;             // the copied columns, each block-row-major
    std::vector<impurity::RankedColumn> columns;  // per feature; in the block or empty
    std::vector<Decision> decision;               // per block row
    std::vector<std::uint64_t> lookup;            // `table_rows(rows)`
    std::vector<std::uint64_t> copied;            // the features whose ranks are copied
  };

  static Block& thread_block() {
    thread_local Block block;
    return block;
  }

  std::uint64_t table_row(std::uint64_t local) const {
    qel::check_index(local, block_->table_rows.size(), "row of a subtree");
    return block_->table_rows[local];
  }

  /// The table numbers of `rows`, in a buffer reused by the next call.
  qel::Rows table_rows(qel::Rows rows) const {
    std::vector<std::uint64_t>& out = block_->lookup;
    out.resize(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) out[i] = table_row(rows[i]);
    return qel::Rows(out);
  }

  const Frame* frame_;
  Block* block_;
};

}  // namespace trov_arrow
