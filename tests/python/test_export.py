"""Export to ONNX and treelite: the exported model predicts trov's numbers."""

import io
import json

import numpy as np
import pyarrow as pa
import pytest

import trov
from trov import export

N_TREES = 12


def _session(ort, model, **options):
    """An onnxruntime session of `model`'s export on one thread: it then adds
    the trees in order, as trov does, and gives trov's bits."""
    settings = ort.SessionOptions()
    settings.intra_op_num_threads = 1
    return ort.InferenceSession(export.to_onnx(model, **options).SerializeToString(), settings)


def _table(rows, seed, missing):
    """Every kind of column a forest splits: floats with many ties (values
    fall on thresholds), -0.0 beside 0.0, integers, unsigned integers,
    booleans, a narrow and a wide categorical column (level subsets and code
    thresholds) and a second narrow one (subset tests below subset tests)."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=rows).round(1)
    x[rng.random(rows) < 0.05] = -0.0
    columns = {
        "x": x,
        "i": rng.integers(-3, 4, rows),
        "u": pa.array(rng.integers(0, 6, rows), pa.uint8()),
        "b": rng.random(rows) < 0.4,
        "narrow": pa.array(rng.choice(list("abcdef"), rows)).dictionary_encode(),
        "wide": pa.array([f"w{k:02d}" for k in rng.integers(0, 30, rows)]).dictionary_encode(),
        "two": pa.array(rng.choice(list("pqrs"), rows)).dictionary_encode(),
    }
    if missing:
        holes = rng.random(rows) < 0.1
        columns["x"] = np.where(holes, np.nan, x)
        columns["i"] = pa.array(columns["i"], mask=rng.random(rows) < 0.1)
        narrow = columns["narrow"]
        columns["narrow"] = pa.DictionaryArray.from_arrays(
            pa.array(narrow.indices.to_numpy(), mask=rng.random(rows) < 0.1), narrow.dictionary
        )
    return pa.table(columns)


def _target(table, task, seed):
    rng = np.random.default_rng(seed + 1)
    x = np.nan_to_num(table.column("x").to_numpy(zero_copy_only=False))
    codes = table.column("narrow").chunk(0).indices.to_numpy(zero_copy_only=False)
    signal = x + np.isin(np.nan_to_num(codes), [1, 3]) + 0.3 * rng.normal(size=len(x))
    if task == "regression":
        return pa.array(signal)
    n_classes = 2 if task.endswith("2") else 5
    edges = np.quantile(signal, np.linspace(0, 1, n_classes + 1)[1:-1])
    names = np.array([f"c{k}" for k in range(n_classes)])
    return pa.array(names[np.digitize(signal, edges)]).dictionary_encode()


def _forest(task, missing, shares=False, seed=3, **options):
    """A forest trained on the first 600 rows of a table of 900, and the table."""
    full = _table(900, seed, missing)
    table = full.slice(0, 600)
    y = _target(table, task, seed)
    if missing:
        options["missing"] = "learn"
    if shares:
        options["leaf_class_shares"] = True
    model = trov.RandomForest(
        table, y, N_TREES, None, True, False, False, seed, task != "regression", **options
    )
    return model, full


def _probe(model, probe):
    """The rows of `probe` (the training rows and others, missing values
    included for a forest that learns them), then rows whose values are the
    thresholds."""
    matrix = export.to_matrix(model, probe)
    cuts = []
    for i in range(model.n_trees):
        tree = model.tree(i).to_pandas()
        greater = tree[tree.test == "greater"]
        for column, threshold in zip(greater.column, greater.threshold):
            row = matrix[len(cuts) % len(matrix)].copy()
            row[column] = threshold
            cuts.append(row)
    return probe, np.vstack([matrix, np.array(cuts)])


def _trov_output(model, rows_table, task):
    if task == "regression":
        return model.predict(rows_table, 0, True).to_numpy()
    if model.keeps_leaf_shares:
        shares = model.predict_shares(rows_table, True)
        return shares.flatten().to_numpy().reshape(len(shares), -1)
    votes = model.predict_votes(rows_table, True)
    return np.array([c.to_numpy() for c in votes.columns], dtype=np.float64).T / model.n_trees


CASES = [
    # (task, learned missing values, leaf class shares)
    ("regression", False, False),
    ("regression", True, False),
    ("classification2", False, False),
    ("classification5", False, False),
    ("classification5", True, False),
    ("classification2", False, True),
    ("classification5", True, True),
]


def _expected(model, probe_table, matrix, task):
    """trov's output on the probe rows: the probe table's own rows, then the
    threshold rows predicted through `to_matrix`'s inverse."""
    head = _trov_output(model, probe_table, task)
    extra = matrix[probe_table.num_rows :]
    if len(extra) == 0:
        return head
    tail_table = _threshold_table(model, probe_table, extra)
    return np.concatenate([head, _trov_output(model, tail_table, task)])


def _threshold_table(model, probe_table, extra):
    """Rows `extra` (float64, in the model's columns) as a table of the probe
    table's types."""
    columns = []
    for j, column in enumerate(probe_table.columns):
        values = extra[:, j]
        missing = np.isnan(values)
        kind = column.type
        if pa.types.is_dictionary(kind):
            dictionary = column.chunk(0).dictionary
            codes = pa.array(
                np.where(missing, 0, values).astype(kind.index_type.to_pandas_dtype()), mask=missing
            )
            columns.append(pa.DictionaryArray.from_arrays(codes, dictionary))
        elif pa.types.is_boolean(kind):
            columns.append(pa.array(values > 0.5, mask=missing))
        else:
            columns.append(pa.array(np.where(missing, 0, values), mask=missing).cast(kind))
    return pa.table(columns, names=probe_table.column_names)


@pytest.mark.parametrize("task,missing,shares", CASES)
def test_onnx_predicts_what_trov_predicts(task, missing, shares):
    pytest.importorskip("onnx")
    ort = pytest.importorskip("onnxruntime")
    model, table = _forest(task, missing, shares)
    probe_table, matrix = _probe(model, table)
    expected = _expected(model, probe_table, matrix, task)
    for set_membership in (True, False):
        session = _session(ort, model, set_membership=set_membership)
        out = session.run(None, {"input": matrix})
        if task == "regression":
            np.testing.assert_array_equal(out[0][:, 0], expected)
        else:
            labels, probabilities = out
            np.testing.assert_array_equal(probabilities, expected)
            first_best = np.array(model.classes)[np.argmax(expected, axis=1)]
            assert list(labels) == list(first_best)


@pytest.mark.parametrize("task,missing,shares", CASES)
def test_treelite_predicts_what_trov_predicts(task, missing, shares):
    treelite = pytest.importorskip("treelite")
    model, table = _forest(task, missing, shares)
    probe_table, matrix = _probe(model, table)
    expected = _expected(model, probe_table, matrix, task)
    out = treelite.gtil.predict(export.to_treelite(model), matrix)
    if task == "regression":
        # Both add the trees in order and divide by their count.
        np.testing.assert_array_equal(out[:, 0, 0], expected)
    else:
        np.testing.assert_array_equal(out[:, 0, :], expected)


def test_onnx_model_is_valid_and_describes_its_rows():
    onnx = pytest.importorskip("onnx")
    model, table = _forest("classification5", True)
    proto = export.to_onnx(model)
    onnx.checker.check_model(proto, full_check=True)
    meta = {p.key: p.value for p in proto.metadata_props}

    assert json.loads(meta["trov.columns"]) == ["x", "i", "u", "b", "narrow", "wide", "two"]
    categories = json.loads(meta["trov.categories"])
    for name in ("narrow", "wide", "two"):
        assert categories[name] == table.column(name).chunk(0).dictionary.to_pylist()
    assert sorted(categories["narrow"]) == list("abcdef")
    assert json.loads(meta["trov.classes"]) == model.classes
    assert sorted(model.classes) == [f"c{k}" for k in range(5)]
    assert _forest("regression", False)[0].classes is None
    assert [i.name for i in proto.graph.input] == ["input"]
    assert [o.name for o in proto.graph.output] == ["label", "probabilities"]
    tree_nodes = [n for n in proto.graph.node if n.op_type == "TreeEnsemble"]
    assert len(tree_nodes) == 1 and tree_nodes[0].domain == "ai.onnx.ml"


def test_one_leaf_trees_and_loaded_forests_export():
    pytest.importorskip("onnx")
    ort = pytest.importorskip("onnxruntime")
    treelite = pytest.importorskip("treelite")
    table = _table(200, 1, False)
    y = _target(table, "regression", 1)
    stumps = trov.RandomForest(
        table, y, 4, None, True, False, False, 1, False, min_samples_split=1000
    )
    voting, full = _forest("classification5", False)
    loaded = trov.RandomForest.from_bytes(voting.to_bytes())
    for model, task, rows in ((stumps, "regression", table), (loaded, "classification5", full)):
        matrix = export.to_matrix(model, rows)
        expected = _trov_output(model, rows, task)
        out = _session(ort, model).run(None, {"input": matrix})
        got = treelite.gtil.predict(export.to_treelite(model), matrix)
        if task == "regression":
            np.testing.assert_array_equal(out[0][:, 0], expected)
            np.testing.assert_array_equal(got[:, 0, 0], expected)
        else:
            np.testing.assert_array_equal(out[1], expected)
            np.testing.assert_array_equal(got[:, 0, :], expected)


def test_the_fast_treelite_layout_is_the_builders():
    """The trees written through treelite's field accessors are the trees
    its model builder makes node by node (a test nothing passes, "never" or
    an empty level subset, as a numerical test against +inf)."""
    treelite = pytest.importorskip("treelite")
    from treelite.model_builder import Metadata, ModelBuilder, PostProcessorFunc, TreeAnnotation

    model, _ = _forest("classification5", True, shares=True)
    fast = export.to_treelite(model)
    width = len(model.classes)
    builder = ModelBuilder(
        threshold_type="float64",
        leaf_output_type="float64",
        metadata=Metadata(
            num_feature=7,
            task_type="kMultiClf",
            average_tree_output=True,
            num_target=1,
            num_class=[width],
            leaf_vector_shape=(1, width),
        ),
        tree_annotation=TreeAnnotation(
            num_tree=model.n_trees, target_id=[0] * model.n_trees, class_id=[-1] * model.n_trees
        ),
        postprocessor=PostProcessorFunc(name="identity"),
        base_scores=[0.0] * width,
        attributes=export._read(model).metadata(),
    )
    for i in range(model.n_trees):
        tree = model.tree(i).to_pandas()
        builder.start_tree()
        for row in tree.itertuples():
            builder.start_node(int(row.node))
            if row.test == "leaf":
                builder.leaf([float(v) for v in row.shares])
            elif row.test == "in_levels" and int(row.level_mask) != 0:
                builder.categorical_test(
                    int(row.column),
                    default_left=bool(row.missing_child == row.true_child),
                    category_list=[k for k in range(63) if (int(row.level_mask) >> k) & 1],
                    category_list_right_child=False,
                    left_child_key=int(row.true_child),
                    right_child_key=int(row.false_child),
                )
            else:
                builder.numerical_test(
                    int(row.column),
                    float(row.threshold) if row.test == "greater" else np.inf,
                    default_left=bool(row.missing_child == row.true_child),
                    opname=">",
                    left_child_key=int(row.true_child),
                    right_child_key=int(row.false_child),
                )
            builder.end_node()
        builder.end_tree()
    built = builder.commit()
    assert fast.dump_as_json(pretty_print=False) == built.dump_as_json(pretty_print=False)
    # And it survives treelite's own serialization.
    again = treelite.Model.deserialize_bytes(fast.serialize_bytes())
    assert again.dump_as_json(pretty_print=False) == built.dump_as_json(pretty_print=False)


def test_estimators_export_with_their_labels_and_encoding():
    pytest.importorskip("sklearn")
    pd = pytest.importorskip("pandas")
    pytest.importorskip("onnx")
    ort = pytest.importorskip("onnxruntime")
    treelite = pytest.importorskip("treelite")
    rng = np.random.default_rng(0)
    rows = 400
    frame = pd.DataFrame(
        {
            "size": rng.normal(size=rows),
            "colour": pd.Categorical(rng.choice(["red", "green", "blue"], rows)),
        }
    )
    frame.loc[rng.random(rows) < 0.1, "size"] = np.nan
    labels = np.where(frame["size"].fillna(0) + (frame["colour"] == "red") > 0.5, 7, 3)
    classifier = trov.ForestClassifier(n_estimators=10, random_state=0).fit(frame, labels)
    regressor = trov.ForestRegressor(n_estimators=10, random_state=0).fit(
        frame, frame["size"].fillna(1.0) * 2
    )
    new = frame.copy()
    new["colour"] = pd.Categorical(rng.choice(["red", "green", "purple"], rows))  # unseen
    matrix = export.to_matrix(classifier, new)
    assert np.isnan(matrix[new["colour"] == "purple", 1]).all()
    label, probabilities = _session(ort, classifier).run(None, {"input": matrix})
    np.testing.assert_array_equal(probabilities, classifier.predict_proba(new))
    assert label.dtype == np.int64 and list(label) == list(classifier.predict(new))
    got = treelite.gtil.predict(export.to_treelite(classifier), matrix)
    np.testing.assert_array_equal(got[:, 0, :], classifier.predict_proba(new))
    matrix = export.to_matrix(regressor, new)
    out = _session(ort, regressor).run(None, {"input": matrix})
    np.testing.assert_array_equal(out[0][:, 0], regressor.predict(new))
    got = treelite.gtil.predict(export.to_treelite(regressor), matrix)
    np.testing.assert_array_equal(got[:, 0, 0], regressor.predict(new))


@pytest.mark.parametrize("exporter", ["to_onnx", "to_treelite"])
def test_refusals(exporter):
    pytest.importorskip("onnx" if exporter == "to_onnx" else "treelite")
    table = _table(100, 2, False)
    y = _target(table, "regression", 2)
    unkept = trov.RandomForest(table, y, 3, None, False, False, True, 1, False)
    with pytest.raises(ValueError, match="did not keep its trees"):
        getattr(export, exporter)(unkept)
    part = trov.RandomForest(table, y, 4, None, True, False, False, 1, False, tree_range=(0, 2))
    with pytest.raises(ValueError, match="partial forest"):
        getattr(export, exporter)(part)
    with pytest.raises(ValueError, match="trov.RandomForest or a fitted trov estimator"):
        getattr(export, exporter)(object())


def test_save_onnx_writes_the_model_to_onnx_gives(tmp_path):
    onnx = pytest.importorskip("onnx")
    model, _ = _forest("classification5", True, shares=True)
    proto = export.to_onnx(model)
    buffer = io.BytesIO()
    export.save_onnx(model, buffer)
    assert onnx.load_from_string(buffer.getvalue()) == proto
    export.save_onnx(model, tmp_path / "forest.onnx")
    assert onnx.load(str(tmp_path / "forest.onnx")) == proto
    # onnx's own writer gives a model that parses back the same.
    assert onnx.load_from_string(proto.SerializeToString()) == proto


@pytest.mark.parametrize(
    "labels",
    [np.array([3, 7]), np.array([False, True]), np.array([1.0, 2.0]), np.array(["no", "yes"])],
    ids=["int", "bool", "float", "str"],
)
def test_onnx_labels_are_the_estimators(labels):
    pytest.importorskip("sklearn")
    pytest.importorskip("onnx")
    ort = pytest.importorskip("onnxruntime")
    rng = np.random.default_rng(1)
    X = rng.normal(size=(300, 3))
    y = labels[(X[:, 0] > 0).astype(int)]
    classifier = trov.ForestClassifier(n_estimators=5, random_state=0).fit(X, y)
    label, _ = _session(ort, classifier).run(None, {"input": X})
    assert label.dtype == classifier.predict(X).dtype or label.dtype == object
    assert list(label) == list(classifier.predict(X))


@pytest.mark.parametrize("task,shares", [("regression", False), ("classification5", True)])
def test_treelites_code_generator_compiles_trovs_numbers(task, shares, tmp_path):
    """tl2cgen, treelite's code generator, compiles the export to a shared
    library that predicts trov's bits, category lists and missing values
    included."""
    tl2cgen = pytest.importorskip("tl2cgen")
    model, table = _forest(task, True, shares)
    matrix = export.to_matrix(model, table)
    library = str(tmp_path / "forest.so")
    tl2cgen.export_lib(export.to_treelite(model), toolchain="gcc", libpath=library)
    got = tl2cgen.Predictor(library).predict(tl2cgen.DMatrix(matrix, dtype="float64"))
    expected = _trov_output(model, table, task)
    np.testing.assert_array_equal(got.reshape(expected.shape), expected)
