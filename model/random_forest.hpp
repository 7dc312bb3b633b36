#pragma once
// The trained model as the rest of the system sees it: the facade
// `RandomForest`, its training entry and its prediction and report operations.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "engine/forest/forest.hpp"
#include "model/arrow.hpp"
#include "model/classification/frame.hpp"
#include "model/regression/frame.hpp"
#include "model/table.hpp"
#include "model/threads.hpp"

namespace trov_arrow {

/// The decision column in one of the two kinds the facade trains on.
struct Decision {
  enum class Kind { Float64, CategoricalU64 };
  Kind kind = Kind::Float64;
  std::string name;  // for messages
  std::uint64_t length = 0;
  std::uint64_t null_count = 0;
  std::vector<double> values;           // Float64
  std::vector<std::uint64_t> codes;     // CategoricalU64
  std::vector<std::string> dictionary;  // CategoricalU64
};

/// Column metadata captured at training, used to check prediction input.
struct Metadata {
  std::vector<std::string> col_names;
  std::vector<ArrayDType> col_dtypes;
  std::vector<std::optional<std::vector<std::string>>> categorical_features_unique_values;
  std::uint64_t ncol = 0;
  std::uint64_t nrow = 0;
};

using ClassificationForest = qel::Forest<classification::DataFrame>;
using RegressionForest = qel::Forest<regression::DataFrame>;

struct Classification {
  std::vector<std::string> decision_levels;
  Metadata meta;
  ClassificationForest forest;
};

struct Regression {
  Metadata meta;
  RegressionForest forest;
};

/// Vote counts of many rows: row r's count for class k is
/// `counts[r * n_classes + k]`.
struct ClassCounts {
  std::uint64_t n_classes = 0;
  std::vector<std::uint64_t> counts;
};

/// A training request as the caller gives it; `RandomForest::fit` checks it.
struct FitParams {
  std::uint64_t trees = 0;
  std::optional<std::uint64_t> tries;  // absent: round(sqrt(ncol))
  bool save_forest = true;
  bool importance = false;
  bool oob = false;
  std::uint64_t seed = 0;
  bool classifier = false;               // how a decision column is read
  std::optional<std::uint64_t> threads;  // absent: the processors available
};

class RandomForest {
 public:
  explicit RandomForest(Classification m) : model_(std::move(m)) {}
  explicit RandomForest(Regression m) : model_(std::move(m)) {}

  /// Trains a forest: checks `p` and the data in their fixed order, then
  /// grows. With a `watch`, the calling thread polls it while the trees grow
  /// (it may cancel: then `qel::Cancelled` is thrown).
  static RandomForest fit(Table df, Decision y, const FitParams& p,
                          const qel::Watch* watch = nullptr);
  /// The same from an Arrow decision column, converted as `p.classifier` says.
  static RandomForest fit(Table df, const ColumnArray& y, const FitParams& p,
                          const qel::Watch* watch = nullptr);

  /// Returns `x` unchanged when it fits the model; fails otherwise.
  const Table& validate_x(const Table& x) const;

  ExportedArray predict(const Table& x, std::uint64_t seed, bool validate_input,
                        std::optional<std::uint64_t> threads,
                        const qel::Watch* watch = nullptr) const;
  ClassCounts predict_votes_raw(const Table& x, bool validate_input,
                                std::optional<std::uint64_t> threads,
                                const qel::Watch* watch = nullptr) const;
  ExportedTable predict_votes(const Table& x, bool validate_input,
                              std::optional<std::uint64_t> threads,
                              const qel::Watch* watch = nullptr) const;

  ExportedArray oob(std::uint64_t seed) const;
  ExportedTable oob_votes() const;
  std::vector<std::pair<std::uint64_t, double>> importance_raw(bool normalised) const;
  ExportedTable importance(bool normalised) const;

  /// Saved-model bytes; throws TrovError.
  std::vector<std::uint8_t> to_bytes() const;
  /// Loads saved-model bytes; throws TrovError, or qel::Panic for a walk
  /// that does not form whole trees.
  static RandomForest from_bytes(std::span<const std::uint8_t> bytes);

  /// The kept trees' node count and the bytes they hold in memory.
  struct NodeStorage {
    std::uint64_t nodes = 0;
    std::uint64_t bytes = 0;
  };
  NodeStorage node_storage() const;

  const Metadata& meta() const;
  const std::variant<Classification, Regression>& model() const { return model_; }

 private:
  std::variant<Classification, Regression> model_;
};

namespace pytrov {

/// round(sqrt(ncol)), half away from zero, saturated to an unsigned size.
std::uint64_t default_tries(std::uint64_t ncol);

/// The decision column converted as `classifier` chooses.
Decision convert_decision(const Column& y, bool classifier, const std::string& y_name = {});

}  // namespace pytrov
}  // namespace trov_arrow
