"""Exact export of a trained forest to ONNX and treelite.

`to_onnx(model)` gives an ``onnx.ModelProto`` and `save_onnx(model, path)`
writes one to a file (extra ``trov[onnx]``); `to_treelite(model)` gives a
``treelite.Model`` (extra ``trov[treelite]``). They read the forest tree by
tree through `RandomForest.tree`, so any forest whose trees were kept
exports, a loaded one as well as a fresh one; `model` may also be a fitted
`ForestClassifier` or `ForestRegressor`.

An exported model takes one float64 row per prediction, the model's training
columns in order: numbers as they are, booleans as 0 and 1, categorical
columns as their codes (the position of the category in the model's
category list, which the exported model's metadata keeps), and a missing
value, or a category the model never saw, as NaN (`to_matrix` makes such
rows from what trov takes). Thresholds and leaf values stay float64, level
subsets stay sets and learned missing directions stay where they were
learned, so the exported model predicts trov's numbers:

- regression: the mean of the trees' values;
- classification: the probabilities trov gives (`predict_shares` of a forest
  that keeps its leaves' class shares, as the estimators' ``predict_proba``;
  otherwise the trees' vote shares, `predict_votes` over the tree count) and
  the class of the highest probability, the first in class order on a tie
  (the estimators' ``predict``; `RandomForest.predict` breaks a tie of votes
  by a seeded draw, which neither format can express).

Integer columns are exact up to 2^53 in magnitude, as every value is read
as a float64.
"""

from __future__ import annotations

import json
from dataclasses import dataclass, field
from typing import Any

import numpy as np

from trov import _inputs

__all__ = ["to_onnx", "save_onnx", "to_treelite", "to_matrix"]

# The node kinds of a tree's "test" column, as small codes.
_LEAF, _GREATER, _IN_LEVELS, _NEVER = 0, 1, 2, 3
# A test of one category code ("threshold"), which only the ONNX export's
# equality chains hold.
_EQUALS = 4
_TEST_CODES = {"leaf": _LEAF, "greater": _GREATER, "in_levels": _IN_LEVELS, "never": _NEVER}


@dataclass
class _Tree:
    """One tree's nodes, the root first; children are positions in these
    arrays (0 for a leaf's)."""

    kind: np.ndarray  # uint8, one of _LEAF, _GREATER, _IN_LEVELS, _NEVER, _EQUALS
    column: np.ndarray  # int64
    threshold: np.ndarray  # float64
    level_mask: np.ndarray  # uint64
    true_child: np.ndarray  # int64
    false_child: np.ndarray  # int64
    missing_true: np.ndarray  # bool: the branch sends missing values to its true child
    value: np.ndarray | None  # float64, a regression leaf's value
    leaf_class: np.ndarray | None  # int64, a voting leaf's class
    shares: np.ndarray | None  # float64 (nodes, classes), a leaf's class shares

    @property
    def is_leaf(self) -> np.ndarray:
        return self.kind == _LEAF


@dataclass
class _Model:
    """What the exports need of a model: its trees, one at a time, and how
    it reads rows."""

    forest: Any
    columns: list[str]
    levels: list[list[str] | None]
    classes: list[Any] | None  # None for regression
    learns_missing: bool
    n_trees: int
    keeps_shares: bool

    def tree(self, index: int) -> _Tree:
        import pyarrow.compute as pc

        batch = self.forest.tree(index)

        def column(name, dtype):
            return batch.column(name).to_numpy(zero_copy_only=False).astype(dtype, copy=False)

        tests = batch.column("test")
        kind = np.zeros(batch.num_rows, dtype=np.uint8)
        for name, code in _TEST_CODES.items():
            kind[pc.equal(tests, name).to_numpy(zero_copy_only=False)] = code
        level_mask = column("level_mask", np.uint64)
        # An empty level subset passes no present value (it sends only missing
        # values to its true side): a "never" test, which both formats write
        # as a numerical test nothing passes (onnxruntime refuses an empty set,
        # and treelite's code generator misreads an empty category list).
        kind[(kind == _IN_LEVELS) & (level_mask == 0)] = _NEVER
        true_child = column("true_child", np.int64)
        names = batch.schema.names
        if "missing_child" in names:
            missing_true = (kind != _LEAF) & (column("missing_child", np.int64) == true_child)
        else:
            missing_true = np.zeros(len(kind), dtype=bool)
        shares = None
        if "shares" in names:
            shares = _inputs.list_matrix(batch.column("shares"))
        return _Tree(
            kind=kind,
            column=column("column", np.int64),
            threshold=column("threshold", np.float64),
            level_mask=level_mask,
            true_child=true_child,
            false_child=column("false_child", np.int64),
            missing_true=missing_true,
            value=column("value", np.float64) if "value" in names else None,
            leaf_class=column("class", np.int64) if "class" in names else None,
            shares=shares,
        )

    def metadata(self) -> dict[str, str]:
        meta = {
            "trov.columns": json.dumps(self.columns),
            "trov.categories": json.dumps(
                {c: lv for c, lv in zip(self.columns, self.levels) if lv is not None}
            ),
            "trov.task": "regression" if self.classes is None else "classification",
        }
        if self.classes is not None:
            meta["trov.classes"] = json.dumps([_plain(c) for c in self.classes])
        return meta


def _plain(value):
    """A class label as JSON takes it."""
    return value.item() if isinstance(value, np.generic) else value


def _native(model):
    """The `RandomForest` of a model or of a fitted estimator, and the
    estimator's class labels (None for a `RandomForest`)."""
    from trov._native import RandomForest

    if isinstance(model, RandomForest):
        return model, None
    forest = getattr(model, "forest_", None)
    if not isinstance(forest, RandomForest):
        raise ValueError(
            "export takes a trov.RandomForest or a fitted trov estimator, "
            f"not {type(model).__name__}"
        )
    return forest, getattr(model, "classes_", None)


def _read(model) -> _Model:
    forest, labels = _native(model)
    if forest.part_of is not None:
        raise ValueError("a partial forest does not export: merge its parts first")
    if forest.n_trees == 0:
        raise ValueError("a forest of no trees does not export")
    try:
        forest.tree(0)
    except ValueError as e:
        raise ValueError(
            "this forest did not keep its trees (save_forest=False): it cannot be exported"
        ) from e
    classes = forest.classes
    if classes is not None and labels is not None:
        classes = list(labels)
    return _Model(
        forest=forest,
        columns=[name for name, _ in forest._feature_kinds],
        levels=list(forest._feature_levels),
        classes=classes,
        learns_missing=forest.learns_missing,
        n_trees=forest.n_trees,
        keeps_shares=classes is not None and forest.keeps_leaf_shares,
    )


def to_matrix(model, x) -> np.ndarray:
    """The float64 rows an exported model takes, from the rows `x` trov's
    `model` takes: for a `RandomForest` an Arrow table (or anything with
    ``__arrow_c_stream__``) of its training columns, for a fitted estimator
    whatever its ``predict`` takes. Categorical columns become their codes in
    the model's category lists (a category the model never saw becomes NaN,
    as the estimators read it), booleans 0 and 1, missing values NaN."""
    import pyarrow as pa

    forest, _ = _native(model)
    if forest is model:
        table = pa.table(x) if not isinstance(x, pa.Table) else x
        if isinstance(x, pa.RecordBatch):
            table = pa.Table.from_batches([x])
        table = _inputs.onto_model(
            table, forest._feature_kinds, forest._feature_levels, unseen_as_missing=True
        )
    else:
        table = model._predict_table(x)
    columns = []
    for column in table.columns:
        column = _inputs.plain(column)
        if pa.types.is_dictionary(column.type):
            codes = column.indices.cast(pa.float64())
            # A code naming a null category is missing too.
            valid = column.dictionary.is_valid().to_numpy(zero_copy_only=False)
            values = codes.to_numpy(zero_copy_only=False)
            present = ~np.isnan(values)
            present[present] = valid[values[present].astype(np.int64)]
            columns.append(np.where(present, values, np.nan))
        else:
            columns.append(column.cast(pa.float64()).to_numpy(zero_copy_only=False))
    if not columns:
        return np.zeros((table.num_rows, 0))
    return np.column_stack(columns).astype(np.float64, copy=False)


def _members(masks: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """The category codes a level mask holds, mask after mask: (the owning
    mask's position, the code), both in ascending order."""
    bits = np.unpackbits(
        masks.astype("<u8").view(np.uint8).reshape(-1, 8), axis=1, bitorder="little"
    )
    owner, code = np.nonzero(bits)
    return owner, code


# --------------------------------------------------------------------------
# ONNX

# TreeEnsemble's node modes.
_LEQ, _GT, _EQ, _MEMBER = 0, 3, 4, 6


@dataclass
class _OnnxTree:
    """One tree in a TreeEnsemble's layout: its branches' arrays (children
    numbered within the tree, as a branch or a leaf of it), its root branch,
    the codes of its set-membership branches (each set, then NaN), and its
    leaves (positions in the `_Tree`), then `unreached` leaves no row
    reaches."""

    feature: np.ndarray
    split: np.ndarray
    modes: np.ndarray
    true_id: np.ndarray
    true_leaf: np.ndarray
    false_id: np.ndarray
    false_leaf: np.ndarray
    missing: np.ndarray
    root: int
    membership: np.ndarray
    leaves: np.ndarray
    unreached: int


def _onnx_tree(t: _Tree) -> _OnnxTree:
    is_leaf = t.is_leaf
    branches = np.flatnonzero(~is_leaf)
    leaves = np.flatnonzero(is_leaf)
    rank = np.zeros(len(t.kind), dtype=np.int64)
    rank[branches] = np.arange(len(branches))
    rank[leaves] = np.arange(len(leaves))
    kind = t.kind[branches]
    split = t.threshold[branches].copy()
    modes = np.full(len(branches), _GT, dtype=np.uint8)
    # Nothing is greater than +inf: a "never" test sends every present
    # value to the false side (and missing values where they were learned).
    split[kind == _NEVER] = np.inf
    modes[kind == _EQUALS] = _EQ
    cols = {
        "feature": t.column[branches],
        "split": split,
        "modes": modes,
        "true_id": rank[t.true_child[branches]],
        "true_leaf": is_leaf[t.true_child[branches]].astype(np.int64),
        "false_id": rank[t.false_child[branches]],
        "false_leaf": is_leaf[t.false_child[branches]].astype(np.int64),
        "missing": t.missing_true[branches].astype(np.int64),
    }
    membership = np.zeros(0)
    member = np.flatnonzero(kind == _IN_LEVELS)
    if len(member):
        owner, code = _members(t.level_mask[branches[member]])
        modes[member] = _MEMBER
        split[member] = 0.0
        ends = np.cumsum(np.bincount(owner, minlength=len(member)) + 1) - 1
        membership = np.full(int(ends[-1]) + 1, np.nan)
        keep = np.ones(len(membership), dtype=bool)
        keep[ends] = False
        membership[keep] = code.astype(np.float64)

    def append(**new):
        for name, values in new.items():
            cols[name] = np.concatenate([cols[name], np.asarray(values, cols[name].dtype)])

    # onnxruntime (1.32 at least) misroutes rows where a category test's
    # false child tests a category of the same column: it joins the two
    # tests. A pass-through branch between them (the column is at most +inf,
    # and missing values pass too) keeps them apart; its false side is a
    # leaf no row reaches.
    categorical = (modes == _EQ) | (modes == _MEMBER)
    inner = cols["false_leaf"] == 0
    nxt = np.where(inner, cols["false_id"], 0)
    joined = np.flatnonzero(
        categorical & inner & categorical[nxt] & (cols["feature"][nxt] == cols["feature"])
    )
    n = len(joined)
    if n:
        through = len(cols["feature"]) + np.arange(n)
        append(
            feature=cols["feature"][joined],
            split=np.full(n, np.inf),
            modes=np.full(n, _LEQ),
            true_id=cols["false_id"][joined],
            true_leaf=np.zeros(n),
            false_id=len(leaves) + np.arange(n),
            false_leaf=np.ones(n),
            missing=np.ones(n),
        )
        cols["false_id"][joined] = through
    if is_leaf[0]:
        # A tree that is one leaf: the operator marks it by a branch whose
        # two children are the same leaf.
        root = len(cols["feature"])
        append(
            feature=[0],
            split=[0.0],
            modes=[_LEQ],
            true_id=[0],
            true_leaf=[1],
            false_id=[0],
            false_leaf=[1],
            missing=[0],
        )
    else:
        root = 0
    return _OnnxTree(**cols, root=root, membership=membership, leaves=leaves, unreached=n)


def _equality_chains(t: _Tree) -> _Tree:
    """The tree with every level subset turned into a chain of equality
    tests, one per category of the subset: a test's true side is a copy of
    the subset's true subtree, its false side the next test, the last one's
    the subset's false subtree. Missing values take the subset's way at the
    first test. Nodes are laid out depth first, the root first."""
    picks: list[int] = []  # the node of `t` each new node copies
    kinds: list[int] = []
    codes: list[float] = []
    true_of: list[int] = []
    false_of: list[int] = []
    missing_of: list[bool] = []

    def new(original: int, kind: int, code: float = np.nan, missing: bool = False) -> int:
        picks.append(original)
        kinds.append(kind)
        codes.append(code)
        true_of.append(0)
        false_of.append(0)
        missing_of.append(missing)
        return len(picks) - 1

    # (node of `t`, the new node whose child it becomes, which child)
    stack = [(0, -1, False)]
    while stack:
        old, parent, as_true = stack.pop()
        kind = int(t.kind[old])
        if kind == _IN_LEVELS:
            members = _members(t.level_mask[old : old + 1])[1]
            chain = [
                new(old, _EQUALS, float(c), bool(t.missing_true[old]) and i == 0)
                for i, c in enumerate(members)
            ]
            for a, b in zip(chain, chain[1:]):
                false_of[a] = b
            for link in chain:
                stack.append((int(t.true_child[old]), link, True))
            stack.append((int(t.false_child[old]), chain[-1], False))
            top = chain[0]
        else:
            top = new(old, kind, missing=bool(t.missing_true[old]))
            if kind != _LEAF:
                stack.append((int(t.false_child[old]), top, False))
                stack.append((int(t.true_child[old]), top, True))
        if parent >= 0:
            (true_of if as_true else false_of)[parent] = top
    pick = np.array(picks, dtype=np.int64)
    kind = np.array(kinds, dtype=np.uint8)
    threshold = t.threshold[pick].copy()
    threshold[kind == _EQUALS] = np.array(codes)[kind == _EQUALS]

    def taken(a):
        return None if a is None else a[pick]

    return _Tree(
        kind=kind,
        column=t.column[pick],
        threshold=threshold,
        level_mask=np.zeros(len(pick), dtype=np.uint64),
        true_child=np.array(true_of, dtype=np.int64),
        false_child=np.array(false_of, dtype=np.int64),
        missing_true=np.array(missing_of, dtype=bool),
        value=taken(t.value),
        leaf_class=taken(t.leaf_class),
        shares=taken(t.shares),
    )


# Protocol buffers' wire format, enough to write a TreeEnsemble node of any
# size without building it field by field in Python.


def _varint(value: int) -> bytes:
    out = bytearray()
    while True:
        low = value & 0x7F
        value >>= 7
        if value:
            out.append(low | 0x80)
        else:
            out.append(low)
            return bytes(out)


def _varints(values: np.ndarray) -> bytes:
    """Non-negative integers as consecutive varints (a packed field's payload)."""
    a = np.asarray(values, dtype=np.uint64)
    if len(a) == 0:
        return b""
    size = np.ones(len(a), dtype=np.int64)
    for k in range(1, 10):
        size += a >= np.uint64(1) << np.uint64(7 * k)
    start = np.cumsum(size) - size
    out = np.empty(int(size.sum()), dtype=np.uint8)
    for j in range(int(size.max())):
        at = size > j
        byte = (a[at] >> np.uint64(7 * j)) & np.uint64(0x7F)
        more = (size[at] > j + 1).astype(np.uint64) << np.uint64(7)
        out[start[at] + j] = (byte | more).astype(np.uint8)
    return out.tobytes()


class _Message:
    """A message's bytes as parts, with their total size."""

    def __init__(self):
        self.parts: list[bytes] = []
        self.size = 0

    def add(self, data: bytes) -> None:
        self.parts.append(data)
        self.size += len(data)

    def varint(self, number: int, value: int) -> None:
        self.add(_varint(number << 3) + _varint(value))

    def nested(self, number: int, payload: _Message | bytes | str) -> None:
        if isinstance(payload, str):
            payload = payload.encode()
        if isinstance(payload, bytes):
            self.add(_varint(number << 3 | 2) + _varint(len(payload)) + payload)
            return
        self.add(_varint(number << 3 | 2) + _varint(payload.size))
        self.parts += payload.parts
        self.size += payload.size


# onnx.proto's field numbers and enums.
_ATTRIBUTE_INT, _ATTRIBUTE_TENSOR, _ATTRIBUTE_INTS = 2, 4, 7
_TENSOR_UINT8, _TENSOR_DOUBLE = 2, 11


def _tensor(name: str, data_type: int, dims: list[int], chunks: list[bytes]) -> _Message:
    t = _Message()
    for d in dims:
        t.varint(1, d)
    t.varint(2, data_type)
    t.nested(8, name)
    raw = _Message()
    for c in chunks:
        raw.add(c)
    t.nested(9, raw)
    return t


@dataclass
class _EnsembleParts:
    """The TreeEnsemble node's arrays as encoded parts, tree after tree."""

    ints: dict[str, list[bytes]] = field(default_factory=dict)
    doubles: dict[str, list[bytes]] = field(default_factory=dict)
    counts: dict[str, int] = field(default_factory=dict)
    modes: list[bytes] = field(default_factory=list)
    shares: list[bytes] = field(default_factory=list)
    tracks_missing: bool = False

    def put_ints(self, name: str, values) -> None:
        self.ints.setdefault(name, []).append(_varints(values))
        self.counts[name] = self.counts.get(name, 0) + len(values)

    def put_doubles(self, name: str, values) -> None:
        values = np.asarray(values, dtype="<f8")
        self.doubles.setdefault(name, []).append(values.tobytes())
        self.counts[name] = self.counts.get(name, 0) + len(values)

    def node(self, output: str, scalars: dict[str, int]) -> _Message:
        node = _Message()
        node.nested(1, "input")
        node.nested(2, output)
        node.nested(4, "TreeEnsemble")

        def attribute(name: str, kind: int, fill) -> None:
            a = _Message()
            a.nested(1, name)
            fill(a)
            a.varint(20, kind)
            node.nested(5, a)

        def packed(name):
            def fill(a):
                payload = _Message()
                for c in self.ints[name]:
                    payload.add(c)
                a.nested(8, payload)

            return fill

        for name in self.ints:
            if name == "nodes_missing_value_tracks_true" and not self.tracks_missing:
                continue
            attribute(name, _ATTRIBUTE_INTS, packed(name))
        tensors = [("nodes_modes", _TENSOR_UINT8, self.modes)]
        tensors += [(name, _TENSOR_DOUBLE, chunks) for name, chunks in self.doubles.items()]
        for name, data_type, chunks in tensors:
            if name == "membership_values" and self.counts.get(name, 0) == 0:
                continue
            count = self.counts[name] if name != "nodes_modes" else self.counts["nodes_featureids"]
            tensor = _tensor(name, data_type, [count], chunks)
            attribute(name, _ATTRIBUTE_TENSOR, lambda a, t=tensor: a.nested(5, t))
        for name, value in scalars.items():
            attribute(name, _ATTRIBUTE_INT, lambda a, v=value: a.varint(3, v))
        node.nested(7, "ai.onnx.ml")
        return node


def _onnx_parts(model, set_membership: bool, name: str) -> list[bytes]:
    """The serialized ONNX model, as parts to join or write out."""
    try:
        from onnx import TensorProto, helper, numpy_helper
    except ImportError as e:
        raise ImportError("the ONNX export needs onnx: pip install 'trov[onnx]'") from e
    m = _read(model)
    parts = _EnsembleParts()
    branch_offset = leaf_offset = share_rows = 0
    for i in range(m.n_trees):
        tree = m.tree(i)
        if not set_membership:
            tree = _equality_chains(tree)
        o = _onnx_tree(tree)
        n_branches = len(o.feature)
        n_leaves = len(o.leaves) + o.unreached
        parts.put_ints("nodes_featureids", o.feature)
        parts.put_ints(
            "nodes_truenodeids", o.true_id + np.where(o.true_leaf, leaf_offset, branch_offset)
        )
        parts.put_ints("nodes_trueleafs", o.true_leaf)
        parts.put_ints(
            "nodes_falsenodeids", o.false_id + np.where(o.false_leaf, leaf_offset, branch_offset)
        )
        parts.put_ints("nodes_falseleafs", o.false_leaf)
        parts.put_ints("nodes_missing_value_tracks_true", o.missing)
        parts.tracks_missing |= bool(o.missing.any())
        parts.put_doubles("nodes_splits", o.split)
        parts.modes.append(o.modes.astype(np.uint8).tobytes())
        parts.put_doubles("membership_values", o.membership)
        parts.put_ints("tree_roots", [o.root + branch_offset])
        unreached = np.zeros(o.unreached)
        if m.classes is None:
            parts.put_ints("leaf_targetids", np.zeros(n_leaves, dtype=np.int64))
            parts.put_doubles("leaf_weights", np.concatenate([tree.value[o.leaves], unreached]))
        elif not m.keeps_shares:
            parts.put_ints(
                "leaf_targetids",
                np.concatenate([tree.leaf_class[o.leaves], np.zeros(o.unreached, np.int64)]),
            )
            parts.put_doubles("leaf_weights", np.concatenate([np.ones(len(o.leaves)), unreached]))
        else:
            # Each tree names its leaf's row of the share table as its own
            # target; the graph gathers the shares and averages them.
            parts.put_ints("leaf_targetids", np.full(n_leaves, i, dtype=np.int64))
            rows = share_rows + np.arange(len(o.leaves), dtype=np.float64)
            parts.put_doubles("leaf_weights", np.concatenate([rows, unreached]))
            parts.shares.append(np.ascontiguousarray(tree.shares[o.leaves], "<f8").tobytes())
            share_rows += len(o.leaves)
        branch_offset += n_branches
        leaf_offset += n_leaves
    if m.classes is None:
        aggregate, n_targets, raw = 0, 1, "variable"  # AVERAGE
    elif not m.keeps_shares:
        aggregate, n_targets, raw = 1, len(m.classes), "votes"  # SUM
    else:
        aggregate, n_targets, raw = 1, m.n_trees, "leaves"
    ensemble = parts.node(
        raw, {"aggregate_function": aggregate, "post_transform": 0, "n_targets": n_targets}
    )

    # The rest of the graph is small: onnx's helpers make it.
    nodes, initializers, outputs = [], [], []
    if m.classes is None:
        outputs.append(helper.make_tensor_value_info("variable", TensorProto.DOUBLE, [None, 1]))
    else:
        initializers.append(numpy_helper.from_array(np.array(float(m.n_trees)), "tree_count"))
        if raw == "votes":
            nodes.append(helper.make_node("Div", ["votes", "tree_count"], ["probabilities"]))
        else:
            initializers.append(numpy_helper.from_array(np.array([1], dtype=np.int64), "tree_axis"))
            nodes += [
                helper.make_node("Cast", ["leaves"], ["leaf_row"], to=TensorProto.INT64),
                helper.make_node("Gather", ["leaf_shares", "leaf_row"], ["tree_shares"], axis=0),
                helper.make_node(
                    "ReduceSum", ["tree_shares", "tree_axis"], ["share_sums"], keepdims=0
                ),
                helper.make_node("Div", ["share_sums", "tree_count"], ["probabilities"]),
            ]
        # The labels as the estimator holds them: integers as int64, booleans
        # and floats as they are, anything else as strings.
        labels = np.array(m.classes)
        if labels.dtype.kind in "iu":
            labels = labels.astype(np.int64)
        elif labels.dtype.kind not in "bf":
            labels = np.array([str(c) for c in m.classes], dtype=object)
        label_type = helper.np_dtype_to_tensor_dtype(labels.dtype)
        initializers.append(numpy_helper.from_array(labels, "classes"))
        nodes += [
            helper.make_node("ArgMax", ["probabilities"], ["class_index"], axis=1, keepdims=0),
            helper.make_node("Gather", ["classes", "class_index"], ["label"], axis=0),
        ]
        outputs += [
            helper.make_tensor_value_info("label", label_type, [None]),
            helper.make_tensor_value_info(
                "probabilities", TensorProto.DOUBLE, [None, len(m.classes)]
            ),
        ]
    rest = helper.make_graph(
        nodes,
        name,
        [helper.make_tensor_value_info("input", TensorProto.DOUBLE, [None, len(m.columns)])],
        outputs,
        initializer=initializers,
    )
    graph = _Message()
    graph.nested(1, ensemble)  # the first node: the others read its output
    graph.add(rest.SerializeToString())
    if raw == "leaves":
        graph.nested(
            5, _tensor("leaf_shares", _TENSOR_DOUBLE, [share_rows, len(m.classes)], parts.shares)
        )
    proto = helper.make_model(
        helper.make_graph([], name, [], []),
        opset_imports=[helper.make_opsetid("", 18), helper.make_opsetid("ai.onnx.ml", 5)],
        producer_name="trov",
    )
    proto.ir_version = 10
    helper.set_model_props(proto, m.metadata())
    proto.ClearField("graph")
    out = _Message()
    out.add(proto.SerializeToString())
    out.nested(7, graph)
    return out.parts


def to_onnx(model, *, set_membership: bool = True, name: str = "trov forest"):
    """The forest as an ``onnx.ModelProto``: one ``ai.onnx.ml`` TreeEnsemble
    node (opset 5, float64 thresholds and leaf values).

    The input "input" is a float64 tensor of shape (rows, columns). A
    regression forest outputs "variable" (rows, 1), the mean of its trees; a
    classification forest "label" (rows,), its class labels, and
    "probabilities" (rows, classes). The model's metadata holds its columns
    ("trov.columns"), the category list of each categorical column
    ("trov.categories") and the classes ("trov.classes"), as JSON.

    A level subset is one set-membership test (``BRANCH_MEMBER``); with
    ``set_membership=False``, for runtimes whose TreeEnsemble lacks it, it is
    a chain of equality tests, one per category, each with its own copy of
    the subset's true subtree (a larger model that routes every row the same
    way).
    """
    import onnx

    return onnx.ModelProto.FromString(b"".join(_onnx_parts(model, set_membership, name)))


def save_onnx(model, f, *, set_membership: bool = True, name: str = "trov forest") -> None:
    """Writes `to_onnx(model)` to `f` (a path or a binary file), without
    making the ``ModelProto`` in memory."""
    parts = _onnx_parts(model, set_membership, name)
    if hasattr(f, "write"):
        for p in parts:
            f.write(p)
        return
    with open(f, "wb") as out:
        for p in parts:
            out.write(p)


# --------------------------------------------------------------------------
# treelite


def to_treelite(model):
    """The forest as a ``treelite.Model`` (float64 thresholds and leaf
    outputs), for treelite's predictor (``treelite.gtil.predict``) and its
    code generator.

    Rows as for `to_onnx`. A regression forest's output is the mean of its
    trees; a classification forest's the probabilities, one per class in
    class order (``gtil.predict`` gives them in shape (rows, 1, classes)).
    A numerical test sends rows greater than its threshold to the left
    child, a level subset sends its categories to the left child, and
    missing values go where trov sends them (the default child).
    """
    try:
        from treelite.model_builder import (
            Metadata,
            ModelBuilder,
            PostProcessorFunc,
            TreeAnnotation,
        )
    except ImportError as e:
        raise ImportError("to_treelite needs treelite: pip install 'trov[treelite]'") from e
    m = _read(model)
    n_trees = m.n_trees
    n_outputs = 1 if m.classes is None else len(m.classes)
    builder = ModelBuilder(
        threshold_type="float64",
        leaf_output_type="float64",
        metadata=Metadata(
            num_feature=len(m.columns),
            task_type="kRegressor" if m.classes is None else "kMultiClf",
            average_tree_output=True,
            num_target=1,
            num_class=[n_outputs],
            leaf_vector_shape=(1, n_outputs),
        ),
        tree_annotation=TreeAnnotation(
            num_tree=n_trees,
            target_id=[0] * n_trees,
            class_id=[0 if m.classes is None else -1] * n_trees,
        ),
        postprocessor=PostProcessorFunc(name="identity"),
        base_scores=[0.0] * n_outputs,
        attributes=m.metadata(),
    )
    # The builder lays out the model with one stand-in leaf per tree; each
    # tree's node arrays are then written whole through treelite's field
    # accessors (its model layout, version 4): one builder call per node
    # would cost microseconds, a minute for ten million nodes.
    stand_in = 0.0 if m.classes is None else [0.0] * n_outputs
    for _ in range(n_trees):
        builder.start_tree()
        builder.start_node(0)
        builder.leaf(stand_in)
        builder.end_node()
        builder.end_tree()
    out = builder.commit()
    for i in range(n_trees):
        _fill_treelite_tree(out.get_tree_accessor(i), m, m.tree(i))
    return out


def _fill_treelite_tree(accessor, m: _Model, t: _Tree) -> None:
    n = len(t.kind)
    is_leaf = t.is_leaf
    branch = ~is_leaf
    numerical = (t.kind == _GREATER) | (t.kind == _NEVER)
    threshold = np.where(t.kind == _GREATER, t.threshold, 0.0)
    threshold[t.kind == _NEVER] = np.inf  # nothing is greater: always the false child
    leaf_value = np.zeros(n)
    leaf_begin = np.zeros(n, dtype=np.uint64)
    leaf_end = np.zeros(n, dtype=np.uint64)
    leaf_vector = np.zeros(0)
    if m.classes is None:
        leaf_value[is_leaf] = t.value[is_leaf]
    else:
        width = len(m.classes)
        if t.shares is not None:
            vectors = t.shares[is_leaf]
        else:
            vectors = np.zeros((int(is_leaf.sum()), width))
            vectors[np.arange(len(vectors)), t.leaf_class[is_leaf]] = 1.0
        leaf_vector = vectors.reshape(-1)
        ends = np.cumsum(is_leaf) * width
        leaf_end = ends.astype(np.uint64)
        leaf_begin = (ends - np.where(is_leaf, width, 0)).astype(np.uint64)
    member = np.flatnonzero(t.kind == _IN_LEVELS)
    counts = np.zeros(n, dtype=np.int64)
    category_list = np.zeros(0, dtype=np.uint32)
    if len(member):
        owner, code = _members(t.level_mask[member])
        counts[member] = np.bincount(owner, minlength=len(member))
        category_list = code.astype(np.uint32)
    category_end = np.cumsum(counts).astype(np.uint64)
    fields = {
        "num_nodes": np.array([n], dtype=np.int32),
        "has_categorical_split": np.array([int(len(member) > 0)], dtype=np.uint8),
        "node_type": np.where(is_leaf, 0, np.where(numerical, 1, 2)).astype(np.int8),
        "cleft": np.where(branch, t.true_child, -1).astype(np.int32),
        "cright": np.where(branch, t.false_child, -1).astype(np.int32),
        "split_index": np.where(branch, t.column, -1).astype(np.int32),
        "default_left": t.missing_true.astype(np.uint8),
        "leaf_value": leaf_value,
        "threshold": threshold,
        "cmp": np.where(numerical, 4, 0).astype(np.int8),  # 4: ">"
        "category_list_right_child": np.zeros(n, dtype=np.uint8),
        "leaf_vector": leaf_vector,
        "leaf_vector_begin": leaf_begin,
        "leaf_vector_end": leaf_end,
        "category_list": category_list,
        "category_list_begin": category_end - counts.astype(np.uint64),
        "category_list_end": category_end,
    }
    for name, value in fields.items():
        accessor.set_field(name, np.ascontiguousarray(value))
