"""A forest is the same bits for a given seed whatever the thread count."""

import numpy as np
import pyarrow as pa
import pytest

from trov import RandomForest

from forest_reports import as_bytes, mixed_frame, reports


def expect_the_same_bits(df, signal, classifier, trees, seed, thread_counts, runs):
    """Every report of a forest trained on 1 thread is the same bits as on
    each of `thread_counts`, in each of `runs` runs."""
    if classifier:
        y = pa.array(np.where(signal > 0.8, "hi", np.where(signal < -0.5, "lo", "mid")))
        y = y.dictionary_encode()
    else:
        y = pa.array(signal)
    fit = lambda threads: RandomForest(  # noqa: E731
        df, y, trees, None, True, True, True, seed, classifier, threads=threads)
    expected = reports(fit(1), df, classifier)
    for threads in thread_counts:
        for run in range(runs):
            got = reports(fit(threads), df, classifier)
            for name in expected:
                assert got[name] == expected[name], (name, threads, run)


@pytest.mark.parametrize("classifier", [True, False], ids=["classification", "regression"])
@pytest.mark.parametrize("seed", [0, 11, 2**64 - 1])
def test_any_thread_count_gives_the_same_bits(classifier, seed):
    df, signal = mixed_frame(1500, seed % 1000)
    expect_the_same_bits(df, signal, classifier, 24, seed, (1, 2, 3, 8), 2)


@pytest.mark.parametrize("classifier", [True, False], ids=["classification", "regression"])
def test_a_table_beyond_the_caches_gives_the_same_bits_on_any_thread_count(classifier):
    # Ranks of more than 2 MiB: each worker grows deep subtrees from its own
    # copy of their rows' data.
    n = 40000
    df, signal = mixed_frame(n, 5)
    rng = np.random.default_rng(5)
    wide = {f"x{k}": np.round(rng.normal(size=n), 2) for k in range(12)}
    df = pa.table({**{name: df[name] for name in df.column_names}, **wide})
    signal = signal + wide["x0"] - wide["x1"]
    expect_the_same_bits(df, signal, classifier, 6, 7, (2, 3), 1)


@pytest.mark.parametrize("classifier", [True, False], ids=["classification", "regression"])
def test_prediction_is_the_same_bits_on_any_thread_count(classifier):
    # More rows than one prediction block, so several workers share the rows.
    df, signal = mixed_frame(5000, 3)
    y = pa.array(np.where(signal > 0.5, "a", "b")).dictionary_encode() if classifier else pa.array(signal)
    model = RandomForest(df, y, 16, None, True, False, False, 4, classifier)
    expected = as_bytes(model.predict(df, 9, True, 1))
    votes = as_bytes(model.predict_votes(df, True, 1)) if classifier else None
    for threads in range(1, 9):
        assert as_bytes(model.predict(df, 9, True, threads)) == expected, threads
        if classifier:
            assert as_bytes(model.predict_votes(df, True, threads)) == votes, threads
