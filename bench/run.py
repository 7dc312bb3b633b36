"""trov side by side with scikit-learn and ranger, in one run on one machine.

    python bench/run.py [--quick] [--out bench/results]

Every (dataset, library, threads) cell runs in its own process (bench/worker.py)
so that the peak resident memory read from the OS belongs to one library.
Writes <out>/latest.md (figures and trov/peer ratios) and <out>/scaling.png.
"""

import argparse
import datetime
import json
import math
import os
import platform
import subprocess
import sys
import tempfile

import numpy as np
from worker import QUICK_FIT_ROWS, SMALL_SET_FITS

HERE = os.path.dirname(os.path.abspath(__file__))
LIBS = ["trov", "sklearn", "ranger"]
SMALL_ROWS = 5000
LARGE_ROWS = 500_000
AGREEMENT = 0.01
CV_FOLDS, CV_REPEATS = 5, 4


# ---- datasets ---------------------------------------------------------------

def split(x, y, kind, name, n_categorical=0, cat_levels=()):
    rng = np.random.default_rng(0)
    order = rng.permutation(len(y))
    cut = int(len(y) * 0.8)
    tr, te = order[:cut], order[cut:]
    levels = np.zeros(max(1, n_categorical), dtype=np.int64)
    levels[: len(cat_levels)] = cat_levels
    d = {"name": name, "kind": kind, "x_train": x[tr], "y_train": y[tr], "x_test": x[te],
         "y_test": y[te], "n_categorical": n_categorical, "cat_levels": levels}
    if len(y) < SMALL_ROWS:
        # One split of a small set leaves a few hundred held-out rows, too few to
        # tell libraries apart within a point: the accuracy columns then come from
        # repeated k-fold cross-validation, with these folds for all three.
        d["x_all"], d["y_all"] = x, y
        d["folds"] = np.stack([rng.permutation(len(y)) % CV_FOLDS for _ in range(CV_REPEATS)])
    return d


def synthetic_name(kind, rows):
    return f"synthetic {kind} {rows // 1000}k x 20"


def categorical_name(kind, rows):
    return f"categorical {kind} {rows // 1000}k (4 cat + 16 num)"


def synthetic(kind, rows):
    from sklearn.datasets import make_classification, make_friedman1

    if kind == "classification":
        x, y = make_classification(n_samples=rows, n_features=20, n_informative=10, random_state=0)
    else:
        x, y = make_friedman1(n_samples=rows, n_features=20, noise=1.0, random_state=0)
    return split(x, y.astype(np.int64 if kind == "classification" else np.float64), kind,
                 synthetic_name(kind, rows))


def with_categoricals(kind, rows):
    rng = np.random.default_rng(1)
    levels = [5, 12, 30, 50]
    base = synthetic(kind, rows)
    x = np.vstack([base["x_train"], base["x_test"]])
    y = np.concatenate([base["y_train"], base["y_test"]])
    cats = np.column_stack([rng.integers(0, k, len(y)) for k in levels]).astype(np.float64)
    effect = sum((cats[:, j] % 3 == 0) for j in range(4))
    if kind == "classification":
        y = np.where(rng.random(len(y)) < 0.3, (effect >= 2).astype(np.int64), y)
    else:
        y = y + 2.0 * effect
    x = np.hstack([cats, x[:, :16]])
    return split(x, y, kind, categorical_name(kind, rows), 4, levels)


# The small data sets scikit-learn ships: name, loader, kind.
REAL_SETS = [("digits", "load_digits", "classification"),
             ("breast cancer", "load_breast_cancer", "classification"),
             ("wine", "load_wine", "classification"),
             ("diabetes", "load_diabetes", "regression")]


def real(name, loader, kind):
    import sklearn.datasets

    d = getattr(sklearn.datasets, loader)()
    y = d.target.astype(np.int64 if kind == "classification" else np.float64)
    return split(d.data.astype(np.float64), y, kind, name)


# ---- running ----------------------------------------------------------------

def run_cell(lib, path, threads, tries, trees, extras, quick):
    cmd = [sys.executable, os.path.join(HERE, "worker.py"), "--lib", lib, "--data", path,
           "--threads", str(threads), "--tries", str(tries), "--trees", str(trees)]
    if quick:
        cmd += ["--batch", "10000", "--reps", "100"]
    if extras:
        cmd.append("--extras")
    with tempfile.TemporaryFile("w+") as out, tempfile.TemporaryFile("w+") as err:
        proc = subprocess.Popen(cmd, stdout=out, stderr=err)
        status = proc.wait()
        out.seek(0)
        err.seek(0)
        if status != 0:
            lines = err.read().strip().splitlines()
            errors = [line for line in lines if "Error" in line] or lines[-1:] or ["failed"]
            return {"error": errors[-1:]}
        result = json.loads(out.read())
    return result


def ratio(a, b):
    if a is None or b is None or b == 0 or isinstance(a, str) or isinstance(b, str):
        return "n/a"
    return f"{a / b:.2f}"


def fmt(v, unit=""):
    if v is None:
        return "–"
    if isinstance(v, str):
        return v
    if unit == "s":
        return f"{v:.3f}" if v >= 0.01 else f"{v * 1000:.2f} ms"
    if unit == "ms":
        # Below a millisecond in microseconds, so that 25 and 34 us differ.
        return f"{v * 1000:.2f} ms" if v >= 0.001 else f"{v * 1e6:.1f} µs"
    if unit == "mb":
        return f"{v:.0f}"
    if unit == "kib":
        return f"{v / 1024:.0f}"
    return f"{v:.4f}"


def versions():
    import numpy
    import pyarrow
    import sklearn

    import trov

    try:
        r = subprocess.run(["Rscript", "-e", "cat(as.character(packageVersion('ranger')))"],
                           capture_output=True, text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        r = "missing"
    del trov
    from importlib.metadata import version

    return {"trov": version("trov"), "scikit-learn": sklearn.__version__, "ranger": r,
            "numpy": numpy.__version__, "pyarrow": pyarrow.__version__,
            "python": sys.version.split()[0] +
            (" free-threaded" if not getattr(sys, "_is_gil_enabled", lambda: True)() else "")}


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def plan(args):
    """(name, make) per data set, in report order; make() builds the arrays."""
    sizes = [10_000] if args.quick else [10_000, 100_000, 1_000_000]
    if args.sizes:
        sizes = [int(float(v)) for v in args.sizes.split(",")]
    args.sizes_used = sizes
    out = [(synthetic_name(k, n), lambda k=k, n=n: synthetic(k, n))
           for n in sizes for k in ("classification", "regression")]
    cat_rows = sizes[0] if args.quick else 100_000
    for k in ("classification",) if args.quick else ("classification", "regression"):
        out.append((categorical_name(k, cat_rows), lambda k=k: with_categoricals(k, cat_rows)))
    out += [(spec[0], lambda spec=spec: real(*spec)) for spec in REAL_SETS]
    return out


def load_memory_rows(args):
    """Rows of bench/load_memory.py: memory per input byte of loading a model."""
    trees = "200000" if args.quick else "2000000"
    try:
        out = subprocess.run([sys.executable, os.path.join(HERE, "load_memory.py"), "--trees", trees],
                             check=True, capture_output=True, text=True).stdout
    except subprocess.CalledProcessError as e:
        print(f"load memory benchmark failed: {e.stderr.strip()[-300:]}", flush=True)
        return []
    return [json.loads(line) for line in out.splitlines() if line.strip()]


def dask_rows(args):
    """Rows of bench/dask_fit.py: a fit on 1 and 2 local Dask worker processes."""
    try:
        import distributed  # noqa: F401
    except ImportError:
        print("dask[distributed] is not installed: no cluster rows", flush=True)
        return []
    size = ["--rows", "10000", "--trees", "100"] if args.quick else []
    try:
        out = subprocess.run([sys.executable, os.path.join(HERE, "dask_fit.py"), *size],
                             check=True, capture_output=True, text=True).stdout
    except subprocess.CalledProcessError as e:
        # Dask's shutdown warnings come last: show the traceback before them.
        err = e.stderr.strip()
        start = err.rfind("Traceback")
        print(f"dask benchmark failed: {err[start:start + 3000] if start >= 0 else err[-3000:]}",
              flush=True)
        return []
    return [json.loads(line) for line in out.splitlines() if line.strip()]


def load_saved(paths):
    """Rows of earlier runs by data set name, each tagged with the date of its run.

    A data set found in several files is taken from the last of them.
    """
    saved = {}
    for path in paths:
        with open(path) as f:
            run = json.load(f)
        here = {}
        for row in run["rows"]:
            here.setdefault(row["name"], []).append(
                {**row, "from": row.get("from", run["run"]), "note": row.get("note", run.get("note"))})
        saved.update(here)
    return saved


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--quick", action="store_true", help="small sizes only, under two minutes")
    p.add_argument("--out", default=os.path.join(HERE, "results"))
    p.add_argument("--trees", type=int, default=100)
    p.add_argument("--sizes", default=None,
                   help="comma-separated row counts of the synthetic sets (default 10k,100k,1M)")
    p.add_argument("--only", nargs="+", default=None, metavar="TEXT",
                   help="run only the data sets whose name contains one of the TEXTs")
    p.add_argument("--reuse", nargs="+", default=[], metavar="JSON",
                   help="results of earlier runs (their latest.json): data sets found there are "
                        "not run again, and the report marks their rows with that run's date")
    args = p.parse_args()
    os.makedirs(args.out, exist_ok=True)
    saved = load_saved(args.reuse)
    thread_counts = [2] if args.quick else [1, 2]
    args.thread_counts = thread_counts

    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        for i, (name, make) in enumerate(plan(args)):
            if args.only and not any(text in name for text in args.only):
                continue
            if name in saved:
                rows += saved[name]
                continue
            d = make()
            path = os.path.join(tmp, f"d{i}.npz")
            np.savez(path, **{k: v for k, v in d.items() if k != "name"})
            tries = max(1, round(math.sqrt(d["x_train"].shape[1])))
            settings = [(t, False) for t in thread_counts]
            if not args.quick or name.startswith("synthetic"):
                settings.append((thread_counts[-1], True))
            if len(d["y_train"]) >= LARGE_ROWS:
                # A million rows: the speed row on all threads only, which is
                # what the scaling fit needs, to keep a full run near an hour.
                settings = [(thread_counts[-1], False)]
            for threads, extras in settings:
                cell = {lib: run_cell(lib, path, threads, tries, args.trees, extras, args.quick)
                        for lib in LIBS}
                rows.append({"name": name, "rows": len(d["y_train"]), "threads": threads,
                             "extras": extras, "cells": cell})
                print(f"{name:<45} threads={threads} extras={extras}: " +
                      ", ".join(f"{lib} fit {fmt(cell[lib].get('fit_s'), 's')}" for lib in LIBS),
                      flush=True)
            os.remove(path)
            del d

    load_rows = load_memory_rows(args)
    cluster_rows = [] if args.only else dask_rows(args)

    # The report belongs to the newest run among its rows: this one when it ran
    # anything, else the newest reused one, whose rows then lose their marks.
    now = datetime.datetime.now().strftime("%Y-%m-%d %H:%M")
    dates = [r["from"] for r in rows if "from" in r]
    if dates and all("from" in r for r in rows):
        now = max(dates)
    rows = [{k: v for k, v in r.items() if k not in ("from", "note")} if r.get("from") == now else r
            for r in rows]
    with open(os.path.join(args.out, "latest.json"), "w") as f:
        json.dump({"run": now, "quick": args.quick, "sizes": args.sizes_used,
                   "thread_counts": thread_counts, "trees": args.trees,
                   "rows": rows, "load": load_rows, "dask": cluster_rows}, f, indent=1)
    write_report(args, now, rows, load_rows, cluster_rows)


def scaling_points(rows, threads):
    """(training rows, fit seconds) per library, synthetic classification speed rows."""
    out = {lib: [] for lib in LIBS}
    for r in rows:
        if r["name"].startswith("synthetic classification") and not r["extras"] \
                and r["threads"] == threads:
            for lib in LIBS:
                if "fit_s" in r["cells"][lib]:
                    out[lib].append((r["rows"], r["cells"][lib]["fit_s"]))
    return out


def write_report(args, now, rows, load_rows=(), cluster_rows=()):
    v = versions()
    lines = [
        "# trov benchmark",
        "",
        f"Run {now} on {os.cpu_count()} cores "
        f"({cpu_model()}), synthetic sizes {', '.join(f'{n:,}' for n in args.sizes_used)}; {'quick mode (predict batch 10k rows' if args.quick else 'full run (predict batch 100k rows'}, the fastest of 3 calls; 1-row latency: the median of {'100' if args.quick else '1,000'} timed calls, or of those made in 10 s, after one untimed call), {args.trees} trees, "
        "tries = round(sqrt(features)), bootstrap on.",
        "",
        "Versions: " + ", ".join(f"{k} {val}" for k, val in v.items()) + ".",
        "",
        "How to read it: every figure is measured in its own process on the same data and machine. "
        "A ratio is trov / peer: below 1 means trov takes less time, memory or space. "
        "Accuracy columns should agree within 1 point (classification) or 0.01 R² (regression); "
        "a flag `!` marks a larger gap. Rows marked *extras* train with importance and OOB on "
        "(scikit-learn: `oob_score=True` plus `permutation_importance` on the test rows, timed in fit). "
        "Peak RSS is the worker process's resident high-water mark (`VmHWM`) read right after fit, loaded data included. "
        f"On the small real data sets (under {SMALL_ROWS:,} rows) the OOB and test columns come from "
        f"{CV_FOLDS}-fold cross-validation repeated {CV_REPEATS} times "
        "(untimed refits, the same folds for all three); elsewhere from one 80/20 split. "
        "A fit there takes hundredths of a second and one timing varies by a fifth, so each "
        f"library's fit time on those sets, and on any set of fewer than {QUICK_FIT_ROWS:,} "
        f"training rows, is the best of {SMALL_SET_FITS} fits (peak RSS is read after the first). "
        "Categorical columns get the same splits in every library: trov splits up to 10 levels "
        "by level subsets and wider ones by a threshold on the codes; ranger gets the narrow ones "
        "as factors split by partitions (`respect.unordered.factors = \"partition\"`), "
        "scikit-learn one-hot columns (with `max_features` = round(sqrt(its column count))), "
        "and both get the wide ones as codes. "
        f"Sets of {LARGE_ROWS:,} rows or more run the speed row on {args.thread_counts[-1]} threads only.",
    ]
    reused = {}
    for r in rows:
        if "from" in r:
            reused.setdefault(r["from"], (set(), r.get("note")))[0].add(r["name"])
    for when, (names, note) in reused.items():
        lines += ["", f"Rows marked ({when}) are reused from the run of {when} on this machine: "
                  + ", ".join(sorted(names)) + "." + (f" {note}" if note else "")]
    lines += [
        "",
        "| data set | threads | extras | library | fit s | predict batch s | 1-row latency | peak RSS MB "
        "| model KiB | OOB | test | fit ratio | predict ratio | RSS ratio | size ratio |",
        "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|",
    ]
    checked, disagreements = 0, []
    for r in rows:
        name = r["name"] + (f" ({r['from']})" if "from" in r else "")
        threads, extras, cell = r["threads"], r["extras"], r["cells"]
        t = cell["trov"]
        for lib in LIBS:
            c = cell[lib]
            if "error" in c:
                lines.append(f"| {name} | {threads} | {'yes' if extras else ''} | {lib} | "
                             f"failed: {' '.join(c['error'])[:80]} |" + " |" * 10)
                continue
            oob_gap, gap = "", ""
            if lib != "trov" and "test" in t:
                checked += 1
                if abs(t["test"] - c["test"]) > AGREEMENT:
                    gap = " !"
                if t.get("oob") is not None and c.get("oob") is not None and \
                        abs(t["oob"] - c["oob"]) > AGREEMENT:
                    oob_gap = " !"
                if gap or oob_gap:
                    disagreements.append(f"{name}, {threads} threads, {lib}")
            ratios = ["", "", "", ""] if lib == "trov" else [
                ratio(t.get("fit_s"), c["fit_s"]), ratio(t.get("predict_100k_s"), c["predict_100k_s"]),
                ratio(t.get("peak_rss_mb"), c["peak_rss_mb"]), ratio(t.get("model_bytes"), c["model_bytes"])]
            lines.append(
                f"| {name} | {threads} | {'yes' if extras else ''} | {lib} | {fmt(c['fit_s'], 's')} "
                f"| {fmt(c['predict_100k_s'], 's')} | {fmt(c['latency_s'], 'ms')} | {fmt(c['peak_rss_mb'], 'mb')} "
                f"| {fmt(c['model_bytes'], 'kib')} | {fmt(c['oob'])}{oob_gap} | {fmt(c['test'])}{gap} | "
                + " | ".join(ratios) + " |")
    per_node = [(r["name"], r["cells"]["trov"]["bytes_per_node"]) for r in rows
                if "bytes_per_node" in r["cells"]["trov"]]
    if per_node:
        lines += ["", "## trov's trees in memory", "",
                  "Bytes per tree node held in memory (nodes and side tables), per data set: "
                  + "; ".join(f"{name} {b:.1f}" for name, b in dict(per_node).items()) + "."]
    if load_rows:
        lines += ["", "## Loading a saved model", "",
                  "Peak resident memory grown while `from_bytes` loads a model, per byte of the "
                  "model, in a fresh process (bench/load_memory.py; forests of single-leaf trees, "
                  "the worst case for per-tree overhead):", "",
                  "| model | saved MB | memory per input byte | load s |", "|---|---|---|---|"]
        lines += [f"| {r['model']} | {r['bytes'] / 1e6:.1f} | {r['per_input_byte']:.1f} "
                  f"| {r['seconds']:.2f} |" for r in load_rows]
    if cluster_rows:
        fits = [r for r in cluster_rows if r["workers"] > 0]
        lines += ["", "## On a Dask cluster", "",
                  f"`trov.dask.fit` of {fits[0]['trees']} trees on {fits[0]['rows']:,} rows × 20 "
                  "features (classification) on a LocalCluster of worker processes with 1 thread "
                  "each (bench/dask_fit.py); every fit gave the saved bytes of one call.", "",
                  "| workers | fit (s) | time / 1 worker |", "|---|---|---|"]
        lines += [f"| {r['workers']} | {r['seconds']:.2f} | {r['ratio_to_one_worker']:.2f} |"
                  for r in fits]
        alone = [r for r in cluster_rows if r["workers"] == 0]
        if alone:
            lines.append(f"\nOne call in one process, 1 thread: {alone[0]['seconds']:.2f} s.")
    lines += ["", "## Accuracy agreement", ""]
    if disagreements:
        lines.append(f"{len(disagreements)} of {checked} peer rows differ from trov by more than "
                     f"{AGREEMENT} in the OOB or test column: " + "; ".join(disagreements) + ".")
    else:
        lines.append(f"All {checked} peer rows agree with trov within {AGREEMENT} "
                     "(1 point of accuracy, 0.01 R²) in the OOB and test columns.")
    lines += ["", f"## Scaling ({args.thread_counts[-1]} threads, synthetic classification)", ""]
    scaling = scaling_points(rows, args.thread_counts[-1])
    for lib, pts in scaling.items():
        if len(pts) >= 2:
            n = np.log([p[0] for p in pts])
            t = np.log([p[1] for p in pts])
            slope = np.polyfit(n, t, 1)[0]
            lo, hi = min(p[0] for p in pts), max(p[0] for p in pts)
            nlogn = math.log(hi * math.log(hi) / (lo * math.log(lo))) / math.log(hi / lo)
            lines.append(f"- {lib}: fit time grows as rows^{slope:.2f} from {lo:,} to {hi:,} "
                         f"training rows (n log n over this range is rows^{nlogn:.2f})")
        else:
            lines.append(f"- {lib}: one size only; run without `--quick` for the exponent")
    lines += ["", "![fit time against rows](scaling.png)", ""]
    with open(os.path.join(args.out, "latest.md"), "w") as f:
        f.write("\n".join(lines))
    try:
        plot(args.out, scaling, args.thread_counts[-1])
    except ImportError:
        print("matplotlib is not installed: no scaling plot", flush=True)
    print(f"wrote {os.path.join(args.out, 'latest.md')}")


def plot(out, scaling, threads):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(6, 4))
    for lib, pts in scaling.items():
        if pts:
            ax.plot([p[0] for p in pts], [p[1] for p in pts], marker="o", label=lib)
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.set_xlabel("training rows")
    ax.set_ylabel("fit time (s)")
    ax.set_title(f"Random forest fit time, synthetic classification, 20 features, {threads} threads",
                 fontsize=10)
    ax.legend()
    ax.grid(True, which="both", alpha=0.3)
    fig.tight_layout()
    fig.savefig(os.path.join(out, "scaling.png"), dpi=120)


if __name__ == "__main__":
    main()
