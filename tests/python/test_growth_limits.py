"""Depth and leaf-size limits: keyword-only on RandomForest, scikit-learn's
names on the estimators; the rules themselves are checked on grown trees by
the C++ tests (every leaf and split measured apart from growth)."""

import numpy as np
import pyarrow as pa
import pytest

from trov import RandomForest

from conftest import make_classification, make_regression

LIMITS = [
    {"max_depth": 3},
    {"min_samples_split": 30},
    {"min_samples_leaf": 7},
    {"max_depth": 6, "min_samples_split": 10, "min_samples_leaf": 3},
    {"max_leaf_nodes": 20},
    {"max_leaf_nodes": 50, "max_depth": 4, "min_samples_leaf": 3},
]


def data(classifier, n=600):
    return make_classification(n, seed=4) if classifier else make_regression(n, seed=4)


def grow(classifier, threads=None, **limits):
    df, y = data(classifier)
    return RandomForest(df, y, 12, None, True, True, True, 5, classifier, threads=threads,
                        **limits)


@pytest.mark.parametrize("classifier", [True, False], ids=["classification", "regression"])
def test_defaults_are_the_forest_without_limits(classifier):
    plain = grow(classifier)
    same = grow(classifier, max_depth=None, min_samples_split=2, min_samples_leaf=1)
    assert same.to_bytes() == plain.to_bytes()


@pytest.mark.parametrize("classifier", [True, False], ids=["classification", "regression"])
@pytest.mark.parametrize("limits", LIMITS, ids=lambda d: ",".join(f"{k}={v}" for k, v in d.items()))
def test_limits_make_smaller_forests_the_same_on_any_thread_count(classifier, limits):
    plain_nodes, _ = grow(classifier)._node_storage()
    limited = grow(classifier, threads=1, **limits)
    nodes, _ = limited._node_storage()
    assert 12 <= nodes < plain_nodes
    if "max_depth" in limits:
        assert nodes <= 12 * (2 ** (limits["max_depth"] + 1) - 1)
    for threads in (2, 5):
        other = grow(classifier, threads=threads, **limits)
        assert other.to_bytes() == limited.to_bytes()
        assert other.importance(False).equals(limited.importance(False))
    df, _ = data(classifier)
    assert limited.predict(df, 0, True).equals(
        RandomForest.from_bytes(limited.to_bytes()).predict(df, 0, True))


def test_depth_one_trees_are_stumps():
    model = grow(True, max_depth=1)
    assert model._node_storage()[0] == 12 * 3


@pytest.mark.parametrize("limits, message", [
    ({"max_depth": 0}, "^max_depth must be at least 1 \\(the root is at depth 0\\), or None for no "
                       "limit; got 0$"),
    ({"min_samples_split": 1}, "^min_samples_split must be at least 2, got 1$"),
    ({"min_samples_leaf": 0}, "^min_samples_leaf must be at least 1, got 0$"),
    ({"max_leaf_nodes": 1}, "^max_leaf_nodes must be at least 2, or None for no limit; got 1$"),
])
def test_limits_out_of_range_are_value_errors(limits, message):
    with pytest.raises(ValueError, match=message):
        grow(True, **limits)


@pytest.mark.parametrize("limits, error", [
    ({"max_depth": -1}, OverflowError), ({"min_samples_leaf": 1.5}, TypeError),
])
def test_limits_are_non_negative_integers(limits, error):
    with pytest.raises(error):
        grow(True, **limits)


def test_limits_are_keyword_only():
    df, y = data(True)
    with pytest.raises(TypeError):
        RandomForest(df, y, 3, None, True, False, False, 1, True, None, None, None, 3)


@pytest.mark.parametrize("classifier", [True, False], ids=["classification", "regression"])
def test_samples_without_replacement_leave_the_other_rows_out_of_every_tree(classifier):
    df, y = data(classifier)
    n = df.num_rows
    model = RandomForest(df, y, 12, None, True, False, True, 5, classifier, max_samples=150,
                         bootstrap=False)
    if classifier:
        # Each tree votes for exactly the n - 150 rows it did not draw.
        votes = model.oob_votes()
        assert sum(sum(c.to_pylist()) for c in votes.columns) == 12 * (n - 150)
    assert model.to_bytes() == RandomForest(df, y, 12, None, True, False, True, 5, classifier,
                                            max_samples=150, bootstrap=False,
                                            threads=1).to_bytes()


@pytest.mark.parametrize("classifier", [True, False], ids=["classification", "regression"])
def test_sampling_merges_and_every_row_once_grows_on_all_rows(classifier):
    df, y = data(classifier)
    n = df.num_rows
    # As many draws as rows, with replacement: the bootstrap of every forest.
    assert grow(classifier, max_samples=n).to_bytes() == grow(classifier).to_bytes()
    sampled = grow(classifier, max_samples=200)
    if not classifier:  # regression trees grow until nodes hold fewer than 5 rows
        assert sampled._node_storage()[0] < grow(classifier)._node_storage()[0]
    parts = [RandomForest(df, y, 12, None, True, True, True, 5, classifier, tree_range=r,
                          max_samples=200) for r in ((0, 7), (7, 12))]
    merged = RandomForest.merge(parts)
    assert merged.to_bytes() == sampled.to_bytes()
    assert merged.oob(0).equals(sampled.oob(0))
    assert merged.importance(False).equals(sampled.importance(False))
    # Every row once, no row out: no out-of-bag report can be asked for.
    whole = RandomForest(df, y, 4, None, True, False, False, 5, classifier, bootstrap=False)
    assert whole._node_storage()[0] > 4
    for reports in ({"oob": True}, {"importance": True}):
        args = dict(importance=False, oob=False) | reports
        with pytest.raises(ValueError, match="^out-of-bag results and permutation importance "
                                             "need rows that the trees leave out"):
            RandomForest(df, y, 4, None, True, args["importance"], args["oob"], 5, classifier,
                         bootstrap=False)


@pytest.mark.parametrize("max_samples", [0, 601])
def test_max_samples_within_the_rows(max_samples):
    with pytest.raises(ValueError, match=f"^max_samples must be between 1 and the 600 rows, "
                                         f"got {max_samples}$"):
        grow(True, max_samples=max_samples)


sklearn = pytest.importorskip("sklearn")
from sklearn.model_selection import GridSearchCV  # noqa: E402
from sklearn.utils._param_validation import InvalidParameterError  # noqa: E402

from trov import ForestClassifier, ForestRegressor  # noqa: E402


@pytest.mark.parametrize("params, message", [
    ({"max_depth": 0}, "The 'max_depth' parameter of ForestClassifier must be an int in the range "
                       "[1, inf) or None. Got 0 instead."),
    ({"min_samples_split": 1}, "The 'min_samples_split' parameter of ForestClassifier must be"),
    ({"min_samples_leaf": 1.0}, "The 'min_samples_leaf' parameter of ForestClassifier must be"),
    ({"min_samples_leaf": "3"}, "The 'min_samples_leaf' parameter of ForestClassifier must be"),
    ({"max_leaf_nodes": 1}, "The 'max_leaf_nodes' parameter of ForestClassifier must be an int "
                            "in the range [2, inf) or None. Got 1 instead."),
])
def test_estimator_limits_are_validated_as_scikit_learn_does(params, message):
    df, y = data(True, 60)
    with pytest.raises(InvalidParameterError) as info:
        ForestClassifier(n_estimators=2, **params).fit(df, np.asarray(y.to_pylist()))
    assert str(info.value).startswith(message)


def test_estimator_fractions_are_counts_of_the_drawn_rows():
    df, y = data(False, 200)
    target = y.to_numpy()
    by_fraction = ForestRegressor(n_estimators=5, random_state=2, min_samples_leaf=0.031,
                                  min_samples_split=0.1).fit(df, target)
    by_count = ForestRegressor(n_estimators=5, random_state=2, min_samples_leaf=7,
                               min_samples_split=20).fit(df, target)
    assert by_fraction.forest_.to_bytes() == by_count.forest_.to_bytes()


def test_grid_search_over_the_limits():
    df, y = data(True, 300)
    labels = np.asarray(y.to_pylist())
    search = GridSearchCV(ForestClassifier(n_estimators=10, random_state=0),
                          {"max_depth": [2, None], "min_samples_leaf": [1, 5]}, cv=3)
    search.fit(df, labels)
    assert set(search.best_params_) == {"max_depth", "min_samples_leaf"}
    limited = ForestClassifier(n_estimators=10, random_state=0, max_depth=2).fit(df, labels)
    assert limited.forest_._node_storage()[0] <= 10 * 7


def test_estimator_sampling_translates_to_rows_drawn():
    df, y = data(False, 300)
    target = y.to_numpy()
    by_fraction = ForestRegressor(n_estimators=5, random_state=2, bootstrap=False,
                                  max_samples=0.5, min_samples_leaf=0.02,
                                  importances=False).fit(df, target)
    # Half the rows drawn; min_samples_leaf a fraction of those 150 rows. The
    # regressor tries every column (scikit-learn's max_features=1.0) and
    # grows by scikit-learn's rules.
    direct = RandomForest(df, pa.array(target), 5, df.num_columns, True, False, False, 2, False,
                          max_samples=150, bootstrap=False, min_samples_leaf=3, covers=True,
                          missing="learn", growth_rules="scikit-learn")
    assert by_fraction.forest_.to_bytes() == direct.to_bytes()
    with pytest.raises(ValueError, match="oob_score and permutation importances work on the "
                                         "rows a tree leaves out"):
        ForestRegressor(n_estimators=2, bootstrap=False, importances="permutation").fit(df, target)
    # Impurity importance, the default, needs no rows left out.
    ForestRegressor(n_estimators=2, bootstrap=False).fit(df, target)


def leaves_and_splits(model, i):
    tree = model.tree(i)
    test = tree.column("test").to_pylist()
    splits = {(c, t) for c, t, k in zip(tree.column("column").to_pylist(),
                                          tree.column("threshold").to_pylist(), test)
              if k != "leaf"}
    return test.count("leaf"), splits


@pytest.mark.parametrize("classifier", [True, False], ids=["classification", "regression"])
def test_best_first_growth_bounds_leaves_and_refines_leaf_by_leaf(classifier):
    """Every tree has at most max_leaf_nodes leaves, exactly so where it
    can split that far; and a tree of one leaf more splits the same nodes
    and one more (the next best open node): growth is best first."""
    df, y = data(False, 400)
    if classifier:  # noisy classes, which take many leaves to separate
        noise = np.random.default_rng(3).normal(size=400)
        y = pa.array(np.where(y.to_numpy() + noise > np.median(y.to_numpy()), "hi", "lo"))
        y = y.dictionary_encode()
    previous = None
    for most in (2, 3, 4, 8, 9, 30):
        # Every column tried at every node, every row drawn once: nothing
        # random but the order of tries, drawn alike for the same nodes.
        model = RandomForest(df, y, 3, df.num_columns, True, False, False, 5, classifier,
                             bootstrap=False, max_leaf_nodes=most)
        grown = [leaves_and_splits(model, i) for i in range(3)]
        for leaves, splits in grown:
            assert leaves == most and len(splits) == most - 1
        if previous is not None:
            for (_, before), (_, after) in zip(previous, grown):
                assert before <= after
        previous = grown
    unbounded = RandomForest(df, y, 3, df.num_columns, True, False, False, 5, classifier,
                             bootstrap=False)
    assert all(leaves_and_splits(unbounded, i)[0] > 30 for i in range(3))


def test_grid_search_over_max_leaf_nodes_and_min_impurity_decrease():
    df, y = data(False, 300)
    search = GridSearchCV(ForestRegressor(n_estimators=8, random_state=0),
                          {"max_leaf_nodes": [4, 16, None], "min_impurity_decrease": [0.0, 0.01]},
                          cv=3)
    search.fit(df, y.to_numpy())
    assert set(search.best_params_) == {"max_leaf_nodes", "min_impurity_decrease"}
    small = ForestRegressor(n_estimators=8, random_state=0, max_leaf_nodes=4).fit(df, y.to_numpy())
    assert all(leaves_and_splits(small.forest_, i)[0] <= 4 for i in range(8))
