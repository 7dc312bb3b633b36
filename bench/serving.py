"""Single-row latency through the scikit-learn estimators: the serving path.

    python bench/serving.py [--reps N] [--out FILE.md]

Fits trov's ForestRegressor and ForestClassifier and scikit-learn's forests
on the same 20-column numeric data (100 trees), then times `predict` of one
row given as a numpy array and as a pandas frame (built once, outside the
timing): the median of N calls after a few untimed ones. Writes a markdown
table with trov / scikit-learn ratios.
"""

import argparse
import time

import numpy as np
import pandas as pd
from sklearn.ensemble import RandomForestClassifier, RandomForestRegressor

from trov import ForestClassifier, ForestRegressor


def median_call_ms(call, reps):
    for _ in range(20):
        call()
    times = []
    for _ in range(reps):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return float(np.median(times)) * 1e3


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--reps", type=int, default=1000)
    parser.add_argument("--out", default="bench/results/serving.md")
    args = parser.parse_args()

    rng = np.random.default_rng(0)
    X = rng.normal(size=(5000, 20))
    y = X[:, 0] + X[:, 1] * X[:, 2] + rng.normal(size=5000)
    names = [f"f{j}" for j in range(20)]
    frame = pd.DataFrame(X, columns=names)
    row_numpy = X[:1]
    row_pandas = frame.head(1)

    rows = []
    for task, ours, theirs, target in (
        ("regression", ForestRegressor, RandomForestRegressor, y),
        ("classification", ForestClassifier, RandomForestClassifier, y > 0),
    ):
        trov_model = ours(n_estimators=100, random_state=0).fit(frame, target)
        peer = theirs(n_estimators=100, random_state=0, n_jobs=1).fit(frame, target)
        for given, row in (("numpy", row_numpy), ("pandas", row_pandas)):
            with_names = row if given == "pandas" else pd.DataFrame(row, columns=names)
            t = median_call_ms(lambda m=trov_model, r=row: m.predict(r), args.reps)
            s = median_call_ms(lambda m=peer, r=with_names: m.predict(r), args.reps)
            rows.append((task, given, t, s))

    lines = [
        "# Single-row latency through the estimators",
        "",
        f"20 numeric columns, 100 trees, the median of {args.reps} calls "
        "(`bench/serving.py`). scikit-learn is given a pandas row in both cases, "
        "as it warns about a numpy row for a model fitted with feature names.",
        "",
        "| task | input | trov ms | scikit-learn ms | ratio |",
        "|---|---|---|---|---|",
    ]
    for task, given, t, s in rows:
        lines.append(f"| {task} | {given} | {t:.3f} | {s:.3f} | {t / s:.3f} |")
    text = "\n".join(lines) + "\n"
    print(text)
    with open(args.out, "w") as f:
        f.write(text)


if __name__ == "__main__":
    main()
