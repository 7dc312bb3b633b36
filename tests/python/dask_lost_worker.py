"""A Dask fit during which the worker that starts the first tree range dies.

Run by test_dask.py in a process of its own: after a cluster has lost a
worker, the client's threads can go on receiving data once the cluster is
closed, and would disturb later tests of the same process (the allocation
checks above all).

    python dask_lost_worker.py WORKERS MARKER

Fits 24 regression trees on a cluster of WORKERS worker processes, the
first of them to start a fit task exits at once (and creates the file
MARKER), and exits 0 when the merged forest equals the one-call forest bit
for bit.
"""

import os
import sys

import distributed
import pyarrow as pa

import trov.dask
from trov import RandomForest

from forest_reports import mixed_frame, reports


class ExitOnFirstFitTask(distributed.WorkerPlugin):
    """Kills the worker process that starts the first tree-range task."""

    def __init__(self, marker):
        self.marker = marker

    def transition(self, key, start, finish, **kwargs):
        name = key if isinstance(key, str) else str(key)
        if finish == "executing" and name.startswith("trov-fit-"):
            try:
                fd = os.open(self.marker, os.O_CREAT | os.O_EXCL | os.O_WRONLY)
            except FileExistsError:
                return
            os.close(fd)
            os._exit(1)


def main(workers, marker):
    df, signal = mixed_frame(1000, 2)
    y = pa.array(signal)
    whole = RandomForest(df, y, 24, None, True, True, True, 9, False, threads=1)
    with distributed.LocalCluster(
        n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=None
    ) as cluster, distributed.Client(cluster) as client:
        client.register_plugin(ExitOnFirstFitTask(marker))
        forest = trov.dask.fit(df, y, trees=24, client=client, chunks=4, importance=True,
                               oob=True, seed=9)
    if not os.path.exists(marker):
        sys.exit("no worker was killed")
    if reports(forest, df, False) != reports(whole, df, False):
        sys.exit("the forest differs from the one-call forest")


if __name__ == "__main__":
    main(int(sys.argv[1]), sys.argv[2])
