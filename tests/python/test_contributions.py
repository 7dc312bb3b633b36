"""Per-row contributions (TreeSHAP): checked against the Shapley values of
the path-dependent conditional expectation, computed by brute force over
every subset of features from the exported trees and their covers."""

import itertools
import math

import numpy as np
import pyarrow as pa
import pytest

from trov import RandomForest

from forest_reports import feature_rows, goes_true, mixed_frame


def expectation(tree, row, known, outputs, classifier):
    """A tree's expected output given the features in `known`: where the node
    tests a known feature the row's side, otherwise both sides by cover."""

    def go(k):
        if tree["test"][k] == "leaf":
            out = np.zeros(outputs)
            if classifier:
                out[tree["class"][k]] = 1.0
            else:
                out[0] = tree["value"][k]
            return out
        t, f = tree["true_child"][k], tree["false_child"][k]
        if tree["column"][k] in known:
            return go(t if goes_true(tree, k, row) else f)
        cover = tree["cover"]
        return (cover[t] * go(t) + cover[f] * go(f)) / cover[k]

    return go(0)


def shapley(trees, row, ncol, outputs, classifier):
    phi = np.zeros((ncol + 1, outputs))
    for tree in trees:
        value = {}
        for size in range(ncol + 1):
            for subset in itertools.combinations(range(ncol), size):
                value[subset] = expectation(tree, row, set(subset), outputs, classifier)
        for j in range(ncol):
            others = [f for f in range(ncol) if f != j]
            for size in range(ncol):
                weight = math.factorial(size) * math.factorial(ncol - size - 1) / math.factorial(ncol)
                for subset in itertools.combinations(others, size):
                    with_j = tuple(sorted(subset + (j,)))
                    phi[j] += weight * (value[with_j] - value[subset])
        phi[ncol] += value[()]
    return phi / len(trees)


@pytest.mark.parametrize("classifier", [False, True])
def test_contributions_are_the_shapley_values_of_the_trees(classifier):
    df, signal = mixed_frame(300, 3)  # float, integer, boolean, categorical, float
    if classifier:
        y = pa.array(np.where(signal > 0.8, "hi", np.where(signal < -0.5, "lo", "mid")))
        y = y.dictionary_encode()
    else:
        y = pa.array(signal)
    model = RandomForest(df, y, 5, None, True, False, False, 7, classifier, covers=True,
                         max_depth=6)  # fmt: skip
    ncol = df.num_columns
    outputs = len(y.dictionary) if classifier else 1
    got = model.contributions(df).flatten().to_numpy().reshape(300, ncol + 1, outputs)
    trees = [model.tree(t).to_pydict() for t in range(5)]
    rows = feature_rows(df)
    for r in range(0, 300, 37):
        want = shapley(trees, rows[r], ncol, outputs, classifier)
        np.testing.assert_allclose(got[r], want, rtol=1e-10, atol=1e-12)
    # They add up to the prediction: the mean of the trees, or the share of
    # trees voting for each class.
    if classifier:
        votes = np.column_stack([c.to_numpy() for c in model.predict_votes(df, True).columns])
        np.testing.assert_allclose(got.sum(axis=1), votes / 5, atol=1e-12)
    else:
        np.testing.assert_allclose(got.sum(axis=1)[:, 0], model.predict(df, 0, True).to_numpy(),
                                   atol=1e-12)  # fmt: skip
    for threads in (1, 2, 3):
        assert model.contributions(df, threads=threads).equals(model.contributions(df))
    loaded = RandomForest.from_bytes(model.to_bytes())
    assert loaded.contributions(df).equals(model.contributions(df))
    assert np.array_equal(model.expected_value(), got[0, ncol])


def test_contributions_need_covers():
    df, signal = mixed_frame(50, 1)
    plain = RandomForest(df, pa.array(signal), 2, None, True, False, False, 0, False)
    with pytest.raises(ValueError, match="train with covers=True"):
        plain.contributions(df)


def test_estimators_explain_their_predictions():
    from sklearn.datasets import load_diabetes, load_iris

    from trov.sklearn import ForestClassifier, ForestRegressor

    X, y = load_diabetes(return_X_y=True)
    reg = ForestRegressor(n_estimators=20, random_state=0).fit(X, y)
    phi = reg.contributions(X[:40])
    assert phi.shape == (40, 10)
    np.testing.assert_allclose(phi.sum(axis=1) + reg.expected_value_, reg.predict(X[:40]),
                               rtol=1e-12)  # fmt: skip
    X, y = load_iris(return_X_y=True)
    labels = np.array(["setosa", "versicolor", "virginica"])[y]
    clf = ForestClassifier(n_estimators=20, random_state=0).fit(X, labels)
    phi = clf.contributions(X)
    assert phi.shape == (150, 4, 3) and clf.expected_value_.shape == (3,)
    np.testing.assert_allclose(phi.sum(axis=1) + clf.expected_value_, clf.predict_proba(X),
                               atol=1e-12)  # fmt: skip
    # Petal sizes decide the classes.
    assert set(np.abs(phi).mean(axis=(0, 2)).argsort()[-2:]) == {2, 3}


def test_contributions_equal_shaps_tree_explainer_on_the_same_trees():
    # trov's trees handed to the shap package in its custom-tree form: its
    # path-dependent TreeSHAP must find the same values.
    shap = pytest.importorskip("shap")
    rng = np.random.default_rng(3)
    X = rng.normal(size=(400, 6))
    y = X[:, 0] + X[:, 1] * X[:, 2] + np.sin(3 * X[:, 3]) + rng.normal(size=400) * 0.3
    df = pa.table({f"x{i}": X[:, i] for i in range(6)})
    n_trees = 5
    model = RandomForest(df, pa.array(y), n_trees, 3, True, False, False, 2, False, covers=True)
    trees = []
    for t in range(n_trees):
        tree = model.tree(t).to_pydict()
        assert set(tree["test"]) <= {"greater", "leaf"}
        leaf = np.array([test == "leaf" for test in tree["test"]])
        # shap sends x <= threshold left: trov's false side.
        trees.append({
            "children_left": np.where(leaf, -1, tree["false_child"]).astype(np.int64),
            "children_right": np.where(leaf, -1, tree["true_child"]).astype(np.int64),
            "children_default": np.where(leaf, -1, tree["false_child"]).astype(np.int64),
            "features": np.where(leaf, -2, tree["column"]).astype(np.int64),
            "thresholds": np.where(leaf, 0.0, tree["threshold"]),
            "values": np.where(leaf, tree["value"], 0.0)[:, None] / n_trees,
            "node_sample_weight": np.array(tree["cover"], dtype=float),
        })  # fmt: skip
    explainer = shap.TreeExplainer({"trees": trees}, feature_perturbation="tree_path_dependent")
    want = explainer.shap_values(X[:60], check_additivity=False)
    got = model.contributions(df.slice(0, 60)).flatten().to_numpy().reshape(60, 7)
    np.testing.assert_allclose(got[:, :6], want, rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(got[0, 6], explainer.expected_value, rtol=1e-12)


def test_covers_counted_from_the_training_rows():
    # Without bootstrap every row is drawn once: the rows routed through the
    # trees cover each node exactly as growth counted, so a forest trained
    # without covers explains itself as one trained with them.
    df, signal = mixed_frame(300, 5)
    args = (df, pa.array(signal), 4, None, True, False, False, 3, False)
    grown = RandomForest(*args, bootstrap=False, covers=True)
    plain = RandomForest(*args, bootstrap=False)
    assert not plain.has_covers
    covered = plain.with_covers(df)
    assert covered.has_covers and not plain.has_covers
    for t in range(4):
        assert covered.tree(t)["cover"].equals(grown.tree(t)["cover"])
    assert covered.contributions(df).equals(grown.contributions(df))
    assert covered.expected_value() == grown.expected_value()
    again = RandomForest.from_bytes(covered.to_bytes())
    assert again.contributions(df).equals(grown.contributions(df))
    # Covers counted from rows come without impurity decreases.
    with pytest.raises(ValueError, match="covers counted by with_covers have none"):
        covered.impurity_importance()
    with pytest.raises(ValueError, match="no row of x reaches node"):
        plain.with_covers(df.slice(0, 3))
