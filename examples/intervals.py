"""Prediction intervals from a quantile regression forest.

A noisy signal whose noise grows along x: the forest's 90 % intervals,
calibrated on the out-of-bag rows (`predict_interval`), beside the true 5 %
and 95 % quantiles. Writes examples/intervals.png (needs matplotlib) and prints how
many new rows the intervals cover.

    python examples/intervals.py
"""

from pathlib import Path

import numpy as np

from trov import ForestRegressor

Z95 = 1.6448536269514722  # the standard normal's 95 % quantile


def signal(x):
    return np.sin(4 * x[:, 0])


def noise_scale(x):
    return 0.2 + x[:, 0]


def sample(n, rng):
    x = rng.uniform(size=(n, 3))  # two of the three features are noise
    return x, signal(x) + noise_scale(x) * rng.normal(size=n)


def main():
    rng = np.random.default_rng(0)
    X, y = sample(4000, rng)
    model = ForestRegressor(n_estimators=200, random_state=0, keep_leaf_values=True).fit(X, y)

    X_new, y_new = sample(5000, rng)
    low, high = model.predict_interval(X_new, coverage=0.9).T
    median = model.predict(X_new, quantiles=0.5)
    covered = np.mean((y_new >= low) & (y_new <= high))
    print(f"90 % intervals calibrated out of bag: they cover {covered:.1%} of new rows")

    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("matplotlib is not installed: no plot")
        return
    order = np.argsort(X_new[:, 0])[::10]
    x0 = X_new[order, 0]
    truth_mid = signal(X_new[order])
    truth_half = Z95 * noise_scale(X_new[order])
    fig, ax = plt.subplots(figsize=(8, 4.5))
    ax.scatter(x0, y_new[order], s=4, color="0.6", label="new rows")
    ax.fill_between(x0, low[order], high[order], alpha=0.35, label="forest: 90 % interval")
    ax.plot(x0, median[order], lw=1, label="forest: median")
    ax.plot(x0, truth_mid - truth_half, "k--", lw=1, label="true 5 % and 95 % quantiles")
    ax.plot(x0, truth_mid + truth_half, "k--", lw=1)
    ax.set_xlabel("x0 (the other two features vary too)")
    ax.set_ylabel("y")
    ax.set_title(f"Quantile regression forest: {covered:.1%} of new rows inside")
    ax.legend(loc="lower left", fontsize=8)
    out = Path(__file__).with_name("intervals.png")
    fig.tight_layout()
    fig.savefig(out, dpi=100)
    print(f"wrote {out}")


if __name__ == "__main__":
    main()
