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
