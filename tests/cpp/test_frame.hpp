/*
 * Test fixture that runs the engine over in-memory double columns and class labels, and records
 * what the engine asks of them. Frame gives decision slices, split candidates and splitters that
 * send a row to the true side when its value is greater than the threshold. It appends each
 * requested slice and feature to public logs, guarded by a mutex that copies of the Frame share.
 * Setting script replaces the built-in best_threshold search. DaAggregator must ingest a row's
 * unpermuted leaf before any permuted one, since permuted ingests read that baseline through
 * value().
 */
#pragma once
// A small frame written for the engine tests: a few vectors behind the
// RfInput contract, with a scriptable split search and a log of what the
// engine asked for.

#include <algorithm>
#include <bit>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/error.hpp"
#include "engine/forest/tree.hpp"
#include "engine/rfinput.hpp"
#include "engine/row_list.hpp"
#include "model/votes.hpp"

namespace testing_frame {

struct Pivot {
  double threshold = 0;
  friend bool operator==(const Pivot&, const Pivot&) = default;

  std::uint8_t packed_tag() const { return 0; }
  // The payload is the raw bit pattern of threshold and the tag is always 0, so unpack rebuilds
  // the exact same double; 3.5 round-trips unchanged.
  std::uint64_t packed_payload() const { return std::bit_cast<std::uint64_t>(threshold); }
  static Pivot unpack(std::uint8_t, std::uint64_t payload) {
    return Pivot{std::bit_cast<double>(payload)};
  }
  static qel::KeyTest key_test(std::uint8_t) { return qel::KeyTest::Compare; }
};

struct Splitter {
  const std::vector<double>* column;
  double threshold;
  qel::Rows rows;
  template <class F>
  void route(F&& f) const {
    // Calls f(side, row) in the order of rows, duplicates included, so the engine's partition
    // keeps row order on both sides; column must outlive the Splitter.
    for (const std::uint64_t r : rows) f((*column)[r] > threshold, r);
  }
};

struct Slice {
  std::vector<std::uint64_t> decisions;
  trov_arrow::classification::Votes counts;
};

class DaAggregator;

/// Classification over double columns; a row goes to the true side when its
/// value is greater than the pivot's threshold.
class Frame {
 public:
  using Pivot = testing_frame::Pivot;
  using LeafValue = std::uint64_t;
  using Votes = trov_arrow::classification::Votes;
  using DecisionSlice = Slice;
  using Splitter = testing_frame::Splitter;
  using DaAggregator = testing_frame::DaAggregator;
  using Candidate = qel::SplitCandidate<Pivot>;
  using Script = std::function<std::optional<Candidate>(qel::Rows, std::uint64_t)>;

  Frame(std::vector<std::vector<double>> columns, std::vector<std::uint64_t> classes,
        std::uint64_t n_classes)
      : columns_(std::move(columns)), classes_(std::move(classes)), n_classes_(n_classes) {}

  std::uint64_t nrow() const { return classes_.size(); }
  std::uint64_t ncol() const { return columns_.size(); }

  Slice decision_slice(qel::Rows rows) const {
    {
      std::lock_guard<std::mutex> lock(*log_mu_);
      // Logged before counting, and once per call, so tests can check the order in which nodes
      // were sliced.
      slices.emplace_back(rows.begin(), rows.end());
    }
    Slice s{{}, Votes(n_classes_)};
    for (auto r : rows) {
      s.decisions.push_back(classes_[r]);
      s.counts.add_vote(classes_[r]);
    }
    return s;
  }
  bool splittable(const Slice& s) const {
    int nonzero = 0;
    for (auto c : s.counts.counts) nonzero += c > 0;
    // Needs at least two classes present: counts (0, 0, 3) give 1 and the node becomes a leaf.
    return nonzero >= 2;
  }
  std::optional<Candidate> new_split(qel::Rows rows, std::uint64_t feature, const Slice&,
                                     qel::RfRng&) const {
    {
      std::lock_guard<std::mutex> lock(*log_mu_);
      asked.push_back(feature);
    }
    // A script returning an empty optional makes every feature fail to split.
    if (script) return script(rows, feature);
    return best_threshold(rows, feature);
  }
  std::uint64_t leaf_value(const Slice& s, qel::RfRng& rng) const { return s.counts.majority(rng); }
  Splitter splitter(std::uint64_t feature, const Pivot& p, qel::Rows rows) const {
    qel::check_index(feature, columns_.size(), "attribute");
    return Splitter{&columns_[feature], p.threshold, rows};
  }
  Pivot settle(std::uint64_t, const Candidate& c) const { return c.pivot; }
  Splitter growth_splitter(std::uint64_t feature, const Candidate& c, qel::Rows rows) const {
    return splitter(feature, c.pivot, rows);
  }
  Votes new_votes() const { return Votes(n_classes_); }

  const std::vector<std::uint64_t>& classes() const { return classes_; }
  const std::vector<std::vector<double>>& columns() const { return columns_; }

  /// A plain search: the threshold between distinct values that leaves the
  /// fewest misclassified rows (score = -errors).
  std::optional<Candidate> best_threshold(qel::Rows rows, std::uint64_t feature) const {
    std::optional<Candidate> best;
    for (auto r : rows) {
      const double t = columns_[feature][r];
      std::vector<std::uint64_t> ct(n_classes_), cf(n_classes_);
      std::uint64_t nt = 0, nf = 0;
      for (auto q : rows) {
        if (columns_[feature][q] > t) {
          ++ct[classes_[q]];
          ++nt;
        } else {
          ++cf[classes_[q]];
          ++nf;
        }
      }
      // A threshold that leaves one side empty is skipped, so the largest value never becomes a
      // candidate.
      if (nt == 0 || nf == 0) continue;
      // Score is the number of rows that match their side's majority; with values 1..6 and classes
      // 0,0,0,1,1,1, t = 3 gives 3 + 3 = 6. Strict > keeps the earliest row's threshold on equal
      // scores.
      const double score = static_cast<double>(*std::max_element(ct.begin(), ct.end()) +
                                               *std::max_element(cf.begin(), cf.end()));
      if (!best || score > best->score) best = Candidate{Pivot{t}, score};
    }
    return best;
  }

  Script script;
  mutable std::vector<qel::RowList> slices;
  mutable std::vector<std::uint64_t> asked;

 private:
  // Held by shared_ptr because std::mutex cannot be copied, and copies of a Frame must still copy.
  std::shared_ptr<std::mutex> log_mu_ = std::make_shared<std::mutex>();  // workers log too
  std::vector<std::vector<double>> columns_;
  std::vector<std::uint64_t> classes_;
  std::uint64_t n_classes_;
};

/// Classification accuracy decrease, written plainly for the tests.
class DaAggregator {
 public:
  DaAggregator(const Frame& f, const qel::RowList& oob, std::uint64_t n_rows)
      : frame_(&f), baseline_(n_rows), n_oob_(oob.size()) {}
  void ingest(bool permuted, std::uint64_t feature, const qel::RowList& rows, std::uint64_t leaf) {
    if (!permuted) {
      for (auto r : rows) baseline_.at(r) = leaf;
      return;
    }
    // Per row: 0 when the permuted leaf equals the baseline, -1 when only the permuted leaf is
    // right, +1 when only the baseline was right. With truth 1, baseline 1 and permuted 0, the row
    // adds 1.
    std::int64_t s = 0;
    for (auto r : rows) {
      const auto b = baseline_.at(r).value();
      const auto t = frame_->classes()[r];
      if (b == leaf) continue;
      s += leaf == t ? -1 : (b == t ? 1 : 0);
    }
    totals_[feature] += s;
    ingested[feature].insert(ingested[feature].end(), rows.begin(), rows.end());
    // Sized to every row so it can be indexed by row number; rows never ingested for this feature
    // stay empty.
    shuffled_leaf[feature].resize(baseline_.size());
    for (auto r : rows) shuffled_leaf[feature][r] = leaf;
  }
  std::vector<std::pair<std::uint64_t, double>> mda_iter() const {
    std::vector<std::pair<std::uint64_t, double>> out;
    // Each feature's summed score is divided by the OOB count fixed at construction. Features
    // never ingested with permuted set are absent.
    for (auto [f, t] : totals_) out.emplace_back(f, static_cast<double>(t) / n_oob_);
    return out;
  }
  void add_baseline_vote(std::uint64_t row, trov_arrow::classification::Votes& v) const {
    v.add_vote(baseline_.at(row).value());
  }
  std::uint64_t baseline_of(std::uint64_t row) const { return baseline_.at(row).value(); }
  const std::vector<std::optional<std::uint64_t>>& baseline() const { return baseline_; }

  std::map<std::uint64_t, std::vector<std::uint64_t>> ingested;
  std::map<std::uint64_t, std::vector<std::optional<std::uint64_t>>> shuffled_leaf;
  std::map<std::uint64_t, std::int64_t> totals_;

 private:
  const Frame* frame_;
  std::vector<std::optional<std::uint64_t>> baseline_;
  std::uint64_t n_oob_;
};

// Fails at compile time if Frame or DaAggregator stops meeting the engine's concepts.
static_assert(qel::RfInput<Frame>);
static_assert(qel::AccuracyDecreaseAggregator<DaAggregator, Frame>);

/// `n` rows with values 0 .. n-1 in each of `ncol` columns and alternating
/// classes, whose every split peels off the row with the largest value: the
/// tree grows one level per row until the depth budget stops it.
inline Frame peeling_frame(std::size_t n, std::size_t ncol) {
  std::vector<double> values(n);
  std::vector<std::uint64_t> classes(n);
  for (std::size_t i = 0; i < n; ++i) {
    values[i] = static_cast<double>(i);
    classes[i] = i % 2;
  }
  Frame f(std::vector<std::vector<double>>(ncol, values), classes, 2);
  // The script ignores the column and uses the row index, which equals the value here. For rows
  // {0..4}, hi = 4 and the pivot is 3.5, so only row 4 goes true. Alternating classes keep every
  // node of two or more rows splittable.
  f.script = [](qel::Rows rows, std::uint64_t) {
    double hi = -1;
    for (auto r : rows) hi = std::max(hi, static_cast<double>(r));  // value of row r is r
    return std::optional<Frame::Candidate>(Frame::Candidate{Pivot{hi - 0.5}, 1.0});
  };
  return f;
}

template <class F>
std::string panic_message(F&& f) {
  // Only qel::Panic is caught; any other exception propagates, and a normal return of f gives "<no
  // panic>".
  try {
    f();
  } catch (const qel::Panic& p) {
    return p.message();
  }
  return "<no panic>";
}

}  // namespace testing_frame
