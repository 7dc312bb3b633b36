#pragma once
// The training options added after the first ones, in one table: how each
// is checked, what growth reads of it, and how it enters the fingerprint
// that ties the parts of one training call together. Beside its entry, an
// option is a field of `FitParams`, a row of the binding's arguments, and
// the policy it selects (a split search, a criterion, a growth rule).

#include "model/hasher.hpp"
#include "model/random_forest.hpp"

namespace trov_arrow {

struct FitOption {
  const char* name;
  /// Refuses a value out of range (`InvalidInput`); null where every value
  /// is fine, or where the check needs the table (see `RandomForest::fit`).
  void (*check)(const FitParams&);
  /// Sets what growth reads of the option; null where growth does not read
  /// it, or reads it with the size rules (`GrowthLimits::of`).
  void (*grow)(const FitParams&, const Metadata&, GrowthLimits&);
  /// Hashes the option into a training fingerprint when it is not at its
  /// default, so that the fingerprints of calls without it stay what they
  /// were.
  void (*fingerprint)(Hasher&, const Table&, const Decision&, const FitParams&);
};

/// Every option's check, in table order.
void check_fit_options(const FitParams& p);
/// The growth limits of a training call: its size rules, then what each
/// option sets (`meta` holds the checked monotonic constraints).
GrowthLimits growth_limits(const FitParams& p, const Metadata& meta);
/// Every option set, hashed in table order.
void hash_fit_options(Hasher& h, const Table& df, const Decision& y, const FitParams& p);

}  // namespace trov_arrow
