"""Intervals calibrated out of bag (conformalized quantile regression): each
row's quantiles at the interval's two levels, moved out by one margin, the
ceil((n + 1) * coverage)-th smallest of the training rows' scores, a row's
score being how far its target lies outside its out-of-bag interval.

The reference recomputes the margin from what trov reports through other
doors (`oob_quantiles` and the training targets) and the bounds from
`predict_quantiles`."""

import math

import numpy as np
import pyarrow as pa
import pytest

from trov import RandomForest
from trov.sklearn import ForestRegressor


def heteroscedastic(n, seed):
    """Noise that grows with the second feature: quantile forests' leaves
    pool neighbours of different spread, so raw quantiles under-cover."""
    rng = np.random.default_rng(seed)
    x = rng.uniform(-2, 2, size=(n, 4))
    y = x[:, 0] + np.sin(2 * x[:, 2]) + rng.normal(size=n) * (0.2 + np.abs(x[:, 1]))
    return x, y


def heavy_tailed(n, seed):
    rng = np.random.default_rng(seed)
    x = rng.uniform(-2, 2, size=(n, 4))
    y = 2 * x[:, 0] - x[:, 1] * x[:, 3] + rng.standard_t(2, size=n)
    return x, y


def table(x):
    return pa.table({f"x{j}": x[:, j] for j in range(x.shape[1])})


def forest(x, y, seed=1, trees=60, **options):
    return RandomForest(table(x), pa.array(y), trees, None, True, False, False, seed, False,
                        keep_leaf_values=True, **options)


def matrix(out):
    return out.flatten().to_numpy(zero_copy_only=False).reshape(len(out), out.type.list_size)


def reference_interval(model, y, x, coverage):
    levels = [(1 - coverage) / 2, (1 + coverage) / 2]
    oob = matrix(model.oob_quantiles(levels))
    seen = ~np.isnan(oob).any(axis=1)
    scores = np.maximum(oob[seen, 0] - y[seen], y[seen] - oob[seen, 1])
    n = len(scores)
    margin = np.sort(scores)[math.ceil((n + 1) * coverage) - 1]
    q = matrix(model.predict_quantiles(table(x), levels))
    return np.column_stack([q[:, 0] - margin, q[:, 1] + margin])


@pytest.mark.parametrize("coverage", [0.5, 0.8, 0.9, 0.95])
def test_intervals_are_the_quantiles_moved_by_the_out_of_bag_margin(coverage):
    x, y = heteroscedastic(400, 3)
    model = forest(x, y, trees=30)
    new, _ = heteroscedastic(150, 4)
    got = matrix(model.predict_interval(table(new), coverage))
    assert np.array_equal(got, reference_interval(model, y, new, coverage))
    # Computed once, the same again; the default coverage is 0.9.
    assert np.array_equal(matrix(model.predict_interval(table(new), coverage)), got)
    if coverage == 0.9:
        assert np.array_equal(matrix(model.predict_interval(table(new))), got)


@pytest.mark.parametrize("generator", [heteroscedastic, heavy_tailed])
def test_held_out_coverage_keeps_its_promise(generator):
    """90 % intervals cover about 90 % of held-out rows, where the raw
    quantiles at the same levels cover less."""
    calibrated, raw = [], []
    for seed in range(5):
        x, y = generator(1500, seed)
        new, truth = generator(1500, 100 + seed)
        model = forest(x, y, seed=seed, trees=40)
        bounds = matrix(model.predict_interval(table(new), 0.9))
        calibrated.append(np.mean((truth >= bounds[:, 0]) & (truth <= bounds[:, 1])))
        q = matrix(model.predict_quantiles(table(new), [0.05, 0.95]))
        raw.append(np.mean((truth >= q[:, 0]) & (truth <= q[:, 1])))
    assert 0.87 <= np.mean(calibrated) <= 0.94, calibrated
    assert min(calibrated) >= 0.85, calibrated
    assert np.mean(raw) < np.mean(calibrated), (raw, calibrated)


def test_saved_merged_and_threaded_forests_give_the_same_intervals():
    x, y = heteroscedastic(300, 7)
    new, _ = heteroscedastic(50, 8)
    model = forest(x, y, trees=12, threads=1)
    want = matrix(model.predict_interval(table(new), 0.8))
    assert np.array_equal(matrix(RandomForest.from_bytes(model.to_bytes())
                                 .predict_interval(table(new), 0.8)), want)
    assert np.array_equal(matrix(model.predict_interval(table(new), 0.8, threads=3)), want)
    parts = [forest(x, y, trees=12, tree_range=r) for r in [(0, 5), (5, 12)]]
    merged = RandomForest.merge([RandomForest.from_part_bytes(p.to_part_bytes()) for p in parts])
    assert np.array_equal(matrix(merged.predict_interval(table(new), 0.8)), want)


def test_refusals():
    x, y = heteroscedastic(60, 9)
    model = forest(x, y, trees=5)
    for bad in (0.0, 1.0, -0.5, 1.5, float("nan")):
        with pytest.raises(ValueError, match="^coverage must lie strictly between 0 and 1, got "):
            model.predict_interval(table(x), bad)
    with pytest.raises(TypeError, match="argument 'coverage': expected a number, got 'str'"):
        model.predict_interval(table(x), "0.9")
    # Too few rows left out for the coverage asked: 60 rows cannot calibrate 99.9 %.
    with pytest.raises(ValueError, match="^predict_interval at coverage 0.999 needs at least 999 "
                                         "training rows left out by some tree to calibrate on, "
                                         r"and this forest has \d+; "):
        model.predict_interval(table(x), 0.999)
    plain = RandomForest(table(x), pa.array(y), 5, None, True, False, False, 1, False)
    with pytest.raises(ValueError, match="^predict_interval needs the training targets in every "
                                         "leaf: train with keep_leaf_values=True$"):
        plain.predict_interval(table(x))
    no_oob = forest(x, y, trees=5, bootstrap=False)
    with pytest.raises(ValueError, match="^predict_interval needs rows that the trees leave out"):
        no_oob.predict_interval(table(x))
    labels = pa.array(["a", "b"] * 30).dictionary_encode()
    classes = RandomForest(table(x), labels, 5, None, True, False, False, 1, True)
    with pytest.raises(ValueError, match="^predict_interval needs a regression forest"):
        classes.predict_interval(table(x))


def test_estimator_intervals():
    x, y = heteroscedastic(300, 11)
    new, _ = heteroscedastic(40, 12)
    est = ForestRegressor(n_estimators=20, random_state=0, keep_leaf_values=True).fit(x, y)
    got = est.predict_interval(new, coverage=0.8)
    assert got.shape == (40, 2)
    assert np.array_equal(got, matrix(est.forest_.predict_interval(table(new), 0.8)))
    with pytest.raises(ValueError, match="fit with keep_leaf_values=True"):
        ForestRegressor(n_estimators=3).fit(x, y).predict_interval(new)


def reference_variance(model, x):
    """The formula in numpy: N (rows x trees) from `draws`, t (rows of x x
    trees) from `predict_trees`."""
    n_draws = matrix(model.draws()).astype(np.float64)
    t = matrix(model.predict_trees(table(x), True))
    trees = t.shape[1]
    d = t - t.mean(axis=1, keepdims=True)
    cov = (n_draws - 1.0) @ d.T / trees  # training rows x rows of x
    return (cov**2).sum(axis=0) - n_draws.shape[0] * (d**2).sum(axis=1) / trees**2


@pytest.mark.parametrize("options", [{}, {"max_samples": 150}, {"min_samples_leaf": 5}])
def test_variance_is_the_bias_corrected_infinitesimal_jackknife(options):
    x, y = heteroscedastic(300, 13)
    new, _ = heteroscedastic(80, 14)
    model = forest(x, y, trees=25, **options)
    got = model.predict_variance(table(new)).to_numpy()
    np.testing.assert_allclose(got, reference_variance(model, new), rtol=1e-9, atol=1e-12)
    # Every tree drew as many rows as it was asked to.
    assert (matrix(model.draws()).sum(axis=0) == options.get("max_samples", 300)).all()
    # The same bits on other thread counts and after loading.
    assert np.array_equal(model.predict_variance(table(new), threads=3).to_numpy(), got)
    loaded = RandomForest.from_bytes(model.to_bytes())
    assert np.array_equal(loaded.predict_variance(table(new)).to_numpy(), got)


def test_variance_of_many_trees_is_positive():
    """With many trees the bias correction is small beside the estimate:
    the variance is positive for most rows."""
    x, y = heteroscedastic(1000, 15)
    model = forest(x, y, trees=200)
    inside = model.predict_variance(table(x[:200])).to_numpy()
    assert np.isfinite(inside).all() and np.median(inside) > 0


def test_estimator_variance():
    x, y = heteroscedastic(300, 16)
    new, _ = heteroscedastic(30, 17)
    est = ForestRegressor(n_estimators=20, random_state=0, keep_leaf_values=True).fit(x, y)
    variance = est.predict_variance(new)
    np.testing.assert_array_equal(variance, est.forest_.predict_variance(table(new)).to_numpy())
    mean, std = est.predict(new, return_std=True)
    np.testing.assert_array_equal(mean, est.predict(new))
    np.testing.assert_array_equal(std, np.sqrt(np.maximum(variance, 0)))
    with pytest.raises(ValueError, match="fit with keep_leaf_values=True"):
        ForestRegressor(n_estimators=3).fit(x, y).predict_variance(new)
    plain = RandomForest(table(x), pa.array(y), 5, None, True, False, False, 1, False)
    with pytest.raises(ValueError, match="^predict_variance needs the training targets"):
        plain.predict_variance(table(x))


# ---- classification: prediction sets calibrated out of bag ----


def overlapping_classes(n, seed, classes=4):
    """Four classes whose clouds overlap: no class is sure anywhere."""
    rng = np.random.default_rng(seed)
    y = rng.integers(0, classes, n)
    x = rng.normal(size=(n, 5))
    x[:, 0] += 0.8 * y
    x[:, 1] += 0.8 * (y % 2)
    return x, y


def classes_of(y, k=4):
    return pa.DictionaryArray.from_arrays(pa.array(y.astype(np.int32)),
                                          pa.array([f"c{j}" for j in range(k)]))


def set_forest(x, y, seed=1, trees=60, **options):
    return RandomForest(table(x), classes_of(y), trees, None, True, False, True, seed, True,
                        leaf_class_shares=True, **options)


def mass_through(shares, c):
    """The shares of class c and of every class ahead of it (a higher
    share, or the same share and a lower class)."""
    ahead = (shares > shares[c]) | ((shares == shares[c]) & (np.arange(len(shares)) < c))
    mass = shares[ahead].sum() + shares[c]
    return 1.0 if mass > 1 - 1e-12 else mass


def reference_sets(model, y, x, coverage):
    oob = matrix(model.oob_shares())
    seen = ~np.isnan(oob[:, 0])
    scores = np.array([mass_through(oob[r], y[r]) for r in np.flatnonzero(seen)])
    threshold = np.sort(scores)[math.ceil((len(scores) + 1) * coverage) - 1]
    shares = matrix(model.predict_shares(table(x)))
    return np.array([[mass_through(row, c) <= threshold for c in range(len(row))]
                     for row in shares])


@pytest.mark.parametrize("coverage", [0.5, 0.9])
def test_sets_are_the_classes_up_to_the_out_of_bag_threshold(coverage):
    x, y = overlapping_classes(500, 3)
    model = set_forest(x, y, min_samples_leaf=5)
    new, _ = overlapping_classes(200, 4)
    got = matrix(model.predict_set(table(new), coverage))
    assert got.dtype == bool
    # A sum's last bit may differ from numpy's order of adding; the sets
    # agree wherever a row's mass is not within rounding of the threshold.
    assert (got == reference_sets(model, y, new, coverage)).mean() > 0.999
    assert np.array_equal(matrix(model.predict_set(table(new), coverage)), got)


def test_held_out_sets_keep_their_promise():
    coverage = []
    for seed in range(5):
        x, y = overlapping_classes(2000, seed)
        new, truth = overlapping_classes(3000, 100 + seed)
        model = set_forest(x, y, seed=seed, trees=150, min_samples_leaf=5)
        sets = matrix(model.predict_set(table(new), 0.9))
        coverage.append(sets[np.arange(len(truth)), truth].mean())
    assert 0.88 <= np.mean(coverage) <= 0.93, coverage
    assert min(coverage) >= 0.85, coverage


def test_saved_merged_and_threaded_forests_give_the_same_sets():
    x, y = overlapping_classes(600, 5)
    new, _ = overlapping_classes(100, 6)
    whole = set_forest(x, y, trees=20, min_samples_leaf=3, threads=2)
    expected = matrix(whole.predict_set(table(new), 0.8))
    assert np.array_equal(matrix(whole.predict_set(table(new), 0.8, threads=1)), expected)
    loaded = RandomForest.from_bytes(whole.to_bytes())
    assert np.array_equal(matrix(loaded.predict_set(table(new), 0.8)), expected)
    parts = [RandomForest.from_part_bytes(
        set_forest(x, y, trees=20, min_samples_leaf=3, tree_range=r).to_part_bytes())
        for r in [(0, 7), (7, 20)]]
    merged = RandomForest.merge(parts)
    assert merged.to_bytes() == whole.to_bytes()
    assert np.array_equal(matrix(merged.predict_set(table(new), 0.8)), expected)


def test_set_refusals():
    x, y = overlapping_classes(200, 7)
    no_oob = RandomForest(table(x), classes_of(y), 5, None, True, False, False, 1, True,
                          leaf_class_shares=True)
    with pytest.raises(ValueError, match="train with oob=True and leaf_class_shares=True"):
        no_oob.predict_set(table(x))
    votes_only = RandomForest(table(x), classes_of(y), 5, None, True, False, True, 1, True)
    with pytest.raises(ValueError, match="train with leaf_class_shares=True"):
        votes_only.predict_set(table(x))
    with pytest.raises(ValueError, match="a regression forest has no classes"):
        forest(x, y.astype(float), trees=3).predict_set(table(x))
    model = set_forest(x, y, trees=5)
    with pytest.raises(ValueError, match="coverage must lie strictly between 0 and 1, got 1"):
        model.predict_set(table(x), 1.0)
    tiny = set_forest(x[:8], y[:8], trees=5)
    with pytest.raises(ValueError, match="predict_set at coverage 0.99 needs at least 99 training "
                                         "rows left out by some tree"):
        tiny.predict_set(table(x), 0.99)


def test_estimator_sets():
    from trov.sklearn import ForestClassifier

    x, y = overlapping_classes(1500, 8)
    labels = np.array(["north", "south", "east", "west"])[y]
    model = ForestClassifier(n_estimators=100, min_samples_leaf=5, oob_score=True,
                             random_state=0).fit(x, labels)
    new, truth = overlapping_classes(2000, 9)
    sets = model.predict_set(new, coverage=0.9)
    assert sets.shape == (2000, 4) and sets.dtype == bool
    held = sets[np.arange(2000), np.searchsorted(model.classes_, np.array(
        ["north", "south", "east", "west"])[truth])]
    assert 0.85 <= held.mean() <= 0.95
    # Larger coverage, larger sets.
    assert model.predict_set(new, coverage=0.97).sum() >= sets.sum()
    with pytest.raises(ValueError, match="fit with oob_score=True"):
        ForestClassifier(n_estimators=5).fit(x, labels).predict_set(new)
