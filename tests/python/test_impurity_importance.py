"""Impurity importance recorded while the trees grow (covers=True): the same
numbers as scikit-learn's feature_importances_ where both grow the same
trees, saved in an optional section, carried through merges and warm
starts; the estimators' feature_importances_."""

import struct

import numpy as np
import pyarrow as pa
import pytest
from sklearn.ensemble import RandomForestClassifier, RandomForestRegressor

from trov import RandomForest
from trov.sklearn import ForestClassifier, ForestRegressor

from conftest import make_classification, make_regression, varint
from forest_reports import feature_rows, goes_true, mixed_frame


def problem(n=300, seed=1):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 4))
    y = x[:, 0] * 2 + np.sin(3 * x[:, 1]) + 0.3 * rng.normal(size=n)
    return x, pa.table({f"x{j}": x[:, j] for j in range(4)}), y


def importance(model):
    return model.impurity_importance().column("importance").to_numpy()


# Every feature tried at every node, every row once, no ties among
# continuous values: both libraries grow the same trees.
SAME_TREES = dict(bootstrap=False, max_depth=3, min_samples_leaf=5)


@pytest.mark.parametrize("criterion", ["squared_error", "gini", "entropy"])
def test_equals_scikit_learn_on_the_same_trees(criterion):
    x, df, y = problem()
    if criterion == "squared_error":
        model = RandomForest(df, pa.array(y), 3, 4, True, False, False, 0, False, covers=True,
                             **SAME_TREES)  # fmt: skip
        peer = RandomForestRegressor(3, max_features=None, random_state=0, **SAME_TREES)
        peer.fit(x, y)
    else:
        labels = np.where(y > 0.5, "a", np.where(y < -1, "b", "c"))
        model = RandomForest(df, pa.array(labels).dictionary_encode(), 3, 4, True, False, False,
                             0, True, covers=True, criterion=criterion, **SAME_TREES)  # fmt: skip
        peer = RandomForestClassifier(3, criterion=criterion, max_features=None, random_state=0,
                                      **SAME_TREES)  # fmt: skip
        peer.fit(x, labels)
    np.testing.assert_allclose(importance(model), peer.feature_importances_, rtol=0, atol=1e-12)


def test_covers_load_back_with_the_importance_they_give_and_beside_leaf_values():
    # (That covers change no tree and add one section: test_option_matrix.)
    df, y = make_regression(800, seed=2)
    plain = RandomForest(df, y, 8, None, True, True, True, 3, False)
    kept = RandomForest(df, y, 8, None, True, True, True, 3, False, covers=True)
    saved = plain.to_bytes()
    loaded = RandomForest.from_bytes(kept.to_bytes())
    assert loaded.impurity_importance().equals(kept.impurity_importance())
    both = RandomForest(df, y, 8, None, True, True, True, 3, False, covers=True,
                        keep_leaf_values=True)  # fmt: skip
    tail = both.to_bytes()[len(saved):]
    assert tail.startswith(b"TROVSECT\x01") and RandomForest.from_bytes(both.to_bytes()).has_covers
    with pytest.raises(ValueError, match="train with covers=True"):
        plain.impurity_importance()
    with pytest.raises(ValueError, match="cannot be combined with save_forest=False"):
        RandomForest(df, y, 2, None, False, False, False, 3, False, covers=True)


def test_a_forest_with_covers_is_extended_only_by_trees_with_covers():
    # (That parts and warm starts carry the covers: test_option_matrix.)
    df, y = make_classification(500, seed=4)
    args = (df, y, 9, None, True, True, True, 5, True)
    first = RandomForest(df, y, 4, None, True, True, True, 5, True, covers=True)
    with pytest.raises(ValueError, match="does not keep the covers"):
        first._extended(RandomForest(*args, tree_range=(4, 9)))


def covers_payload(trees=1, nodes=1, covers=(2,), decreases=()):
    out = varint(trees) + varint(nodes) + b"".join(varint(c) for c in covers)
    out += varint(len(decreases)) + b"".join(varint(f) + struct.pack("<d", d) for f, d in decreases)
    return out


@pytest.mark.parametrize("payload, message", [
    (covers_payload(trees=2), "not one entry per tree"),
    (covers_payload(nodes=3, covers=(2, 1, 1)), "not one per node"),
    (covers_payload(covers=(2**32,)), "more than 2\\^32 rows"),
    (covers_payload(decreases=((1, 0.5),)), "past the columns"),
    (covers_payload(decreases=((0, float("nan")),)), "not finite"),
])
def test_malformed_covers_are_refused(payload, message):
    df = pa.table({"x": [1.0, 1.0]})
    saved = RandomForest(df, pa.array([3.0, 5.0]), 1, None, True, False, False, 0, False,
                         covers=True).to_bytes()  # fmt: skip
    head = saved[: saved.index(b"TROVSECT")] + b"TROVSECT"
    assert RandomForest.from_bytes(head + varint(2) + varint(len(covers_payload())) +
                                   covers_payload()).has_covers  # fmt: skip
    with pytest.raises(ValueError, match=message):
        RandomForest.from_bytes(head + varint(2) + varint(len(payload)) + payload)


@pytest.mark.parametrize("change, message", [
    (lambda c: c, None),
    (lambda c: (c[0], 0, c[0]), "covers no rows"),
    (lambda c: (c[0], c[1], c[2] + 1), "not the sum of its children's"),
])  # fmt: skip
def test_covers_add_up_from_the_leaves(change, message):
    # Loaded covers divide the walks of contributions: each node must cover
    # a row at least, and a branch what its children cover.
    df = pa.table({"x": np.arange(40.0)})
    model = RandomForest(df, pa.array(np.arange(40.0)), 1, None, True, False, False, 0, False,
                         covers=True, max_depth=1)  # fmt: skip
    covers = tuple(model.tree(0).to_pydict()["cover"])
    assert len(covers) == 3
    saved = model.to_bytes()
    head = saved[: saved.index(b"TROVSECT")] + b"TROVSECT"
    payload = covers_payload(nodes=3, covers=change(covers), decreases=((0, 1.0),))
    data = head + varint(2) + varint(len(payload)) + payload
    if message is None:
        assert RandomForest.from_bytes(data).has_covers
    else:
        with pytest.raises(ValueError, match=message):
            RandomForest.from_bytes(data)


def test_estimators_report_impurity_importance_and_permutation_on_request():
    x, _, y = problem(600)
    est = ForestRegressor(n_estimators=20, random_state=0).fit(x, y)
    assert np.array_equal(est.feature_importances_, importance(est.forest_))
    assert est.feature_importances_.sum() == pytest.approx(1.0)
    assert est.feature_importances_.argmax() == 0
    assert not hasattr(est, "permutation_importances_")
    both = ForestRegressor(n_estimators=20, random_state=0, importances="permutation").fit(x, y)
    assert np.array_equal(both.feature_importances_, est.feature_importances_)
    assert both.permutation_importances_.argmax() == 0 and both.importances_raw_.shape == (4,)
    # Impurity importance needs no out-of-bag rows.
    labels = np.where(y > 0, "up", "down")
    clf = ForestClassifier(n_estimators=10, bootstrap=False, random_state=0).fit(x, labels)
    assert clf.feature_importances_.argmax() == 0
    with pytest.raises(ValueError, match="importances='impurity'"):
        ForestClassifier(n_estimators=10, bootstrap=False, importances="permutation").fit(x, labels)


def walk(tree, row):
    """The leaf a row reaches, by the exported tests alone."""
    k = 0
    while tree["test"][k] != "leaf":
        k = tree["true_child"][k] if goes_true(tree, k, row) else tree["false_child"][k]
    return k


@pytest.mark.parametrize("classifier", [False, True])
def test_exported_trees_route_rows_as_the_forest_does(classifier):
    df, signal = mixed_frame(400, 6)
    y = (pa.array(np.where(signal > 0.3, "hi", "lo")).dictionary_encode() if classifier
         else pa.array(signal))  # fmt: skip
    model = RandomForest(df, y, 4, None, True, False, False, 2, classifier, covers=True)
    leaves = model.apply(df).flatten().to_numpy().reshape(400, 4)
    per_tree = model.predict_trees(df).flatten().to_numpy().reshape(400, 4)
    rows = feature_rows(df)
    for t in range(4):
        tree = model.tree(t).to_pydict()
        assert tree["node"] == list(range(len(tree["node"])))
        assert set(tree["test"]) <= {"greater", "in_levels", "never", "leaf"}
        for r in range(0, 400, 7):
            leaf = walk(tree, rows[r])
            assert leaf == leaves[r, t]
            predicted = tree["class"][leaf] if classifier else tree["value"][leaf]
            assert predicted == per_tree[r, t]
        cover = np.array(tree["cover"])
        assert cover[0] == 400  # the bootstrap draws as many rows as there are
        branches = [k for k, test in enumerate(tree["test"]) if test != "leaf"]
        for k in branches:
            assert cover[k] == cover[tree["true_child"][k]] + cover[tree["false_child"][k]]
    assert "cover" not in RandomForest(df, y, 1, None, True, False, False, 2, classifier).tree(0).schema.names
    with pytest.raises(ValueError, match="tree 4 is not in this forest of 4 trees"):
        model.tree(4)
