"""Prediction, validation and the OOB and importance reports."""

import math

import numpy as np
import pyarrow as pa
import pytest

from trov import PanicException, RandomForest


def fit(df, y, trees=10, tries=None, save_forest=True, importance=False, oob=False, seed=1,
        classifier=True, **kw):
    return RandomForest(df, y, trees, tries, save_forest, importance, oob, seed, classifier, **kw)


def test_method_signatures():
    import inspect

    assert str(inspect.signature(RandomForest.predict)) == \
        "(self, /, x, seed, validate_input, threads=None)"
    assert str(inspect.signature(RandomForest.importance)) == "(self, /, normalised)"
    assert str(inspect.signature(RandomForest.from_bytes)) == "(bytes)"


def test_result_types(cls_model, reg_model, cls_data, reg_data):
    df, y = cls_data
    p = cls_model.predict(df, 0, True)
    assert p.type == pa.dictionary(pa.uint64(), pa.string())
    assert p.dictionary.to_pylist() == y.dictionary.to_pylist()
    assert p.null_count == 0
    votes = cls_model.predict_votes(df, True)
    assert isinstance(votes, pa.RecordBatch)
    assert votes.schema.names == y.dictionary.to_pylist()
    assert all(t == pa.uint64() for t in votes.schema.types)
    assert votes.schema.metadata == {b"table_name": b"predict_votes"}
    assert cls_model.oob_votes().schema.metadata == {b"table_name": b"oob_votes"}
    imp = cls_model.importance(False)
    assert imp.schema.names == ["column", "importance"]
    assert imp.schema.types == [pa.large_string(), pa.float64()]
    assert imp.column("column").to_pylist() == ["a", "b", "c"]
    rdf, _ = reg_data
    assert reg_model.predict(rdf, 0, True).type == pa.float64()
    assert reg_model.oob(0).type == pa.float64()


def test_votes_add_up_to_the_tree_count(cls_model, cls_data):
    df, _ = cls_data
    votes = cls_model.predict_votes(df, True)
    totals = np.sum([votes.column(i).to_numpy() for i in range(votes.num_columns)], axis=0)
    assert (totals == 30).all()


@pytest.mark.parametrize(
    "change, message",
    [
        (lambda df: df.select(["b", "a", "c"]), "Column names do not match"),
        (lambda df: df.set_column(1, "b", df.column("b").cast(pa.int32())), "Column types do not match"),
        (lambda df: df.set_column(0, "a", pa.array([None] + [1.0] * (len(df) - 1))),
         "NA values are not supported"),
        (lambda df: df.append_column("extra", pa.array([None] * len(df), pa.float64())),
         "NA values are not supported"),
        (lambda df: df.set_column(0, "a", pa.array(["x"] * len(df))), "Unsupported data type!"),
    ],
)
def test_validation_failures(cls_model, cls_data, change, message):
    df, _ = cls_data
    with pytest.raises(PanicException, match=f"^{message}$"):
        cls_model.predict(change(df), 0, True)
    with pytest.raises(PanicException, match=f"^{message}$"):
        cls_model.predict_votes(change(df), True)


def test_categorical_levels_must_match():
    n = 30
    cat = pa.array(["p", "q", "r"] * 10).dictionary_encode()
    df = pa.table({"cat": cat, "a": np.arange(n, dtype=np.float64)})
    y = pa.array(["u", "v"] * 15).dictionary_encode()
    m = fit(df, y)
    reordered = pa.DictionaryArray.from_arrays(
        pa.array([2, 1, 0] * 10, pa.int32()), pa.array(["r", "q", "p"]))
    with pytest.raises(PanicException, match="^Categorical features unique values do not match$"):
        m.predict(df.set_column(0, "cat", reordered), 0, True)
    # Types are checked before categories: a plain column where the model had
    # a categorical one reports the type.
    plain = pa.array(np.arange(n, dtype=np.uint32))
    with pytest.raises(PanicException, match="^Column types do not match$"):
        m.predict(df.set_column(0, "cat", plain), 0, True)
    # A dictionary of numbers is not a categorical column.
    numbers = pa.array(np.arange(n, dtype=np.uint32)).dictionary_encode()
    with pytest.raises(PanicException, match="^Unsupported data type!$"):
        m.predict(df.set_column(0, "cat", numbers), 0, True)
    # The reverse: a categorical column where the model had a numeric one.
    numeric = fit(df.set_column(0, "cat", pa.array(np.arange(n, dtype=np.float64))), y)
    with pytest.raises(PanicException, match="^Column types do not match$"):
        numeric.predict(df, 0, True)


def test_without_validation_columns_are_read_by_position(cls_model, cls_data):
    df, _ = cls_data
    renamed = df.rename_columns(["x", "y", "z"])
    assert cls_model.predict(renamed, 0, False).equals(cls_model.predict(df, 0, True))
    # A kind that does not fit a split fails inside the workers.
    wrong = df.set_column(2, "c", pa.array(np.arange(len(df), dtype=np.float64)))
    with pytest.raises(PanicException, match="^a scoped thread panicked$"):
        cls_model.predict(wrong, 0, False)


def test_a_missing_training_column_is_refused_by_validation(cls_model, cls_data):
    df, _ = cls_data
    short = df.select(["a"])
    message = "^The table has 1 columns but the model was trained on 3: column 'b' is missing$"
    for call in (lambda v: cls_model.predict(short, 0, v), lambda v: cls_model.predict_votes(short, v)):
        with pytest.raises(PanicException, match=message):
            call(True)
        # Unvalidated, a tree that needs the column fails in the workers.
        with pytest.raises(PanicException, match="^a scoped thread panicked$") as info:
            call(False)
        assert "index out of bounds" in str(info.value.__cause__)
    # Also when no tree of the forest uses the missing column.
    df2 = df.append_column("unused", pa.array(np.zeros(len(df))))
    y = pa.array(np.where(df["a"].to_numpy() > 0, "p", "q")).dictionary_encode()
    model = RandomForest(df2, y, 5, 1, True, False, False, 1, True)
    with pytest.raises(PanicException, match="column 'unused' is missing$"):
        model.predict(df, 0, True)


def test_extra_trailing_columns_are_ignored(cls_model, cls_data):
    df, _ = cls_data
    wider = df.append_column("extra", pa.array(["s"] * len(df)))
    assert cls_model.predict(wider, 5, True).equals(cls_model.predict(df, 5, True))


def test_threads_zero_only_after_validation(cls_model, cls_data):
    df, _ = cls_data
    with pytest.raises(PanicException, match="^Number of threads have to greater than 0$"):
        cls_model.predict(df, 0, True, threads=0)
    with pytest.raises(PanicException, match="^Column names do not match$"):
        cls_model.predict(df.select(["b", "a", "c"]), 0, True, threads=0)


def test_regression_votes_are_not_supported(reg_model, reg_data):
    df, _ = reg_data
    with pytest.raises(PanicException,
                       match="^internal error: entered unreachable code: Votes for regression are not supported$"):
        reg_model.predict_votes(df, True)
    with pytest.raises(PanicException, match="^Column names do not match$"):
        reg_model.predict_votes(df.select(["b", "a"]), True)
    with pytest.raises(PanicException,
                       match="^internal error: entered unreachable code: Votes for regression are not supported$"):
        reg_model.oob_votes()


def test_regression_predict_ignores_seed(reg_model, reg_data):
    df, _ = reg_data
    # One worker: regression sums are then added in one fixed order.
    assert reg_model.predict(df, 1, True, 1).equals(reg_model.predict(df, 99, True, 1))
    assert reg_model.oob(1).equals(reg_model.oob(2))


def test_classification_predict_same_for_every_thread_count(cls_model, cls_data):
    df, _ = cls_data
    ref = cls_model.predict(df, 3, True)
    for threads in (1, 2, 5, 64):
        assert cls_model.predict(df, 3, True, threads=threads).equals(ref)
    assert cls_model.oob(4).equals(cls_model.oob(4))


def test_ties_may_change_with_the_seed_other_rows_never():
    rng = np.random.default_rng(3)
    df = pa.table({"a": rng.normal(size=200), "b": rng.normal(size=200)})
    y = pa.array(np.where(rng.normal(size=200) > 0, "l", "r")).dictionary_encode()
    m = fit(df, y, trees=4)
    votes = m.predict_votes(df, True)
    tied = np.array(votes.column(0).to_pylist()) == np.array(votes.column(1).to_pylist())
    preds = [np.array(m.predict(df, s, True).indices.to_pylist()) for s in range(6)]
    for p in preds[1:]:
        assert (p[~tied] == preds[0][~tied]).all()
    if tied.any():
        assert any((p[tied] != preds[0][tied]).any() for p in preds[1:])


def test_unsaved_forest_predicts_nothing():
    rng = np.random.default_rng(4)
    df = pa.table({"a": rng.normal(size=50)})
    reg = fit(df, pa.array(rng.normal(size=50)), save_forest=False, classifier=False)
    assert all(math.isnan(v) for v in reg.predict(df, 0, True).to_pylist())
    y = pa.array(["a", "b", "c", "d", "e"] * 10).dictionary_encode()
    cls = fit(df, y, save_forest=False)
    votes = cls.predict_votes(df, True)
    assert all(sum(votes.column(i).to_pylist()) == 0 for i in range(5))
    classes = set(cls.predict(df, 11, True).to_pylist())
    assert len(classes) > 1  # drawn uniformly among the levels


def test_reports_need_what_training_computed(cls_data, reg_data):
    df, y = cls_data
    m = fit(df, y, importance=False, oob=False)
    with pytest.raises(PanicException, match="^OOB was not calculated for the forest$"):
        m.oob(0)
    with pytest.raises(PanicException, match="^OOB was not calculated for the forest$"):
        m.oob_votes()
    with pytest.raises(PanicException, match="^Importance was not calculated for the forest$"):
        m.importance(True)
    rdf, ry = reg_data
    r = fit(rdf, ry, classifier=False)
    with pytest.raises(PanicException,
                       match="^internal error: entered unreachable code: Votes for regression are not supported$"):
        r.oob_votes()


def test_few_trees_leave_rows_never_out_of_bag(reg_data, cls_data):
    df, y = reg_data
    m = fit(df, y, trees=1, oob=True, classifier=False)
    values = m.oob(0).to_pylist()
    assert any(math.isnan(v) for v in values) and not all(math.isnan(v) for v in values)
    cdf, cy = cls_data
    c = fit(cdf, cy, trees=1, oob=True)
    votes = c.oob_votes()
    assert votes.num_rows == len(cdf)
    zero = [i for i in range(votes.num_rows) if votes.column(0)[i].as_py() + votes.column(1)[i].as_py() == 0]
    assert zero
    draws = {tuple(c.oob(s).indices.to_pylist()[i] for i in zero) for s in range(8)}
    assert len(draws) > 1


def test_importance_normalised_can_be_missing(cls_data):
    df, y = cls_data
    m = fit(df, y, trees=2, importance=True)
    raw = m.importance(False).column("importance").to_pylist()
    normalised = m.importance(True).column("importance").to_pylist()
    assert all(not math.isnan(v) for v in raw if v is not None)
    assert all(math.isnan(v) for v in normalised)  # fewer than 3 values per feature


def test_importance_ranks_the_informative_feature(reg_model):
    values = reg_model.importance(False).column("importance").to_pylist()
    assert values[0] > values[1] > 0
