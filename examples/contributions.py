"""Explaining one prediction: each feature's contribution (exact TreeSHAP).

A regression forest on scikit-learn's diabetes data; the bars show how each
feature moves one patient's prediction away from the forest's expected
value. Writes examples/contributions.png (needs matplotlib).

    python examples/contributions.py
"""

from pathlib import Path

import numpy as np
from sklearn.datasets import load_diabetes

from trov import ForestRegressor


def main():
    data = load_diabetes(as_frame=True)
    X, y = data.data, data.target
    model = ForestRegressor(n_estimators=200, random_state=0).fit(X, y)
    row = X.iloc[[0]]
    phi = model.contributions(row)[0]
    prediction = model.predict(row)[0]
    print(f"expected value {model.expected_value_:.1f} + contributions {phi.sum():.1f} "
          f"= prediction {prediction:.1f}")  # fmt: skip
    assert np.isclose(model.expected_value_ + phi.sum(), prediction)

    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("matplotlib is not installed: no plot")
        return
    order = np.argsort(np.abs(phi))
    names = [f"{X.columns[j]} = {row.iloc[0, j]:+.3f}" for j in order]
    fig, ax = plt.subplots(figsize=(7, 4))
    ax.barh(names, phi[order], color=["tab:red" if v > 0 else "tab:blue" for v in phi[order]])
    ax.axvline(0, color="k", lw=0.8)
    ax.set_xlabel("contribution to the predicted disease progression")
    ax.set_title(f"expected {model.expected_value_:.1f}, predicted {prediction:.1f}")
    out = Path(__file__).with_name("contributions.png")
    fig.tight_layout()
    fig.savefig(out, dpi=100)
    print(f"wrote {out}")


if __name__ == "__main__":
    main()
