"""trov: a reproducible, multi-threaded random forest for Arrow data.

`RandomForest(df, y, trees, tries, save_forest, importance, oob, seed,
classifier, threads=None)` trains a forest on an Arrow table `df` and a
decision column `y`; see the README for a tour.

`ForestClassifier` and `ForestRegressor` (module `trov.sklearn`) are
scikit-learn estimators on the same forests, `ExtraTreesClassifier` and
`ExtraTreesRegressor` their extremely randomized trees; they are imported on first use,
so `import trov` never needs scikit-learn.

`trov.dask` (import it explicitly; it needs dask[distributed,dataframe]) grows
a forest's tree ranges on a Dask cluster and merges them into the forest of
one call, and predicts Dask DataFrames partition by partition.
"""

from trov._native import PanicException, RandomForest

_ESTIMATORS = ("ForestClassifier", "ForestRegressor", "ExtraTreesClassifier", "ExtraTreesRegressor")
__all__ = ["RandomForest", "PanicException", *_ESTIMATORS]


def __getattr__(name):
    if name in _ESTIMATORS:
        from trov import sklearn

        return getattr(sklearn, name)
    raise AttributeError(f"module 'trov' has no attribute {name!r}")
