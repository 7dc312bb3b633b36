"""Extremely randomized trees: `splitter="random"` on RandomForest, and the
estimators ExtraTreesClassifier and ExtraTreesRegressor."""

import numpy as np
import pyarrow as pa
import pytest

from trov import RandomForest


def mixed_table(n=400, seed=0, missing=False):
    """A float, an integer, a narrow and a wide categorical and a boolean
    column, and a target that depends on each."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=n)
    k = rng.integers(-20, 20, n)
    narrow = rng.integers(0, 5, n)
    wide = rng.integers(0, 30, n)
    flag = rng.random(n) < 0.4
    y = x + 0.1 * k + (narrow == 2) - 0.05 * wide + flag + rng.normal(scale=0.3, size=n)
    xs = pa.array(np.where(rng.random(n) < 0.1, np.nan, x) if missing else x)
    table = pa.table({
        "x": xs,
        "k": pa.array(k, pa.int32()),
        "narrow": pa.DictionaryArray.from_arrays(
            pa.array(narrow, pa.int8()), [f"n{i}" for i in range(5)]),
        "wide": pa.DictionaryArray.from_arrays(
            pa.array(wide, pa.int16()), [f"w{i}" for i in range(30)]),
        "flag": pa.array(flag),
    })
    return table, y


def grow(table, y, trees=8, classifier=False, importance=False, oob=False, **options):
    options.setdefault("bootstrap", False)
    options.setdefault("splitter", "random")
    target = pa.array(np.where(y > np.median(y), "hi", "lo")).dictionary_encode() \
        if classifier else pa.array(y)
    return RandomForest(table, target, trees, 3, True, importance, oob, 7, classifier, 1,
                        **options)


def node_rows(table, tree):
    """Each node's training rows (every row enters a tree without bootstrap),
    routed through the tree as its tests read them."""
    t = tree.to_pydict()
    cols = {}
    for c, name in enumerate(table.column_names):
        col = table.column(name).combine_chunks()
        if pa.types.is_dictionary(col.type):
            cols[c] = np.asarray(col.indices.to_numpy(zero_copy_only=False), dtype=float)
        else:
            cols[c] = np.asarray(col.to_numpy(zero_copy_only=False), dtype=float)
    rows = {0: np.arange(table.num_rows)}
    for node in t["node"]:
        here = rows[node]
        test = t["test"][node]
        if test == "leaf":
            continue
        v = cols[t["column"][node]][here]
        if test == "greater":
            goes = v > t["threshold"][node]
        elif test == "in_levels":
            mask = t["level_mask"][node]
            goes = np.array([(mask >> int(c)) & 1 == 1 for c in v], dtype=bool)
        else:
            raise AssertionError(f"test {test!r}")
        rows[t["true_child"][node]] = here[goes]
        rows[t["false_child"][node]] = here[~goes]
    return t, cols, rows


@pytest.mark.parametrize("classifier", [False, True])
def test_every_split_lies_between_its_nodes_smallest_and_largest_value(classifier):
    table, y = mixed_table()
    model = grow(table, y, classifier=classifier)
    kinds, columns = set(), set()
    for i in range(model.n_trees):
        t, cols, rows = node_rows(table, model.tree(i))
        for node in t["node"]:
            if t["test"][node] == "leaf":
                continue
            here = rows[node]
            v = cols[t["column"][node]][here]
            n_true = len(rows[t["true_child"][node]])
            assert 0 < n_true < len(here), "each side keeps a row"
            kinds.add(t["test"][node])
            columns.add(t["column"][node])
            if t["test"][node] == "greater":
                assert v.min() <= t["threshold"][node] < v.max()
            elif t["test"][node] == "in_levels":
                # A subset of the node's levels, holding the column's last level.
                c = t["column"][node]
                levels = 5 if table.column_names[c] == "narrow" else None
                assert levels is not None, "only the narrow column splits by levels"
                assert (t["level_mask"][node] >> (levels - 1)) & 1 == 1
    # (A boolean column's test is "greater" than 0.)
    assert kinds == {"greater", "in_levels"} and columns == set(range(5))


def test_thresholds_are_drawn_uniformly_between_the_smallest_and_largest_value():
    # One column, values 0 .. 1: the root's threshold, over many trees, is
    # uniform on [min, max).
    rng = np.random.default_rng(3)
    x = rng.random(300)
    table = pa.table({"x": x})
    model = RandomForest(table, pa.array(x), 400, 1, True, False, False, 11, False, 2,
                         bootstrap=False, splitter="random", max_depth=1)
    roots = np.array([model.tree(i).column("threshold")[0].as_py() for i in range(400)])
    assert x.min() <= roots.min() and roots.max() < x.max()
    u = np.sort((roots - x.min()) / (x.max() - x.min()))
    # Kolmogorov-Smirnov distance to the uniform law (1.63/sqrt(n): the 1% level).
    d = np.max(np.abs(u - (np.arange(1, 401) - 0.5) / 400)) - 0.5 / 400
    assert d < 1.63 / np.sqrt(400)


@pytest.mark.parametrize("classifier", [False, True])
def test_the_same_forest_on_any_thread_count_from_parts_and_after_saving(classifier):
    table, y = mixed_table(600, missing=True)
    target = pa.array(np.where(y > 0, "hi", "lo")).dictionary_encode() if classifier \
        else pa.array(y)
    args = (table, target, 12, 3, True, False, True, 5, classifier)
    options = dict(splitter="random", missing="learn", bootstrap=True)
    one = RandomForest(*args, 1, **options)
    two = RandomForest(*args, 2, **options)
    assert one.to_bytes() == two.to_bytes()
    parts = [RandomForest(*args, 2, tree_range=r, **options) for r in [(6, 12), (0, 6)]]
    merged = RandomForest.merge(parts)
    assert merged.to_bytes() == one.to_bytes()
    # (Out-of-bag sums may differ in their last bits with the order they are added in.)
    if classifier:
        assert merged.oob(0).equals(one.oob(0))
    else:
        np.testing.assert_allclose(merged.oob(0).to_numpy(), one.oob(0).to_numpy(), rtol=1e-12)
    assert RandomForest.from_bytes(one.to_bytes()).to_bytes() == one.to_bytes()
    # Parts grown with another splitter are another call's.
    best = RandomForest(*args, 2, tree_range=(6, 12), missing="learn", bootstrap=True)
    with pytest.raises(ValueError):
        RandomForest.merge([parts[1], best])


def test_the_default_splitter_is_the_best_split_and_random_grows_other_trees():
    table, y = mixed_table()
    default = grow(table, y, splitter="best")
    plain = RandomForest(table, pa.array(y), 8, 3, True, False, False, 7, False, 1,
                         bootstrap=False)
    assert default.to_bytes() == plain.to_bytes()
    assert grow(table, y).to_bytes() != plain.to_bytes()


@pytest.mark.parametrize("value, error, message", [
    ("worst", ValueError, "argument 'splitter': expected 'best' or 'random', got 'worst'"),
    (1, TypeError, "argument 'splitter': expected a str, got 'int'"),
])
def test_an_unknown_splitter_is_refused(value, error, message):
    table, y = mixed_table(50)
    with pytest.raises(error, match=f"^{message}$"):
        grow(table, y, splitter=value)


def test_missing_values_go_where_each_random_split_learned_them():
    table, y = mixed_table(500, missing=True)
    model = grow(table, y, missing="learn")
    present = table.column("x").to_numpy(zero_copy_only=False)
    nan_rows = np.isnan(present)
    assert nan_rows.any()
    out = model.predict(table, 0, True).to_numpy()
    assert np.isfinite(out).all()
    # Trained on every row, nodes of fewer than 5 rows leaves, the forest
    # fits its training rows, those missing x too.
    assert np.corrcoef(out, y)[0, 1] > 0.97
    assert np.corrcoef(out[nan_rows], y[nan_rows])[0, 1] > 0.9


def test_reports_on_random_splits():
    table, y = mixed_table(400)
    model = grow(table, y, bootstrap=True, covers=True, keep_leaf_values=True,
                 importance=True, oob=True)
    oob = model.oob(0).to_numpy(zero_copy_only=False)
    assert np.corrcoef(oob[np.isfinite(oob)], y[np.isfinite(oob)])[0, 1] > 0.8
    imp = model.impurity_importance().column("importance").to_numpy()
    assert imp.shape == (5,) and (imp >= 0).all()
    contributions = model.contributions(table, True).values.to_numpy().reshape(400, -1)
    np.testing.assert_allclose(contributions.sum(axis=1),
                               model.predict(table, 0, True).to_numpy(), atol=1e-9)
    q = model.predict_quantiles(table, [0.1, 0.9], True).values.to_numpy().reshape(400, 2)
    assert (q[:, 0] <= q[:, 1]).all()


# ---- the estimators ---------------------------------------------------------

sklearn = pytest.importorskip("sklearn")
import sklearn.utils.estimator_checks  # noqa: E402, F811
from sklearn.datasets import load_breast_cancer, load_diabetes  # noqa: E402
from sklearn.ensemble import ExtraTreesClassifier as SkClassifier  # noqa: E402
from sklearn.ensemble import ExtraTreesRegressor as SkRegressor  # noqa: E402
from sklearn.model_selection import GridSearchCV, cross_val_score  # noqa: E402

import trov  # noqa: E402
from trov.sklearn import ExtraTreesClassifier, ExtraTreesRegressor  # noqa: E402


def test_the_defaults_are_scikit_learns():
    for ours, theirs in [(ExtraTreesClassifier, SkClassifier), (ExtraTreesRegressor, SkRegressor)]:
        mine, peer = ours().get_params(), theirs().get_params()
        for name in ("bootstrap", "max_features", "n_estimators", "criterion", "oob_score"):
            assert mine[name] == peer[name], name
    assert trov.ExtraTreesClassifier is ExtraTreesClassifier


@pytest.mark.parametrize("ours, theirs, load, scoring", [
    (ExtraTreesClassifier, SkClassifier, load_breast_cancer, "accuracy"),
    (ExtraTreesRegressor, SkRegressor, load_diabetes, "r2"),
])
def test_cross_validated_scores_match_scikit_learns(ours, theirs, load, scoring):
    X, y = load(return_X_y=True)
    mine = [cross_val_score(ours(100, random_state=s), X, y, cv=5, scoring=scoring).mean()
            for s in range(3)]
    peer = [cross_val_score(theirs(100, random_state=s, n_jobs=1), X, y, cv=5,
                            scoring=scoring).mean() for s in range(3)]
    assert abs(np.mean(mine) - np.mean(peer)) < 0.015


def test_out_of_bag_needs_bootstrap_and_then_works():
    X, y = load_diabetes(return_X_y=True)
    with pytest.raises(ValueError, match="bootstrap=False draws every row"):
        ExtraTreesRegressor(10, oob_score=True).fit(X, y)
    model = ExtraTreesRegressor(50, oob_score=True, bootstrap=True, random_state=0).fit(X, y)
    assert 0.3 < model.oob_score_ < 0.6


def test_grid_search_over_the_extra_trees():
    X, y = load_breast_cancer(return_X_y=True)
    grid = GridSearchCV(ExtraTreesClassifier(20, random_state=0),
                        {"max_features": ["sqrt", 0.5], "min_samples_leaf": [1, 3]}, cv=3)
    grid.fit(X, y)
    assert grid.best_score_ > 0.93


@sklearn.utils.estimator_checks.parametrize_with_checks(
    [ExtraTreesClassifier(n_estimators=10, random_state=0),
     ExtraTreesRegressor(n_estimators=10, random_state=0)],
    expected_failed_checks=lambda estimator: {
        "check_dtype_object": "string features are categories in trov, not an error"})
def test_scikit_learn_estimator_checks(estimator, check):
    check(estimator)
