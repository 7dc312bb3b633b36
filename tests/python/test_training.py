"""Training entry: argument binding and conversion, check order, defaults."""

import inspect
import math

import numpy as np
import pyarrow as pa
import pytest

from trov import PanicException, RandomForest

from conftest import make_classification


def fit(df, y, trees=10, tries=None, save_forest=True, importance=False, oob=False, seed=1,
        classifier=True, **kw):
    return RandomForest(df, y, trees, tries, save_forest, importance, oob, seed, classifier, **kw)


def fit1(df, y, **kw):
    """One worker: trees in index order, so saved bytes compare exactly."""
    return fit(df, y, threads=1, **kw)


def test_constructor_signature():
    sig = inspect.signature(RandomForest)
    # The specified parameters, then the keyword-only extensions.
    assert str(sig) == ("(df, y, trees, tries, save_forest, importance, oob, seed, classifier, "
                        "threads=None, *, progress=None, tree_range=None, max_depth=None, "
                        "min_samples_split=2, min_samples_leaf=1, max_samples=None, "
                        "bootstrap=True, criterion='gini', sample_weight=None, "
                        "keep_leaf_values=False, covers=False, missing=None, "
                        "leaf_class_shares=False, growth_rules='trov', "
                        "min_impurity_decrease=0.0, max_leaf_nodes=None, splitter='best', "
                            "monotonic_cst=None)")


def test_default_tries_and_thread_count(cls_data):
    df, y = cls_data
    m = RandomForest(df, y, 100, None, True, False, False, 42, True)
    assert m.predict(df, 0, True).type == pa.dictionary(pa.uint64(), pa.string())
    # Three columns: round(sqrt(3)) = 2 tries; no thread count, the same forest as one thread.
    explicit = RandomForest(df, y, 100, 2, True, False, False, 42, True, threads=1)
    assert m.to_bytes() == explicit.to_bytes()
    assert m.to_bytes() != RandomForest(df, y, 100, 1, True, False, False, 42, True).to_bytes()


def test_missing_tries_is_a_binding_error(cls_data):
    df, y = cls_data
    with pytest.raises(TypeError, match=r"RandomForest.__new__\(\) missing 1 required positional "
                                        r"argument: 'tries'"):
        RandomForest(df, y, 100, save_forest=True, importance=False, oob=False, seed=1,
                     classifier=True)


@pytest.mark.parametrize(
    "kwargs, exc, message",
    [
        ({"save_forest": 1}, TypeError,
         "argument 'save_forest': 'int' object cannot be converted to 'PyBool'"),
        ({"seed": -1}, OverflowError, None),
        ({"trees": 3.0}, TypeError, "argument 'trees': "),
        ({"trees": 2**64}, OverflowError, None),
        ({"threads": "2"}, TypeError, "argument 'threads': "),
        ({"classifier": None}, TypeError, "argument 'classifier': "),
    ],
)
def test_conversion_errors(cls_data, kwargs, exc, message):
    df, y = cls_data
    with pytest.raises(exc) as info:
        fit(df, y, **kwargs)
    if message is not None:
        assert str(info.value).startswith(message)
    if exc is OverflowError:
        assert not str(info.value).startswith("argument")


def test_flags_and_integers_accept_numpy_and_index(cls_data):
    df, y = cls_data

    class Three:
        def __index__(self):
            return 3

    m = fit(df, y, trees=Three(), save_forest=np.bool_(True), seed=2**64 - 1)
    assert m.predict(df, 0, True).to_pylist()  # trained and kept


def test_binding_errors():
    with pytest.raises(TypeError, match=r"takes from 9 to 10 positional arguments but 11 were given"):
        RandomForest(*range(11))
    with pytest.raises(TypeError, match=r"got an unexpected keyword argument 'nope'"):
        RandomForest(1, 2, 3, 4, 5, 6, 7, 8, 9, nope=1)
    with pytest.raises(TypeError, match=r"got multiple values for argument 'df'"):
        RandomForest(1, 2, 3, 4, 5, 6, 7, 8, 9, df=1)


def test_panic_is_not_an_exception(cls_data):
    df, y = cls_data
    with pytest.raises(PanicException, match="^Trees parameter must be greater than 0$"):
        try:
            fit(df, y, trees=0)
        except Exception:  # noqa: BLE001 - PanicException must pass through
            pytest.fail("except Exception caught a PanicException")


def table_with_nulls():
    return pa.table({"a": pa.array([1.0, None, 3.0]), "b": pa.array([1, 2, 3])})


@pytest.mark.parametrize(
    "make, message",
    [
        # trees = 0 wins over every other bad argument
        (lambda df, y: fit(df, y, trees=0, tries=0, threads=0), "Trees parameter must be greater than 0"),
        (lambda df, y: fit(df, y, tries=0), "Tries parameter must be greater than 0"),
        (lambda df, y: fit(df, y, tries=4), "Tries cannot be greater than ncol"),
        (lambda df, y: fit(df.slice(0, 0), y.slice(0, 0)), "Data frame cannot be empty"),
        (lambda df, y: fit(df, y.slice(0, 5)), "Decision length must be equal number of data frame rows"),
        (lambda df, y: fit(df, y, threads=0), "Number of threads have to greater than 0"),
        (lambda df, y: fit(df, y.cast(pa.dictionary(pa.int8(), pa.string())).dictionary_decode(),
                           classifier=True),
         "internal error: entered unreachable code: Decision is not categorical"),
        (lambda df, y: fit(df, y, trees=0, classifier=False),
         "internal error: entered unreachable code: Decision is not numeric"),
        (lambda df, y: fit(df, pa.array(np.arange(len(df), dtype=np.float64)), trees=0,
                           classifier=True),
         "internal error: entered unreachable code: Decision is not categorical"),
    ],
)
def test_training_checks_in_order(cls_data, make, message):
    df, y = cls_data
    with pytest.raises(PanicException, match=f"^{message}$"):
        make(df, y)


def test_tries_equal_to_ncol_is_accepted(cls_data):
    df, y = cls_data
    model = fit(df, y, tries=3)
    assert len(model.predict(df, 0, True)) == df.num_rows


@pytest.mark.parametrize("ncol, tries", [(10, 3), (7, 3), (6, 2), (2, 1), (1, 1)])
def test_default_tries(ncol, tries):
    rng = np.random.default_rng(ncol)
    n = 60
    df = pa.table({f"c{i}": rng.normal(size=n) for i in range(ncol)})
    y = pa.array(np.where(rng.normal(size=n) > 0, "a", "b")).dictionary_encode()
    # The default draws exactly as the explicit value does, so the trees are equal.
    default = fit1(df, y, tries=None).to_bytes()
    assert default == fit1(df, y, tries=tries).to_bytes()
    if tries < ncol:
        assert default != fit1(df, y, tries=tries + 1).to_bytes()
    with pytest.raises(PanicException, match="^Tries cannot be greater than ncol$"):
        fit(df, y, tries=ncol + 1)


def test_no_columns_gives_zero_tries():
    df = pa.table({"a": [1.0]}).drop(["a"])
    y = pa.array([], pa.string()).dictionary_encode()
    with pytest.raises(PanicException, match="^Tries parameter must be greater than 0$"):
        fit(df, y)
    with pytest.raises(PanicException, match="^Tries cannot be greater than ncol$"):
        fit(df, y, tries=1)


def test_null_checks_features_before_decision():
    df = table_with_nulls()
    y = pa.array(["a", None, "b"]).dictionary_encode()
    with pytest.raises(PanicException, match="^NA values are not supported$"):
        fit(df, y)
    clean = pa.table({"a": [1.0, 2.0, 3.0]})
    with pytest.raises(PanicException, match="^NA values are not supported$"):
        fit(clean, y)


def test_unsupported_feature_after_null_checks_and_before_decision_kind():
    df = pa.table({"s": ["x", "y", "z"], "a": [1.0, 2.0, 3.0]})
    y = pa.array(["a", "b", "a"]).dictionary_encode()
    with pytest.raises(PanicException, match="^Unsupported data type!$"):
        fit(df, y)
    with_null = pa.table({"s": ["x", "y", "z"], "a": [1.0, None, 3.0]})
    with pytest.raises(PanicException, match="^NA values are not supported$"):
        fit(with_null, y)


def test_int32_decision_trains_regression():
    df = pa.table({"a": np.arange(30, dtype=np.float64)})
    y = pa.array(np.arange(30, dtype=np.int32))
    m = fit(df, y, classifier=False)
    assert m.predict(df, 0, True).type == pa.float64()


@pytest.mark.parametrize("index_type", [pa.int8(), pa.int16(), pa.int32(), pa.int64(),
                                        pa.uint8(), pa.uint16(), pa.uint32(), pa.uint64()])
def test_every_dictionary_index_width(index_type):
    df, y = make_classification(60)
    y = y.cast(pa.dictionary(index_type, pa.string()))
    cat = pa.array(["p", "q", "r"] * 20).dictionary_encode().cast(pa.dictionary(index_type, pa.string()))
    df = df.append_column("cat", cat)
    m = fit(df, y, tries=4)
    ref = fit(make_classification(60)[0].append_column("cat", pa.array(["p", "q", "r"] * 20).dictionary_encode()),
              make_classification(60)[1], tries=4)
    assert m.predict_votes(df, False).equals(ref.predict_votes(df, False))


def test_unused_level_is_a_class():
    df = pa.table({"a": [1.0, 2.0, 3.0, 4.0]})
    y = pa.DictionaryArray.from_arrays(pa.array([0, 0, 2, 2], pa.int32()), pa.array(["a", "b", "c"]))
    m = fit(df, y)
    votes = m.predict_votes(df, True)
    assert votes.schema.names == ["a", "b", "c"]
    assert votes.column("b").to_pylist() == [0, 0, 0, 0]


def test_table_of_several_batches_is_one_table(cls_data):
    df, y = cls_data
    batches = df.to_batches(max_chunksize=25)
    assert len(batches) > 1
    chunked = pa.Table.from_batches(batches)
    a = fit1(chunked, y, importance=True, oob=True)
    b = fit1(df.combine_chunks(), y, importance=True, oob=True)
    assert a.to_bytes() == b.to_bytes()
    assert a.predict(chunked, 3, True).equals(b.predict(df, 3, True))


def test_record_batch_reader_and_batch_inputs(cls_data):
    df, y = cls_data
    ref = fit1(df, y).to_bytes()
    batch = df.combine_chunks().to_batches()[0]
    assert fit1(batch, y).to_bytes() == ref
    reader = pa.RecordBatchReader.from_batches(df.schema, df.to_batches(max_chunksize=40))
    assert fit1(reader, y).to_bytes() == ref
    # A batch (read as one struct array) and a table (read as a stream) predict
    # alike, sliced too.
    m = fit1(df, y)
    assert m.predict(batch, 3, True).equals(m.predict(df, 3, True))
    assert m.predict(batch.slice(7, 20), 3, True).equals(m.predict(df.slice(7, 20), 3, True))
    assert m.predict_votes(batch.slice(3), True).equals(m.predict_votes(df.slice(3), True))


def test_stream_batches_with_different_dictionaries_are_refused_by_column():
    first = pa.record_batch({"c": pa.array(["a", "b", "a"]).dictionary_encode(),
                             "x": [1.0, 2.0, 3.0]})

    def second(levels):
        return pa.record_batch({"c": pa.DictionaryArray.from_arrays(
            pa.array([0, 1, 0], pa.int32()), levels), "x": [4.0, 5.0, 6.0]})

    def stream(levels):
        return pa.RecordBatchReader.from_batches(first.schema, [first, second(levels)])

    y = pa.array(["p", "q"] * 3).dictionary_encode()
    message = ("^batches of column 'c' carry different dictionaries; unify them before passing "
               "the table$")
    with pytest.raises(ValueError, match=message):
        RandomForest(stream(["b", "a"]), y, 3, None, True, False, False, 1, True)
    # The same dictionary in every batch is one column, in training and prediction.
    model = RandomForest(stream(["a", "b"]), y, 3, None, True, False, False, 1, True)
    assert model._feature_levels == [["a", "b"], None]
    assert len(model.predict(stream(["a", "b"]), 0, True)) == 6
    with pytest.raises(ValueError, match=message):
        model.predict(stream(["b", "a"]), 0, True)


def test_pandas_and_polars_inputs_give_the_same_model(cls_data):
    df, y = cls_data
    ref = fit1(df, y).to_bytes()
    pd = pytest.importorskip("pandas")
    pdf = df.to_pandas()
    assert fit1(pdf, y).to_bytes() == ref
    pl = pytest.importorskip("polars")
    pldf = pl.from_arrow(df)
    assert fit1(pldf, y).to_bytes() == ref
    assert fit1(pldf, pl.from_arrow(y).to_arrow()).to_bytes() == ref
    del pd


def test_not_arrow_inputs():
    with pytest.raises(TypeError, match="^argument 'df': "):
        fit([1, 2, 3], pa.array([1.0]))
    df, _ = make_classification(10)
    with pytest.raises(TypeError, match="^argument 'y': "):
        fit(df, [1, 2, 3])


def test_reproducible_for_a_seed_whatever_the_threads(cls_data):
    df, y = cls_data
    one = fit(df, y, trees=20, importance=True, oob=True, threads=1)
    two = fit(df, y, trees=20, importance=True, oob=True, threads=2)
    many = fit(df, y, trees=20, importance=True, oob=True, threads=7)
    assert one.oob_votes().equals(two.oob_votes())
    assert one.oob_votes().equals(many.oob_votes())
    assert one.predict_votes(df, True).equals(many.predict_votes(df, True))
    imp1 = one.importance(False).column("importance").to_pylist()
    imp2 = many.importance(False).column("importance").to_pylist()
    assert all(math.isclose(a, b, rel_tol=1e-12, abs_tol=1e-15) for a, b in zip(imp1, imp2))


def test_decision_as_a_chunked_array_or_series(cls_data):
    df, y = cls_data
    ref = fit1(df, y).to_bytes()
    chunked = pa.chunked_array([y.slice(0, 50), y.slice(50)])
    assert fit1(df, chunked).to_bytes() == ref
    assert fit1(df, pa.table({"y": y}).column("y")).to_bytes() == ref
    pl = pytest.importorskip("polars")
    assert fit1(df, pl.from_arrow(y)).to_bytes() == ref


def test_polars_categorical_features_and_decision(cls_data):
    pl = pytest.importorskip("polars")
    df, y = cls_data
    cat = pa.array(["red", "green", "blue", "a-much-longer-level-name"] * 30).dictionary_encode()
    table = df.append_column("colour", cat)
    ref = fit1(table, y, tries=4).to_bytes()
    frame = pl.from_arrow(table)
    assert fit1(frame, pl.from_arrow(y), tries=4).to_bytes() == ref
