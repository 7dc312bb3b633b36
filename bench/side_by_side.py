"""What the side-by-side benchmark scripts share: timing a fit, running one
library's cell in its own process, running an R script, and ratios."""

import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np


def best_of(fit, fits):
    """The shortest of `fits` calls of `fit`, in seconds, and the last result."""
    best, result = float("inf"), None
    for _ in range(fits):
        start = time.perf_counter()
        result = fit()
        best = min(best, time.perf_counter() - start)
    return best, result


def alternating_calls(calls, rounds, *args):
    """The shortest time, in seconds, of each of `calls` ({name: call}),
    each called with `args` once per round, alternating within the round,
    over `rounds` rounds: calls in one process compared without one of them
    always running on a quieter or busier machine."""
    best = dict.fromkeys(calls, float("inf"))
    for _ in range(rounds):
        for name, call in calls.items():
            start = time.perf_counter()
            call(*args)
            best[name] = min(best[name], time.perf_counter() - start)
    return best


def cell(script, *args, python=None):
    """`script --cell args...` in its own process (of `python`, this
    interpreter by default): its JSON line, or {"error": its last line of
    stderr}."""
    done = subprocess.run([python or sys.executable, script, "--cell", *map(str, args)],
                          capture_output=True, text=True)
    if done.returncode != 0:
        lines = done.stderr.strip().splitlines()
        return {"error": (lines or ["failed"])[-1][:120]}
    return json.loads(done.stdout)


def alternating_best(script, cells, rounds, keys=("fit",)):
    """Runs `script --cell *args` for every `(name, args)` of `cells`, each in
    its own process, in that order, `rounds` times over, so that the
    libraries alternate. Returns ({name: its best result}, [failures as
    "name: error", a tuple's items joined by spaces]): the result of the
    round with the least `keys[0]`, with each further key the least over
    the rounds."""
    best, failed = {}, []
    for _ in range(rounds):
        for name, args in cells:
            r = cell(script, *args)
            if "error" in r:
                label = " ".join(map(str, name)) if isinstance(name, tuple) else name
                failed.append(f"{label}: {r['error']}")
                continue
            before = best.get(name)
            kept = dict(r) if before is None or r[keys[0]] < before[keys[0]] else before
            for k in keys[1:]:
                kept[k] = r[k] if before is None else min(before[k], r[k])
            best[name] = kept
    return best, failed


def made_by(script, args, flags=("quick",), versions=("trov", "scikit-learn"), detail=None):
    """The report's line of versions, machine and command: `script` run with
    those of `flags` set on `args`; `detail` (default: the thread count)
    after the machine."""
    from importlib.metadata import version

    from run import cpu_model

    named = ", ".join(f"{v} {version(v)}" for v in versions)
    detail = f"{args.threads} threads" if detail is None else detail
    return (f"{named}; {cpu_model()}, {detail}. Made by `bench/{os.path.basename(script)}`"
            + "".join(f" --{f}" for f in flags if getattr(args, f)) + ".")


def rscript(text, *args):
    """Runs the R program `text` with `args`; its last line of output, as JSON."""
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "run.R")
        with open(path, "w") as f:
            f.write(text)
        out = subprocess.run(["Rscript", path, *map(str, args)], check=True,
                             capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def write_csv(path, x, y):
    """`x` and `y` as a CSV file of columns x0 .. and y, for R."""
    header = ",".join([f"x{j}" for j in range(x.shape[1])] + ["y"])
    np.savetxt(path, np.column_stack([x, y]), delimiter=",", header=header, comments="",
               fmt="%.17g")


def ordinal(frame):
    """A pandas frame as scikit-learn takes it: categories as their codes,
    NaN for missing values, every column float64."""
    out = frame.copy()
    for c in out.columns:
        if str(out[c].dtype) == "category":
            codes = out[c].cat.codes.astype(float)
            out[c] = codes.where(codes >= 0, np.nan)
    return out.to_numpy(dtype=np.float64)


def ratio(a, b):
    return f"{a / b:.2f}x" if a and b else "n/a"


def write_report(path, lines, failed):
    """The report's `lines`, then the cells that failed ("what: error"),
    to `path` and to the terminal."""
    if failed:
        lines = lines + ["", "Failed cells:", ""] + [f"- {e}" for e in failed]
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    print("\n".join(lines))
