"""Saving and loading models."""

import copy
import pickle

import numpy as np
import pyarrow as pa
import pytest

from trov import PanicException, RandomForest

CLASSIFICATION_29 = bytes.fromhex(
    "00 01 00 01 02 01 61 01 62 01 03 03 02 00 01 02 00 00 02 00 01 00 01 01 78 01 02 01 00")
REGRESSION_42 = bytes.fromhex(
    "01 03 01 00 01 00 00 00 00 00 00 04 40 00 00 00 00 00 00 00 08 40 00 00 00 00 00 00 00 F0 3F "
    "01 04 00 00 01 01 78 01 02 01 00")


def test_byte_exact_models_load_predict_and_save_again():
    m = RandomForest.from_bytes(CLASSIFICATION_29)
    x = pa.table({"x": [0.0, 1.0, 2.0]})
    assert m.predict(x, 0, True).to_pylist() == ["b", "b", "b"]
    assert m.oob_votes().to_pydict() == {"a": [0, 0, 0], "b": [1, 0, 1]}
    assert m.to_bytes() == CLASSIFICATION_29
    r = RandomForest.from_bytes(REGRESSION_42)
    assert r.predict(pa.table({"x": [1.0, 2.5, 3.0]}), 0, True).to_pylist() == [1.0, 1.0, 3.0]
    assert r.to_bytes() == REGRESSION_42
    with pytest.raises(ValueError, match="^Malformed model bytes: 6 bytes follow the end of the model$"):
        RandomForest.from_bytes(REGRESSION_42 + b"\xff\x00junk")


def test_a_model_saved_without_reports_refuses_out_of_bag_ones_and_has_no_importance(
        cls_data, reg_data):
    # Out-of-bag votes saved empty mean: never calculated (all-zero votes
    # would claim that no tree voted), refused as the trained model refuses
    # them. An importance map saved empty cannot tell "measured, and no tree
    # split" from "not measured": a loaded model answers the table of no
    # number, one NaN per column, as a trained forest that never split does.
    no_oob = "OOB was not calculated for the forest"
    oob_calls = [lambda m: m.oob(0)]
    votes = [lambda m: m.oob_votes()]
    saved = [(RandomForest.from_bytes(REGRESSION_42), oob_calls),
             (RandomForest.from_bytes(CLASSIFICATION_29), []),
             (RandomForest.from_bytes(bytes.fromhex(
                 "00 01 00 01 02 01 61 01 62 01 03 00 00 01 01 78 01 02 01 00")), oob_calls + votes)]
    for (df, y), classifier in ((cls_data, True), (reg_data, False)):
        trained = RandomForest(df, y, 5, None, True, False, False, 3, classifier)
        with pytest.raises(PanicException, match="^Importance was not calculated for the forest$"):
            trained.importance(False)
        # Pickles and copies travel as saved bytes.
        for loaded in (RandomForest.from_bytes(trained.to_bytes()),
                       pickle.loads(pickle.dumps(trained)), copy.deepcopy(trained)):
            saved.append((loaded, oob_calls + (votes if classifier else [])))
    for model, refused in saved:
        for call in refused:
            with pytest.raises(PanicException, match=f"^{no_oob}$"):
                call(model)
        for normalised in (False, True):
            table = model.importance(normalised)
            assert table.column("column").to_pylist() == [n for n, _ in model._feature_kinds]
            assert np.isnan(table.column("importance").to_numpy()).all()
    # The classification example of 29 bytes: one column, one NaN row.
    table = RandomForest.from_bytes(CLASSIFICATION_29).importance(False)
    assert table.column("column").to_pylist() == ["x"]
    assert table.num_rows == 1 and np.isnan(table.column("importance")[0].as_py())
    # A trained forest that measured importance and never split answers the same.
    x = pa.table({"x": [1.0, 2.0, 3.0]})
    single = RandomForest(x, pa.array(["a", "a", "a"]).dictionary_encode(), 3, None, True, True,
                          True, 1, True)
    assert np.isnan(single.importance(False).column("importance").to_numpy()).all()
    loaded = RandomForest.from_bytes(single.to_bytes()).importance(False)
    assert loaded.schema == single.importance(False).schema
    assert np.isnan(loaded.column("importance").to_numpy()).all()


@pytest.mark.parametrize(
    "data, exc, message",
    [
        (b"\x02" + CLASSIFICATION_29[1:], ValueError, "Deserialization Error$"),
        (CLASSIFICATION_29[:10], ValueError,
         "^Codec error while converting model to/from bytes: Hit the end of buffer, expected more data$"),
        (b"", ValueError, "Hit the end of buffer, expected more data$"),
        (bytes(10), ValueError,
         "^Malformed model bytes: the tree records do not form whole trees "
         r"\(WalkAggregationFailure\)$"),
        # two models one after the other
        (CLASSIFICATION_29 + CLASSIFICATION_29, ValueError,
         "^Malformed model bytes: 29 bytes follow the end of the model$"),
        # three out-of-bag votes for two training rows
        (CLASSIFICATION_29[:10] + b"\x02" + CLASSIFICATION_29[11:], ValueError,
         "^Malformed model bytes: 3 out-of-bag votes for 2 training rows$"),
    ],
)
def test_load_failures(data, exc, message):
    with pytest.raises(exc, match=message):
        RandomForest.from_bytes(data)


def test_argument_must_be_bytes():
    with pytest.raises(TypeError, match="^argument 'bytes': "):
        RandomForest.from_bytes(bytearray(CLASSIFICATION_29))
    with pytest.raises(TypeError, match="^argument 'bytes': "):
        RandomForest.from_bytes(memoryview(CLASSIFICATION_29))
    RandomForest.from_bytes(bytes(bytearray(CLASSIFICATION_29)))
    RandomForest.from_bytes(bytes=CLASSIFICATION_29)


def test_unsaved_forest_cannot_be_saved(cls_data):
    df, y = cls_data
    m = RandomForest(df, y, 3, None, False, False, False, 1, True)
    with pytest.raises(ValueError, match="^Cannot serialize model, when forest is not saved$"):
        m.to_bytes()


@pytest.mark.parametrize("classifier", [True, False])
def test_trained_models_round_trip(cls_data, reg_data, classifier):
    df, y = cls_data if classifier else reg_data
    m = RandomForest(df, y, 15, None, True, True, True, 3, classifier)
    b = m.to_bytes()
    loaded = RandomForest.from_bytes(b)
    assert loaded.to_bytes() == b
    assert loaded.predict(df, 5, True, 1).equals(m.predict(df, 5, True, 1))
    assert loaded.oob(5).equals(m.oob(5))
    for normalised in (False, True):
        a = loaded.importance(normalised).column("importance").to_numpy()
        b = m.importance(normalised).column("importance").to_numpy()
        assert np.array_equal(a, b, equal_nan=True)
    if classifier:
        assert loaded.predict_votes(df, True).equals(m.predict_votes(df, True))
        assert loaded.oob_votes().equals(m.oob_votes())


def forge(walk, ncol=1, dtypes=b"\x02", importance=b"\x00", levels=(b"a", b"b")):
    """A classification model with the given walk bytes and one column "x"."""
    out = b"\x00" + walk
    out += bytes([len(levels)]) + b"".join(bytes([len(level)]) + level for level in levels)
    out += bytes([ncol, 3]) + b"\x00" + importance
    out += bytes([ncol]) + b"\x01x" * ncol + bytes([len(dtypes)]) + dtypes + bytes([ncol]) + b"\x00" * ncol
    return out


@pytest.mark.parametrize(
    "walk, importance, call, message",
    [
        # a branch on attribute 5 of a one-column model
        (b"\x03\x01\x05\x01" + b"\x00" * 8 + b"\x00\x00\x00\x01", b"\x00",
         lambda m, x: m.predict(x, 0, False), "a scoped thread panicked"),
        # a leaf naming class 7 of two
        (b"\x01\x00\x07", b"\x00", lambda m, x: m.predict(x, 0, True), "a scoped thread panicked"),
        # a boolean pivot on a float column
        (b"\x03\x01\x00\x00\x00\x00\x00\x01", b"\x00", lambda m, x: m.predict(x, 0, True),
         "a scoped thread panicked"),
        # importance n above the tree count
        (b"\x01\x00\x00", b"\x01\x00" + (5).to_bytes(8, "little") + bytes(16),
         lambda m, x: m.importance(False), "assertion failed: count >= self.n"),
    ],
)
def test_inconsistent_models_fail_at_use(walk, importance, call, message):
    m = RandomForest.from_bytes(forge(walk, importance=importance))
    x = pa.table({"x": [0.5, 1.5, 2.5]})
    with pytest.raises(PanicException, match=f"^{message}$"):
        call(m, x)
