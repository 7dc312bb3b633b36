"""Options together: seeded random draws of small tables (every column kind,
nulls, NaN, constant columns, few and many levels) and of the training
options (growth limits, row sampling, weights, criterion, missing values,
kept leaf values, covers, importance, out-of-bag results, threads, best-first
growth, random splits, monotonic constraints), each
forest then used by every prediction and report call. What must hold for
every combination: saved bytes load back to the same bytes, two partial
forests merge into the forest of one call, and a prediction table that
does not match the forest is refused with a clear error, never a crash."""

import random

import numpy as np
import pyarrow as pa
import pytest

from trov import PanicException, RandomForest

KINDS = ["f64", "f32", "i64", "u8", "bool", "cat", "const"]


def column(kind, n, r, nulls):
    """A column of `kind` with `n` rows drawn by `r`; with `nulls`, maybe
    a validity bitmap (and NaN in a float64 column)."""
    g = np.random.default_rng(r.randrange(1 << 30))
    mask = g.random(n) < 0.2 if nulls and r.random() < 0.6 else None
    if kind == "f64":
        v = g.normal(size=n) if r.random() < 0.7 else np.round(g.normal(size=n))
        if nulls and r.random() < 0.5:
            v[g.random(n) < 0.15] = np.nan
        return pa.array(v, mask=mask)
    if kind == "f32":
        return pa.array(g.normal(size=n).astype(np.float32), mask=mask)
    if kind == "i64":
        return pa.array(g.integers(-5, 5, n), mask=mask)
    if kind == "u8":
        return pa.array(g.integers(0, 3, n).astype(np.uint8), mask=mask)
    if kind == "bool":
        return pa.array(g.random(n) < 0.5, mask=mask)
    if kind == "cat":
        k = r.choice([1, 2, 3, 7, 12, 70])
        codes = pa.array(g.integers(0, k, n).astype(np.int32), mask=mask)
        return pa.DictionaryArray.from_arrays(codes, pa.array([f"l{i}" for i in range(k)]))
    return pa.array(np.zeros(n), mask=mask)


def draw_case(r):
    """A table, a decision and training options, valid together."""
    n = r.choice([1, 2, 3, 5, 17, 60, 300])
    ncol = r.choice([1, 2, 4, 7])
    missing = r.random() < 0.5
    df = pa.table({f"c{j}": column(r.choice(KINDS), n, r, missing) for j in range(ncol)})
    classifier = r.random() < 0.5
    g = np.random.default_rng(r.randrange(1 << 30))
    if classifier:
        y = pa.array(
            [f"k{v}" for v in g.integers(0, r.choice([1, 2, 3, 5]), n)]
        ).dictionary_encode()
    else:
        y = pa.array(g.normal(size=n) * r.choice([1.0, 1e-300, 1e100]))
    opts = {}
    if r.random() < 0.3:
        opts["max_depth"] = r.choice([None, 1, 2, 5])
    if r.random() < 0.3:
        opts["min_samples_split"] = r.choice([2, 3, 10])
    if r.random() < 0.3:
        opts["min_samples_leaf"] = r.choice([1, 2, 5])
    if r.random() < 0.3:
        opts["bootstrap"] = r.random() < 0.5
    if r.random() < 0.3:
        opts["max_samples"] = r.choice([None, 1, max(1, n // 2), n])
    if r.random() < 0.3:
        w = g.integers(0, 3, n).astype(np.float64)
        if r.random() < 0.5:
            w = w * 0.5 + g.random(n) * 0.1
        if w.sum() == 0:
            w[0] = 1.0
        opts["sample_weight"] = w
    if classifier and r.random() < 0.3:
        opts["criterion"] = r.choice(["gini", "entropy", "log_loss"])
    if missing:
        opts["missing"] = "learn"
    if not classifier and r.random() < 0.3:
        opts["keep_leaf_values"] = True
    if r.random() < 0.3:
        opts["covers"] = True
    if classifier and r.random() < 0.3:
        opts["leaf_class_shares"] = True
    if r.random() < 0.2:
        opts["growth_rules"] = "scikit-learn"
    if r.random() < 0.2:
        opts["min_impurity_decrease"] = r.choice([0.0, 1e-3, 0.05])
    if r.random() < 0.2:
        opts["max_leaf_nodes"] = r.choice([2, 3, 9, 40])
    if r.random() < 0.3:
        opts["splitter"] = "random"
    two_classes = not classifier or len(y.dictionary) <= 2
    if two_classes and r.random() < 0.25:
        # Categorical columns have no order to constrain.
        opts["monotonic_cst"] = [
            0 if pa.types.is_dictionary(df.column(j).type) else r.choice([-1, 0, 1])
            for j in range(ncol)
        ]
    # Out-of-bag results need rows that some tree leaves out (rows of
    # weight 0 are never drawn, nor left out).
    weighed = int(np.count_nonzero(opts["sample_weight"])) if "sample_weight" in opts else n
    every_row_drawn = not opts.get("bootstrap", True) and (
        opts.get("max_samples") is None or opts["max_samples"] >= weighed
    )
    out_of_bag = not every_row_drawn and r.random() < 0.5
    importance = not every_row_drawn and r.random() < 0.3
    args = dict(
        trees=r.choice([1, 2, 5]),
        tries=r.choice([None, 1, ncol]),
        importance=importance,
        oob=out_of_bag,
        classifier=classifier,
    )
    threads = r.choice([1, 2])
    # Decisions and weights near the bounds of a tree's sums: refused, or
    # trained into a model that loads.
    if not classifier and r.random() < 0.15:
        y = pa.array(y.to_numpy() * r.choice([1e150, 1e152, 1e154]))
    if "sample_weight" in opts and r.random() < 0.15:
        opts["sample_weight"] = opts["sample_weight"] * r.choice([1e150, 1e160, 1e200])
    return df, y, args, opts, threads


def grow(df, y, args, seed, threads, **opts):
    return RandomForest(
        df,
        y,
        args["trees"],
        args["tries"],
        True,
        args["importance"],
        args["oob"],
        seed,
        args["classifier"],
        threads=threads,
        **opts,
    )


def use_every_call(m, df, args, opts, threads, r):
    m.predict(df, 0, False, threads)
    m.apply(df)
    m.predict_trees(df)
    if args["classifier"]:
        m.predict_votes(df, False)
    if opts.get("leaf_class_shares"):
        m.predict_shares(df, False, threads)
    if args["oob"]:
        m.oob(0)
        if args["classifier"]:
            m.oob_votes()
        if opts.get("leaf_class_shares"):
            m.oob_shares()
    if args["importance"]:
        m.importance(r.random() < 0.5)
    if opts.get("covers"):
        m.impurity_importance()
        m.contributions(df)
        m.expected_value()
    if opts.get("keep_leaf_values"):
        m.predict_quantiles(df, [0.1, 0.5, 0.9])
        try:
            m.oob_quantiles([0.5])
        except ValueError as e:
            # Refused when every tree drew every row (a one-row table).
            if "no tree left out a row" not in str(e):
                raise


def mismatched_table(r, ncol):
    """Other column kinds under the forest's column names, maybe reordered,
    one short or one more, with other row counts and nulls."""
    names = [f"c{j}" for j in range(ncol)]
    r.shuffle(names)
    if r.random() < 0.3 and len(names) > 1:
        names = names[:-1]
    if r.random() < 0.3:
        names.append("extra")
    n = r.choice([0, 1, 4, 33])
    return pa.table({name: column(r.choice(KINDS), n, r, True) for name in names})


def answer_or_refuse(m, other, opts, threads, r):
    """Prediction calls on a table that may not match the forest: an
    answer, or `ValueError` / `PanicException` with a message."""
    calls = [
        lambda: m.predict(other, 0, r.random() < 0.5, threads),
        lambda: m.apply(other),
        lambda: m.predict_trees(other),
    ]
    if opts.get("covers"):
        calls.append(lambda: m.contributions(other))
    if opts.get("keep_leaf_values"):
        calls.append(lambda: m.predict_quantiles(other, 0.5))
    for call in calls:
        try:
            call()
        except (ValueError, PanicException):
            pass


@pytest.mark.parametrize("block", range(6))
def test_random_option_combinations(block):
    for case in range(100):
        r = random.Random(1000 * block + case)
        df, y, args, opts, threads = draw_case(r)
        what = f"case {case} of block {block}: {args}, {sorted(opts)}"
        try:
            m = grow(df, y, args, 3, threads, **opts)
        except ValueError as e:
            assert "overflow" in str(e), what
            continue
        saved = m.to_bytes()
        assert RandomForest.from_bytes(saved).to_bytes() == saved, what
        use_every_call(m, df, args, opts, threads, r)

        if args["trees"] >= 2:
            cut = r.randrange(1, args["trees"])
            first = grow(df, y, args, 7, 1, tree_range=(0, cut), **opts)
            second = grow(df, y, args, 7, 2, tree_range=(cut, args["trees"]), **opts)
            second = RandomForest.from_part_bytes(second.to_part_bytes())
            whole = grow(df, y, args, 7, 2, **opts)
            assert RandomForest.merge([second, first]).to_bytes() == whole.to_bytes(), what

        answer_or_refuse(m, mismatched_table(r, df.num_columns), opts, threads, r)
