"""Quantile regression forests side by side: trov with keep_leaf_values and
quantile-forest (scikit-learn's trees with their leaves' training targets)
grow the same forests (same data, trees, features tried, threads) in one run.

    python bench/quantiles.py [--quick] [--threads 2] [--out bench/results/quantiles.md]

Rows: the 100k x 20 regression set, 100 trees; fit time with and without
the leaf values (trov), quantiles 0.05, 0.5 and 0.95 of 10,000 held-out
rows, trov's calibrated intervals and variance of the same rows, and the
saved model's size (trov's saved bytes, quantile-forest's
pickle). quantile-forest keeps every leaf's targets (max_samples_leaf=None,
as trov does), and runs in the regular interpreter's environment (.venv-gil)
where it installs. Every timing is the best of a few, each library in its
own process.
"""

import argparse
import json
import os
import pickle
import sys
import tempfile

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)

from run import synthetic  # noqa: E402
from side_by_side import best_of, cell, ratio, write_report  # noqa: E402

QUANTILES = [0.05, 0.5, 0.95]


def run_one(lib, path, trees, threads, fits):
    """One library's cell, in this process (called in a child process)."""
    d = np.load(path)
    x, y, x_new = d["x_train"], d["y_train"], d["x_new"]
    tries = max(1, round(np.sqrt(x.shape[1])))
    if lib == "trov":
        import pyarrow as pa

        from trov import RandomForest

        table = pa.table({f"x{j}": x[:, j] for j in range(x.shape[1])})
        new = pa.table({f"x{j}": x_new[:, j] for j in range(x.shape[1])})
        target = pa.array(y)

        def grow(keep):
            return RandomForest(table, target, trees, tries, True, False, False, 1, False,
                                threads=threads, keep_leaf_values=keep)

        # Alternating, so that both fits meet the machine in the same state.
        plain, kept = float("inf"), float("inf")
        for _ in range(fits):
            plain = min(plain, best_of(lambda: grow(False), 1)[0])
            seconds, model = best_of(lambda: grow(True), 1)
            kept = min(kept, seconds)
        predict_s, _ = best_of(lambda: model.predict_quantiles(new, QUANTILES, threads=threads),
                               fits)
        plain_bytes = len(grow(False).to_bytes())
        # A loaded copy has computed nothing yet: its first call calibrates
        # (intervals) or forms the trees' draw matrix (variance).
        saved = model.to_bytes()

        def first_call(call):
            """The best time of `call` on a fresh loaded copy, `fits` times."""
            copies = [RandomForest.from_bytes(saved) for _ in range(fits)]
            return min(best_of(lambda m=m: call(m), 1)[0] for m in copies)

        interval_first_s = first_call(lambda m: m.predict_interval(new, 0.9, threads=threads))
        interval_s, _ = best_of(lambda: model.predict_interval(new, 0.9, threads=threads), fits)
        variance_first_s = first_call(lambda m: m.predict_variance(new, threads=threads))
        variance_s, _ = best_of(lambda: model.predict_variance(new, threads=threads), fits)
        return {"fit_plain_s": plain, "fit_s": kept, "predict_s": predict_s,
                "bytes": len(saved), "plain_bytes": plain_bytes,
                "interval_first_s": interval_first_s, "interval_s": interval_s,
                "variance_first_s": variance_first_s, "variance_s": variance_s}
    from quantile_forest import RandomForestQuantileRegressor

    model = RandomForestQuantileRegressor(n_estimators=trees, max_features=tries,
                                          max_samples_leaf=None if lib == "qf" else 1,
                                          n_jobs=threads, random_state=1)
    fit_s, model = best_of(lambda: model.fit(x, y), fits)
    predict_s, _ = best_of(lambda: model.predict(x_new, quantiles=QUANTILES), fits)
    return {"fit_s": fit_s, "predict_s": predict_s,
            "bytes": len(pickle.dumps(model, protocol=5))}


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--cell":
        lib, path, trees, threads, fits = sys.argv[2:7]
        print(json.dumps(run_one(lib, path, int(trees), int(threads), int(fits))))
        return
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="a tenth of the rows")
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--trees", type=int, default=100)
    parser.add_argument("--out", default=os.path.join(HERE, "results", "quantiles.md"))
    args = parser.parse_args()
    n = 100_000 // (10 if args.quick else 1)
    gil_python = os.path.join(ROOT, ".venv-gil", "bin", "python")
    with tempfile.TemporaryDirectory() as tmp:
        d = synthetic("regression", int(n / 0.8))
        path = os.path.join(tmp, "regression.npz")
        np.savez(path, x_train=d["x_train"], y_train=d["y_train"],
                 x_new=d["x_test"][:10_000])
        cells = {
            "trov": cell(__file__, "trov", path, args.trees, args.threads, 3),
            "qf": cell(__file__, "qf", path, args.trees, args.threads, 2, python=gil_python),
            "qf-one": cell(__file__, "qf-one", path, args.trees, args.threads, 2,
                           python=gil_python),
        }
    for lib, c in cells.items():
        print(f"{lib}: {c}", flush=True)
    t, q, q1 = cells["trov"], cells["qf"], cells["qf-one"]
    rows = min(10_000, int(n / 0.8) - n)
    lines = [
        f"# Quantile regression forests, regression {n // 1000}k x 20, {args.trees} trees, "
        f"{args.threads} threads",
        "",
        f"Quantiles {QUANTILES} of {rows:,} held-out rows; best of 2-3 runs.",
        "",
        "| library | fit | predict_quantiles | saved model |",
        "|---|---|---|---|",
        f"| trov, without leaf values | {t.get('fit_plain_s', 0):.2f} s | | "
        f"{t.get('plain_bytes', 0) / 1e6:.1f} MB |",
        f"| trov, keep_leaf_values=True | {t.get('fit_s', 0):.2f} s | "
        f"{t.get('predict_s', 0):.3f} s | {t.get('bytes', 0) / 1e6:.1f} MB |",
        f"| quantile-forest, every leaf sample | {q.get('fit_s', 0):.2f} s | "
        f"{q.get('predict_s', 0):.3f} s | {q.get('bytes', 0) / 1e6:.1f} MB |",
        f"| quantile-forest, its default (one sample per leaf) | {q1.get('fit_s', 0):.2f} s | "
        f"{q1.get('predict_s', 0):.3f} s | {q1.get('bytes', 0) / 1e6:.1f} MB |",
        "",
        f"- trov's fit with leaf values / without: {ratio(t.get('fit_s'), t.get('fit_plain_s'))}",
        f"- trov's predict_quantiles / quantile-forest's (every leaf sample): "
        f"{ratio(t.get('predict_s'), q.get('predict_s'))}",
        f"- trov's saved model / quantile-forest's pickle: {ratio(t.get('bytes'), q.get('bytes'))}",
        f"- trov's fit / quantile-forest's: {ratio(t.get('fit_s'), q.get('fit_s'))}",
        "",
        "Intervals calibrated out of bag and the forest's variance, trov, the same rows "
        "(the first call of a loaded model includes the calibration, or the trees' draw "
        "matrix):",
        "",
        "| call | first | later |",
        "|---|---|---|",
        f"| predict_interval(coverage=0.9) | {t.get('interval_first_s', 0):.3f} s | "
        f"{t.get('interval_s', 0):.3f} s |",
        f"| predict_variance | {t.get('variance_first_s', 0):.3f} s | "
        f"{t.get('variance_s', 0):.3f} s |",
        "",
        f"- predict_interval, first call / predict_quantiles: "
        f"{ratio(t.get('interval_first_s'), t.get('predict_s'))} (the calibration reads "
        "every training row once per model)",
        f"- predict_interval, later calls / predict_quantiles: "
        f"{ratio(t.get('interval_s'), t.get('predict_s'))}",
    ]
    failed = [f"{lib}: {c['error']}" for lib, c in cells.items() if "error" in c]
    write_report(args.out, lines, failed)


if __name__ == "__main__":
    main()
