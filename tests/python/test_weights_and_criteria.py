"""Row weights, the entropy criterion, leaf numbers (`apply`) and warm
starts: each checked against an independent statement of its rule (rows
repeated or removed, the information gain of every candidate split
computed here, leaf means measured from the data)."""

import pickle
import re
import struct
import warnings

import numpy as np
import pyarrow as pa
import pytest

from trov import RandomForest

KINDS = [True, False]
KIND_IDS = ["classification", "regression"]


def mixed(classifier, n=400, seed=7):
    """Numeric, integer, boolean, narrow categorical (level subsets) and wide
    categorical (code thresholds) columns, and a decision that uses them."""
    rng = np.random.default_rng(seed)
    a = rng.normal(size=n)
    b = rng.integers(0, 12, n).astype(np.int64)
    c = rng.integers(0, 2, n).astype(bool)
    narrow = rng.integers(0, 4, n)
    wide = rng.integers(0, 20, n)
    df = pa.table({
        "a": a, "b": b, "c": c,
        "narrow": pa.DictionaryArray.from_arrays(
            pa.array(narrow.astype(np.int32)), pa.array([f"n{k}" for k in range(4)])),
        "wide": pa.DictionaryArray.from_arrays(
            pa.array(wide.astype(np.int32)), pa.array([f"w{k:02d}" for k in range(20)])),
    })
    signal = a + (b > 5) - c + (narrow == 2) + (wide % 3 == 0) + rng.normal(scale=0.5, size=n)
    if classifier:
        y = pa.array(np.where(signal > 0.8, "yes", np.where(signal > 0, "maybe", "no")))
        return df, y.dictionary_encode()
    return df, pa.array(signal)


def grow(df, y, classifier, trees=10, tries=None, importance=False, oob=False, **options):
    return RandomForest(df, y, trees, tries, True, importance, oob, 11, classifier, **options)


def same_trees(first, second, df):
    """The forests route every row to the same leaves and predict alike."""
    assert first.apply(df).equals(second.apply(df))
    assert first.predict(df, 0, True).equals(second.predict(df, 0, True))


# ---- row weights -------------------------------------------------------------


@pytest.mark.parametrize("classifier", KINDS, ids=KIND_IDS)
@pytest.mark.parametrize("bootstrap", [True, False], ids=["bootstrap", "no-bootstrap"])
def test_unit_weights_are_the_unweighted_forest(classifier, bootstrap):
    df, y = mixed(classifier)
    reports = {"importance": bootstrap, "oob": bootstrap}
    plain = grow(df, y, classifier, bootstrap=bootstrap, **reports)
    ones = grow(df, y, classifier, bootstrap=bootstrap, sample_weight=np.ones(df.num_rows),
                **reports)
    assert ones.to_bytes() == plain.to_bytes()


@pytest.mark.parametrize("classifier", KINDS, ids=KIND_IDS)
@pytest.mark.parametrize("options", [{}, {"bootstrap": False, "max_samples": 200},
                                     {"max_samples": 150}],
                         ids=["bootstrap", "without-replacement", "max_samples"])
def test_zero_weight_is_the_row_removed(classifier, options):
    df, y = mixed(classifier)
    weights = np.ones(df.num_rows)
    weights[::5] = 0.0
    keep = np.flatnonzero(weights > 0)
    weighted = grow(df, y, classifier, oob=True, sample_weight=weights, **options)
    removed = grow(df.take(keep), y.take(keep), classifier, oob=True, **options)
    same_trees(weighted, removed, df)
    # A row of weight 0 is never out of bag: it has no estimate.
    oob = weighted.oob(0)
    if classifier:
        votes = np.column_stack([c.to_numpy() for c in weighted.oob_votes().columns])
        assert (votes[weights == 0] == 0).all()
        assert np.array_equal(votes[keep], np.column_stack(
            [c.to_numpy() for c in removed.oob_votes().columns]))
    else:
        assert np.isnan(oob.to_numpy()[weights == 0]).all()
        assert np.array_equal(oob.to_numpy()[keep], removed.oob(0).to_numpy(), equal_nan=True)


@pytest.mark.parametrize("classifier", KINDS, ids=KIND_IDS)
@pytest.mark.parametrize("limits", [{}, {"min_samples_leaf": 4, "min_samples_split": 9}],
                         ids=["grown-out", "leaf-and-split-limits"])
def test_whole_weights_without_bootstrap_are_the_rows_repeated(classifier, limits):
    df, y = mixed(classifier, n=250)
    weights = np.random.default_rng(3).integers(0, 4, df.num_rows).astype(np.float64)
    repeat = np.repeat(np.arange(df.num_rows), weights.astype(int))
    every = {"tries": df.num_columns, "bootstrap": False, **limits}
    weighted = grow(df, y, classifier, sample_weight=weights, **every)
    repeated = grow(df.take(repeat), y.take(repeat), classifier, **every)
    same_trees(weighted, repeated, df)


def test_a_heavy_row_is_in_every_bag_and_a_light_one_rarely():
    df, y = mixed(True, n=300)
    weights = np.ones(df.num_rows)
    weights[0] = 300.0
    weights[1] = 1e-6
    model = grow(df, y, True, trees=40, oob=True, sample_weight=weights)
    votes = np.column_stack([c.to_numpy() for c in model.oob_votes().columns]).sum(axis=1)
    assert votes[0] == 0  # drawn by every tree: out of no bag
    assert votes[1] >= 38  # left out of nearly every bag
    # Unweighted rows are left out of about e^-1 of the bags (here fewer,
    # since the heavy row takes half the draws).
    assert 0.4 * 40 < np.mean(votes[2:]) < 0.75 * 40


@pytest.mark.parametrize("classifier", KINDS, ids=KIND_IDS)
def test_parts_of_other_weights_come_from_another_training_call(classifier):
    # (Weighted forests on any thread count and their parts: test_option_matrix.)
    df, y = mixed(classifier)
    weights = np.random.default_rng(5).uniform(0, 3, df.num_rows)
    options = {"importance": True, "oob": True}
    first = grow(df, y, classifier, trees=12, tree_range=(0, 5), sample_weight=weights, **options)
    other = grow(df, y, classifier, trees=12, tree_range=(5, 12), sample_weight=weights * 2,
                 **options)
    with pytest.raises(ValueError, match="comes from a different training call"):
        RandomForest.merge([first, other])


def fnv1a(data):
    """The 64-bit FNV-1a checksum that ends a partial forest's bytes."""
    h = 0xcbf29ce484222325
    for b in data:
        h = ((h ^ b) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return h


def test_part_bytes_whose_weights_overflow_are_refused():
    # A fit refuses weights adding up to 1e300 or more; part bytes claiming
    # them are refused as malformed, their checksum notwithstanding.
    df, y = mixed(True)
    part = grow(df, y, True, trees=4, tree_range=(0, 2), sample_weight=np.full(df.num_rows, 2.5))
    good = part.to_part_bytes()
    run = struct.pack("<d", 2.5) * df.num_rows
    assert good.count(run) == 1
    body = good[:-8].replace(run, struct.pack("<d", 1e299) * df.num_rows)
    with pytest.raises(ValueError, match="^Malformed model bytes: the partial forest's row "
                                         "weights add up to more than 1e300$"):
        RandomForest.from_part_bytes(body + struct.pack("<Q", fnv1a(body)))
    # The same surgery with weights in range loads.
    body = good[:-8].replace(run, struct.pack("<d", 1e290) * df.num_rows)
    RandomForest.from_part_bytes(body + struct.pack("<Q", fnv1a(body)))


@pytest.mark.parametrize("weights, message", [
    (np.array([1.0, -1.0] * 200), "^sample_weight holds a negative weight at row 1; weights "
                                  "must be finite numbers of at least 0$"),
    (np.array([1.0, np.nan] * 200), "^sample_weight holds NaN at row 1"),
    (np.array([np.inf, 1.0] * 200), "^sample_weight holds an infinite weight at row 0"),
    (np.zeros(400), "^sample_weight is 0 for every row"),
    # Sums of weights beyond 1e300 would overflow a tree's tallies and sums.
    (np.full(400, np.finfo(np.float64).max), "^sample_weight adds up to inf, more than the "
                                             "1e\\+300 a tree's sums can hold; divide every "
                                             "weight by a common factor$"),
    (np.full(400, 1e298), "^sample_weight adds up to 4e\\+300, more than the 1e\\+300"),
    (np.ones(399), "^sample_weight holds 399 weights for a table of 400 rows$"),
    (pa.array(["x"] * 400), "^sample_weight must be an array of numbers$"),
    (pa.array([1.0, None] * 200), "^sample_weight holds missing values$"),
])
def test_bad_weights_are_value_errors(weights, message):
    df, y = mixed(True)
    with pytest.raises(ValueError, match=message):
        grow(df, y, True, sample_weight=weights)


@pytest.mark.parametrize("classifier", [True, False])
@pytest.mark.parametrize("bootstrap", [True, False])
def test_weights_summing_to_the_most_a_tree_holds_still_grow_trees(classifier, bootstrap):
    # Just under the bound, scores and leaves stay finite and the trees split
    # as with the same weights scaled down.
    df, y = mixed(classifier)
    big = np.full(df.num_rows, 1e300 / df.num_rows / 2) * np.linspace(1, 1.5, df.num_rows)
    kw = dict(trees=3, bootstrap=bootstrap, importance=True, oob=True, max_samples=300)
    if not classifier and not bootstrap:
        # Trees that weigh their rows square the weighted sum of the
        # decisions: weights this large overflowed every score.
        with pytest.raises(ValueError, match="^sample_weight adds up to 6.25e\\+299 and the decision "
                                             "holds .*: their product, squared, overflows"):
            grow(df, y, classifier, sample_weight=big, **kw)
        big = big * 1e-150
    forest = grow(df, y, classifier, sample_weight=big, **kw)
    leaves = np.asarray(forest.apply(df).flatten()).reshape(df.num_rows, -1)
    assert all(len(set(leaves[:, t])) > 1 for t in range(3))
    smaller = grow(df, y, classifier, sample_weight=big * 2.0**-200, **kw)
    assert smaller.apply(df).equals(forest.apply(df))
    assert np.isfinite(forest.importance(False).column("importance").to_numpy()).all()
    if not classifier:
        assert np.isfinite(forest.predict(df, 1, True).to_numpy()).all()


def test_whole_weights_without_bootstrap_cost_what_the_table_costs():
    # Whole weights repeat their rows only while they add up to a few times
    # the table; beyond, every tree weighs its rows as it weighs fractional
    # ones, so a huge weight costs no time or memory of its own (four rows
    # of weight 2^24 took seconds and gigabytes as 2^26 row copies).
    df = pa.table({"x": [0.0, 1.0, 2.0, 3.0]})
    y = pa.array(["a", "b", "a", "b"]).dictionary_encode()
    for weight in (2.0**24, 2.0**32, 1e250):
        forest = grow(df, y, True, trees=2, bootstrap=False, sample_weight=np.full(4, weight))
        assert forest.predict(df, 0, True).to_pylist() == ["a", "b", "a", "b"]
    df, y = mixed(True)
    huge = np.ones(df.num_rows)
    huge[0] = 2.0**28
    assert grow(df, y, True, trees=2, bootstrap=False, sample_weight=huge).n_trees == 2
    # An Arrow array of integers is taken as well as float64 numpy.
    whole = pa.array(np.full(df.num_rows, 2, dtype=np.int64))
    assert grow(df, y, True, bootstrap=False, sample_weight=whole).n_trees == 10


@pytest.mark.parametrize("draws", [None, 6, 7, 40])
def test_out_of_bag_results_need_a_row_of_positive_weight_left_out(draws):
    # Rows of weight 0 are never drawn and never out of bag: without
    # bootstrap, drawing as many rows as have weight leaves none out.
    df, y = mixed(False)
    weights = np.zeros(df.num_rows)
    weights[:6] = 1.0
    for report in ({"oob": True}, {"importance": True}):
        with pytest.raises(ValueError, match="^out-of-bag results and permutation importance need "
                                             "rows that the trees leave out: bootstrap=False draws "
                                             "every row"):
            grow(df, y, False, bootstrap=False, max_samples=draws, sample_weight=weights,
                 **{"oob": False, "importance": False, **report})
    # One row fewer leaves one out.
    grow(df, y, False, bootstrap=False, max_samples=5, sample_weight=weights, oob=True)


# ---- fractional weights without bootstrap --------------------------------------
#
# Every row enters each tree once and counts by its weight: in the split
# criterion, in the leaf's value, and in every size rule (a node's size is
# the sum of its rows' weights).


def tree_nodes(model, tree=0):
    """Per node of a tree: its children (or None for a leaf) and its value."""
    t = model.tree(tree).to_pydict()
    values = t["class"] if "class" in t else t["value"]
    return {n: (None if test == "leaf" else (tc, fc), v)
            for n, test, tc, fc, v in zip(t["node"], t["test"], t["true_child"],
                                          t["false_child"], values)}


def node_rows(model, df):
    """Per node of the first tree, the rows that pass through it."""
    nodes = tree_nodes(model)
    leaves = model.apply(df).flatten().to_numpy().reshape(df.num_rows, -1)[:, 0]
    rows = {}

    def collect(n):
        children, _ = nodes[n]
        rows[n] = (np.flatnonzero(leaves == n) if children is None
                   else np.concatenate([collect(c) for c in children]))
        return rows[n]
    collect(0)
    return nodes, rows


def weighted_sse(y, w):
    if w.sum() == 0:
        return 0.0
    m = (w * y).sum() / w.sum()
    return (w * (y - m) ** 2).sum()


def weighted_gini(labels, w, classes):
    tally = np.array([w[labels == c].sum() for c in classes])
    return w.sum() - (tally ** 2).sum() / w.sum()


def weighted_entropy(labels, w, classes):
    tally = np.array([w[labels == c].sum() for c in classes])
    tally = tally[tally > 0]
    return -(tally * np.log(tally / w.sum())).sum()


def partitions(df):
    """Every split a stump may take: (column, rows sent one way)."""
    out = []
    for name in df.column_names:
        column = df[name].combine_chunks()
        if pa.types.is_dictionary(column.type):
            codes = column.indices.to_numpy()
            levels = len(column.dictionary)
            if levels <= 10:
                for mask in range(1, 2 ** levels - 1):
                    out.append((name, np.isin(codes, [k for k in range(levels) if mask >> k & 1])))
                continue
            values = codes.astype(np.float64)
        else:
            values = column.to_numpy(zero_copy_only=False).astype(np.float64)
        for t in np.unique(values)[:-1]:
            out.append((name, values <= t))
    return out


@pytest.mark.parametrize("criterion", ["squared_error", "gini", "entropy"])
def test_a_weighted_stump_takes_the_best_weighted_split(criterion):
    classifier = criterion != "squared_error"
    df, y = mixed(classifier, n=120, seed=4)
    w = np.random.default_rng(8).uniform(0.2, 3.0, df.num_rows)
    options = {"tries": df.num_columns, "bootstrap": False, "max_depth": 1}
    if criterion == "entropy":
        options["criterion"] = "entropy"
    stump = grow(df, y, classifier, trees=1, sample_weight=w, **options)
    target = y.indices.to_numpy() if classifier else y.to_numpy()
    classes = np.unique(target)
    loss = {"squared_error": lambda rows: weighted_sse(target[rows], w[rows]),
            "gini": lambda rows: weighted_gini(target[rows], w[rows], classes),
            "entropy": lambda rows: weighted_entropy(target[rows], w[rows], classes)}[criterion]
    best = min(loss(side) + loss(~side) for _, side in partitions(df))
    leaves = stump.apply(df).flatten().to_numpy()
    taken = loss(leaves == 1) + loss(leaves == 2)
    assert taken == pytest.approx(best, rel=1e-9)
    # The leaves: the weighted mean, or the class of the most weight.
    nodes = tree_nodes(stump)
    for leaf in (1, 2):
        rows = leaves == leaf
        if classifier:
            tally = [w[rows & (target == c)].sum() for c in range(len(y.dictionary))]
            assert nodes[leaf][1] == np.argmax(tally)
        else:
            assert nodes[leaf][1] == pytest.approx(np.average(target[rows], weights=w[rows]),
                                                   rel=1e-12)


@pytest.mark.parametrize("classifier", KINDS, ids=KIND_IDS)
@pytest.mark.parametrize("limits", [{}, {"min_samples_leaf": 3, "min_samples_split": 8},
                                    {"max_depth": 4, "min_samples_leaf": 2}],
                         ids=["grown-out", "leaf-and-split-limits", "depth-and-leaf"])
def test_weighted_trees_keep_every_size_rule_by_weight(classifier, limits):
    df, y = mixed(classifier, n=300)
    w = np.random.default_rng(9).uniform(0.3, 2.5, df.num_rows)
    model = grow(df, y, classifier, trees=3, tries=2, bootstrap=False, sample_weight=w, **limits)
    target = y.indices.to_numpy() if classifier else y.to_numpy()
    nodes, rows = node_rows(model, df)
    least_leaf = limits.get("min_samples_leaf", 1)
    least_split = max(limits.get("min_samples_split", 2), 2 * least_leaf,
                      2 if classifier else 5)
    depth = {0: 0}
    for n in sorted(nodes):
        children, value = nodes[n]
        weight = w[rows[n]].sum()
        if children is None:
            assert weight >= least_leaf - 1e-9
            if classifier:
                tally = [w[rows[n]][target[rows[n]] == c].sum() for c in range(len(y.dictionary))]
                assert tally[int(value)] == max(tally)
            else:
                assert value == pytest.approx(np.average(target[rows[n]], weights=w[rows[n]]),
                                              rel=1e-9)
        else:
            assert weight >= least_split - 1e-9
            for c in children:
                depth[c] = depth[n] + 1
    assert max(depth.values()) <= limits.get("max_depth", 99)


def with_holes(df, seed=1):
    """`df` with about a fifth of every column's values missing."""
    rng = np.random.default_rng(seed)
    out = {}
    for name in df.column_names:
        column = df[name].combine_chunks()
        mask = rng.random(df.num_rows) < 0.2
        if pa.types.is_dictionary(column.type):
            codes = pa.array(column.indices.to_numpy(), mask=mask)
            out[name] = pa.DictionaryArray.from_arrays(codes, column.dictionary)
        else:
            out[name] = pa.array(column.to_numpy(zero_copy_only=False), mask=mask)
    return pa.table(out)


@pytest.mark.parametrize("holes", [False, True], ids=["complete", "missing-values"])
def test_fractional_weights_scaled_to_whole_ones_grow_the_same_trees(holes):
    # Halves against the rows repeated twice as often: every Gini score and
    # size comparison is the same number halved, exactly. (Halves of at
    # least 2: a single row then weighs enough to be split, as its copies are.)
    df, y = mixed(True, n=250)
    options = {"tries": df.num_columns, "bootstrap": False}
    if holes:
        df = with_holes(df)
        options["missing"] = "learn"
    halves = np.random.default_rng(6).integers(2, 5, df.num_rows) + 0.5
    weighted = grow(df, y, True, sample_weight=halves, **options)
    repeated = grow(df, y, True, sample_weight=halves * 2, **options)
    assert weighted.to_bytes() == repeated.to_bytes()
    assert weighted.predict(df, 0, True).equals(repeated.predict(df, 0, True))


@pytest.mark.parametrize("classifier", KINDS, ids=KIND_IDS)
def test_fractional_weights_of_zero_remove_their_rows(classifier):
    # (On any thread count and merged: test_option_matrix.)
    df, y = mixed(classifier)
    weights = np.random.default_rng(5).uniform(0, 3, df.num_rows)
    weights[:10] = 0.0
    options = {"importance": True, "oob": True, "bootstrap": False, "max_samples": 250,
               "min_samples_leaf": 2}
    one = grow(df, y, classifier, trees=12, sample_weight=weights, **options)
    keep = np.flatnonzero(weights > 0)
    removed = grow(df.take(keep), y.take(keep), classifier, trees=12, sample_weight=weights[keep],
                   **options)
    same_trees(one, removed, df)


def test_damaged_part_weights_are_refused():
    df, y = mixed(True, n=50)
    part = grow(df, y, True, trees=4, tree_range=(0, 2), sample_weight=np.ones(50) * 2)
    raw = bytearray(part.to_part_bytes())
    # The first weight: after "how" (3 = with replacement, by weights) and the count 50.
    at = raw.index(bytes([3, 50])) + 2
    raw[at:at + 8] = np.array([-1.0]).tobytes()
    body = bytes(raw[:-8])
    # The 64-bit FNV-1a checksum that ends a part, made anew for the damage.
    h = 0xCBF29CE484222325
    for b in body:
        h = ((h ^ b) * 0x100000001B3) % 2**64
    with pytest.raises(ValueError, match="negative or not finite"):
        RandomForest.from_part_bytes(body + h.to_bytes(8, "little"))


@pytest.mark.parametrize("classifier", KINDS, ids=KIND_IDS)
def test_weighted_trees_explain_themselves_with_covers_that_count_rows(classifier):
    df, y = mixed(classifier, n=200)
    weights = np.random.default_rng(4).uniform(0.5, 2.0, df.num_rows)
    weights[:5] = 0.0
    model = grow(df, y, classifier, trees=4, bootstrap=False, sample_weight=weights,
                 covers=True)
    # Covers count the rows a node holds, not their weights.
    for t in range(4):
        assert model.tree(t)["cover"][0].as_py() == df.num_rows - 5
    phi = model.contributions(df).flatten().to_numpy()
    outputs = len(y.dictionary) if classifier else 1
    phi = phi.reshape(df.num_rows, df.num_columns + 1, outputs)
    if classifier:
        votes = np.column_stack([c.to_numpy() for c in model.predict_votes(df, True).columns])
        want = votes / 4
    else:
        want = model.predict(df, 0, True).to_numpy()[:, None]
    np.testing.assert_allclose(phi.sum(axis=1), want, rtol=1e-9, atol=1e-12)


# ---- the entropy criterion ---------------------------------------------------


def gains(x, labels, score):
    """The score of every threshold between distinct values of `x`."""
    order = np.argsort(x, kind="stable")
    xs, ls = x[order], labels[order]
    out = []
    for i in range(1, len(xs)):
        if xs[i] != xs[i - 1]:
            out.append(score(ls[:i], ls[i:]))
    return out


def entropy_gain(left, right):
    def h(part):
        _, counts = np.unique(part, return_counts=True)
        p = counts / len(part)
        return -(p * np.log(p)).sum()
    n = len(left) + len(right)
    return -(len(left) * h(left) + len(right) * h(right)) / n


def gini_gain(left, right):
    def g(part):
        _, counts = np.unique(part, return_counts=True)
        p = counts / len(part)
        return 1 - (p ** 2).sum()
    n = len(left) + len(right)
    return -(len(left) * g(left) + len(right) * g(right)) / n


@pytest.mark.parametrize("criterion, score", [("entropy", entropy_gain), ("gini", gini_gain)])
def test_a_stump_takes_the_best_split_by_its_criterion(criterion, score):
    rng = np.random.default_rng(2)
    n = 300
    x1 = rng.normal(size=n)
    x2 = rng.normal(size=n)
    labels = np.where(x1 > 0.3, rng.choice(3, n, p=[0.7, 0.2, 0.1]),
                      rng.choice(3, n, p=[0.1, 0.45, 0.45]))
    labels = np.where(x2 > 1.2, 0, labels)
    df = pa.table({"x1": x1, "x2": x2})
    y = pa.array([f"c{k}" for k in labels]).dictionary_encode()
    options = {"tries": 2, "bootstrap": False, "max_depth": 1}
    extra = {} if criterion == "gini" else {"criterion": criterion}
    stump = grow(df, y, True, trees=1, **options, **extra)
    leaves = stump.apply(df).flatten().to_numpy()
    taken = score(labels[leaves == 1], labels[leaves == 2])
    best = max(max(gains(x1, labels, score)), max(gains(x2, labels, score)))
    assert taken == pytest.approx(best, rel=1e-12, abs=1e-12)


def test_entropy_and_gini_grow_different_forests_and_entropy_is_reproducible():
    df, y = mixed(True)
    gini = grow(df, y, True, importance=True, oob=True)
    entropy = grow(df, y, True, importance=True, oob=True, criterion="entropy", threads=1)
    assert entropy.to_bytes() != gini.to_bytes()
    assert grow(df, y, True, criterion="gini").to_bytes() == grow(df, y, True).to_bytes()
    assert grow(df, y, True, importance=True, oob=True, criterion="log_loss",
                threads=3).to_bytes() == entropy.to_bytes()
    parts = [grow(df, y, True, importance=True, oob=True, criterion="entropy", tree_range=r)
             for r in ((0, 4), (4, 10))]
    assert RandomForest.merge(parts).to_bytes() == entropy.to_bytes()
    with pytest.raises(ValueError, match="different training call"):
        RandomForest.merge([parts[0], grow(df, y, True, importance=True, oob=True,
                                           tree_range=(4, 10))])


def test_criterion_errors():
    df, y = mixed(False)
    with pytest.raises(ValueError, match="^criterion 'entropy' scores class counts: a regression "
                                         "forest splits by squared error$"):
        grow(df, y, False, criterion="entropy")
    with pytest.raises(ValueError, match="expected 'gini', 'entropy' or 'log_loss', got 'mse'"):
        grow(df, y, False, criterion="mse")
    with pytest.raises(TypeError, match="argument 'criterion': expected a str"):
        grow(df, y, False, criterion=1)


@pytest.mark.parametrize("option, value", [
    ("criterion", "entropy\x00junk"), ("criterion", "gini\x00"), ("criterion", "log_loss\x00"),
    ("missing", "learn\x00junk"), ("missing", "learn\x00")])
def test_option_strings_are_compared_whole(option, value):
    # A C string comparison would stop at the NUL and take the value.
    df, y = mixed(True)
    with pytest.raises(ValueError, match=f"^argument '{option}': expected .*, got "
                                         f"{re.escape(repr(value))}$"):
        grow(df, y, True, **{option: value})
    with pytest.raises(TypeError, match="unexpected keyword argument 'covers\x00x'"):
        grow(df, y, True, **{"covers\x00x": True})


# ---- leaf numbers -------------------------------------------------------------


def test_apply_numbers_leaves_in_pre_order_and_a_leaf_holds_its_rows_mean():
    df, y = mixed(False, n=200)
    # One tree on every row once: a leaf's value is the mean of its rows.
    model = grow(df, y, False, trees=1, tries=df.num_columns, bootstrap=False,
                 min_samples_leaf=6)
    leaves = model.apply(df).flatten().to_numpy()
    assert model.apply(df).type.list_size == 1
    assert model.apply(df).type.value_type == pa.uint64()
    predicted = model.predict(df, 0, True).to_numpy()
    target = y.to_numpy()
    for leaf in np.unique(leaves):
        rows = leaves == leaf
        assert rows.sum() >= 6
        assert np.allclose(predicted[rows], target[rows].mean(), rtol=1e-12)
    stump = grow(df, y, False, trees=3, max_depth=1)
    assert set(np.unique(stump.apply(df).flatten().to_numpy())) == {1, 2}
    # The same numbers from a float64 matrix of the training columns.
    numeric = pa.table({"a": df["a"], "b": df["b"].cast(pa.float64())})
    num_model = grow(numeric, y, False, trees=4)
    matrix = np.column_stack([numeric["a"].to_numpy(), numeric["b"].to_numpy()])
    assert num_model.apply(matrix, threads=2).equals(num_model.apply(numeric))


def test_apply_needs_kept_trees():
    df, y = mixed(True, n=50)
    counted = RandomForest(df, y, 3, None, False, False, False, 0, True)
    with pytest.raises(ValueError, match="apply needs the trees"):
        counted.apply(df)


# ---- estimators ---------------------------------------------------------------


sklearn = pytest.importorskip("sklearn")
from sklearn.datasets import load_breast_cancer, load_diabetes  # noqa: E402
from sklearn.metrics import balanced_accuracy_score  # noqa: E402

from trov.sklearn import ForestClassifier, ForestRegressor  # noqa: E402


@pytest.mark.parametrize("estimator, data", [
    (ForestClassifier, load_breast_cancer), (ForestRegressor, load_diabetes)])
def test_warm_start_grows_the_forest_one_fit_grows(estimator, data):
    X, y = data(return_X_y=True)
    weights = np.random.default_rng(1).uniform(0.5, 2, len(y))
    warm = estimator(n_estimators=15, random_state=4, oob_score=True, warm_start=True)
    warm.fit(X, y, sample_weight=weights)
    warm.set_params(n_estimators=40).fit(X, y, sample_weight=weights)
    cold = estimator(n_estimators=40, random_state=4, oob_score=True)
    cold.fit(X, y, sample_weight=weights)
    assert warm.forest_.to_bytes() == cold.forest_.to_bytes()
    assert warm.oob_score_ == cold.oob_score_
    assert np.array_equal(warm.feature_importances_, cold.feature_importances_)
    with pytest.warns(UserWarning, match="without increasing n_estimators"):
        warm.fit(X, y, sample_weight=weights)
    assert warm.forest_.n_trees == 40
    with pytest.raises(ValueError, match="must be larger or equal to len\\(estimators_\\)=40"):
        warm.set_params(n_estimators=10).fit(X, y)
    # Without warm_start a fit starts over.
    cold.set_params(n_estimators=5).fit(X, y)
    assert cold.forest_.n_trees == 5


def test_warm_start_refuses_other_data_and_keeps_the_fitted_forest():
    X, y = load_breast_cancer(return_X_y=True)
    model = ForestClassifier(n_estimators=5, random_state=0, warm_start=True).fit(X, y)
    with pytest.raises(ValueError, match="warm_start adds trees"):
        model.set_params(n_estimators=8).fit(X[:100], y[:100])
    with pytest.raises(ValueError, match="needs the same classes as the first fit"):
        model.fit(X, np.where(y == 1, "yes", "no"))
    assert list(model.classes_) == [0, 1] and model.forest_.n_trees == 5


def test_a_warm_start_on_other_rows_or_parameters_is_refused_and_the_model_stays_usable():
    pd = pytest.importorskip("pandas")
    rng = np.random.default_rng(0)
    n = 200
    X = pd.DataFrame({"s": rng.choice(["u", "v", "w"], n), "x": rng.normal(size=n)})
    y = np.where((X["s"] == "w") ^ (X["x"] > 0), "a", "b")
    model = ForestClassifier(n_estimators=5, random_state=0, warm_start=True).fit(X, y)
    before = model.predict_proba(X)
    refused = "^warm_start adds trees to the fitted forest, which needs the same data and parameters"
    without_w = (X["s"] != "w").to_numpy()
    changes = [
        # A batch without the category 'w' (the same classes).
        lambda: model.set_params(n_estimators=8).fit(X[without_w], y[without_w]),
        # The same number of rows, other values.
        lambda: model.set_params(n_estimators=8).fit(X.assign(x=X["x"] + 1), y),
        # A parameter that shapes the trees.
        lambda: model.set_params(n_estimators=8, max_depth=3).fit(X, y),
        lambda: model.set_params(n_estimators=8, max_depth=None).fit(X, y, sample_weight=np.ones(n)),
    ]
    for change in changes:
        with pytest.raises(ValueError, match=refused):
            change()
        # Nothing of the fitted model changed: it predicts its own data.
        assert model.forest_.n_trees == 5
        np.testing.assert_array_equal(model.predict_proba(X), before)
        assert list(model.feature_names_in_) == ["s", "x"]
    # The same data and parameters add trees; so does a model that was pickled.
    model.set_params(n_estimators=8, max_depth=None)
    again = pickle.loads(pickle.dumps(model)).fit(X, y)
    model.fit(X, y)
    assert model.forest_.n_trees == 8 and again.forest_.to_bytes() == model.forest_.to_bytes()
    cold = ForestClassifier(n_estimators=8, random_state=0).fit(X, y)
    assert cold.forest_.to_bytes() == model.forest_.to_bytes()
    # Without warm_start, other data grows a new forest, as always.
    model.set_params(warm_start=False).fit(X[without_w], y[without_w])
    assert model.forest_.n_trees == 8 and model.predict(X[without_w]).shape == (without_w.sum(),)


@pytest.mark.parametrize("bootstrap", [True, False], ids=["bootstrap", "no-bootstrap"])
def test_class_weight_balanced_raises_balanced_accuracy_as_for_scikit_learn(bootstrap):
    from sklearn.ensemble import RandomForestClassifier
    from sklearn.model_selection import train_test_split

    rng = np.random.default_rng(0)
    n = 4000
    X = rng.normal(size=(n, 6))
    y = (X[:, 0] + 0.8 * X[:, 1] + rng.normal(scale=1.2, size=n) > 2.6).astype(int)
    assert 0.03 < y.mean() < 0.08
    X_train, X_test, y_train, y_test = train_test_split(X, y, random_state=0, stratify=y)
    scores = {}
    for name, make in (("trov", ForestClassifier), ("sklearn", RandomForestClassifier)):
        for weight in (None, "balanced"):
            # Leaves of a few rows let a class weight show in the votes.
            model = make(n_estimators=100, random_state=0, class_weight=weight,
                         min_samples_leaf=10, bootstrap=bootstrap).fit(X_train, y_train)
            scores[name, weight] = balanced_accuracy_score(y_test, model.predict(X_test))
    assert scores["sklearn", "balanced"] > scores["sklearn", None]
    assert scores["trov", "balanced"] > scores["trov", None] + 0.03, scores


def test_estimator_weights_and_class_weights_are_validated():
    X, y = load_breast_cancer(return_X_y=True)
    with pytest.raises(ValueError, match="Negative values in data passed to `sample_weight`"):
        ForestClassifier(n_estimators=3).fit(X, y, sample_weight=-np.ones(len(y)))
    with pytest.raises(ValueError, match="sample_weight.shape == \\(3,\\), expected \\(569,\\)"):
        ForestClassifier(n_estimators=3).fit(X, y, sample_weight=np.ones(3))
    with pytest.raises(ValueError, match="The 'class_weight' parameter of ForestClassifier"):
        ForestClassifier(class_weight="even").fit(X, y)
    # A class weight the data need not meet is still checked, and named.
    for bad in (-1.0, np.nan, np.inf, "2"):
        with pytest.raises(ValueError, match=f"^class_weight gives class 0 the weight "
                                             f"{re.escape(repr(bad))}; class weights must be "
                                             "finite numbers of at least 0$"):
            ForestClassifier(n_estimators=3, class_weight={0: bad, 1: 1.0}).fit(X, y)
    with pytest.raises(ValueError, match="The 'criterion' parameter of ForestRegressor"):
        ForestRegressor(criterion="gini").fit(X, y)
    # Without bootstrap, "balanced_subsample" is "balanced" (every row is in every tree).
    balanced = [ForestClassifier(n_estimators=3, bootstrap=False, importances=False,
                                 class_weight=rule, random_state=0).fit(X, y)
                for rule in ("balanced", "balanced_subsample")]
    assert balanced[0].forest_.to_bytes() == balanced[1].forest_.to_bytes()
    # A dict of class weights, and a number for every row.
    model = ForestClassifier(n_estimators=5, random_state=0, class_weight={0: 3, 1: 1})
    model.fit(X, y, sample_weight=2.0)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        same = ForestClassifier(n_estimators=5, random_state=0).fit(
            X, y, sample_weight=np.where(y == 0, 6.0, 2.0))
    assert model.forest_.to_bytes() == same.forest_.to_bytes()


@pytest.mark.parametrize("estimator, data", [
    (ForestClassifier, load_breast_cancer), (ForestRegressor, load_diabetes)])
def test_estimator_apply_matches_the_forest(estimator, data):
    X, y = data(return_X_y=True)
    model = estimator(n_estimators=7, random_state=0, criterion=(
        "entropy" if estimator is ForestClassifier else "squared_error")).fit(X, y)
    leaves = model.apply(X)
    assert leaves.shape == (len(y), 7) and leaves.dtype == np.intp
    assert np.array_equal(leaves, model.apply(X.tolist()))
