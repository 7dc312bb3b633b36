"""Training and prediction on a local Dask cluster of two worker processes."""

import concurrent.futures
import inspect
import os
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pyarrow as pa
import pytest

distributed = pytest.importorskip(
    "distributed", reason="dask[distributed] is not installed for this interpreter"
)
dd = pytest.importorskip("dask.dataframe", reason="dask[dataframe] is not installed")

import trov.dask  # noqa: E402
from trov import RandomForest  # noqa: E402

from conftest import SERIAL  # noqa: E402
from forest_reports import as_bytes, mixed_frame, reports  # noqa: E402

pytestmark = SERIAL


def decision(signal, classifier):
    if classifier:
        return pa.array(np.where(signal > 0.8, "hi", np.where(signal < -0.5, "lo", "mid")))
    return pa.array(signal)


def local_cluster():
    return distributed.LocalCluster(
        n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None
    )


@pytest.fixture(scope="module")
def client():
    with local_cluster() as cluster, distributed.Client(cluster) as c:
        yield c


@pytest.mark.parametrize("classifier", [True, False], ids=["classification", "regression"])
def test_cluster_fit_equals_one_call(client, classifier):
    df, signal = mixed_frame(1200, 8)
    y = decision(signal, classifier)
    forest = trov.dask.fit(df, y, trees=30, client=client, chunks=4, importance=True, oob=True,
                           seed=17)
    whole = RandomForest(df, y.dictionary_encode() if classifier else y, 30, None, True, True,
                         True, 17, classifier, threads=1)
    assert forest.part_of is None
    assert reports(forest, df, classifier) == reports(whole, df, classifier)


@pytest.mark.parametrize("splitter, monotonic", [("best", None), ("random", None),
                                                 ("best", {"f": 1, "i": -1})])
def test_cluster_fit_with_growth_limits_and_sampling_equals_one_call(client, splitter, monotonic):
    df, signal = mixed_frame(1000, 4)
    y = decision(signal, False)
    shape = dict(max_depth=6, min_samples_split=8, min_samples_leaf=3, max_samples=500,
                 bootstrap=False, splitter=splitter, monotonic_cst=monotonic)
    forest = trov.dask.fit(df, y, trees=12, client=client, chunks=3, importance=True, oob=True,
                           seed=9, **shape)
    whole = RandomForest(df, y, 12, None, True, True, True, 9, False, threads=1, **shape)
    assert reports(forest, df, False) == reports(whole, df, False)


@pytest.mark.parametrize("classifier", [True, False], ids=["classification", "regression"])
def test_cluster_fit_with_scikit_learn_rules_and_class_shares_equals_one_call(client, classifier):
    df, signal = mixed_frame(1000, 4)
    y = decision(signal, classifier)
    shape = dict(min_samples_leaf=4, growth_rules="scikit-learn")
    if classifier:
        shape["leaf_class_shares"] = True
    forest = trov.dask.fit(df, y, trees=12, client=client, chunks=3, importance=True, oob=True,
                           seed=9, **shape)
    whole = RandomForest(df, y.dictionary_encode() if classifier else y, 12, None, True, True,
                         True, 9, classifier, threads=1, **shape)
    assert reports(forest, df, classifier) == reports(whole, df, classifier)
    if classifier:
        assert forest.predict_set(df, 0.8).equals(whole.predict_set(df, 0.8))


@pytest.mark.parametrize("shape, fraction", [
    (dict(criterion="entropy", bootstrap=True, max_samples=700), 0.0),
    (dict(bootstrap=False, max_samples=600, min_samples_leaf=2), 0.0),
    (dict(bootstrap=False, max_samples=600, min_samples_leaf=2, criterion="entropy"), 0.25),
], ids=["entropy-weighted-draws", "whole-weights-without-replacement",
        "fractional-weights-without-replacement"])
def test_cluster_fit_with_weights_and_criteria_equals_one_call(client, shape, fraction):
    df, signal = mixed_frame(1000, 4)
    y = decision(signal, True)
    weights = np.random.default_rng(2).integers(0, 3, 1000).astype(np.float64) * (1 + fraction)
    forest = trov.dask.fit(df, y, trees=12, client=client, chunks=3, importance=True, oob=True,
                           seed=9, sample_weight=weights, **shape)
    whole = RandomForest(df, y.dictionary_encode(), 12, None, True, True, True, 9, True,
                         threads=1, sample_weight=weights, **shape)
    assert reports(forest, df, True) == reports(whole, df, True)


def test_cluster_fit_keeps_leaf_values_and_covers_as_one_call(client):
    df, signal = mixed_frame(600, 4)
    y = decision(signal, False)
    forest = trov.dask.fit(df, y, trees=10, client=client, chunks=3, oob=True, seed=4,
                           keep_leaf_values=True, covers=True)
    whole = RandomForest(df, y, 10, None, True, False, True, 4, False, threads=1,
                         keep_leaf_values=True, covers=True)
    assert forest.keeps_leaf_values and forest.has_covers
    assert forest.to_bytes() == whole.to_bytes()


def test_cluster_fit_learns_missing_values_as_one_call(client):
    df, signal = mixed_frame(800, 4)
    rng = np.random.default_rng(5)
    holes = pa.table({name: pa.array(column.to_numpy(zero_copy_only=False),
                                     mask=rng.random(len(signal)) < 0.2)
                      if pa.types.is_floating(column.type) or pa.types.is_integer(column.type)
                      else column for name, column in zip(df.column_names, df.columns)})
    y = decision(signal, False)
    forest = trov.dask.fit(holes, y, trees=10, client=client, chunks=3, importance=True,
                           oob=True, seed=6, missing="learn")
    whole = RandomForest(holes, y, 10, None, True, True, True, 6, False, threads=1,
                         missing="learn")
    assert forest.learns_missing
    assert forest.to_bytes() == whole.to_bytes()
    assert reports(forest, holes, False) == reports(whole, holes, False)


@pytest.mark.parametrize(
    "workers",
    [
        2,  # the other worker grows the lost ranges
        # the scattered inputs die with the only worker: the ranges are
        # cancelled, and the fit sends them again once a new worker is up
        1,
    ],
    ids=["one-of-two", "the-only-one"],
)
def test_a_worker_lost_mid_fit_gives_the_same_forest(tmp_path, workers):
    # In a process of its own: see dask_lost_worker.py.
    marker = tmp_path / "killed"
    done = run_apart("dask_lost_worker.py", str(workers), str(marker), timeout=300)
    assert done.returncode == 0, done.stderr[-4000:]


def run_apart(script, *args, timeout=240):
    """Runs a helper script of this folder in a process of its own; a call
    that never returns fails the test at `timeout` instead of hanging."""
    here = Path(__file__).parent
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [str(here)] + [p for p in [os.environ.get("PYTHONPATH")] if p]))
    try:
        return subprocess.run([sys.executable, str(here / script), *args], env=env,
                              capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        pytest.fail(f"{script} {' '.join(args)} did not finish in {timeout} s")


@pytest.mark.parametrize("scenario", [
    "fit_fails_on_the_workers",  # raises PanicException on the client, as without Dask
    "predict_partitions_with_their_own_categories",  # re-encoded; unseen ones refused
    "fit_while_the_client_closes",  # says so, instead of an AttributeError
])
def test_failures_surface_instead_of_hanging(scenario):
    # In a process of its own: see dask_failures.py.
    done = run_apart("dask_failures.py", scenario)
    assert done.returncode == 0 and done.stdout.strip().endswith("ok"), done.stderr[-4000:]


def test_every_training_option_is_forwarded_and_no_other():
    # RandomForest's keyword options reach the tasks without being listed
    # again; a name it does not take, or one fit decides itself, is refused
    # before anything is sent.
    keywords = [p.name for p in inspect.signature(RandomForest).parameters.values()
                if p.default is not inspect.Parameter.empty]
    assert trov.dask._forwarded_options() == set(keywords) - {"progress", "tree_range"}
    for option in ({"max_dept": 3}, {"tree_range": (0, 1)}, {"progress": True}):
        name = next(iter(option))
        with pytest.raises(TypeError, match=f"unexpected keyword argument '{name}'"):
            trov.dask.fit(pa.table({"x": [1.0, 2.0]}), [1.0, 2.0], trees=2, client=object(),
                          **option)


@pytest.mark.parametrize("X, y, kwargs, message", [
    (pa.table({"when": pa.array([0, 1, 2], pa.timestamp("s"))}), [1.0, 2.0, 3.0], {},
     "Column 'when' holds timestamp[s] values, which trov cannot use as a feature"),
    (pa.table({"s": ["a", "b", "c"]}), [1.0, 2.0, 3.0], {},
     "Column 's' holds string values; trov takes strings as categories only when they are "
     "dictionary-encoded"),
    (pa.table({"x": [1.0, 2.0, 3.0]}), [1, 2, 3], {"classifier": True},
     "y holds int64 values, but a classification decision must be strings or dictionary-encoded"),
    (pa.table({"x": [1.0, 2.0, 3.0]}), ["a", "b", "c"], {"classifier": False},
     "y holds string values, but a regression decision must be numeric"),
    # Missing values without missing="learn" fail inside a tree, naming no
    # column: named here instead.
    (pa.table({"x": [1.0, 2.0, 3.0], "z": [1.0, np.nan, 3.0]}), [1.0, 2.0, 3.0], {},
     "Column 'z' holds missing values (nulls or NaN): pass missing='learn'"),
    (pa.table({"n": pa.array([1, None, 3])}), [1.0, 2.0, 3.0], {},
     "Column 'n' holds missing values (nulls or NaN): pass missing='learn'"),
])
def test_inputs_the_extension_refuses_are_named_before_any_task(client, X, y, kwargs, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        trov.dask.fit(X, y, trees=2, client=client, **kwargs)


@pytest.mark.parametrize("classifier", [True, False], ids=["classification", "regression"])
def test_predictions_partition_by_partition(client, classifier):
    df, signal = mixed_frame(900, 5)
    y = decision(signal, classifier)
    # Two classes and an odd number of trees: no ties, so partitioning cannot matter.
    if classifier:
        y = pa.array(np.where(signal > 0.3, "yes", "no"))
    model = trov.dask.fit(df, y, trees=21, client=client, seed=3)
    ddf = dd.from_pandas(df.to_pandas(), npartitions=3)
    got = trov.dask.predict(model, ddf).compute()
    expected = model.predict(df, 0, True)
    assert got.name == "prediction"
    assert list(got.index) == list(range(df.num_rows))
    if classifier:
        assert list(got.astype(str)) == expected.to_pylist()
        votes = trov.dask.predict_votes(model, ddf).compute()
        expected_votes = model.predict_votes(df, True)
        assert list(votes.columns) == expected_votes.schema.names
        for name in votes.columns:
            assert votes[name].to_numpy().tobytes() == expected_votes[name].to_numpy().tobytes()
    else:
        assert got.to_numpy().tobytes() == expected.to_numpy().tobytes()


class InputsAlwaysLost:
    """A client whose scattered inputs die with a worker every time: each
    task comes back cancelled."""

    status = "running"

    def __init__(self):
        self.rounds = 0

    def scatter(self, data, **kwargs):
        self.rounds += 1
        return Released()

    def submit(self, *args, **kwargs):
        return Cancelled()

    def scheduler_info(self):
        return {"workers": {"a": {}, "b": {}}}


class Released:
    def release(self):
        pass


class Cancelled(Released):
    def result(self):
        raise concurrent.futures.CancelledError()


def test_ranges_lost_more_often_than_the_retries_allow_fail_clearly():
    df, signal = mixed_frame(50, 3)
    client = InputsAlwaysLost()
    with pytest.raises(RuntimeError, match=r"^trov.dask.fit: tree ranges \[\(0, 2\), \(2, 4\)\] "
                                           r"were lost with their workers 3 times$"):
        trov.dask.fit(df, pa.array(signal), trees=4, client=client, retries=2)
    assert client.rounds == 2 * 3  # X and y, once a round


def test_tree_ranges_split_evenly():
    assert trov.dask.tree_ranges(10, 3) == [(0, 3), (3, 6), (6, 10)]
    assert trov.dask.tree_ranges(2, 5) == [(0, 1), (1, 2)]
    with pytest.raises(ValueError, match="chunks must be at least 1"):
        trov.dask.tree_ranges(10, 0)


def test_tree_order_not_worker_order_decides(client):
    # The same forest whatever the number of ranges.
    df, signal = mixed_frame(600, 1)
    y = pa.array(signal)
    one = trov.dask.fit(df, y, trees=12, client=client, chunks=1, oob=True, seed=2)
    many = trov.dask.fit(df, y, trees=12, client=client, chunks=12, oob=True, seed=2)
    assert one.to_bytes() == many.to_bytes()
    assert as_bytes(one.oob(0)) == as_bytes(many.oob(0))
