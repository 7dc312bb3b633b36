/*
 * Fits a random forest of classification or regression trees on a columnar table, predicts with
 * it, and exports its results as Arrow-style arrays and tables. fit checks its inputs in a fixed
 * order: counts and shapes, nulls, finiteness, metadata capture, reserved keys and codes, growth
 * limits, then option combinations. It then builds the training parameters, row sampling and a
 * growth plan, and grows a Gini, entropy or regression forest into the variant model_. Each
 * prediction method first runs check_prediction_input and then dispatches on model_ with
 * std::visit. They share prediction_threads and per_tree_values, which turn the leaf a row reaches
 * in each kept tree into votes, means, node numbers or leaf values. The pytrov helpers turn the
 * raw decision column, weights and monotonic constraints into the forms fit reads.
 */
#include "model/random_forest.hpp"
#include "model/fit_options.hpp"
#include "model/prediction_rules.hpp"
#include "model/threads.hpp"
#include "model/utf8.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>

namespace trov_arrow {
namespace {

using qel::panic;

// Panics at the first column that has any null. fit calls it only when missing values are not
// learned, and validate_x only when the model did not learn them.
void check_no_nulls(const Table& t) {
  for (const Column& c : t.columns)
    if (c.null_count > 0) panic("NA values are not supported");
}

/// NaN or an infinity in a numeric decision would spread through every mean.
void check_finite_decision(const Decision& y) {
  // Reports only the first non-finite row, naming NaN or infinity and the row. The decision's name
  // is quoted only when it is non-empty.
  for (std::size_t r = 0; r < y.values.size(); ++r)
    if (!std::isfinite(y.values[r]))
      throw InvalidInput(
          "the decision" + (y.name.empty() ? std::string() : " '" + y.name + "'") + " holds " +
          (std::isnan(y.values[r]) ? std::string("NaN") : std::string("an infinite value")) +
          " at row " + std::to_string(r) + "; a regression decision must be finite numbers");
}

/// `x` as printf's `%g` writes it.
std::string short_number(double x) {
  // %g with its default precision writes at most about a dozen characters for any double (sign,
  // six digits, point and exponent), so 32 bytes hold it.
  char out[32];
  std::snprintf(out, sizeof out, "%g", x);
  return out;
}

/// A regression tree sums its rows' decisions and their squares (times
/// their weights) and squares the sum to score a split; the reports sum
/// squared errors (up to twice the largest decision, squared) over rows. A
/// decision so large that those sums overflow would leave every score NaN
/// and every recorded impurity decrease infinite. `rows` is the most rows a
/// tree holds, `weight` the most weight when the tree weighs its rows (0
/// when it does not).
void check_decision_squares(const Decision& y, double rows, double weight) {
  if (y.values.empty()) return;
  // Finds the row of largest magnitude. The comparison is strict, so on a tie the earliest row is
  // kept and named in the message.
  std::size_t at = 0;
  for (std::size_t r = 1; r < y.values.size(); ++r)
    if (std::fabs(y.values[r]) > std::fabs(y.values[at])) at = r;
  const double largest = std::fabs(y.values[at]);
  // fits(n) asks whether (largest·n)², times 4 for an error of up to twice the decision, is still
  // finite. For example, largest 1e150 and n 1e9 give a sum of 1e159, whose square of about 1e318
  // overflows a double and is refused.
  auto fits = [&](double n) {
    const double sum = largest * n;
    return std::isfinite(sum * sum * 4.0);
  };
  const std::string where =
      " holds " + short_number(y.values[at]) + " at row " + std::to_string(at);
  const std::string name = y.name.empty() ? std::string() : " '" + y.name + "'";
  // rows bounds how many drawn rows a tree can sum over, since each is drawn at most once per row
  // or as often as its weight.
  if (!fits(rows))
    throw InvalidInput("the decision" + name + where +
                       ": squared and summed over the rows it overflows; divide the decision by "
                       "a common factor");
  // When trees do not weigh rows, weight is 0, so sum is 0 and this check always passes (fit has
  // already refused non-finite decisions).
  if (!fits(weight))
    throw InvalidInput("sample_weight adds up to " + short_number(weight) + " and the decision" +
                       name + where +
                       ": their product, squared, overflows a tree's sums; divide every weight "
                       "or the decision by a common factor");
}

/// A forest that learns missing values keys a missing value with the
/// largest 64-bit key, which is also the key of the largest int64 and
/// uint64 values: such a value would be learned as a value and read as
/// missing when predicting. Refused, by column and row.
void check_no_missing_key_values(const Table& df) {
  // Only int64 and uint64 columns are scanned. A column without a dtype is skipped, and so is one
  // that has rows but no values buffer.
  for (std::size_t c = 0; c < df.columns.size(); ++c) {
    const Column& col = df.columns[c];
    const auto dtype = col.try_dtype();
    if (!dtype || (*dtype != ArrayDType::I64 && *dtype != ArrayDType::U64)) continue;
    if (col.length > 0 && col.values == nullptr) continue;
    // Both types are read as 64-bit unsigned words. The largest int64 has the same bits as the
    // uint64 value 2^63−1, so one comparison against the reserved word finds it in either type.
    const auto* keys = static_cast<const std::uint64_t*>(col.values);
    const std::uint64_t reserved = *dtype == ArrayDType::I64
                                       ? std::uint64_t{std::numeric_limits<std::int64_t>::max()}
                                       : std::numeric_limits<std::uint64_t>::max();
    for (std::uint64_t r = 0; r < col.length; ++r) {
      // A row already marked missing may hold any bits and is skipped. Only a present value equal
      // to the reserved key is refused, and the first such row ends the scan.
      if (keys[r] != reserved || (col.missing && col.missing->test(r))) continue;
      throw InvalidInput(
          "column '" + (c < df.names.size() ? df.names[c] : std::string()) + "' holds " +
          (*dtype == ArrayDType::I64 ? "9223372036854775807, the largest int64,"
                                     : "18446744073709551615, the largest uint64,") +
          " at row " + std::to_string(r) +
          ": a forest that learns missing values keeps that value for a missing one; cast the "
          "column to float64, or make the value null");
    }
  }
}

/// A class code past the decision's dictionary names no class.
void check_decision_codes(const Decision& y) {
  // Codes must be strictly below the dictionary size: with 3 classes, codes 0, 1 and 2 pass and 3
  // panics.
  for (std::size_t r = 0; r < y.codes.size(); ++r)
    if (y.codes[r] >= y.dictionary.size())
      panic("Decision code " + std::to_string(y.codes[r]) + " at row " + std::to_string(r) +
            " is not below the number of classes " + std::to_string(y.dictionary.size()));
}

/// The size rules of growth, each within its range.
void check_growth_limits(const FitParams& p) {
  // An absent max_depth means no limit. Only an explicit 0 is refused, since it would allow
  // nothing beyond the root.
  if (p.max_depth && *p.max_depth == 0)
    throw InvalidInput(
        "max_depth must be at least 1 (the root is at depth 0), or None for no "
        "limit; got 0");
  if (p.min_samples_split < 2)
    throw InvalidInput("min_samples_split must be at least 2, got " +
                       std::to_string(p.min_samples_split));
  if (p.min_samples_leaf < 1) throw InvalidInput("min_samples_leaf must be at least 1, got 0");
  // The remaining option checks in check_fit_options run only after these size rules pass.
  check_fit_options(p);
}

/// The rows each tree draws; refuses counts outside 1 .. nrow.
qel::Sampling sampling_of(const FitParams& p, std::uint64_t nrow) {
  // Replacement follows bootstrap. draws is set only when max_samples asks for a count other than
  // nrow, so check_rows_left_out reads draws of 0 as drawing every row.
  qel::Sampling s;
  s.replace = p.bootstrap;
  if (p.max_samples) {
    if (*p.max_samples == 0 || *p.max_samples > nrow)
      throw InvalidInput("max_samples must be between 1 and the " + std::to_string(nrow) +
                         " rows, got " + std::to_string(*p.max_samples));
    // As many draws as rows is what no count asks for.
    if (*p.max_samples != nrow) s.draws = *p.max_samples;
  }
  return s;
}

/// Refuses out-of-bag results and permutation importance of trees that
/// leave no row out: without bootstrap, trees that draw every row (of
/// positive weight, which alone are drawn or left out).
void check_rows_left_out(const FitParams& p, const qel::Sampling& s) {
  // Bootstrap draws, and fits that ask for neither out-of-bag results nor importance, need no
  // check. Only sampling without replacement that covers every eligible row is refused.
  if (p.bootstrap || !(p.oob || p.importance)) return;
  const std::string refused =
      "out-of-bag results and permutation importance need rows that the trees leave out: ";
  const std::string what = "; set oob=False and importance=False, or draw fewer rows";
  if (s.draws == 0)
    throw InvalidInput(refused +
                       "bootstrap=False draws every row once unless max_samples is below the "
                       "number of rows" +
                       what);
  // With weights only rows of positive weight (support) can be drawn, so drawing as many as the
  // support holds leaves none out. For example, 100 rows of which 60 weigh more than 0, with
  // max_samples 60, are refused.
  if (s.weights && s.draws >= s.weights->support.size())
    throw InvalidInput(refused +
                       "bootstrap=False draws every row of positive weight once unless "
                       "max_samples is below their number (" +
                       std::to_string(s.weights->support.size()) + ")" + what);
}

/// The weights of `p` in the forms the draws use; refuses weights that
/// are not one per row, negative, not finite, all zero or adding up to
/// `qel::RowWeights::kMaxTotal` or more.
std::shared_ptr<const qel::RowWeights> row_weights(const FitParams& p, std::uint64_t nrow) {
  // No weights gives a null pointer, which the later checks in fit read as unweighted rows.
  if (!p.sample_weight) return nullptr;
  const std::vector<double>& w = *p.sample_weight;
  if (w.size() != nrow)
    throw InvalidInput("sample_weight holds " + std::to_string(w.size()) +
                       " weights for a table of " + std::to_string(nrow) + " rows");
  // Every weight is checked by row before the total is judged, so an invalid single weight is
  // reported before an all-zero or overflowing sum.
  double total = 0.0;
  for (std::size_t r = 0; r < w.size(); ++r) {
    if (!std::isfinite(w[r]) || w[r] < 0.0)
      throw InvalidInput("sample_weight holds " +
                         std::string(std::isnan(w[r])       ? "NaN"
                                     : !std::isfinite(w[r]) ? "an infinite weight"
                                                            : "a negative weight") +
                         " at row " + std::to_string(r) +
                         "; weights must be finite numbers of at least 0");
    total += w[r];
  }
  // Written negated so that a total of 0 is refused. Each weight is already known to be finite and
  // non-negative, so the total cannot be NaN here.
  if (!(total > 0.0))
    throw InvalidInput("sample_weight is 0 for every row: no row is left to learn from");
  // A sum of finite weights can still overflow to infinity; !(inf < kMaxTotal) is true, so that
  // case is refused along with totals at or above the limit.
  if (!(total < qel::RowWeights::kMaxTotal))
    throw InvalidInput("sample_weight adds up to " + short_number(total) + ", more than the " +
                       short_number(qel::RowWeights::kMaxTotal) +
                       " a tree's sums can hold; divide every weight by a common factor");
  return std::make_shared<qel::RowWeights>(qel::RowWeights::of(w));
}

// Records what validate_x later compares a prediction table against: categorical levels per
// column, column count, row count, names and dtypes in column order.
Metadata capture_metadata(const Table& df) {
  Metadata m;
  m.categorical_features_unique_values = get_categorical_features_unique_values(df);
  m.ncol = df.ncol();
  m.nrow = df.nrow;
  m.col_names = df.names;
  for (const Column& c : df.columns) m.col_dtypes.push_back(c.dtype());
  return m;
}

// One uint64 column per class, named by the class levels and in their order.
ExportedTable votes_table(std::string name, const std::vector<std::string>& levels,
                          std::vector<std::vector<std::uint64_t>> columns) {
  ExportedTable t;
  t.name = std::move(name);
  t.column_names = levels;
  for (auto& col : columns) t.columns.push_back(export_u64(std::move(col)));
  return t;
}

// Vote counts of every row as one column per class.
ExportedTable class_counts_table(std::string name, const std::vector<std::string>& levels,
                                 const std::vector<classification::Votes>& votes,
                                 std::uint64_t nrow) {
  // Each cell starts at 0, so rows past votes.size() and classes past a row's counts stay 0. Votes
  // past nrow are ignored.
  std::vector<std::vector<std::uint64_t>> columns(levels.size(),
                                                  std::vector<std::uint64_t>(nrow, 0));
  for (std::size_t r = 0; r < votes.size() && r < nrow; ++r) {
    const auto& counts = votes[r].counts;
    // A row may count fewer classes than the model has levels, but never more.
    if (counts.size() > levels.size())
      panic("Vote counts name " + std::to_string(counts.size()) + " classes but the model has " +
            std::to_string(levels.size()) + " decision levels");
    for (std::size_t k = 0; k < counts.size(); ++k) columns[k][r] = counts[k];
  }
  return votes_table(std::move(name), levels, std::move(columns));
}

// Picks each row's majority class from its out-of-bag votes. One generator, seeded from seed with
// stream 1, is passed to majority row after row, so the same seed and votes always give the same
// codes.
ExportedArray class_winners(const std::vector<classification::Votes>& votes,
                            const std::vector<std::string>& levels, std::uint64_t seed) {
  qel::RfRng rng = qel::RfRng::from_seed(seed, 1);
  std::vector<std::uint64_t> codes;
  codes.reserve(votes.size());
  for (const auto& v : votes) {
    const std::uint64_t k = v.majority(rng);
    qel::check_index(k, levels.size(), "class of a prediction");
    codes.push_back(k);
  }
  return export_dictionary(std::move(codes), levels);
}

// Each row's mean of its out-of-bag regression votes, in row order, exported as float64.
ExportedArray means(const std::vector<regression::Votes>& votes) {
  std::vector<double> out;
  out.reserve(votes.size());
  for (const auto& v : votes) out.push_back(v.mean());
  return export_f64(std::move(out));
}

}  // namespace

// Sums nodes and bytes over kept trees, then adds growth-record bytes. A forest that did not keep
// its trees returns zeros before the growth records are counted.
RandomForest::NodeStorage RandomForest::node_storage() const {
  return std::visit(
      [](const auto& m) {
        NodeStorage out;
        if (!m.forest.trees.is_kept()) return out;
        for (const auto& tree : m.forest.trees.items()) {
          out.nodes += tree.size();
          out.bytes += tree.memory_bytes();
        }
        for (const auto& record : m.forest.growth) out.bytes += record.memory_bytes();
        return out;
      },
      model_);
}

// The tree count from trees.len(), which tree() calls counted trees when the trees themselves were
// not kept.
std::uint64_t RandomForest::n_trees() const {
  return std::visit([](const auto& m) { return m.forest.trees.len(); }, model_);
}

const Metadata& RandomForest::meta() const {
  return std::visit([](const auto& m) -> const Metadata& { return m.meta; }, model_);
}

RandomForest RandomForest::fit(Table df, Decision y, const FitParams& p, const qel::Watch* watch) {
  // Without an explicit tries, default_tries gives round(√ncol): 10 columns give 3.
  const std::uint64_t tries = p.tries ? *p.tries : pytrov::default_tries(df.ncol());
  if (p.trees == 0) panic("Trees parameter must be greater than 0");
  if (tries == 0) panic("Tries parameter must be greater than 0");
  // tries may equal ncol, in which case every column is tried at each split.
  if (tries > df.ncol()) panic("Tries cannot be greater than ncol");
  if (df.nrow == 0) panic("Data frame cannot be empty");
  if (y.length != df.nrow) panic("Decision length must be equal number of data frame rows");
  // When missing values are learned, nulls in features pass. Nulls in the decision are refused on
  // the next line either way.
  if (!p.missing) check_no_nulls(df);
  if (y.null_count > 0) panic("NA values are not supported");
  // Only regression decisions are scanned; class codes are checked separately below.
  if (y.kind == Decision::Kind::Float64) check_finite_decision(y);
  Metadata meta = capture_metadata(df);  // refuses unsupported column kinds first
  meta.learns_missing = p.missing;
  // Runs after capture_metadata, so unsupported column kinds are refused before any values are
  // scanned.
  if (p.missing) check_no_missing_key_values(df);
  if (y.kind == Decision::Kind::CategoricalU64) check_decision_codes(y);
  check_category_codes(df);
  check_growth_limits(p);
  // An empty result means no column is constrained.
  meta.monotonic = pytrov::monotonic_constraints(df, y, p);
  // Every criterion other than Gini needs a categorical decision.
  if (p.criterion != FitParams::Criterion::Gini && y.kind != Decision::Kind::CategoricalU64)
    throw InvalidInput(
        "criterion 'entropy' scores class counts: a regression forest splits by squared error");
  if (p.covers && !p.save_forest)
    throw InvalidInput(
        "covers are kept with the trees: they cannot be combined with "
        "save_forest=False");
  if (p.keep_leaf_values) {
    if (y.kind != Decision::Kind::Float64)
      throw InvalidInput(
          "keep_leaf_values keeps regression targets for quantiles; a classification forest "
          "cannot keep them");
    if (!p.save_forest)
      throw InvalidInput(
          "keep_leaf_values needs the trees: it cannot be combined with "
          "save_forest=False");
    // The row count must fit in 32 bits, as with_covers also requires: at most 4294967295 rows.
    if (df.nrow > std::numeric_limits<std::uint32_t>::max())
      throw InvalidInput("keep_leaf_values takes tables of up to 4294967295 rows");
  }
  if (p.leaf_class_shares) {
    if (y.kind != Decision::Kind::CategoricalU64)
      throw InvalidInput(
          "leaf_class_shares keeps each leaf's class shares; a regression forest has no classes");
    if (!p.save_forest)
      throw InvalidInput(
          "leaf_class_shares keeps the shares with the trees: it cannot be combined with "
          "save_forest=False");
  }
  // The thread count is resolved once here, and the growth plan reads it from train.
  qel::TrainParams train{
      p.trees, tries, p.save_forest, p.importance, p.oob, p.seed, resolve_threads(p.threads)};
  if (p.max_depth) train.max_depth = *p.max_depth;
  // The sampling comes first and weights are attached after. check_rows_left_out reads both the
  // draw count and the weights' support, so it must run last.
  train.sampling = sampling_of(p, df.nrow);
  train.sampling.weights = row_weights(p, df.nrow);
  check_rows_left_out(p, train.sampling);
  if (y.kind == Decision::Kind::Float64) {
    // A tree holds the drawn rows (at most one per row, or each row as often
    // as its whole weight), or without bootstrap weighs the rows it holds.
    const auto& w = train.sampling.weights;
    const bool weighed = w && !train.sampling.replace;
    // The number of table rows bounds a tree's row count. The weight bound is the weight total
    // only when rows are weighed rather than repeated, and 0 otherwise, which makes that check
    // pass.
    check_decision_squares(y, static_cast<double>(df.nrow), weighed ? w->total : 0.0);
  }
  train.leaf_samples = p.keep_leaf_values;
  train.covers = p.covers;
  train.leaf_shares = p.leaf_class_shares;
  const GrowthLimits limits = growth_limits(p, meta);
  std::optional<PartOf> part;
  if (p.tree_range) {
    const auto [begin, end] = *p.tree_range;
    // Requires 0 ≤ begin < end ≤ trees: with 100 trees, (0, 100) is the whole forest and (50, 50)
    // is refused.
    if (begin >= end || end > p.trees)
      throw InvalidInput("tree_range (" + std::to_string(begin) + ", " + std::to_string(end) +
                         ") must satisfy 0 <= start < stop <= trees (" + std::to_string(p.trees) +
                         ")");
    train.begin = begin;
    train.end = end;
    // Partial fits always keep contributions, whatever the other options say.
    train.keep_contributions = true;
    // Records the range, the full tree count, the seed, a fingerprint of df, y, p and tries, the
    // importance and oob flags, and the sampling the part was grown with.
    part = PartOf{
        begin,        end,   p.trees,       p.seed, pytrov::training_fingerprint(df, y, p, tries),
        p.importance, p.oob, train.sampling};
  }
  // Without bootstrap, weights that are not all whole numbers are weighed
  // in the split search and the leaves instead of repeating rows. Every
  // frame, whatever its statistic, is prepared and grown alike.
  const std::shared_ptr<const qel::RowWeights>& weights = train.sampling.weights;
  // Rows are weighed only with weights, no replacement, and no whole-number copies to repeat rows
  // by.
  const bool weighs_rows = weights && !train.sampling.replace && weights->copies.empty();
  // By scikit-learn's rules, a row drawn more than once counts once in the
  // size rules. At the smallest limits that changes no tree's meaning (the
  // copies of one row cannot be split, and any split leaves a row on each
  // side), so the rows are then counted as they are drawn, which is faster.
  const bool rows_repeat = train.sampling.replace || (weights && !weights->copies.empty());
  // Distinct counting applies only under scikit-learn rules, when rows can repeat and are not
  // weighed, and when a limit exceeds the smallest. min_samples_leaf 1 with min_samples_split 2
  // keeps counting draws.
  const bool counts_distinct = p.growth_rules == GrowthLimits::Rules::ScikitLearn && rows_repeat &&
                               !weighs_rows && (p.min_samples_leaf > 1 || p.min_samples_split > 2);
  const GrowthPlan plan{df,          train,
                        limits,      p.missing ? MissingValues::Learned : MissingValues::Refused,
                        weighs_rows, counts_distinct,
                        watch};
  if (y.kind == Decision::Kind::CategoricalU64) {
    const std::uint64_t n_classes = y.dictionary.size();
    // Prediction sets calibrate on the out-of-bag shares of the rows' classes.
    std::vector<std::uint32_t> classes;
    // The codes are copied before y.codes is moved into the grower, and only when leaf shares and
    // out-of-bag results are both wanted.
    if (p.leaf_class_shares && p.oob) classes.assign(y.codes.begin(), y.codes.end());
    ClassificationForest forest = p.criterion == FitParams::Criterion::Entropy
                                      ? grow_entropy(plan, n_classes, std::move(y.codes))
                                      : grow_gini(plan, n_classes, std::move(y.codes));
    // The dictionary and metadata are moved only after growing. y is not read again.
    return RandomForest(Classification{std::move(y.dictionary), std::move(meta), std::move(forest),
                                       std::move(classes)},
                        part);
  }

  std::vector<double> targets;
  // The targets are copied before y.values is moved into grow_regression, and only when leaf
  // values must be kept.
  if (p.keep_leaf_values) targets = y.values;
  RegressionForest forest = grow_regression(plan, std::move(y.values));
  // The two trailing empty braces leave Regression's last members empty. set_training_targets then
  // fills the targets when they are kept.
  Regression model{std::move(meta), std::move(forest), {}, {}};
  if (p.keep_leaf_values) model.set_training_targets(std::move(targets));
  return RandomForest(std::move(model), part);
}

std::vector<std::vector<std::uint64_t>> RandomForest::drawn_rows(const FitParams& p,
                                                                 std::uint64_t nrow) {
  qel::Sampling sampling = sampling_of(p, nrow);
  sampling.weights = row_weights(p, nrow);
  std::vector<std::vector<std::uint64_t>> out;
  out.reserve(p.trees);
  qel::RowList bag;
  qel::RowList oob;
  for (std::uint64_t i = 0; i < p.trees; ++i) {
    qel::RfRng rng = qel::RfRng::from_seed(p.seed, i + 1);
    // draw refills bag and oob on each call, so the two lists are reused across trees and only the
    // bag is copied out.
    sampling.draw(nrow, rng, bag, oob);
    out.emplace_back(bag.begin(), bag.end());
  }
  return out;
}

RandomForest RandomForest::fit(Table df, const ColumnArray& y, const FitParams& p,
                               const qel::Watch* watch) {
  // Checked only when missing values are learned and the decision column carries a missing bitmap.
  // The loop finds the first row whose bit is set.
  if (p.missing && y.column.missing) {
    // Features may miss values; every row needs its decision.
    std::uint64_t row = 0;
    while (row < y.column.length && !y.column.missing->test(row)) ++row;
    throw InvalidInput("the decision" + (y.name.empty() ? std::string() : " '" + y.name + "'") +
                       " is missing at row " + std::to_string(row) +
                       "; missing values are learned in features only, every row needs its "
                       "decision");
  }
  // With missing values refused, a decision holding nulls reaches fit, which panics on its
  // null_count.
  Decision d = pytrov::convert_decision(y.column, p.classifier, y.name);
  return fit(std::move(df), std::move(d), p, watch);
}

// validate_input false skips the name, type and level checks, but category codes are always
// checked.
void RandomForest::check_prediction_input(const Table& x, bool validate_input) const {
  if (validate_input) validate_x(x);
  check_category_codes(x);
}

// Compares only the first min(model, table) columns by name, dtype and categorical levels, then
// requires at least the training column count. Extra columns pass: a 5-column model accepts a
// 6-column table and ignores the sixth.
const Table& RandomForest::validate_x(const Table& x) const {
  const Metadata& m = meta();
  if (!m.learns_missing) check_no_nulls(x);
  const std::size_t n = std::min<std::size_t>(m.ncol, x.ncol());
  const std::size_t n_names = std::min(n, m.col_names.size());
  for (std::size_t i = 0; i < n; ++i)
    if (i >= n_names || x.names[i] != m.col_names[i]) panic("Column names do not match");
  for (std::size_t i = 0; i < n; ++i) {
    const ArrayDType d = x.columns[i].dtype();
    if (i >= m.col_dtypes.size() || d != m.col_dtypes[i]) panic("Column types do not match");
  }
  const auto cats = get_categorical_features_unique_values(x);
  for (std::size_t i = 0; i < n; ++i) {
    // A stream that delivered no batch never showed a dictionary: nothing to compare.
    if (!x.columns[i].dictionary_known) continue;
    if (i >= m.categorical_features_unique_values.size() ||
        cats[i] != m.categorical_features_unique_values[i])
      panic("Categorical features unique values do not match");
  }
  // Trees read columns by position: every training column must be there.
  if (x.ncol() < m.ncol) {
    // Names the first training column the table lacks, or an empty name if the model holds too few
    // names.
    const std::string missing = x.ncol() < m.col_names.size() ? m.col_names[x.ncol()] : "";
    panic("The table has " + std::to_string(x.ncol()) + " columns but the model was trained on " +
          std::to_string(m.ncol) + ": column '" + missing + "' is missing");
  }
  return x;
}

namespace {

/// Every kept tree's vote for every row, as one row of class counts per row.
ClassCounts cast_class_votes(const Classification& m, const Table& x, std::uint64_t threads,
                             const qel::Watch* watch) {
  // Counts are flat and row-major: row r, class k sits at r·n_classes + k. With 3 classes, row 2
  // class 1 is at index 7.
  const ClassificationForest& forest = m.forest;
  const std::uint64_t n_classes = m.decision_levels.size();
  const auto frame = prediction_frame(m, x);
  ClassCounts out{n_classes, std::vector<std::uint64_t>(x.nrow * n_classes, 0)};
  std::uint64_t* counts = out.counts.data();
  forest.predict_into(
      frame, threads,
      [&](std::uint64_t row, std::uint64_t cls) {
        // A vote must name a class below n_classes before it increments its cell.
        qel::check_index(cls, n_classes, "class of a vote");
        counts[row * n_classes + cls] += 1;
      },
      watch);
  return out;
}

/// The mean of the kept trees' values for every row (NaN without trees);
/// each row's sum is added in tree order.
std::vector<double> mean_values(const Regression& m, const Table& x, std::uint64_t threads,
                                const qel::Watch* watch) {
  const RegressionForest& forest = m.forest;
  const auto frame = prediction_frame(m, x);
  // Each row's leaf values are summed over trees, then divided by the tree count.
  std::vector<double> sums(x.nrow, 0.0);
  double* s = sums.data();
  forest.predict_into(
      frame, threads, [&](std::uint64_t row, double v) { s[row] += v; }, watch);
  // A forest that did not keep its trees counts 0 and gives NaN for every row. For example, 4
  // trees voting 1, 2, 3 and 6 give a sum of 12 and a mean of 3.
  const std::uint64_t count = forest.trees.is_kept() ? forest.trees.len() : 0;
  for (double& v : sums)
    v = count == 0 ? std::numeric_limits<double>::quiet_NaN() : v / static_cast<double>(count);
  return sums;
}

// Like the out-of-bag version, it seeds stream 1 from seed and advances one generator through the
// rows in order, so the winners depend on seed and row order.
ExportedArray class_winners(const ClassCounts& votes, std::uint64_t nrow,
                            const std::vector<std::string>& levels, std::uint64_t seed) {
  qel::RfRng rng = qel::RfRng::from_seed(seed, 1);
  std::vector<std::uint64_t> codes;
  codes.reserve(nrow);
  for (std::uint64_t r = 0; r < nrow; ++r) {
    const std::uint64_t k = classification::majority_of(votes.counts.data() + r * votes.n_classes,
                                                        votes.n_classes, rng);
    qel::check_index(k, levels.size(), "class of a prediction");
    codes.push_back(k);
  }
  return export_dictionary(std::move(codes), levels);
}

}  // namespace

// Panics at the first column with a recorded out-of-range code and a known dtype, naming the code,
// the level count and the column.
void check_category_codes(const Table& t) {
  for (std::size_t i = 0; i < t.columns.size(); ++i) {
    const Column& c = t.columns[i];
    if (c.first_code_out_of_range && c.try_dtype())
      qel::panic("Categorical code " + std::to_string(*c.first_code_out_of_range) +
                 " is not below the number of levels " + std::to_string(c.n_levels()) +
                 " in column '" + (i < t.names.size() ? t.names[i] : std::string()) + "'");
  }
}

// Without an explicit count, tables no larger than both forests' kMinBlockRows are predicted on
// one thread. An explicit count is always resolved.
std::uint64_t prediction_threads(std::optional<std::uint64_t> threads, std::uint64_t nrow) {
  if (!threads && nrow <= ClassificationForest::kMinBlockRows &&
      nrow <= RegressionForest::kMinBlockRows)
    return 1;
  return resolve_threads(threads);
}

ExportedArray RandomForest::predict(const Table& x, std::uint64_t seed, bool validate_input,
                                    std::optional<std::uint64_t> threads,
                                    const qel::Watch* watch) const {
  check_prediction_input(x, validate_input);
  // Regression returns each row's mean. Classification counts votes and then picks winners with
  // seed.
  return std::visit(Overloaded{
                        [&](const Regression& m) {
                          const std::uint64_t n = prediction_threads(threads, x.nrow);
                          return export_f64(mean_values(m, x, n, watch));
                        },
                        [&](const Classification& m) {
                          const std::uint64_t n = prediction_threads(threads, x.nrow);
                          const auto votes = cast_class_votes(m, x, n, watch);
                          return class_winners(votes, x.nrow, m.decision_levels, seed);
                        },
                    },
                    model_);
}

ClassCounts RandomForest::predict_votes_raw(const Table& x, bool validate_input,
                                            std::optional<std::uint64_t> threads,
                                            const qel::Watch* watch) const {
  check_prediction_input(x, validate_input);
  // Only classification forests have votes; a regression model panics here.
  const auto* m = std::get_if<Classification>(&model_);
  if (m == nullptr)
    panic("internal error: entered unreachable code: Votes for regression are not supported");
  const std::uint64_t n = prediction_threads(threads, x.nrow);
  return cast_class_votes(*m, x, n, watch);
}

namespace {

/// A value for every row of `x` and every kept tree of `m`, row after row:
/// `value_of(tree, leaf position)` of the leaf the row reaches in the tree.
/// `what` names the call in the refusal of a forest without trees.
template <class T, class M, class ValueOf>
std::vector<T> per_tree_values(const M& m, const Table& x, std::optional<std::uint64_t> threads,
                               const qel::Watch* watch, const char* what, ValueOf value_of) {
  // Refuses a forest that did not keep its trees, or keeps none, naming the calling method through
  // what.
  if (!m.forest.trees.is_kept() || m.forest.trees.len() == 0)
    throw InvalidInput(std::string(what) + " needs the trees, and this forest did not keep them");
  const std::uint64_t n_trees = m.forest.trees.len();
  // Values are row-major: row r, tree t sits at r·n_trees + t. With 3 trees, row 2 tree 1 is at
  // index 7.
  std::vector<T> out(x.nrow * n_trees);
  const auto sink = [&](std::uint64_t row, std::size_t t, std::uint64_t leaf) {
    out[row * n_trees + t] = value_of(t, leaf);
  };
  const std::uint64_t n = prediction_threads(threads, x.nrow);
  m.forest.leaves_into(prediction_frame(m, x), n, sink, watch);
  return out;
}

}  // namespace

ExportedArray RandomForest::apply(const Table& x, bool validate_input,
                                  std::optional<std::uint64_t> threads,
                                  const qel::Watch* watch) const {
  check_prediction_input(x, validate_input);
  return std::visit(
      [&](const auto& m) {
        using Numbering = typename std::decay_t<decltype(m.forest)>::TreeT::LeafNumbering;
        std::vector<Numbering> numbers;
        // Without kept trees, numbers stays empty, and per_tree_values throws before any index
        // into it.
        if (m.forest.trees.is_kept())
          for (const auto& tree : m.forest.trees.items()) numbers.emplace_back(tree);
        auto leaves = per_tree_values<std::uint64_t>(m, x, threads, watch, "apply",
                                                     [&](std::size_t t, std::uint64_t leaf) {
                                                       return std::uint64_t{numbers[t].node(leaf)};
                                                     });
        // Each row becomes a fixed-size list holding one node number per tree.
        return export_fixed_size_list(export_u64(std::move(leaves)), numbers.size());
      },
      model_);
}

RandomForest RandomForest::with_covers(const Table& x, bool validate_input,
                                       std::optional<std::uint64_t> threads,
                                       const qel::Watch* watch) const {
  check_prediction_input(x, validate_input);
  // Covers are 32-bit counts, so the row count must fit in 32 bits.
  if (x.nrow > std::numeric_limits<std::uint32_t>::max())
    throw InvalidInput("with_covers counts at most 2^32 - 1 rows");
  // The copy's growth records are replaced; this forest is left unchanged.
  RandomForest out = *this;
  std::visit(
      [&](auto& m) {
        std::vector<std::vector<std::uint32_t>> numbers;
        if (m.forest.trees.is_kept())
          for (const auto& tree : m.forest.trees.items()) numbers.push_back(tree.node_numbers());
        const auto leaves =
            per_tree_values<std::uint64_t>(m, x, threads, watch, "with_covers",
                                           [](std::size_t, std::uint64_t leaf) { return leaf; });
        const auto& trees = m.forest.trees.items();
        const std::size_t n_trees = trees.size();
        std::vector<qel::GrowthRecord> growth(n_trees);
        std::vector<std::uint64_t> positions;
        for (std::size_t t = 0; t < n_trees; ++t) {
          const auto& tree = trees[t];
          const std::vector<std::uint32_t>& number = numbers[t];
          std::vector<std::uint32_t>& covers = growth[t].covers;
          covers.assign(tree.size(), 0);
          // Each row adds 1 to the leaf it reaches, its position mapped to a node number.
          for (std::uint64_t r = 0; r < x.nrow; ++r) covers[number[leaves[r * n_trees + t]]] += 1;
          // A branch covers what its children cover; they come after it.
          positions.clear();
          // Steps through the words by each node's width to list node positions. Walking them in
          // reverse visits children before their parent, so both child covers are final when a
          // branch is summed.
          for (std::size_t i = 0; i < tree.word_count(); i += tree.width_at(i))
            positions.push_back(i);
          for (auto i = positions.rbegin(); i != positions.rend(); ++i) {
            if (tree.leaf_at(*i)) continue;
            // The true child's position comes from the tree type, and the false child's position
            // is read from the packed branch.
            covers[number[*i]] = covers[number[std::decay_t<decltype(tree)>::true_child(*i)]] +
                                 covers[number[qel::PackedNode::at(tree.words(), *i).false_child]];
          }
          // Any node with a cover of 0 refuses the whole call, so a partial result is never
          // returned.
          for (std::size_t k = 0; k < covers.size(); ++k)
            if (covers[k] == 0)
              throw InvalidInput("with_covers: no row of x reaches node " + std::to_string(k) +
                                 " of tree " + std::to_string(t) +
                                 "; pass the rows the forest was trained on (they reach every "
                                 "node)");
        }
        // Replaces any growth records the copy already held.
        m.forest.growth = std::move(growth);
      },
      out.model_);
  return out;
}

ExportedArray RandomForest::predict_trees(const Table& x, bool validate_input,
                                          std::optional<std::uint64_t> threads,
                                          const qel::Watch* watch) const {
  check_prediction_input(x, validate_input);
  return std::visit(
      [&](const auto& m) {
        // A leaf's word holds its prediction: a class code for classification, the bits of a
        // double for regression.
        std::vector<const std::uint64_t*> words;
        if (m.forest.trees.is_kept())
          for (const auto& tree : m.forest.trees.items()) words.push_back(tree.words());
        if constexpr (std::is_same_v<std::decay_t<decltype(m)>, Classification>) {
          const std::uint64_t n_classes = m.decision_levels.size();
          auto codes = per_tree_values<std::uint64_t>(
              m, x, threads, watch, "predict_trees", [&](std::size_t t, std::uint64_t leaf) {
                // A leaf's class code must be below the number of classes.
                qel::check_index(words[t][leaf], n_classes, "class of a leaf");
                return words[t][leaf];
              });
          return export_fixed_size_list(export_u64(std::move(codes)), words.size());
        } else {
          auto values = per_tree_values<double>(m, x, threads, watch, "predict_trees",
                                                [&](std::size_t t, std::uint64_t leaf) {
                                                  // Reinterprets the leaf word's bits as the double it
                                                  // stores.
                                                  return std::bit_cast<double>(words[t][leaf]);
                                                });
          return export_fixed_size_list(export_f64(std::move(values)), words.size());
        }
      },
      model_);
}

ExportedTable RandomForest::predict_votes(const Table& x, bool validate_input,
                                          std::optional<std::uint64_t> threads,
                                          const qel::Watch* watch) const {
  const std::uint64_t nrow = x.nrow;
  // predict_votes_raw panics for a regression model, so the std::get below always finds a
  // classification.
  const ClassCounts votes = predict_votes_raw(x, validate_input, threads, watch);
  const auto& levels = std::get<Classification>(model_).decision_levels;
  std::vector<std::vector<std::uint64_t>> columns(levels.size(),
                                                  std::vector<std::uint64_t>(nrow, 0));
  for (std::uint64_t r = 0; r < nrow; ++r)
    for (std::uint64_t k = 0; k < votes.n_classes && k < levels.size(); ++k)
      columns[k][r] = votes.counts[r * votes.n_classes + k];
  return votes_table("predict_votes", levels, std::move(columns));
}

ExportedArray RandomForest::oob(std::uint64_t seed) const {
  return std::visit(Overloaded{
                        [&](const Regression& m) {
                          // oob_votes is present only when out-of-bag results were computed during
                          // fitting.
                          if (!m.forest.oob_votes) panic("OOB was not calculated for the forest");
                          return means(*m.forest.oob_votes);
                        },
                        [&](const Classification& m) {
                          if (!m.forest.oob_votes) panic("OOB was not calculated for the forest");
                          return class_winners(*m.forest.oob_votes, m.decision_levels, seed);
                        },
                    },
                    model_);
}

ExportedTable RandomForest::oob_votes() const {
  const auto* m = std::get_if<Classification>(&model_);
  if (m == nullptr)
    panic("internal error: entered unreachable code: Votes for regression are not supported");
  if (!m->forest.oob_votes) panic("OOB was not calculated for the forest");
  const auto& votes = *m->forest.oob_votes;
  // Empty votes still give a one-row table of zeros, since nrow becomes 1.
  const std::uint64_t nrow = votes.empty() ? 1 : votes.size();
  return class_counts_table("oob_votes", m->decision_levels, votes, nrow);
}

std::vector<std::pair<std::uint64_t, double>> RandomForest::importance_raw(bool normalised) const {
  return std::visit(
      [&](const auto& m) {
        std::vector<std::pair<std::uint64_t, double>> out;
        // With importance_unknown_ set, missing importance gives an empty result instead of a
        // panic.
        if (!m.forest.importance && importance_unknown_) return out;
        if (!m.forest.importance) panic("Importance was not calculated for the forest");
        const std::uint64_t count = m.forest.n_trees();
        for (const auto& [feature, agg] : *m.forest.importance) {
          if (!normalised) {
            out.emplace_back(feature, agg.value(count));
          } else if (auto v = agg.value_normalised(count)) {
            out.emplace_back(feature, *v);
          }
        }
        return out;
      },
      model_);
}

ExportedTable RandomForest::importance(bool normalised) const {
  const auto pairs = importance_raw(normalised);
  const Metadata& m = meta();
  // One value per training column name. Features with no importance entry stay NaN.
  std::vector<double> values(m.col_names.size(), std::numeric_limits<double>::quiet_NaN());
  for (const auto& [feature, v] : pairs) {
    qel::check_index(feature, values.size(), "feature of an importance entry");
    values[feature] = v;
  }
  return feature_table("importance", m.col_names, std::move(values));
}

// A two-column table: feature names as large UTF-8 strings beside float64 values.
ExportedTable feature_table(std::string name, const std::vector<std::string>& columns,
                            std::vector<double> values) {
  ExportedTable t;
  t.name = std::move(name);
  t.column_names = {"column", "importance"};
  t.columns.push_back(export_large_utf8(columns));
  t.columns.push_back(export_f64(std::move(values)));
  return t;
}

// The record batch "tree": one row per node in pre-order. "node" is the
// node's number (0 the root; a branch, its true subtree, its false subtree);
// "test" says how a branch sends a row: "greater" to the true child when the
// row's value in "column" is greater than "threshold" (integers and
// booleans compared as numbers, true as 1, and -0.0 below 0.0), "in_levels" when the row's
// category code k has bit k set in "level_mask", "never" (a NaN threshold)
// always to the false child; "leaf" for a leaf. "true_child" and
// "false_child" are node numbers (0 for a leaf, as the root is no child).
// A leaf's prediction is "value" (regression, float64) or "class" (an index
// into the classes, uint64); "cover" (with covers) is the node's drawn rows;
// "shares" (a forest that keeps its leaves' class shares) a leaf's shares.
ExportedTable RandomForest::tree(std::uint64_t index) const {
  return std::visit(
      [&](const auto& m) {
        // The index must be below len. The message says counted trees when the forest kept only a
        // count.
        if (!m.forest.trees.is_kept() || index >= m.forest.trees.len())
          throw InvalidInput("tree " + std::to_string(index) + " is not in this forest of " +
                             std::to_string(m.forest.trees.len()) +
                             (m.forest.trees.is_kept() ? " trees" : " counted trees"));
        const auto& tree = m.forest.trees.items()[index];
        // number maps a word position to the node's pre-order number; node k is written as k.
        const std::vector<std::uint32_t> number = tree.node_numbers();
        const auto nodes = tree.nodes();
        std::vector<std::uint64_t> node(nodes.size()), column(nodes.size(), 0),
            mask(nodes.size(), 0), true_child(nodes.size(), 0), false_child(nodes.size(), 0),
            classes(nodes.size(), 0), missing_child(nodes.size(), 0);
        std::vector<double> threshold(nodes.size(), std::numeric_limits<double>::quiet_NaN()),
            value(nodes.size(), std::numeric_limits<double>::quiet_NaN());
        std::vector<std::string> test(nodes.size());
        // A leaf takes one word and a branch kBranchWords, so at follows each node's start
        // position in the packed words.
        std::size_t at = 0;  // the node's position in words
        for (std::size_t k = 0; k < nodes.size(); ++k) {
          const auto& n = nodes[k];
          node[k] = k;
          if (n.is_leaf()) {
            test[k] = "leaf";
            if constexpr (std::is_same_v<std::decay_t<decltype(m)>, Regression>) {
              value[k] = n.value;
            } else {
              classes[k] = n.value;
            }
            at += 1;
            continue;
          }
          column[k] = n.attribute;
          true_child[k] = number[tree.true_child(at)];
          // A branch's false child is a word position that must lie within number.
          qel::check_index(n.false_child, number.size(), "false child of a branch");
          false_child[k] = number[n.false_child];
          // Rows missing the column's value follow the true child when missing_true is set,
          // otherwise the false child.
          missing_child[k] = n.pivot.missing_true ? true_child[k] : false_child[k];
          using Tag = DfPivot::Tag;
          const DfPivot& p = n.pivot;
          test[k] = "greater";
          switch (p.tag) {
            case Tag::Bool:
              // A boolean compared as a number against 0 sends true (1) to the true child and
              // false (0) to the false child.
              threshold[k] = 0.0;
              break;
            case Tag::Float:
              threshold[k] = p.float_threshold();
              // No value compares greater than NaN, so such a branch always sends rows to the
              // false child and is reported as never.
              if (std::isnan(threshold[k])) test[k] = "never";
              break;
            case Tag::Signed:
              // Integer thresholds are shown as doubles and may round beyond 2^53.
              threshold[k] = static_cast<double>(p.signed_threshold());
              break;
            case Tag::Unsigned:
              threshold[k] = static_cast<double>(p.payload);
              break;
            case Tag::Categorical:
              test[k] = "in_levels";
              // Bit k of the mask is set when category code k goes to the true child.
              mask[k] = p.payload;
              break;
          }
          at += qel::PackedNode::kBranchWords;
        }
        ExportedTable t;
        t.name = "tree";
        t.column_names = {"node",       "test",       "column",     "threshold",
                          "level_mask", "true_child", "false_child"};
        t.columns.push_back(export_u64(std::move(node)));
        t.columns.push_back(export_large_utf8(test));
        t.columns.push_back(export_u64(std::move(column)));
        t.columns.push_back(export_f64(std::move(threshold)));
        t.columns.push_back(export_u64(std::move(mask)));
        t.columns.push_back(export_u64(std::move(true_child)));
        t.columns.push_back(export_u64(std::move(false_child)));
        if constexpr (std::is_same_v<std::decay_t<decltype(m)>, Regression>) {
          t.column_names.push_back("value");
          t.columns.push_back(export_f64(std::move(value)));
        } else {
          t.column_names.push_back("class");
          t.columns.push_back(export_u64(std::move(classes)));
        }
        // Growth records exist only after a fit with covers or a with_covers call.
        if (!m.forest.growth.empty()) {
          const auto& covers = m.forest.growth[index].covers;
          qel::check(covers.size() == nodes.size(), "a cover per node");
          t.column_names.push_back("cover");
          t.columns.push_back(export_u64(std::vector<std::uint64_t>(covers.begin(), covers.end())));
        }
        if constexpr (std::is_same_v<std::decay_t<decltype(m)>, Classification>) {
          if (m.keeps_leaf_shares()) {
            // Every leaf's class shares, in pre-order; NaN for a branch.
            const qel::LeafShares& shares = m.forest.leaf_shares[index];
            const std::uint64_t width = shares.width;
            // Row k of flat holds node k's shares. Leaves take their share rows in pre-order, and
            // branches stay NaN.
            std::vector<double> flat(nodes.size() * width,
                                     std::numeric_limits<double>::quiet_NaN());
            std::uint64_t leaf = 0;
            for (std::size_t k = 0; k < nodes.size(); ++k) {
              if (!nodes[k].is_leaf()) continue;
              const auto own = shares.leaf(leaf++);
              std::copy(own.begin(), own.end(),
                        flat.begin() + static_cast<std::ptrdiff_t>(k * width));
            }
            // Every share row must have been used, one per leaf.
            qel::check(leaf == shares.leaves(), "a share row per leaf");
            t.column_names.push_back("shares");
            t.columns.push_back(export_fixed_size_list(export_f64(std::move(flat)), width));
          }
        }
        // The missing_child column appears only for forests that learn missing values.
        if (m.meta.learns_missing) {
          // The child a branch sends rows missing its column's value to.
          t.column_names.push_back("missing_child");
          t.columns.push_back(export_u64(std::move(missing_child)));
        }
        return t;
      },
      model_);
}

namespace pytrov {

// Turns constraints given by name or by position into one entry of -1, 0 or 1 per column. It
// returns empty when no column is constrained.
std::vector<std::int8_t> monotonic_constraints(const Table& df, const Decision& y,
                                               const FitParams& p) {
  if (!p.monotonic_cst) return {};
  const FitParams::MonotonicConstraints& given = *p.monotonic_cst;
  const std::uint64_t ncol = df.ncol();
  std::vector<std::int64_t> wanted(ncol, 0);
  // Names take precedence over positions. Unnamed columns stay 0, and if a name repeats, its last
  // direction wins.
  if (!given.by_name.empty()) {
    for (const auto& [name, direction] : given.by_name) {
      const auto at = std::find(df.names.begin(), df.names.end(), name);
      if (at == df.names.end())
        throw InvalidInput("monotonic_cst names the column '" + name +
                           "', which the table does not have");
      wanted[static_cast<std::size_t>(at - df.names.begin())] = direction;
    }
  } else if (given.by_position.size() != ncol) {
    throw InvalidInput("monotonic_cst has " + std::to_string(given.by_position.size()) +
                       " entries; the table has " + std::to_string(ncol) + " columns");
  } else {
    wanted = given.by_position;
  }
  std::vector<std::int8_t> out(ncol, 0);
  bool any = false;
  for (std::uint64_t f = 0; f < ncol; ++f) {
    const std::int64_t d = wanted[f];
    const std::string column = "'" + df.names[f] + "'";
    if (d != -1 && d != 0 && d != 1)
      throw InvalidInput("monotonic_cst must be -1, 0 or 1 for each column; got " +
                         std::to_string(d) + " for column " + column);
    if (d == 0) continue;
    const std::optional<ArrayDType> dtype = df.columns[f].try_dtype();
    // Dtypes from Cat8 upward in the enum's order are categorical and cannot be constrained.
    if (dtype && *dtype >= ArrayDType::Cat8)
      throw InvalidInput("monotonic_cst constrains column " + column +
                         ", which is categorical: its levels have no order to constrain");
    out[f] = static_cast<std::int8_t>(d);
    any = true;
  }
  if (!any) return {};
  // Refused only when some column is constrained and the decision has more than two classes.
  if (y.kind == Decision::Kind::CategoricalU64 && y.dictionary.size() > 2)
    throw InvalidInput(
        "monotonic_cst constrains regression and two-class classification; the decision has " +
        std::to_string(y.dictionary.size()) + " classes");
  return out;
}

std::uint64_t default_tries(std::uint64_t ncol) {
  // Rounds √ncol to nearest: 2 columns give 1.41, so 1; 3 give 1.73, so 2.
  const double r = std::round(std::sqrt(static_cast<double>(ncol)));
  // The negated test also sends NaN to 0.
  if (!(r >= 0)) return 0;
  // 2^64 and above cannot be converted to uint64 and are clamped to its largest value.
  if (r >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(r);
}

namespace {

// Widens codes through T's unsigned type, so an int8 code of -1 becomes 255 rather than 2^64−1.
template <class T>
void widen_codes(const Column& y, std::vector<std::uint64_t>& out) {
  const auto* v = static_cast<const T*>(y.values);
  out.resize(y.length);
  for (std::uint64_t i = 0; i < y.length; ++i)
    out[i] = static_cast<std::uint64_t>(static_cast<std::make_unsigned_t<T>>(v[i]));
}

// Integers above 2^53 may round when they become doubles.
template <class T>
void to_doubles(const Column& y, std::vector<double>& out) {
  const auto* v = static_cast<const T*>(y.values);
  out.resize(y.length);
  for (std::uint64_t i = 0; i < y.length; ++i) out[i] = static_cast<double>(v[i]);
}

}  // namespace

// The name is kept only when it is valid UTF-8; otherwise it is empty.
Decision convert_decision(const Column& y, bool classifier, const std::string& y_name) {
  Decision d;
  d.name = valid_utf8(y_name) ? y_name : std::string();
  d.length = y.length;
  d.null_count = y.null_count;
  if (classifier) {
    // A classifier's decision must be a dictionary column of strings with its dictionary present.
    if (y.kind != PhysicalKind::Dictionary || !y.dictionary_of_strings || !y.dictionary)
      panic("internal error: entered unreachable code: Decision is not categorical");
    d.kind = Decision::Kind::CategoricalU64;
    d.dictionary = *y.dictionary;
    // visit_integer_kind returns false for an index kind it does not handle, which panics.
    if (!visit_integer_kind(y.index_kind,
                            [&]<class T>(std::type_identity<T>) { widen_codes<T>(y, d.codes); }))
      panic("internal error: entered unreachable code: Decision is not categorical");
    return d;
  }
  d.kind = Decision::Kind::Float64;
  if (!visit_numeric_kind(y.kind,
                          [&]<class T>(std::type_identity<T>) { to_doubles<T>(y, d.values); }))
    panic("internal error: entered unreachable code: Decision is not numeric");
  return d;
}

// Refuses nulls and non-numeric kinds, then converts to doubles. Finiteness, sign, count and total
// are checked later by row_weights.
std::vector<double> sample_weights(const Column& w) {
  if (w.null_count > 0) throw InvalidInput("sample_weight holds missing values");
  std::vector<double> out;
  if (!visit_numeric_kind(w.kind, [&]<class T>(std::type_identity<T>) { to_doubles<T>(w, out); }))
    throw InvalidInput("sample_weight must be an array of numbers");
  return out;
}

}  // namespace pytrov
}  // namespace trov_arrow
