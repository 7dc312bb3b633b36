"""Missing feature values (nulls in any column, NaN in a float column),
learned at every split with missing="learn": a node's missing rows go to the
side that scores best, a split that met none sends them to the child that
received more rows, and prediction, out-of-bag results, importance,
contributions, saved bytes and merged parts all follow what was learned."""

import itertools

import numpy as np
import pyarrow as pa
import pytest

from trov import PanicException, RandomForest


def stump(table, y, classifier=False, **kwargs):
    """One tree of one split over every row, every column tried."""
    return RandomForest(table, y, 1, table.num_columns, True, False, False, 0, classifier,
                        max_depth=1, bootstrap=False, missing="learn", **kwargs)


def true_side(model, table):
    """Per row, whether tree 0 sends it to the root's true child (node 1)."""
    leaves = model.apply(table).flatten().to_numpy()
    assert set(leaves) <= {1, 2}
    return leaves == 1


def squared_error(y, left):
    return sum(((y[s] - y[s].mean()) ** 2).sum() for s in (left, ~left) if s.any())


def gini(y, left):
    total = 0.0
    for s in (left, ~left):
        _, counts = np.unique(y[s], return_counts=True)
        total += s.sum() - (counts ** 2).sum() / s.sum()
    return total


def ordered_candidates(values, missing, apart=True):
    """Every split an ordered column can have with its missing rows kept
    together: each cut between present values with the missing rows on
    either side, and the missing rows against the present ones."""
    present = ~missing
    cuts = np.unique(values[present])[:-1]
    for v in cuts:
        low = present & (values <= v)
        yield low | missing
        yield low
    if apart:
        yield missing


def subset_candidates(codes, missing):
    """Every split of a node's levels, missing one more level."""
    levels = [("level", c) for c in np.unique(codes[~missing])] + [("missing", None)]
    for k in range(1, len(levels)):
        for chosen in itertools.combinations(levels, k):
            side = np.zeros(len(codes), bool)
            for kind, c in chosen:
                side |= missing if kind == "missing" else (~missing & (codes == c))
            yield side


def best_partition(candidates, y, impurity):
    best, best_side = None, None
    for side in candidates:
        if side.all() or not side.any():
            continue
        s = impurity(y, side)
        if best is None or s < best - 1e-9:
            best, best_side = s, side
    return best_side


def same_partition(got, expected):
    return np.array_equal(got, expected) or np.array_equal(got, ~expected)


def missing_like(column):
    """One missing value of `column`'s type (and dictionary)."""
    if pa.types.is_dictionary(column.type):
        return pa.DictionaryArray.from_arrays(pa.nulls(1, column.type.index_type),
                                              column.dictionary)
    return pa.nulls(1, column.type)


def with_nulls(values, missing, type_=None):
    return pa.array(values, type=type_, mask=missing)


rng = np.random.default_rng(11)
N = 60
MISSING = rng.random(N) < 0.3
TARGET = rng.normal(size=N) + np.where(MISSING, 1.5, 0.0)
FLOATS = rng.normal(size=N)
CASES = {
    "float NaN": (pa.array(np.where(MISSING, np.nan, FLOATS)), FLOATS, "ordered"),
    "float null": (with_nulls(FLOATS, MISSING), FLOATS, "ordered"),
    "int64 null": (with_nulls(rng.integers(-20, 20, N), MISSING), None, "ordered"),
    "uint8 null": (with_nulls(rng.integers(0, 9, N).astype(np.uint8), MISSING), None, "ordered"),
    "bool null": (with_nulls(rng.random(N) < 0.5, MISSING), None, "bool"),
    "4 levels": (None, rng.integers(0, 4, N), "levels"),
    "30 levels": (None, rng.integers(0, 30, N), "wide levels"),
}


def column_of(name):
    given, values, kind = CASES[name]
    if kind in ("levels", "wide levels"):
        n_levels = 4 if kind == "levels" else 30
        names = pa.array([f"l{k:02d}" for k in range(n_levels)])
        return pa.DictionaryArray.from_arrays(pa.array(values, pa.int32(), mask=MISSING), names)
    return given


@pytest.mark.parametrize("name", list(CASES))
def test_learned_split_and_direction_match_a_brute_force_search(name):
    column = column_of(name)
    table = pa.table({"c": column})
    kind = CASES[name][2]
    if kind == "bool":
        values = np.array(column.fill_null(False).to_pylist(), dtype=float)
        candidates = ordered_candidates(values, MISSING, apart=False)
    elif kind == "levels":
        candidates = subset_candidates(np.asarray(column.indices.fill_null(0)), MISSING)
    elif kind == "wide levels":
        codes = np.asarray(column.indices.fill_null(0), dtype=float)
        candidates = ordered_candidates(codes, MISSING)
    else:
        values = np.asarray(pa.compute.fill_null(column, 0).to_numpy(zero_copy_only=False),
                            dtype=float)
        candidates = ordered_candidates(values, MISSING | np.isnan(values))
    expected = best_partition(list(candidates), TARGET, squared_error)
    model = stump(table, pa.array(TARGET))
    assert same_partition(true_side(model, table), expected)
    # The tree says where missing values go, and a missing row at prediction goes there.
    tree = model.tree(0).to_pydict()
    missing_leaf = tree["missing_child"][0]
    rows = true_side(model, table)
    assert (rows[MISSING] == (missing_leaf == 1)).all()
    lone = pa.table({"c": missing_like(column)})
    assert model.apply(lone).flatten().to_pylist() == [missing_leaf]


def test_classification_learns_directions_as_the_brute_force_search_does():
    labels = np.where(MISSING, "m", np.where(FLOATS > 0.3, "a", "b"))
    labels[::7] = "a"
    table = pa.table({"c": pa.array(np.where(MISSING, np.nan, FLOATS))})
    model = stump(table, pa.array(labels).dictionary_encode(), classifier=True)
    expected = best_partition(list(ordered_candidates(FLOATS, MISSING)), labels, gini)
    assert same_partition(true_side(model, table), expected)


def test_a_split_that_met_no_missing_rows_sends_them_to_the_larger_child():
    x = np.arange(40, dtype=float)
    y = np.where(x < 30, 0.0, 10.0) + x / 100
    for table in (pa.table({"x": x}), pa.table({"x": pa.array(x, pa.int32())})):
        model = stump(table, pa.array(y), covers=True)
        tree = model.tree(0).to_pydict()
        larger = max((1, 2), key=lambda k: tree["cover"][k])
        assert tree["missing_child"][0] == larger
        lone = pa.table({"x": pa.nulls(1, table.column(0).type)})
        assert model.apply(lone).flatten().to_pylist() == [larger]
        # NaN is missing too where a float column is.
        if pa.types.is_floating(table.column(0).type):
            nan = pa.table({"x": [np.nan]})
            assert model.apply(nan).flatten().to_pylist() == [larger]


def mixed_table(n, seed, fraction=0.25):
    r = np.random.default_rng(seed)
    gone = lambda: r.random(n) < fraction  # noqa: E731
    a = r.normal(size=n)
    b = r.integers(0, 100, n)
    c = r.random(n) < 0.5
    d = r.integers(0, 5, n)
    e = r.integers(0, 40, n)
    table = pa.table({
        "a": pa.array(np.where(gone(), np.nan, a)),
        "b": pa.array(b, mask=gone()),
        "c": pa.array(c, mask=gone()),
        "d": pa.DictionaryArray.from_arrays(pa.array(d, pa.int8(), mask=gone()),
                                            pa.array(list("vwxyz"))),
        "e": pa.DictionaryArray.from_arrays(pa.array(e, pa.int16(), mask=gone()),
                                            pa.array([f"k{k}" for k in range(40)])),
        "f": pa.array(a * 0.5, mask=gone()).cast(pa.float32()),
    })
    y = a + (b % 7) / 3 + c + (d == 2) + np.where(np.isnan(table["a"].to_numpy()), 2.0, 0.0)
    return table, y


def test_every_column_kind_trains_predicts_and_reloads_the_same_on_any_thread_count():
    table, y = mixed_table(800, 1)
    labels = pa.array(np.where(y > np.median(y), "hi", "lo")).dictionary_encode()
    for decision, classifier in ((pa.array(y), False), (labels, True)):
        forests = [RandomForest(table, decision, 20, None, True, True, True, 5, classifier,
                                threads=t, missing="learn", covers=True) for t in (1, 2, 3)]
        saved = forests[0].to_bytes()
        assert all(f.to_bytes() == saved for f in forests)
        again = RandomForest.from_bytes(saved)
        assert again.learns_missing and again.to_bytes() == saved
        assert again.predict(table, 0, True).equals(forests[0].predict(table, 0, True))
        assert again.apply(table).equals(forests[1].apply(table, threads=1))
        assert forests[2].importance(False).equals(forests[0].importance(False))
        np.testing.assert_array_equal(np.asarray(forests[2].oob(0).to_pylist(), dtype=object),
                                      np.asarray(forests[0].oob(0).to_pylist(), dtype=object))
        contributions = again.contributions(table.slice(0, 40))
        assert contributions.equals(forests[1].contributions(table.slice(0, 40), threads=2))


def test_contributions_add_up_to_predictions_with_missing_values():
    table, y = mixed_table(300, 2)
    model = RandomForest(table, pa.array(y), 10, None, True, False, False, 3, False,
                         missing="learn", covers=True)
    width = table.num_columns + 1
    values = model.contributions(table).flatten().to_numpy().reshape(-1, width)
    np.testing.assert_allclose(values.sum(axis=1), model.predict(table, 0, True).to_numpy(),
                               rtol=1e-9, atol=1e-9)


def test_all_missing_columns_and_nodes_of_missing_rows_only():
    n = 200
    r = np.random.default_rng(3)
    x = r.normal(size=n)
    table = pa.table({"all_gone": pa.nulls(n, pa.float64()),
                      "nan": pa.array(np.full(n, np.nan)),
                      "x": pa.array(np.where(x > 1.0, np.nan, x))})
    y = pa.array(np.where(x > 1.0, 5.0, x))
    model = RandomForest(table, y, 10, 3, True, False, False, 1, False, missing="learn",
                         covers=True)
    used = model.impurity_importance().to_pydict()["importance"]
    assert used[0] == 0.0 and used[1] == 0.0 and used[2] > 0.0
    # Nodes whose rows all miss "x" stay leaves: nothing tells them apart.
    predicted = model.predict(table, 0, True).to_numpy()
    assert np.allclose(predicted[x > 1.0], 5.0)


@pytest.mark.parametrize("kind", [pa.float64(), pa.int64(), pa.uint8()])
def test_one_present_row_splits_apart_from_the_missing_ones(kind):
    # A node of one present row and many missing ones: "missing against
    # present" is its only split, on a ranked column as on any other.
    values = pa.array([3] + [None] * 7, type=kind)
    table = pa.table({"x": values})
    y = pa.array([10.0] + [0.0, 1.0] * 3 + [0.0])
    sides = true_side(stump(table, y), table)
    assert sides.tolist() == [False] + [True] * 7
    labels = pa.array(["a"] + ["b"] * 7).dictionary_encode()
    sides = true_side(stump(table, labels, classifier=True), table)
    assert sides.tolist() == [False] + [True] * 7


@pytest.mark.parametrize("kind, largest", [(pa.int64(), 2**63 - 1), (pa.uint64(), 2**64 - 1)])
def test_the_largest_64_bit_integers_are_values_at_both_ends(kind, largest):
    # A missing value's key is the largest 64-bit key, which these values
    # share: a forest learning missing values refuses them in training, and
    # reads them as the values they are when predicting.
    values = pa.array(list(range(10)) + [None] * 6, type=kind)
    y = pa.array([0.0] * 5 + [10.0] * 5 + [0.0] * 6)
    model = stump(pa.table({"x": values}), y)
    queries = pa.table({"x": pa.array([9, largest, None, 0], type=kind)})
    # The large values go with 9, the missing one with the small ones.
    assert true_side(model, queries).tolist() == [True, True, False, False]
    assert model.predict(queries, 0, True).to_pylist() == [10.0, 10.0, 0.0, 0.0]
    with_largest = pa.array([largest] + list(range(9)) + [None] * 6, type=kind)
    name = "int64" if kind == pa.int64() else "uint64"
    with pytest.raises(ValueError, match=f"^column 'x' holds {largest}, the largest {name}, at row "
                                         "0: a forest that learns missing values keeps that value "
                                         "for a missing one"):
        stump(pa.table({"x": with_largest}), y)
    # Without learning missing values there is no such key: it trains.
    RandomForest(pa.table({"x": with_largest.fill_null(0)}), y, 1, 1, True, False, False, 0, False)


def test_missing_values_only_at_prediction():
    table, y = mixed_table(400, 4, fraction=0.0)
    assert all(c.null_count == 0 for c in table.columns)
    model = RandomForest(table, pa.array(y), 15, None, True, False, False, 2, False,
                         missing="learn")
    holes, _ = mixed_table(400, 4, fraction=0.3)
    predicted = model.predict(holes, 0, True).to_numpy()
    assert np.isfinite(predicted).all()
    # Without missing="learn" a forest refuses them, as it always has.
    plain = RandomForest(table, pa.array(y), 15, None, True, False, False, 2, False)
    with pytest.raises(PanicException, match="^NA values are not supported$"):
        plain.predict(holes, 0, True)


def test_missing_decisions_are_refused_naming_the_row():
    table = pa.table({"x": pa.array([1.0, np.nan, 3.0, 4.0])})
    with pytest.raises(ValueError, match="the decision is missing at row 2"):
        RandomForest(table, pa.array([1.0, 2.0, None, 4.0]).cast(pa.float64()), 2, None, True,
                     False, False, 0, False, missing="learn")
    with pytest.raises(ValueError, match="holds NaN at row 1"):
        RandomForest(table, pa.array([1.0, np.nan, 2.0, 4.0]), 2, None, True, False, False, 0,
                     False, missing="learn")
    with pytest.raises(ValueError, match="expected None or 'learn'"):
        RandomForest(table, pa.array([1.0, 2.0, 3.0, 4.0]), 2, None, True, False, False, 0,
                     False, missing="impute")


def test_damaged_directions_are_refused():
    table, y = mixed_table(100, 7)
    saved = RandomForest(table, pa.array(y), 3, None, True, False, False, 1, False,
                         missing="learn").to_bytes()
    marker = saved.index(b"TROVSECT")
    # The section's tree count, then a cut-short section.
    with pytest.raises(ValueError, match="Malformed model bytes"):
        RandomForest.from_bytes(saved[:marker] + b"TROVSECT\x03\x01\x07")
    with pytest.raises(ValueError):
        RandomForest.from_bytes(saved[:-1])
    with pytest.raises(ValueError, match="section appears twice"):
        RandomForest.from_bytes(saved + saved[marker + 8:])
