"""Resident memory and time of loading a saved model, per byte of the model.

    python bench/load_memory.py [--trees N]

Two extreme models, the worst case for per-tree overhead: forests of
single-leaf trees (regression and classification), saved and loaded in a fresh
process. Prints one JSON object per model: its size, the growth of the peak
resident set while loading, that growth per input byte, and the load time.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile


def peak_rss():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM"):
                return int(line.split()[1]) * 1024
    return 0


def load(path):
    import time

    from trov import RandomForest

    with open(path, "rb") as f:
        blob = f.read()
    before = peak_rss()
    start = time.perf_counter()
    RandomForest.from_bytes(blob)
    seconds = time.perf_counter() - start
    grew = peak_rss() - before
    print(json.dumps({"bytes": len(blob), "rss_growth": grew,
                      "per_input_byte": grew / len(blob), "seconds": seconds}))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--trees", type=int, default=2_000_000)
    p.add_argument("--load", help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.load:
        return load(args.load)
    import pyarrow as pa

    from trov import RandomForest

    df = pa.table({"x": [1.0, 2.0, 3.0, 4.0]})
    models = {
        # Four rows: regression never splits; one class: classification never does.
        "regression, single-leaf trees": (pa.array([1.0, 2.0, 3.0, 4.5]), False),
        "classification, single-leaf trees": (pa.array(["a"] * 4).dictionary_encode(), True),
    }
    with tempfile.TemporaryDirectory() as tmp:
        for name, (y, classifier) in models.items():
            path = os.path.join(tmp, "model.bin")
            model = RandomForest(df, y, args.trees, None, True, False, False, 1, classifier)
            with open(path, "wb") as f:
                f.write(model.to_bytes())
            del model
            out = subprocess.run([sys.executable, __file__, "--load", path], check=True,
                                 capture_output=True, text=True).stdout
            print(json.dumps({"model": name, **json.loads(out)}), flush=True)


if __name__ == "__main__":
    main()
