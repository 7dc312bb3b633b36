"""Extremely randomized trees beside scikit-learn's, in one run: accuracy on
the data sets scikit-learn ships, and fit time on the synthetic sets of
bench/run.py.

    python bench/extra_trees.py [--quick] [--large] [--threads 2]
                                [--out bench/results/extra_trees.md]

Rows:
- accuracy: trov's ExtraTreesClassifier / ExtraTreesRegressor and
  scikit-learn's at their defaults (100 trees), mean 5-fold score over 3
  seeds, on digits, breast cancer (accuracy) and diabetes (R²).
- fit: the same estimators at their defaults, and trov's exact forest
  (ForestClassifier / ForestRegressor, also at its defaults), on
  100k x 20 (100 trees; 10k with --quick) and with --large 1M x 20 (10
  trees); each library in its own process, alternating, best of 2, all
  with n_jobs=threads. Score on the held-out quarter.
"""

import argparse
import json
import os
import sys
import tempfile
import warnings

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from run import synthetic  # noqa: E402
from side_by_side import alternating_best, best_of, made_by, ratio, write_report  # noqa: E402

LIBS = ("trov extra trees", "scikit-learn extra trees", "trov forest")


def estimator(lib, kind, **params):
    if lib == "trov extra trees":
        from trov import ExtraTreesClassifier as C
        from trov import ExtraTreesRegressor as R
    elif lib == "trov forest":
        from trov import ForestClassifier as C
        from trov import ForestRegressor as R
    else:
        from sklearn.ensemble import ExtraTreesClassifier as C
        from sklearn.ensemble import ExtraTreesRegressor as R
    return (C if kind == "classification" else R)(**params)


def fit_cell(lib, kind, path, threads, trees):
    """One library's fit at its defaults, in this process."""
    d = np.load(path)
    x, y = d["x_train"], d["y_train"]
    model = estimator(lib, kind, n_estimators=trees, n_jobs=threads, random_state=0)
    seconds, fitted = best_of(lambda: model.fit(x, y), 1)
    return {"fit": seconds, "score": float(fitted.score(d["x_test"], d["y_test"]))}


def accuracy_rows(args):
    from sklearn.datasets import load_breast_cancer, load_diabetes, load_digits
    from sklearn.model_selection import cross_val_score

    out = []
    seeds = 1 if args.quick else 3
    for name, load, kind in [("digits", load_digits, "classification"),
                             ("breast cancer", load_breast_cancer, "classification"),
                             ("diabetes", load_diabetes, "regression")]:
        x, y = load(return_X_y=True)
        scores = {}
        for lib in LIBS[:2]:
            scores[lib] = np.mean([
                cross_val_score(estimator(lib, kind, random_state=s, n_jobs=args.threads),
                                x, y, cv=5).mean() for s in range(seeds)])
        out.append((name, len(y), kind, scores))
    return out


def fit_rows(args):
    sizes = [(10_000, 100)] if args.quick else [(100_000, 100)]
    if args.large:
        sizes.append((1_000_000, 10))
    out, failed = [], []
    with tempfile.TemporaryDirectory() as tmp:
        for rows, trees in sizes:
            for kind in ("classification", "regression"):
                path = os.path.join(tmp, f"{kind}-{rows}.npz")
                np.savez(path, **synthetic(kind, rows))
                found, failures = alternating_best(
                    __file__, [(lib, (lib, kind, path, args.threads, trees)) for lib in LIBS],
                    1 if args.quick else 2)
                failed += [f"{kind} {rows} {f}" for f in failures]
                out.append((kind, rows, trees, {lib: found.get(lib) for lib in LIBS}))
    return out, failed


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--cell":
        lib, kind, path, threads, trees = sys.argv[2:7]
        print(json.dumps(fit_cell(lib, kind, path, int(threads), int(trees))))
        return
    warnings.filterwarnings("ignore")
    p = argparse.ArgumentParser()
    p.add_argument("--quick", action="store_true")
    p.add_argument("--large", action="store_true")
    p.add_argument("--threads", type=int, default=2)
    p.add_argument("--out", default=os.path.join(HERE, "results", "extra_trees.md"))
    args = p.parse_args()
    accuracy = accuracy_rows(args)
    fits, failed = fit_rows(args)
    lines = [
        "# Extremely randomized trees beside scikit-learn's",
        "",
        made_by(__file__, args, flags=("quick", "large")),
        "",
        "## Accuracy at the defaults (100 trees), mean 5-fold score",
        "",
        "| set | rows | score | trov | scikit-learn | difference |",
        "|---|---|---|---|---|---|",
    ]
    for name, n, kind, s in accuracy:
        t, k = s["trov extra trees"], s["scikit-learn extra trees"]
        metric = "accuracy" if kind == "classification" else "R²"
        lines.append(f"| {name} | {n:,} | {metric} | {t:.4f} | {k:.4f} | {t - k:+.4f} |")
    lines += [
        "",
        "## Fit at the defaults",
        "",
        "| set | trees | trov extra trees s | scikit-learn extra trees s | trov forest s | "
        "vs scikit-learn's | vs trov's forest | scores (trov, scikit-learn, trov forest) |",
        "|---|---|---|---|---|---|---|---|",
    ]
    for kind, rows, trees, best in fits:
        t, s, f = (best[lib] for lib in LIBS)
        if t is None or s is None or f is None:
            continue
        size = f"{rows // 1000}k" if rows < 1_000_000 else f"{rows // 1_000_000}M"
        lines.append(
            f"| {kind} {size} x 20 | {trees} | {t['fit']:.2f} | {s['fit']:.2f} | {f['fit']:.2f} | "
            f"{ratio(t['fit'], s['fit'])} | {ratio(t['fit'], f['fit'])} | "
            f"{t['score']:.4f}, {s['score']:.4f}, {f['score']:.4f} |")
    write_report(args.out, lines, failed)


if __name__ == "__main__":
    main()
