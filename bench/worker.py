"""One library, one dataset, one thread count: fit, predict, save, score.

Run in its own process by bench/run.py, so that the peak resident memory the
OS reports for the process belongs to this library alone. Prints one JSON
object on stdout.
"""

import argparse
import json
import os
import pickle
import subprocess
import sys
import tempfile
import time

import numpy as np


def load(path):
    d = np.load(path, allow_pickle=False)
    return {k: d[k] for k in d.files}


def accuracy_or_r2(kind, truth, pred):
    truth = np.asarray(truth)
    pred = np.asarray(pred)
    if kind == "classification":
        return float(np.mean(truth == pred))
    ok = ~np.isnan(pred)
    return float(1 - np.mean((truth[ok] - pred[ok]) ** 2) / np.var(truth[ok]))


def batch_of(x, rows):
    reps = -(-rows // len(x))
    return np.concatenate([x] * reps)[:rows]


# ---- trov -------------------------------------------------------------------

def trov_table(d, x):
    import pyarrow as pa

    cols = {}
    n_cat = int(d["n_categorical"])
    for j in range(x.shape[1]):
        if j < n_cat:
            levels = pa.array([f"L{k}" for k in range(int(d["cat_levels"][j]))])
            cols[f"c{j}"] = pa.DictionaryArray.from_arrays(pa.array(x[:, j].astype(np.int32)), levels)
        else:
            cols[f"f{j}"] = pa.array(x[:, j])
    return pa.table(cols)


def run_trov(d, args):
    import pyarrow as pa

    from trov import RandomForest

    kind = str(d["kind"])
    classifier = kind == "classification"
    df = trov_table(d, d["x_train"])
    if classifier:
        levels = pa.array([str(k) for k in range(int(d["y_train"].max()) + 1)])
        y = pa.DictionaryArray.from_arrays(pa.array(d["y_train"].astype(np.int32)), levels)
    else:
        y = pa.array(d["y_train"])
    test = trov_table(d, d["x_test"])
    start = time.perf_counter()
    model = RandomForest(df, y, args.trees, args.tries, True, args.extras, args.extras, 1,
                         classifier, threads=args.threads)
    fit = time.perf_counter() - start
    big = trov_table(d, batch_of(d["x_test"], args.batch))
    start = time.perf_counter()
    model.predict(big, 1, False, threads=args.threads)
    predict = time.perf_counter() - start
    one = test.slice(0, 1)
    start = time.perf_counter()
    for _ in range(args.reps):
        model.predict(one, 1, False, threads=1)
    latency = (time.perf_counter() - start) / args.reps
    size = len(model.to_bytes())

    def decode(a):
        if classifier:
            return np.array(a.indices.to_pylist())
        return a.to_numpy(zero_copy_only=False)

    oob = accuracy_or_r2(kind, d["y_train"], decode(model.oob(1))) if args.extras else None
    score = accuracy_or_r2(kind, d["y_test"], decode(model.predict(test, 1, False)))
    oobs, scores = [oob], [score]
    for seed in range(2, args.seeds + 1):  # untimed refits, for steadier scores
        m = RandomForest(df, y, args.trees, args.tries, True, False, args.extras, seed, classifier,
                         threads=args.threads)
        if args.extras:
            oobs.append(accuracy_or_r2(kind, d["y_train"], decode(m.oob(1))))
        scores.append(accuracy_or_r2(kind, d["y_test"], decode(m.predict(test, 1, False))))
    oob = float(np.mean(oobs)) if args.extras else None
    score = float(np.mean(scores))
    return fit, predict, latency, size, oob, score


# ---- scikit-learn -----------------------------------------------------------

def onehot(d, x):
    n_cat = int(d["n_categorical"])
    parts = []
    for j in range(n_cat):
        levels = int(d["cat_levels"][j])
        parts.append(np.eye(levels)[x[:, j].astype(int)])
    parts.append(x[:, n_cat:])
    return np.hstack(parts)


def run_sklearn(d, args):
    from sklearn.ensemble import RandomForestClassifier, RandomForestRegressor

    kind = str(d["kind"])
    x, xt = onehot(d, d["x_train"]), onehot(d, d["x_test"])
    common = dict(n_estimators=args.trees, max_features=args.tries, bootstrap=True,
                  n_jobs=args.threads, random_state=1, oob_score=args.extras)
    if kind == "classification":
        model = RandomForestClassifier(**common)
    else:
        model = RandomForestRegressor(min_samples_split=5, **common)
    start = time.perf_counter()
    model.fit(x, d["y_train"])
    if args.extras:
        from sklearn.inspection import permutation_importance

        permutation_importance(model, xt, d["y_test"], n_repeats=1, random_state=1)
    fit = time.perf_counter() - start
    big = onehot(d, batch_of(d["x_test"], args.batch))
    start = time.perf_counter()
    model.predict(big)
    predict = time.perf_counter() - start
    one = xt[:1]
    model.set_params(n_jobs=1)
    start = time.perf_counter()
    for _ in range(args.reps):
        model.predict(one)
    latency = (time.perf_counter() - start) / args.reps
    size = len(pickle.dumps(model))
    oob = None
    if args.extras:
        if kind == "classification":
            oob_pred = model.classes_[np.argmax(np.nan_to_num(model.oob_decision_function_), axis=1)]
        else:
            oob_pred = model.oob_prediction_
        oob = accuracy_or_r2(kind, d["y_train"], oob_pred)
    score = accuracy_or_r2(kind, d["y_test"], model.predict(xt))
    oobs, scores = [oob], [score]
    for seed in range(2, args.seeds + 1):  # untimed refits, for steadier scores
        m = model.__class__(**{**model.get_params(), "random_state": seed, "n_jobs": args.threads})
        m.fit(x, d["y_train"])
        if args.extras:
            if kind == "classification":
                p = m.classes_[np.argmax(np.nan_to_num(m.oob_decision_function_), axis=1)]
            else:
                p = m.oob_prediction_
            oobs.append(accuracy_or_r2(kind, d["y_train"], p))
        scores.append(accuracy_or_r2(kind, d["y_test"], m.predict(xt)))
    oob = float(np.mean(oobs)) if args.extras else None
    return fit, predict, latency, size, oob, float(np.mean(scores))


# ---- ranger (through Rscript) -----------------------------------------------

R_SCRIPT = r"""
args <- commandArgs(trailingOnly = TRUE)
suppressMessages(library(ranger))
train <- read.csv(args[1]); test <- read.csv(args[2]); big <- read.csv(args[3])
n_cat <- as.integer(args[4]); kind <- args[5]
for (j in seq_len(n_cat)) {
  lv <- as.character(0:(as.integer(args[11 + j]) - 1))
  train[[j]] <- factor(train[[j]], levels = lv); test[[j]] <- factor(test[[j]], levels = lv)
  big[[j]] <- factor(big[[j]], levels = lv)
}
if (kind == "classification") train$y <- factor(train$y)
t0 <- proc.time()[["elapsed"]]
m <- ranger(y ~ ., data = train, num.trees = as.integer(args[6]), mtry = as.integer(args[7]),
            num.threads = as.integer(args[8]), min.node.size = if (kind == "classification") 1 else 5,
            respect.unordered.factors = "order", seed = 1, oob.error = args[9] == "1",
            verbose = FALSE,
            importance = if (args[9] == "1") "permutation" else "none")
fit <- proc.time()[["elapsed"]] - t0
t0 <- proc.time()[["elapsed"]]; invisible(predict(m, big, num.threads = as.integer(args[8]), verbose = FALSE))
pred <- proc.time()[["elapsed"]] - t0
one <- test[1, , drop = FALSE]
t0 <- proc.time()[["elapsed"]]
reps <- as.integer(args[10])
for (i in 1:reps) invisible(predict(m, one, num.threads = 1, verbose = FALSE))
lat <- (proc.time()[["elapsed"]] - t0) / reps
f <- tempfile(); saveRDS(m, f); size <- file.info(f)$size
scores <- function(m) {
  p <- predict(m, test, verbose = FALSE)$predictions
  if (kind == "classification") {
    c(if (args[9] == "1") 1 - m$prediction.error else NA, mean(as.character(p) == as.character(test$y)))
  } else {
    c(if (args[9] == "1") m$r.squared else NA, 1 - mean((test$y - p)^2) / mean((test$y - mean(test$y))^2))
  }
}
all <- scores(m)
seeds <- as.integer(args[11])
if (seeds > 1) for (s in 2:seeds) {
  m2 <- ranger(y ~ ., data = train, num.trees = as.integer(args[6]), mtry = as.integer(args[7]),
               num.threads = as.integer(args[8]), min.node.size = if (kind == "classification") 1 else 5,
               respect.unordered.factors = "order", seed = s, oob.error = args[9] == "1", verbose = FALSE)
  all <- rbind(all, scores(m2))
}
all <- matrix(all, ncol = 2)
oob <- mean(all[, 1]); score <- mean(all[, 2])
cat(sprintf("%.6f %.6f %.9f %d %.6f %.6f\n", fit, pred, lat, size, oob, score))
"""


def run_ranger(d, args):
    kind = str(d["kind"])
    n_cat = int(d["n_categorical"])
    with tempfile.TemporaryDirectory() as tmp:
        def write(name, x, y):
            path = os.path.join(tmp, name)
            header = ",".join([f"c{j}" for j in range(x.shape[1])] + ["y"])
            data = np.column_stack([x, y])
            fmt = ["%d"] * n_cat + ["%.17g"] * (x.shape[1] - n_cat) + [
                "%d" if kind == "classification" else "%.17g"]
            np.savetxt(path, data, delimiter=",", header=header, comments="", fmt=fmt)
            return path

        train = write("train.csv", d["x_train"], d["y_train"])
        test = write("test.csv", d["x_test"], d["y_test"])
        big_x = batch_of(d["x_test"], args.batch)
        big = write("big.csv", big_x, np.zeros(len(big_x)))
        script = os.path.join(tmp, "bench.R")
        with open(script, "w") as f:
            f.write(R_SCRIPT)
        cmd = ["Rscript", script, train, test, big, str(n_cat), kind, str(args.trees),
               str(args.tries), str(args.threads), "1" if args.extras else "0", str(args.reps),
               str(args.seeds)]
        cmd += [str(int(v)) for v in d["cat_levels"][:n_cat]]
        out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout.split()
    fit, predict, latency = float(out[0]), float(out[1]), float(out[2])
    oob = None if out[4] in ("NA", "nan") else float(out[4])
    return fit, predict, latency, int(out[3]), oob, float(out[5])


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--lib", required=True, choices=["trov", "sklearn", "ranger"])
    p.add_argument("--data", required=True)
    p.add_argument("--threads", type=int, required=True)
    p.add_argument("--trees", type=int, default=100)
    p.add_argument("--tries", type=int, required=True)
    p.add_argument("--extras", action="store_true", help="importance and OOB on")
    p.add_argument("--batch", type=int, default=100_000, help="rows of the batch prediction")
    p.add_argument("--reps", type=int, default=1000, help="single-row predictions timed")
    p.add_argument("--seeds", type=int, default=1,
                   help="average the accuracy columns over this many seeds (untimed refits)")
    args = p.parse_args()
    d = load(args.data)
    run = {"trov": run_trov, "sklearn": run_sklearn, "ranger": run_ranger}[args.lib]
    fit, predict, latency, size, oob, score = run(d, args)
    json.dump({"fit_s": fit, "predict_100k_s": predict, "latency_s": latency, "model_bytes": size,
               "oob": oob, "test": score}, sys.stdout)


if __name__ == "__main__":
    main()
