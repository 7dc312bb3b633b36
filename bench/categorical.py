"""Categorical-heavy tables side by side: trov on categorical columns, trov on
the same codes as numeric columns (the twin), scikit-learn on the codes, and
ranger with respect.unordered.factors="partition", in one run.

    python bench/categorical.py [--quick] [--threads 2] [--out bench/results/categorical.md]

Sets: 1,460 rows of 40 categorical columns of 3 to 10 levels (300 trees;
regression, and classification with 2 and 5 classes), and the benchmark's
100k-row set of 4 categorical and 16 numeric columns (100 trees). Each
library's time is its best of three rounds; a round fits every library
once, each fit in a process of its own.
"""

import argparse
import json
import os
import sys
import tempfile
import textwrap

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from run import with_categoricals  # noqa: E402
from side_by_side import best_of, cell, ratio, rscript, write_csv, write_report  # noqa: E402

R_FIT = textwrap.dedent(r"""
    args <- commandArgs(trailingOnly = TRUE)
    suppressMessages(library(ranger))
    train <- read.csv(args[1]); kind <- args[2]; n_cat <- as.integer(args[3])
    trees <- as.integer(args[4]); mtry <- as.integer(args[5]); threads <- as.integer(args[6])
    fits <- as.integer(args[7])
    # Columns of up to 10 levels are factors split by partitions (as trov
    # splits them by level subsets); wider ones stay codes, as in trov.
    for (j in seq_len(n_cat)) {
      if (length(unique(train[[j]])) <= 10) train[[j]] <- factor(train[[j]])
    }
    if (kind == "classification") train$y <- factor(train$y)
    best <- Inf
    for (k in seq_len(fits)) {
      t <- system.time(ranger(y ~ ., data = train, num.trees = trees, mtry = mtry,
                              num.threads = threads,
                              min.node.size = if (kind == "classification") 1 else 5,
                              respect.unordered.factors = "partition", seed = 1,
                              verbose = FALSE))[["elapsed"]]
      best <- min(best, t)
    }
    cat(sprintf('{"fit_s": %.4f}\n', best))
""")


# Rounds of fits; each library's best counts.
ROUNDS = 3


def forty_categorical(kind, classes, rows=1460, seed=0):
    """`rows` rows of 40 categorical columns of 3 to 10 levels (codes)."""
    rng = np.random.default_rng(seed)
    levels = rng.integers(3, 11, 40)
    codes = np.column_stack([rng.integers(0, k, rows) for k in levels])
    effects = [rng.normal(size=k) for k in levels[:12]]
    signal = sum(effects[j][codes[:, j]] for j in range(12)) + rng.normal(scale=0.5, size=rows)
    if kind == "regression":
        return codes, signal, 40
    cuts = np.quantile(signal, np.linspace(0, 1, classes + 1)[1:-1])
    return codes, np.searchsorted(cuts, signal).astype(np.int64), 40



def run_one(lib, path, kind, n_cat, trees, threads, fits):
    d = np.load(path)
    x, y = d["x"], d["y"]
    tries = max(1, round(np.sqrt(x.shape[1])))
    if lib in ("trov", "trov-numeric"):
        import pyarrow as pa

        from trov import RandomForest

        columns = {}
        for j in range(x.shape[1]):
            if j < n_cat and lib == "trov":
                codes = x[:, j].astype(np.int32)
                names = pa.array([f"l{k}" for k in range(int(codes.max()) + 1)])
                columns[f"x{j}"] = pa.DictionaryArray.from_arrays(pa.array(codes), names)
            else:
                columns[f"x{j}"] = pa.array(x[:, j].astype(np.float64))
        table = pa.table(columns)
        target = pa.array(y.astype(str)).dictionary_encode() if kind == "classification" \
            else pa.array(y)
        return {"fit_s": best_of(lambda: RandomForest(
            table, target, trees, tries, True, False, False, 1, kind == "classification",
            threads=threads), fits)[0]}
    if lib == "sklearn":
        from sklearn.ensemble import RandomForestClassifier, RandomForestRegressor

        make = RandomForestClassifier if kind == "classification" else RandomForestRegressor
        model = make(n_estimators=trees, max_features=tries, n_jobs=threads, random_state=1,
                     min_samples_split=2 if kind == "classification" else 5)
        return {"fit_s": best_of(lambda: model.fit(x, y), fits)[0]}
    with tempfile.TemporaryDirectory() as tmp:
        csv = os.path.join(tmp, "train.csv")
        write_csv(csv, x, y)
        return rscript(R_FIT, csv, kind, n_cat, trees, tries, threads, fits)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--cell":
        lib, path, kind, n_cat, trees, threads, fits = sys.argv[2:9]
        print(json.dumps(run_one(lib, path, kind, int(n_cat), int(trees), int(threads),
                                 int(fits))))
        return
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="the 40-column set only, 100 trees")
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--out", default=os.path.join(HERE, "results", "categorical.md"))
    args = parser.parse_args()
    trees40 = 100 if args.quick else 300
    sets = [
        ("40 categorical, regression", lambda: forty_categorical("regression", 0), "regression",
         trees40),
        ("40 categorical, 2 classes", lambda: forty_categorical("classification", 2),
         "classification", trees40),
        ("40 categorical, 5 classes", lambda: forty_categorical("classification", 5),
         "classification", trees40),
    ]
    if not args.quick:
        for kind in ("classification", "regression"):
            def make(kind=kind):
                d = with_categoricals(kind, 100_000)
                return d["x_train"], d["y_train"], 4
            sets.append((f"100k x 20 (4 cat + 16 num), {kind}", make, kind, 100))
    libs = ["trov", "trov-numeric", "sklearn", "ranger"]
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        for i, (name, make, kind, trees) in enumerate(sets):
            x, y, n_cat = make()
            path = os.path.join(tmp, f"set{i}.npz")
            np.savez(path, x=x, y=y)
            # Rounds of one fit per library, each in a process of its own: a
            # machine that slows down or speeds up during the run meets every
            # library alike, and each keeps its best round.
            cells = {}
            for _ in range(ROUNDS):
                for lib in libs:
                    c = cell(__file__, lib, path, kind, n_cat, trees, args.threads, 1)
                    best = cells.get(lib)
                    if best is None or "error" in best or (
                            "error" not in c and c["fit_s"] < best["fit_s"]):
                        cells[lib] = c
            rows.append((name, len(y), trees, cells))
            print(f"{name}: " + ", ".join(f"{lib} {c.get('fit_s', c.get('error'))}"
                                         for lib, c in cells.items()), flush=True)

    lines = [
        f"# Categorical-heavy fits, {args.threads} threads, best of {ROUNDS} rounds",
        "",
        "Each round fits every library once, each fit in a process of its own.",
        "",
        "| set | rows | trees | trov | trov, codes as numbers | scikit-learn (codes) | "
        "ranger (partition) | trov / numeric twin | trov / sklearn | trov / ranger |",
        "|---|---|---|---|---|---|---|---|---|---|",
    ]
    for name, n, trees, cells in rows:
        t, tn, s, r = (cells[lib].get("fit_s") for lib in libs)
        lines.append(f"| {name} | {n:,} | {trees} | {t or 0:.3f} s | {tn or 0:.3f} s | "
                     f"{s or 0:.3f} s | {r or 0:.3f} s | {ratio(t, tn)} | {ratio(t, s)} | "
                     f"{ratio(t, r)} |")
    failed = [f"{name} {lib}: {c['error']}" for name, _, _, cells in rows
              for lib, c in cells.items() if "error" in c]
    write_report(args.out, lines, failed)


if __name__ == "__main__":
    main()
