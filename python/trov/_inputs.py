"""Feature tables and decision columns as trov takes them.

The estimators (`trov.sklearn`) and the cluster functions (`trov.dask`) read
their inputs here, so both accept the same things and say the same things
about what they refuse: anything with the Arrow PyCapsule interface (pyarrow
tables, batches and streams, polars, duckdb), pandas DataFrames, numpy 2-D
arrays and nested lists.
"""

from __future__ import annotations

import numbers

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc

from trov._native import _category_code_bits

# Category code types by the extension's kind tag of a categorical column.
_CODE_TYPES = {tag: getattr(pa, f"int{bits}")() for tag, bits in _category_code_bits.items()}


def code_type(tag: int) -> pa.DataType | None:
    """The code type of a categorical column kind; None for other kinds."""
    return _CODE_TYPES.get(tag)


def _is_string(t: pa.DataType) -> bool:
    return (
        pa.types.is_string(t)
        or pa.types.is_large_string(t)
        or getattr(pa.types, "is_string_view", lambda _: False)(t)
    )


def is_categorical(t: pa.DataType) -> bool:
    """Whether a column of type `t` holds categories: strings or a dictionary."""
    return pa.types.is_dictionary(t) or _is_string(t)


def is_feature_type(t: pa.DataType) -> bool:
    """Whether trov takes a column of type `t` as a feature as it stands
    (after strings are made categories)."""
    return (
        pa.types.is_boolean(t)
        or pa.types.is_integer(t)
        or t in (pa.float32(), pa.float64())
        or is_categorical(t)
    )


def check_feature_types(table: pa.Table, strings: bool = True) -> None:
    """Refuses, by name, a column of a kind trov cannot split on; with
    `strings` False, also a column of plain strings (which `RandomForest`
    takes only dictionary-encoded)."""
    for name, field in zip(table.column_names, table.schema):
        t = field.type
        if not strings and _is_string(t):
            raise ValueError(
                f"Column '{name}' holds {t} values; trov takes strings as categories only when "
                "they are dictionary-encoded: use column.dictionary_encode() first."
            )
        # Where strings are taken, so are categories named by integers (a
        # pandas Categorical of ints), by their decimal names.
        if pa.types.is_dictionary(t) and not (
            _is_string(t.value_type) or (strings and pa.types.is_integer(t.value_type))
        ):
            raise ValueError(
                f"Column '{name}' is a dictionary of {t.value_type} values; trov takes "
                "categories as strings: cast its dictionary to strings first."
            )
        if not is_feature_type(t):
            raise ValueError(
                f"Column '{name}' holds {t} values, which trov cannot use as a feature: "
                "convert it to numbers (for example seconds since an epoch) or to categories."
            )


class Given:
    """A feature table, and whether its column names came from the caller."""

    def __init__(self, table: pa.Table, names_given: bool):
        self.table = table
        self.names_given = names_given


def _pandas_columns(frame) -> pa.Table | None:
    """A pandas frame of distinct string column names as a Table, column by
    column, converted as `pa.Table.from_pandas` converts each column, without
    the pandas metadata it also builds (most of its time on a wide frame of
    few rows). None where a column does not convert so, or the names are not
    plain: `from_pandas` then converts the frame, and reports any failure."""
    names = list(frame.columns)
    plain = all(type(c) is str for c in names) and len(set(names)) == len(names)
    if not names or not plain:
        return None
    try:
        arrays = [pa.array(column, from_pandas=True) for _, column in frame.items()]
    except (pa.ArrowException, TypeError, ValueError):
        return None
    return pa.Table.from_arrays(arrays, names=names)


def as_table(X) -> Given:
    """Any supported input as a pyarrow Table; numpy arrays and lists get the
    column names x0, x1, ..."""
    if isinstance(X, pa.Table):
        return Given(X, True)
    module = type(X).__module__.split(".")[0]
    if module == "polars" and hasattr(X, "collect") and not hasattr(X, "__arrow_c_stream__"):
        X = X.collect()  # a LazyFrame: its rows, computed
    if isinstance(X, pa.RecordBatch):
        return Given(pa.Table.from_batches([X]), True)
    if isinstance(X, pa.RecordBatchReader):
        return Given(X.read_all(), True)
    if module == "pandas" and hasattr(X, "columns"):
        fast = _pandas_columns(X)
        if fast is not None:
            return Given(fast, True)
        # The index is not a feature: a filtered frame keeps its old row labels.
        table = pa.Table.from_pandas(X, preserve_index=False)
        return Given(table, all(isinstance(c, str) for c in X.columns))
    if module == "duckdb" and hasattr(X, "arrow"):
        result = X.arrow()  # a Table, or a RecordBatchReader in newer duckdb
        return Given(result.read_all() if hasattr(result, "read_all") else result, True)
    if hasattr(X, "__arrow_c_stream__") and module != "numpy":
        return Given(pa.RecordBatchReader.from_stream(X).read_all(), True)
    if hasattr(X, "__dataframe__") and not isinstance(X, np.ndarray):
        return Given(pa.interchange.from_dataframe(X), True)
    if type(X).__module__.startswith("scipy.sparse") or hasattr(X, "tocsr"):
        raise TypeError(
            "Sparse data was passed, but dense data is required: sparse input is not "
            "supported; use X.toarray() to convert to a dense numpy array."
        )
    array = np.asarray(X)
    if array.dtype.kind in "US" and not isinstance(X, np.ndarray):
        # numpy makes every cell of a list mixing numbers and strings a
        # string: read it cell by cell, so that numeric columns stay numeric.
        array = np.asarray(X, dtype=object)
    if np.iscomplexobj(array):
        raise ValueError("Complex data not supported")
    if array.ndim != 2:
        shape = "scalar array" if array.ndim == 0 else f"{array.ndim}D array"
        raise ValueError(
            f"Expected 2D array, got {shape} "
            "instead. Reshape your data either using array.reshape(-1, 1) if your data has a "
            "single feature or array.reshape(1, -1) if it contains a single sample."
        )
    columns = {f"x{j}": array[:, j] for j in range(array.shape[1])}
    if array.dtype == object:
        columns = {name: _object_column(values) for name, values in columns.items()}
    return Given(pa.table(columns), False)


def _object_column(values: np.ndarray) -> pa.Array:
    """A numpy object column: numbers become float64, anything else strings."""
    if all(isinstance(v, numbers.Real) and not isinstance(v, bool) for v in values):
        return pa.array(values.astype(np.float64))
    return pa.array([None if v is None else str(v) for v in values], pa.string())


def as_array(y) -> pa.Array:
    """A decision column as one pyarrow Array."""
    if isinstance(y, pa.ChunkedArray):
        return y.combine_chunks()
    if isinstance(y, pa.Array):
        return y
    if hasattr(y, "__arrow_c_stream__"):
        return pa.chunked_array(y).combine_chunks()
    if hasattr(y, "__arrow_c_array__"):
        return pa.array(y)
    if type(y).__module__.split(".")[0] == "pandas" and hasattr(y, "dtype"):
        return pa.Array.from_pandas(y)
    return pa.array(y)


def plain(column: pa.ChunkedArray) -> pa.Array:
    """One array of a table's column."""
    return column.combine_chunks() if column.num_chunks != 1 else column.chunk(0)


def list_matrix(array: pa.FixedSizeListArray) -> np.ndarray:
    """A fixed-size list array (without null lists) as a matrix of one row
    per list, read from its values in place where numpy can."""
    width = array.type.list_size
    values = array.values.slice(array.offset * width, len(array) * width)
    return values.to_numpy(zero_copy_only=False).reshape(len(array), width)


def all_missing(column: pa.Array) -> bool:
    """Whether every value of a non-empty column is missing: null, or NaN in
    a floating-point column."""
    return len(column) > 0 and pc.all(pc.is_null(column, nan_is_null=True)).as_py()


def category_names(column: pa.Array) -> pa.Array:
    """Every value of a categorical column as a string (null where missing)."""
    if pa.types.is_dictionary(column.type):
        # Dictionaries of large or view strings (polars' categories) are
        # decoded as plain strings first.
        names = column.dictionary.cast(pa.string())
        return pc.take(names, column.indices)
    return column.cast(pa.string())


def levels_of(column: pa.Array) -> pa.Array | None:
    """The category names a column uses, sorted; None for non-categorical columns."""
    if not is_categorical(column.type):
        return None
    used = pc.unique(category_names(column)).drop_null()
    return pc.take(used, pc.array_sort_indices(used))


def encode(
    column: pa.Array,
    levels: pa.Array,
    name: str,
    codes: pa.DataType | None = None,
    unseen_as_missing: bool = False,
) -> pa.DictionaryArray:
    """A categorical column re-encoded onto `levels` with codes of type
    `codes` (int32 when None); a category outside `levels` is refused by
    name, or with `unseen_as_missing` becomes a missing value."""
    if pa.types.is_dictionary(column.type):
        # The dictionary, not every row, is looked up among the levels.
        names = column.dictionary.cast(pa.string())
        places = pc.index_in(names, value_set=levels)
        positions = pc.take(places, column.indices)
        unseen = pc.take(pc.and_(pc.is_null(places), pc.is_valid(names)), column.indices)
    else:
        values = category_names(column)
        positions = pc.index_in(values, value_set=levels)
        unseen = pc.and_(pc.is_null(positions), pc.is_valid(values))
    if not unseen_as_missing and pc.any(unseen).as_py():
        first = pc.filter(category_names(column), unseen)[0].as_py()
        raise ValueError(
            f"Column '{name}' holds the category {first!r}, which was not seen during fit."
        )
    return pa.DictionaryArray.from_arrays(positions.cast(codes or pa.int32()), levels)


def onto_model(table: pa.Table, kinds, levels, unseen_as_missing: bool = False) -> pa.Table:
    """`table` with its categorical columns re-encoded onto a model's
    categories and code widths (`kinds` and `levels` as the model's
    `_feature_kinds` and `_feature_levels`), by position; the other columns
    as they are. Pandas, polars and partitions of one data set each choose
    their own dictionaries; the model takes only its own."""
    for i, ((name, tag), names) in enumerate(zip(kinds, levels)):
        if i >= table.num_columns or names is None:
            continue
        column = plain(table.column(i))
        if not is_categorical(column.type):
            continue
        encoded = encode(
            column, pa.array(names, pa.string()), name, code_type(tag), unseen_as_missing
        )
        table = table.set_column(i, pa.field(table.column_names[i], encoded.type), encoded)
    return table


class FittedColumns:
    """A fitted model's columns (their types, and the sorted category names
    of each categorical one) and the serving path of pandas frames onto
    them: a frame's blocks are read in place, and its categorical columns
    are re-encoded together by one lookup from their pandas codes, through
    a map from the frame's categories to the model's codes, worked out once
    for a frame's categories and kept for the next frame with the same."""

    def __init__(self, types: list[pa.DataType], levels: list[pa.Array | None]):
        self.types = types
        self.levels = levels
        self._categorical = [j for j, names in enumerate(levels) if names is not None]
        self._numeric = [j for j, names in enumerate(levels) if names is None]
        # The numpy type of each numeric column as pandas holds it.
        self._dtypes = [
            np.dtype(t.to_pandas_dtype()) if names is None else None
            for t, names in zip(types, levels)
        ]
        self._dictionary_types = [
            None if names is None else pa.dictionary(pa.int32(), names.type) for names in levels
        ]
        # The categories the last frame served had, and their codes (a
        # `_CodeMap`), replaced whole so that concurrent calls each read one.
        self._last: _CodeMap | None = None

    def __getstate__(self) -> dict:
        # The code map is a cache of the frames last served: not pickled.
        return {"types": self.types, "levels": self.levels}

    def __setstate__(self, state: dict) -> None:
        self.__init__(state["types"], state["levels"])

    def read_pandas(self, frame, names: list[str], unseen_as_missing: bool) -> pa.Table | None:
        """A pandas frame whose columns are the fitted ones, by name and in
        order, as the encoded table the model reads; None where any column
        is not as this path takes it (not of its fitted numpy type or a
        pandas Categorical of string or integer categories, holding an
        infinity, or an unseen category refused): the general
        path then reads the frame and says what is wrong."""
        if frame.columns.tolist() != names or len(frame) == 0:
            return None
        try:
            manager = frame._mgr
            values = [manager.iget_values(j) for j in range(len(names))]
        except (AttributeError, IndexError, TypeError):
            return None
        columns: list[pa.Array | None] = [None] * len(names)
        for j in self._numeric:
            columns[j] = self._numbers(j, values[j])
            if columns[j] is None:
                return None
        if self._categorical:
            coded = self._codes(values, unseen_as_missing)
            if coded is None:
                return None
            for j, column in zip(self._categorical, coded):
                columns[j] = column
        return pa.Table.from_arrays(columns, names=names)

    def _numbers(self, j: int, column) -> pa.Array | None:
        if not isinstance(column, np.ndarray) or column.dtype != self._dtypes[j]:
            return None
        if column.dtype.kind == "f":
            if np.isinf(column).any():
                return None
            return pa.array(column, from_pandas=True)
        if column.dtype.kind == "b" or not column.flags.c_contiguous:
            return pa.array(column)
        # Integers are read in place.
        return pa.Array.from_buffers(self.types[j], len(column), [None, pa.py_buffer(column)])

    def _codes(self, values: list, unseen_as_missing: bool) -> list[pa.Array] | None:
        """The categorical columns as dictionary arrays of the model's codes."""
        frames = [values[j] for j in self._categorical]
        if any(type(column).__name__ != "Categorical" for column in frames):
            return None
        categories = [column.categories for column in frames]
        known = self._last
        if known is None or not known.serves(categories):
            known = _CodeMap.of(categories, [self.levels[j] for j in self._categorical])
            if known is None:
                return None
            self._last = known
        rows = len(frames[0])
        stacked = np.empty((len(frames), rows), np.int32)
        for i, column in enumerate(frames):
            stacked[i] = column.codes
        stacked += known.starts[:, None]
        mapped = known.codes[stacked]
        validity = [None] * len(frames)
        short = np.flatnonzero(mapped.min(axis=1) < 0)
        if len(short) > 0:
            unseen = mapped[short] == -2
            if unseen.any():
                if not unseen_as_missing:
                    return None
                mapped[short] = np.where(unseen, -1, mapped[short])
            present = np.packbits(mapped[short] >= 0, axis=1, bitorder="little")
            for i, bits in zip(short, present):
                validity[i] = pa.py_buffer(bits)
        # Every present code is a position in its levels, by the map's making.
        return [
            pa.DictionaryArray.from_buffers(
                self._dictionary_types[j],
                rows,
                [validity[i], pa.py_buffer(mapped[i])],
                self.levels[j],
            )
            for i, j in enumerate(self._categorical)
        ]


class _CodeMap:
    """The model codes of a frame's categories, column after column in one
    array: a column's pandas code c is the model code `codes[starts[i] + c]`,
    -1 (missing) for pandas' missing code -1, and -2 for a category the
    model never saw."""

    def __init__(self, categories: list, codes: np.ndarray, starts: np.ndarray):
        self.categories = categories
        self.codes = codes
        self.starts = starts

    def serves(self, categories: list) -> bool:
        """Whether these are the categories the map was made for."""
        return all(a is b or a.equals(b) for a, b in zip(self.categories, categories))

    @staticmethod
    def of(categories: list, levels: list[pa.Array]) -> _CodeMap | None:
        """The map of a frame's categories onto a model's levels; None for
        categories that are not strings or integers."""
        parts, starts, start = [], [], 1
        for names, fitted in zip(categories, levels):
            try:
                names = pa.array(names, from_pandas=True)
            except (pa.ArrowException, TypeError, ValueError):
                return None
            if names.null_count or not (_is_string(names.type) or pa.types.is_integer(names.type)):
                return None
            places = pc.index_in(names.cast(pa.string()), value_set=fitted)
            parts.append(np.array([-1], np.int32))
            parts.append(places.fill_null(-2).to_numpy().astype(np.int32))
            starts.append(start)
            start += len(names) + 1
        return _CodeMap(categories, np.concatenate(parts), np.array(starts, np.int32))
