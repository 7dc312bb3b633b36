"""Progress reports and Ctrl-C during long native calls."""

import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pyarrow as pa
import pytest

from trov import RandomForest

from conftest import SERIAL, make_classification

pytestmark = SERIAL


def test_progress_callable_sees_every_tree():
    df, y = make_classification(300)
    seen = []
    model = RandomForest(df, y, 40, None, True, False, False, 1, True,
                         progress=lambda done, total: seen.append((done, total)))
    assert seen and seen[-1] == (40, 40)
    assert all(total == 40 for _, total in seen)
    assert [d for d, _ in seen] == sorted(d for d, _ in seen)
    # Watching changes nothing in the forest.
    assert model.to_bytes() == RandomForest(df, y, 40, None, True, False, False, 1, True).to_bytes()


def test_progress_bar_on_stderr(capfd):
    df, y = make_classification(300)
    RandomForest(df, y, 20, None, True, False, False, 1, True, progress=True)
    err = capfd.readouterr().err
    assert "20/20 trees" in err and err.endswith("\n")


@pytest.mark.parametrize("value, text", [("yes", "expected a bool or a callable"),
                                         (3, "expected a bool or a callable")])
def test_progress_must_be_a_bool_or_a_callable(value, text):
    df, y = make_classification(30)
    with pytest.raises(TypeError, match=text):
        RandomForest(df, y, 2, None, True, False, False, 1, True, progress=value)


def test_progress_is_keyword_only():
    df, y = make_classification(30)
    with pytest.raises(TypeError, match="takes from 9 to 10 positional arguments but 11 were given"):
        RandomForest(df, y, 2, None, True, False, False, 1, True, None, True)


def test_an_exception_from_the_progress_callable_stops_training_and_a_new_fit_is_whole():
    df, y = make_classification(400)

    def stop(done, total):
        if done >= 3:
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        RandomForest(df, y, 2000, None, True, True, True, 7, True, progress=stop)
    again = RandomForest(df, y, 30, None, True, True, True, 7, True)
    assert again.to_bytes() == RandomForest(df, y, 30, None, True, True, True, 7, True,
                                            threads=1).to_bytes()


def test_an_interrupt_while_columns_are_ranked_stops_the_fit_before_they_are_all_ranked():
    # Ranking every column of a large table comes before the first tree and
    # takes a second or more; the watch polls meanwhile. One class only: the
    # trees are single leaves, so a fit is almost all ranking.
    rng = np.random.default_rng(0)
    n = 2_000_000
    df = pa.table({f"f{i}": rng.normal(size=n) for i in range(8)})
    y = pa.DictionaryArray.from_arrays(pa.array(np.zeros(n, np.int8)), ["only"])
    start = time.perf_counter()
    RandomForest(df, y, 1, None, True, False, False, 1, True)
    whole = time.perf_counter() - start

    def stop(done, total):
        raise KeyboardInterrupt

    start = time.perf_counter()
    with pytest.raises(KeyboardInterrupt):
        RandomForest(df, y, 1000, None, True, False, False, 1, True, progress=stop)
    assert time.perf_counter() - start < whole / 2, whole


LONG_FIT = textwrap.dedent("""
    import signal, sys, time
    # Ctrl-C raises KeyboardInterrupt, as in a terminal, even when this test
    # runs in the background, whose children start with SIGINT ignored.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    import numpy as np, pyarrow as pa
    from trov import RandomForest
    rng = np.random.default_rng(0)
    n = 20000
    df = pa.table({f"f{i}": rng.normal(size=n) for i in range(10)})
    y = pa.array(np.where(rng.normal(size=n) > 0, "a", "b")).dictionary_encode()
    small = df.slice(0, 500), y.slice(0, 500)
    expected = RandomForest(*small, 10, None, True, True, True, 3, True).to_bytes()
    print("ready", flush=True)
    try:
        RandomForest(df, y, 100000, None, True, True, True, 1, True)
    except KeyboardInterrupt:
        print("interrupted", time.monotonic(), flush=True)
    again = RandomForest(*small, 10, None, True, True, True, 3, True).to_bytes()
    print("same" if again == expected else "different", flush=True)
""")


def interrupt(script, delay):
    """Runs `script`, sends it Ctrl-C `delay` seconds after it prints
    "ready", and checks that it printed "interrupted" (and when) within a
    wide liveness bound, then "same" (a later call was unharmed)."""
    proc = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    # A lost interrupt would leave the call running for many minutes: the
    # child is killed then, and the reads below fail instead of waiting.
    watchdog = threading.Timer(120, proc.kill)
    watchdog.start()
    try:
        assert proc.stdout.readline().strip() == "ready", proc.stderr.read()
        time.sleep(delay)
        sent = time.monotonic()
        proc.send_signal(signal.SIGINT)
        line = proc.stdout.readline().split()
        assert line[0] == "interrupted", proc.stderr.read()
        # A liveness bound with a wide margin, not a benchmark.
        assert float(line[1]) - sent < 0.5
        assert proc.stdout.readline().strip() == "same"
        assert proc.wait(timeout=60) == 0
    finally:
        watchdog.cancel()
        proc.kill()


@pytest.mark.skipif(os.name != "posix", reason="sends SIGINT")
def test_ctrl_c_stops_a_long_fit_quickly():
    interrupt(LONG_FIT, 1.0)  # well inside the long fit


LONG_CONTRIBUTIONS = textwrap.dedent("""
    import signal, sys, time
    signal.signal(signal.SIGINT, signal.default_int_handler)
    import numpy as np, pyarrow as pa
    from trov import RandomForest
    rng = np.random.default_rng(0)
    n = 4000
    df = pa.table({f"f{i}": rng.normal(size=n) for i in range(8)})
    y = pa.array(rng.normal(size=n))
    forest = RandomForest(df, y, 300, 8, True, False, False, 1, False, covers=True)
    few = df.slice(0, 2)
    expected = forest.contributions(few)
    print("ready", flush=True)
    try:
        # 64 rows are one block of rows: the whole call, through 300 deep trees.
        forest.contributions(df.slice(0, 64), True, 1)
    except KeyboardInterrupt:
        print("interrupted", time.monotonic(), flush=True)
    print("same" if forest.contributions(few).equals(expected) else "different", flush=True)
""")


@pytest.mark.skipif(os.name != "posix", reason="sends SIGINT")
def test_ctrl_c_stops_contributions_between_trees():
    interrupt(LONG_CONTRIBUTIONS, 0.1)  # inside the block of rows, which takes about a second
