"""Monotonic constraints (monotonic_cst): a forest constrained to rise (or
to fall) with a column does so at every point, whatever the data, options
and missing values; it costs little accuracy on a monotone target; what
cannot be constrained is refused; the constraints travel with the model."""

import numpy as np
import pyarrow as pa
import pytest

from trov import ForestClassifier, ForestRegressor, RandomForest

from forest_reports import as_bytes

COLUMNS = ("a", "b", "c", "d", "f")  # the columns that may be constrained


def data(rng, n, classifier):
    """Floats with ties, small integers, booleans, float32, a categorical
    column and a float with NaN; nulls in every column but the first. The
    target rises with some columns, falls with others and wanders with the
    rest."""
    a = np.round(rng.normal(size=n), 1)
    b = rng.integers(-4, 5, n).astype(np.int32)
    c = rng.integers(0, 2, n).astype(bool)
    d = rng.uniform(-2, 2, n).astype(np.float32)
    e = rng.integers(0, 3, n).astype(np.int8)
    f = rng.normal(size=n)
    f[rng.random(n) < 0.15] = np.nan
    signal = (a + 0.4 * b - c + np.sin(3 * d) + (e == 1) + np.nan_to_num(f) ** 2
              + rng.normal(scale=0.7, size=n))

    def holes():
        return rng.random(n) < 0.1

    df = pa.table({"a": a, "b": pa.array(b, mask=holes()), "c": pa.array(c, mask=holes()),
                   "d": pa.array(d, mask=holes()),
                   "e": pa.DictionaryArray.from_arrays(pa.array(e, mask=holes()),
                                                       pa.array(["p", "q", "r"])),
                   "f": f})
    if classifier:
        classes = pa.array(["no", "yes"])
        return df, pa.DictionaryArray.from_arrays(pa.array((signal > 0.3).astype(np.int8)),
                                                  classes)
    return df, pa.array(signal)


def grid(column, n_points):
    """Present values across a column's range and beyond it."""
    values = column.drop_null().to_numpy(zero_copy_only=False)
    if column.type == pa.bool_():
        return pa.array([False, True])
    values = values[~np.isnan(values.astype(np.float64))]
    low, high = float(values.min()) - 1, float(values.max()) + 1
    if pa.types.is_integer(column.type):
        return pa.array(np.arange(int(low), int(high) + 1), column.type)
    points = np.linspace(low, high, n_points - 8)
    # The training values themselves, where the trees' thresholds lie between.
    points = np.sort(np.concatenate([points, rng_pick(values, 8)]))
    return pa.array(points.astype(column.type.to_pandas_dtype()), column.type)


def rng_pick(values, k):
    return np.random.default_rng(len(values)).choice(values, k)


def probes(probe_rows, column, values):
    """Each probe row once per value of `values` in `column`, row-major."""
    repeat = np.repeat(np.arange(probe_rows.num_rows), len(values))
    table = probe_rows.take(pa.array(repeat))
    j = table.column_names.index(column)
    return table.set_column(j, column, pa.array(np.tile(values.to_numpy(zero_copy_only=False),
                                                        probe_rows.num_rows), values.type))


def random_case(seed):
    """The data and options of one property case."""
    rng = np.random.default_rng(seed)
    classifier = bool(seed % 2)
    n = int(rng.integers(300, 1200))
    df, y = data(rng, n, classifier)
    cst = {name: int(rng.choice([-1, 0, 1])) for name in COLUMNS}
    cst[COLUMNS[seed % len(COLUMNS)]] = 1 if seed % 3 else -1
    options = {"missing": "learn", "monotonic_cst": cst}
    if rng.random() < 0.5:
        options["max_depth"] = int(rng.integers(2, 12))
    if rng.random() < 0.4:
        options["min_samples_leaf"] = int(rng.integers(1, 6))
    if rng.random() < 0.3:
        options["max_leaf_nodes"] = int(rng.integers(2, 40))
    if rng.random() < 0.4:
        options["splitter"] = "random"
    if rng.random() < 0.3:
        options["growth_rules"] = "scikit-learn"
    if rng.random() < 0.4:
        options["bootstrap"] = False
        options["max_samples"] = int(n * 0.7)
    if rng.random() < 0.5:
        weights = rng.uniform(0, 3, n)
        if not options.get("bootstrap", True) and rng.random() < 0.5:
            weights = np.floor(weights)  # whole weights repeat rows
        options["sample_weight"] = weights
    if classifier:
        options["leaf_class_shares"] = True
        if rng.random() < 0.5:
            options["criterion"] = "entropy"
    return rng, df, y, classifier, options


CASES = 24
LEAST_PAIRS = 1_000_000 // CASES + 1  # per case, so that all cases probe 10^6 pairs


@pytest.mark.parametrize("seed", range(CASES))
def test_no_probe_pair_breaks_a_constraint(seed):
    """Pairs of rows that differ only in one constrained column (consecutive
    values of a grid across its range) never order the forest's values
    against the constraint: not the mean (regression), not the second
    class's share, not its votes. Every case draws its data, weights,
    missing values, constraints and growth options."""
    rng, df, y, classifier, options = random_case(seed)
    model = RandomForest(df, y, 25, 2, True, False, False, seed, classifier, **options)
    assert model.monotonic_cst == [options["monotonic_cst"].get(c, 0) for c in df.column_names]
    constrained = {column: (direction, grid(df[column].combine_chunks(), 72))
                   for column, direction in options["monotonic_cst"].items() if direction != 0}
    steps_per_row = sum(len(values) - 1 for _, values in constrained.values())
    probe_rows, _ = data(rng, max(400, -(-LEAST_PAIRS // steps_per_row)), classifier)
    pairs = 0
    for column, (direction, values) in constrained.items():
        x = probes(probe_rows, column, values)
        if classifier:
            shares = np.asarray(model.predict_shares(x).flatten()).reshape(-1, 2)[:, 1]
            votes = model.predict_votes(x, True).column(1).to_numpy().astype(np.int64)
            series = [shares, votes]
        else:
            series = [np.asarray(model.predict(x, 0, True))]
        for s in series:
            steps = np.diff(s.reshape(probe_rows.num_rows, len(values)), axis=1) * direction
            assert (steps >= 0).all(), (column, direction, steps.min())
        pairs += probe_rows.num_rows * (len(values) - 1)
    assert pairs >= LEAST_PAIRS


def test_a_split_on_a_constrained_column_orders_its_leaves():
    """One constrained column and one tree: every leaf reached by values
    above a split's threshold is at least every leaf below it."""
    rng = np.random.default_rng(4)
    x = rng.uniform(0, 10, 2000)
    y = np.sin(x) + x / 3 + rng.normal(scale=0.3, size=2000)
    df = pa.table({"x": x})
    for direction in (1, -1):
        model = RandomForest(df, pa.array(y * direction), 1, 1, True, False, False, 1, False,
                             monotonic_cst=[direction])
        values = np.asarray(model.predict(pa.table({"x": np.linspace(-1, 11, 5000)}), 0, True))
        assert (np.diff(values) * direction >= 0).all()
        free = RandomForest(df, pa.array(y * direction), 1, 1, True, False, False, 1, False)
        loose = np.asarray(free.predict(pa.table({"x": np.linspace(-1, 11, 5000)}), 0, True))
        assert (np.diff(loose) * direction < 0).any()  # the constraint did something


def monotone_task(classifier, n, seed, additive):
    """A target that rises with feature 0 alone, or (`additive`) rises with
    features 0 and 1 and falls with feature 2, the others unused."""
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 5))
    signal = 2 * X[:, 0] + np.tanh(3 * X[:, 0])
    if additive:
        signal = 2 * X[:, 0] + np.tanh(2 * X[:, 1]) - X[:, 2]
    if classifier:
        return X, (signal + rng.logistic(scale=0.5, size=n) > 0).astype(int)
    return X, signal + rng.normal(scale=0.5, size=n)


def constraint_cost(estimator, classifier, cst, additive):
    """The test score the constraints cost, and the constrained model."""
    X, y = monotone_task(classifier, 6000, 1, additive)
    X_test, y_test = monotone_task(classifier, 4000, 2, additive)
    free = estimator(n_estimators=100, random_state=0).fit(X, y)
    constrained = estimator(n_estimators=100, random_state=0, monotonic_cst=cst).fit(X, y)
    return free.score(X_test, y_test) - constrained.score(X_test, y_test), constrained, X_test


@pytest.mark.parametrize("classifier", [False, True], ids=["regression", "classification"])
def test_a_constraint_that_the_target_keeps_costs_little_accuracy(classifier):
    estimator = ForestClassifier if classifier else ForestRegressor
    cost, model, X_test = constraint_cost(estimator, classifier, [1, 0, 0, 0, 0], False)
    assert cost <= 0.01
    line = np.tile(X_test[:200], (41, 1))
    line[:, 0] = np.repeat(np.linspace(-3, 3, 41), 200)
    values = (model.predict_proba(line)[:, 1] if classifier
              else model.predict(line)).reshape(41, 200)
    assert (np.diff(values, axis=0) >= 0).all()


@pytest.mark.parametrize("classifier", [False, True], ids=["regression", "classification"])
def test_constraints_cost_what_they_cost_scikit_learn(classifier):
    """With several constrained features, the bounds each split sets its
    subtrees (the midpoint of its sides' values) hold back more of the
    fit; scikit-learn's forests, which bound their trees alike, lose as
    much."""
    from sklearn.ensemble import RandomForestClassifier, RandomForestRegressor

    cst = [1, 1, -1, 0, 0]
    ours, _, _ = constraint_cost(ForestClassifier if classifier else ForestRegressor,
                                 classifier, cst, True)
    theirs, _, _ = constraint_cost(RandomForestClassifier if classifier
                                   else RandomForestRegressor, classifier, cst, True)
    assert ours <= theirs + 0.015


def test_the_default_and_all_zero_constraints_grow_the_unconstrained_forest():
    rng = np.random.default_rng(2)
    df, y = data(rng, 500, False)
    args = (df, y, 8, None, True, True, True, 3, False)
    plain = RandomForest(*args, missing="learn")
    assert plain.monotonic_cst is None
    for none in (None, [0] * 6, {}, {"a": 0}):
        model = RandomForest(*args, missing="learn", monotonic_cst=none)
        assert model.monotonic_cst is None
        assert model.to_bytes() == plain.to_bytes()


def test_constraints_are_saved_and_merged_with_the_forest():
    rng = np.random.default_rng(6)
    df, y = data(rng, 500, True)
    cst = {"a": 1, "d": -1}
    args = (df, y, 10, None, True, True, True, 5, True)
    options = {"missing": "learn", "monotonic_cst": cst, "leaf_class_shares": True}
    whole = RandomForest(*args, **options)
    expected = [1, 0, 0, -1, 0, 0]
    assert whole.monotonic_cst == expected
    loaded = RandomForest.from_bytes(whole.to_bytes())
    assert loaded.monotonic_cst == expected
    assert loaded.to_bytes() == whole.to_bytes()
    # The section follows the others: the forest's bytes without it are
    # the bytes of a forest that says nothing of constraints.
    assert whole.to_bytes().endswith(b"\x05\x07\x06\x02\x00\x00\x01\x00\x00")
    parts = [RandomForest(*args, tree_range=r, **options) for r in ((0, 4), (4, 10))]
    merged = RandomForest.merge([RandomForest.from_part_bytes(p.to_part_bytes())
                                 for p in parts])
    assert merged.monotonic_cst == expected
    assert merged.to_bytes() == whole.to_bytes()
    other = RandomForest(*args, tree_range=(4, 10), **{**options, "monotonic_cst": {"a": 1}})
    with pytest.raises(ValueError, match="comes from a different training call"):
        RandomForest.merge([parts[0], other])
    assert as_bytes(whole.oob_shares()) == as_bytes(merged.oob_shares())


@pytest.mark.parametrize("cst, error, message", [
    ([1, 0], ValueError, "monotonic_cst has 2 entries; the table has 6 columns"),
    ({"z": 1}, ValueError, "monotonic_cst names the column 'z', which the table does not have"),
    ({"e": 1}, ValueError,
     "monotonic_cst constrains column 'e', which is categorical: its levels have no order to "
     "constrain"),
    ([1, 0, 0, 0, 0, 2], ValueError,
     "argument 'monotonic_cst': expected -1, 0 or 1 for entry 5, got 2"),
    ({"a": "up"}, TypeError, "argument 'monotonic_cst': expected an int for column 'a', got 'str'"),
    ("a", TypeError, "argument 'monotonic_cst': expected None, a sequence of -1, 0 and 1"),
    ({1: 1}, TypeError, "argument 'monotonic_cst': a dict's keys are column names, got 'int'"),
], ids=["length", "name", "categorical", "value", "type", "str", "key"])
def test_constraints_that_cannot_hold_are_refused(cst, error, message):
    rng = np.random.default_rng(1)
    df, y = data(rng, 200, False)
    with pytest.raises(error, match=message.replace("(", r"\(").replace(")", r"\)")):
        RandomForest(df, y, 3, None, True, False, False, 0, False, missing="learn",
                     monotonic_cst=cst)


def test_three_classes_are_refused():
    rng = np.random.default_rng(1)
    df, _ = data(rng, 200, False)
    y = pa.array(rng.choice(["x", "y", "z"], 200)).dictionary_encode()
    with pytest.raises(ValueError, match="monotonic_cst constrains regression and two-class "
                                         "classification; the decision has 3 classes"):
        RandomForest(df, y, 3, None, True, False, False, 0, True, missing="learn",
                     monotonic_cst={"a": 1})
    X = rng.normal(size=(60, 2))
    with pytest.raises(ValueError, match="Monotonicity constraints are not supported with "
                                         "multiclass classification"):
        ForestClassifier(n_estimators=3, monotonic_cst=[1, 0]).fit(X, np.arange(60) % 3)


def test_the_estimators_check_constraints_as_scikit_learn_does():
    X = np.random.default_rng(0).normal(size=(50, 3))
    y = X[:, 0]
    with pytest.raises(ValueError, match=r"monotonic_cst has shape \(2,\) but the input data X "
                                         r"has 3 features."):
        ForestRegressor(n_estimators=3, monotonic_cst=[1, 0]).fit(X, y)
    with pytest.raises(ValueError, match="monotonic_cst must be None or an array-like of -1, 0 "
                                         "or 1"):
        ForestRegressor(n_estimators=3, monotonic_cst=[1, 0, 3]).fit(X, y)
    import pandas as pd

    frame = pd.DataFrame(X, columns=["p", "q", "r"])
    model = ForestRegressor(n_estimators=3, monotonic_cst={"q": -1}).fit(frame, y)
    assert model.forest_.monotonic_cst == [0, -1, 0]


@pytest.mark.parametrize("section, message", [
    (b"\x05\x06\x05\x02\x00\x00\x01\x00", "the monotonic constraints are not one per column"),
    (b"\x05\x07\x06\x04\x00\x00\x01\x00\x00", "a monotonic constraint is not -1, 0 or 1"),
    (b"\x05\x07\x06\x00\x00\x00\x00\x02\x00", "a monotonic constraint is on a categorical column"),
    (b"\x05\x07\x06\x00\x00\x00\x00\x00\x00",
     "the monotonic constraints section constrains no column"),
    (b"\x05\x07\x06\x02\x00\x00\x01\x00\x00" * 2, "the monotonic constraints section appears twice"),
    (b"\x05\x08\x06\x02\x00\x00\x01\x00\x00\x00", "the monotonic constraints section's length"),
], ids=["count", "value", "categorical", "none", "twice", "length"])
def test_malformed_constraints_are_refused_on_load(section, message):
    rng = np.random.default_rng(6)
    df, y = data(rng, 300, False)
    model = RandomForest(df, y, 3, None, True, False, False, 5, False, missing="learn",
                         monotonic_cst={"a": 1, "d": -1})
    saved = model.to_bytes()
    assert saved.endswith(b"\x05\x07\x06\x02\x00\x00\x01\x00\x00")
    with pytest.raises(ValueError, match=message):
        RandomForest.from_bytes(saved[:-9] + section)
