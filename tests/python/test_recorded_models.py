"""Saved bytes of a table of generated models, recorded once and compared
ever after: a change to how trees grow that moves a single bit shows here.

The data come from a small linear congruential generator, so they are the
same on every platform and numpy version. To record the table again (only
for an intended change of the trees): python tests/python/test_recorded_models.py
"""

import hashlib
import json
import pathlib
import sys

import pyarrow as pa
import pytest

from trov import RandomForest

RECORD = pathlib.Path(__file__).with_name("data") / "recorded_models.json"


class Lcg:
    def __init__(self, seed):
        self.state = seed * 6364136223846793005 + 1442695040888963407

    def next(self):
        self.state = (self.state * 6364136223846793005 + 1442695040888963407) % 2**64
        return self.state >> 33

    def below(self, n):
        return self.next() % n


def column(kind, rng, n):
    """A column of one kind with many ties; floats include -0.0 and +0.0."""
    if kind == "f64":
        return pa.array([[-0.0, 0.0, 1.5, -2.25, 3.0, 0.5][rng.below(6)] + rng.below(4) * 0.125
                         if rng.below(3) else (rng.next() % 2001 - 1000) / 7.0 for _ in range(n)])
    if kind == "f32":
        return pa.array([(rng.below(200) - 100) / 4.0 for _ in range(n)], pa.float32())
    if kind == "i64":
        return pa.array([rng.below(2**40) - 2**39 if rng.below(5) == 0 else rng.below(9) - 4
                         for _ in range(n)], pa.int64())
    if kind == "i8":
        return pa.array([rng.below(256) - 128 for _ in range(n)], pa.int8())
    if kind == "u16":
        return pa.array([rng.below(40) for _ in range(n)], pa.uint16())
    if kind == "u64":
        return pa.array([rng.next() * 2**31 if rng.below(4) == 0 else rng.below(30)
                         for _ in range(n)], pa.uint64())
    if kind == "bool":
        return pa.array([rng.below(2) == 1 for _ in range(n)])
    if kind == "cat3":
        return pa.array([["red", "green", "blue"][rng.below(3)] for _ in range(n)]).dictionary_encode()
    if kind == "cat14":
        return pa.array([f"l{rng.below(14)}" for _ in range(n)]).dictionary_encode()
    raise ValueError(kind)


KINDS = ["f64", "f32", "i64", "i8", "u16", "u64", "bool", "cat3", "cat14"]

CASES = [
    # (name, rows, kinds, classifier, trees, tries, importance/oob, seed)
    ("numeric-classification", 700, ["f64", "f64", "f32", "f64"], True, 12, 2, True, 1),
    ("numeric-regression", 700, ["f64", "f64", "f32", "f64"], False, 12, 2, True, 2),
    ("integers-classification", 600, ["i64", "i8", "u16", "u64"], True, 10, 2, True, 3),
    ("integers-regression", 600, ["i64", "i8", "u16", "u64"], False, 10, 3, False, 4),
    ("mixed-classification", 900, KINDS, True, 16, 3, True, 5),
    ("mixed-regression", 900, KINDS, False, 16, 3, True, 6),
    ("categorical-classification", 500, ["cat3", "cat14", "bool"], True, 10, 1, True, 7),
    ("categorical-regression", 500, ["cat3", "cat14", "bool"], False, 10, 2, False, 8),
    ("large-numeric-regression", 5000, ["f64", "i64", "f64", "u16", "bool"], False, 6, 2, True, 9),
    ("large-mixed-classification", 5000, KINDS, True, 6, 4, True, 10),
]


def build(name, rows, kinds, classifier, trees, tries, extras, seed):
    rng = Lcg(seed)
    table = pa.table({f"{k}_{i}": column(k, rng, rows) for i, k in enumerate(kinds)})
    if classifier:
        y = pa.array([["a", "b", "c"][rng.below(3)] if rng.below(4) == 0 else
                      ("a" if i % 7 < 3 else "b") for i in range(rows)]).dictionary_encode()
    else:
        y = pa.array([(rng.below(1000) - 500) / 16.0 + (i % 5) for i in range(rows)])
    # The signal ties the decision to the first feature, so trees grow deep.
    if classifier:
        first = table.column(0).to_pylist()
        high = [v in ("red", "l1", "l2") if isinstance(v, str) else float(v) > 0 for v in first]
        y = pa.array([("b" if h else lab) for h, lab in zip(high, y.to_pylist())])
        y = y.dictionary_encode()
    model = RandomForest(table, y, trees, tries, True, extras, extras, seed, classifier, threads=1)
    return hashlib.sha256(model.to_bytes()).hexdigest()


@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_saved_bytes_are_the_recorded_ones(case):
    recorded = json.loads(RECORD.read_text())
    assert build(*case) == recorded[case[0]]


if __name__ == "__main__":
    out = {case[0]: build(*case) for case in CASES}
    RECORD.write_text(json.dumps(out, indent=1) + "\n")
    print(f"recorded {len(out)} models in {RECORD}", file=sys.stderr)
