"""scikit-learn estimators on trov's random forests.

``ForestClassifier`` and ``ForestRegressor`` follow scikit-learn's estimator
conventions (``fit``/``predict``/``predict_proba``/``score``, parameters stored
unchanged by ``__init__``, fitted attributes ending in ``_``), so they work in
``Pipeline``, ``cross_val_score`` and ``GridSearchCV`` and pickle like any
estimator.

Inputs may be anything with the Arrow PyCapsule interface (pyarrow, polars,
duckdb), pandas DataFrames, numpy 2-D arrays or nested lists. String and
categorical columns become categorical features; their categories are put in
sorted order at fit time and every later input is re-encoded onto them, so the
same data predicts the same whatever library it comes from. Missing values
(nulls, NaN) are learned at every split, as scikit-learn's forests learn
them; a category not seen at fit is a missing value (``handle_unknown="error"``
refuses it). Infinities are refused with scikit-learn's messages.

Importing this module needs scikit-learn; ``import trov`` does not.
"""

from __future__ import annotations

import hashlib
import math
import numbers
import warnings

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc
from sklearn.base import BaseEstimator, ClassifierMixin, RegressorMixin
from sklearn.utils._param_validation import (
    Interval,
    RealNotInt,
    StrOptions,
    validate_parameter_constraints,
)
from sklearn.utils.class_weight import compute_sample_weight
from sklearn.utils.multiclass import check_classification_targets
from sklearn.utils.validation import check_is_fitted, column_or_1d

from trov import _inputs
from trov._native import PanicException, RandomForest

__all__ = ["ExtraTreesClassifier", "ExtraTreesRegressor", "ForestClassifier", "ForestRegressor"]


# Every parameter's accepted values, declared as scikit-learn declares its
# forests' (the messages follow from these); what depends on the data
# (max_features against the columns) is checked when the data is known.
_SHARED_CONSTRAINTS = {
    "n_estimators": [Interval(numbers.Integral, 1, None, closed="left")],
    "max_depth": [Interval(numbers.Integral, 1, None, closed="left"), None],
    "min_samples_split": [
        Interval(numbers.Integral, 2, None, closed="left"),
        Interval(RealNotInt, 0.0, 1.0, closed="right"),
    ],
    "min_samples_leaf": [
        Interval(numbers.Integral, 1, None, closed="left"),
        Interval(RealNotInt, 0.0, 1.0, closed="neither"),
    ],
    "min_impurity_decrease": [Interval(numbers.Real, 0.0, None, closed="left")],
    "max_leaf_nodes": [Interval(numbers.Integral, 2, None, closed="left"), None],
    "max_features": [
        StrOptions({"sqrt", "log2"}),
        Interval(numbers.Integral, 1, None, closed="left"),
        Interval(RealNotInt, 0.0, 1.0, closed="right"),
        None,
    ],
    "bootstrap": ["boolean"],
    "max_samples": [
        None,
        Interval(RealNotInt, 0.0, 1.0, closed="right"),
        Interval(numbers.Integral, 1, None, closed="left"),
    ],
    "oob_score": ["boolean"],
    "importances": [StrOptions({"impurity", "permutation"}), "boolean"],
    # Any int is a 64-bit seed; a Generator or RandomState draws one.
    "random_state": [None, numbers.Integral, np.random.Generator, np.random.RandomState],
    "n_jobs": [
        Interval(numbers.Integral, None, -1, closed="right"),
        Interval(numbers.Integral, 1, None, closed="left"),
        None,
    ],
    "progress": ["boolean", callable],
    "verbose": ["verbose"],
    "warm_start": ["boolean"],
    "handle_unknown": [StrOptions({"missing", "error"})],
    "monotonic_cst": ["array-like", dict, None],
}
_CLASSIFIER_CONSTRAINTS = {
    **_SHARED_CONSTRAINTS,
    "criterion": [StrOptions({"gini", "entropy", "log_loss"})],
    "class_weight": [StrOptions({"balanced", "balanced_subsample"}), dict, None],
}
_REGRESSOR_CONSTRAINTS = {
    **_SHARED_CONSTRAINTS,
    "criterion": [StrOptions({"squared_error"})],
    "keep_leaf_values": ["boolean"],
}


def _check_no_infinity(table: pa.Table, what: str = "X") -> None:
    """Refuses infinities; missing values (nulls, NaN) are learned."""
    for column in table.columns:
        if pa.types.is_floating(column.type):
            values = column.to_numpy(zero_copy_only=False)
            if np.isinf(values).any():
                raise ValueError(
                    f"Input {what} contains infinity or a value too large for dtype('float64')."
                )


def _digest_array(h, array: pa.Array) -> None:
    """Adds an array's type, missing rows and values to the hash `h` (the
    bytes under a missing row are left out: they may be anything)."""
    h.update(str(array.type).encode() + b"\0" + len(array).to_bytes(8, "little"))
    if pa.types.is_dictionary(array.type):
        h.update("\0".join(array.dictionary.cast(pa.string()).to_pylist()).encode())
        array = array.indices
    if array.null_count > 0:
        h.update(pc.is_valid(array).to_numpy(zero_copy_only=False).tobytes())
        fill = pa.scalar(False) if pa.types.is_boolean(array.type) else pa.scalar(0, array.type)
        array = array.fill_null(fill)
    h.update(array.to_numpy(zero_copy_only=False).tobytes())


def _rows_with_oob_estimates(seen: np.ndarray) -> np.ndarray:
    """`seen` (the rows some tree left out of its bag), after warning as
    scikit-learn does when a row has no out-of-bag estimate."""
    if not seen.all():
        warnings.warn(
            "Some inputs do not have OOB scores. This probably means too few trees were "
            "used to compute any reliable OOB estimates.",
            UserWarning,
            stacklevel=3,
        )
    return seen


class _Forest(BaseEstimator):
    """What the classifier and the regressor share."""

    _classifier = False
    # How a node splits each tried column: at its best split, or at one
    # drawn at random (the extremely randomized trees).
    _splitter = "best"

    # The parameters of each estimator are declared by its own __init__
    # (scikit-learn reads them from its signature), their accepted values by
    # its _parameter_constraints (scikit-learn's name).
    _parameter_constraints: dict = _SHARED_CONSTRAINTS

    def __init__(
        self,
        n_estimators=100,
        *,
        criterion="gini",
        max_depth=None,
        min_samples_split=2,
        min_samples_leaf=1,
        min_impurity_decrease=0.0,
        max_leaf_nodes=None,
        max_features="sqrt",
        bootstrap=True,
        max_samples=None,
        oob_score=False,
        importances="impurity",
        random_state=None,
        n_jobs=None,
        progress=False,
        verbose=0,
        warm_start=False,
        handle_unknown="missing",
        monotonic_cst=None,
    ):
        self.n_estimators = n_estimators
        self.criterion = criterion
        self.max_depth = max_depth
        self.min_samples_split = min_samples_split
        self.min_samples_leaf = min_samples_leaf
        self.min_impurity_decrease = min_impurity_decrease
        self.max_leaf_nodes = max_leaf_nodes
        self.max_features = max_features
        self.bootstrap = bootstrap
        self.max_samples = max_samples
        self.oob_score = oob_score
        self.importances = importances
        self.random_state = random_state
        self.n_jobs = n_jobs
        self.progress = progress
        self.verbose = verbose
        self.warm_start = warm_start
        self.handle_unknown = handle_unknown
        self.monotonic_cst = monotonic_cst

    def __sklearn_tags__(self):
        tags = super().__sklearn_tags__()
        tags.input_tags.allow_nan = True  # missing values are learned at every split
        return tags

    # ---- parameters ----------------------------------------------------------

    def _tries(self, n_features: int) -> int | None:
        m = self.max_features
        if m == "sqrt":
            # scikit-learn floors the root (RandomForest's own default rounds it).
            return max(1, math.isqrt(n_features))
        if m is None:
            return n_features
        if m == "log2":
            return max(1, int(math.log2(n_features)))
        if isinstance(m, numbers.Integral) and not isinstance(m, bool):
            if not 1 <= m <= n_features:
                raise ValueError(f"max_features must be in [1, n_features={n_features}], got {m}.")
            return int(m)
        if isinstance(m, numbers.Real) and not isinstance(m, bool):
            if not 0.0 < m <= 1.0:
                raise ValueError(f"max_features as a fraction must be in (0, 1], got {m}.")
            return max(1, int(m * n_features))
        raise ValueError(
            f"max_features must be 'sqrt', 'log2', None, an int or a float in (0, 1]; got {m!r}."
        )

    def _seed(self) -> int:
        rs = self.random_state
        if rs is None:
            return int(np.random.default_rng().integers(0, 2**63))
        if isinstance(rs, numbers.Integral) and not isinstance(rs, bool):
            return int(rs) & (2**64 - 1)
        if isinstance(rs, np.random.Generator):
            return int(rs.integers(0, 2**63))
        if isinstance(rs, np.random.RandomState):
            return int(rs.randint(0, 2**31 - 1)) << 32 | int(rs.randint(0, 2**31 - 1))
        raise ValueError(
            f"random_state must be None, an int, a numpy Generator or RandomState; got {rs!r}."
        )

    def _threads(self) -> int | None:
        n = self.n_jobs
        if n is None:
            # One, unless a joblib context says otherwise (as scikit-learn's
            # forests read it): GridSearchCV(n_jobs=-1) runs one fit per core.
            from joblib import effective_n_jobs

            n = effective_n_jobs(None)
        if n == -1:
            return None
        if not isinstance(n, numbers.Integral) or isinstance(n, bool) or n == 0:
            raise ValueError(f"n_jobs must be None, -1 or a non-zero int; got {n!r}.")
        if n > 0:
            return int(n)
        import os

        return max(1, (os.cpu_count() or 1) + 1 + int(n))

    def __setstate__(self, state: dict) -> None:
        # An estimator pickled by an earlier version kept its columns' types
        # and categories as two lists.
        if "_levels" in state and "_columns" not in state:
            state = dict(state)
            state["_columns"] = _inputs.FittedColumns(state.pop("_types"), state.pop("_levels"))
        super().__setstate__(state)

    def _check_params(self) -> None:
        validate_parameter_constraints(
            self._parameter_constraints,
            self.get_params(deep=False),
            caller_name=type(self).__name__,
        )

    # ---- inputs --------------------------------------------------------------

    def _fit_table(self, X) -> tuple[pa.Table, dict]:
        """The training table, encoded, and the fitted attributes that
        describe its columns (set only once a forest was grown on it)."""
        given = _inputs.as_table(X)
        table = given.table
        if table.num_columns == 0:
            raise ValueError(
                f"0 feature(s) (shape=({table.num_rows}, 0)) while a minimum of 1 is required."
            )
        if table.num_rows == 0:
            raise ValueError(
                f"Found array with 0 sample(s) (shape=(0, {table.num_columns})) "
                "while a minimum of 1 is required."
            )
        _inputs.check_feature_types(table)
        columns, levels = [], []
        for name, column in zip(table.column_names, table.columns):
            column = _inputs.plain(column)
            names = _inputs.levels_of(column)
            if names is not None:
                column = _inputs.encode(column, names, name)
            levels.append(names)
            columns.append(column)
        # Columns without string names are known by position: x0, x1, ...
        names = table.column_names if given.names_given else [f"x{j}" for j in range(len(columns))]
        table = pa.table(columns, names=names)
        _check_no_infinity(table)
        types = [c.type for c in columns]
        encoding = {
            "n_features_in_": table.num_columns,
            "feature_names_in_": (
                np.asarray(table.column_names, dtype=object) if given.names_given else None
            ),
            "_columns": _inputs.FittedColumns(types, levels),
            # Models of float64 columns only serve numpy and pandas input directly.
            "_all_float64": all(t == pa.float64() for t in types),
        }
        return table, encoding

    def _predict_table(self, X) -> pa.Table:
        check_is_fitted(self, "forest_")
        fitted = self._columns
        names = list(getattr(self, "feature_names_in_", []))
        if names and type(X).__module__.split(".")[0] == "pandas" and hasattr(X, "columns"):
            table = fitted.read_pandas(X, names, self.handle_unknown == "missing")
            if table is not None:
                return table
        given = _inputs.as_table(X)
        table = given.table
        if table.num_columns != self.n_features_in_:
            raise ValueError(
                f"X has {table.num_columns} features, but {type(self).__name__} is "
                f"expecting {self.n_features_in_} features as input."
            )
        if names and given.names_given and table.column_names != names:
            raise ValueError("The feature names should match those that were passed during fit.")
        train_names = names or [f"x{j}" for j in range(self.n_features_in_)]
        columns = []
        for j, column in enumerate(table.columns):
            column = _inputs.plain(column)
            name = train_names[j]
            levels, fitted_type = fitted.levels[j], fitted.types[j]
            if _inputs.all_missing(column):
                # Nothing but nulls (or NaN): its type says nothing (a single
                # row served as None or NaN), so it is missing of the fitted kind.
                column = pa.nulls(len(column), pa.string() if levels is not None else fitted_type)
            if levels is not None:
                if not _inputs.is_categorical(column.type):
                    raise ValueError(
                        f"Column '{name}' was categorical during fit but holds "
                        f"{column.type} values now."
                    )
                column = _inputs.encode(
                    column,
                    levels,
                    name,
                    unseen_as_missing=self.handle_unknown == "missing",
                )
            elif column.type != fitted_type:
                try:
                    column = column.cast(fitted_type)
                except (pa.ArrowInvalid, pa.ArrowNotImplementedError) as e:
                    raise ValueError(
                        f"Column '{name}' holds {column.type} values, which do not "
                        f"convert to the {fitted_type} seen during fit: {e}"
                    ) from e
            columns.append(column)
        table = pa.table(columns, names=train_names)
        _check_no_infinity(table)
        return table

    def _float_matrix(self, X) -> np.ndarray | None:
        """The serving path: a float64 numpy array, or a pandas frame of
        float64 columns with the fitted names, for a model fitted on float64
        columns only, as one matrix the extension reads directly. None for
        anything else, or for input that breaks a rule: the general path
        then reads it and says what is wrong (an unfitted estimator too)."""
        if not getattr(self, "_all_float64", False):
            return None
        if isinstance(X, np.ndarray):
            array = X
        elif type(X).__module__.split(".")[0] == "pandas" and hasattr(X, "columns"):
            names = getattr(self, "feature_names_in_", None)
            if names is None or list(X.columns) != list(names):
                return None
            array = X.to_numpy()
        else:
            return None
        if array.dtype != np.float64 or array.ndim != 2 or array.shape[1] != self.n_features_in_:
            return None
        if np.isinf(array).any():
            return None
        return array

    def _growth(self, rows: int) -> dict:
        """The sampling and size rules as RandomForest takes them: fractions
        become counts as scikit-learn counts them (min_samples_* of the rows
        each tree draws)."""
        drawn = self.max_samples
        if drawn is None:
            drawn = rows
        elif not isinstance(drawn, numbers.Integral):
            drawn = max(1, round(drawn * rows))
        if not self.bootstrap and drawn >= rows and (self.oob_score or self._permutation()):
            raise ValueError(
                "oob_score and permutation importances work on the rows a tree leaves out: "
                "bootstrap=False draws every row unless max_samples is below the number of "
                "rows; set oob_score=False and importances='impurity', or draw fewer rows."
            )
        split, leaf = self.min_samples_split, self.min_samples_leaf
        if not isinstance(split, numbers.Integral):
            split = max(2, math.ceil(split * drawn))
        if not isinstance(leaf, numbers.Integral):
            leaf = max(1, math.ceil(leaf * drawn))
        depth = None if self.max_depth is None else int(self.max_depth)
        return {
            "max_depth": depth,
            "min_samples_split": int(split),
            "min_samples_leaf": int(leaf),
            "min_impurity_decrease": float(self.min_impurity_decrease),
            "max_leaf_nodes": None if self.max_leaf_nodes is None else int(self.max_leaf_nodes),
            "max_samples": None if self.max_samples is None else int(drawn),
            "bootstrap": bool(self.bootstrap),
        }

    def _monotonic(self, n_features: int, y: pa.Array) -> list[int] | dict[str, int] | None:
        """monotonic_cst as RandomForest takes it, checked as scikit-learn
        checks it; a dict (by feature name) is checked against the columns
        there."""
        cst = self.monotonic_cst
        if cst is None:
            return None
        if self._classifier and len(y.dictionary) > 2:
            raise ValueError(
                "Monotonicity constraints are not supported with multiclass classification"
            )
        if isinstance(cst, dict):
            return {str(name): cst[name] for name in cst}
        values = np.asarray(cst)
        if values.shape != (n_features,):
            raise ValueError(
                f"monotonic_cst has shape {values.shape} but the input data X has "
                f"{n_features} features."
            )
        if not np.isin(values, (-1, 0, 1)).all():
            raise ValueError(
                f"monotonic_cst must be None or an array-like of -1, 0 or 1, but got {cst}"
            )
        return [int(v) for v in values]

    def _fit_forest(
        self, table: pa.Table, y: pa.Array, weights: np.ndarray | None, encoding: dict
    ) -> bool:
        """Grows the forest, or with warm_start the trees it lacks; False
        when a warm start has nothing to add. The estimator changes only
        when a forest was grown: it then takes `encoding` (see
        `_fit_table`) as its fitted attributes."""
        n = int(self.n_estimators)
        grown = self.forest_.n_trees if self._warm() else 0
        if grown > n:
            raise ValueError(
                f"n_estimators={n} must be larger or equal to len(estimators_)={grown} "
                "when warm_start==True"
            )
        if grown == n:
            warnings.warn(
                "Warm-start fitting without increasing n_estimators does not fit new trees.",
                UserWarning,
                stacklevel=3,
            )
            return False
        digest = self._fit_digest(table, y, weights)
        if grown > 0 and digest != self._fitted_digest:
            raise ValueError(
                "warm_start adds trees to the fitted forest, which needs the same data and "
                "parameters as the first fit (only n_estimators may grow): X, y, sample_weight "
                "or a parameter differs; set warm_start=False to grow a new forest"
            )
        # A warm start continues the stream of trees of the first fit's seed.
        seed = self._fitted_seed if grown > 0 else self._seed()
        options = self._growth(table.num_rows)
        if self._classifier and self.criterion != "gini":
            options["criterion"] = self.criterion
        if self._classifier:
            # Probabilities are the leaves' class shares averaged over the
            # trees, as scikit-learn's, not the trees' votes.
            options["leaf_class_shares"] = True
        # Nodes split down to min_samples_split, as scikit-learn's trees do.
        options["growth_rules"] = "scikit-learn"
        if self._splitter != "best":
            options["splitter"] = self._splitter
        monotonic = self._monotonic(table.num_columns, y)
        if monotonic is not None:
            options["monotonic_cst"] = monotonic
        if not self._classifier and self.keep_leaf_values:
            options["keep_leaf_values"] = True
        if weights is not None:
            options["sample_weight"] = weights
        if grown > 0:
            options["tree_range"] = (grown, n)
        forest = self._run(
            RandomForest,
            table,
            y,
            n,
            self._tries(table.num_columns),
            True,
            self._permutation(),
            bool(self.oob_score),
            seed,
            self._classifier,
            threads=self._threads(),
            # verbose, scikit-learn's name for it, draws the bar too.
            progress=self.progress or bool(self.verbose) or None,
            covers=True,
            missing="learn",
            **options,
        )
        if grown > 0:
            try:
                forest = self.forest_._extended(forest)
            except ValueError as e:
                raise ValueError(
                    f"warm_start adds trees to the fitted forest, which needs the same data and "
                    f"parameters as the first fit: {e}"
                ) from e
        for name, value in encoding.items():
            if value is not None:
                setattr(self, name, value)
            elif hasattr(self, name):
                delattr(self, name)
        self._fitted_seed = seed
        self._fitted_draws = (
            table.num_rows,
            options["max_samples"],
            options["bootstrap"],
            options.get("sample_weight"),
        )
        self._fitted_digest = digest
        self.forest_ = forest
        self._set_expected_value()
        shares = self.forest_.impurity_importance().column("importance")
        self.feature_importances_ = shares.to_numpy()
        for name in ("permutation_importances_", "importances_raw_"):
            if hasattr(self, name):
                delattr(self, name)
        if self._permutation():
            raw = self.forest_.importance(False).column("importance").to_numpy()
            raw = np.nan_to_num(raw, nan=0.0)
            self.importances_raw_ = raw
            positive = np.clip(raw, 0.0, None)
            total = positive.sum()
            self.permutation_importances_ = positive / total if total > 0 else positive
        return True

    def _permutation(self) -> bool:
        """Whether permutation importance is measured (``importances`` is
        "permutation", or True as earlier versions took it)."""
        return self.importances == "permutation" or self.importances is True

    def _warm(self) -> bool:
        """Whether this fit adds trees to a fitted forest (warm_start).
        A forest fitted without the records of its seed and data (pickled
        by an earlier version) cannot be continued: it is grown anew."""
        return (
            bool(self.warm_start)
            and hasattr(self, "forest_")
            and hasattr(self, "_fitted_seed")
            and hasattr(self, "_fitted_digest")
        )

    # Parameters that do not shape the trees a warm start adds (the seed is
    # the first fit's; handle_unknown acts when predicting).
    _NOT_SHAPING = (
        "n_estimators",
        "warm_start",
        "n_jobs",
        "verbose",
        "progress",
        "random_state",
        "handle_unknown",
    )

    def _fit_digest(self, table: pa.Table, y: pa.Array, weights: np.ndarray | None) -> str:
        """A digest of the encoded training data and of every parameter that
        shapes the trees: a warm start adds trees only to a forest whose
        digest it shares."""
        h = hashlib.blake2b(digest_size=16)
        params = self.get_params(deep=False)
        shaping = sorted((k, v) for k, v in params.items() if k not in self._NOT_SHAPING)
        h.update(repr(shaping).encode())
        for name, column in zip(table.column_names, table.columns):
            h.update(name.encode() + b"\0")
            _digest_array(h, _inputs.plain(column))
        _digest_array(h, y)
        h.update(b"no weights" if weights is None else np.ascontiguousarray(weights).tobytes())
        return h.hexdigest()

    def _sample_weight(self, sample_weight, n_rows: int, labels=None) -> np.ndarray | None:
        """The row weights handed to the forest: `sample_weight` (None, a
        number or one per row) times the class weights; None when neither is
        given, so an unweighted fit is today's forest."""
        class_weight = self.class_weight if self._classifier else None
        if sample_weight is None and class_weight is None:
            return None
        weights = np.ones(n_rows, dtype=np.float64)
        if sample_weight is not None:
            given = np.asarray(sample_weight, dtype=np.float64)
            if given.ndim == 0:
                weights = np.full(n_rows, float(given))
            elif given.ndim != 1:
                raise ValueError("Sample weights must be 1D array or scalar")
            elif given.shape != (n_rows,):
                raise ValueError(f"sample_weight.shape == {given.shape}, expected {(n_rows,)}!")
            else:
                weights = given.copy()
        if not np.isfinite(weights).all():
            raise ValueError("Input sample_weight contains NaN or infinity.")
        if (weights < 0).any():
            raise ValueError("Negative values in data passed to `sample_weight`")
        if isinstance(class_weight, dict):
            for label, w in class_weight.items():
                if not (isinstance(w, numbers.Real) and np.isfinite(w) and w >= 0):
                    raise ValueError(
                        f"class_weight gives class {label!r} the weight {w!r}; "
                        "class weights must be finite numbers of at least 0"
                    )
        if class_weight is not None:
            # With bootstrap, weights act through the draws of each tree, and
            # without it every row is in every tree: either way
            # "balanced_subsample" is "balanced".
            rule = "balanced" if class_weight == "balanced_subsample" else class_weight
            weights = weights * compute_sample_weight(rule, labels)
        if not weights.any():
            raise ValueError("Sample weights must contain at least one non-zero number.")
        return np.ascontiguousarray(weights)

    def apply(self, X):
        """The leaf every row reaches in every tree: an int array of shape
        (n_samples, n_estimators), leaves numbered as nodes in pre-order."""
        return _inputs.list_matrix(self._on_rows("apply", X)).astype(np.intp)

    @property
    def estimators_samples_(self):
        """The rows each tree drew, as scikit-learn's forests give them: a
        list of one array of row indices per tree, in row order (a row the
        bootstrap drew twice appears twice). Recomputed from the seed, as
        scikit-learn recomputes it."""
        check_is_fitted(self, "forest_")
        rows, max_samples, bootstrap, weights = self._fitted_draws
        drawn = RandomForest._drawn_rows(
            rows, self.forest_.n_trees, self._fitted_seed, max_samples, bootstrap, weights
        )
        return [a.to_numpy().astype(np.intp) for a in drawn]

    def decision_path(self, X):
        """The nodes every row passes through, as scikit-learn gives them: a
        sparse indicator matrix of shape (n_samples, n_nodes) whose entry
        (i, j) is 1 when row i passes node j, and the offsets `n_nodes_ptr`
        of each tree's nodes among the columns (tree t's are
        n_nodes_ptr[t]:n_nodes_ptr[t + 1]). Nodes are numbered within a
        tree as ``apply`` and ``forest_.tree(t)`` number them."""
        from scipy.sparse import csr_matrix

        leaves = self.apply(X)
        rows, columns, offsets = [], [], [0]
        everyone = np.arange(leaves.shape[0])
        for t in range(leaves.shape[1]):
            tree = self.forest_.tree(t)
            parent = np.zeros(tree.num_rows, dtype=np.intp)
            for side in ("true_child", "false_child"):
                child = tree.column(side).to_numpy()
                branch = np.flatnonzero(child)  # a leaf's children are 0 (the root)
                parent[child[branch]] = branch
            # From each row's leaf up to the root (node 0).
            node, who = leaves[:, t], everyone
            while len(who):
                rows.append(who)
                columns.append(node + offsets[-1])
                up = node != 0
                node, who = parent[node[up]], who[up]
            offsets.append(offsets[-1] + tree.num_rows)
        rows = np.concatenate(rows) if rows else np.zeros(0, np.intp)
        columns = np.concatenate(columns) if columns else np.zeros(0, np.intp)
        indicator = csr_matrix(
            (np.ones(len(rows), dtype=np.int64), (rows, columns)),
            shape=(leaves.shape[0], offsets[-1]),
        )
        indicator.sort_indices()
        return indicator, np.asarray(offsets, dtype=np.intp)

    def contributions(self, X):
        """Exact TreeSHAP contributions of every feature to every row's
        prediction: shape (n_samples, n_features) for the regressor (a row's
        contributions plus ``expected_value_`` give ``predict``), and
        (n_samples, n_features, n_classes) for the classifier, classes in
        ``classes_`` order (they add up, with ``expected_value_``, to
        ``predict_proba``). A categorical column is one feature."""
        out = self._on_rows("contributions", X)
        values = self._contribution_array(out)
        return values[:, :-1, 0] if not self._classifier else values[:, :-1, :]

    def _contribution_array(self, out) -> np.ndarray:
        width = out.type.list_size
        outputs = width // (self.n_features_in_ + 1)
        return _inputs.list_matrix(out).reshape(len(out), self.n_features_in_ + 1, outputs)

    def _set_expected_value(self) -> None:
        """``expected_value_``: the forest's output before any feature is
        known (the leaves' values weighted by their drawn rows)."""
        expected = np.array(self.forest_.expected_value())
        self.expected_value_ = expected if self._classifier else float(expected[0])

    def _on_rows(self, method: str, X, *args):
        """The forest's `method` on the rows of `X` as the fitted forest reads
        them (a float64 matrix directly, otherwise the table encoded onto the
        fitted columns): method(x, *args, True, threads)."""
        check_is_fitted(self, "forest_")
        matrix = self._float_matrix(X)
        x = matrix if matrix is not None else self._predict_table(X)
        return self._run(getattr(self.forest_, method), x, *args, True, self._threads())

    def _needing_leaf_values(self, need: str) -> None:
        """Refuses, saying what needs them, a forest fitted without leaf values."""
        check_is_fitted(self, "forest_")
        if not getattr(self.forest_, "keeps_leaf_values", False):
            raise ValueError(f"{need}: fit with keep_leaf_values=True")

    def _run(self, call, *args, **kwargs):
        """`call` with trov's fatal failures turned into ValueError."""
        try:
            return call(*args, **kwargs)
        except PanicException as e:
            raise ValueError(str(e)) from e


class ForestClassifier(ClassifierMixin, _Forest):
    """A random-forest classifier grown by trov.

    The fitted forest is ``forest_`` (a :class:`trov.RandomForest`); there is
    no ``estimators_`` of scikit-learn tree objects. To loop over the trees,
    ``forest_.tree(i)`` for i in ``range(forest_.n_trees)`` gives tree i as a
    table of its nodes in pre-order (test, column, threshold, children,
    class or value, cover), numbered as ``apply`` and ``decision_path``
    number them.

    Parameters
    ----------
    n_estimators : int, default=100
        Number of trees.
    criterion : {"gini", "entropy", "log_loss"}, default="gini"
        How a split is scored: Gini impurity, or entropy (information gain;
        "log_loss" is scikit-learn's other name for it).
    max_depth : int or None, default=None
        The deepest a leaf may lie (the root is at depth 0); None: trees grow
        until their nodes are pure or smaller than ``min_samples_split``, up
        to depth 512.
    min_samples_split : int or float, default=2
        A node of fewer distinct rows is a leaf (a row the bootstrap drew
        twice counts once, as scikit-learn counts it); a float is a fraction
        of the rows each tree draws, rounded up.
    min_samples_leaf : int or float, default=1
        A split is taken only if both sides keep at least this many distinct
        rows; thresholds that would leave fewer are skipped while searching,
        so the best admissible split is found. A float is a fraction, as above.
    min_impurity_decrease : float, default=0.0
        A node splits only if its best split lowers the impurity by at least
        this much, weighted as scikit-learn weighs it: N_t / N * (impurity -
        N_t_R / N_t * right_impurity - N_t_L / N_t * left_impurity), N the
        tree's drawn rows and N_t the node's.
    max_leaf_nodes : int or None, default=None
        Grow every tree best first to at most this many leaves: the open
        node whose best split lowers the weighted impurity most splits next.
        None grows trees depth first without such a bound.
    bootstrap : bool, default=True
        Each tree draws its rows with replacement (True) or without.
    max_samples : int, float or None, default=None
        Rows each tree draws: all of them (None), a count, or a fraction of
        them (rounded). Without bootstrap and without max_samples every tree
        sees every row once, and no row is out of bag: oob_score and
        importances="permutation" then fail with a clear message.
    max_features : {"sqrt", "log2"}, int, float or None, default="sqrt"
        Features tried at every node, as scikit-learn counts them:
        max(1, int(sqrt(n))) for "sqrt", max(1, int(log2(n))) for "log2", an
        exact count, max(1, int(f * n)) for a fraction f, or all (None).
    oob_score : bool, default=False
        Score every training row by the trees that did not see it
        (``oob_score_``, ``oob_decision_function_``).
    importances : {"impurity", "permutation"}, default="impurity"
        ``feature_importances_`` is always the impurity importance, recorded
        while the trees grow at no extra cost. "permutation" (or True) also
        measures permutation importance on the out-of-bag rows while growing
        (``permutation_importances_``, ``importances_raw_``), which costs a
        walk of those rows per feature.
    random_state : int, numpy Generator or RandomState, or None, default=None
        The 64-bit seed of the forest; the same seed gives the same forest,
        bit for bit, on any number of threads.
    n_jobs : int or None, default=None
        Threads, as scikit-learn counts them: None is one thread unless a
        joblib context (``joblib.parallel_config(n_jobs=...)``) sets more, -1
        every core, k > 0 k threads, k < -1 all cores but |k| - 1.
    progress : bool or callable, default=False
        True draws a bar on stderr while the trees grow (trees done, rate,
        time left); a callable is called as ``progress(done, total)`` a few
        times a second instead. Ctrl-C stops a fit or a prediction within a
        fraction of a second either way.
    verbose : int, default=0
        scikit-learn's name for the bar: any value above 0 draws it.
    warm_start : bool, default=False
        A later ``fit`` with a larger ``n_estimators`` grows only the trees
        the forest lacks and adds them: tree i depends only on the seed and
        i, so the result is the forest one fit of all the trees grows, bit
        for bit (given the same data and parameters).
    class_weight : "balanced", "balanced_subsample", dict or None, default=None
        Weights per class, multiplied into ``sample_weight``: "balanced"
        weights a class by n_samples / (n_classes * its count). With
        bootstrap, rows are drawn in proportion to their weights, so
        "balanced_subsample" is "balanced"; without bootstrap every row
        enters each tree and counts by its weight (whole weights: as that
        many rows).
    handle_unknown : "missing" or "error", default="missing"
        What prediction makes of a category not seen at fit: a missing value
        (it goes where the forest learned that missing values go), or an
        error naming the column and the category.
    monotonic_cst : array-like of int of shape (n_features,), dict or None, default=None
        Monotonic constraints, as scikit-learn's: per feature 1 (the
        probability of the second class of ``classes_``, a regressor's
        prediction, never falls as the feature rises, the others held), -1
        (never rises) or 0 (free); a dict gives them by feature name (the
        features it leaves out are free). Two classes only; a categorical
        column cannot be constrained.
        Missing values still go where each split learned; the constraint is
        on present values. With a regressor's ``keep_leaf_values``, the
        mean is constrained, its quantiles are not.

    Missing values (nulls in any column, NaN in a float column) are learned
    at every split: a node's missing rows go to the side that scores best
    (a split never met by them sends them to the side that received more
    rows), and prediction sends them there.

    ``fit`` takes ``sample_weight`` (one per row, finite, at least 0): with
    bootstrap each tree draws rows in proportion to their weights; without
    it a row enters each tree weight times (whole numbers), or once,
    counting by its weight in the split scores, the leaf values and the
    size rules (weights not all whole). A row of
    weight 0 is left out, as if it were not there (it has no out-of-bag
    estimate either).

    Attributes
    ----------
    classes_ : ndarray
        The class labels, sorted; ``predict_proba`` columns follow this order.
    feature_importances_ : ndarray
        Impurity importance, as scikit-learn's: the decrease of the criterion
        over every split on a feature, weighted by the split node's drawn
        rows, each tree's normalised to sum to 1, averaged and normalised
        again (the table is ``forest_.impurity_importance()``).
    permutation_importances_ : ndarray
        With ``importances="permutation"``: the mean accuracy drop when a
        feature's values are shuffled among the out-of-bag rows, negative
        values set to 0 and normalised to sum to 1 (all zero when no feature
        matters). The raw means are in ``importances_raw_``; the full table
        is ``forest_.importance(False)``.
    forest_ : trov.RandomForest
        The trained forest itself.
    """

    _classifier = True
    _parameter_constraints = _CLASSIFIER_CONSTRAINTS

    def __init__(
        self,
        n_estimators=100,
        *,
        criterion="gini",
        max_depth=None,
        min_samples_split=2,
        min_samples_leaf=1,
        min_impurity_decrease=0.0,
        max_leaf_nodes=None,
        max_features="sqrt",
        bootstrap=True,
        max_samples=None,
        oob_score=False,
        importances="impurity",
        random_state=None,
        n_jobs=None,
        progress=False,
        verbose=0,
        warm_start=False,
        class_weight=None,
        handle_unknown="missing",
        monotonic_cst=None,
    ):
        super().__init__(
            n_estimators,
            criterion=criterion,
            max_depth=max_depth,
            min_samples_split=min_samples_split,
            min_samples_leaf=min_samples_leaf,
            min_impurity_decrease=min_impurity_decrease,
            max_leaf_nodes=max_leaf_nodes,
            max_features=max_features,
            bootstrap=bootstrap,
            max_samples=max_samples,
            oob_score=oob_score,
            importances=importances,
            random_state=random_state,
            n_jobs=n_jobs,
            progress=progress,
            verbose=verbose,
            warm_start=warm_start,
            handle_unknown=handle_unknown,
            monotonic_cst=monotonic_cst,
        )
        self.class_weight = class_weight

    def fit(self, X, y, sample_weight=None):
        """Grows the forest on features `X` and labels `y` (any dtype),
        rows weighted by `sample_weight` (and ``class_weight``) if given."""
        self._check_params()
        table, encoding = self._fit_table(X)
        labels = column_or_1d(np.asarray(y), warn=True)
        check_classification_targets(labels)
        if len(labels) != table.num_rows:
            raise ValueError(
                f"Found input variables with inconsistent numbers of samples: "
                f"[{table.num_rows}, {len(labels)}]"
            )
        if labels.dtype.kind == "f" and not np.isfinite(labels).all():
            raise ValueError(
                "Input y contains NaN."
                if np.isnan(labels).any()
                else "Input y contains infinity or a value too large for dtype('float64')."
            )
        if labels.dtype == object and any(v is None for v in labels):
            raise ValueError("Input y contains NaN.")
        classes, codes = np.unique(labels, return_inverse=True)
        if self._warm() and not np.array_equal(classes, self.classes_):
            raise ValueError(
                "warm_start adds trees to the fitted forest, which needs the same classes as the "
                f"first fit: it knows {list(self.classes_)}, y holds {list(classes)}"
            )
        names = pa.array([str(c) for c in classes], pa.string())
        decision = pa.DictionaryArray.from_arrays(pa.array(codes.astype(np.int32)), names)
        weights = self._sample_weight(sample_weight, table.num_rows, labels)
        if not self._fit_forest(table, decision, weights, encoding):
            return self
        self.classes_ = classes
        self.n_classes_ = len(self.classes_)
        self.n_outputs_ = 1
        if self.oob_score:
            shares = self._class_matrix(self.forest_.oob_shares())
            self.oob_decision_function_ = shares
            seen = _rows_with_oob_estimates(~np.isnan(shares[:, 0]))
            self.oob_score_ = (
                float(np.mean(np.argmax(shares[seen], axis=1) == codes[seen]))
                if seen.any()
                else float("nan")
            )
        return self

    def _class_matrix(self, out) -> np.ndarray:
        """A fixed-size list array of one value per class as a matrix."""
        return _inputs.list_matrix(out)

    def predict_proba(self, X):
        """Class probabilities of every row, one column per class of
        ``classes_``: the class shares of the leaf the row reaches (the
        share of the leaf's drawn rows, or of their weight, in each class),
        averaged over the trees, as scikit-learn computes them. A forest
        fitted by an earlier version, which kept no shares, gives its trees'
        vote fractions."""
        check_is_fitted(self, "forest_")
        if self.forest_.keeps_leaf_shares:
            return self._class_matrix(self._on_rows("predict_shares", X))
        matrix = self._float_matrix(X)
        if matrix is not None:
            votes = self._run(self.forest_._predict_dense, matrix, 0, self._threads(), True)
        else:
            table = self._predict_table(X)
            votes = self._run(self.forest_.predict_votes, table, True, self._threads())
        counts = np.array([c.to_numpy() for c in votes.columns], dtype=np.float64).T
        # Every tree of the fitted forest votes once for every row: a row's
        # votes sum to the fitted tree count (n_estimators may have been set
        # anew since the fit).
        return counts / counts.sum(axis=1, keepdims=True)

    def predict_set(self, X, coverage=0.9):
        """Prediction sets calibrated out of bag: for every row, the classes
        of the highest probability, taken in that order until their
        probabilities add up past a threshold (adaptive conformal sets). The
        threshold makes the training rows' out-of-bag sets hold their own
        class in `coverage` of them, so a new row's set holds its class with
        that probability. A boolean array of shape (n_samples, n_classes),
        columns in ``classes_`` order. Needs ``oob_score=True``."""
        check_is_fitted(self, "forest_")
        if not self.forest_.keeps_leaf_shares or not hasattr(self, "oob_decision_function_"):
            raise ValueError(
                "prediction sets calibrate on the out-of-bag rows: fit with oob_score=True"
            )
        return self._class_matrix(self._on_rows("predict_set", X, coverage))

    def predict_log_proba(self, X):
        """The logarithm of ``predict_proba`` (-inf for classes no tree voted for)."""
        with np.errstate(divide="ignore"):
            return np.log(self.predict_proba(X))

    def predict(self, X):
        """The class of the highest probability (the first of ``classes_`` on a tie)."""
        proba = self.predict_proba(X)
        return self.classes_[np.argmax(proba, axis=1)]


class ForestRegressor(RegressorMixin, _Forest):
    """A random-forest regressor grown by trov.

    Parameters are those of :class:`ForestClassifier` but ``class_weight``
    (``criterion`` is "squared_error", the only one), and ``max_features``
    defaults to 1.0 (every feature at every node), as scikit-learn's
    regressor's does; ``oob_score`` sets
    ``oob_score_`` (R² of the out-of-bag predictions) and ``oob_prediction_``.
    ``feature_importances_`` is the impurity importance (the squared error
    each feature's splits remove); with ``importances="permutation"``,
    ``permutation_importances_`` is the mean increase of squared error when
    a feature is shuffled, clipped at 0 and normalised.

    keep_leaf_values : bool, default=False
        Keep the training targets drawn into every leaf (a quantile
        regression forest): ``predict(X, quantiles=...)`` then gives
        conditional quantiles and ``oob_quantiles`` their out-of-bag form.
        The targets are saved (and pickled) with the model.
    """

    _parameter_constraints = _REGRESSOR_CONSTRAINTS

    def __init__(
        self,
        n_estimators=100,
        *,
        criterion="squared_error",
        max_depth=None,
        min_samples_split=2,
        min_samples_leaf=1,
        min_impurity_decrease=0.0,
        max_leaf_nodes=None,
        max_features=1.0,
        bootstrap=True,
        max_samples=None,
        oob_score=False,
        importances="impurity",
        random_state=None,
        n_jobs=None,
        progress=False,
        verbose=0,
        warm_start=False,
        keep_leaf_values=False,
        handle_unknown="missing",
        monotonic_cst=None,
    ):
        self.keep_leaf_values = keep_leaf_values
        super().__init__(
            n_estimators,
            criterion=criterion,
            max_depth=max_depth,
            min_samples_split=min_samples_split,
            min_samples_leaf=min_samples_leaf,
            min_impurity_decrease=min_impurity_decrease,
            max_leaf_nodes=max_leaf_nodes,
            max_features=max_features,
            bootstrap=bootstrap,
            max_samples=max_samples,
            oob_score=oob_score,
            importances=importances,
            random_state=random_state,
            n_jobs=n_jobs,
            progress=progress,
            verbose=verbose,
            warm_start=warm_start,
            handle_unknown=handle_unknown,
            monotonic_cst=monotonic_cst,
        )

    def fit(self, X, y, sample_weight=None):
        """Grows the forest on features `X` and numeric targets `y`, rows
        weighted by `sample_weight` if given."""
        self._check_params()
        table, encoding = self._fit_table(X)
        target = column_or_1d(np.asarray(y, dtype=np.float64), warn=True)
        if len(target) != table.num_rows:
            raise ValueError(
                f"Found input variables with inconsistent numbers of samples: "
                f"[{table.num_rows}, {len(target)}]"
            )
        if not np.isfinite(target).all():
            raise ValueError(
                "Input y contains NaN."
                if np.isnan(target).any()
                else "Input y contains infinity or a value too large for dtype('float64')."
            )
        weights = self._sample_weight(sample_weight, table.num_rows)
        if not self._fit_forest(table, pa.array(target), weights, encoding):
            return self
        self.n_outputs_ = 1
        if self.oob_score:
            predicted = self.forest_.oob(0).to_numpy(zero_copy_only=False)
            seen = _rows_with_oob_estimates(np.isfinite(predicted))
            self.oob_prediction_ = predicted
            from sklearn.metrics import r2_score

            # R² needs two rows to be defined; scikit-learn warns and gives NaN below that.
            self.oob_score_ = (
                float(r2_score(target[seen], predicted[seen])) if seen.sum() >= 2 else float("nan")
            )
        return self

    def predict(self, X, quantiles=None, return_std=False):
        """The mean of the trees' values for every row; with `quantiles` (a
        forest fitted with ``keep_leaf_values=True``), the conditional
        quantiles instead: an array of shape (n_samples, n_quantiles), or
        (n_samples,) for one quantile given as a number. With `return_std`
        (``keep_leaf_values=True``), also the standard deviation of the
        forest's prediction, the square root of `predict_variance` (0 where
        that is negative), as scikit-learn's Gaussian processes give it."""
        if return_std:
            if quantiles is not None:
                raise ValueError(
                    "return_std gives the mean's standard deviation: not with quantiles"
                )
            mean = self.predict(X)
            return mean, np.sqrt(np.maximum(self.predict_variance(X), 0.0))
        if quantiles is not None:
            levels = self._quantiles(quantiles)
            return self._quantile_array(self._on_rows("predict_quantiles", X, levels), quantiles)
        matrix = self._float_matrix(X)
        if matrix is not None:
            out = self._run(self.forest_._predict_dense, matrix, 0, self._threads())
        else:
            table = self._predict_table(X)
            out = self._run(self.forest_.predict, table, 0, True, self._threads())
        return out.to_numpy(zero_copy_only=False)

    def predict_variance(self, X):
        """The variance of the forest's prediction for every row: the
        bias-corrected infinitesimal jackknife (Wager, Hastie and Efron
        2014) from each tree's draws and predictions; it can be negative for
        few trees. Its bias correction assumes bootstrap draws of every row
        count; with ``max_samples`` or without bootstrap the formula is
        applied to the draws as they are. Needs ``keep_leaf_values=True``
        (the draws are recorded with the leaf values)."""
        self._needing_leaf_values("the variance needs every tree's draws")
        return self._on_rows("predict_variance", X).to_numpy(zero_copy_only=False)

    def predict_interval(self, X, coverage=0.9):
        """Intervals calibrated out of bag: for every row, its conditional
        quantiles at (1 - coverage) / 2 and (1 + coverage) / 2, each moved out
        by the margin that makes the training rows' out-of-bag intervals hold
        `coverage` of their targets (conformalized quantile regression, the
        out-of-bag rows standing in for a calibration set). An array of shape
        (n_samples, 2), the lower bound first. Needs ``keep_leaf_values=True``
        and rows the trees leave out (bootstrap)."""
        self._needing_leaf_values("intervals need the training targets in every leaf")
        return self._quantile_array(self._on_rows("predict_interval", X, coverage), [0, 1])

    def oob_quantiles(self, quantiles):
        """The out-of-bag quantiles of every training row, from the trees
        that did not draw it (NaN for a row every tree drew): an array of
        shape (n_samples, n_quantiles), or (n_samples,) for one quantile
        given as a number. Needs ``keep_leaf_values=True``."""
        check_is_fitted(self, "forest_")
        out = self._run(self.forest_.oob_quantiles, self._quantiles(quantiles), self._threads())
        return self._quantile_array(out, quantiles)

    def _quantiles(self, quantiles) -> list[float]:
        self._needing_leaf_values("quantiles need the training targets in every leaf")
        levels = np.atleast_1d(np.asarray(quantiles, dtype=np.float64))
        if levels.ndim != 1:
            raise ValueError("quantiles must be a number or a 1-D sequence of numbers")
        return levels.tolist()

    @staticmethod
    def _quantile_array(out, quantiles) -> np.ndarray:
        values = _inputs.list_matrix(out)
        return values[:, 0] if np.ndim(quantiles) == 0 else values


class ExtraTreesClassifier(ForestClassifier):
    """An extremely randomized trees classifier grown by trov.

    Parameters, attributes and methods are those of
    :class:`ForestClassifier`, with scikit-learn's ExtraTreesClassifier
    defaults: ``bootstrap=False`` (every tree grows on every row) and
    ``max_features="sqrt"``. At each node every tried column is split at
    one threshold drawn uniformly between the node's smallest and largest
    value (a narrow categorical column by a random subset of the levels
    present, a wide one by a random threshold on its codes), and the best
    of those splits wins. The draws come from each tree's own stream: the
    same forest on any number of threads.
    """

    _splitter = "random"

    def __init__(
        self,
        n_estimators=100,
        *,
        criterion="gini",
        max_depth=None,
        min_samples_split=2,
        min_samples_leaf=1,
        min_impurity_decrease=0.0,
        max_leaf_nodes=None,
        max_features="sqrt",
        bootstrap=False,
        max_samples=None,
        oob_score=False,
        importances="impurity",
        random_state=None,
        n_jobs=None,
        progress=False,
        verbose=0,
        warm_start=False,
        class_weight=None,
        handle_unknown="missing",
        monotonic_cst=None,
    ):
        super().__init__(
            n_estimators,
            criterion=criterion,
            max_depth=max_depth,
            min_samples_split=min_samples_split,
            min_samples_leaf=min_samples_leaf,
            min_impurity_decrease=min_impurity_decrease,
            max_leaf_nodes=max_leaf_nodes,
            max_features=max_features,
            bootstrap=bootstrap,
            max_samples=max_samples,
            oob_score=oob_score,
            importances=importances,
            random_state=random_state,
            n_jobs=n_jobs,
            progress=progress,
            verbose=verbose,
            warm_start=warm_start,
            class_weight=class_weight,
            handle_unknown=handle_unknown,
            monotonic_cst=monotonic_cst,
        )


class ExtraTreesRegressor(ForestRegressor):
    """An extremely randomized trees regressor grown by trov.

    Parameters, attributes and methods are those of
    :class:`ForestRegressor`, with scikit-learn's ExtraTreesRegressor
    defaults: ``bootstrap=False`` and ``max_features=1.0``. Every tried
    column is split at a random threshold, as
    :class:`ExtraTreesClassifier` describes.
    """

    _splitter = "random"

    def __init__(
        self,
        n_estimators=100,
        *,
        criterion="squared_error",
        max_depth=None,
        min_samples_split=2,
        min_samples_leaf=1,
        min_impurity_decrease=0.0,
        max_leaf_nodes=None,
        max_features=1.0,
        bootstrap=False,
        max_samples=None,
        oob_score=False,
        importances="impurity",
        random_state=None,
        n_jobs=None,
        progress=False,
        verbose=0,
        warm_start=False,
        keep_leaf_values=False,
        handle_unknown="missing",
        monotonic_cst=None,
    ):
        super().__init__(
            n_estimators,
            criterion=criterion,
            max_depth=max_depth,
            min_samples_split=min_samples_split,
            min_samples_leaf=min_samples_leaf,
            min_impurity_decrease=min_impurity_decrease,
            max_leaf_nodes=max_leaf_nodes,
            max_features=max_features,
            bootstrap=bootstrap,
            max_samples=max_samples,
            oob_score=oob_score,
            importances=importances,
            random_state=random_state,
            n_jobs=n_jobs,
            progress=progress,
            verbose=verbose,
            warm_start=warm_start,
            keep_leaf_values=keep_leaf_values,
            handle_unknown=handle_unknown,
            monotonic_cst=monotonic_cst,
        )
