"""One library, one dataset, one thread count: fit, predict, save, score.

Run in its own process by bench/run.py, so that the peak resident memory the
OS reports for the process belongs to this library alone. Prints one JSON
object on stdout.
"""

import argparse
import json
import math
import os
import pickle
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

# trov splits categorical columns of up to this many levels by level subsets and
# wider ones by a threshold on the codes. The peers get each column in the form
# that gives them the same splits: scikit-learn one-hot columns (it has no subset
# splits) or the codes; ranger a factor split by partitions, or the codes.
SUBSET_LEVELS = 10
# Single-row latency is the median over the requested calls, or over as many
# as this many seconds allow (a slow peer at a million rows would otherwise take
# most of an hour here).
LATENCY_BUDGET_S = 10.0
BATCH_CALLS = 3  # batch prediction: the fastest of this many calls
# A fit of a small data set takes a few hundredths of a second, where one
# timing varies by a fifth from run to run; there every library's fit time is
# the best of this many fits (peak memory is still read after the first). The
# same holds for any set of fewer training rows than QUICK_FIT_ROWS, whose fits
# take a second or less: one timing of those swings the fitted scaling exponent.
SMALL_SET_FITS = 5
QUICK_FIT_ROWS = 20_000


def fits_of(d):
    quick = "folds" in d or len(d["y_train"]) < QUICK_FIT_ROWS
    return SMALL_SET_FITS if quick else 1


def best_fit(fit, times):
    """(first result, best time, peak RSS after the first) of `times` calls of fit()."""
    start = time.perf_counter()
    first = fit()
    best = time.perf_counter() - start
    rss = peak_rss_mb()
    for _ in range(times - 1):
        start = time.perf_counter()
        fit()
        best = min(best, time.perf_counter() - start)
    return first, best, rss


def load(path):
    npz = np.load(path, allow_pickle=False)
    d = {k: npz[k] for k in npz.files}
    if str(d["kind"]) == "classification":
        d["n_classes"] = int(max(d["y_train"].max(), d["y_test"].max())) + 1
    return d


def accuracy_or_r2(kind, truth, pred):
    truth = np.asarray(truth)
    pred = np.asarray(pred)
    if kind == "classification":
        return float(np.mean(truth == pred))
    ok = ~np.isnan(pred)
    return float(1 - np.mean((truth[ok] - pred[ok]) ** 2) / np.var(truth[ok]))


def cross_validated(d, fit_predict):
    """Mean OOB and pooled held-out score over repeated k-fold cross-validation.

    Small data sets leave too few held-out rows for one split to tell libraries
    apart; every row is scored here once per repeat, with the same folds for all
    three libraries. fit_predict(x, y, x_test, seed) returns (predictions, oob).
    """
    kind = str(d["kind"])
    x, y = d["x_all"], d["y_all"]
    oobs, scores = [], []
    for r, folds in enumerate(d["folds"]):
        pred = np.zeros(len(y), dtype=y.dtype)
        for f in range(int(folds.max()) + 1):
            held = folds == f
            p, oob = fit_predict(x[~held], y[~held], x[held], 1 + r * 100 + f)
            pred[held] = p
            oobs.append(oob)
        scores.append(accuracy_or_r2(kind, y, pred))
    oob = float(np.mean(oobs)) if oobs[0] is not None else None
    return oob, float(np.mean(scores))


def peak_rss_mb():
    """This process's resident high-water mark so far, in MB (fresh since exec)."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return None


def median_call_seconds(call, reps, budget_s=LATENCY_BUDGET_S):
    """Median time of one call over `reps` timed calls, or as many as fit in
    the budget, after one untimed call. A mean of calls this short moves by
    half with one stall of the machine; the median does not."""
    call()
    times = []
    start = time.perf_counter()
    while len(times) < reps:
        t = time.perf_counter()
        call()
        times.append(time.perf_counter() - t)
        if time.perf_counter() - start > budget_s:
            break
    return statistics.median(times)


def best_call_seconds(call, calls=BATCH_CALLS):
    """The fastest of a few timed calls."""
    best = math.inf
    for _ in range(calls):
        start = time.perf_counter()
        call()
        best = min(best, time.perf_counter() - start)
    return best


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


def trov_fit(d, args, x, y, seed, extras):
    import pyarrow as pa

    from trov import RandomForest

    classifier = str(d["kind"]) == "classification"
    if classifier:
        levels = pa.array([str(k) for k in range(int(d["n_classes"]))])
        y = pa.DictionaryArray.from_arrays(pa.array(y.astype(np.int32)), levels)
    else:
        y = pa.array(y)
    return RandomForest(trov_table(d, x), y, args.trees, args.tries, True, extras, extras, seed,
                        classifier, threads=args.threads)


def trov_decode(d, a):
    if str(d["kind"]) == "classification":
        return a.indices.to_numpy()
    return a.to_numpy(zero_copy_only=False)


NODE_BYTES = {}  # trov's in-memory bytes per tree node, reported beside its row


def run_trov(d, args):
    kind = str(d["kind"])
    test = trov_table(d, d["x_test"])
    model, fit, rss = best_fit(
        lambda: trov_fit(d, args, d["x_train"], d["y_train"], 1, args.extras), fits_of(d))
    big = trov_table(d, batch_of(d["x_test"], args.batch))
    predict = best_call_seconds(lambda: model.predict(big, 1, False, threads=args.threads))
    one = test.slice(0, 1)
    latency = median_call_seconds(lambda: model.predict(one, 1, False, threads=1), args.reps)
    size = len(model.to_bytes())
    nodes, node_bytes = model._node_storage()
    NODE_BYTES["bytes_per_node"] = node_bytes / max(nodes, 1)

    def fit_predict(x, y, xt, seed):
        m = trov_fit(d, args, x, y, seed, args.extras)
        oob = accuracy_or_r2(kind, y, trov_decode(d, m.oob(1))) if args.extras else None
        return trov_decode(d, m.predict(trov_table(d, xt), 1, False)), oob

    if "folds" in d:
        oob, score = cross_validated(d, fit_predict)
    else:
        oob = (accuracy_or_r2(kind, d["y_train"], trov_decode(d, model.oob(1)))
               if args.extras else None)
        score = accuracy_or_r2(kind, d["y_test"], trov_decode(d, model.predict(test, 1, False)))
    return fit, predict, latency, size, oob, score, rss


# ---- scikit-learn -----------------------------------------------------------

def sklearn_matrix(d, x):
    """Columns of up to SUBSET_LEVELS levels one-hot, wider ones as their codes."""
    n_cat = int(d["n_categorical"])
    parts = []
    for j in range(n_cat):
        levels = int(d["cat_levels"][j])
        if levels <= SUBSET_LEVELS:
            parts.append(np.eye(levels)[x[:, j].astype(int)])
        else:
            parts.append(x[:, j:j + 1])
    parts.append(x[:, n_cat:])
    return np.hstack(parts)


def sklearn_oob(kind, model):
    if kind == "classification":
        return model.classes_[np.argmax(np.nan_to_num(model.oob_decision_function_), axis=1)]
    return model.oob_prediction_


def run_sklearn(d, args):
    from sklearn.ensemble import RandomForestClassifier, RandomForestRegressor

    kind = str(d["kind"])
    x, xt = sklearn_matrix(d, d["x_train"]), sklearn_matrix(d, d["x_test"])
    # The same rule as tries, over the columns scikit-learn is given: one-hot
    # columns widen the table, and keeping tries would sample them more thinly.
    features = args.tries
    if x.shape[1] != d["x_train"].shape[1]:
        features = max(1, round(math.sqrt(x.shape[1])))
    common = dict(n_estimators=args.trees, max_features=features, bootstrap=True,
                  n_jobs=args.threads, random_state=1, oob_score=args.extras)
    if kind == "classification":
        model = RandomForestClassifier(**common)
    else:
        model = RandomForestRegressor(min_samples_split=5, **common)
    def fit_once():
        model.fit(x, d["y_train"])
        if args.extras:
            from sklearn.inspection import permutation_importance

            permutation_importance(model, xt, d["y_test"], n_repeats=1, random_state=1)
        return model

    _, fit, rss = best_fit(fit_once, fits_of(d))
    big = sklearn_matrix(d, batch_of(d["x_test"], args.batch))
    predict = best_call_seconds(lambda: model.predict(big))
    one = xt[:1]
    model.set_params(n_jobs=1)
    latency = median_call_seconds(lambda: model.predict(one), args.reps)
    size = len(pickle.dumps(model))

    def fit_predict(x, y, xt, seed):
        m = model.__class__(**{**model.get_params(), "random_state": seed, "n_jobs": args.threads})
        m.fit(sklearn_matrix(d, x), y)
        oob = accuracy_or_r2(kind, y, sklearn_oob(kind, m)) if args.extras else None
        return m.predict(sklearn_matrix(d, xt)), oob

    if "folds" in d:
        oob, score = cross_validated(d, fit_predict)
    else:
        oob = accuracy_or_r2(kind, d["y_train"], sklearn_oob(kind, model)) if args.extras else None
        score = accuracy_or_r2(kind, d["y_test"], model.predict(xt))
    return fit, predict, latency, size, oob, score, rss


# ---- ranger (through Rscript) -----------------------------------------------

R_SCRIPT = r"""
args <- commandArgs(trailingOnly = TRUE)
suppressMessages(library(ranger))
train <- read.csv(args[1]); test <- read.csv(args[2]); big <- read.csv(args[3])
n_cat <- as.integer(args[4]); kind <- args[5]; extras <- args[9] == "1"
trees <- as.integer(args[6]); mtry <- as.integer(args[7]); threads <- as.integer(args[8])
all_path <- args[11]; folds_path <- args[12]
subset_levels <- as.integer(args[13])
# Columns of up to subset_levels levels become factors split by partitions;
# wider ones stay numeric codes.
as_features <- function(df) {
  for (j in seq_len(n_cat)) {
    k <- as.integer(args[16 + j])
    if (k <= subset_levels) df[[j]] <- factor(df[[j]], levels = as.character(0:(k - 1)))
  }
  if (kind == "classification") df$y <- factor(df$y)
  df
}
train <- as_features(train); test <- as_features(test); big <- as_features(big)
grow <- function(data, seed, extras) {
  ranger(y ~ ., data = data, num.trees = trees, mtry = mtry, num.threads = threads,
         min.node.size = if (kind == "classification") 1 else 5,
         respect.unordered.factors = "partition", seed = seed, oob.error = extras,
         verbose = FALSE, importance = if (extras) "permutation" else "none")
}
score <- function(truth, p) {
  if (kind == "classification") mean(as.character(p) == as.character(truth))
  else 1 - mean((truth - p)^2) / mean((truth - mean(truth))^2)
}
oob_of <- function(m) {
  if (!extras) return(NA)
  if (kind == "classification") 1 - m$prediction.error else m$r.squared
}
t0 <- proc.time()[["elapsed"]]
m <- grow(train, 1, extras)
fit <- proc.time()[["elapsed"]] - t0
status <- readLines("/proc/self/status")
rss <- as.numeric(strsplit(trimws(sub("VmHWM:", "", grep("^VmHWM:", status, value = TRUE))), " ")[[1]][1]) / 1024
for (i in seq_len(as.integer(args[15]) - 1)) {
  t0 <- proc.time()[["elapsed"]]
  invisible(grow(train, 1, extras))
  fit <- min(fit, proc.time()[["elapsed"]] - t0)
}
pred <- Inf
for (i in seq_len(as.integer(args[16]))) {
  t0 <- proc.time()[["elapsed"]]; invisible(predict(m, big, num.threads = threads, verbose = FALSE))
  pred <- min(pred, proc.time()[["elapsed"]] - t0)
}
one <- test[1, , drop = FALSE]
invisible(predict(m, one, num.threads = 1, verbose = FALSE))
reps <- as.integer(args[10]); times <- c(); start <- as.numeric(Sys.time())
while (length(times) < reps) {
  t0 <- as.numeric(Sys.time())
  invisible(predict(m, one, num.threads = 1, verbose = FALSE))
  t1 <- as.numeric(Sys.time())
  times <- c(times, t1 - t0)
  if (t1 - start > as.numeric(args[14])) break
}
lat <- median(times)
f <- tempfile(); saveRDS(m, f); size <- file.info(f)$size
if (all_path == "-") {
  oob <- oob_of(m)
  held <- score(test$y, predict(m, test, verbose = FALSE)$predictions)
} else {
  # Repeated k-fold cross-validation with the folds the other libraries use.
  all <- as_features(read.csv(all_path))
  folds <- as.matrix(read.csv(folds_path, header = FALSE))
  oobs <- c(); scores <- c()
  for (r in seq_len(nrow(folds))) {
    p <- if (kind == "classification") character(nrow(all)) else numeric(nrow(all))
    for (k in 0:max(folds[r, ])) {
      out <- folds[r, ] == k
      m2 <- grow(all[!out, ], 1 + (r - 1) * 100 + k, extras)
      p2 <- predict(m2, all[out, ], verbose = FALSE)$predictions
      p[out] <- if (kind == "classification") as.character(p2) else p2
      oobs <- c(oobs, oob_of(m2))
    }
    scores <- c(scores, score(all$y, p))
  }
  oob <- mean(oobs); held <- mean(scores)
}
cat(sprintf("%.6f %.6f %.9f %d %.6f %.6f %.3f\n", fit, pred, lat, size, oob, held, rss))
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
        all_path = folds_path = "-"
        if "folds" in d:
            all_path = write("all.csv", d["x_all"], d["y_all"])
            folds_path = os.path.join(tmp, "folds.csv")
            np.savetxt(folds_path, d["folds"], delimiter=",", fmt="%d")
        script = os.path.join(tmp, "bench.R")
        with open(script, "w") as f:
            f.write(R_SCRIPT)
        cmd = ["Rscript", script, train, test, big, str(n_cat), kind, str(args.trees),
               str(args.tries), str(args.threads), "1" if args.extras else "0", str(args.reps),
               all_path, folds_path, str(SUBSET_LEVELS), str(LATENCY_BUDGET_S), str(fits_of(d)),
               str(BATCH_CALLS)]
        cmd += [str(int(v)) for v in d["cat_levels"][:n_cat]]
        out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout.split()
    fit, predict, latency = float(out[0]), float(out[1]), float(out[2])
    oob = None if out[4] in ("NA", "nan") else float(out[4])
    return fit, predict, latency, int(out[3]), oob, float(out[5]), float(out[6])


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
    args = p.parse_args()
    d = load(args.data)
    run = {"trov": run_trov, "sklearn": run_sklearn, "ranger": run_ranger}[args.lib]
    fit, predict, latency, size, oob, score, rss = run(d, args)
    json.dump({"fit_s": fit, "predict_100k_s": predict, "latency_s": latency, "model_bytes": size,
               "oob": oob, "test": score, "peak_rss_mb": rss, **NODE_BYTES}, sys.stdout)


if __name__ == "__main__":
    main()
