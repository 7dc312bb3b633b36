"""The scikit-learn estimators: conventions, inputs of every kind, pickling."""

import copy
import pickle

import numpy as np
import pyarrow as pa
import pytest

sklearn = pytest.importorskip("sklearn")
import sklearn.utils.estimator_checks  # noqa: E402, F811
from sklearn.base import clone  # noqa: E402
from sklearn.datasets import load_breast_cancer, load_diabetes  # noqa: E402
from sklearn.ensemble import RandomForestClassifier  # noqa: E402
from sklearn.model_selection import (  # noqa: E402
    GridSearchCV,
    RepeatedStratifiedKFold,
    cross_val_score,
)
from sklearn.pipeline import Pipeline  # noqa: E402
from sklearn.preprocessing import FunctionTransformer  # noqa: E402

import trov  # noqa: E402
from trov.sklearn import ForestClassifier, ForestRegressor  # noqa: E402


def mixed_data(n=240, seed=0):
    """A numeric, an integer, a boolean and a string column, and labels."""
    rng = np.random.default_rng(seed)
    colour = rng.choice(["red", "green", "blue"], n)
    x = rng.normal(size=n)
    k = rng.integers(0, 5, n)
    flag = rng.integers(0, 2, n).astype(bool)
    label = np.where((colour == "red") ^ (x > 0.3) ^ flag, "yes", "no")
    return {"colour": colour, "x": x, "k": k, "flag": flag}, label


def test_lazy_export_and_parameters_kept_unchanged():
    assert trov.ForestClassifier is ForestClassifier
    est = ForestClassifier(n_estimators=7, max_features=0.5, random_state=3)
    assert est.get_params()["max_features"] == 0.5
    assert clone(est).get_params() == est.get_params()


def test_every_input_library_gives_the_same_predictions():
    pd = pytest.importorskip("pandas")
    columns, label = mixed_data()
    frame = pd.DataFrame(columns)
    model = ForestClassifier(n_estimators=25, random_state=5).fit(frame, label)
    expected = model.predict_proba(frame)
    inputs = {
        "pandas object strings": frame,
        "pandas categoricals": frame.assign(colour=pd.Categorical(frame.colour,
                                                                  categories=["blue", "red", "green"])),
        "pandas with a filtered index": frame.set_axis(np.arange(len(frame)) * 7 + 3),
        "pyarrow": pa.table(columns),
        "pyarrow dictionary encoded afresh": pa.table(columns).set_column(
            0, "colour", pa.array(columns["colour"]).dictionary_encode()),
    }
    try:
        import polars as pl

        inputs["polars"] = pl.DataFrame(columns)
    except ImportError:
        pass
    try:
        import duckdb

        inputs["duckdb"] = duckdb.from_arrow(pa.table(columns))
    except ImportError:
        pass
    for name, data in inputs.items():
        np.testing.assert_array_equal(model.predict_proba(data), expected, err_msg=name)
    # Fitting on any of them grows the same forest.
    refit = ForestClassifier(n_estimators=25, random_state=5).fit(inputs["pyarrow"], label)
    assert refit.forest_.to_bytes() == model.forest_.to_bytes()


def test_numpy_input_and_labels_of_any_dtype():
    rng = np.random.default_rng(1)
    X = rng.normal(size=(150, 4))
    for labels in (X[:, 0] > 0, (X[:, 1] > 0).astype(int) + 10, np.where(X[:, 2] > 0, "p", "q")):
        model = ForestClassifier(n_estimators=15, random_state=0).fit(X, labels)
        assert model.n_features_in_ == 4 and not hasattr(model, "feature_names_in_")
        assert set(model.predict(X)) <= set(labels)
        assert model.predict(X).dtype == model.classes_.dtype
        proba = model.predict_proba(X)
        np.testing.assert_allclose(proba.sum(axis=1), 1.0)


def test_unseen_categories_are_missing_values_or_clear_errors():
    pd = pytest.importorskip("pandas")
    columns, label = mixed_data()
    model = ForestClassifier(n_estimators=5, random_state=0).fit(pd.DataFrame(columns), label)
    unseen = pd.DataFrame({**{k: v[:2] for k, v in columns.items()}, "colour": ["red", "mauve"]})
    # By default a category not seen at fit is a missing value.
    as_missing = pd.DataFrame({**{k: v[:2] for k, v in columns.items()}, "colour": ["red", None]})
    np.testing.assert_array_equal(model.predict_proba(unseen), model.predict_proba(as_missing))
    strict = ForestClassifier(n_estimators=5, random_state=0, handle_unknown="error")
    strict.fit(pd.DataFrame(columns), label)
    with pytest.raises(ValueError, match="Column 'colour' holds the category 'mauve'"):
        strict.predict(unseen)
    with pytest.raises(ValueError, match="handle_unknown"):
        ForestClassifier(handle_unknown="ignore").fit(pd.DataFrame(columns), label)
    # Missing features are learned; a missing label is refused.
    with_nan = pd.DataFrame(columns).assign(x=np.nan)
    assert ForestClassifier(n_estimators=5).fit(with_nan, label).predict(with_nan).shape == (
        len(label),)
    with pytest.raises(ValueError, match="Input y contains NaN"):
        ForestRegressor().fit(np.ones((4, 1)), [1.0, np.nan, 2.0, 3.0])
    with pytest.raises(ValueError, match="infinity"):
        ForestRegressor().fit(np.array([[1.0], [np.inf]]), [1.0, 2.0])
    with pytest.raises(ValueError, match="X has 2 features, but ForestClassifier is expecting 4"):
        model.predict(np.ones((3, 2)))


def test_one_row_whose_values_are_missing_predicts_as_inside_a_batch():
    # Served alone, a row whose category is None or NaN arrives as a column
    # of nulls or doubles, whatever the fitted kind: it is a missing value.
    pd = pytest.importorskip("pandas")
    columns, label = mixed_data()
    model = ForestClassifier(n_estimators=8, random_state=0).fit(pd.DataFrame(columns), label)
    batch = pd.DataFrame({"colour": ["red", None], "x": [0.5, np.nan], "k": [3, 2],
                          "flag": [True, False]})
    expected = model.predict_proba(batch)[1:]
    row = {"x": [np.nan], "k": [2], "flag": [False]}
    singles = [pd.DataFrame({"colour": [None], **row}), pd.DataFrame({"colour": [np.nan], **row}),
               pa.table({"colour": pa.nulls(1), **row}),
               pa.table({"colour": pa.array([np.nan]), **row})]
    try:
        import polars
    except ImportError:
        polars = None
    if polars is not None:
        singles.append(polars.DataFrame({"colour": [None], **row}))
    for single in singles:
        np.testing.assert_array_equal(model.predict_proba(single), expected)
    # Every value missing, an integer column too.
    nothing = pd.DataFrame({"colour": [None], "x": [None], "k": [np.nan], "flag": [None]})
    assert model.predict_proba(nothing).shape == (1, 2)
    # A column with some values is read by its type, as before.
    with pytest.raises(ValueError, match="Column 'colour' was categorical during fit but holds "
                                         "double values now"):
        model.predict(pd.DataFrame({"colour": [1.5, np.nan], "x": [0.0, 1.0], "k": [1, 2],
                                    "flag": [True, False]}))


def test_a_pandas_categorical_of_integers_is_a_categorical_feature():
    # Its categories are named by their decimal digits, as if given as strings.
    pd = pytest.importorskip("pandas")
    rng = np.random.default_rng(2)
    codes = rng.choice([3, 10, 42], 200)
    x = rng.normal(size=200)
    y = np.where((codes == 10) ^ (x > 0), "a", "b")
    as_ints = pd.DataFrame({"g": pd.Categorical(codes), "x": x})
    as_names = pd.DataFrame({"g": pd.Categorical(codes.astype(str)), "x": x})
    model = ForestClassifier(n_estimators=10, random_state=1).fit(as_ints, y)
    named = ForestClassifier(n_estimators=10, random_state=1).fit(as_names, y)
    assert model.forest_.to_bytes() == named.forest_.to_bytes()
    np.testing.assert_array_equal(model.predict_proba(as_ints), named.predict_proba(as_names))
    # RandomForest itself still takes categories as strings only.
    with pytest.raises(ValueError, match="cast its dictionary to strings first"):
        trov._inputs.check_feature_types(pa.Table.from_pandas(as_ints), strings=False)


def test_a_pandas_frame_becomes_the_columns_arrow_converts_from_pandas():
    # Column by column where the names are plain, through from_pandas otherwise:
    # the same arrays either way, and from_pandas's refusals.
    pd = pytest.importorskip("pandas")
    n = 6
    frame = pd.DataFrame(
        {
            "f": [0.5, np.nan, -0.0, 2.0, np.inf, 1.0],
            "i": np.arange(n, dtype=np.int16),
            "b": [True, False, True, True, False, False],
            "n": pd.array([1, None, 3, 4, None, 6], dtype="Int64"),
            "c": pd.Categorical(["x", "y", None, "x", "z", "y"]),
            "s": ["p", None, "q", "p", "q", "r"],
        },
        index=[10, 11, 12, 13, 14, 15],
    )
    expected = pa.Table.from_pandas(frame, preserve_index=False)
    for given in (frame, frame.set_axis([0, 1, 2, 3, 4, 5], axis=1)):
        table = trov._inputs.as_table(given).table
        assert [c.combine_chunks() for c in table.columns] == [
            c.combine_chunks() for c in expected.columns
        ]
    assert trov._inputs.as_table(frame).table.column_names == list(frame.columns)
    twice = pd.concat([frame[["f"]], frame[["f"]]], axis=1)
    with pytest.raises(ValueError, match="Duplicate column names"):
        trov._inputs.as_table(twice)
    mixed = pd.DataFrame({"m": [1, "a", 2.5]})
    with pytest.raises((pa.ArrowInvalid, pa.ArrowTypeError), match="column m"):
        trov._inputs.as_table(mixed)


def served_frame(n, seed, colours=("blue", "green", "red")):
    """A pandas frame of every column kind the fast serving path reads."""
    pd = pytest.importorskip("pandas")
    rng = np.random.default_rng(seed)
    f = rng.normal(size=n)
    f[rng.random(n) < 0.1] = np.nan
    colour = rng.choice(list(colours), n).astype(object)
    colour[rng.random(n) < 0.1] = None
    return pd.DataFrame({
        "f": f,
        "i": rng.integers(-5, 5, n),
        "small": rng.integers(0, 3, n).astype(np.int16),
        "flag": rng.random(n) < 0.5,
        "colour": pd.Categorical(colour),
        "size": pd.Categorical(rng.choice([1, 20, 300], n)),
    })


@pytest.mark.parametrize("task", ["classification", "regression"])
def test_a_pandas_frame_is_served_as_its_arrow_table(task):
    # The estimators read a pandas frame of the fitted columns through its
    # blocks and the categories' codes: the same table, and so the same
    # predictions, as the Arrow table pandas converts to; anything else
    # goes the general way, with its messages.
    pd = pytest.importorskip("pandas")
    train = served_frame(300, 0)
    if task == "classification":
        y = np.where((train.colour == "red") ^ (train.f > 0), "a", "b")
        model = ForestClassifier(n_estimators=12, random_state=0).fit(train, y)
        predict = model.predict_proba
    else:
        y = train.i + 3.0 * (train.colour == "green") + np.nan_to_num(train.f)
        model = ForestRegressor(n_estimators=12, random_state=0).fit(train, y)
        predict = model.predict
    names = list(train.columns)
    test = served_frame(80, 1)
    every_level = pd.Categorical(test.colour, categories=["red", "blue", "green", "mauve"])
    cases = {
        "as fitted": (test, True),
        "categories in another order, one never used": (test.assign(colour=every_level), True),
        "a category unseen at fit": (test.assign(colour=every_level.fillna("mauve")), True),
        "one category only": (test.assign(colour=pd.Categorical(["green"] * 80)), True),
        "columns wholly missing": (
            test.assign(f=np.nan, colour=pd.Categorical([None] * 80, categories=["red"])), True),
        "no categories at all": (test.assign(colour=pd.Categorical([None] * 80)), False),
        "object strings": (test.assign(colour=test.colour.astype(object)), False),
        "another integer width": (test.assign(small=test.small.astype(np.int64)), False),
        "one row": (test.iloc[[5]], True),
    }
    for name, (frame, fast) in cases.items():
        read = model._columns.read_pandas(frame, names, unseen_as_missing=True)
        assert (read is not None) == fast, name
        general = model._predict_table(pa.Table.from_pandas(frame, preserve_index=False))
        if read is not None:
            assert read.equals(general), name
        np.testing.assert_array_equal(predict(frame), predict(general), err_msg=name)
    # What the fast path does not take is refused as before.
    strict = clone(model).set_params(handle_unknown="error").fit(train, y)
    with pytest.raises(ValueError, match="^Column 'colour' holds the category 'mauve', which "
                                         "was not seen during fit.$"):
        strict.predict(test.assign(colour=every_level.fillna("mauve")))
    with pytest.raises(ValueError, match="^Input X contains infinity"):
        model.predict(test.assign(f=np.inf))
    with pytest.raises(ValueError, match="feature names should match"):
        model.predict(test.rename(columns={"f": "g"}))
    # The map of a frame's categories is a cache: not pickled, and made anew.
    again = pickle.loads(pickle.dumps(model))
    assert again._columns._last is None
    np.testing.assert_array_equal(again.predict(test), model.predict(test))
    # An estimator pickled before kept the types and categories as two lists.
    state = dict(model.__getstate__())
    fitted = state.pop("_columns")
    state.update(_types=fitted.types, _levels=fitted.levels)
    earlier = type(model).__new__(type(model))
    earlier.__setstate__(state)
    np.testing.assert_array_equal(earlier.predict(test), model.predict(test))


def test_frames_of_different_categories_are_served_at_once():
    # Threads serving frames whose categories differ each read their own
    # categories' codes, whichever frame's map another thread made last.
    import threading

    pd = pytest.importorskip("pandas")
    train = served_frame(300, 0)
    y = train.i + 3.0 * (train.colour == "green")
    model = ForestRegressor(n_estimators=8, random_state=0).fit(train, y)
    test = served_frame(200, 2)
    frames = [test.assign(colour=pd.Categorical(test.colour, categories=order))
              for order in (["blue", "green", "red"], ["red", "green", "blue"],
                            ["green", "red", "blue", "grey"])]
    expected = model.predict(test)
    wrong = []

    def serve(k):
        for r in range(60):
            if not np.array_equal(model.predict(frames[(k + r) % 3]), expected):
                wrong.append((k, r))

    threads = [threading.Thread(target=serve, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert wrong == []


def test_categories_are_encoded_through_their_dictionary_as_through_their_values():
    levels = pa.array(["a", "b", "c"])
    indices = pa.array([0, 1, None, 2, 3, 0, 4], pa.int8())
    dictionary = pa.array(["b", "a", None, "c", "zz"])
    column = pa.DictionaryArray.from_arrays(indices, dictionary)
    plain = column.cast(pa.string())
    for given in (column, plain):
        with pytest.raises(ValueError, match="holds the category 'zz'"):
            trov._inputs.encode(given, levels, "g")
        encoded = trov._inputs.encode(given, levels, "g", unseen_as_missing=True)
        assert encoded.to_pylist() == ["b", "a", None, None, "c", "b", None]
        assert encoded.indices.to_pylist() == [1, 0, None, None, 2, 1, None]


@pytest.mark.parametrize("Estimator", [ForestClassifier, ForestRegressor])
def test_decision_path_is_the_chain_from_the_root_to_the_leaf_apply_gives(Estimator):
    X, y = load_diabetes(return_X_y=True)
    if Estimator is ForestClassifier:
        y = y > 140
    model = Estimator(n_estimators=4, max_depth=6, random_state=3).fit(X, y)
    indicator, ptr = model.decision_path(X[:50])
    leaves = model.apply(X[:50])
    sizes = [model.forest_.tree(t).num_rows for t in range(4)]
    assert ptr.tolist() == np.concatenate([[0], np.cumsum(sizes)]).tolist()
    assert indicator.shape == (50, ptr[-1]) and set(indicator.data) == {1}
    for t in range(4):
        tree = model.forest_.tree(t).to_pydict()
        children = {n: (a, b) for n, a, b in zip(tree["node"], tree["true_child"],
                                                 tree["false_child"]) if tree["test"][n] != "leaf"}
        for row in range(50):
            path = indicator[row, ptr[t]:ptr[t + 1]].nonzero()[1].tolist()
            # Pre-order numbers grow along a path: root, a child of it, ..., the leaf.
            assert path[0] == 0 and path[-1] == leaves[row, t]
            assert all(b in children[a] for a, b in zip(path, path[1:]))
            assert len(path) - 1 <= 6


def test_n_jobs_none_is_one_thread_unless_joblib_says_more():
    from joblib import parallel_config

    model = ForestRegressor()
    assert model._threads() == 1
    with parallel_config(n_jobs=3):
        assert model._threads() == 3
    assert model.set_params(n_jobs=-1)._threads() is None  # every core
    assert model.set_params(n_jobs=2)._threads() == 2


def test_polars_categories_arrow_streams_and_mixed_lists_are_inputs():
    columns, label = mixed_data()
    table = pa.table(columns)
    model = ForestClassifier(n_estimators=15, random_state=4).fit(table, label)
    expected = model.predict_proba(table)

    def stream():
        return pa.RecordBatchReader.from_batches(table.schema, table.to_batches(max_chunksize=50))

    inputs = {"a RecordBatchReader": stream}
    pl = None
    try:
        import polars as pl
    except ImportError:
        pass
    if pl is not None:
        for dtype in (pl.Categorical, pl.Enum(["red", "green", "blue"])):
            inputs[f"polars {dtype}"] = lambda dtype=dtype: pl.DataFrame(columns).with_columns(
                pl.col("colour").cast(dtype))
        # A LazyFrame is collected, for fitting as for predicting.
        inputs["a polars LazyFrame"] = lambda: pl.DataFrame(columns).lazy()
        lazy = ForestClassifier(n_estimators=15, random_state=4).fit(inputs["a polars LazyFrame"](),
                                                                     label)
        assert lazy.forest_.to_bytes() == model.forest_.to_bytes()
    for name, make in inputs.items():
        np.testing.assert_array_equal(model.predict_proba(make()), expected, err_msg=name)
        refit = ForestClassifier(n_estimators=15, random_state=4).fit(make(), label)
        assert refit.forest_.to_bytes() == model.forest_.to_bytes(), name
    # A list mixing numbers and strings keeps its numeric columns numeric, so
    # a number not seen during fit still predicts.
    rows = [[float(x), c] for x, c in zip(columns["x"], columns["colour"])]
    mixed = ForestClassifier(n_estimators=15, random_state=4).fit(rows, label)
    assert [kind for _, kind in mixed.forest_._feature_kinds] == [2, 13]  # float64, categories
    assert mixed.predict([[123.456, "red"]]).shape == (1,)


def test_columns_of_a_kind_trov_cannot_split_on_are_named():
    table = pa.table({"x": [1.0, 2.0, 3.0], "when": pa.array([0, 1, 2], pa.timestamp("s"))})
    with pytest.raises(ValueError, match=r"^Column 'when' holds timestamp\[s\] values, which trov "
                                         "cannot use as a feature"):
        ForestRegressor(n_estimators=2).fit(table, [1.0, 2.0, 3.0])


@pytest.mark.parametrize("Estimator, y", [(ForestRegressor, [2.0]), (ForestClassifier, ["a"])])
def test_oob_score_without_out_of_bag_rows_warns_and_fits(Estimator, y):
    with pytest.warns(UserWarning, match="^Some inputs do not have OOB scores"):
        model = Estimator(n_estimators=3, oob_score=True, random_state=0).fit([[1.0]], y)
    assert np.isnan(model.oob_score_)
    # Rows that have an estimate are scored; the others only warn.
    X = np.arange(8.0).reshape(-1, 1)
    target = np.array([0.0, 1, 0, 1, 0, 1, 0, 1]) if Estimator is ForestRegressor else \
        np.array(["a", "b"] * 4)
    with pytest.warns(UserWarning, match="^Some inputs do not have OOB scores"):
        model = Estimator(n_estimators=2, oob_score=True, random_state=0).fit(X, target)
    assert np.isfinite(model.oob_score_)


def test_predict_proba_uses_the_fitted_forest_after_set_params():
    X, y = load_breast_cancer(return_X_y=True)
    model = ForestClassifier(n_estimators=50, random_state=0).fit(X, y)
    before = model.predict_proba(X)
    model.set_params(n_estimators=20)
    np.testing.assert_array_equal(model.predict_proba(X), before)
    np.testing.assert_allclose(before.sum(axis=1), 1.0)


def test_float_input_served_directly_predicts_and_refuses_as_the_general_path():
    pytest.importorskip("pandas")
    X, y = load_diabetes(return_X_y=True, as_frame=True)
    model = ForestRegressor(n_estimators=10, random_state=3).fit(X, y)
    expected = model.predict(pa.Table.from_pandas(X))  # the general input layer
    for given in (X, X.to_numpy(), X.head(1)):
        got = model.predict(given)
        np.testing.assert_array_equal(got, expected[: len(got)])
    # Other dtypes take the general path, as before.
    as_float32 = X.to_numpy().astype(np.float32)
    np.testing.assert_array_equal(model.predict(as_float32),
                                  model.predict(pa.table({c: as_float32[:, j]
                                                          for j, c in enumerate(X.columns)})))
    # Missing values take the served path too, and go where the general path sends them.
    with_nan = X.assign(bmi=np.where(np.arange(len(X)) % 3 == 0, np.nan, X["bmi"]))
    np.testing.assert_array_equal(model.predict(with_nan),
                                  model.predict(pa.Table.from_pandas(with_nan)))
    with pytest.raises(ValueError, match="infinity"):
        model.predict(X.assign(bmi=np.inf))
    with pytest.raises(ValueError, match="feature names should match"):
        model.predict(X[list(X.columns[::-1])])
    with pytest.raises(ValueError, match="X has 3 features"):
        model.predict(X.to_numpy()[:, :3])


def forest_of(X, y, trees, tries, seed):
    """The forest an estimator should grow: the same table, labels and tries."""
    classes, codes = np.unique(y, return_inverse=True)
    decision = pa.DictionaryArray.from_arrays(pa.array(codes.astype(np.int32)),
                                              pa.array([str(c) for c in classes]))
    table = pa.table({f"x{j}": X[:, j] for j in range(X.shape[1])})
    # The estimators keep covers (for feature_importances_) and their
    # leaves' class shares (for predict_proba), learn where missing values
    # go and measure no permutation importance unless asked.
    return trov.RandomForest(table, decision, trees, tries, True, False, False, seed, True,
                             covers=True, missing="learn", leaf_class_shares=True)


@pytest.mark.parametrize("max_features, width, tries", [
    ("sqrt", 10, 3),  # scikit-learn's max(1, int(sqrt(10)))
    ("sqrt", 8, 2),   # floored: RandomForest's default rounds sqrt(8) to 3
    ("sqrt", 24, 4),  # 4.9
    ("log2", 10, 3),  # int(log2(10))
    (4, 10, 4), (np.int64(10), 10, 10),
    (0.5, 10, 5), (0.01, 10, 1),
    (None, 10, 10),
])
def test_max_features_become_tries(max_features, width, tries):
    X, y = load_breast_cancer(return_X_y=True)
    X = X[:200, :width]
    y = y[:200]
    model = ForestClassifier(n_estimators=8, max_features=max_features, random_state=5).fit(X, y)
    assert model.forest_.to_bytes() == forest_of(X, y, 8, tries, 5).to_bytes()


@pytest.mark.parametrize("max_features", ["cube", 0, 11, 1.5, 0.0, True, [3]])
def test_invalid_max_features_are_refused(max_features):
    X, y = load_breast_cancer(return_X_y=True)
    with pytest.raises(ValueError, match="max_features"):
        ForestClassifier(n_estimators=2, max_features=max_features).fit(X[:50, :10], y[:50])


def test_random_state_generators_and_n_jobs():
    X, y = load_breast_cancer(return_X_y=True)
    X, y = X[:150, :6], y[:150]

    def grown(**params):
        return ForestClassifier(n_estimators=6, **params).fit(X, y).forest_.to_bytes()

    # A Generator or a RandomState in the same state gives the same forest;
    # the seed is drawn from it, so the next draw gives another.
    for make in (np.random.default_rng, np.random.RandomState):
        assert grown(random_state=make(3)) == grown(random_state=make(3))
        state = make(3)
        assert grown(random_state=state) != grown(random_state=state)
    # An int seed is the forest's seed; the thread count never matters.
    expected = forest_of(X, y, 6, None, 11).to_bytes()
    for n_jobs in (None, 1, 2, -1, -2, -1000):
        assert grown(random_state=11, n_jobs=n_jobs) == expected, n_jobs
    for bad in (0, 1.5, "two"):
        with pytest.raises(ValueError, match="n_jobs"):
            grown(random_state=11, n_jobs=bad)
    with pytest.raises(ValueError, match="random_state"):
        grown(random_state="seven")


def test_dense_matrices_of_any_layout_predict_as_tables():
    X, y = load_breast_cancer(return_X_y=True)
    X = X[:, :6]
    labels = np.where(y == 1, "b", "m")
    reg = ForestRegressor(n_estimators=6, random_state=1).fit(X, X[:, 0] * 2)
    cls = ForestClassifier(n_estimators=6, random_state=1).fit(X, labels)
    for layout in (X[::3], np.asfortranarray(X[::3]), np.ascontiguousarray(X[::3]), X[::-3],
                   X[::3, ::-1][:, ::-1]):
        table = pa.table({f"x{j}": np.ascontiguousarray(layout[:, j]) for j in range(6)})
        got = reg.forest_._predict_dense(layout, 0)
        assert got.equals(reg.forest_.predict(table, 0, True))
        votes = cls.forest_._predict_dense(layout, 0, None, True)
        assert votes.equals(cls.forest_.predict_votes(table, True))
    with pytest.raises(TypeError, match="expected a 2-D buffer of float64 values"):
        reg.forest_._predict_dense(X.astype(np.float32), 0)
    with pytest.raises(ValueError, match="^x has 5 columns but the model was trained on 6$"):
        reg.forest_._predict_dense(X[:, :5], 0)
    # A model with other column kinds refuses float columns, as predict does.
    other = trov.RandomForest(pa.table({"k": np.arange(20)}), pa.array(np.arange(20.0)), 3, None,
                              True, False, False, 1, False)
    with pytest.raises(trov.PanicException, match="^Column types do not match$"):
        other._predict_dense(np.zeros((2, 1)), 0)


def test_scikit_learn_attributes_log_proba_and_verbose(capfd):
    X, y = load_breast_cancer(return_X_y=True)
    model = ForestClassifier(n_estimators=8, random_state=0).fit(X, y)
    assert model.n_classes_ == 2 and model.n_outputs_ == 1
    proba = model.predict_proba(X)
    log_proba = model.predict_log_proba(X)
    finite = proba > 0
    np.testing.assert_array_equal(log_proba[finite], np.log(proba[finite]))
    assert np.all(log_proba[~finite] == -np.inf)
    assert ForestRegressor(n_estimators=2).fit(X, y.astype(float)).n_outputs_ == 1
    ForestClassifier(n_estimators=6, verbose=1).fit(X, y)
    assert "6/6 trees" in capfd.readouterr().err
    ForestClassifier(n_estimators=6, verbose=0).fit(X, y)
    assert capfd.readouterr().err == ""


def test_huge_n_jobs_changes_nothing():
    X, y = load_diabetes(return_X_y=True)
    one = ForestRegressor(n_estimators=4, random_state=1, n_jobs=1).fit(X, y)
    huge = ForestRegressor(n_estimators=4, random_state=1, n_jobs=2**63).fit(X, y)
    assert huge.forest_.to_bytes() == one.forest_.to_bytes()
    np.testing.assert_array_equal(huge.predict(X), one.predict(X))


def test_pickle_and_deepcopy_round_trip():
    X, y = load_diabetes(return_X_y=True)
    model = ForestRegressor(n_estimators=20, random_state=2, oob_score=True).fit(X, y)
    for again in (pickle.loads(pickle.dumps(model)), copy.deepcopy(model)):
        np.testing.assert_array_equal(again.predict(X), model.predict(X))
        assert again.forest_.to_bytes() == model.forest_.to_bytes()
    raw = trov.RandomForest.from_bytes(model.forest_.to_bytes())
    assert pickle.loads(pickle.dumps(raw)).to_bytes() == raw.to_bytes()


def test_a_tampered_pickle_is_a_value_error():
    X, y = load_diabetes(return_X_y=True)
    model = ForestRegressor(n_estimators=3, random_state=2).fit(X, y)
    blob = model.forest_.to_bytes()

    class Tampered:
        """Pickles as the forest does, from bytes of its own."""

        def __init__(self, data):
            self.data = data

        def __reduce__(self):
            return trov.RandomForest.from_bytes, (self.data,)

    # Tree records that end inside a tree, and a model with bytes after it.
    branch_only = bytes.fromhex("01 01 01 00 00" "01 04 00 00 01 01 78 01 02 01 00")
    for forged in (branch_only, blob + b"\x00"):
        model.forest_ = Tampered(forged)
        with pytest.raises(ValueError, match="^Malformed model bytes: "):
            pickle.loads(pickle.dumps(model))


def test_importances_and_oob_attributes():
    X, y = load_diabetes(return_X_y=True)
    model = ForestRegressor(n_estimators=40, random_state=0, oob_score=True,
                            importances="permutation").fit(X, y)
    for shares in (model.feature_importances_, model.permutation_importances_):
        assert shares.min() >= 0
        assert shares.sum() == pytest.approx(1.0)
    assert model.importances_raw_.shape == (10,)
    assert 0.2 < model.oob_score_ < 0.7 and model.oob_prediction_.shape == (len(y),)


def test_pipeline_cross_validation_and_grid_search_match_scikit_learn():
    X, y = load_breast_cancer(return_X_y=True)
    # Repeated folds, so that one split's luck does not decide a point of accuracy.
    folds = RepeatedStratifiedKFold(n_splits=5, n_repeats=3, random_state=0)
    pipe = Pipeline([("identity", FunctionTransformer()),
                     ("forest", ForestClassifier(n_estimators=200, random_state=0))])
    ours = cross_val_score(pipe, X, y, cv=folds).mean()
    theirs = cross_val_score(RandomForestClassifier(n_estimators=200, random_state=0), X, y,
                             cv=folds).mean()
    assert abs(ours - theirs) <= 0.01, (ours, theirs)
    grid = {"n_estimators": [20, 40], "max_features": ["sqrt", 0.3]}
    search = GridSearchCV(ForestClassifier(random_state=0), grid, cv=3, n_jobs=2).fit(X, y)
    reference = GridSearchCV(RandomForestClassifier(random_state=0), grid, cv=3).fit(X, y)
    assert abs(search.best_score_ - reference.best_score_) <= 0.01, (search.best_score_,
                                                                      reference.best_score_)


def test_progress_reaches_the_callable():
    X, y = load_diabetes(return_X_y=True)
    seen = []
    ForestRegressor(n_estimators=12, random_state=0,
                    progress=lambda done, total: seen.append((done, total))).fit(X, y)
    assert seen[-1] == (12, 12)
    with pytest.raises(ValueError, match="^The 'progress' parameter of ForestRegressor must be "
                                         ".* or a callable. Got 'yes' instead.$"):
        ForestRegressor(progress="yes").fit(X, y)


@pytest.mark.parametrize("Estimator", [ForestClassifier, ForestRegressor])
def test_every_parameter_declares_the_values_it_takes(Estimator):
    # scikit-learn's _parameter_constraints, for every parameter of __init__.
    assert set(Estimator._parameter_constraints) == set(Estimator().get_params())
    X, y = load_diabetes(return_X_y=True)
    name = Estimator.__name__
    for param, value, allowed in [
        ("n_estimators", 0, "an int in the range \\[1, inf\\)"),
        ("max_features", "cube", "a str among"),
        ("random_state", "seven", "None, an instance of 'int', an instance of .*Generator"),
        ("n_jobs", 0, "an int in the range \\(-inf, -1\\], an int in the range \\[1, inf\\) or None"),
        ("oob_score", "yes", "an instance of 'bool'"),
    ]:
        with pytest.raises(ValueError, match=f"^The '{param}' parameter of {name} must be "
                                             f"{allowed}.*Got {value!r} instead.$"):
            Estimator(**{param: value}).fit(X[:40], y[:40])


def _expected_failures(estimator):
    # trov takes string features as categories, so an object array of strings
    # is valid input rather than the TypeError this check expects.
    # As for scikit-learn's own forests (which it marks the same way): with
    # bootstrap a weight is a row's chance to be drawn, so a weight of 2 and
    # a row given twice make different draws.
    unlike_repeats = "sample_weight is not equivalent to removing/repeating samples."
    return {"check_dtype_object": "string features are categories in trov, not an error",
            "check_sample_weight_equivalence_on_dense_data": unlike_repeats,
            "check_sample_weight_equivalence_on_sparse_data": unlike_repeats}


@sklearn.utils.estimator_checks.parametrize_with_checks(
    [ForestClassifier(n_estimators=10, random_state=0),
     ForestRegressor(n_estimators=10, random_state=0)],
    expected_failed_checks=_expected_failures)
def test_scikit_learn_estimator_checks(estimator, check):
    check(estimator)


def test_numeric_data_predicts_the_same_from_numpy_pandas_and_pyarrow():
    pd = pytest.importorskip("pandas")
    rng = np.random.default_rng(4)
    X = rng.normal(size=(200, 3))
    y = X[:, 0] + X[:, 1] ** 2
    model = ForestRegressor(n_estimators=20, random_state=1).fit(X, y)
    expected = model.predict(X)
    for name, data in {"list": X.tolist(), "pandas": pd.DataFrame(X),
                       "pyarrow": pa.table({f"c{j}": X[:, j] for j in range(3)})}.items():
        np.testing.assert_array_equal(model.predict(data), expected, err_msg=name)


@pytest.mark.parametrize("options, weighted", [
    ({}, False),
    ({"max_samples": 0.5}, False),
    ({"bootstrap": False, "max_samples": 120}, False),
    ({}, True),
    ({"bootstrap": False}, True),  # whole weights: rows repeat as often as their weight
])
def test_estimators_samples_are_the_rows_each_tree_drew(options, weighted):
    # The regressor that keeps its leaf values reports every tree's draws
    # of every row (draws()), which these must count.
    rng = np.random.default_rng(3)
    X = rng.normal(size=(200, 3))
    y = X[:, 0] + rng.normal(size=200)
    weights = (np.arange(200) % 3).astype(float) if weighted else None
    model = ForestRegressor(n_estimators=6, keep_leaf_values=True, random_state=4, **options)
    model.fit(X, y, sample_weight=weights)
    samples = model.estimators_samples_
    draws = np.array(model.forest_.draws().to_pylist())
    assert len(samples) == 6
    for t, rows in enumerate(samples):
        assert rows.dtype == np.intp and np.all(np.diff(rows) >= 0)
        np.testing.assert_array_equal(np.bincount(rows, minlength=200), draws[:, t])
    # The classifier's draws, by the same rule, leave out the rows that
    # make its out-of-bag estimates.
    labels = (y > 0).astype(int)
    clf = ForestClassifier(n_estimators=6, random_state=4, oob_score=True).fit(X, labels)
    drawn = np.zeros(200, bool)
    left_out = np.zeros(200, bool)
    for rows in clf.estimators_samples_:
        here = np.zeros(200, bool)
        here[rows] = True
        left_out |= ~here
        drawn |= here
    np.testing.assert_array_equal(~np.isnan(clf.oob_decision_function_[:, 0]), left_out)
