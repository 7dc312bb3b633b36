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
    if model.keeps_leaf_shares:
        out["oob_shares"] = as_bytes(model.oob_shares())
        out["predict_shares"] = as_bytes(model.predict_shares(df, True, 1))
    return out


def feature_rows(df):
    """The values the exported trees' tests read, row by row: category codes,
    booleans and numbers as float64."""
    return np.column_stack([
        df[name].combine_chunks().indices.to_numpy() if pa.types.is_dictionary(df[name].type)
        else df[name].to_numpy(zero_copy_only=False).astype(np.float64)
        for name in df.column_names
    ])  # fmt: skip


def goes_true(tree, k, row):
    """Whether node k of an exported tree ("tree" batch as a dict) sends `row`
    to its true child, by the exported test alone."""
    value = row[tree["column"][k]]
    if tree["test"][k] == "greater":
        return float(value) > tree["threshold"][k]
    if tree["test"][k] == "in_levels":
        return (int(tree["level_mask"][k]) >> int(value)) & 1 == 1
    return False
