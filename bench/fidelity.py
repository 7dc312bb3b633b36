"""The estimators beside scikit-learn's forests with the same settings, in
one run: probabilities where leaves are not pure, and fit time at
scikit-learn's defaults.

    python bench/fidelity.py [--quick] [--threads 2] [--out bench/results/fidelity.md]

Rows:
- credit: modeldata's credit_data (4,454 loans, 13 columns, 455 missing
  values; Debian's r-cran-modeldata, read through R), "bad" against
  "good", 300 trees, min_samples_leaf=20, bootstrap. Log-loss on the held-out
  quarter of 5 stratified splits, and out of bag, for scikit-learn's
  RandomForestClassifier and trov's ForestClassifier on the same matrix
  (categories as ordinal codes, missing values as NaN), trov's on the
  pandas frame as it comes (categorical columns split by level subsets),
  and the vote fractions of trov's forest on the matrix (what its
  probabilities were before they averaged the leaves' class shares).
- fit at scikit-learn's defaults (100 trees, every node grown until pure
  or smaller than min_samples_split; max_features "sqrt" for
  classification, all features for regression), 100k x 20 synthetic
  sets of bench/run.py, both libraries with n_jobs=threads; each library
  in its own process, alternating, best of 2.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import warnings

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)

from run import synthetic  # noqa: E402
from side_by_side import alternating_best, best_of, made_by, ordinal, ratio, write_report  # noqa: E402

CREDIT_CSV = os.path.join(tempfile.gettempdir(), "trov-bench-credit.csv")


def credit_frame():
    """credit_data as pandas: the status, and 13 columns (5 categorical)."""
    import pandas as pd

    if not os.path.exists(CREDIT_CSV):
        subprocess.run(["Rscript", "-e", "library(modeldata); data(credit_data); "
                        f"write.csv(credit_data, '{CREDIT_CSV}', row.names=FALSE)"],
                       check=True, capture_output=True)
    df = pd.read_csv(CREDIT_CSV)
    y = (df.pop("Status") == "bad").to_numpy().astype(np.int64)
    for c in df.columns:
        if not pd.api.types.is_numeric_dtype(df[c]):
            df[c] = df[c].astype("category")
    return df, y


def credit_rows(args):
    from sklearn.ensemble import RandomForestClassifier
    from sklearn.metrics import log_loss
    from sklearn.model_selection import train_test_split

    from trov import ForestClassifier

    df, y = credit_frame()
    x = ordinal(df)
    trees = 100 if args.quick else 300
    splits = 2 if args.quick else 5
    names = ["scikit-learn", "trov", "trov, categorical columns", "trov, vote fractions"]
    test = {n: [] for n in names}
    oob = {n: [] for n in names}
    warnings.filterwarnings("ignore", message="Some inputs do not have OOB scores")
    for seed in range(splits):
        tr, te = train_test_split(np.arange(len(y)), test_size=0.25, random_state=seed,
                                  stratify=y)
        options = dict(n_estimators=trees, min_samples_leaf=20, n_jobs=args.threads,
                       random_state=seed, oob_score=True)
        models = {
            "scikit-learn": (RandomForestClassifier(**options).fit(x[tr], y[tr]), x),
            "trov": (ForestClassifier(**options).fit(x[tr], y[tr]), x),
            "trov, categorical columns": (
                ForestClassifier(**options).fit(df.iloc[tr], y[tr]), df),
        }
        for name, (model, data) in models.items():
            rows = data.iloc[te] if hasattr(data, "iloc") else data[te]
            test[name].append(log_loss(y[te], model.predict_proba(rows)))
            seen = ~np.isnan(model.oob_decision_function_[:, 0])
            oob[name].append(log_loss(y[tr][seen], model.oob_decision_function_[seen]))
        forest = models["trov"][0].forest_
        votes = forest._predict_dense(x[te], 0, args.threads, True)
        votes = np.column_stack([c.to_numpy() for c in votes.columns])
        test["trov, vote fractions"].append(
            log_loss(y[te], np.clip(votes / votes.sum(axis=1, keepdims=True), 1e-15, 1)))
        oob_votes = np.column_stack([c.to_numpy() for c in forest.oob_votes().columns])
        seen = oob_votes.sum(axis=1) > 0
        fractions = oob_votes[seen] / oob_votes[seen].sum(axis=1, keepdims=True)
        oob["trov, vote fractions"].append(
            log_loss(y[tr][seen], np.clip(fractions, 1e-15, 1)))
    return {n: (float(np.mean(test[n])), float(np.mean(oob[n])),
                len(np.unique(models["trov"][0].predict_proba(x[:1000])[:, 1]))
                if n == "trov" else None) for n in names}, trees, splits


def fit_cell(lib, kind, path, threads):
    """One library's fit at scikit-learn's defaults, in this process."""
    d = np.load(path)
    x, y = d["x_train"], d["y_train"]
    if lib == "trov":
        from trov import ForestClassifier as C
        from trov import ForestRegressor as R
    else:
        from sklearn.ensemble import RandomForestClassifier as C
        from sklearn.ensemble import RandomForestRegressor as R
    model = (C if kind == "classification" else R)(n_jobs=threads, random_state=0)
    seconds, fitted = best_of(lambda: model.fit(x, y), 1)
    score = fitted.score(d["x_test"], d["y_test"])
    return {"fit": seconds, "score": float(score)}


def fit_rows(args):
    rows = 10_000 if args.quick else 100_000
    out, failed = [], []
    with tempfile.TemporaryDirectory() as tmp:
        for kind in ("classification", "regression"):
            path = os.path.join(tmp, f"{kind}.npz")
            np.savez(path, **synthetic(kind, rows))
            libs = ("trov", "scikit-learn")
            found, failures = alternating_best(
                __file__, [(lib, (lib, kind, path, args.threads)) for lib in libs],
                1 if args.quick else 2)
            failed += [f"{kind} {f}" for f in failures]
            out.append((kind, rows, {lib: found.get(lib) for lib in libs}))
    return out, failed


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--cell":
        lib, kind, path, threads = sys.argv[2:6]
        print(json.dumps(fit_cell(lib, kind, path, int(threads))))
        return
    p = argparse.ArgumentParser()
    p.add_argument("--quick", action="store_true")
    p.add_argument("--threads", type=int, default=2)
    p.add_argument("--out", default=os.path.join(HERE, "results", "fidelity.md"))
    args = p.parse_args()
    credit, trees, splits = credit_rows(args)
    fits, failed = fit_rows(args)
    lines = [
        "# The estimators beside scikit-learn's forests",
        "",
        made_by(__file__, args),
        "",
        f"## Probabilities: credit (4,454 rows), {trees} trees, min_samples_leaf=20",
        "",
        f"Log-loss, mean of {splits} stratified 75/25 splits (lower is better).",
        "",
        "| model | held-out log-loss | out-of-bag log-loss | vs scikit-learn (held out) |",
        "|---|---|---|---|",
    ]
    base = credit["scikit-learn"][0]
    for name, (held_out, out_of_bag, _) in credit.items():
        lines.append(f"| {name} | {held_out:.4f} | {out_of_bag:.4f} | {held_out - base:+.4f} |")
    lines += [
        "",
        f"Distinct probabilities of trov's estimator on 1,000 rows: {credit['trov'][2]}.",
        "",
        "## Fit at scikit-learn's defaults (100 trees)",
        "",
        "| set | trov fit s | scikit-learn fit s | trov / scikit-learn | trov score | "
        "scikit-learn score |",
        "|---|---|---|---|---|---|",
    ]
    for kind, rows, best in fits:
        t, s = best["trov"], best["scikit-learn"]
        if t is None or s is None:
            continue
        lines.append(f"| {kind} {rows // 1000}k x 20 | {t['fit']:.2f} | {s['fit']:.2f} | "
                     f"{ratio(t['fit'], s['fit'])} | {t['score']:.4f} | {s['score']:.4f} |")
    write_report(args.out, lines, failed)


if __name__ == "__main__":
    main()
