"""Forests on categorical columns, recorded: the saved bytes of a table of
generated models (2 to 10 levels and wide columns, 2, 3 and 7 classes and
regression, tied decisions, levels absent from a node, columns of a single
level) must not change when the level-subset search is made faster. The
hashes were taken from the forests grown before that work."""

import hashlib

import numpy as np
import pyarrow as pa
import pytest

from trov import RandomForest


def categorical(codes, levels):
    return pa.DictionaryArray.from_arrays(pa.array(codes.astype(np.int8)),
                                          pa.array([f"v{k}" for k in range(levels)]))


def generated(levels, classes, rows, seed, ties=False):
    rng = np.random.default_rng(seed)
    columns = {}
    effect = np.zeros(rows)
    for j, k in enumerate(levels):
        # Skewed level frequencies: rare levels are absent from many nodes.
        p = rng.dirichlet(np.full(k, 0.6))
        codes = rng.choice(k, rows, p=p)
        columns[f"c{j}"] = categorical(codes, k)
        effect += rng.normal(size=k)[codes]
    columns["num"] = pa.array(np.round(rng.normal(size=rows), 1))
    if ties:
        effect = np.round(effect)
    if classes == 0:
        return pa.table(columns), pa.array(effect + rng.normal(scale=0.3, size=rows))
    cuts = np.quantile(effect, np.linspace(0, 1, classes + 1)[1:-1])
    labels = np.searchsorted(cuts, effect + rng.normal(scale=0.3, size=rows))
    return pa.table(columns), pa.array([f"k{v}" for v in labels]).dictionary_encode()


CASES = {
    "2-levels-2-classes": ([2, 2, 2, 2], 2, 300, 1, False),
    "3-to-10-levels-3-classes": ([3, 4, 5, 6, 7, 8, 9, 10], 3, 400, 2, False),
    "10-levels-7-classes": ([10, 10, 10, 10, 10, 10], 7, 500, 3, False),
    "3-to-10-levels-regression": ([3, 5, 7, 9, 10, 4], 0, 400, 4, False),
    "tied-regression": ([4, 6, 8, 10], 0, 300, 5, True),
    "tied-classes": ([5, 5, 9, 9], 2, 300, 6, True),
    "wide-and-narrow": ([3, 10, 11, 40], 3, 400, 7, False),
    "single-level": ([1, 1, 6, 2], 2, 200, 8, False),
}

RECORDED = {
    "2-levels-2-classes": "a6f6300041f15677eeaf4ad8788e0c7e749fd6e3adc064bb8302b2dc0bd9ff7d",
    "3-to-10-levels-3-classes": "db9312c1ef37756a520d3150ae5d51d18202390cd6f382ac9a2a2ef79cd37616",
    "10-levels-7-classes": "c97656d36aec2b41929280f46843bbb9672bc80f80ad40894f842cc7ab42ec4c",
    "3-to-10-levels-regression": "f8a38e9c337d9226425eb96a11b109f8bdaba0a8496915c0304962c4becd8b1e",
    "tied-regression": "371abb1eafb811f54552a12d34ea54ac3ea645f0896f73c45c70e9681c702a90",
    "tied-classes": "382c78a15e20d4ed9815d6fac54193a76281a185c2fa4d803a8b1dd0f9e3b7af",
    "wide-and-narrow": "a48a1fc77343bbaf3a6900926e0e1fbc248f9acf3e36e81950440b8e640e20ef",
    "single-level": "d66b02777b759643576472efd2122060439c285f1e9a06a5332e0a6efc1e24fa",
}


def grown(name, **options):
    levels, classes, rows, seed, ties = CASES[name]
    df, y = generated(levels, classes, rows, seed, ties)
    tries = max(1, df.num_columns // 2)
    return RandomForest(df, y, 20, tries, True, True, True, seed, classes > 0, **options)


@pytest.mark.parametrize("name", sorted(CASES))
def test_categorical_forests_are_the_recorded_ones(name):
    model = grown(name)
    assert hashlib.sha256(model.to_bytes()).hexdigest() == RECORDED[name]
    # Every thread count grows the same forest.
    assert grown(name, threads=3).to_bytes() == model.to_bytes()


RECORDED_ENTROPY = {
    "3-to-10-levels-3-classes": "e5b513c9d3ef0579798149c72ca2b15c087748376200c2feeec936b65340847a",
    "tied-classes": "f69c0ed94f19a9e0845d7fc7045ab7b39a1859ad5aa0c94dd72ba49eb7051851",
    "10-levels-7-classes": "6cb04b908903d9f9ed013f084edfab79f77465861c72bdfe77db6534d231aa7a",
}


@pytest.mark.parametrize("name", sorted(RECORDED_ENTROPY))
def test_entropy_categorical_forests_are_the_recorded_ones(name):
    model = grown(name, criterion="entropy")
    assert hashlib.sha256(model.to_bytes()).hexdigest() == RECORDED_ENTROPY[name]
