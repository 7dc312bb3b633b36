from collections.abc import Callable, Iterable, Mapping, Sequence
from typing import Any

__all__ = ["RandomForest"]

_category_code_bits: dict[int, int]
"""Kind tags of categorical columns and their code widths in bits."""

class PanicException(BaseException):
    """A fatal failure: a parameter, data or state check that stopped the operation."""

class RandomForest:
    """A trained random forest (classification or regression).

    `df` and `x` are Arrow tables (anything with ``__arrow_c_stream__``, or a
    pyarrow ``RecordBatch``); `y` is an Arrow array (``__arrow_c_array__``).
    """

    def __new__(
        cls,
        df: Any,
        y: Any,
        trees: int,
        tries: int | None,
        save_forest: bool,
        importance: bool,
        oob: bool,
        seed: int,
        classifier: bool,
        threads: int | None = None,
        *,
        progress: bool | Callable[[int, int], object] | None = None,
        tree_range: tuple[int, int] | None = None,
        max_depth: int | None = None,
        min_samples_split: int = 2,
        min_samples_leaf: int = 1,
        max_samples: int | None = None,
        bootstrap: bool = True,
        criterion: str = "gini",
        sample_weight: Any = None,
        keep_leaf_values: bool = False,
        covers: bool = False,
        missing: str | None = None,
        leaf_class_shares: bool = False,
        growth_rules: str = "trov",
        min_impurity_decrease: float = 0.0,
        max_leaf_nodes: int | None = None,
        splitter: str = "best",
        monotonic_cst: Sequence[int] | Mapping[str, int] | None = None,
    ) -> RandomForest:
        """Trains a forest; `progress` True draws a bar on stderr, a callable gets (done, total).

        `tree_range` (start, stop) grows only trees start .. stop-1 of the `trees`: a
        partial forest for `RandomForest.merge`. `max_depth` (the root at depth 0),
        `min_samples_split` and `min_samples_leaf` (in drawn rows) limit growth; each
        tree draws `max_samples` rows (None: every row's count) with replacement when
        `bootstrap`, without otherwise. `criterion` "gini" or "entropy" ("log_loss")
        scores classification splits. `sample_weight` (one per row, finite, >= 0):
        with bootstrap rows are drawn in proportion to their weights, without it a row
        enters every tree weight times (whole numbers), or once, weighing its weight in
        the split scores, the leaf values and the size rules (weights not all whole);
        weight 0 leaves a row out.
        `keep_leaf_values` (regression) keeps the targets drawn into every leaf, for
        `predict_quantiles` and `oob_quantiles`. `covers` keeps every node's drawn rows
        and every split's impurity decrease, for `impurity_importance`. `missing`
        "learn" takes missing feature values (nulls; NaN in float columns) and learns
        at every split where they go; None refuses a table holding nulls.
        `leaf_class_shares` (classification) keeps every leaf's class shares, for the
        soft probabilities of `predict_shares` and `oob_shares`. `growth_rules` "trov"
        makes regression nodes of fewer than 5 drawn rows leaves whatever
        `min_samples_split` says; "scikit-learn" splits them down to `min_samples_split`.
        `min_impurity_decrease` takes a split only if its impurity decrease, times its node's
        share of the tree's drawn rows, reaches it. `max_leaf_nodes` grows every tree
        best first (the open node whose split lowers impurity most splits next) to at
        most that many leaves. `splitter` "random" splits every tried column at a
        threshold drawn uniformly between the node's smallest and largest value (a
        random subset of a narrow categorical column's levels): extremely randomized
        trees; "best" at its best split. `monotonic_cst` (-1, 0 or 1 per column, in
        column order or by column name) keeps the forest's value (regression) or its
        share of the second class (two classes) from falling as a column of 1 rises
        and from rising as a column of -1 does, the other columns held; quantiles are
        not held to it. A categorical column cannot be constrained.
        """
    def importance(self, normalised: bool) -> Any:
        """Record batch "importance": columns "column" and "importance"."""
    def predict(self, x: Any, seed: int, validate_input: bool, threads: int | None = None) -> Any:
        """One prediction per row: float64 values, or a dictionary array of classes.

        Class codes are unsigned 64-bit integers, which pandas does not take as
        they are: ``.dictionary_decode().to_pandas()`` gives the class names,
        ``.cast(pa.dictionary(pa.int64(), pa.string())).to_pandas()`` a categorical.
        """
    def apply(self, x: Any, validate_input: bool = True, threads: int | None = None) -> Any:
        """Fixed-size list array: every row's leaf (pre-order node number) in every tree."""
    def predict_trees(self, x: Any, validate_input: bool = True, threads: int | None = None) -> Any:
        """Fixed-size list array: every tree's value (or class code) for every row."""
    def predict_shares(
        self, x: Any, validate_input: bool = True, threads: int | None = None
    ) -> Any:
        """Fixed-size list array: every row's leaf class shares averaged over the trees."""
    def predict_set(
        self,
        x: Any,
        coverage: float = 0.9,
        validate_input: bool = True,
        threads: int | None = None,
    ) -> Any:
        """Fixed-size list array: every row's prediction set, one boolean per class."""
    def oob_shares(self) -> Any:
        """Fixed-size list array: `predict_shares` of every training row, out of bag."""
    def contributions(self, x: Any, validate_input: bool = True, threads: int | None = None) -> Any:
        """Fixed-size list array: TreeSHAP values per feature and output, then expected value."""
    def expected_value(self) -> list[float]:
        """The forest's output before any feature is known, one float per output."""
    def tree(self, index: int) -> Any:
        """Record batch "tree": tree `index`'s nodes in pre-order (tests, children, leaves)."""
    def impurity_importance(self) -> Any:
        """Record batch "impurity_importance": columns "column" and "importance"."""
    def with_covers(
        self, x: Any, validate_input: bool = True, threads: int | None = None
    ) -> RandomForest:
        """A copy whose covers count the rows of `x` reaching each node (for contributions)."""
    def predict_quantiles(
        self,
        x: Any,
        quantiles: float | Sequence[float],
        validate_input: bool = True,
        threads: int | None = None,
    ) -> Any:
        """Fixed-size list array: every row's quantiles of the training targets in its leaves."""
    def predict_interval(
        self,
        x: Any,
        coverage: float = 0.9,
        validate_input: bool = True,
        threads: int | None = None,
    ) -> Any:
        """Fixed-size list array: every row's interval [lo, hi], calibrated out of bag."""
    def predict_variance(
        self, x: Any, validate_input: bool = True, threads: int | None = None
    ) -> Any:
        """Float64 array: the infinitesimal-jackknife variance of every row's prediction."""
    def draws(self) -> Any:
        """Fixed-size list array: how often each tree drew each training row."""
    def oob_quantiles(self, quantiles: float | Sequence[float], threads: int | None = None) -> Any:
        """Fixed-size list array: every training row's quantiles from the trees that left it out."""
    def oob(self, seed: int) -> Any:
        """Out-of-bag prediction of every training row."""
    def predict_votes(self, x: Any, validate_input: bool, threads: int | None = None) -> Any:
        """Record batch "predict_votes": one uint64 column of tree votes per class."""
    def oob_votes(self) -> Any:
        """Record batch "oob_votes": out-of-bag vote counts per class."""
    def to_bytes(self) -> bytes:
        """The model as a compact byte string."""
    @staticmethod
    def from_bytes(bytes: bytes) -> RandomForest:
        """Loads a model saved by `to_bytes`."""
    def to_part_bytes(self) -> bytes:
        """A partial forest with what `merge` needs (range, fingerprint, per-tree results)."""
    @staticmethod
    def from_part_bytes(bytes: bytes) -> RandomForest:
        """Loads a partial forest saved by `to_part_bytes`."""
    @staticmethod
    def merge(parts: Iterable[RandomForest]) -> RandomForest:
        """Joins the partial forests of one training call into the forest that call grows."""
    @property
    def n_trees(self) -> int:
        """The number of trees in the forest."""
    @property
    def has_covers(self) -> bool:
        """Whether the forest kept its covers (it has impurity importance)."""
    @property
    def keeps_leaf_values(self) -> bool:
        """Whether the forest kept its leaf values (it can predict quantiles)."""
    @property
    def keeps_leaf_shares(self) -> bool:
        """Whether the forest kept its leaves' class shares (it predicts soft probabilities)."""
    @property
    def monotonic_cst(self) -> list[int] | None:
        """The monotonic constraint of each column (1, -1 or 0); None without any."""
    @property
    def learns_missing(self) -> bool:
        """Whether the forest learned where missing values go (it takes them)."""
    @property
    def part_of(self) -> tuple[int, int, int] | None:
        """(start, stop, trees) of a partial forest; None for a whole forest."""
    @property
    def classes(self) -> list[str] | None:
        """The class names in code order; None for a regression forest."""
    @property
    def _feature_kinds(self) -> list[tuple[str, int]]:
        """(name, kind tag) of the training columns."""
    @property
    def _feature_levels(self) -> list[list[str] | None]:
        """The category names of every categorical training column; None for the others."""
    @staticmethod
    def _drawn_rows(
        nrow: int,
        trees: int,
        seed: int,
        max_samples: int | None = None,
        bootstrap: bool = True,
        sample_weight: Any = None,
    ) -> list[Any]:
        """The rows every tree of a training call with these sampling arguments draws."""
    def _extended(self, more: RandomForest) -> RandomForest:
        """This forest followed by the partial forest `more` of the next trees."""
    def _predict_dense(
        self, x: Any, seed: int, threads: int | None = None, votes: bool = False
    ) -> Any:
        """`predict` (with `votes`, `predict_votes`) of a 2-D float64 buffer whose
        columns are the training columns."""
    def __reduce__(self) -> tuple[Any, tuple[bytes]]:
        """Pickles the model as its saved bytes (`to_bytes`)."""
    def _node_storage(self) -> tuple[int, int]:
        """(node count, bytes) of the kept trees in memory; for benchmarks."""
