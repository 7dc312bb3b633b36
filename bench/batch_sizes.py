"""Batch prediction at every batch size: trov's estimators beside
scikit-learn's forests, from 100 to 100,000 rows per call.

    python bench/batch_sizes.py [--quick] [--threads 2] [--out bench/results/batch-sizes.md]

Both libraries fit 100 trees (30 with --quick) on the synthetic 100k x 20
sets of `bench/run.py` (classification: make_classification; regression:
make_friedman1), then predict batches of the held-out rows given as a numpy
float64 array: `predict_proba` for classification, `predict` for
regression. Calls alternate between the libraries; each time is the best
of its calls (more calls for small batches), and the ratio is trov's time
over scikit-learn's.
"""

import argparse
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from side_by_side import alternating_calls, made_by, ratio, write_report  # noqa: E402

BATCHES = (100, 1_000, 10_000, 100_000)


def data(kind, rows):
    from sklearn.datasets import make_classification, make_friedman1

    if kind == "classification":
        return make_classification(n_samples=rows, n_features=20, n_informative=10,
                                   random_state=0)
    return make_friedman1(n_samples=rows, n_features=20, noise=1.0, random_state=0)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--quick", action="store_true")
    p.add_argument("--threads", type=int, default=2)
    p.add_argument("--out", default=os.path.join(HERE, "results", "batch-sizes.md"))
    args = p.parse_args()
    from sklearn.ensemble import RandomForestClassifier, RandomForestRegressor

    from trov import ForestClassifier, ForestRegressor

    trees = 30 if args.quick else 100
    lines = [
        "# Batch prediction at every batch size",
        "",
        made_by(__file__, args, detail=f"{args.threads} threads, {trees} trees"),
        "",
        "Fitted on 100k x 20 synthetic rows; batches of held-out rows as a numpy float64 "
        "array; seconds per call, the best of alternating calls; ratio: trov's time over "
        "scikit-learn's.",
        "",
        "| task | batch rows | trov s | scikit-learn s | ratio | trov ns per row and tree |",
        "|---|---|---|---|---|---|",
    ]
    for kind, ours, theirs in (
        ("classification", ForestClassifier, RandomForestClassifier),
        ("regression", ForestRegressor, RandomForestRegressor),
    ):
        x, y = data(kind, 200_000)
        x_train, y_train, x_test = x[:100_000], y[:100_000], x[100_000:]
        settings = dict(n_estimators=trees, n_jobs=args.threads, random_state=0)
        mine = ours(**settings).fit(x_train, y_train)
        peer = theirs(**settings).fit(x_train, y_train)
        method = "predict_proba" if kind == "classification" else "predict"
        for rows in BATCHES:
            batch = np.ascontiguousarray(x_test[:rows])
            reps = max(3, min(200, 200_000 // rows))
            calls = {"trov": getattr(mine, method), "scikit-learn": getattr(peer, method)}
            best = alternating_calls(calls, reps, batch)
            per_visit = best["trov"] / (rows * trees) * 1e9
            lines.append(f"| {kind} | {rows:,} | {best['trov']:.5f} | {best['scikit-learn']:.5f} "
                         f"| {ratio(best['trov'], best['scikit-learn'])} | {per_visit:.0f} |")
    write_report(args.out, lines, [])


if __name__ == "__main__":
    main()
