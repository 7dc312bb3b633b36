"""What trov's intervals, prediction sets and variance cost on 100,000 new
rows, beside the predictions they build on, and forestci's
infinitesimal-jackknife variance of scikit-learn's forest grown alike.

    python bench/uncertainty.py [--quick] [--threads 2] [--out bench/results/uncertainty.md]

Regression: the 100k x 20 synthetic set of bench/run.py, 100 trees with
keep_leaf_values=True; 100,000 new rows from the same generator.
predict_quantiles at 0.05 and 0.95, predict_interval at coverage 0.9 and
predict_variance: the first call of a loaded model (which calibrates, or
forms the trees' draw matrix) and later calls. Classification: the 100k x 20
classification set, 100 trees with leaf_class_shares=True and oob=True;
predict_shares and predict_set at coverage 0.9 of 100,000 new rows, first
and later calls. forestci (in .venv-gil, where it installs): its
random_forest_error on scikit-learn's RandomForestRegressor of the same
trees, features tried and rows, timed on 200 and 1,000 new rows (its cost
grows with training rows times new rows), the rate between them carried on
to 100,000.
Each library in its own process; best of 2.
"""

import argparse
import json
import os
import sys
import tempfile

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)

from run import cpu_model, synthetic  # noqa: E402
from side_by_side import best_of, cell, ratio, write_report  # noqa: E402

LEVELS = [0.05, 0.95]


def new_rows(kind, n):
    from sklearn.datasets import make_classification, make_friedman1

    if kind == "classification":
        return make_classification(n_samples=n, n_features=20, n_informative=10,
                                   random_state=1)[0]
    return make_friedman1(n_samples=n, n_features=20, noise=1.0, random_state=1)[0]


def trov_cell(path, trees, threads):
    import pyarrow as pa

    from trov import RandomForest

    d = np.load(path)
    table = lambda x: pa.table({f"x{j}": x[:, j] for j in range(x.shape[1])})  # noqa: E731
    out = {}
    tries = max(1, round(np.sqrt(20)))

    def first_and_later(model, call):
        saved = model.to_bytes()
        first = min(best_of(lambda m=m: call(m), 1)[0]
                    for m in [RandomForest.from_bytes(saved) for _ in range(2)])
        later, _ = best_of(lambda: call(model), 2)
        return first, later

    x, new = table(d["x_reg"]), table(d["new_reg"])
    model = RandomForest(x, pa.array(d["y_reg"]), trees, tries, True, False,
                         False, 1, False, threads=threads, keep_leaf_values=True)
    out["quantiles"], _ = best_of(lambda: model.predict_quantiles(new, LEVELS, threads=threads), 2)
    out["interval"] = first_and_later(model, lambda m: m.predict_interval(new, 0.9,
                                                                          threads=threads))
    out["variance"] = first_and_later(model, lambda m: m.predict_variance(new, threads=threads))
    x, new = table(d["x_clf"]), table(d["new_clf"])
    y = d["y_clf"]
    classes = pa.DictionaryArray.from_arrays(pa.array(y.astype(np.int32)),
                                             pa.array([str(c) for c in range(y.max() + 1)]))
    model = RandomForest(x, classes, trees, tries, True, False, True, 1, True, threads=threads,
                         leaf_class_shares=True)
    out["shares"], _ = best_of(lambda: model.predict_shares(new, threads=threads), 2)
    out["set"] = first_and_later(model, lambda m: m.predict_set(new, 0.9, threads=threads))
    return out


def forestci_cell(path, trees, threads, rows):
    import time

    import forestci
    from sklearn.ensemble import RandomForestRegressor

    d = np.load(path)
    x, y = d["x_reg"], d["y_reg"]
    forest = RandomForestRegressor(n_estimators=trees, max_features=max(1, round(np.sqrt(20))),
                                   n_jobs=threads, random_state=1).fit(x, y)
    out = {}
    for m in rows:
        start = time.perf_counter()
        forestci.random_forest_error(forest, x.shape, d["new_reg"][:m], memory_constrained=True,
                                     memory_limit=512)
        out[str(m)] = time.perf_counter() - start
    return out


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--cell":
        lib, path, trees, threads = sys.argv[2:6]
        if lib == "trov":
            print(json.dumps(trov_cell(path, int(trees), int(threads))))
        else:
            rows = [int(r) for r in sys.argv[6].split(",")]
            print(json.dumps(forestci_cell(path, int(trees), int(threads), rows)))
        return
    p = argparse.ArgumentParser()
    p.add_argument("--quick", action="store_true", help="a tenth of the rows")
    p.add_argument("--threads", type=int, default=2)
    p.add_argument("--trees", type=int, default=100)
    p.add_argument("--out", default=os.path.join(HERE, "results", "uncertainty.md"))
    args = p.parse_args()
    n = 100_000 // (10 if args.quick else 1)
    probe = [50, 200] if args.quick else [200, 1000]
    gil_python = os.path.join(ROOT, ".venv-gil", "bin", "python")
    with tempfile.TemporaryDirectory() as tmp:
        reg, clf = synthetic("regression", int(n / 0.8)), synthetic("classification", int(n / 0.8))
        path = os.path.join(tmp, "data.npz")
        np.savez(path, x_reg=reg["x_train"], y_reg=reg["y_train"],
                 new_reg=new_rows("regression", n), x_clf=clf["x_train"], y_clf=clf["y_train"],
                 new_clf=new_rows("classification", n))
        t = cell(__file__, "trov", path, args.trees, args.threads)
        f = cell(__file__, "forestci", path, args.trees, args.threads,
                 ",".join(map(str, probe)), python=gil_python)
    failed = [f"{lib}: {c['error']}" for lib, c in (("trov", t), ("forestci", f)) if "error" in c]
    lines = [
        f"# Intervals, prediction sets and variance of {n:,} new rows, {args.trees} trees, "
        f"{args.threads} threads",
        "",
        f"{cpu_model()}. Made by `bench/uncertainty.py`" + (" --quick" if args.quick else "")
        + f". Forests of {n:,} training rows x 20 features; best of 2.",
        "",
    ]
    if "error" not in t:
        q, s = t["quantiles"], t["shares"]
        lines += [
            "| call | first call of a loaded model | later calls | first / base | later / base |",
            "|---|---|---|---|---|",
            f"| predict_quantiles (0.05, 0.95), the base of intervals | {q:.3f} s | | | |",
            f"| predict_interval (coverage 0.9) | {t['interval'][0]:.3f} s | "
            f"{t['interval'][1]:.3f} s | {ratio(t['interval'][0], q)} | "
            f"{ratio(t['interval'][1], q)} |",
            f"| predict_variance | {t['variance'][0]:.3f} s | {t['variance'][1]:.3f} s | | |",
            f"| predict_shares, the base of sets | {s:.3f} s | | | |",
            f"| predict_set (coverage 0.9) | {t['set'][0]:.3f} s | {t['set'][1]:.3f} s | "
            f"{ratio(t['set'][0], s)} | {ratio(t['set'][1], s)} |",
            "",
        ]
    if "error" not in f:
        # Its cost is a fixed part and a part per row: the rate between the
        # two probes, carried on to every row.
        per_row = (f[str(probe[1])] - f[str(probe[0])]) / (probe[1] - probe[0])
        total = f[str(probe[1])] + per_row * (n - probe[1])
        lines += [
            "forestci's `random_forest_error` (calibrated, memory-constrained) on "
            "scikit-learn's forest of the same shape:",
            "",
            "| new rows | forestci | per row |",
            "|---|---|---|",
        ] + [f"| {m} | {f[str(m)]:.2f} s | {f[str(m)] / m * 1e3:.1f} ms |" for m in probe] + [
            "",
            f"Beyond its fixed cost it takes {per_row * 1e3:.2f} ms a row: {n:,} new rows "
            f"would take about {total:,.0f} s"
            + (f"; trov's predict_variance of them took {t['variance'][0]:.2f} s (first call), "
               f"{total / t['variance'][0]:,.0f} times less." if "error" not in t else "."),
        ]
    write_report(args.out, lines, failed)


if __name__ == "__main__":
    main()
