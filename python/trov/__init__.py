"""trov: a reproducible, multi-threaded random forest for Arrow data.

`RandomForest(df, y, trees, tries, save_forest, importance, oob, seed,
classifier, threads=None)` trains a forest on an Arrow table `df` and a
decision column `y`; see the README for a tour.
"""

from trov._native import PanicException, RandomForest

__all__ = ["RandomForest", "PanicException"]
