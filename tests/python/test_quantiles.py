"""Quantile regression forests: leaf values kept at training, quantiles of
the training targets in the leaves a row reaches, and their out-of-bag form.

The reference computes every training row's weight directly, from facts
trov reports through other doors: the leaf each row reaches (`apply`), the
trees that left a row out (one-tree forests' out-of-bag predictions), and
draw counts known in advance (whole weights without bootstrap: a drawn row
enters its tree as often as its weight)."""

import pickle
import struct

import numpy as np
import pyarrow as pa
import pytest

from trov import RandomForest
from trov.sklearn import ForestRegressor

from conftest import make_classification, make_regression, varint

QUANTILES = [0.0, 0.1, 0.25, 0.5, 0.9, 1.0]


def hazen(values, weights, qs):
    """The documented rule: equal values pool their weight, each value stands
    at the middle of its weight, linear in between, the extremes beyond."""
    levels, which = np.unique(values, return_inverse=True)
    pooled = np.bincount(which, weights=weights)
    pooled = pooled / pooled.sum()
    middle = np.cumsum(pooled) - pooled / 2
    return np.interp(qs, middle, levels)


def as_matrix(out):
    return out.flatten().to_numpy(zero_copy_only=False).reshape(len(out), out.type.list_size)


def small_problem(n=48, seed=5):
    rng = np.random.default_rng(seed)
    a = rng.integers(0, 6, n).astype(np.float64)  # ties among features
    b = rng.normal(size=n)
    y = 10 + np.round(a + b)  # ties among targets
    weights = rng.integers(0, 4, n).astype(np.float64)  # 0 leaves a row out; 2, 3 repeat it
    weights[:3] = [2.0, 3.0, 1.0]
    return pa.table({"a": a, "b": b}), y, weights


TREES, SEED = 7, 3
SHAPE = dict(bootstrap=False, max_samples=30)


def test_quantiles_equal_a_brute_force_reference():
    df, y, weights = small_problem()
    n = len(y)

    def grow(**extra):
        return RandomForest(df, pa.array(y), TREES, None, True, False, True, SEED, False,
                            sample_weight=weights, **SHAPE, **extra)  # fmt: skip

    model = grow(keep_leaf_values=True)
    # Which rows each tree left out: a one-tree forest's out-of-bag prediction.
    left_out = np.column_stack([
        np.isfinite(grow(tree_range=(t, t + 1)).oob(0).to_numpy(zero_copy_only=False))
        for t in range(TREES)
    ])  # fmt: skip
    drawn = np.where(left_out | (weights[:, None] == 0), 0.0, weights[:, None])
    assert (drawn > 0).any(axis=1).sum() > 0 and left_out.any()
    train_leaves = model.apply(df).flatten().to_numpy().reshape(n, TREES)

    def reference(leaves, trees):
        weight = np.zeros(n)
        for t in trees:
            member = (train_leaves[:, t] == leaves[t]) * drawn[:, t]
            weight += member / member.sum()
        keep = weight > 0
        return hazen(y[keep], weight[keep], QUANTILES) if keep.any() else np.full(6, np.nan)

    query = pa.table({"a": np.arange(6.0), "b": np.linspace(-2, 2, 6)})
    query_leaves = model.apply(query).flatten().to_numpy().reshape(6, TREES)
    got = as_matrix(model.predict_quantiles(query, QUANTILES))
    want = np.array([reference(query_leaves[r], range(TREES)) for r in range(6)])
    np.testing.assert_allclose(got, want, rtol=1e-12, atol=0)
    assert np.all(got[:, 0] == got.min(axis=1)) and np.all(got[:, -1] == got.max(axis=1))

    got = as_matrix(model.oob_quantiles(QUANTILES))
    want = np.array([reference(train_leaves[i], np.flatnonzero(left_out[i])) for i in range(n)])
    np.testing.assert_allclose(got, want, rtol=1e-12, atol=0)
    # A row of weight 0 is in no tree's bag and no tree's out-of-bag rows.
    assert np.isnan(got[weights == 0]).all()


def test_one_row_leaves_give_their_target_at_every_quantile():
    df, y = make_regression(300, seed=2)
    model = RandomForest(
        df,
        y,
        1,
        2,
        True,
        False,
        False,
        0,
        False,
        bootstrap=False,
        min_samples_split=2,
        keep_leaf_values=True,
    )
    leaves = model.apply(df).flatten().to_numpy()
    single = np.flatnonzero(np.bincount(leaves)[leaves] == 1)
    assert len(single) > 5
    got = as_matrix(model.predict_quantiles(df.take(single), [0.0, 0.3, 1.0]))
    for column in got.T:
        assert np.array_equal(column, y.to_numpy()[single])


def heteroscedastic(n, rng):
    x = rng.uniform(size=(n, 3))
    y = np.sin(4 * x[:, 0]) + (0.2 + x[:, 0]) * rng.normal(size=n)
    return pa.table({f"x{j}": x[:, j] for j in range(3)}), y


def test_intervals_calibrated_out_of_bag_cover_held_out_rows():
    rng = np.random.default_rng(0)
    df, y = heteroscedastic(4000, rng)
    held_out, y_held_out = heteroscedastic(5000, rng)
    model = RandomForest(
        df, pa.array(y), 200, None, True, False, False, 1, False, keep_leaf_values=True
    )
    # The out-of-bag intervals of the training rows choose the levels...
    tails = np.linspace(0.0, 0.1, 41)
    oob = as_matrix(model.oob_quantiles(list(tails) + list(1 - tails)))
    k = len(tails)
    cover = np.array([np.mean((y >= oob[:, i]) & (y <= oob[:, k + i])) for i in range(k)])
    tail = tails[np.argmin(np.abs(cover - 0.9))]
    # ...which then cover 90 % of rows the forest never saw.
    bounds = as_matrix(model.predict_quantiles(held_out, [tail, 1 - tail]))
    covered = np.mean((y_held_out >= bounds[:, 0]) & (y_held_out <= bounds[:, 1]))
    assert 0.88 <= covered <= 0.92, (tail, covered)
    # The intervals widen where the noise does (its spread triples from x0 < 0.3 to x0 > 0.7).
    width = bounds[:, 1] - bounds[:, 0]
    x0 = held_out["x0"].to_numpy()
    assert width[x0 > 0.7].mean() > 2 * width[x0 < 0.3].mean()


def test_same_bits_on_any_thread_count_and_after_saving():
    df, y = make_regression(3000, seed=4)
    model = RandomForest(df, y, 24, None, True, True, True, 6, False, keep_leaf_values=True)
    other = RandomForest(
        df, y, 24, None, True, True, True, 6, False, keep_leaf_values=True, threads=1
    )
    assert model.to_bytes() == other.to_bytes()
    query = df.slice(0, 2500)
    one = model.predict_quantiles(query, QUANTILES, threads=1)
    for threads in (2, 3):
        assert model.predict_quantiles(query, QUANTILES, threads=threads).equals(one)
        assert model.oob_quantiles(QUANTILES, threads=threads).equals(
            model.oob_quantiles(QUANTILES, threads=1)
        )
    loaded = RandomForest.from_bytes(model.to_bytes())
    assert loaded.keeps_leaf_values and loaded.to_bytes() == model.to_bytes()
    assert loaded.predict_quantiles(query, QUANTILES).equals(one)
    assert loaded.oob_quantiles(QUANTILES).equals(model.oob_quantiles(QUANTILES))
    matrix = np.column_stack([query["a"].to_numpy(), query["b"].to_numpy()])
    assert model.predict_quantiles(matrix, QUANTILES).equals(one)


def test_a_forest_with_leaf_values_is_extended_only_by_trees_with_them():
    # (That parts and warm starts keep the leaf values: test_option_matrix.)
    df, y = make_regression(400, seed=8)
    first = RandomForest(df, y, 4, None, True, True, True, 5, False, keep_leaf_values=True)
    without = RandomForest(df, y, 9, None, True, True, True, 5, False, tree_range=(4, 9))
    with pytest.raises(ValueError, match="does not keep the leaf values"):
        first._extended(without)


def test_refusals():
    df, y = make_regression(80)
    cdf, cy = make_classification(80)
    with pytest.raises(
        ValueError, match="^keep_leaf_values keeps regression targets for quantiles"
    ):
        RandomForest(cdf, cy, 2, None, True, False, False, 0, True, keep_leaf_values=True)
    with pytest.raises(ValueError, match="cannot be combined with save_forest=False"):
        RandomForest(df, y, 2, None, False, False, False, 0, False, keep_leaf_values=True)
    plain = RandomForest(df, y, 2, None, True, False, False, 0, False)
    for call in (lambda: plain.predict_quantiles(df, 0.5), lambda: plain.oob_quantiles(0.5)):
        with pytest.raises(ValueError, match="train with keep_leaf_values=True$"):
            call()
    classes = RandomForest(cdf, cy, 2, None, True, False, False, 0, True)
    with pytest.raises(ValueError, match="needs a regression forest"):
        classes.predict_quantiles(cdf, 0.5)
    model = RandomForest(df, y, 2, None, True, False, False, 0, False, keep_leaf_values=True)
    for quantiles, message in [
        ([1.5], "between 0 and 1, got 1.5$"),
        ([-0.0, float("nan")], "got nan$"),
        ([], "holds no quantile"),
    ]:
        with pytest.raises(ValueError, match=message):
            model.predict_quantiles(df, quantiles)
    with pytest.raises(TypeError, match="quantiles"):
        model.predict_quantiles(df, ["median"])
    every_row = RandomForest(df, y, 2, None, True, False, False, 0, False, bootstrap=False,
                             keep_leaf_values=True)  # fmt: skip
    with pytest.raises(ValueError, match="no tree left out a row"):
        every_row.oob_quantiles(0.5)
    assert len(model.predict_quantiles(df.slice(0, 0), [0.1, 0.9])) == 0
    assert as_matrix(model.predict_quantiles(df, 0.5)).shape == (80, 1)


# ---- the saved section ----------------------------------------------------


def one_leaf_model():
    """Two rows of one value: a forest of one tree that is one leaf."""
    df = pa.table({"x": [1.0, 1.0]})
    return RandomForest(
        df, pa.array([3.0, 5.0]), 1, None, True, False, False, 0, False, keep_leaf_values=True
    )


def section(payload, tag=1):
    return varint(tag) + varint(len(payload)) + payload


def leaf_payload(targets=(3.0, 5.0), trees=1, leaves=1, entries=((0, 1), (0, 2)), oob=()):
    out = varint(len(targets)) + b"".join(struct.pack("<d", t) for t in targets) + varint(trees)
    out += varint(leaves)
    out += varint(len(entries)) + b"".join(varint(g) + varint(c) for g, c in entries)
    out += varint(len(oob)) + b"".join(varint(g) + varint(k) for g, k in oob)
    return out


def test_the_section_reads_as_documented():
    model = one_leaf_model()
    saved = model.to_bytes()
    head = saved[: saved.index(b"TROVSECT")]
    # Row 0 drawn once, row 1 twice (gaps: 0, then 1 - 0 - 1 = 0): weights 1/3, 2/3.
    forged = RandomForest.from_bytes(head + b"TROVSECT" + section(leaf_payload()))
    q = as_matrix(forged.predict_quantiles(pa.table({"x": [1.0]}), [0.0, 1 / 6, 0.5, 1.0]))[0]
    np.testing.assert_allclose(q, [3.0, 3.0, 3.0 + (0.5 - 1 / 6) / 0.5 * 2.0, 5.0], rtol=1e-15)


@pytest.mark.parametrize(
    "tail, message",
    [
        (section(leaf_payload(), tag=9), "section 9 is not known to this version of trov"),
        (section(leaf_payload()) * 2, "the leaf values section appears twice"),
        (section(leaf_payload() + b"\x00"), "length does not match its content"),
        (section(leaf_payload())[:-1], "does not decode: Hit the end of buffer"),
        (section(leaf_payload(targets=(3.0,))), "1 training targets for 2 rows"),
        (section(leaf_payload(trees=2)), "not one entry per tree"),
        (section(leaf_payload(leaves=2)), "not one entry per leaf"),
        (section(leaf_payload(entries=((2, 1),))), "a row past the table"),
        (section(leaf_payload(entries=((0, 1), (0, 1), (0, 1)))), "a row past the table"),
        (section(leaf_payload(entries=((0, 0),))), "drawn 0 times"),
        (section(leaf_payload(oob=((1, 1),))), "reaches a leaf the tree does not have"),
    ],
)
def test_malformed_sections_are_refused(tail, message):
    saved = one_leaf_model().to_bytes()
    head = saved[: saved.index(b"TROVSECT")]
    with pytest.raises(ValueError, match=message):
        RandomForest.from_bytes(head + b"TROVSECT" + tail)


def test_a_classification_model_holds_no_leaf_values():
    cdf, cy = make_classification(30)
    saved = RandomForest(cdf, cy, 1, None, True, False, False, 0, True).to_bytes()
    with pytest.raises(ValueError, match="a classification model holds leaf values"):
        RandomForest.from_bytes(saved + b"TROVSECT" + section(leaf_payload()))


# ---- the estimator ----------------------------------------------------------


def test_estimator_predicts_quantiles_as_quantile_forest_shapes_them():
    df, y = make_regression(600, seed=3)
    X = np.column_stack([df["a"].to_numpy(), df["b"].to_numpy()])
    target = y.to_numpy()
    est = ForestRegressor(n_estimators=30, random_state=1, keep_leaf_values=True).fit(X, target)
    three = est.predict(X[:50], quantiles=[0.05, 0.5, 0.95])
    assert three.shape == (50, 3) and np.all(three[:, 0] <= three[:, 2])
    assert np.array_equal(est.predict(X[:50], quantiles=0.5), three[:, 1])
    assert est.predict(X[:50], quantiles=[0.5]).shape == (50, 1)
    assert np.array_equal(
        est.predict(X[:50]),
        ForestRegressor(n_estimators=30, random_state=1).fit(X, target).predict(X[:50]),
    )
    oob = est.oob_quantiles([0.05, 0.95])
    assert oob.shape == (600, 2) and est.oob_quantiles(0.05).shape == (600,)
    again = pickle.loads(pickle.dumps(est))
    assert np.array_equal(again.predict(X[:50], quantiles=[0.05, 0.5, 0.95]), three)
    warm = ForestRegressor(
        n_estimators=12, random_state=1, keep_leaf_values=True, warm_start=True
    ).fit(X, target)
    warm.set_params(n_estimators=30).fit(X, target)
    assert warm.forest_.to_bytes() == est.forest_.to_bytes()
    plain = ForestRegressor(n_estimators=5, random_state=1).fit(X, target)
    with pytest.raises(ValueError, match="fit with keep_leaf_values=True"):
        plain.predict(X, quantiles=0.5)
    with pytest.raises(ValueError, match="between 0 and 1"):
        est.predict(X, quantiles=[0.5, 2])
