"""The tuning controls side by side: trov, scikit-learn and ranger grow the
same forests (same data, trees, features tried, threads, leaf-size and
row-sampling rules) in one run.

    python bench/controls.py [--quick] [--threads 2] [--out bench/results/controls.md]

Rows: the 100k x 20 regression set fully grown and with min_samples_leaf=5
(fit time and saved model size: trov's saved bytes, scikit-learn's pickle,
ranger's saveRDS), the 1M x 20 classification set with max_samples=0.1, and
the 100k x 20 classification set without bootstrap, unweighted and with
fractional row weights (weighed in the split criterion; ranger's case
weights only shape its draws, so it has no such row). Every fit is the best
of a few, each library in its own process.
"""

import argparse
import json
import os
import pickle
import sys
import tempfile
import textwrap

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from run import synthetic  # noqa: E402
from side_by_side import best_of, cell, ratio, rscript, write_csv, write_report  # noqa: E402

R_CONTROLS = textwrap.dedent(r"""
    args <- commandArgs(trailingOnly = TRUE)
    suppressMessages(library(ranger))
    train <- read.csv(args[1]); kind <- args[2]
    trees <- as.integer(args[3]); mtry <- as.integer(args[4]); threads <- as.integer(args[5])
    leaf <- as.integer(args[6]); fraction <- as.numeric(args[7]); fits <- as.integer(args[8])
    replace <- args[9] == "1"
    if (kind == "classification") train$y <- factor(train$y)
    grow <- function() {
      ranger(y ~ ., data = train, num.trees = trees, mtry = mtry, num.threads = threads,
             min.node.size = if (kind == "classification") 1 else 5, min.bucket = leaf,
             sample.fraction = fraction, replace = replace, seed = 1, verbose = FALSE)
    }
    best <- Inf
    for (k in seq_len(fits)) {
      t <- system.time(m <- grow())[["elapsed"]]
      best <- min(best, t)
    }
    path <- tempfile(fileext = ".rds")
    saveRDS(m, path)
    cat(sprintf('{"fit_s": %.4f, "bytes": %d}\n', best, file.size(path)))
""")



def weights_of(n):
    """Fractional row weights, the same for every library."""
    return np.random.default_rng(5).uniform(0.5, 1.5, n)


def run_one(lib, path, kind, trees, threads, leaf, fraction, fits, sampling):
    """One library's cell, in this process (called in a child process).
    `sampling`: "bootstrap", "no-bootstrap" or "weighted" (no bootstrap,
    fractional weights)."""
    d = np.load(path)
    x, y = d["x_train"], d["y_train"]
    tries = max(1, round(np.sqrt(x.shape[1])))
    bootstrap = sampling == "bootstrap"
    weights = weights_of(len(y)) if sampling == "weighted" else None
    if lib == "trov":
        import pyarrow as pa

        from trov import RandomForest

        table = pa.table({f"x{j}": x[:, j] for j in range(x.shape[1])})
        target = pa.array(y.astype(str)).dictionary_encode() if kind == "classification" else pa.array(y)
        options = {"min_samples_leaf": leaf, "bootstrap": bootstrap}
        if weights is not None:
            options["sample_weight"] = weights
        if fraction < 1:
            options["max_samples"] = max(1, round(fraction * len(y)))
        seconds, model = best_of(
            lambda: RandomForest(table, target, trees, tries, True, False, False, 1,
                                 kind == "classification", threads=threads, **options), fits)
        return {"fit_s": seconds, "bytes": len(model.to_bytes())}
    if lib == "sklearn":
        from sklearn.ensemble import RandomForestClassifier, RandomForestRegressor

        make = RandomForestClassifier if kind == "classification" else RandomForestRegressor
        model = make(n_estimators=trees, max_features=tries, min_samples_leaf=leaf,
                     max_samples=None if fraction >= 1 else fraction, n_jobs=threads,
                     random_state=1, bootstrap=bootstrap)
        seconds, model = best_of(lambda: model.fit(x, y, sample_weight=weights), fits)
        return {"fit_s": seconds, "bytes": len(pickle.dumps(model, protocol=5))}
    with tempfile.TemporaryDirectory() as tmp:
        csv = os.path.join(tmp, "train.csv")
        write_csv(csv, x, y)
        return rscript(R_CONTROLS, csv, kind, trees, tries, threads, leaf, fraction, fits,
                       1 if bootstrap else 0)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--cell":
        lib, path, kind, trees, threads, leaf, fraction, fits, sampling = sys.argv[2:11]
        print(json.dumps(run_one(lib, path, kind, int(trees), int(threads), int(leaf),
                                 float(fraction), int(fits), sampling)))
        return
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="a tenth of the rows")
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--trees", type=int, default=100)
    parser.add_argument("--out", default=os.path.join(HERE, "results", "controls.md"))
    args = parser.parse_args()
    scale = 10 if args.quick else 1
    settings = [
        ("regression", 100_000 // scale, "fully grown", 1, 1.0, 3, "bootstrap"),
        ("regression", 100_000 // scale, "min_samples_leaf=5", 5, 1.0, 3, "bootstrap"),
        ("classification", 1_000_000 // scale, "max_samples=0.1", 1, 0.1, 2, "bootstrap"),
        ("classification", 100_000 // scale, "bootstrap=False", 1, 1.0, 3, "no-bootstrap"),
        ("classification", 100_000 // scale, "bootstrap=False, fractional weights", 1, 1.0, 3,
         "weighted"),
    ]
    libs = ["trov", "sklearn", "ranger"]
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        made = {}
        for kind, n, label, leaf, fraction, fits, sampling in settings:
            if (kind, n) not in made:
                # The training part (80 %) of the benchmark's synthetic sets.
                d = synthetic(kind, int(n / 0.8))
                path = os.path.join(tmp, f"{kind}-{n}.npz")
                np.savez(path, x_train=d["x_train"], y_train=d["y_train"])
                made[kind, n] = path
            cells = {lib: cell(__file__, lib, made[kind, n], kind, args.trees, args.threads, leaf,
                               fraction, fits, sampling)
                     if sampling != "weighted" or lib != "ranger" else {}
                     for lib in libs}
            rows.append((kind, n, label, cells))
            print(f"{kind} {n:,} {label}: " + ", ".join(
                f"{lib} {c.get('fit_s', c.get('error'))}" for lib, c in cells.items()), flush=True)

    grown = {kind: cells["trov"].get("bytes") for kind, _, label, cells in rows
             if label == "fully grown"}
    lines = [
        f"# Tuning controls, {args.trees} trees, {args.threads} threads, best of 2-3 fits",
        "",
        "| set | rule | trov fit | scikit-learn fit | ranger fit | trov / sklearn | "
        "trov / ranger | trov model | sklearn model | ranger model | trov size / fully grown |",
        "|---|---|---|---|---|---|---|---|---|---|---|",
    ]
    for kind, n, label, cells in rows:
        t, s, r = (cells[lib] for lib in libs)
        base = grown.get(kind)
        if not r:
            lines.append(
                f"| {kind} {n // 1000}k x 20 | {label} | {t.get('fit_s', 0):.2f} s | "
                f"{s.get('fit_s', 0):.2f} s | | {ratio(t.get('fit_s'), s.get('fit_s'))} | | "
                f"{t.get('bytes', 0) / 1e6:.1f} MB | {s.get('bytes', 0) / 1e6:.1f} MB | | |")
            continue
        lines.append(
            f"| {kind} {n // 1000}k x 20 | {label} | {t.get('fit_s', 0):.2f} s | "
            f"{s.get('fit_s', 0):.2f} s | {r.get('fit_s', 0):.2f} s | "
            f"{ratio(t.get('fit_s'), s.get('fit_s'))} | {ratio(t.get('fit_s'), r.get('fit_s'))} | "
            f"{t.get('bytes', 0) / 1e6:.1f} MB | {s.get('bytes', 0) / 1e6:.1f} MB | "
            f"{r.get('bytes', 0) / 1e6:.1f} MB | "
            f"{ratio(t.get('bytes'), base) if base and kind == 'regression' else ''} |")
    lines += ["", "ranger before 0.15 (Debian's is 0.14) has no leaf-size rule (`min.bucket`): "
              "its min_samples_leaf row grows as its fully grown one. Its case weights only "
              "shape its draws (with replacement or without), so it has no row of weights "
              "weighed in the criterion."]
    failed = [f"{kind} {label} {lib}: {c['error']}" for kind, _, label, cells in rows
              for lib, c in cells.items() if "error" in c]
    write_report(args.out, lines, failed)


if __name__ == "__main__":
    main()
