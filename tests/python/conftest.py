import os

# distributed's profiler samples other threads' frames, which now and then
# crashes the free-threaded interpreter (3.13t); the tests need no profiles.
# Set before dask is imported; subprocesses inherit it.
os.environ.setdefault("DASK_DISTRIBUTED__WORKER__PROFILE__ENABLED", "False")

import numpy as np
import pyarrow as pa
import pytest


def make_classification(n=120, seed=0):
    rng = np.random.default_rng(seed)
    a = rng.normal(size=n)
    b = rng.integers(0, 10, n).astype(np.int64)
    c = rng.integers(0, 2, n).astype(bool)
    y = np.where(a + (b > 4) > 0.5, "yes", "no")
    df = pa.table({"a": a, "b": b, "c": c})
    return df, pa.array(y).dictionary_encode()


def make_regression(n=120, seed=0):
    rng = np.random.default_rng(seed)
    a = rng.normal(size=n)
    b = rng.normal(size=n)
    df = pa.table({"a": a, "b": b})
    return df, pa.array(3 * a + b)


def pytest_configure(config):
    # Tests that time themselves, watch memory, start subprocesses or a
    # cluster run on one worker of pytest-xdist (make test: -n 2 --dist
    # loadgroup), one after another.
    config.addinivalue_line("markers", "xdist_group(name): run the group on one xdist worker")


SERIAL = pytest.mark.xdist_group("serial")


@pytest.fixture(scope="session")
def cls_data():
    return make_classification()


@pytest.fixture(scope="session")
def reg_data():
    return make_regression()


@pytest.fixture(scope="session")
def cls_model(cls_data):
    from trov import RandomForest

    df, y = cls_data
    return RandomForest(df, y, 30, None, True, True, True, 7, True)


@pytest.fixture(scope="session")
def reg_model(reg_data):
    from trov import RandomForest

    df, y = reg_data
    return RandomForest(df, y, 30, None, True, True, True, 7, False)


def varint(v):
    """`v` in the saved format's base-128 encoding."""
    out = bytearray()
    while v >= 0x80:
        out.append((v & 0x7F) | 0x80)
        v >>= 7
    out.append(v)
    return bytes(out)
