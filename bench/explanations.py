"""Explanations side by side: trov's contributions (TreeSHAP) against the
shap package's TreeExplainer on scikit-learn's forest grown with the same
data and settings, and the cost of trov's permutation importance and covers.

    python bench/explanations.py [--quick] [--threads 2] [--out bench/results/explanations.md]

Rows, on the 100k x 20 sets (classification and regression), 100 trees:
- fit without options, with permutation importance and out-of-bag results,
  and with covers (trov); the in-memory bytes per node with covers;
- contributions per row: trov on `--rows` rows and shap's TreeExplainer on
  `--shap-rows` rows of the same held-out table (each row costs the same,
  so the time of 10,000 rows is the time per row times 10,000).
scikit-learn's forest stops where trov's does (regression: nodes of fewer
than 5 rows are not split) and tries as many features per node. shap runs
in the regular interpreter's environment (.venv-gil), where it installs.
Every timing is the best of a few, each library in its own process.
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

from run import synthetic  # noqa: E402
from side_by_side import best_of, cell, ratio, write_report  # noqa: E402


def tries_of(kind, ncol):
    return max(1, round(np.sqrt(ncol))) if kind == "classification" else max(1, ncol // 3)


def run_one(lib, path, kind, trees, threads, rows, fits):
    """One library's cell, in this process (called in a child process)."""
    d = np.load(path)
    x, y, x_new = d["x_train"], d["y_train"], d["x_new"][:rows]
    tries = tries_of(kind, x.shape[1])
    classifier = kind == "classification"
    if lib == "trov":
        import pyarrow as pa

        from trov import RandomForest

        table = pa.table({f"x{j}": x[:, j] for j in range(x.shape[1])})
        new = pa.table({f"x{j}": x_new[:, j] for j in range(x.shape[1])})
        target = pa.array(y.astype(str)).dictionary_encode() if classifier else pa.array(y)

        def grow(importance=False, oob=False, covers=False):
            return RandomForest(table, target, trees, tries, True, importance, oob, 1, classifier,
                                threads=threads, covers=covers)

        # Alternating, so that every fit meets the machine in the same state.
        plain = measured = covered = float("inf")
        for _ in range(fits):
            plain = min(plain, best_of(lambda: grow(), 1)[0])
            measured = min(measured, best_of(lambda: grow(True, True), 1)[0])
            seconds, model = best_of(lambda: grow(covers=True), 1)
            covered = min(covered, seconds)
        nodes, node_bytes = model._node_storage()
        explain_s, _ = best_of(lambda: model.contributions(new, threads=threads), 2)
        return {"fit_s": plain, "fit_importance_oob_s": measured, "fit_covers_s": covered,
                "bytes_per_node": node_bytes / nodes, "nodes": nodes,
                "per_row_s": explain_s / rows}
    import shap
    from sklearn.ensemble import RandomForestClassifier, RandomForestRegressor

    make = RandomForestClassifier if classifier else RandomForestRegressor
    settings = {} if classifier else {"min_samples_split": 5}
    model = make(n_estimators=trees, max_features=tries, n_jobs=threads, random_state=1,
                 **settings).fit(x, y)
    explainer = shap.TreeExplainer(model)
    explain_s, _ = best_of(lambda: explainer.shap_values(x_new, check_additivity=False), 1)
    nodes = sum(e.tree_.node_count for e in model.estimators_)
    return {"per_row_s": explain_s / rows, "nodes": nodes}


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--cell":
        lib, path, kind, trees, threads, rows, fits = sys.argv[2:9]
        print(json.dumps(run_one(lib, path, kind, int(trees), int(threads), int(rows),
                                 int(fits))))  # fmt: skip
        return
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="a tenth of the rows, 20 trees")
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--trees", type=int, default=100)
    parser.add_argument("--rows", type=int, default=256, help="rows trov explains")
    parser.add_argument("--shap-rows", type=int, default=10, help="rows shap explains")
    parser.add_argument("--out", default=os.path.join(HERE, "results", "explanations.md"))
    args = parser.parse_args()
    n = 100_000 // (10 if args.quick else 1)
    trees = 20 if args.quick else args.trees
    gil_python = os.path.join(ROOT, ".venv-gil", "bin", "python")
    lines = [
        f"# Explanations, 100k x 20 sets, {trees} trees, {args.threads} threads"
        if not args.quick else f"# Explanations (quick), {n // 1000}k x 20, {trees} trees",
        "",
        f"Contributions: trov on {args.rows} held-out rows, shap's TreeExplainer on "
        f"{args.shap_rows} (scikit-learn's forest, same settings); the time of 10,000 rows is "
        "the time per row times 10,000. Fits: best of 2-3, alternating.",
        "",
        "| set | trov fit | with importance + OOB | with covers | bytes per node (covers) "
        "| trov 10,000 rows | shap 10,000 rows | trov nodes | scikit-learn nodes |",
        "|---|---|---|---|---|---|---|---|---|",
    ]
    notes, failed = [], []
    for kind in ("classification", "regression"):
        with tempfile.TemporaryDirectory() as tmp:
            d = synthetic(kind, int(n / 0.8))
            path = os.path.join(tmp, f"{kind}.npz")
            np.savez(path, x_train=d["x_train"], y_train=d["y_train"], x_new=d["x_test"])
            t = cell(__file__, "trov", path, kind, trees, args.threads, args.rows, 2)
            s = cell(__file__, "shap", path, kind, trees, args.threads, args.shap_rows, 1,
                     python=gil_python)
        print(f"{kind}: trov {t}\n{kind}: shap {s}", flush=True)
        failed += [f"{kind} {lib}: {c['error']}" for lib, c in (("trov", t), ("shap", s))
                   if "error" in c]  # fmt: skip
        lines.append(
            f"| {kind} | {t.get('fit_s', 0):.2f} s | {t.get('fit_importance_oob_s', 0):.2f} s | "
            f"{t.get('fit_covers_s', 0):.2f} s | {t.get('bytes_per_node', 0):.2f} | "
            f"{t.get('per_row_s', 0) * 1e4:.0f} s | {s.get('per_row_s', 0) * 1e4:.0f} s | "
            f"{t.get('nodes', 0):,} | {s.get('nodes', 0):,} |")
        notes += [
            f"- {kind}: fit with importance and OOB / plain fit: "
            f"{ratio(t.get('fit_importance_oob_s'), t.get('fit_s'))}; with covers / plain: "
            f"{ratio(t.get('fit_covers_s'), t.get('fit_s'))}",
            f"- {kind}: trov's contributions / shap's, per row: "
            f"{ratio(t.get('per_row_s'), s.get('per_row_s'))}",
        ]
    write_report(args.out, lines + [""] + notes, failed)


if __name__ == "__main__":
    main()
