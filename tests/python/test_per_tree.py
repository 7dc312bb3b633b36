"""Per-tree predictions: every tree's own value or class for every row,
checked against the forest's predictions and votes (a regression row's
values added in tree order give `predict`'s mean; a classification row's
codes counted give `predict_votes`)."""

import numpy as np
import pyarrow as pa
import pytest

from trov import RandomForest

from conftest import make_classification, make_regression


def per_tree(model, x, **kwargs):
    out = model.predict_trees(x, **kwargs)
    return out.flatten().to_numpy().reshape(len(out), out.type.list_size)


def test_regression_trees_add_up_to_the_forest_mean():
    df, y = make_regression(500, seed=3)
    model = RandomForest(df, y, 23, None, True, False, False, 4, False, max_depth=6)
    values = per_tree(model, df)
    assert values.shape == (500, 23) and values.dtype == np.float64
    total = np.zeros(500)
    for t in range(23):  # in tree order, as the forest adds them
        total += values[:, t]
    assert np.array_equal(total / 23, model.predict(df, 0, True).to_numpy())
    for threads in (1, 3):
        assert model.predict_trees(df, threads=threads).equals(model.predict_trees(df))
    matrix = np.column_stack([df["a"].to_numpy(), df["b"].to_numpy()])
    assert model.predict_trees(matrix).equals(model.predict_trees(df))


def test_classification_trees_count_up_to_the_votes():
    df, y = make_classification(400, seed=5)
    model = RandomForest(df, y, 31, None, True, False, False, 4, True)
    codes = per_tree(model, df)
    assert codes.shape == (400, 31) and codes.dtype == np.uint64
    votes = model.predict_votes(df, True)
    for k, column in enumerate(votes.columns):
        assert np.array_equal((codes == k).sum(axis=1), column.to_numpy())
    assert model.predict_trees(df, threads=2).equals(model.predict_trees(df, threads=1))


def test_per_tree_predictions_need_the_trees_and_a_fitting_table():
    df, y = make_regression(50)
    counted = RandomForest(df, y, 3, None, False, False, False, 0, False)
    with pytest.raises(ValueError, match="predict_trees needs the trees"):
        counted.predict_trees(df)
    model = RandomForest(df, y, 3, None, True, False, False, 0, False)
    with pytest.raises(BaseException, match="Column names do not match"):
        model.predict_trees(pa.table({"b": df["b"], "a": df["a"]}))


def test_trees_that_are_one_leaf_report_that_leaf():
    # Rows that no feature tells apart grow trees of one leaf, which the
    # batch walk starts from a stub branch.
    flat = pa.table({"a": np.ones(10), "b": np.zeros(10)})
    model = RandomForest(
        flat,
        pa.array(np.arange(10.0)),
        4,
        None,
        True,
        False,
        False,
        0,
        False,
        keep_leaf_values=True,
    )
    df, _ = make_regression(3000, seed=1)
    for rows in (df, df.slice(0, 3)):  # blocks of rows, and a few rows walking many trees
        leaf_values = per_tree(model, rows)
        assert np.array_equal(leaf_values, np.broadcast_to(leaf_values[0], (len(rows), 4)))
        assert np.array_equal(model.apply(rows).flatten().to_numpy(), np.zeros(4 * len(rows)))
        quantiles = model.predict_quantiles(rows, [0.0, 1.0]).flatten().to_numpy()
        assert np.array_equal(quantiles[0::2], np.zeros(len(rows)))
        assert np.array_equal(quantiles[1::2], np.full(len(rows), 9.0))
