"""Soft class probabilities: a forest trained with leaf_class_shares=True
keeps every leaf's class shares (the share of its drawn rows, or of their
weight, in each class) and predicts their mean over the trees; the
estimators grow so, and with scikit-learn's growth rules, so that where
both are deterministic they grow scikit-learn's trees.

References: the shares recomputed with numpy from the leaves the training
rows reach (`apply`), and scikit-learn's own forests."""

import numpy as np
import pyarrow as pa
import pytest
from sklearn.ensemble import RandomForestClassifier, RandomForestRegressor

from trov import PanicException, RandomForest
from trov.sklearn import ForestClassifier, ForestRegressor


def table(x):
    return pa.table({f"x{j}": x[:, j] for j in range(x.shape[1])})


def labelled(n, seed, classes=3, features=4):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, features))
    score = x[:, 0] + 0.7 * x[:, 1] + rng.normal(size=n)
    y = np.digitize(score, np.quantile(score, np.linspace(0, 1, classes + 1)[1:-1]))
    return x, y


def decision(y):
    return pa.DictionaryArray.from_arrays(pa.array(y.astype(np.int32)),
                                          pa.array([str(c) for c in range(y.max() + 1)]))


def grow(x, y, seed=3, trees=20, **options):
    return RandomForest(table(x), decision(y), trees, 2, True, False, options.pop("oob", False),
                        seed, True, threads=2, leaf_class_shares=True, **options)


def matrix(array):
    return array.flatten().to_numpy(zero_copy_only=False).reshape(len(array), array.type.list_size)


def shares_by_leaves(model, x, y, classes, weights=None):
    """The mean over the trees of the class shares of the leaf each row of
    `x` reaches, each leaf's shares recomputed from the training rows `x`
    that reach it (every tree holds every row once: no bootstrap)."""
    w = np.ones(len(y)) if weights is None else weights
    leaves = matrix(model.apply(table(x)))
    out = np.zeros((len(y), classes))
    for t in range(leaves.shape[1]):
        for leaf in np.unique(leaves[:, t]):
            here = leaves[:, t] == leaf
            counts = np.bincount(y[here], weights=w[here], minlength=classes)
            out[here] += counts / counts.sum()
    return out / leaves.shape[1]


@pytest.mark.parametrize("options", [
    {"min_samples_leaf": 7},
    {"max_depth": 3, "criterion": "entropy"},
    {"min_samples_leaf": 3, "missing": "learn"},
])
def test_shares_are_the_leaves_class_shares_averaged(options):
    x, y = labelled(300, 1)
    model = grow(x, y, bootstrap=False, max_samples=300, **options)
    np.testing.assert_allclose(matrix(model.predict_shares(table(x))),
                               shares_by_leaves(model, x, y, 3), rtol=0, atol=1e-12)


def test_weighed_rows_share_their_weight():
    x, y = labelled(200, 2)
    weights = np.random.default_rng(0).uniform(0.1, 3.0, size=200)
    model = grow(x, y, bootstrap=False, sample_weight=weights, min_samples_leaf=4)
    np.testing.assert_allclose(matrix(model.predict_shares(table(x))),
                               shares_by_leaves(model, x, y, 3, weights), rtol=0, atol=1e-12)
    # Weights that are not counts are saved as shares, and load back exact.
    again = RandomForest.from_bytes(model.to_bytes())
    assert again.to_bytes() == model.to_bytes()
    assert matrix(again.predict_shares(table(x))).tolist() == \
        matrix(model.predict_shares(table(x))).tolist()


def test_pure_leaves_give_the_vote_fractions_in_and_out_of_bag():
    """Grown to the end, every leaf is pure: its shares are its class's
    vote, and the means are the vote fractions, out of bag too."""
    x, y = labelled(250, 4)
    model = grow(x, y, trees=30, oob=True)
    votes = np.column_stack([c.to_numpy() for c in model.predict_votes(table(x), True).columns])
    np.testing.assert_allclose(matrix(model.predict_shares(table(x))), votes / 30, atol=1e-15)
    oob_votes = np.column_stack([c.to_numpy() for c in model.oob_votes().columns]).astype(float)
    totals = oob_votes.sum(axis=1, keepdims=True)
    oob = matrix(model.oob_shares())
    left_out = totals.ravel() > 0
    np.testing.assert_allclose(oob[left_out], (oob_votes / totals)[left_out], atol=1e-15)
    assert np.isnan(oob[~left_out]).all()


def test_same_bits_on_any_thread_count_after_saving_and_merging():
    x, y = labelled(400, 5)
    options = dict(min_samples_leaf=5, oob=True)
    whole = grow(x, y, trees=24, **options)
    shares = matrix(whole.predict_shares(table(x), threads=1))
    assert matrix(whole.predict_shares(table(x), threads=2)).tolist() == shares.tolist()
    loaded = RandomForest.from_bytes(whole.to_bytes())
    assert loaded.keeps_leaf_shares
    assert matrix(loaded.predict_shares(x)).tolist() == shares.tolist()
    assert np.array_equal(matrix(loaded.oob_shares()), matrix(whole.oob_shares()), equal_nan=True)
    parts = [RandomForest.from_part_bytes(grow(x, y, trees=24, tree_range=r, **options)
                                          .to_part_bytes()) for r in [(10, 24), (0, 10)]]
    merged = RandomForest.merge(parts)
    assert merged.to_bytes() == whole.to_bytes()
    one_thread = RandomForest(table(x), decision(y), 24, 2, True, False, True, 3, True, threads=1,
                              leaf_class_shares=True, min_samples_leaf=5)
    assert one_thread.to_bytes() == whole.to_bytes()


def test_parts_must_agree_on_keeping_shares():
    x, y = labelled(150, 6)
    with_shares = grow(x, y, trees=4, tree_range=(0, 2))
    without = RandomForest(table(x), decision(y), 4, 2, True, False, False, 3, True,
                           tree_range=(2, 4))
    with pytest.raises(ValueError, match="different training call"):
        RandomForest.merge([with_shares, without])


@pytest.mark.parametrize("call, message", [
    (lambda: RandomForest(pa.table({"a": [1.0, 2.0, 3.0]}), pa.array([1.0, 2.0, 3.0]), 2, 1,
                          True, False, False, 0, False, leaf_class_shares=True),
     "leaf_class_shares keeps each leaf's class shares; a regression forest has no classes"),
    (lambda: RandomForest(table(labelled(50, 0)[0]), decision(labelled(50, 0)[1]), 2, 2, False,
                          False, False, 0, True, leaf_class_shares=True),
     "leaf_class_shares keeps the shares with the trees: it cannot be combined with "
     "save_forest=False"),
])
def test_refusals(call, message):
    with pytest.raises(ValueError, match=message):
        call()


def test_forests_without_shares_refuse_soft_calls():
    x, y = labelled(60, 0)
    hard = RandomForest(table(x), decision(y), 3, 2, True, False, True, 0, True)
    assert not hard.keeps_leaf_shares
    with pytest.raises(ValueError, match="train with leaf_class_shares=True"):
        hard.predict_shares(table(x))
    with pytest.raises(ValueError, match="train with leaf_class_shares=True"):
        hard.oob_shares()
    shares = grow(x, y, trees=3)
    with pytest.raises(PanicException, match="OOB was not calculated"):
        shares.oob_shares()


def test_default_forest_bytes_do_not_change():
    x, y = labelled(120, 7)
    plain = RandomForest(table(x), decision(y), 5, 2, True, False, True, 9, True)
    soft = RandomForest(table(x), decision(y), 5, 2, True, False, True, 9, True,
                        leaf_class_shares=True)
    # The same trees and votes; the shares follow in a section of their own.
    assert soft.to_bytes().startswith(plain.to_bytes())
    assert len(soft.to_bytes()) > len(plain.to_bytes())


def test_contributions_add_up_to_the_soft_probabilities():
    x, y = labelled(200, 8)
    model = grow(x, y, trees=10, covers=True, min_samples_leaf=6)
    phi = matrix(model.contributions(table(x))).reshape(200, 5, 3)
    np.testing.assert_allclose(phi.sum(axis=1), matrix(model.predict_shares(table(x))),
                               atol=1e-12)


# ---- the estimators grow scikit-learn's trees where both are deterministic ----


def fidelity_data(seed, n, features, classes):
    """Features that float32 holds exactly (scikit-learn's trees read
    float32) and a decision: classes of a noisy score, or the score."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, features)).astype(np.float32).astype(np.float64)
    score = x[:, 0] + (0.7 * x[:, 1] if features > 1 else 0.0) + rng.normal(size=n)
    if classes == 0:
        return x, score
    return x, np.digitize(score, np.quantile(score, np.linspace(0, 1, classes + 1)[1:-1]))


def untied(forest):
    """Whether scikit-learn's trees, each visiting the features in its own
    random order, are all one tree: no split won by a tie of scores."""
    first = forest.estimators_[0].tree_
    return all(np.array_equal(e.tree_.feature, first.feature)
               and np.array_equal(e.tree_.threshold, first.threshold)
               for e in forest.estimators_)


def leaf_count(model, i):
    return model.forest_.tree(i).column("test").to_pylist().count("leaf")


def thresholds(model, i):
    nodes = model.forest_.tree(i).to_pandas()
    return sorted(nodes.loc[nodes["test"] == "greater", "threshold"])


# (classes (0: regression), growth limits, features, data seed): deep trees
# grow from one feature, where no two features can tie; the seeds give
# data whose scikit-learn trees are untied, which the test checks first.
FIDELITY = [
    (2, {"min_samples_leaf": 1}, 1, 0),
    (2, {"min_samples_leaf": 20}, 4, 1),
    (2, {"max_depth": 3}, 4, 0),
    (5, {"min_samples_leaf": 1}, 1, 0),
    (5, {"min_samples_leaf": 20}, 4, 0),
    (5, {"max_depth": 3}, 4, 0),
    (0, {"min_samples_split": 2}, 1, 0),
    (0, {"min_samples_split": 10}, 4, 5),
    (2, {"min_impurity_decrease": 0.005}, 4, 1),
    (5, {"min_impurity_decrease": 0.003, "min_samples_leaf": 5}, 4, 2),
    (0, {"min_impurity_decrease": 0.02}, 4, 0),
    (2, {"max_leaf_nodes": 9}, 4, 0),
    (5, {"max_leaf_nodes": 25, "min_samples_leaf": 3}, 4, 1),
    (0, {"max_leaf_nodes": 30}, 4, 6),
    (0, {"max_leaf_nodes": 12, "max_depth": 3, "min_samples_split": 10}, 4, 3),
]


@pytest.mark.parametrize("classes, limits, features, seed", FIDELITY)
def test_estimators_grow_scikit_learns_trees(classes, limits, features, seed):
    x, y = fidelity_data(seed, 400, features, classes)
    probe, _ = fidelity_data(1000 + seed, 3000, features, classes)
    options = dict(n_estimators=4, bootstrap=False, max_features=None, random_state=0, **limits)
    if classes:
        theirs = RandomForestClassifier(**options).fit(x, y)
        ours = ForestClassifier(**options).fit(x, y)
        expected, got = theirs.predict_proba(probe), ours.predict_proba(probe)
    else:
        theirs = RandomForestRegressor(**options).fit(x, y)
        ours = ForestRegressor(**options).fit(x, y)
        expected, got = theirs.predict(probe), ours.predict(probe)
    assert untied(theirs)
    for i, tree in enumerate(theirs.estimators_):
        assert leaf_count(ours, i) == tree.tree_.n_leaves
        split = tree.tree_.children_left != -1
        assert thresholds(ours, i) == sorted(tree.tree_.threshold[split])
    np.testing.assert_allclose(got, expected, rtol=1e-12, atol=1e-12)
    assert np.array_equal(ours.predict(probe), theirs.predict(probe)) or not classes


@pytest.mark.parametrize("value, message", [
    (-0.1, "min_impurity_decrease must be a finite number of at least 0, got -0.1"),
    (float("nan"), "min_impurity_decrease must be a finite number of at least 0, got nan"),
    (float("inf"), "min_impurity_decrease must be a finite number of at least 0, got inf"),
])
def test_min_impurity_decrease_refusals(value, message):
    x, y = labelled(40, 0)
    with pytest.raises(ValueError, match=message):
        RandomForest(table(x), decision(y), 2, 2, True, False, False, 0, True,
                     min_impurity_decrease=value)


def test_min_impurity_decrease_prunes_and_tunes():
    from sklearn.model_selection import GridSearchCV

    x, y = labelled(400, 12)
    sizes = [ForestClassifier(n_estimators=5, min_impurity_decrease=d, random_state=0)
             .fit(x, y).forest_.tree(0).num_rows for d in (0.0, 0.002, 0.02)]
    assert sizes[0] > sizes[1] > sizes[2]
    search = GridSearchCV(ForestClassifier(n_estimators=5, random_state=0),
                          {"min_impurity_decrease": [0.0, 0.01]}, cv=3).fit(x, y)
    assert search.best_params_["min_impurity_decrease"] in (0.0, 0.01)
    # The native default takes every split: the bytes of a forest grown without it.
    args = (table(x), decision(y), 3, 2, True, False, False, 1, True)
    assert RandomForest(*args, min_impurity_decrease=0.0).to_bytes() == \
        RandomForest(*args).to_bytes()


def test_classifier_probabilities_are_soft_and_oob_too():
    x, y = labelled(500, 9)
    model = ForestClassifier(n_estimators=40, min_samples_leaf=15, oob_score=True,
                             random_state=0).fit(x, y)
    proba = model.predict_proba(x)
    np.testing.assert_allclose(proba.sum(axis=1), 1.0)
    # Leaves of 15 rows are rarely pure: far more distinct values than the
    # 41 vote fractions of 40 trees.
    assert len(np.unique(proba[:, 0])) > 100
    np.testing.assert_array_equal(proba, matrix(model.forest_.predict_shares(table(x))))
    np.testing.assert_array_equal(model.predict(x), model.classes_[np.argmax(proba, axis=1)])
    oob = model.oob_decision_function_
    np.testing.assert_array_equal(oob, matrix(model.forest_.oob_shares()))
    assert model.oob_score_ == np.mean(np.argmax(oob, axis=1) == y)


# ---- size rules by distinct rows (scikit-learn's growth rules) ----


def fewest_distinct_rows(model, x):
    """Per tree, the fewest distinct drawn rows reaching a leaf, and a
    branch, of the tree: the drawn rows walked (once each) down the tree."""
    leaf_min, branch_min = np.inf, np.inf
    for t, rows in enumerate(model.estimators_samples_):
        path, offsets = model.decision_path(x[np.unique(rows)])
        reached = np.asarray(path[:, offsets[t]:offsets[t + 1]].sum(axis=0)).ravel()
        leaf = np.array(model.forest_.tree(t).column("test").to_pylist()) == "leaf"
        leaf_min = min(leaf_min, reached[leaf].min())
        if (~leaf).any():
            branch_min = min(branch_min, reached[~leaf].min())
    return leaf_min, branch_min


@pytest.mark.parametrize("estimator", [ForestClassifier, ForestRegressor])
@pytest.mark.parametrize("limits", [{"min_samples_leaf": 7}, {"min_samples_split": 15},
                                    {"min_samples_leaf": 3, "max_samples": 0.5}])
def test_estimator_limits_count_distinct_rows(estimator, limits):
    rng = np.random.default_rng(0)
    x = rng.normal(size=(600, 4))
    x[:, 3] = rng.integers(0, 5, 600)
    x[rng.random(600) < 0.1, 1] = np.nan
    y = x[:, 0] + rng.normal(size=600)
    target = (y > 0).astype(int) if estimator is ForestClassifier else y
    model = estimator(n_estimators=6, random_state=1, **limits).fit(x, target)
    leaf_min, branch_min = fewest_distinct_rows(model, x)
    assert leaf_min >= limits.get("min_samples_leaf", 1)
    assert branch_min >= max(limits.get("min_samples_split", 2),
                             2 * limits.get("min_samples_leaf", 1))


def test_draws_counted_as_drawn_leave_fewer_distinct_rows():
    """trov's own rules count a row drawn twice twice: some leaf of 7 draws
    then holds fewer than 7 distinct rows, where scikit-learn's rules hold 7."""
    x, y = labelled(600, 11)
    args = (table(x), decision(y), 6, 2, True, False, False, 5, True)
    drawn = RandomForest._drawn_rows(600, 6, 5)
    fewest = {}
    for rules in ("trov", "scikit-learn"):
        model = RandomForest(*args, min_samples_leaf=7, growth_rules=rules)
        leaves = matrix(model.apply(table(x)))
        fewest[rules] = min(np.bincount(leaves[np.unique(rows.to_numpy()), t])[
            np.unique(leaves[np.unique(rows.to_numpy()), t])].min()
            for t, rows in enumerate(drawn))
    assert fewest["trov"] < 7 <= fewest["scikit-learn"]


def test_whole_weights_repeat_rows_that_count_once():
    rng = np.random.default_rng(2)
    x = rng.normal(size=(300, 3))
    y = x[:, 0] + rng.normal(size=300)
    weights = rng.integers(1, 4, 300).astype(float)  # rows repeated 1 to 3 times
    model = ForestRegressor(n_estimators=4, bootstrap=False, min_samples_leaf=6,
                            random_state=3).fit(x, y, sample_weight=weights)
    leaf_min, _ = fewest_distinct_rows(model, x)
    assert leaf_min >= 6


def test_native_default_rules_count_draws():
    """The native class counts drawn rows unless asked: its bytes at the
    default rules are unchanged, and scikit-learn's rules grow other trees
    only where the limits can tell rows from draws."""
    x, y = labelled(300, 10)
    args = (table(x), decision(y), 5, 2, True, False, False, 4, True)
    plain = RandomForest(*args, min_samples_leaf=5)
    assert RandomForest(*args, min_samples_leaf=5, growth_rules="trov").to_bytes() == \
        plain.to_bytes()
    assert RandomForest(*args, min_samples_leaf=5,
                        growth_rules="scikit-learn").to_bytes() != plain.to_bytes()
    # At the smallest limits a row's copies cannot split apart anyway: the
    # same trees by either rule.
    assert RandomForest(*args, growth_rules="scikit-learn").to_bytes() == \
        RandomForest(*args).to_bytes()


@pytest.mark.parametrize("classifier", [True, False])
def test_every_split_reaches_the_least_weighted_decrease(classifier):
    """Without bootstrap every tree holds every row once: each branch's
    decrease, recomputed from the training rows that reach it and its
    children, times its share of the rows, reaches the bound."""
    x, y = labelled(500, 13)
    target = y if classifier else x[:, 0] + np.random.default_rng(1).normal(size=500)
    bound = 0.004 if classifier else 0.01
    estimator = ForestClassifier if classifier else ForestRegressor
    model = estimator(n_estimators=3, bootstrap=False, max_features=2, min_impurity_decrease=bound,
                      random_state=2).fit(x, target)

    def impurity(rows):
        if classifier:
            share = np.bincount(target[rows], minlength=3) / len(rows)
            return 1.0 - (share ** 2).sum()
        return target[rows].var()

    path, offsets = model.decision_path(x)
    checked = 0
    for t in range(3):
        nodes = model.forest_.tree(t).to_pydict()
        reach = path[:, offsets[t]:offsets[t + 1]].tocsc()
        for k, test in enumerate(nodes["test"]):
            if test == "leaf":
                continue
            here = reach[:, k].nonzero()[0]
            left = reach[:, nodes["true_child"][k]].nonzero()[0]
            right = reach[:, nodes["false_child"][k]].nonzero()[0]
            decrease = len(here) / 500 * (impurity(here) - len(left) / len(here) * impurity(left)
                                          - len(right) / len(here) * impurity(right))
            assert decrease + 1e-12 >= bound
            checked += 1
    assert checked > 10
