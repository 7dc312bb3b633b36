"""Training and prediction on a Dask cluster.

A forest's trees are independent: tree i draws only from its own generator
stream (the seed and i). `fit` lets every worker grow a range of tree
indices on the same training table and merges the ranges in tree order, so
the result is the forest one `RandomForest(...)` call grows, bit for bit:
the same saved bytes, predictions, out-of-bag results and importance.
`predict` and `predict_votes` work on a Dask DataFrame partition by
partition.

Needs ``dask[distributed,dataframe]``; `import trov` alone never imports Dask.
"""

from __future__ import annotations

import concurrent.futures
import inspect
import uuid

import pyarrow as pa
import pyarrow.compute as pc

from trov import _inputs
from trov._native import PanicException, RandomForest

try:
    import dask
    import dask.dataframe as dd
    import distributed
except ImportError as e:  # pragma: no cover - depends on the environment
    raise ImportError("trov.dask needs Dask: pip install 'dask[distributed,dataframe]'") from e

__all__ = ["TaskFailure", "fit", "predict", "predict_votes", "tree_ranges"]


def tree_ranges(trees: int, chunks: int) -> list[tuple[int, int]]:
    """Splits tree indices 0 .. trees-1 into at most `chunks` adjacent ranges
    of nearly equal length, in order."""
    if trees < 1:
        raise ValueError(f"trees must be at least 1, got {trees}")
    if chunks < 1:
        raise ValueError(f"chunks must be at least 1, got {chunks}")
    chunks = min(chunks, trees)
    bounds = [trees * i // chunks for i in range(chunks + 1)]
    return list(zip(bounds[:-1], bounds[1:]))


class TaskFailure(RuntimeError):
    """A fatal trov failure inside a Dask task. `PanicException` derives
    from `BaseException`, which a Dask worker does not report as a task
    error (the task would never finish); tasks raise this instead, and
    `fit` raises the original `PanicException` again on the client."""

    def __init__(self, message: str):
        super().__init__(message)
        self.message = message


def _reported(call, *args, **kwargs):
    """`call(...)` with a fatal trov failure turned into `TaskFailure`."""
    try:
        return call(*args, **kwargs)
    except PanicException as e:
        raise TaskFailure(str(e)) from None


def _worker_threads() -> int | None:
    try:
        worker = distributed.get_worker()
    except ValueError:  # not inside a worker (a local scheduler)
        return None
    state = getattr(worker, "state", None)
    return getattr(state, "nthreads", None) or getattr(worker, "nthreads", None)


def _fit_range(
    X: pa.Table,
    y: pa.Array,
    params: dict,
    tree_range: tuple[int, int],
    sample_weight: pa.Array | None = None,
):
    """One task: grows trees start .. stop-1 with the worker's threads."""
    threads = params.get("threads")
    if threads is None:
        threads = _worker_threads()
    call = dict(params, threads=threads)
    if sample_weight is not None:
        call["sample_weight"] = sample_weight
    return _reported(RandomForest, X, y, tree_range=tuple(tree_range), **call)


# The training options `fit` forwards to every task's RandomForest: every
# keyword it takes but the two that `fit` itself decides (each task's
# tree_range; progress, which cannot cross processes). A new training option
# of RandomForest reaches the workers without being listed here.
_NOT_FORWARDED = {"progress", "tree_range"}


def _forwarded_options() -> set[str]:
    parameters = inspect.signature(RandomForest).parameters
    named = list(parameters)
    after = named[named.index("classifier") + 1 :]
    return set(after) - _NOT_FORWARDED


def fit(
    X,
    y,
    *,
    trees: int,
    client: distributed.Client | None = None,
    chunks: int | None = None,
    tries: int | None = None,
    save_forest: bool = True,
    importance: bool = False,
    oob: bool = False,
    seed: int = 0,
    classifier: bool | None = None,
    retries: int = 2,
    **options,
) -> RandomForest:
    """Grows a forest of `trees` trees on the workers of `client` (the
    current client when None) and returns the merged model: the forest
    ``RandomForest(X, y, trees, tries, save_forest, importance, oob, seed,
    classifier, **options)`` grows in one call, bit for bit.

    `X` (Arrow tabular data) and `y` (an Arrow array, or anything pyarrow
    converts) are sent once to every worker. Tree indices are split into
    `chunks` ranges (None: one per worker), each grown as one task with
    its worker's threads (or `threads` each). `classifier` None means: a
    dictionary or string `y` is a classification decision. A task whose
    worker fails or is lost runs again (Dask retries it up to `retries`
    times on errors, and reschedules it when a worker dies; ranges whose
    inputs died with a worker are sent again, up to `retries` more times);
    the merged forest is the same whichever worker grew a range.
    `options` are every keyword option of RandomForest (its signature
    lists them) but `progress` and `tree_range`, each meaning what it means
    there; `sample_weight` (one weight per row of `X`) is sent to the
    workers once, as `X` and `y` are. Without ``missing="learn"``, a column
    with nulls or NaN is refused by name before anything is sent.
    """
    unknown = sorted(set(options) - _forwarded_options())
    if unknown:
        raise TypeError(f"trov.dask.fit() got an unexpected keyword argument '{unknown[0]}'")
    sample_weight = options.pop("sample_weight", None)
    table = _inputs.as_table(X).table
    _inputs.check_feature_types(table, strings=False)
    if options.get("missing") is None:
        _refuse_missing_values(table)
    decision = _inputs.as_array(y)
    if classifier is None:
        classifier = (
            pa.types.is_dictionary(decision.type)
            or pa.types.is_string(decision.type)
            or pa.types.is_large_string(decision.type)
        )
    if classifier and (
        pa.types.is_string(decision.type) or pa.types.is_large_string(decision.type)
    ):
        decision = decision.dictionary_encode()
    if classifier and not pa.types.is_dictionary(decision.type):
        raise ValueError(
            f"y holds {decision.type} values, but a classification decision must be strings or "
            "dictionary-encoded: pass classifier=False for regression, or "
            "y.cast(pa.string()).dictionary_encode() for classes."
        )
    if not classifier and not (
        pa.types.is_integer(decision.type) or pa.types.is_floating(decision.type)
    ):
        raise ValueError(
            f"y holds {decision.type} values, but a regression decision must be numeric: pass "
            "classifier=True for classes."
        )
    if client is None:
        client = distributed.default_client()
    if chunks is None:
        chunks = max(1, len(client.scheduler_info().get("workers", {})))
    ranges = tree_ranges(trees, chunks)
    params = dict(
        trees=trees,
        tries=tries,
        save_forest=save_forest,
        importance=importance,
        oob=oob,
        seed=seed,
        classifier=bool(classifier),
        **options,
    )
    weights = None if sample_weight is None else _inputs.as_array(sample_weight)
    try:
        grown = _grow_ranges(client, table, decision, weights, params, ranges, retries)
    except Exception as e:
        # Closing the client mid-fit fails whatever call was talking to it.
        if _closed(client):
            raise RuntimeError(_CLOSED) from e
        raise
    parts = [grown[r] for r in ranges]
    return RandomForest.merge(parts)


def _refuse_missing_values(table: pa.Table) -> None:
    """Refuses, by name, a column with nulls or NaN when missing values are
    not learned: the workers would fail on it deep inside a tree, naming
    no column."""
    for name, column in zip(table.column_names, table.columns):
        if pc.any(pc.is_null(column, nan_is_null=True)).as_py():
            raise ValueError(
                f"Column '{name}' holds missing values (nulls or NaN): pass missing='learn' "
                "to learn where they go at every split, or remove them first."
            )


_CLOSED = "trov.dask.fit: the Dask client was closed before the forest was grown"


def _closed(client) -> bool:
    return client.status in ("closing", "closed")


def _grow_ranges(client, table, decision, weights, params, ranges, retries):
    """The partial forest of every range in `ranges`, grown on the workers."""
    call = uuid.uuid4().hex
    grown = {}
    pending = list(ranges)
    # A worker that dies can take the only copy of the scattered inputs with
    # it (when the broadcast had not reached every worker yet); the tasks
    # that needed them are then cancelled, not failed. Such ranges are sent
    # again with fresh copies, up to `retries` more rounds. A task that
    # raised is not retried here: its exception is the call's.
    for round_ in range(retries + 1):
        if _closed(client):
            raise RuntimeError(_CLOSED)
        X_on_workers = client.scatter(table, broadcast=True, hash=False)
        y_on_workers = client.scatter(decision, broadcast=True, hash=False)
        w_on_workers = (
            None if weights is None else client.scatter(weights, broadcast=True, hash=False)
        )
        futures = {
            r: client.submit(
                _fit_range,
                X_on_workers,
                y_on_workers,
                params,
                r,
                w_on_workers,
                key=f"trov-fit-{call}-{round_}-{r[0]}-{r[1]}",
                pure=False,
                retries=retries,
            )
            for r in pending
        }
        try:
            for r, f in futures.items():
                try:
                    grown[r] = f.result()  # a task that raised raises here
                except concurrent.futures.CancelledError:
                    if _closed(client):
                        raise
                    # its inputs died with a worker: sent again next round
                except TaskFailure as e:
                    # What the same call raises without Dask.
                    raise PanicException(e.message) from None
        finally:
            if not _closed(client):
                for f in futures.values():
                    f.release()
                X_on_workers.release()
                y_on_workers.release()
                if w_on_workers is not None:
                    w_on_workers.release()
        pending = [r for r in pending if r not in grown]
        if not pending:
            return grown
    raise RuntimeError(
        f"trov.dask.fit: tree ranges {pending} were lost with their workers {retries + 1} times"
    )


def _partition_table(pdf, model: RandomForest) -> pa.Table:
    """A pandas partition as Arrow, its categorical columns re-encoded onto
    the model's categories and code widths: every partition of a Dask
    DataFrame may carry its own categories and code type."""
    table = pa.Table.from_pandas(pdf, preserve_index=False)
    # A forest that learned missing values takes a category it never saw as one.
    return _inputs.onto_model(
        table, model._feature_kinds, model._feature_levels, model.learns_missing
    )


def _predict_partition(pdf, model: RandomForest, seed: int, validate_input: bool, threads):
    import pandas as pd

    table = _partition_table(pdf, model)
    out = _as_value_error(model.predict, table, seed, validate_input, threads)
    if pa.types.is_dictionary(out.type):
        # Classes come as 64-bit unsigned codes, which pandas does not take as they are.
        values = pd.Categorical.from_codes(
            out.indices.cast(pa.int64()).to_numpy(), categories=out.dictionary.to_pylist()
        )
    else:
        values = out.to_numpy()
    return pd.Series(values, index=pdf.index, name="prediction")


def _as_value_error(call, *args):
    """`call(...)` with a fatal trov failure turned into ValueError, which a
    worker reports (as the estimators do)."""
    try:
        return call(*args)
    except PanicException as e:
        raise ValueError(str(e)) from None


def _votes_partition(pdf, model: RandomForest, validate_input: bool, threads):
    table = _partition_table(pdf, model)
    votes = _as_value_error(model.predict_votes, table, validate_input, threads).to_pandas()
    votes.index = pdf.index
    return votes


def _meta_of(ddf):
    return ddf._meta if hasattr(ddf, "_meta") else ddf


def predict(
    model: RandomForest,
    ddf: dd.DataFrame,
    *,
    seed: int = 0,
    validate_input: bool = True,
    threads: int | None = None,
) -> dd.Series:
    """The prediction of every row of the Dask DataFrame `ddf`, partition by
    partition, as a Dask Series named "prediction" (float64 for regression,
    categorical for classification). The model enters the graph once.

    Classification ties are broken by draws seeded with `seed` that restart
    in every partition: rows whose votes tie may get another class than in
    one `model.predict` call over the whole table.
    """
    meta = _predict_partition(_meta_of(ddf), model, seed, validate_input, threads)
    shared = dask.delayed(model, pure=False)
    return ddf.map_partitions(_predict_partition, shared, seed, validate_input, threads, meta=meta)


def predict_votes(
    model: RandomForest,
    ddf: dd.DataFrame,
    *,
    validate_input: bool = True,
    threads: int | None = None,
) -> dd.DataFrame:
    """Classification: the tree votes of every row of `ddf` per class (one
    uint64 column per class), partition by partition, as a Dask DataFrame."""
    meta = _votes_partition(_meta_of(ddf), model, validate_input, threads)
    shared = dask.delayed(model, pure=False)
    return ddf.map_partitions(_votes_partition, shared, validate_input, threads, meta=meta)
