"""Failures during trov.dask calls, each on a LocalCluster of its own.

Run by test_dask.py in a process of its own with a timeout, so that a call
that never returns fails the test instead of hanging the suite:

    python dask_failures.py SCENARIO

prints "ok" and exits 0 when the scenario's call ended as it should.
"""

import sys
import threading

import distributed
import numpy as np
import pandas as pd
import pyarrow as pa

import trov.dask
from trov import PanicException

from forest_reports import mixed_frame


def cluster():
    return distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                    dashboard_address=None)


def fit_fails_on_the_workers(client):
    # y shorter than X: the same PanicException as one RandomForest call.
    df, signal = mixed_frame(300, 1)
    try:
        trov.dask.fit(df, pa.array(signal[:-1]), trees=4, client=client, retries=0)
    except PanicException as e:
        assert str(e) == "Decision length must be equal number of data frame rows", str(e)
        return
    raise AssertionError("the fit did not fail")


def predict_partitions_with_their_own_categories(client):
    import dask.dataframe as dd

    rng = np.random.default_rng(0)
    n = 600
    colour = rng.choice(["red", "green", "blue"], n)
    x = rng.normal(size=n)
    y = pa.array(np.where((colour == "red") | (x > 1), "a", "b"))
    train = pa.table({"colour": pa.array(colour).dictionary_encode(), "x": x})
    model = trov.dask.fit(train, y, trees=9, client=client, seed=2)
    # Each partition's categories are only those it holds, in its own order.
    parts = [pd.DataFrame({"colour": pd.Categorical(colour[i:i + 200]), "x": x[i:i + 200]},
                          index=range(i, i + 200)) for i in range(0, n, 200)]
    parts[1]["colour"] = parts[1]["colour"].cat.reorder_categories(["red", "green", "blue"])
    parts[2] = parts[2][parts[2]["colour"] != "blue"].astype({"colour": "object"})
    parts[2]["colour"] = parts[2]["colour"].astype("category")
    ddf = dd.concat([dd.from_pandas(p, npartitions=1) for p in parts])
    got = trov.dask.predict(model, ddf).compute()
    rows = np.concatenate([p.index.to_numpy() for p in parts])
    expected = model.predict(train.take(rows), 0, True).to_pylist()
    assert list(got.astype(str)) == expected
    # A category the model never saw surfaces as an error, not a hang.
    unseen = pd.DataFrame({"colour": pd.Categorical(["purple", "red"]), "x": [0.0, 1.0]})
    try:
        trov.dask.predict(model, dd.from_pandas(unseen, npartitions=1)).compute()
    except ValueError as e:
        assert "Column 'colour' holds the category 'purple'" in str(e), str(e)
        return
    raise AssertionError("the unseen category was not refused")


def fit_while_the_client_closes(client):
    df, signal = mixed_frame(20000, 2)
    closer = threading.Timer(1.0, client.close)
    closer.start()
    try:
        trov.dask.fit(df, pa.array(signal), trees=4000, client=client, chunks=400)
    except RuntimeError as e:
        assert str(e) == "trov.dask.fit: the Dask client was closed before the forest was grown", e
        return
    finally:
        closer.join()
    raise AssertionError("the fit went on without its client")


SCENARIOS = {f.__name__: f for f in (fit_fails_on_the_workers,
                                     predict_partitions_with_their_own_categories,
                                     fit_while_the_client_closes)}

if __name__ == "__main__":
    with cluster() as c, distributed.Client(c) as client:
        SCENARIOS[sys.argv[1]](client)
    print("ok")
