"""Training on a local Dask cluster: 1 and 2 worker processes of 1 thread.

    python bench/dask_fit.py [--rows N] [--trees N]

Fits the same forest (synthetic classification, 20 features) with
`trov.dask.fit` on a LocalCluster of 1 and then 2 worker processes, and once
in this process on 1 thread for reference, checking that every fit gives the
same saved bytes. Prints one JSON object per fit: workers, seconds, and the
time relative to 1 worker. Cluster start-up is not timed; sending the table
to the workers is.
"""

import argparse
import json
import time

import numpy as np
import pyarrow as pa


def data(rows, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(rows, 20))
    signal = x[:, :5].sum(axis=1) + rng.normal(scale=1.0, size=rows)
    y = pa.array(np.where(signal > 0, "yes", "no")).dictionary_encode()
    return pa.table({f"x{i}": x[:, i] for i in range(20)}), y


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--rows", type=int, default=100_000)
    p.add_argument("--trees", type=int, default=400)
    args = p.parse_args()

    from distributed import Client, LocalCluster

    import trov.dask
    from trov import RandomForest

    X, y = data(args.rows)
    start = time.perf_counter()
    alone = RandomForest(X, y, args.trees, None, True, False, False, 1, True, threads=1)
    reference = time.perf_counter() - start
    expected = alone.to_bytes()
    print(json.dumps({"workers": 0, "seconds": reference, "what": "one call, 1 thread"}),
          flush=True)
    one_worker = None
    for workers in (1, 2):
        with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                          dashboard_address=None) as cluster, Client(cluster) as client:
            start = time.perf_counter()
            forest = trov.dask.fit(X, y, trees=args.trees, client=client, seed=1)
            seconds = time.perf_counter() - start
        if forest.to_bytes() != expected:
            raise SystemExit(f"{workers} workers grew another forest than one call")
        one_worker = one_worker or seconds
        print(json.dumps({"workers": workers, "seconds": seconds,
                          "ratio_to_one_worker": seconds / one_worker,
                          "rows": args.rows, "trees": args.trees}), flush=True)


if __name__ == "__main__":
    main()
