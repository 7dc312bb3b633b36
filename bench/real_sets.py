"""trov's estimators beside scikit-learn's forests and ranger on real tables,
as a user would run them, in one run on one machine.

    python bench/real_sets.py [--quick] [--threads 2] [--out bench/results/real-sets.md]

The tables come from Debian's R packages (mlbench, kernlab, modeldata,
ggplot2; installed by scripts/bench_deps.sh), written once to CSV under
~/.cache/trov/real-sets. Each is split 75/25 at random (seed 0).

Each library gets the table in the form its users give it:
- trov: the pandas frame as it comes (categorical columns as pandas
  categories, missing values as NaN); ForestClassifier / ForestRegressor.
- scikit-learn: categories as ordinal codes, missing values as NaN (its
  forests split them since 1.4); and, on the sets with categorical columns,
  one-hot columns ("scikit-learn one-hot").
- ranger (through R): factors of at most 10 levels split by partitions,
  wider ones as integer codes; ranger takes no missing values, so a missing
  number becomes its column's median and a missing level its most
  frequent one.

Every library: 300 trees (100 with --quick), its default settings otherwise
(scikit-learn's max_features: "sqrt" for classification, all features for
regression; trov's estimators use the same), `threads` threads. Each
(set, library) cell runs in its own process; the rounds alternate the
libraries, and each time is the best over the rounds (3; 1 with --quick).
Fit: the whole fit call. Predict: the held-out quarter in one call, best
of 3 calls. Score: accuracy or R² on the held-out quarter.
"""

import argparse
import json
import math
import os
import subprocess
import sys
import warnings

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from side_by_side import (  # noqa: E402
    alternating_best,
    alternating_calls,
    best_of,
    made_by,
    ordinal,
    ratio,
    write_report,
)

CACHE = os.path.join(os.path.expanduser("~"), ".cache", "trov", "real-sets")
# name, R package, R data set, target column, task
SETS = [
    ("letter", "mlbench", "LetterRecognition", "lettr", "classification"),
    ("satellite", "mlbench", "Satellite", "classes", "classification"),
    ("shuttle", "mlbench", "Shuttle", "Class", "classification"),
    ("spam", "kernlab", "spam", "type", "classification"),
    ("credit", "modeldata", "credit_data", "Status", "classification"),
    ("hpc", "modeldata", "hpc_data", "class", "classification"),
    ("churn", "modeldata", "wa_churn", "churn", "classification"),
    ("diamonds price", "ggplot2", "diamonds", "price", "regression"),
    ("ames price", "modeldata", "ames", "Sale_Price", "regression"),
]
SUBSET_LEVELS = 10
PREDICT_CALLS = 3
INPUT_LAYER_CALLS = 15

EXPORT_R = """
args <- commandArgs(trailingOnly = TRUE)
e <- new.env()
suppressMessages(data(list = args[2], package = args[1], envir = e))
d <- as.data.frame(e[[args[2]]])
for (n in names(d)) if (is.factor(d[[n]])) d[[n]] <- as.character(d[[n]])
write.csv(d, args[3], row.names = FALSE, na = "")
"""

RANGER_R = """
suppressMessages(library(ranger))
args <- commandArgs(trailingOnly = TRUE)
train <- read.csv(args[1], stringsAsFactors = FALSE)
test <- read.csv(args[2], stringsAsFactors = FALSE)
task <- args[3]; trees <- as.integer(args[4]); threads <- as.integer(args[5])
wide <- strsplit(args[6], ",")[[1]]
both <- rbind(train, test)
for (n in setdiff(names(both), "y")) {
  v <- both[[n]]
  if (is.character(v)) {
    v[is.na(v) | v == ""] <- names(which.max(table(v[!is.na(v) & v != ""])))
    v <- factor(v)
    if (n %in% wide) v <- as.integer(v)
  } else {
    v[is.na(v)] <- median(v, na.rm = TRUE)
  }
  both[[n]] <- v
}
if (task == "classification") both$y <- factor(both$y)
tr <- both[seq_len(nrow(train)), ]
te <- both[nrow(train) + seq_len(nrow(test)), ]
start <- Sys.time()
fit <- ranger(y ~ ., data = tr, num.trees = trees, num.threads = threads, seed = 1,
              respect.unordered.factors = "partition")
fit_s <- as.numeric(Sys.time() - start, units = "secs")
predict_s <- Inf
for (i in 1:3) {
  start <- Sys.time()
  p <- predict(fit, te, num.threads = threads)$predictions
  predict_s <- min(predict_s, as.numeric(Sys.time() - start, units = "secs"))
}
score <- if (task == "classification") mean(as.character(p) == as.character(te$y)) else
  1 - mean((te$y - p)^2) / mean((te$y - mean(te$y))^2)
cat(sprintf('{"fit": %.6f, "predict": %.6f, "score": %.6f}\\n', fit_s, predict_s, score))
"""


def exported(package, name):
    """The CSV of R's data set `name` (from `package`), written once."""
    path = os.path.join(CACHE, f"{name}.csv")
    if not os.path.exists(path):
        os.makedirs(CACHE, exist_ok=True)
        script = os.path.join(CACHE, "export.R")
        with open(script, "w") as f:
            f.write(EXPORT_R)
        subprocess.run(["Rscript", script, package, name, path + ".part"], check=True)
        os.replace(path + ".part", path)
    return path


def read(package, name, **kw):
    """The exported table; only empty cells are missing (ames has a level
    "None", which pandas would read as missing by default)."""
    import pandas as pd

    return pd.read_csv(exported(package, name), keep_default_na=False, na_values=[""], **kw)


def frames(index):
    """(train x, train y, test x, test y, task) of set `index`: pandas frames
    whose text columns are categories."""

    _, package, name, target, task = SETS[index]
    table = read(package, name)
    y = table.pop(target)
    y = y.astype(str) if task == "classification" else y.astype(float)
    for c in text_columns(table):
        table[c] = table[c].astype("category")
    order = np.random.default_rng(0).permutation(len(table))
    cut = len(table) * 3 // 4
    tr, te = order[:cut], order[cut:]
    return (table.iloc[tr].reset_index(drop=True), y.iloc[tr].reset_index(drop=True),
            table.iloc[te].reset_index(drop=True), y.iloc[te].reset_index(drop=True), task)


def text_columns(table):
    import pandas as pd

    return [c for c in table.columns if not pd.api.types.is_numeric_dtype(table[c])]


def categorical_columns(x):
    return [c for c in x.columns if str(x[c].dtype) == "category"]


def one_hot(x_train, x_test):
    import pandas as pd

    both = pd.get_dummies(pd.concat([x_train, x_test]), columns=categorical_columns(x_train),
                          dtype=float)
    both = both.to_numpy(dtype=np.float64)
    return both[: len(x_train)], both[len(x_train):]


def python_cell(lib, index, trees, threads):
    x, y, xt, yt, task = frames(index)
    if lib == "trov":
        from trov import ForestClassifier as C
        from trov import ForestRegressor as R
    else:
        from sklearn.ensemble import RandomForestClassifier as C
        from sklearn.ensemble import RandomForestRegressor as R
        if lib == "scikit-learn one-hot":
            x, xt = one_hot(x, xt)
        else:
            x, xt = ordinal(x), ordinal(xt)
    model = (C if task == "classification" else R)(n_estimators=trees, n_jobs=threads,
                                                  random_state=0)
    fit_s, _ = best_of(lambda: model.fit(x, y), 1)
    predict_s, pred = best_of(lambda: model.predict(xt), PREDICT_CALLS)
    layer = input_layer(model, xt, task) if lib == "trov" else {}
    if task == "classification":
        score = float(np.mean(np.asarray(pred).astype(str) == yt.to_numpy()))
    else:
        pred = np.asarray(pred, dtype=float)
        score = float(1 - np.mean((yt - pred) ** 2) / np.var(yt))
    return {"fit": fit_s, "predict": predict_s, "score": score, **layer}


def input_layer(model, xt, task):
    """The estimator's prediction call on the test frame beside the forest's
    own call on the table the estimator makes of it (made once, outside the
    timing): what reading the frame adds. Alternating, best of
    INPUT_LAYER_CALLS each."""
    table = model._predict_table(xt)
    threads = model._threads()
    if task == "classification":
        def estimator():
            return model.predict_proba(xt)

        def native():
            return model.forest_.predict_shares(table, True, threads)
    else:
        def estimator():
            return model.predict(xt)

        def native():
            return model.forest_.predict(table, 0, True, threads)
    best = alternating_calls({"estimator": estimator, "native": native}, INPUT_LAYER_CALLS)
    return {"estimator_predict": best["estimator"], "native_predict": best["native"]}


def ranger_cell(index, trees, threads, tmp):
    x, y, xt, yt, task = frames(index)
    paths = []
    for part, (a, b) in (("train", (x, y)), ("test", (xt, yt))):
        path = os.path.join(tmp, f"{part}.csv")
        a.assign(y=b).to_csv(path, index=False)
        paths.append(path)
    wide = [c for c in categorical_columns(x) if len(x[c].cat.categories) > SUBSET_LEVELS]
    script = os.path.join(tmp, "ranger.R")
    with open(script, "w") as f:
        f.write(RANGER_R)
    done = subprocess.run(["Rscript", script, *paths, task, str(trees), str(threads),
                           ",".join(wide) or "-"], capture_output=True, text=True)
    if done.returncode != 0:
        lines = done.stderr.strip().splitlines()
        return {"error": (lines or ["failed"])[-1][:120]}
    return json.loads(done.stdout.strip().splitlines()[-1])


def libraries(index):

    _, package, name, target, _ = SETS[index]
    head = read(package, name, nrows=200).drop(columns=[target])
    libs = ["trov", "scikit-learn", "ranger"]
    if text_columns(head):
        libs.insert(2, "scikit-learn one-hot")
    return libs


def geo_mean(values):
    values = [v for v in values if v]
    return math.exp(sum(map(math.log, values)) / len(values)) if values else None


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--cell":
        lib, index, trees, threads = sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), \
            int(sys.argv[5])
        warnings.filterwarnings("ignore")
        if lib == "ranger":
            import tempfile

            with tempfile.TemporaryDirectory() as tmp:
                print(json.dumps(ranger_cell(index, trees, threads, tmp)))
        else:
            print(json.dumps(python_cell(lib, index, trees, threads)))
        return
    p = argparse.ArgumentParser()
    p.add_argument("--quick", action="store_true")
    p.add_argument("--threads", type=int, default=2)
    p.add_argument("--sets", help="comma-separated names (default: all)")
    p.add_argument("--out", default=os.path.join(HERE, "results", "real-sets.md"))
    args = p.parse_args()
    trees, rounds = (100, 1) if args.quick else (300, 3)
    chosen = [i for i, s in enumerate(SETS)
              if not args.sets or s[0] in args.sets.split(",")]
    shapes = {}
    for i in chosen:
        _, package, name, target, _ = SETS[i]
        table = read(package, name).drop(columns=[target])
        shapes[i] = (len(table), table.shape[1], len(text_columns(table)),
                     int(table.isna().sum().sum()))
    found, failed = alternating_best(
        __file__, [((SETS[i][0], lib), (lib, i, trees, args.threads))
                   for i in chosen for lib in libraries(i)], rounds, keys=("fit", "predict"))
    best = {(i, lib): found[(SETS[i][0], lib)] for i in chosen for lib in libraries(i)
            if (SETS[i][0], lib) in found}
    lines = [
        "# Real tables: trov's estimators beside scikit-learn and ranger",
        "",
        made_by(__file__, args, versions=("trov", "scikit-learn", "pandas"),
                detail=f"{args.threads} threads, {trees} trees, best of {rounds} alternating "
                "rounds"),
        "",
        "Times in seconds; score is accuracy (classification) or R² (regression) on the "
        "held-out quarter; ratios are trov's time over the peer's.",
        "",
        "| set | rows | columns (categorical) | missing | library | fit s | predict s | score | "
        "trov fit ratio | trov predict ratio |",
        "|---|---|---|---|---|---|---|---|---|---|",
    ]
    ratios = {}
    for i in chosen:
        rows, cols, cats, missing = shapes[i]
        t = best.get((i, "trov"))
        for lib in libraries(i):
            r = best.get((i, lib))
            if r is None:
                continue
            fit_r = pred_r = ""
            if lib != "trov" and t:
                fit_r, pred_r = ratio(t["fit"], r["fit"]), ratio(t["predict"], r["predict"])
                ratios.setdefault(lib, []).append((t["fit"] / r["fit"],
                                                   t["predict"] / r["predict"]))
            lines.append(f"| {SETS[i][0]} | {rows:,} | {cols} ({cats}) | {missing:,} | {lib} | "
                         f"{r['fit']:.3f} | {r['predict']:.4f} | {r['score']:.4f} | {fit_r} | "
                         f"{pred_r} |")
    lines += ["", "Geometric means of trov's time over the peer's:", "",
              "| peer | sets | fit | predict |", "|---|---|---|---|"]
    for lib, pairs in ratios.items():
        fit_g, pred_g = geo_mean([a for a, _ in pairs]), geo_mean([b for _, b in pairs])
        lines.append(f"| {lib} | {len(pairs)} | {fit_g:.2f}x | {pred_g:.2f}x |")
    lines += ["", "trov's input layer: the estimator's probabilities (classification) or "
              "prediction (regression) for the held-out frame beside the forest's own call on "
              "the table the estimator makes of it, alternating, best of "
              f"{INPUT_LAYER_CALLS} each:", "",
              "| set | estimator s | native s | estimator / native |", "|---|---|---|---|"]
    for i in chosen:
        t = best.get((i, "trov"))
        if t and "native_predict" in t:
            lines.append(f"| {SETS[i][0]} | {t['estimator_predict']:.4f} | "
                         f"{t['native_predict']:.4f} | "
                         f"{t['estimator_predict'] / t['native_predict']:.2f}x |")
    write_report(args.out, lines, failed)


if __name__ == "__main__":
    main()
