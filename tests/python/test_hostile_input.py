"""Malformed and unusual input: a clear error of the right kind, never a crash,
never a model that saves but cannot be loaded again."""

import gc
import os
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pyarrow as pa
import pytest

from trov import PanicException, RandomForest

from conftest import SERIAL, make_classification, make_regression


def coded(codes, levels, index_type=None):
    """A dictionary column exactly as given, codes unchecked."""
    return pa.DictionaryArray.from_arrays(pa.array(codes, index_type or pa.uint8()), levels,
                                          safe=False)


def invalid_utf8_strings(values):
    """A string array holding exactly these bytes, not validated by pyarrow."""
    offsets = np.cumsum([0] + [len(v) for v in values]).astype(np.int32)
    return pa.Array.from_buffers(pa.string(), len(values),
                                 [None, pa.py_buffer(offsets.tobytes()),
                                  pa.py_buffer(b"".join(values))])


# ---- names that are not UTF-8 ------------------------------------------------

def test_decision_levels_that_are_not_utf8_are_refused():
    df, _ = make_classification(20)
    levels = invalid_utf8_strings([b"ok", b"\xff\xfe"])
    y = pa.DictionaryArray.from_arrays(pa.array(np.arange(20) % 2, pa.int8()), levels)
    with pytest.raises(ValueError, match=r"entry 1 is not valid UTF-8"):
        RandomForest(df, y, 3, None, True, False, False, 1, True)


def test_feature_levels_that_are_not_utf8_are_refused_in_training_and_prediction(cls_model):
    df, y = make_classification(20)
    levels = invalid_utf8_strings([b"a", b"b\xc3("])
    bad = df.append_column("colour", pa.DictionaryArray.from_arrays(
        pa.array(np.arange(20) % 2, pa.int8()), levels))
    with pytest.raises(ValueError, match=r"dictionary of column 'colour': entry 1 is not valid UTF-8"):
        RandomForest(bad, y, 3, None, True, False, False, 1, True)
    with pytest.raises(ValueError, match=r"column 'colour'"):
        cls_model.predict(bad, 1, False)


# ---- arguments refused after Arrow data was imported -------------------------

@pytest.mark.parametrize(
    "change, error, text",
    [
        ({"trees": -1}, OverflowError, None),
        ({"seed": -1}, OverflowError, None),
        ({"save_forest": 1}, TypeError, "argument 'save_forest'"),
        ({"threads": "2"}, TypeError, "argument 'threads'"),
    ],
)
def test_argument_errors_keep_their_kind_and_release_the_input(change, error, text):
    df, y = make_classification(200)
    args = dict(df=df, y=y, trees=3, tries=None, save_forest=True, importance=False, oob=False,
                seed=1, classifier=True)
    args.update(change)
    gc.collect()  # garbage of earlier tests must not be freed in between
    before = pa.total_allocated_bytes()
    for _ in range(3):
        with pytest.raises(error, match=text):
            RandomForest(**args)
    gc.collect()
    assert pa.total_allocated_bytes() == before


class BatchSurface:
    """Offers pyarrow's record-batch surface, with one part of it failing."""

    def __init__(self, batch, num_columns=None, fail_column=None):
        self._batch = batch
        self.schema = batch.schema
        self.num_columns = batch.num_columns if num_columns is None else num_columns
        self._fail_column = fail_column

    def column(self, i):
        if i == self._fail_column:
            raise LookupError(f"column {i} is gone")
        return self._batch.column(i)


def test_a_failing_column_call_is_the_error_raised(cls_model):
    df, _ = make_classification(20)
    batch = df.to_batches()[0]
    with pytest.raises(LookupError, match="column 2 is gone"):
        cls_model.predict(BatchSurface(batch, fail_column=2), 1, True)


@pytest.mark.parametrize("count, text", [(-1, "must not be negative, got -1"),
                                         ("3", "must be an int, not 'str'")])
def test_bad_column_counts_are_value_errors(cls_model, count, text):
    df, _ = make_classification(20)
    with pytest.raises(ValueError, match=text):
        cls_model.predict(BatchSurface(df.to_batches()[0], num_columns=count), 1, True)


# ---- zero rows, codes, nulls and non-finite decisions ------------------------

def test_zero_row_input_with_categorical_columns_predicts_empty_results():
    rng = np.random.default_rng(0)
    colour = pa.array(rng.choice(["red", "blue", "green"], 60)).dictionary_encode()
    df = pa.table({"colour": colour, "x": rng.normal(size=60)})
    y = pa.DictionaryArray.from_arrays(pa.array(rng.integers(0, 2, 60), pa.int8()), ["p", "q"])
    model = RandomForest(df, y, 5, None, True, False, False, 1, True)
    empty = pa.Table.from_batches([], df.schema)  # a stream without a batch
    predicted = model.predict(empty, 1, True)
    assert len(predicted) == 0
    assert predicted.type == pa.dictionary(pa.uint64(), pa.string())
    assert predicted.dictionary.to_pylist() == ["p", "q"]
    votes = model.predict_votes(empty, True)
    assert votes.num_rows == 0 and votes.schema.names == ["p", "q"]
    # Names and kinds are still checked.
    with pytest.raises(PanicException, match="Column names do not match"):
        model.predict(pa.Table.from_batches([], pa.schema([("other", colour.type), ("x", pa.float64())])), 1, True)


@pytest.mark.parametrize("validate", [True, False])
def test_codes_past_the_dictionary_are_refused_in_prediction(validate):
    rng = np.random.default_rng(1)
    levels = pa.array(["a", "b", "c"])
    good = coded(rng.integers(0, 3, 80), levels)
    df = pa.table({"c": good, "x": rng.normal(size=80)})
    y = pa.array(rng.choice(["p", "q"], 80)).dictionary_encode()
    model = RandomForest(df, y, 5, None, True, False, False, 1, True)
    bad = pa.table({"c": coded([0, 7, 200], levels), "x": [0.0, 1.0, 2.0]})
    for call in (lambda: model.predict(bad, 1, validate), lambda: model.predict_votes(bad, validate)):
        with pytest.raises(PanicException, match="^Categorical code 7 is not below the number of levels 3 in column 'c'$"):
            call()
    # Valid codes predict as before.
    assert model.predict(df, 1, validate).to_pylist() == model.predict(df, 1, True).to_pylist()


def test_a_null_dictionary_entry_is_a_missing_value():
    rng = np.random.default_rng(2)
    x = pa.table({"x": rng.normal(size=6)})
    y = pa.DictionaryArray.from_arrays(pa.array([0, 1, 0, 0, 1, 0], pa.int8()), pa.array(["p", None]))
    with pytest.raises(PanicException, match="^NA values are not supported$"):
        RandomForest(x, y, 3, None, True, False, False, 1, True)
    feature = pa.DictionaryArray.from_arrays(pa.array([0, 1, 0, 0, 1, 0], pa.int8()), pa.array(["u", None]))
    good_y = pa.array(["p", "q"] * 3).dictionary_encode()
    with pytest.raises(PanicException, match="^NA values are not supported$"):
        RandomForest(pa.table({"f": feature}), good_y, 3, None, True, False, False, 1, True)


class BatchLike:
    """A record batch's two protocols over a struct array: one array, or a
    stream of it."""

    def __init__(self, struct):
        self.struct = struct

    def __arrow_c_array__(self, requested_schema=None):
        return self.struct.__arrow_c_array__(requested_schema)

    def __arrow_c_stream__(self, requested_schema=None):
        return pa.chunked_array([self.struct]).__arrow_c_stream__(requested_schema)


def test_rows_a_record_batch_marks_null_are_missing_values(cls_data, cls_model):
    # A struct array with a null row: its children still hold values there,
    # but the row is missing, read as one array or as a stream.
    df, y = cls_data
    columns = [df.column(i).combine_chunks() for i in range(df.num_columns)]
    mask = pa.array([i == 3 for i in range(df.num_rows)])
    batch = pa.StructArray.from_arrays(columns, names=df.column_names, mask=mask)
    assert batch.null_count == 1
    for x in (BatchLike(batch), pa.chunked_array([batch])):
        with pytest.raises(PanicException, match="^NA values are not supported$"):
            cls_model.predict(x, 1, True)
        with pytest.raises(PanicException, match="^NA values are not supported$"):
            RandomForest(x, y, 3, None, True, False, False, 1, True)
    # The same rows without the mask predict as the table does.
    whole = pa.StructArray.from_arrays(columns, names=df.column_names)
    for x in (BatchLike(whole), pa.chunked_array([whole])):
        assert cls_model.predict(x, 1, True).equals(cls_model.predict(df, 1, True))


@pytest.mark.parametrize("bad, what", [(np.nan, "NaN"), (np.inf, "an infinite value"),
                                       (-np.inf, "an infinite value")])
def test_non_finite_regression_decisions_are_refused(bad, what):
    df, y = make_regression(40)
    values = y.to_numpy().copy()
    values[17] = bad
    with pytest.raises(ValueError, match=f"holds {what} at row 17"):
        RandomForest(df, pa.array(values), 3, None, True, False, False, 1, False)


@pytest.mark.parametrize("scale", [1e160, -1e200, 1e300])
def test_regression_decisions_whose_squares_overflow_are_refused(scale):
    # Squared and summed, such decisions overflow: every score would be NaN
    # and every tree a single leaf that reports success.
    df, y = make_regression(40)
    values = y.to_numpy().copy()
    values[17] = scale
    with pytest.raises(ValueError, match=f"^the decision holds {scale:g} at row 17: squared and "
                                         "summed over the rows it overflows; divide the "
                                         "decision by a common factor$".replace("+", "\\+")):
        RandomForest(df, pa.array(values), 3, None, True, False, False, 1, False)
    # Decisions well inside the range still split.
    values[17] = 1e150
    forest = RandomForest(df, pa.array(values), 3, None, True, True, True, 1, False)
    leaves = np.asarray(forest.apply(df).flatten()).reshape(df.num_rows, -1)
    assert all(len(set(leaves[:, t])) > 1 for t in range(3))
    assert np.isfinite(forest.importance(False).column("importance").to_numpy()).all()


def test_decisions_whose_sum_squared_overflows_are_refused_and_a_trained_model_loads():
    # 1e152 squared fits a double, and so does its square summed over 1,000
    # rows, but not the square of its sum, which scores every split: the
    # impurity decreases were infinite and the saved model did not load.
    df, y = make_regression(1000)
    values = y.to_numpy().copy()
    values[17] = 1e152
    for options in ({}, {"covers": True}):
        with pytest.raises(ValueError, match="^the decision holds 1e\\+152 at row 17: squared and "
                                             "summed over the rows it overflows"):
            RandomForest(df, pa.array(values), 3, None, True, False, False, 1, False, **options)
    # Weights are summed too when the trees weigh their rows (no bootstrap).
    weights = np.full(df.num_rows, 1e160)
    with pytest.raises(ValueError, match="^sample_weight adds up to 1e\\+163 and the decision holds "
                                         ".* at row .*: their product, squared, overflows"):
        RandomForest(df, y, 3, None, True, False, False, 1, False, bootstrap=False,
                     sample_weight=weights, covers=True)
    # Drawn in proportion to them, they are not summed: the forest grows.
    RandomForest(df, y, 3, None, True, False, False, 1, False, sample_weight=weights)
    # Up to the bound, the model trains, reports its importance and loads back.
    values[17] = 1e149
    for options in ({"covers": True}, {"covers": True, "bootstrap": False,
                                       "sample_weight": np.full(df.num_rows, 0.5)}):
        forest = RandomForest(df, pa.array(values), 3, None, True, False, False, 1, False,
                              **options)
        shares = forest.impurity_importance().column("importance").to_numpy()
        assert np.isfinite(shares).all() and shares.sum() > 0.99
        assert RandomForest.from_bytes(forest.to_bytes()).to_bytes() == forest.to_bytes()


# ---- buffers that are not aligned for their values ---------------------------

def one_byte_on(values):
    """`values` as an Arrow array whose data buffer starts one byte past its
    alignment, as a buffer inside a pickled or memory-mapped message can."""
    buffer = pa.py_buffer(b"\0" + values.tobytes())[1:]
    assert buffer.address % values.dtype.itemsize != 0
    return pa.Array.from_buffers(pa.from_numpy_dtype(values.dtype), len(values), [None, buffer])


@pytest.mark.parametrize("classifier", [True, False])
def test_misaligned_buffers_give_the_same_forest(classifier):
    rng = np.random.default_rng(0)
    x = rng.normal(size=120)
    codes = rng.integers(0, 3, 120).astype(np.int32)
    levels = pa.array(["red", "green", "blue"])
    target = (x + codes > 1).astype(np.int32) if classifier else x * 2.0 + codes
    def grow(column, code_array, y):
        df = pa.table({"x": column, "colour": pa.DictionaryArray.from_arrays(code_array, levels)})
        if classifier:
            y = pa.DictionaryArray.from_arrays(y, ["no", "yes"])
        return RandomForest(df, y, 5, None, True, True, True, 1, classifier), df
    aligned, df = grow(pa.array(x), pa.array(codes), pa.array(target))
    shifted, shifted_df = grow(one_byte_on(x), one_byte_on(codes), one_byte_on(target))
    assert shifted.to_bytes() == aligned.to_bytes()
    assert shifted.predict(shifted_df, 1, True).equals(aligned.predict(df, 1, True))


# ---- threads, and saving while other threads collect garbage -----------------

def test_thread_counts_far_above_the_work_change_nothing():
    df, y = make_classification(100)
    one = RandomForest(df, y, 4, None, True, True, True, 3, True, threads=1)
    many = RandomForest(df, y, 4, None, True, True, True, 3, True, threads=10**5)
    assert many.to_bytes() == one.to_bytes()
    assert (many.predict(df, 1, True, threads=10**5).to_pylist()
            == one.predict(df, 1, True, threads=1).to_pylist())


HUGE_THREAD_COUNTS = textwrap.dedent("""
    from conftest import make_classification, make_regression
    from trov import RandomForest
    for make, classifier in ((make_classification, True), (make_regression, False)):
        df, y = make(100)
        one = RandomForest(df, y, 4, None, True, True, True, 3, classifier, threads=1)
        for threads in (2**63, 2**64 - 1):
            many = RandomForest(df, y, 4, None, True, True, True, 3, classifier, threads=threads)
            assert many.to_bytes() == one.to_bytes()
            assert many.predict(df, 1, True, threads).equals(one.predict(df, 1, True, 1))
    print("ok")
""")


@SERIAL
def test_thread_counts_that_double_past_64_bits_change_nothing():
    # In a process of its own: the fault it guards against killed the
    # interpreter (a division by a doubled count that wrapped to 0).
    here = os.path.dirname(__file__)
    done = subprocess.run([sys.executable, "-c", HUGE_THREAD_COUNTS], capture_output=True,
                          text=True, timeout=120, cwd=here,
                          env=dict(os.environ, PYTHONPATH=os.pathsep.join(
                              [here] + [p for p in [os.environ.get("PYTHONPATH")] if p])))
    assert done.returncode == 0 and done.stdout.strip() == "ok", (done.returncode, done.stderr)


def test_codes_past_the_dictionary_are_refused_in_training_by_column():
    levels = pa.array(["a", "b", "c"])
    rng = np.random.default_rng(3)
    codes = rng.integers(0, 3, 50)
    codes[17] = 9
    df = pa.table({"x": rng.normal(size=50), "c": coded(codes, levels)})
    y = pa.array(rng.choice(["p", "q"], 50)).dictionary_encode()
    with pytest.raises(PanicException,
                       match="^Categorical code 9 is not below the number of levels 3 in column 'c'$"):
        RandomForest(df, y, 5, None, True, False, False, 1, True)


@pytest.mark.parametrize("codes, classes, message", [
    ([0, 1, 5, 1], ["p", "q"], "^Decision code 5 at row 2 is not below the number of classes 2$"),
    ([0, 0, 0, 0], [], "^Decision code 0 at row 0 is not below the number of classes 0$"),
])
def test_decision_codes_past_the_dictionary_are_refused_by_row(codes, classes, message):
    y = pa.DictionaryArray.from_arrays(pa.array(codes, pa.int8()), pa.array(classes, pa.string()),
                                       safe=False)
    with pytest.raises(PanicException, match=message):
        RandomForest(pa.table({"x": [1.0, 2.0, 3.0, 4.0]}), y, 3, None, True, False, False, 1, True)


@SERIAL
def test_saving_and_loading_let_the_garbage_collector_run():
    df, y = make_regression(5000)
    blob = RandomForest(df, y, 400, None, True, False, False, 1, False).to_bytes()
    model = RandomForest.from_bytes(blob)
    start = time.perf_counter()
    RandomForest.from_bytes(blob).to_bytes()
    one_round = time.perf_counter() - start
    collections = []
    for _ in range(3):
        t = time.perf_counter()
        gc.collect()
        collections.append(time.perf_counter() - t)
    alone = max(collections)  # what a collection costs here without saving or loading
    done = threading.Event()

    def save_and_load():
        for _ in range(5):
            RandomForest.from_bytes(model.to_bytes())
        done.set()

    worker = threading.Thread(target=save_and_load)
    worker.start()
    pauses = []
    while not done.is_set():
        t = time.perf_counter()
        gc.collect()
        pauses.append(time.perf_counter() - t)
    worker.join()
    # A collection waits for no save or load: far less than one round of them.
    assert max(pauses) < 3 * alone + one_round / 2, (max(pauses), alone, one_round)
