"""Monotonic constraints beside scikit-learn's, in one run: what they cost
in fit time and in test score, each library with and without them.

    python bench/monotonic.py [--quick] [--threads 2] [--out bench/results/monotonic.md]

Rows:
- fit: trov's ForestRegressor / ForestClassifier and scikit-learn's
  RandomForest* (100 trees, n_jobs=threads) on the synthetic 100k x 20 sets
  of bench/run.py (10k with --quick), without constraints and with
  monotonic_cst: regression rising with features 3 and 4 (Friedman's
  target rises with both), classification rising with features 0-2 and
  falling with 3-4 (timing only: that target keeps no such order); each
  library in its own process, alternating, best of 2. Score on the
  held-out quarter.
- accuracy on monotone targets (6,000 training rows, 4,000 test rows, 5
  features): one rising feature; and two rising, one falling, added.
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

LIBS = ("trov", "scikit-learn")
CONSTRAINTS = {"regression": [0, 0, 0, 1, 1] + [0] * 15,
               "classification": [1, 1, 1, -1, -1] + [0] * 15}


def estimator(lib, kind, **params):
    if lib == "trov":
        from trov import ForestClassifier as C
        from trov import ForestRegressor as R
    else:
        from sklearn.ensemble import RandomForestClassifier as C
        from sklearn.ensemble import RandomForestRegressor as R
    return (C if kind == "classification" else R)(**params)


def fit_cell(lib, kind, path, threads, trees, constrained):
    """One library's fit, in this process."""
    d = np.load(path)
    x, y = d["x_train"], d["y_train"]
    cst = CONSTRAINTS[kind] if constrained == "1" else None
    model = estimator(lib, kind, n_estimators=trees, n_jobs=threads, random_state=0,
                      monotonic_cst=cst)
    seconds, fitted = best_of(lambda: model.fit(x, y), 1)
    return {"fit": seconds, "score": float(fitted.score(d["x_test"], d["y_test"]))}


def monotone_task(kind, n, seed, additive):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 5))
    signal = 2 * x[:, 0] + np.tanh(3 * x[:, 0])
    if additive:
        signal = 2 * x[:, 0] + np.tanh(2 * x[:, 1]) - x[:, 2]
    if kind == "classification":
        return x, (signal + rng.logistic(scale=0.5, size=n) > 0).astype(int)
    return x, signal + rng.normal(scale=0.5, size=n)


def accuracy_rows(args):
    out = []
    for additive, cst, what in [(False, [1, 0, 0, 0, 0], "one rising feature"),
                                (True, [1, 1, -1, 0, 0], "two rising, one falling, added")]:
        for kind in ("regression", "classification"):
            x, y = monotone_task(kind, 6000, 1, additive)
            xt, yt = monotone_task(kind, 4000, 2, additive)
            scores = {}
            for lib in LIBS:
                for label, c in (("free", None), ("constrained", cst)):
                    model = estimator(lib, kind, n_estimators=100, random_state=0,
                                      n_jobs=args.threads, monotonic_cst=c)
                    scores[lib, label] = model.fit(x, y).score(xt, yt)
            out.append((what, kind, scores))
    return out


def fit_rows(args):
    rows, trees = (10_000, 100) if args.quick else (100_000, 100)
    out, failed = [], []
    with tempfile.TemporaryDirectory() as tmp:
        for kind in ("regression", "classification"):
            path = os.path.join(tmp, f"{kind}.npz")
            np.savez(path, **synthetic(kind, rows))
            best, failures = alternating_best(
                __file__, [((lib, constrained), (lib, kind, path, args.threads, trees, constrained))
                           for lib in LIBS for constrained in ("0", "1")],
                1 if args.quick else 2)
            failed += [f"{kind} {f}" for f in failures]
            out.append((kind, rows, trees, best))
    return out, failed


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--cell":
        lib, kind, path, threads, trees, constrained = sys.argv[2:8]
        print(json.dumps(fit_cell(lib, kind, path, int(threads), int(trees), constrained)))
        return
    warnings.filterwarnings("ignore")
    p = argparse.ArgumentParser()
    p.add_argument("--quick", action="store_true")
    p.add_argument("--threads", type=int, default=2)
    p.add_argument("--out", default=os.path.join(HERE, "results", "monotonic.md"))
    args = p.parse_args()
    fits, failed = fit_rows(args)
    accuracy = accuracy_rows(args)
    lines = [
        "# Monotonic constraints beside scikit-learn's",
        "",
        made_by(__file__, args),
        "",
        "## Fit, without and with constraints (synthetic sets, 100 trees)",
        "",
        "| set | trov s | trov constrained s | trov ratio | scikit-learn s | "
        "scikit-learn constrained s | scikit-learn ratio | scores (trov: free, constrained; "
        "scikit-learn: free, constrained) |",
        "|---|---|---|---|---|---|---|---|",
    ]
    for kind, rows, _trees, best in fits:
        cells = [best.get(k) for k in (("trov", "0"), ("trov", "1"),
                                       ("scikit-learn", "0"), ("scikit-learn", "1"))]
        if any(c is None for c in cells):
            continue
        tf, tc, sf, sc = cells
        lines.append(
            f"| {kind} {rows // 1000}k x 20 | {tf['fit']:.2f} | {tc['fit']:.2f} | "
            f"{ratio(tc['fit'], tf['fit'])} | {sf['fit']:.2f} | {sc['fit']:.2f} | "
            f"{ratio(sc['fit'], sf['fit'])} | {tf['score']:.4f}, {tc['score']:.4f}; "
            f"{sf['score']:.4f}, {sc['score']:.4f} |")
    lines += [
        "",
        "## Test score on monotone targets (100 trees; R² or accuracy)",
        "",
        "| target | task | trov free | trov constrained | trov change | scikit-learn free | "
        "scikit-learn constrained | scikit-learn change |",
        "|---|---|---|---|---|---|---|---|",
    ]
    for what, kind, s in accuracy:
        tf, tc = s["trov", "free"], s["trov", "constrained"]
        sf, sc = s["scikit-learn", "free"], s["scikit-learn", "constrained"]
        lines.append(f"| {what} | {kind} | {tf:.4f} | {tc:.4f} | {tc - tf:+.4f} | {sf:.4f} | "
                     f"{sc:.4f} | {sc - sf:+.4f} |")
    write_report(args.out, lines, failed)


if __name__ == "__main__":
    main()
