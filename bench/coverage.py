"""Whether trov's intervals and prediction sets keep their promise: held-out
coverage of 90 % intervals and sets over many seeds, beside the raw
quantile-forest levels that do not calibrate.

    python bench/coverage.py [--quick] [--seeds 20] [--out bench/results/coverage.md]

Per generator and seed: a forest of 200 trees on 2,000 rows, 5,000 new rows
drawn alike. Regression (keep_leaf_values=True): the raw levels
(predict_quantiles at 0.05 and 0.95) and the intervals calibrated out of bag
(predict_interval at coverage 0.9), their coverage and mean width.
Classification (leaf_class_shares=True, oob=True, min_samples_leaf=5): the
sets of predict_set at coverage 0.9, their coverage and mean size, beside
the top class alone.
"""

import argparse
import os
import sys

import numpy as np
import pyarrow as pa

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from run import cpu_model  # noqa: E402
from side_by_side import write_report  # noqa: E402

ROWS, NEW_ROWS, TREES, COVERAGE = 2000, 5000, 200, 0.9


def heteroscedastic(n, rng):
    x = rng.uniform(-2, 2, size=(n, 4))
    return x, x[:, 0] + np.sin(2 * x[:, 2]) + rng.normal(size=n) * (0.2 + np.abs(x[:, 1]))


def heavy_tailed(n, rng):
    x = rng.uniform(-2, 2, size=(n, 4))
    return x, 2 * x[:, 0] - x[:, 1] * x[:, 3] + rng.standard_t(2, size=n)


def homoscedastic(n, rng):
    x = rng.uniform(-2, 2, size=(n, 4))
    return x, x[:, 0] + np.sin(2 * x[:, 2]) + 0.5 * rng.normal(size=n)


def overlapping_classes(n, rng, classes=4):
    y = rng.integers(0, classes, n)
    x = rng.normal(size=(n, 5))
    x[:, 0] += 0.8 * y
    x[:, 1] += 0.8 * (y % 2)
    return x, y


REGRESSION = {"heteroscedastic": heteroscedastic, "heavy-tailed (t, 2 d.f.)": heavy_tailed,
              "homoscedastic": homoscedastic}
CLASSIFICATION = {"four overlapping classes": overlapping_classes}


def table(x):
    return pa.table({f"x{j}": x[:, j] for j in range(x.shape[1])})


def matrix(out):
    return out.flatten().to_numpy(zero_copy_only=False).reshape(len(out), out.type.list_size)


def regression_seed(make, seed):
    from trov import RandomForest

    rng = np.random.default_rng(seed)
    x, y = make(ROWS, rng)
    new, truth = make(NEW_ROWS, rng)
    model = RandomForest(table(x), pa.array(y), TREES, None, True, False, False, seed, False,
                         keep_leaf_values=True)
    levels = [(1 - COVERAGE) / 2, (1 + COVERAGE) / 2]
    out = {}
    for name, bounds in (("raw", matrix(model.predict_quantiles(table(new), levels))),
                         ("calibrated", matrix(model.predict_interval(table(new), COVERAGE)))):
        inside = (truth >= bounds[:, 0]) & (truth <= bounds[:, 1])
        out[name] = (inside.mean(), (bounds[:, 1] - bounds[:, 0]).mean())
    return out


def classification_seed(make, seed):
    from trov import RandomForest

    rng = np.random.default_rng(seed)
    x, y = make(ROWS, rng)
    new, truth = make(NEW_ROWS, rng)
    classes = pa.DictionaryArray.from_arrays(pa.array(y.astype(np.int32)),
                                             pa.array([str(c) for c in range(y.max() + 1)]))
    model = RandomForest(table(x), classes, TREES, None, True, False, True, seed, True,
                         leaf_class_shares=True, min_samples_leaf=5)
    sets = matrix(model.predict_set(table(new), COVERAGE))
    top = matrix(model.predict_shares(table(new))).argmax(axis=1)
    return {"sets": (sets[np.arange(NEW_ROWS), truth].mean(), sets.sum(axis=1).mean()),
            "top class": ((top == truth).mean(), 1.0)}


def summary(values):
    v = np.array(values)
    return f"{v.mean():.3f} ({v.min():.3f}–{v.max():.3f})"


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--quick", action="store_true")
    p.add_argument("--seeds", type=int, default=20)
    p.add_argument("--out", default=os.path.join(HERE, "results", "coverage.md"))
    args = p.parse_args()
    seeds = 3 if args.quick else args.seeds
    lines = [
        "# Coverage of intervals and prediction sets",
        "",
        f"{cpu_model()}. Made by `bench/coverage.py`" + (" --quick" if args.quick else "")
        + f". {seeds} seeds; per seed a forest of {TREES} trees on {ROWS:,} rows and "
        f"{NEW_ROWS:,} new rows; nominal coverage {COVERAGE}.",
        "",
        "## Regression: raw quantile-forest levels and intervals calibrated out of bag",
        "",
        "Coverage and width: mean over the seeds (lowest–highest seed).",
        "",
        "| generator | raw coverage | calibrated coverage | raw width | calibrated width | "
        "width ratio |",
        "|---|---|---|---|---|---|",
    ]
    for name, make in REGRESSION.items():
        runs = [regression_seed(make, seed) for seed in range(seeds)]
        raw_c = [r["raw"][0] for r in runs]
        cal_c = [r["calibrated"][0] for r in runs]
        raw_w = [r["raw"][1] for r in runs]
        cal_w = [r["calibrated"][1] for r in runs]
        lines.append(f"| {name} | {summary(raw_c)} | {summary(cal_c)} | {np.mean(raw_w):.3f} | "
                     f"{np.mean(cal_w):.3f} | {np.mean(cal_w) / np.mean(raw_w):.2f} |")
    lines += [
        "",
        "## Classification: prediction sets calibrated out of bag",
        "",
        "| generator | top class right | set coverage | mean set size |",
        "|---|---|---|---|",
    ]
    for name, make in CLASSIFICATION.items():
        runs = [classification_seed(make, seed) for seed in range(seeds)]
        lines.append(f"| {name} | {summary([r['top class'][0] for r in runs])} | "
                     f"{summary([r['sets'][0] for r in runs])} | "
                     f"{np.mean([r['sets'][1] for r in runs]):.2f} |")
    write_report(args.out, lines, [])


if __name__ == "__main__":
    main()
