"""Forests grown in tree ranges and merged are the forest of one call."""

import pickle

import numpy as np
import pyarrow as pa
import pytest

from trov import RandomForest

from forest_reports import as_bytes, mixed_frame, reports


def decision(signal, classifier):
    if classifier:
        labels = np.where(signal > 0.8, "hi", np.where(signal < -0.5, "lo", "mid"))
        return pa.array(labels).dictionary_encode()
    return pa.array(signal)


def train(df, y, classifier, trees=12, seed=5, save_forest=True, importance=True, **kw):
    return RandomForest(df, y, trees, None, save_forest, importance, True, seed, classifier, **kw)


@pytest.fixture(scope="module", params=[True, False], ids=["classification", "regression"])
def problem(request):
    classifier = request.param
    df, signal = mixed_frame(800, 21)
    return df, decision(signal, classifier), classifier


@pytest.mark.parametrize(
    "ranges",
    [
        [(0, 12)],
        [(0, 5), (5, 12)],
        [(8, 12), (0, 1), (4, 8), (1, 4)],  # any order
        [(i, i + 1) for i in range(12)],
    ],
    ids=["one", "two", "shuffled", "single-trees"],
)
def test_merged_ranges_equal_one_call(problem, ranges):
    df, y, classifier = problem
    whole = train(df, y, classifier, threads=1)
    parts = [train(df, y, classifier, tree_range=r, threads=2) for r in ranges]
    merged = RandomForest.merge(parts)
    assert merged.part_of is None
    assert reports(merged, df, classifier) == reports(whole, df, classifier)


def test_out_of_bag_votes_merge_without_importance(problem):
    # Without importance, a tree's out-of-bag verdicts arrive leaf by leaf.
    df, y, classifier = problem
    whole = train(df, y, classifier, importance=False)
    parts = [train(df, y, classifier, importance=False, tree_range=r) for r in [(5, 12), (0, 5)]]
    merged = RandomForest.merge(parts)
    assert merged.to_bytes() == whole.to_bytes()
    assert as_bytes(merged.oob(3)) == as_bytes(whole.oob(3))


def test_parts_travel_as_bytes_and_pickles(problem):
    df, y, classifier = problem
    whole = train(df, y, classifier)
    a = train(df, y, classifier, tree_range=(0, 7))
    b = train(df, y, classifier, tree_range=(7, 12))
    assert a.part_of == (0, 7, 12)
    loaded = [RandomForest.from_part_bytes(a.to_part_bytes()), pickle.loads(pickle.dumps(b))]
    assert [p.part_of for p in loaded] == [(0, 7, 12), (7, 12, 12)]
    assert reports(RandomForest.merge(loaded), df, classifier) == reports(whole, df, classifier)


def test_a_part_is_a_forest_of_its_own_trees(problem):
    # A partial forest predicts and saves like a forest of its trees alone.
    df, y, classifier = problem
    part = train(df, y, classifier, tree_range=(3, 9))
    again = RandomForest.from_bytes(part.to_bytes())
    assert again.part_of is None
    assert reports(again, df, classifier) == reports(part, df, classifier)


def test_forests_that_only_count_their_trees_merge_too(problem):
    df, y, classifier = problem
    whole = train(df, y, classifier, save_forest=False)
    parts = [train(df, y, classifier, save_forest=False, tree_range=r) for r in [(0, 6), (6, 12)]]
    parts = [RandomForest.from_part_bytes(p.to_part_bytes()) for p in parts]
    merged = RandomForest.merge(parts)
    for name in ("oob", "importance", "importance_normalised"):
        assert reports_without_trees(merged)[name] == reports_without_trees(whole)[name]
    with pytest.raises(ValueError, match="Cannot serialize model, when forest is not saved"):
        merged.to_bytes()


def reports_without_trees(model):
    return {
        "oob": as_bytes(model.oob(3)),
        "importance": as_bytes(model.importance(False)),
        "importance_normalised": as_bytes(model.importance(True)),
    }


@pytest.fixture(scope="module")
def cls_parts():
    df, signal = mixed_frame(300, 4)
    y = decision(signal, True)
    make = lambda r, seed=5, data=df: train(data, y, True, seed=seed, tree_range=r)  # noqa: E731
    return make, df


@pytest.mark.parametrize(
    "ranges, message",
    [
        ([(0, 5), (4, 12)], "trees 4..5 are in more than one part"),
        ([(0, 5), (0, 5), (5, 12)], "trees 0..5 are in more than one part"),
        ([(0, 5), (6, 12)], "no part holds trees 5..6 of 12"),
        ([(1, 12)], "no part holds trees 0..1 of 12"),
        ([(0, 5), (5, 11)], "no part holds trees 11..12 of 12"),
    ],
    ids=["overlap", "twice", "gap", "no-start", "no-end"],
)
def test_ranges_must_tile_the_forest(cls_parts, ranges, message):
    make, _ = cls_parts
    with pytest.raises(ValueError, match=message):
        RandomForest.merge([make(r) for r in ranges])


def test_parts_of_different_calls_do_not_merge(cls_parts):
    make, df = cls_parts
    other_data = df.set_column(4, "g", pa.array(np.arange(df.num_rows, dtype=np.float64)))
    different = "comes from a different training call than part 0"
    with pytest.raises(ValueError, match="part 1 " + different):
        RandomForest.merge([make((0, 6)), make((6, 12), seed=6)])
    with pytest.raises(ValueError, match="part 1 " + different):
        RandomForest.merge([make((0, 6)), make((6, 12), data=other_data)])
    regression = train(df, pa.array(np.arange(df.num_rows, dtype=np.float64)), False,
                       tree_range=(6, 12))
    with pytest.raises(ValueError, match="part 1 " + different):
        RandomForest.merge([make((0, 6)), regression])


def test_only_partial_forests_merge(cls_parts, cls_model):
    make, _ = cls_parts
    with pytest.raises(ValueError, match="part 1 is a whole forest"):
        RandomForest.merge([make((0, 12)), cls_model])
    with pytest.raises(ValueError, match="at least one partial forest"):
        RandomForest.merge([])
    with pytest.raises(TypeError, match="item 0 is a 'int', not a RandomForest"):
        RandomForest.merge([1])
    with pytest.raises(ValueError, match="needs a partial forest"):
        cls_model.to_part_bytes()


@pytest.mark.parametrize("tree_range", [(3, 3), (5, 2), (0, 13)])
def test_a_tree_range_must_lie_in_the_forest(cls_data, tree_range):
    df, y = cls_data
    with pytest.raises(ValueError, match=r"must satisfy 0 <= start < stop <= trees \(12\)"):
        RandomForest(df, y, 12, None, True, False, False, 1, True, tree_range=tree_range)


@pytest.mark.parametrize("tree_range", [5, (1, 2, 3), "ab", (1, "x")])
def test_a_tree_range_is_a_pair_of_integers(cls_data, tree_range):
    df, y = cls_data
    with pytest.raises(TypeError, match="tree_range"):
        RandomForest(df, y, 12, None, True, False, False, 1, True, tree_range=tree_range)


def test_tree_range_is_keyword_only(cls_data):
    df, y = cls_data
    with pytest.raises(TypeError):
        RandomForest(df, y, 12, None, True, False, False, 1, True, None, None, (0, 3))


def test_malformed_part_bytes_raise_value_error(cls_parts):
    make, _ = cls_parts
    good = make((0, 4)).to_part_bytes()
    with pytest.raises(ValueError, match="not a partial forest"):
        RandomForest.from_part_bytes(b"\x00" * 20)
    with pytest.raises(ValueError, match="not a partial forest"):
        RandomForest.from_part_bytes(make((0, 4)).to_bytes())
    for cut in (8, 9, 20, len(good) // 2, len(good) - 1):
        with pytest.raises(ValueError):
            RandomForest.from_part_bytes(good[:cut])
    with pytest.raises(TypeError, match="cannot be converted to 'PyBytes'"):
        RandomForest.from_part_bytes("text")
    # Parts end with a checksum: every damaged byte is refused, so a part
    # cannot merge silently into another forest.
    rng = np.random.default_rng(1)
    for at in [*rng.integers(8, len(good), 200), len(good) - 1]:
        bad = bytearray(good)
        bad[at] ^= 1 << int(rng.integers(0, 8))
        with pytest.raises(ValueError, match="checksum does not match"):
            RandomForest.from_part_bytes(bytes(bad))
    with pytest.raises(ValueError, match="checksum does not match"):
        RandomForest.from_part_bytes(good + b"\x00")


def read_varint(data, pos):
    value, shift = 0, 0
    while True:
        b = data[pos]
        value |= (b & 0x7F) << shift
        pos += 1
        shift += 7
        if b < 0x80:
            return value, pos


def with_checksum(body):
    h = 0xCBF29CE484222325
    for b in body:
        h = ((h ^ b) * 0x100000001B3) & (2**64 - 1)
    return bytes(body) + h.to_bytes(8, "little")


def forge_counted_part(part, oob, nrow):
    """The bytes of a partial forest that counted its trees (and so holds no
    tree records), with its header's out-of-bag flag and its row count
    replaced and the checksum made anew."""
    body = bytearray(part[:-8])
    pos = 9  # the marker and the layout version
    for _ in range(4):  # begin, end, trees, seed
        _, pos = read_varint(body, pos)
    pos += 8  # the fingerprint
    body[pos + 1] = oob
    _, pos = read_varint(body, pos + 2)  # the rows each tree drew
    assert body[pos] == 1 and body[pos + 1] == 0  # with replacement; counted trees
    _, pos = read_varint(body, pos + 2)  # the counted trees
    assert body[pos : pos + 2] == b"\x00\x00"  # classification, no tree records
    levels, pos = read_varint(body, pos + 2)
    for _ in range(levels):
        size, pos = read_varint(body, pos)
        pos += size
    _, pos = read_varint(body, pos)  # the columns
    _, end = read_varint(body, pos)
    from conftest import varint

    return with_checksum(body[:pos] + varint(nrow) + body[end:])


@pytest.mark.parametrize("nrow", [300, 2**25, 2**62])
def test_a_part_that_claims_out_of_bag_votes_must_hold_them(cls_parts, nrow):
    # Merging sizes the forest's votes by the rows a part claims: a forged
    # part saying it measured votes that it does not hold is refused on
    # loading, before anything is sized by its row count.
    _, df = cls_parts
    y = decision(mixed_frame(300, 4)[1], True)
    part = RandomForest(df, y, 12, None, False, False, False, 5, True, tree_range=(0, 4))
    assert RandomForest.from_part_bytes(forge_counted_part(part.to_part_bytes(), 0, 300)).n_trees == 4
    forged = forge_counted_part(part.to_part_bytes(), 1, nrow)
    with pytest.raises(ValueError, match=f"^the partial forest holds 0 out-of-bag votes for its "
                                         f"{nrow} rows, but says it measured them$"):
        RandomForest.from_part_bytes(forged)
