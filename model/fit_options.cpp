/*
 * Gathers the later training options into one table, walking it in order for each of three roles.
 * Each row pairs an optional range check, an optional setter of growth limits and a fingerprint
 * hasher. Checks throw `InvalidInput` on a bad value. `growth_limits` starts from the size rules
 * and lets each option set its own field. Hashing feeds only values off their defaults, and rows
 * hash in table order, so reordering them changes every fingerprint.
 */
#include "model/fit_options.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include "model/errors.hpp"
#include "model/prediction_rules.hpp"

namespace trov_arrow {
namespace {

using Rules = GrowthLimits::Rules;
using Splitter = GrowthLimits::Splitter;

// In the order they are hashed (and checked).
constexpr FitOption kFitOptions[] = {
    {"criterion", nullptr, nullptr,
     [](Hasher& h, const Table&, const Decision&, const FitParams& p) {
       if (p.criterion != FitParams::Criterion::Gini)
         h.word(0xC0 + static_cast<std::uint64_t>(p.criterion));
     }},
    {"leaf_class_shares", nullptr, nullptr,
     [](Hasher& h, const Table&, const Decision&, const FitParams& p) {
       if (p.leaf_class_shares) h.word(0x5A4E);
     }},
    {"min_impurity_decrease",
     [](const FitParams& p) {
       // The negated comparison also refuses NaN, which fails `>= 0.0`; `isfinite` then refuses
       // positive infinity.
       if (!(p.min_impurity_decrease >= 0.0) || !std::isfinite(p.min_impurity_decrease))
         throw InvalidInput("min_impurity_decrease must be a finite number of at least 0, got " +
                            shortest(p.min_impurity_decrease));
     },
     [](const FitParams& p, const Metadata&, GrowthLimits& limits) {
       limits.min_decrease = p.min_impurity_decrease;
     },
     [](Hasher& h, const Table&, const Decision&, const FitParams& p) {
       // Zero is the default and adds nothing; any other value is hashed as its raw bytes, so two
       // values differing only in the last bit hash apart.
       if (p.min_impurity_decrease == 0.0) return;
       h.word(0x3D1D);
       h.bytes(&p.min_impurity_decrease, sizeof(double));
     }},
    {"max_leaf_nodes",
     [](const FitParams& p) {
       // An empty optional means no limit; 0 and 1 are refused.
       if (p.max_leaf_nodes && *p.max_leaf_nodes < 2)
         throw InvalidInput("max_leaf_nodes must be at least 2, or None for no limit; got " +
                            std::to_string(*p.max_leaf_nodes));
     },
     [](const FitParams& p, const Metadata&, GrowthLimits& limits) {
       // No limit becomes 0, which growth reads as unbounded.
       limits.max_leaves = p.max_leaf_nodes.value_or(0);
     },
     [](Hasher& h, const Table&, const Decision&, const FitParams& p) {
       if (!p.max_leaf_nodes) return;
       h.word(0x1EAF);
       h.word(*p.max_leaf_nodes);
     }},
    {"splitter", nullptr,
     [](const FitParams& p, const Metadata&, GrowthLimits& limits) {
       limits.splitter = p.splitter;
     },
     [](Hasher& h, const Table&, const Decision&, const FitParams& p) {
       if (p.splitter != Splitter::Best) h.word(0x5B11 + static_cast<std::uint64_t>(p.splitter));
     }},
    // Checked against the table and the decision (`monotonic_constraints`).
    {"monotonic_cst", nullptr,
     [](const FitParams&, const Metadata& meta, GrowthLimits& limits) {
       // Takes the constraints from `meta`, already checked against the table, not from `p`.
       limits.monotonic = meta.monotonic;
     },
     [](Hasher& h, const Table& df, const Decision& y, const FitParams& p) {
       // Recomputes the constraints from the table and decision; an empty result hashes nothing.
       const std::vector<std::int8_t> monotonic = pytrov::monotonic_constraints(df, y, p);
       if (monotonic.empty()) return;
       h.word(0x303C);
       // Adding one before widening turns a direction of -1 into 0, so no negative becomes a huge
       // word.
       for (const std::int8_t d : monotonic) h.word(static_cast<std::uint64_t>(d + 1));
     }},
    {"growth_rules", nullptr, nullptr,
     [](Hasher& h, const Table&, const Decision&, const FitParams& p) {
       if (p.growth_rules != Rules::Trov)
         h.word(0x6700 + static_cast<std::uint64_t>(p.growth_rules));
     }},
    {"sample_weight", nullptr, nullptr,
     [](Hasher& h, const Table&, const Decision&, const FitParams& p) {
       if (!p.sample_weight) return;
       h.word(0x5E16);
       // Every weight's bytes enter the hash, so any change to one weight, or to the count,
       // changes the fingerprint.
       h.bytes(p.sample_weight->data(), p.sample_weight->size() * sizeof(double));
     }},
    {"keep_leaf_values", nullptr, nullptr,
     [](Hasher& h, const Table&, const Decision&, const FitParams& p) {
       if (p.keep_leaf_values) h.word(0x1EAF);
     }},
    {"covers", nullptr, nullptr,
     [](Hasher& h, const Table&, const Decision&, const FitParams& p) {
       if (p.covers) h.word(0xC0FE);
     }},
    {"missing", nullptr, nullptr,
     [](Hasher& h, const Table&, const Decision&, const FitParams& p) {
       if (p.missing) h.word(0x4E41);
     }},
};

}  // namespace

void check_fit_options(const FitParams& p) {
  for (const FitOption& o : kFitOptions)
    if (o.check != nullptr) o.check(p);
}

GrowthLimits growth_limits(const FitParams& p, const Metadata& meta) {
  // Size rules come first so that each option's `grow` can overwrite what `GrowthLimits::of` set.
  GrowthLimits limits = GrowthLimits::of(p.min_samples_split, p.min_samples_leaf, p.growth_rules);
  for (const FitOption& o : kFitOptions)
    if (o.grow != nullptr) o.grow(p, meta, limits);
  return limits;
}

void hash_fit_options(Hasher& h, const Table& df, const Decision& y, const FitParams& p) {
  // Each row has a fingerprint function, so there is no null test here, unlike `check` and `grow`.
  for (const FitOption& o : kFitOptions) o.fingerprint(h, df, y, p);
}

}  // namespace trov_arrow
