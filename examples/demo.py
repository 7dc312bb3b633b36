"""A tour of trov on datasets that scikit-learn ships (no download needed).

Run with `make demo`, or `python examples/demo.py` in an environment with
trov and scikit-learn installed.
"""

import os
import sys
import time

import numpy as np
import pyarrow as pa
from sklearn.datasets import load_breast_cancer, load_diabetes

from trov import RandomForest


def rule(title):
    print(f"\n{title}\n{'-' * len(title)}")


def classification():
    data = load_breast_cancer()
    names = [n.replace(" ", "_") for n in data.feature_names]
    df = pa.table({n: data.data[:, i] for i, n in enumerate(names)})
    y = pa.array(np.asarray(data.target_names)[data.target]).dictionary_encode()
    rule(f"Classification: breast cancer ({df.num_rows} rows, {df.num_columns} features)")

    start = time.perf_counter()
    model = RandomForest(df, y, 500, None, True, True, True, 7, True)
    elapsed = time.perf_counter() - start
    print(f"500 trees grown in {elapsed:.2f} s on {os.cpu_count()} cores")

    oob = np.array(model.oob(seed=1).to_pylist())
    truth = np.array(y.to_pylist())
    print(f"out-of-bag accuracy: {np.mean(oob == truth):.1%}")

    imp = model.importance(normalised=False)
    ranked = sorted(zip(imp.column("column").to_pylist(), imp.column("importance").to_pylist()),
                    key=lambda p: -p[1])
    print("\nmost important features (mean accuracy drop when shuffled):")
    for name, value in ranked[:6]:
        print(f"  {name:<24} {value:7.4f}  {'#' * int(value * 400)}")

    votes = model.predict_votes(df, validate_input=True)
    predicted = model.predict(df, seed=1, validate_input=True).to_pylist()
    print("\na few predictions with their tree votes:")
    print(f"  {'row':>4}  {'truth':<10} {'predicted':<10} " +
          " ".join(f"{n:>9}" for n in votes.schema.names))
    for row in (0, 19, 57, 200, 401):
        counts = " ".join(f"{votes.column(k)[row].as_py():>9}" for k in range(votes.num_columns))
        print(f"  {row:>4}  {truth[row]:<10} {predicted[row]:<10} {counts}")

    saved = model.to_bytes()
    again = RandomForest.from_bytes(saved)
    same = again.predict(df, 1, True).equals(model.predict(df, 1, True))
    print(f"\nsaved model: {len(saved) / 1024:.0f} KiB; reloaded model predicts the same: {same}")


def regression():
    data = load_diabetes()
    df = pa.table({n: data.data[:, i] for i, n in enumerate(data.feature_names)})
    y = pa.array(data.target)
    rule(f"Regression: diabetes progression ({df.num_rows} rows, {df.num_columns} features)")
    start = time.perf_counter()
    model = RandomForest(df, y, 500, None, True, True, True, 7, False)
    elapsed = time.perf_counter() - start
    oob = model.oob(0).to_numpy()
    target = y.to_numpy()
    r2 = 1 - np.mean((oob - target) ** 2) / np.var(target)
    print(f"500 trees grown in {elapsed:.2f} s; out-of-bag R^2: {r2:.3f}")
    imp = model.importance(normalised=True)
    ranked = sorted(zip(imp.column("column").to_pylist(), imp.column("importance").to_pylist()),
                    key=lambda p: -p[1])
    print("normalised importance (mean / std over trees): " +
          ", ".join(f"{n} {v:.1f}" for n, v in ranked[:4]))


if __name__ == "__main__":
    gil_off = not getattr(sys, "_is_gil_enabled", lambda: True)()
    print(f"trov demo on Python {sys.version.split()[0]}"
          f"{' (free-threaded, GIL off)' if gil_off else ''}")
    classification()
    regression()
