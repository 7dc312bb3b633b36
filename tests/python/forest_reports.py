"""Shared by the tests that compare forests bit for bit."""

import numpy as np
import pyarrow as pa


def mixed_frame(n, seed):
    """Float, integer, boolean and categorical features with ties and -0.0."""
    rng = np.random.default_rng(seed)
    f = np.round(rng.normal(size=n), 1)
    f[::7] = -0.0
    i = rng.integers(-5, 5, n).astype(np.int32)
    b = rng.integers(0, 2, n).astype(bool)
    c = pa.array(rng.choice(["red", "green", "blue", "grey"], n)).dictionary_encode()
    df = pa.table({"f": f, "i": i, "b": b, "c": c, "g": rng.normal(size=n)})
    signal = f + 0.3 * i + b + (c.indices.to_numpy() == 1) + rng.normal(scale=0.5, size=n)
    return df, signal


def as_bytes(value):
    """Every report as exact bytes: Arrow buffers, never float comparisons."""
    if isinstance(value, (pa.Array, pa.ChunkedArray)):
        value = pa.chunked_array([value]) if isinstance(value, pa.Array) else value
        return [buf.to_pybytes() if buf is not None else None
                for chunk in value.chunks for buf in chunk.buffers()] + [
            str(value.type)]
    if isinstance(value, pa.RecordBatch):
        return [as_bytes(col) for col in value.columns] + [value.schema.names]
    return value


def reports(model, df, classifier):
    out = {
        "to_bytes": model.to_bytes(),
        "oob": as_bytes(model.oob(3)),
        "importance": as_bytes(model.importance(False)),
        "importance_normalised": as_bytes(model.importance(True)),
        "predict": as_bytes(model.predict(df, 5, True, 1)),
    }
    if classifier:
        out["oob_votes"] = as_bytes(model.oob_votes())
        out["predict_votes"] = as_bytes(model.predict_votes(df, True, 1))
    return out
