"""Exported forests outside trov: exactness on a million rows, the cost of
exporting ten million nodes, and serving speed beside trov and scikit-learn.

    python bench/export.py [--quick] [--out bench/results/export.md]

Runs on the regular interpreter (onnx has no wheel for the free-threaded
one): `make bench` calls it with .venv-gil.

1. Same predictions. Forests of 50 trees grown on 20,000 rows of a table
   with float (ties and -0.0), integer, unsigned, boolean, narrow and wide
   categorical columns; with and without learned missing values;
   regression, classification of 2 and 5 classes by votes, and of 5 classes
   by leaf shares; and the estimators on a pandas frame. 10^6 new rows each
   (--quick: 10^5), with missing values where the forest learned them,
   categories the estimator never saw, and one cell in ten set to a
   threshold of its column. onnxruntime's output (`to_onnx`) and treelite's
   (`to_treelite`, `treelite.gtil.predict`) beside trov's.
2. Export of a forest of 100 trees and about 10^7 nodes (--quick: 10 trees):
   `save_onnx`, `to_onnx` and `to_treelite`, each in its own process that
   loads the saved model first: seconds, the growth of resident memory over
   the loaded model (its peak, sampled every millisecond, the exported model
   included), and the ONNX file's size, against the saved model's bytes.
3. Serving: the 100k x 20 synthetic sets of bench/run.py, 100 trees, 2
   threads: prediction of 100,000 rows (best of 3) and of one row (median
   of 200 calls) by trov, onnxruntime on the export, treelite's predictor,
   and scikit-learn's forest of the same trees, side by side in one run.
"""

import argparse
import json
import os
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from run import cpu_model  # noqa: E402
from side_by_side import cell, write_report  # noqa: E402

THREADS = 2


def mixed_table(rows, seed, missing):
    """A table of every kind of column, with fixed dictionaries."""
    import pyarrow as pa

    rng = np.random.default_rng(seed)
    x = rng.normal(size=rows).round(2)
    x[rng.random(rows) < 0.02] = -0.0
    narrow = pa.array(list("abcdef"))
    wide = pa.array([f"w{k:02d}" for k in range(40)])
    codes = rng.integers(0, 6, rows)
    wide_codes = rng.integers(0, 40, rows)
    holes = (lambda: rng.random(rows) < 0.05) if missing else (lambda: np.zeros(rows, bool))
    return pa.table(
        {
            "x": pa.array(x, mask=holes()),
            "z": rng.exponential(size=rows),
            "i": pa.array(rng.integers(-50, 50, rows), mask=holes()),
            "u": pa.array(rng.integers(0, 9, rows), pa.uint16()),
            "b": pa.array(rng.random(rows) < 0.3, mask=holes()),
            "narrow": pa.DictionaryArray.from_arrays(pa.array(codes, pa.int32(), mask=holes()),
                                                     narrow),
            "wide": pa.DictionaryArray.from_arrays(pa.array(wide_codes, pa.int32(),
                                                            mask=holes()), wide),
        }
    )


def target(table, task, seed):
    import pyarrow as pa

    rng = np.random.default_rng(seed)
    x = np.nan_to_num(table.column("x").to_numpy(zero_copy_only=False))
    z = table.column("z").to_numpy()
    narrow = table.column("narrow").chunk(0).indices.to_numpy(zero_copy_only=False)
    signal = x + np.log1p(z) + np.isin(np.nan_to_num(narrow), [1, 4]) + 0.4 * rng.normal(
        size=len(x))
    if task == "regression":
        return pa.array(signal)
    n_classes = 2 if task == "classification 2" else 5
    edges = np.quantile(signal, np.linspace(0, 1, n_classes + 1)[1:-1])
    names = np.array([f"c{k}" for k in range(n_classes)])
    return pa.array(names[np.digitize(signal, edges)]).dictionary_encode()


def on_thresholds(model, matrix, seed):
    """One numeric cell in ten (present, of a column the forest splits by
    threshold) set to one of that column's thresholds."""
    rng = np.random.default_rng(seed)
    cuts = {}
    for i in range(model.n_trees):
        tree = model.tree(i)
        test = tree.column("test").to_numpy(zero_copy_only=False)
        column = tree.column("column").to_numpy()[test == "greater"]
        threshold = tree.column("threshold").to_numpy()[test == "greater"]
        for c, t in zip(column, threshold):
            cuts.setdefault(int(c), []).append(t)
    levels = model._feature_levels
    numeric = [c for c in cuts if levels[c] is None]
    out = matrix.copy()
    for c in numeric:
        pick = (rng.random(len(out)) < 0.1 / len(numeric) * 3) & ~np.isnan(out[:, c])
        out[pick, c] = rng.choice(np.array(cuts[c]), int(pick.sum()))
    return out


def as_table(model, reference, matrix):
    """`matrix` (rows as the exports take them) as a table of `reference`'s
    column types and dictionaries, for trov."""
    import pyarrow as pa

    columns = []
    for j, column in enumerate(reference.columns):
        values = matrix[:, j]
        missing = np.isnan(values)
        kind = column.type
        mask = missing if missing.any() else None
        if pa.types.is_dictionary(kind):
            codes = pa.array(np.where(missing, 0, values).astype(np.int32), mask=mask)
            columns.append(pa.DictionaryArray.from_arrays(codes, column.chunk(0).dictionary))
        elif pa.types.is_boolean(kind):
            columns.append(pa.array(values > 0.5, mask=mask))
        else:
            columns.append(pa.array(np.where(missing, 0, values), mask=mask).cast(kind))
    return pa.table(columns, names=reference.column_names)


def compare(name, trov_out, onnx_out, treelite_out, onnx_one_thread, trov_labels=None,
            onnx_labels=None):
    scale = np.maximum(np.abs(trov_out), 1e-300)
    rel = float(np.max(np.abs(onnx_out - trov_out) / scale))
    row = {
        "case": name,
        "onnx_one_thread_bits": bool(np.array_equal(onnx_one_thread, trov_out)),
        "onnx_rel": rel,
        "onnx_bits": bool(np.array_equal(onnx_out, trov_out)),
        "treelite_rel": float(np.max(np.abs(treelite_out - trov_out) / scale)),
        "treelite_bits": bool(np.array_equal(treelite_out, trov_out)),
    }
    if trov_labels is not None:
        row["labels_equal"] = bool(np.array_equal(np.asarray(onnx_labels), np.asarray(trov_labels)))
    return row


def exactness(rows):
    import onnxruntime as ort
    import pyarrow as pa
    import treelite

    import trov
    from trov import export

    def run_onnx(model, matrix):
        """onnxruntime's outputs with one thread (the trees added in order)
        and with THREADS (which add parts of the trees apart)."""
        proto = export.to_onnx(model).SerializeToString()
        out = []
        for threads in (1, THREADS):
            options = ort.SessionOptions()
            options.intra_op_num_threads = threads
            out.append(ort.InferenceSession(proto, options).run(None, {"input": matrix}))
        return out

    out = []
    for task, missing, shares in (
        ("regression", False, False),
        ("regression", True, False),
        ("classification 2", False, False),
        ("classification 5", True, False),
        ("classification 5", True, True),
    ):
        train = mixed_table(20_000, 1, missing)
        options = {"missing": "learn"} if missing else {}
        if shares:
            options["leaf_class_shares"] = True
        model = trov.RandomForest(train, target(train, task, 2), 50, None, True, False, False, 3,
                                  task != "regression", **options)
        new = mixed_table(rows, 4, missing)
        matrix = on_thresholds(model, export.to_matrix(model, new), 5)
        table = as_table(model, new, matrix)
        one_thread, got_onnx = run_onnx(model, matrix)
        got_tl = treelite.gtil.predict(export.to_treelite(model), matrix, nthread=THREADS)
        name = f"{task}, {'learned missing values' if missing else 'no missing values'}" + (
            ", leaf shares" if shares else ", votes" if task != "regression" else "")
        if task == "regression":
            ours = model.predict(table, 0, True).to_numpy()
            out.append(compare(name, ours, got_onnx[0][:, 0], got_tl[:, 0, 0], one_thread[0][:, 0]))
        else:
            if shares:
                s = model.predict_shares(table, True)
                ours = s.flatten().to_numpy().reshape(len(s), -1)
            else:
                v = model.predict_votes(table, True)
                ours = np.array([c.to_numpy() for c in v.columns], np.float64).T / model.n_trees
            labels = np.array(model.classes)[np.argmax(ours, axis=1)]
            out.append(compare(name, ours, got_onnx[1], got_tl[:, 0, :], one_thread[1], labels,
                               got_onnx[0]))
    # The estimators, on pandas with categories they never saw.
    import pandas as pd

    for kind in ("classifier", "regressor"):
        train = mixed_table(20_000, 1, True).to_pandas()
        y = target(pa.Table.from_pandas(train), "classification 5" if kind == "classifier"
                   else "regression", 2)
        y = y.dictionary_decode().to_numpy(zero_copy_only=False) if kind == "classifier" else \
            y.to_numpy()
        cls = trov.ForestClassifier if kind == "classifier" else trov.ForestRegressor
        est = cls(n_estimators=50, random_state=0, n_jobs=THREADS).fit(train, y)
        new = mixed_table(rows, 6, True).to_pandas()
        wider = list("abcdefgh")  # g and h unseen
        new["narrow"] = pd.Categorical(
            np.random.default_rng(7).choice(wider, len(new)), categories=wider)
        matrix = export.to_matrix(est, new)
        one_thread, got_onnx = run_onnx(est, matrix)
        got_tl = treelite.gtil.predict(export.to_treelite(est), matrix, nthread=THREADS)
        name = f"{cls.__name__} on pandas, unseen categories"
        if kind == "classifier":
            ours = est.predict_proba(new)
            out.append(compare(name, ours, got_onnx[1], got_tl[:, 0, :], one_thread[1],
                               est.predict(new), got_onnx[0]))
        else:
            ours = est.predict(new)
            out.append(compare(name, ours, got_onnx[0][:, 0], got_tl[:, 0, 0],
                               one_thread[0][:, 0]))
    return out


def big_forest(path, trees):
    """A regression forest of `trees` trees of about 10^5 nodes, saved to `path`."""
    import pyarrow as pa
    from sklearn.datasets import make_friedman1

    import trov

    x, y = make_friedman1(n_samples=125_000, n_features=20, noise=1.0, random_state=0)
    table = pa.table({f"x{j}": x[:, j] for j in range(20)})
    model = trov.RandomForest(table, pa.array(y), trees, None, True, False, False, 1, False)
    with open(path, "wb") as f:
        f.write(model.to_bytes())
    return model._node_storage()[0]


def resident():
    """This process's resident memory in bytes."""
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def export_cell(path, how):
    """One export of the saved model at `path` in this process, or (how
    "load onnx", "load treelite") the loading of that export's file by the
    format's own reader: what the format's model costs in memory."""
    import gc
    import threading

    import trov
    from trov import export

    with open(path, "rb") as f:
        model = trov.RandomForest.from_bytes(f.read())
    import onnx
    import treelite

    gc.collect()
    before = resident()
    peak = [before]
    done = threading.Event()

    def watch():
        while not done.is_set():
            peak[0] = max(peak[0], resident())
            time.sleep(0.001)

    watcher = threading.Thread(target=watch)
    watcher.start()
    start = time.perf_counter()
    size = None
    if how == "save_onnx":
        export.save_onnx(model, path + ".onnx")
        size = os.path.getsize(path + ".onnx")
    elif how == "to_onnx":
        kept = export.to_onnx(model)  # noqa: F841 (held, as a caller holds it)
    elif how == "to_treelite":
        kept = export.to_treelite(model)
    elif how == "load onnx":
        kept = onnx.load(path + ".onnx")  # noqa: F841
    else:
        kept = treelite.Model.deserialize(path + ".treelite")  # noqa: F841
    seconds = time.perf_counter() - start
    done.set()
    watcher.join()
    grown = max(peak[0], resident()) - before
    if how == "to_treelite":
        kept.serialize(path + ".treelite")  # for "load treelite"
    return {"seconds": seconds, "memory": grown, "file": size}


def serving(quick):
    import onnxruntime as ort
    import treelite
    from sklearn.datasets import make_classification, make_friedman1
    from sklearn.ensemble import RandomForestClassifier, RandomForestRegressor

    import trov
    from trov import export

    rows = 20_000 if quick else 100_000
    out = []
    for task in ("regression", "classification"):
        if task == "classification":
            x, y = make_classification(n_samples=2 * rows, n_features=20, n_informative=10,
                                       random_state=0)
            est, peer = trov.ForestClassifier, RandomForestClassifier
        else:
            x, y = make_friedman1(n_samples=2 * rows, n_features=20, noise=1.0, random_state=0)
            est, peer = trov.ForestRegressor, RandomForestRegressor
        x_train, y_train, x_new = x[:rows], y[:rows], x[rows:]
        ours = est(n_estimators=100, max_features="sqrt", random_state=0, n_jobs=THREADS)
        ours.fit(x_train, y_train)
        theirs = peer(n_estimators=100, max_features="sqrt", random_state=0, n_jobs=THREADS)
        theirs.fit(x_train, y_train)
        options = ort.SessionOptions()
        options.intra_op_num_threads = THREADS
        sess = ort.InferenceSession(export.to_onnx(ours).SerializeToString(), options)
        tl = export.to_treelite(ours)
        calls = {
            "trov": ours.predict,
            "onnxruntime": lambda rows_, s=sess: s.run(None, {"input": rows_}),
            "treelite": lambda rows_, m=tl: treelite.gtil.predict(m, rows_, nthread=THREADS),
            "scikit-learn": theirs.predict,
        }
        one = x_new[:1].copy()
        for name, call in calls.items():
            batch = min(timed(call, x_new) for _ in range(3))
            if name == "scikit-learn":
                # joblib would start its workers for every row.
                theirs.set_params(n_jobs=1)
            for _ in range(20):
                call(one)
            single = float(np.median([timed(call, one) for _ in range(200)]))
            out.append({"task": task, "library": name, "batch": batch, "single": single})
    return out


def timed(call, rows):
    start = time.perf_counter()
    call(rows)
    return time.perf_counter() - start


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--cell":
        print(json.dumps(export_cell(sys.argv[2], sys.argv[3])))
        return
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--out", default=os.path.join(HERE, "results", "export.md"))
    args = parser.parse_args()
    import onnxruntime
    import treelite

    lines = [
        "# Exported forests",
        "",
        f"CPU: {cpu_model()}; {THREADS} threads; onnxruntime {onnxruntime.__version__}, "
        f"treelite {treelite.__version__}. Written by `python bench/export.py"
        f"{' --quick' if args.quick else ''}`.",
        "",
    ]
    failed = []
    rows = 100_000 if args.quick else 1_000_000
    lines += [
        f"## Same predictions ({rows:,} rows per case)",
        "",
        "Whether every output (regression values; class probabilities) is the same bits as "
        "trov's, and the largest relative difference. onnxruntime with one thread adds the "
        f"trees in order; with {THREADS} it adds parts of the trees apart. Labels: "
        f"onnxruntime's class labels ({THREADS} threads) against trov's (the first class of "
        "the highest probability).",
        "",
        f"| case | onnxruntime, 1 thread: same bits | {THREADS} threads: largest relative "
        "difference | same bits | labels | treelite: largest relative difference | same bits |",
        "|---|---|---|---|---|---|---|",
    ]
    for r in exactness(rows):
        labels = {True: "identical", False: "DIFFER"}.get(r.get("labels_equal"), "")
        lines.append(
            f"| {r['case']} | {'yes' if r['onnx_one_thread_bits'] else 'no'} | "
            f"{r['onnx_rel']:.1e} | {'yes' if r['onnx_bits'] else 'no'} | "
            f"{labels} | {r['treelite_rel']:.1e} | {'yes' if r['treelite_bits'] else 'no'} |")
    trees = 10 if args.quick else 100
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "forest.trov")
        nodes = big_forest(path, trees)
        saved = os.path.getsize(path)
        lines += [
            "",
            f"## Export of {trees} trees, {nodes:,} nodes",
            "",
            f"The saved model: {saved / 2**20:.1f} MiB. Memory: the growth of resident memory "
            "over the loaded model while the export runs (its peak, sampled every millisecond), "
            "in its own process, the exported model included. The last two rows load the "
            "exports' files with the formats' own readers (`onnx.load`, "
            "`treelite.Model.deserialize`): what their models cost in memory by themselves "
            "(an `onnx.ModelProto` holds every integer of its lists in 8 bytes; treelite keeps "
            "60-odd bytes per node).",
            "",
            "| step | seconds | memory / saved model | file / saved model |",
            "|---|---|---|---|",
        ]
        for how in ("save_onnx", "to_onnx", "to_treelite", "load onnx", "load treelite"):
            r = cell(__file__, path, how)
            if "error" in r:
                failed.append(f"{how}: {r['error']}")
                continue
            file_ratio = f"{r['file'] / saved:.2f}" if r["file"] else ""
            lines.append(f"| {how} | {r['seconds']:.2f} | {r['memory'] / saved:.2f} | "
                         f"{file_ratio} |")
    lines += [
        "",
        "## Serving (100 trees, 20 features)",
        "",
        "Batch: 100,000 rows (--quick: 20,000), best of 3. One row: the median of 200 calls "
        "(scikit-learn with n_jobs=1 there, as joblib would start its workers for every row). "
        "trov through its estimators.",
        "",
        "| task | library | batch s | batch / trov | one row µs |",
        "|---|---|---|---|---|",
    ]
    results = serving(args.quick)
    for r in results:
        base = next(b for b in results if b["task"] == r["task"] and b["library"] == "trov")
        lines.append(f"| {r['task']} | {r['library']} | {r['batch']:.3f} | "
                     f"{r['batch'] / base['batch']:.2f} | {r['single'] * 1e6:.0f} |")
    write_report(args.out, lines, failed)


if __name__ == "__main__":
    main()
