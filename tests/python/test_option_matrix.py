"""What every training option must keep, as one table over the options:
the same bits on any thread count, parts that merge (after travelling as
bytes) into the forest one call grows, a warm start that extends a forest
to it, and, for the options that save more, one optional section after the
bytes of the forest grown without them, whose trees and reports it keeps."""

import numpy as np
import pyarrow as pa
import pytest

from trov import RandomForest

from forest_reports import as_bytes, mixed_frame


def table(missing):
    """Float (64 and 32 bits), integer, boolean and categorical features (4
    levels, and 40 on 16-bit codes); with `missing`, nulls in every column
    and NaN in the first."""
    df, signal = mixed_frame(600, 13)
    rng = np.random.default_rng(8)
    wide = rng.integers(0, 40, df.num_rows)
    df = df.append_column("w", pa.array(rng.normal(size=df.num_rows).astype(np.float32)))
    df = df.append_column("k", pa.DictionaryArray.from_arrays(
        pa.array(wide.astype(np.int16)), pa.array([f"k{j}" for j in range(40)])))
    signal = signal + (wide % 3 == 0)
    if missing:
        rng = np.random.default_rng(3)
        holes = lambda: rng.random(df.num_rows) < 0.2  # noqa: E731
        f = df["f"].to_numpy().copy()
        f[holes()] = np.nan
        df = df.set_column(0, "f", pa.array(f, mask=holes()))
        for j in range(1, df.num_columns):
            column = df.column(j).combine_chunks()
            if pa.types.is_dictionary(column.type):
                indices = pa.array(column.indices.to_numpy(), mask=holes())
                column = pa.DictionaryArray.from_arrays(indices, column.dictionary)
            else:
                column = pa.array(column.to_numpy(zero_copy_only=False), mask=holes())
            df = df.set_column(j, df.column_names[j], column)
    return df, signal


def decision(signal, classifier):
    if classifier:
        labels = np.where(signal > 1.0, "hi", np.where(signal < -0.3, "lo", "mid"))
        return pa.array(labels).dictionary_encode()
    return pa.array(signal)


WEIGHTS = np.random.default_rng(5).uniform(0, 3, 600)
WEIGHTS[:10] = 0.0

# name: (options, the kinds they apply to, whether the table has holes)
OPTIONS = {
    "growth limits": ({"max_depth": 5, "min_samples_leaf": 4, "min_samples_split": 9}, "both"),
    "sampling": ({"max_samples": 200}, "both"),
    "without replacement": ({"max_samples": 250, "bootstrap": False}, "both"),
    "weighted draws": ({"sample_weight": WEIGHTS}, "both"),
    "whole weights": ({"sample_weight": np.floor(WEIGHTS), "bootstrap": False,
                       "max_samples": 200}, "both"),
    "fractional weights": ({"sample_weight": WEIGHTS, "bootstrap": False, "max_samples": 250,
                            "min_samples_leaf": 2}, "both"),
    "entropy": ({"criterion": "entropy"}, "classification"),
    "covers": ({"covers": True}, "both"),
    "leaf values": ({"keep_leaf_values": True}, "regression"),
    "missing values": ({"missing": "learn"}, "both"),
    "leaf class shares": ({"leaf_class_shares": True}, "classification"),
    "scikit-learn growth rules": ({"growth_rules": "scikit-learn", "min_samples_split": 3},
                                  "both"),
    "least impurity decrease": ({"min_impurity_decrease": 0.002}, "both"),
    "best-first growth": ({"max_leaf_nodes": 17, "missing": "learn"}, "both"),
    "random splits": ({"splitter": "random", "missing": "learn"}, "both"),
    "monotonic constraints": ({"monotonic_cst": {"f": 1, "i": 1, "b": 1, "w": -1},
                               "missing": "learn"}, "regression"),
}
CASES = [(name, classifier) for name, (_, kinds) in OPTIONS.items()
         for classifier in (True, False)
         if kinds == "both" or kinds == ("classification" if classifier else "regression")]
IDS = [f"{name}-{'classification' if c else 'regression'}" for name, c in CASES]


def grow(name, classifier, trees=12, threads=None, **extra):
    options = OPTIONS[name][0]
    df, signal = table(options.get("missing") == "learn")
    return RandomForest(df, decision(signal, classifier), trees, None, True, True, True, 7,
                        classifier, threads=threads, **options, **extra)


def reports(model, classifier):
    out = [model.to_bytes(), as_bytes(model.oob(3)), as_bytes(model.importance(False))]
    if classifier:
        out.append(as_bytes(model.oob_votes()))
    if model.keeps_leaf_shares:
        out.append(as_bytes(model.oob_shares()))
    return out


@pytest.mark.parametrize("name, classifier", CASES, ids=IDS)
def test_threads_parts_and_warm_starts_give_the_one_call_forest(name, classifier):
    whole = grow(name, classifier, threads=1)
    expected = reports(whole, classifier)
    assert reports(grow(name, classifier, threads=3), classifier) == expected
    for ranges in (((0, 5), (5, 12)), ((8, 12), (0, 3), (3, 8))):
        parts = [grow(name, classifier, tree_range=r, threads=1 + k % 2)
                 for k, r in enumerate(ranges)]
        shipped = [RandomForest.from_part_bytes(p.to_part_bytes()) for p in parts]
        assert reports(RandomForest.merge(shipped), classifier) == expected
    first = grow(name, classifier, trees=5)
    rest = grow(name, classifier, tree_range=(5, 12))
    assert reports(first._extended(rest), classifier) == expected
    # A part grown without the option belongs to another training call (on
    # complete data, which a forest grown without missing="learn" takes).
    df, signal = table(False)
    y = decision(signal, classifier)
    args = (df, y, 12, None, True, True, True, 7, classifier)
    with_option = RandomForest(*args, tree_range=(0, 5), **OPTIONS[name][0])
    without = RandomForest(*args, tree_range=(5, 12))
    with pytest.raises(ValueError, match="comes from a different training call"):
        RandomForest.merge([with_option, without])


# name: (the section's tag, the property that says the forest keeps it)
SECTIONS = {"leaf values": (1, "keeps_leaf_values"), "covers": (2, "has_covers"),
            "missing values": (3, "learns_missing"),
            "leaf class shares": (4, "keeps_leaf_shares")}
# (Monotonic constraints save a section too, but change the trees.)


@pytest.mark.parametrize("name, classifier", [c for c in CASES if c[0] in SECTIONS],
                         ids=[i for c, i in zip(CASES, IDS) if c[0] in SECTIONS])
def test_an_option_that_saves_more_adds_one_section_and_changes_no_tree(name, classifier):
    tag, flag = SECTIONS[name]
    df, signal = table(False)  # complete data: the same trees with or without the option
    y = decision(signal, classifier)
    plain = RandomForest(df, y, 9, None, True, True, True, 2, classifier)
    kept = RandomForest(df, y, 9, None, True, True, True, 2, classifier, **OPTIONS[name][0])
    assert not getattr(plain, flag) and getattr(kept, flag)
    saved = plain.to_bytes()
    assert kept.to_bytes().startswith(saved + b"TROVSECT" + bytes([tag]))
    assert kept.predict(df, 0, True).equals(plain.predict(df, 0, True))
    before = reports(plain, classifier)
    assert reports(kept, classifier)[1:len(before)] == before[1:]
    loaded = RandomForest.from_bytes(kept.to_bytes())
    assert getattr(loaded, flag) and loaded.to_bytes() == kept.to_bytes()
