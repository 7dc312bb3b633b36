"""Threads, the garbage collector and memory."""

import gc
import os
import sys
import threading
import time

import numpy as np
import pyarrow as pa
import pytest

from trov import RandomForest

from conftest import SERIAL, make_classification

pytestmark = SERIAL


def results(model, df):
    return (
        model.predict(df, 3, True).to_pylist(),
        model.predict_votes(df, True).to_pydict(),
        model.oob(4).to_pylist(),
        model.importance(False).to_pydict(),
    )


def test_threads_share_one_instance(cls_model, cls_data):
    df, _ = cls_data
    expected = results(cls_model, df)
    failures = []

    def worker():
        try:
            for _ in range(20):
                if results(cls_model, df) != expected:
                    failures.append("mismatch")
        except BaseException as e:  # noqa: BLE001 - report anything
            failures.append(repr(e))

    threads = [threading.Thread(target=worker) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []


def test_other_threads_run_while_training():
    rng = np.random.default_rng(0)
    n = 100_000
    df = pa.table({f"f{i}": rng.normal(size=n) for i in range(8)})
    y = pa.array(np.where(rng.normal(size=n) > 0, "a", "b")).dictionary_encode()
    done = threading.Event()
    collections = []

    def collector():
        while not done.is_set():
            start = time.perf_counter()
            gc.collect()
            collections.append(time.perf_counter() - start)
            time.sleep(0.01)

    t = threading.Thread(target=collector)
    t.start()
    start = time.perf_counter()
    try:
        RandomForest(df, y, 12, None, False, False, False, 1, True, threads=2)
    finally:
        elapsed = time.perf_counter() - start
        done.set()
        t.join()
    # The collector kept completing while the forest grew.
    assert len(collections) >= 3, (elapsed, collections)


def rss_mb():
    """Resident memory now (not the peak), in MiB."""
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="reads /proc")
def test_no_leak_in_a_training_loop():
    df, y = make_classification(200, seed=5)
    before = (sys.getrefcount(df), sys.getrefcount(y))

    def rounds(n):
        for i in range(n):
            m = RandomForest(df, y, 5, None, True, True, True, i, True)
            m.predict(df, 0, True)
            m.predict_votes(df, True)
            m.oob_votes()
            RandomForest.from_bytes(m.to_bytes())

    rounds(300)  # warm up allocator pools
    base = rss_mb()
    rounds(600)
    # Each round holds some 20 KiB of models, tables and votes: keeping
    # even a tenth of that would pass 1 MiB. Flat in practice (< 0.1 MiB).
    assert rss_mb() - base < 1.0
    assert (sys.getrefcount(df), sys.getrefcount(y)) == before
