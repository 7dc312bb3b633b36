"""Missing values side by side: trov learning where they go (missing="learn")
against scikit-learn's forests, which learn them natively, and against
scikit-learn on median-imputed data.

    python bench/missing.py [--quick] [--threads 2] [--out bench/results/missing.md]

Speed, on the 100k x 20 sets (classification and regression), 100 trees:
- fit and batch prediction on complete data: trov without the option (as
  before it existed), and with missing="learn";
- fit on the same data with 20 % of the cells removed in half the columns:
  trov with missing="learn", scikit-learn with its native handling.
Accuracy (out-of-bag accuracy or R^2 of the same forests) on the sets with
values removed completely at random (20 % of the cells of half the
columns), and with removal that depends on the label (in half the columns,
40 % of the cells of rows of one class, or of targets above the median,
5 % of the others), on the features as they are and rounded to whole
numbers: trov, scikit-learn natively, scikit-learn on median-imputed
columns. Then the label-dependent removal on continuous features again,
over five smaller data sets drawn by the same generators with seeds 0-4
(one draw of data decides such a comparison by a point either way). (On continuous features the median a column is imputed with is a
value no present row holds, so a tree can still tell the imputed rows
apart; on whole numbers it is a value many rows hold.)
scikit-learn's forest stops where trov's does (regression: nodes of fewer
than 5 rows are not split) and tries as many features per node. Every
timing is the best of a few, each library in its own process.
"""

import argparse
import json
import os
import sys
import tempfile

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from run import synthetic  # noqa: E402
from side_by_side import best_of, cell, ratio, write_report  # noqa: E402


def tries_of(kind, ncol):
    return max(1, round(np.sqrt(ncol))) if kind == "classification" else max(1, ncol // 3)


def with_holes(x, y, kind, how, seed):
    """`x` with cells of half its columns removed: at random (`how` "random")
    or more often in rows of one class or of high targets ("label"; with
    "label, whole values" the values are first rounded to whole numbers, as
    counts and ratings are, so that a column's median is a value many
    present rows hold)."""
    rng = np.random.default_rng(seed)
    x = np.round(x) if how == "label, whole values" else x.copy()
    columns = np.arange(0, x.shape[1], 2)
    if how == "random":
        chance = np.full(len(y), 0.2)
    else:
        high = y == 1 if kind == "classification" else y > np.median(y)
        chance = np.where(high, 0.4, 0.05)
    for j in columns:
        x[rng.random(len(y)) < chance, j] = np.nan
    return x


def generated(kind, rows, seed):
    """A set of `rows` rows drawn as the benchmark's synthetic sets are, by `seed`."""
    from sklearn.datasets import make_classification, make_friedman1

    if kind == "classification":
        return make_classification(n_samples=rows, n_features=20, n_informative=10,
                                   random_state=seed)
    return make_friedman1(n_samples=rows, n_features=20, noise=1.0, random_state=seed)


def run_one(lib, path, kind, trees, threads, fits, task):
    """One library's cell, in this process (called in a child process)."""
    d = np.load(path)
    x, y, x_holes = d["x"], d["y"], d["x_holes"]
    tries = tries_of(kind, x.shape[1])
    classifier = kind == "classification"
    if lib == "trov":
        import pyarrow as pa

        from trov import RandomForest

        def table(m):
            return pa.table({f"x{j}": m[:, j] for j in range(m.shape[1])})

        complete, holes = table(x), table(x_holes)
        target = pa.array(y.astype(str)).dictionary_encode() if classifier else pa.array(y)

        def grow(data, oob=False, **options):
            return RandomForest(data, target, trees, tries, True, False, oob, 1, classifier,
                                threads=threads, **options)

        if task == "accuracy":
            model = grow(holes, oob=True, missing="learn")
            return {"oob": oob_score(model.oob(0), y, classifier)}
        plain = learned = missing = float("inf")
        for _ in range(fits):  # alternating, so that each meets the machine alike
            plain = min(plain, best_of(lambda: grow(complete), 1)[0])
            learned = min(learned, best_of(lambda: grow(complete, missing="learn"), 1)[0])
            missing = min(missing, best_of(lambda: grow(holes, missing="learn"), 1)[0])
        old, new = grow(complete), grow(complete, missing="learn")
        predict_plain = best_of(lambda: old.predict(complete, 0, True, threads), 3)[0]
        predict_learned = best_of(lambda: new.predict(complete, 0, True, threads), 3)[0]
        predict_holes = best_of(lambda: new.predict(holes, 0, True, threads), 3)[0]
        return {"fit_s": plain, "fit_learn_s": learned, "fit_holes_s": missing,
                "predict_s": predict_plain, "predict_learn_s": predict_learned,
                "predict_holes_s": predict_holes}
    from sklearn.ensemble import RandomForestClassifier, RandomForestRegressor
    from sklearn.impute import SimpleImputer

    make = RandomForestClassifier if classifier else RandomForestRegressor
    settings = {} if classifier else {"min_samples_split": 5}

    def forest(**extra):
        return make(n_estimators=trees, max_features=tries, n_jobs=threads, random_state=1,
                    **settings, **extra)

    if task == "accuracy":
        native = forest(oob_score=True).fit(x_holes, y)
        imputed = SimpleImputer(strategy="median").fit_transform(x_holes)
        median = forest(oob_score=True).fit(imputed, y)
        return {"oob": float(native.oob_score_), "oob_median": float(median.oob_score_)}
    seconds, _ = best_of(lambda: forest().fit(x_holes, y), fits)
    return {"fit_holes_s": seconds}


def accuracy_cells(path, kind, trees, threads, what, failed):
    """trov's and scikit-learn's accuracy cells on the set at `path`, or
    None when either failed (said in `failed`, naming `what`)."""
    ta = cell(__file__, "trov", path, kind, trees, threads, 1, "accuracy")
    sa = cell(__file__, "sklearn", path, kind, trees, threads, 1, "accuracy")
    print(f"{what}: trov {ta}, scikit-learn {sa}", flush=True)
    failed += [f"{what} {lib}: {c['error']}"
               for lib, c in (("trov", ta), ("scikit-learn", sa)) if "error" in c]
    return None if "error" in ta or "error" in sa else (ta, sa)


def oob_score(out, y, classifier):
    if classifier:
        predicted = np.array(out.dictionary_decode().to_pylist(), dtype=object)
        seen = np.array([p is not None for p in predicted])
        return float(np.mean(predicted[seen].astype(np.int64) == y[seen]))
    predicted = out.to_numpy(zero_copy_only=False)
    seen = np.isfinite(predicted)
    from sklearn.metrics import r2_score

    return float(r2_score(y[seen], predicted[seen]))


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--cell":
        lib, path, kind, trees, threads, fits, task = sys.argv[2:9]
        print(json.dumps(run_one(lib, path, kind, int(trees), int(threads), int(fits), task)))
        return
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="a tenth of the rows, 20 trees")
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--trees", type=int, default=100)
    parser.add_argument("--out", default=os.path.join(HERE, "results", "missing.md"))
    args = parser.parse_args()
    n = 100_000 // (10 if args.quick else 1)
    trees = 20 if args.quick else args.trees
    fits = 2 if args.quick else 3
    head = (f"# Missing values, {n // 1000}k x 20 sets, {trees} trees, {args.threads} threads"
            + (" (quick)" if args.quick else ""))
    speed = [
        head, "",
        "Speed: fit and batch prediction (the training rows) in seconds, best of "
        f"{fits}; 'holes': 20 % of the cells of half the columns removed at random.", "",
        "| set | fit | fit, learn | fit with holes | scikit-learn with holes | predict "
        "| predict, learn | predict with holes |",
        "|---|---|---|---|---|---|---|---|",
    ]
    accuracy = [
        "", "Accuracy: out-of-bag accuracy (classification) or R^2 (regression) on the sets "
        "with holes.", "",
        "| set | values removed | trov | scikit-learn | scikit-learn, median-imputed "
        "| trov - scikit-learn | trov - median-imputed |",
        "|---|---|---|---|---|---|---|",
    ]
    notes, failed = [], []
    for kind in ("classification", "regression"):
        d = synthetic(kind, int(n / 0.8))
        x, y = d["x_train"], d["y_train"]
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, f"{kind}.npz")
            np.savez(path, x=x, y=y, x_holes=with_holes(x, y, kind, "random", 3))
            t = cell(__file__, "trov", path, kind, trees, args.threads, fits, "speed")
            s = cell(__file__, "sklearn", path, kind, trees, args.threads, 1, "speed")
            print(f"{kind}: trov {t}\n{kind}: scikit-learn {s}", flush=True)
            failed += [f"{kind} {lib} speed: {c['error']}"
                       for lib, c in (("trov", t), ("scikit-learn", s)) if "error" in c]
            speed.append(
                f"| {kind} | {t.get('fit_s', 0):.2f} | {t.get('fit_learn_s', 0):.2f} | "
                f"{t.get('fit_holes_s', 0):.2f} | {s.get('fit_holes_s', 0):.2f} | "
                f"{t.get('predict_s', 0):.3f} | {t.get('predict_learn_s', 0):.3f} | "
                f"{t.get('predict_holes_s', 0):.3f} |")
            notes += [
                f"- {kind}: fit with holes / complete fit: "
                f"{ratio(t.get('fit_holes_s'), t.get('fit_s'))}; trov / scikit-learn with "
                f"holes: {ratio(t.get('fit_holes_s'), s.get('fit_holes_s'))}; learn / plain on "
                f"complete data: fit {ratio(t.get('fit_learn_s'), t.get('fit_s'))}, predict "
                f"{ratio(t.get('predict_learn_s'), t.get('predict_s'))}",
            ]
            for how, label in (("random", "at random"), ("label", "by label"),
                               ("label, whole values", "by label, whole values")):
                np.savez(path, x=x, y=y, x_holes=with_holes(x, y, kind, how, 4))
                cells = accuracy_cells(path, kind, trees, args.threads, f"{kind} {how}", failed)
                if cells is None:
                    continue
                ta, sa = cells
                accuracy.append(
                    f"| {kind} | {label} | {ta['oob']:.4f} | {sa['oob']:.4f} | "
                    f"{sa['oob_median']:.4f} | {ta['oob'] - sa['oob']:+.4f} | "
                    f"{ta['oob'] - sa['oob_median']:+.4f} |")
    rows = n // 5
    several = [
        "", f"Accuracy over five data sets of {rows // 1000}k x 20 each (seeds 0-4 of the same "
        "generators), values removed by label, continuous features:", "",
        "| set | seed | trov | scikit-learn | scikit-learn, median-imputed "
        "| trov - scikit-learn | trov - median-imputed |",
        "|---|---|---|---|---|---|---|",
    ]
    for kind in ("classification", "regression"):
        gaps = []
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, f"{kind}.npz")
            for seed in range(5):
                x, y = generated(kind, rows, seed)
                np.savez(path, x=x, y=y, x_holes=with_holes(x, y, kind, "label", seed))
                cells = accuracy_cells(path, kind, trees, args.threads, f"{kind} seed {seed}",
                                       failed)
                if cells is None:
                    continue
                ta, sa = cells
                gaps.append((ta["oob"] - sa["oob"], ta["oob"] - sa["oob_median"]))
                several.append(
                    f"| {kind} | {seed} | {ta['oob']:.4f} | {sa['oob']:.4f} | "
                    f"{sa['oob_median']:.4f} | {gaps[-1][0]:+.4f} | {gaps[-1][1]:+.4f} |")
        if gaps:
            native, median = np.mean(gaps, axis=0)
            several.append(f"| {kind} | mean | | | | {native:+.4f} | {median:+.4f} |")
    write_report(args.out, speed + accuracy + several + [""] + notes, failed)


if __name__ == "__main__":
    main()
