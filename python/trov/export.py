"""Exact export of a trained forest to ONNX and treelite.

`to_onnx(model)` gives an ``onnx.ModelProto`` (extra ``trov[onnx]``) and
`to_treelite(model)` a ``treelite.Model`` (extra ``trov[treelite]``). Both
read the forest through `RandomForest.tree`, so any forest whose trees were
kept exports, a loaded one as well as a fresh one; `model` may also be a
fitted `ForestClassifier` or `ForestRegressor`.

Both take one float64 row per prediction, the model's training columns in
order: numbers as they are, booleans as 0 and 1, categorical columns as
their codes (the index of the category in the model's category list, kept in
the exported model's metadata), and a missing value, or a category the model
never saw, as NaN. Thresholds and leaf values stay float64, level subsets
stay sets and learned missing directions stay where they were learned, so the
exported model predicts trov's numbers:

- regression: the mean of the trees' values;
- classification: the probabilities trov gives (`predict_shares` of a forest
  that keeps its leaves' class shares, as the estimators' ``predict_proba``;
  otherwise the trees' vote shares, `predict_votes` over the tree count) and
  the class of the highest probability, the first in class order on a tie
  (the estimators' ``predict``; `RandomForest.predict` breaks a tie of votes
  by a seeded draw, which neither format can express).

Two limits of reading every value as a float64: integer columns are exact up
to 2^53 in magnitude, and a threshold between -0.0 and 0.0 (a column that
held both) cannot be told apart from one at 0.0.
"""

from __future__ import annotations

import json
from dataclasses import dataclass
from typing import Any

import numpy as np

__all__ = ["to_onnx", "to_treelite", "to_matrix"]

# The node kinds of a tree's "test" column, as small codes.
_LEAF, _GREATER, _IN_LEVELS, _NEVER = 0, 1, 2, 3
# A test of one category code ("threshold"), which only the ONNX export's
# equality chains hold.
_EQUALS = 4
_TEST_CODES = {"leaf": _LEAF, "greater": _GREATER, "in_levels": _IN_LEVELS, "never": _NEVER}


@dataclass
class _Trees:
    """Every kept tree's nodes, tree after tree, each tree in pre-order.

    Child numbers are positions in these arrays (not a tree's own node
    numbers); a leaf's children are 0."""

    roots: np.ndarray  # int64, the position of every tree's root
    kind: np.ndarray  # uint8, one of _LEAF, _GREATER, _IN_LEVELS, _NEVER
    column: np.ndarray  # int64
    threshold: np.ndarray  # float64
    level_mask: np.ndarray  # uint64
    true_child: np.ndarray  # int64
    false_child: np.ndarray  # int64
    missing_true: np.ndarray  # bool: the branch sends missing values to its true child
    value: np.ndarray | None  # float64, a regression leaf's value
    leaf_class: np.ndarray | None  # int64, a voting leaf's class
    shares: np.ndarray | None  # float64 (nodes, classes), a leaf's class shares


@dataclass
class _Model:
    """What both exports need of a model: its trees and how it reads rows."""

    trees: _Trees
    columns: list[str]
    levels: list[list[str] | None]
    classes: list[Any] | None  # None for regression
    learns_missing: bool

    @property
    def n_trees(self) -> int:
        return len(self.trees.roots)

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
        first = forest.tree(0)
    except ValueError as e:
        raise ValueError(
            "this forest did not keep its trees (save_forest=False): it cannot be exported"
        ) from e
    batches = [first] + [forest.tree(i) for i in range(1, forest.n_trees)]
    classes = forest.classes
    if classes is not None and labels is not None:
        classes = list(labels)
    sizes = np.array([b.num_rows for b in batches], dtype=np.int64)
    starts = np.concatenate([[0], np.cumsum(sizes)[:-1]]).astype(np.int64)

    def column(name, dtype):
        return np.concatenate(
            [b.column(name).to_numpy(zero_copy_only=False) for b in batches]
        ).astype(dtype, copy=False)

    import pyarrow as pa
    import pyarrow.compute as pc

    tests = pa.chunked_array([b.column("test") for b in batches])
    kind = np.zeros(len(tests), dtype=np.uint8)
    for name, code in _TEST_CODES.items():
        kind[pc.equal(tests, name).to_numpy(zero_copy_only=False)] = code
    offset = np.repeat(starts, sizes)
    is_branch = kind != _LEAF
    true_child = np.where(is_branch, column("true_child", np.int64) + offset, 0)
    false_child = np.where(is_branch, column("false_child", np.int64) + offset, 0)
    names = batches[0].schema.names
    if "missing_child" in names:
        missing_true = is_branch & (column("missing_child", np.int64) + offset == true_child)
    else:
        missing_true = np.zeros(len(kind), dtype=bool)
    shares = None
    if "shares" in names:
        width = batches[0].schema.field("shares").type.list_size
        shares = np.concatenate(
            [b.column("shares").flatten().to_numpy(zero_copy_only=False) for b in batches]
        ).reshape(-1, width)
    trees = _Trees(
        roots=starts,
        kind=kind,
        column=column("column", np.int64),
        threshold=column("threshold", np.float64),
        level_mask=column("level_mask", np.uint64),
        true_child=true_child,
        false_child=false_child,
        missing_true=missing_true,
        value=column("value", np.float64) if "value" in names else None,
        leaf_class=column("class", np.int64) if "class" in names else None,
        shares=shares,
    )
    return _Model(
        trees=trees,
        columns=[name for name, _ in forest._feature_kinds],
        levels=list(forest._feature_levels),
        classes=classes,
        learns_missing=forest.learns_missing,
    )


def to_matrix(model, x) -> np.ndarray:
    """The float64 rows an exported model takes, from the rows `x` trov's
    `model` takes: for a `RandomForest` an Arrow table (or anything with
    ``__arrow_c_stream__``) of its training columns, for a fitted estimator
    whatever its ``predict`` takes. Categorical columns become their codes in
    the model's category lists (a category the model never saw becomes NaN,
    as the estimators read it), booleans 0 and 1, missing values NaN."""
    import pyarrow as pa

    from trov import _inputs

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


@dataclass
class _OnnxBranches:
    """The branch arrays of a TreeEnsemble node (leaves numbered apart)."""

    feature: np.ndarray
    split: np.ndarray
    modes: np.ndarray
    true_id: np.ndarray
    true_leaf: np.ndarray
    false_id: np.ndarray
    false_leaf: np.ndarray
    missing: np.ndarray
    roots: np.ndarray
    membership: np.ndarray | None
    unreached: int  # leaves after the forest's own, which no row reaches


_GT, _EQ, _MEMBER, _LEQ = 3, 4, 6, 0


def _onnx_branches(t: _Trees) -> _OnnxBranches:
    is_leaf = t.kind == _LEAF
    branches = np.flatnonzero(~is_leaf)
    leaves = np.flatnonzero(is_leaf)
    rank = np.zeros(len(t.kind), dtype=np.int64)
    rank[branches] = np.arange(len(branches))
    rank[leaves] = np.arange(len(leaves))
    kind = t.kind[branches]
    split = t.threshold[branches].copy()
    split[kind == _NEVER] = np.inf  # nothing is greater: always the false child
    modes = np.full(len(branches), _GT, dtype=np.uint8)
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
    # An empty level subset sends every present value to its false side (and
    # missing values where they were learned): a test nothing passes.
    empty = (kind == _IN_LEVELS) & (t.level_mask[branches] == 0)
    split[empty] = np.inf
    membership = None
    member = np.flatnonzero((kind == _IN_LEVELS) & ~empty)
    if len(member):
        owner, code = _members(t.level_mask[branches[member]])
        modes[member] = _MEMBER
        split[member] = 0.0
        # Each set's codes, then NaN to end it, in branch order.
        counts = np.bincount(owner, minlength=len(member))
        ends = np.cumsum(counts + 1) - 1
        membership = np.full(int(ends[-1]) + 1, np.nan)
        keep = np.ones(len(membership), dtype=bool)
        keep[ends] = False
        membership[keep] = code.astype(np.float64)

    def append(**new):
        for name, values in new.items():
            cols[name] = np.concatenate([cols[name], values.astype(cols[name].dtype)])

    # onnxruntime (1.32 at least) misroutes rows where a category test's
    # false child tests a category of the same column: it joins the two
    # tests. A pass-through branch between them (the column is at most +inf,
    # missing values pass too) keeps them apart; its false side is a leaf
    # no row reaches.
    categorical = (modes == _EQ) | (modes == _MEMBER)
    nxt = np.where(cols["false_leaf"] == 0, cols["false_id"], 0)
    joined = np.flatnonzero(
        categorical
        & (cols["false_leaf"] == 0)
        & categorical[nxt]
        & (cols["feature"][nxt] == cols["feature"])
    )
    n = len(joined)
    if n:
        through = len(cols["feature"]) + np.arange(n)
        unreached = len(leaves) + np.arange(n)
        append(
            feature=cols["feature"][joined],
            split=np.full(n, np.inf),
            modes=np.full(n, _LEQ),
            true_id=cols["false_id"][joined],
            true_leaf=np.zeros(n),
            false_id=unreached,
            false_leaf=np.ones(n),
            missing=np.ones(n),
        )
        cols["false_id"][joined] = through
    # A tree that is one leaf has no branch to reach it: the operator marks
    # such a tree by a branch whose two children are the same leaf.
    lone = is_leaf[t.roots]
    roots = rank[t.roots]
    if lone.any():
        k = int(lone.sum())
        stand_in = len(cols["feature"]) + np.arange(k)
        leaf = rank[t.roots[lone]]
        append(
            feature=np.zeros(k),
            split=np.zeros(k),
            modes=np.full(k, _LEQ),
            true_id=leaf,
            true_leaf=np.ones(k),
            false_id=leaf,
            false_leaf=np.ones(k),
            missing=np.zeros(k),
        )
        roots[lone] = stand_in
    return _OnnxBranches(**cols, roots=roots, membership=membership, unreached=n)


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
    a chain of equality tests, one per category, which routes every row the
    same way.
    """
    try:
        from onnx import TensorProto, helper, numpy_helper
    except ImportError as e:
        raise ImportError("to_onnx needs onnx: pip install 'trov[onnx]'") from e
    m = _read(model)
    if not set_membership:
        m.trees = _equality_chains(m.trees)
    t = m.trees
    n_trees = m.n_trees
    b = _onnx_branches(t)
    is_leaf = t.kind == _LEAF
    leaves = np.flatnonzero(is_leaf)
    if m.classes is None:
        targets = np.zeros(len(leaves), dtype=np.int64)
        weights = t.value[leaves]
        aggregate, n_targets, raw = 0, 1, "variable"  # AVERAGE
    elif t.shares is None:
        targets = t.leaf_class[leaves]
        weights = np.ones(len(leaves))
        aggregate, n_targets, raw = 1, len(m.classes), "votes"  # SUM
    else:
        # Each tree names its leaf (a position in the share table) as its
        # own target; the shares are gathered from the table and averaged.
        targets = np.searchsorted(t.roots, leaves, side="right") - 1
        weights = np.arange(len(leaves), dtype=np.float64)
        aggregate, n_targets, raw = 1, n_trees, "leaves"
    # Leaves no row reaches (the false sides of pass-through branches).
    targets = np.concatenate([targets, np.zeros(b.unreached, dtype=np.int64)])
    weights = np.concatenate([weights, np.zeros(b.unreached)])
    feature, split, modes = b.feature, b.split, b.modes
    true_id, true_leaf, false_id, false_leaf = b.true_id, b.true_leaf, b.false_id, b.false_leaf
    missing, roots, membership = b.missing, b.roots, b.membership
    nodes_out = []
    initializers = []
    attributes = dict(
        nodes_featureids=feature.tolist(),
        nodes_splits=numpy_helper.from_array(split.astype(np.float64), "nodes_splits"),
        nodes_modes=numpy_helper.from_array(modes, "nodes_modes"),
        nodes_truenodeids=true_id.tolist(),
        nodes_trueleafs=true_leaf.tolist(),
        nodes_falsenodeids=false_id.tolist(),
        nodes_falseleafs=false_leaf.tolist(),
        leaf_targetids=targets.tolist(),
        leaf_weights=numpy_helper.from_array(weights.astype(np.float64), "leaf_weights"),
        tree_roots=roots.tolist(),
        aggregate_function=aggregate,
        post_transform=0,
        n_targets=n_targets,
    )
    if missing.any():
        attributes["nodes_missing_value_tracks_true"] = missing.tolist()
    if membership is not None:
        attributes["membership_values"] = numpy_helper.from_array(membership, "membership_values")
    nodes_out.append(
        helper.make_node("TreeEnsemble", ["input"], [raw], domain="ai.onnx.ml", **attributes)
    )
    n_columns = len(m.columns)
    outputs = []
    if m.classes is None:
        outputs.append(helper.make_tensor_value_info("variable", TensorProto.DOUBLE, [None, 1]))
    else:
        n_classes = len(m.classes)
        initializers.append(numpy_helper.from_array(np.array(float(n_trees)), "tree_count"))
        if raw == "votes":
            nodes_out.append(helper.make_node("Div", ["votes", "tree_count"], ["probabilities"]))
        else:
            initializers.append(numpy_helper.from_array(t.shares[leaves], "leaf_shares"))
            nodes_out += [
                helper.make_node("Cast", ["leaves"], ["leaf_index"], to=TensorProto.INT64),
                helper.make_node("Gather", ["leaf_shares", "leaf_index"], ["tree_shares"], axis=0),
                helper.make_node(
                    "ReduceSum", ["tree_shares", "tree_axis"], ["share_sums"], keepdims=0
                ),
                helper.make_node("Div", ["share_sums", "tree_count"], ["probabilities"]),
            ]
            initializers.append(numpy_helper.from_array(np.array([1], dtype=np.int64), "tree_axis"))
        labels = np.array(m.classes)
        if labels.dtype.kind in "iub":
            labels, label_type = labels.astype(np.int64), TensorProto.INT64
        else:
            labels, label_type = (
                np.array([str(c) for c in m.classes], dtype=object),
                (TensorProto.STRING),
            )
        initializers.append(numpy_helper.from_array(labels, "classes"))
        nodes_out += [
            helper.make_node("ArgMax", ["probabilities"], ["class_index"], axis=1, keepdims=0),
            helper.make_node("Gather", ["classes", "class_index"], ["label"], axis=0),
        ]
        outputs += [
            helper.make_tensor_value_info("label", label_type, [None]),
            helper.make_tensor_value_info("probabilities", TensorProto.DOUBLE, [None, n_classes]),
        ]
    graph = helper.make_graph(
        nodes_out,
        name,
        [helper.make_tensor_value_info("input", TensorProto.DOUBLE, [None, n_columns])],
        outputs,
        initializer=initializers,
    )
    proto = helper.make_model(
        graph,
        opset_imports=[helper.make_opsetid("", 18), helper.make_opsetid("ai.onnx.ml", 5)],
        producer_name="trov",
    )
    proto.ir_version = 10
    helper.set_model_props(proto, m.metadata())
    return proto


def _equality_chains(t: _Trees) -> _Trees:
    """The trees with every level subset turned into a chain of equality
    tests, one per category of the subset: a test's true side is a copy of
    the subset's true subtree, its false side the next test, the last one's
    the subset's false subtree. Missing values take the subset's way at the
    first test. Nodes are laid out depth first, each tree's root first."""
    picks: list[int] = []  # the original node each new node copies
    kinds: list[int] = []
    codes: list[float] = []
    true_of: list[int] = []
    false_of: list[int] = []
    missing_of: list[bool] = []
    roots = []

    def new(original: int, kind: int, code: float = np.nan, missing: bool = False) -> int:
        picks.append(original)
        kinds.append(kind)
        codes.append(code)
        true_of.append(0)
        false_of.append(0)
        missing_of.append(missing)
        return len(picks) - 1

    for root in t.roots:
        roots.append(len(picks))
        # (original node, the new node whose child it becomes, which child)
        stack = [(int(root), -1, False)]
        while stack:
            old, parent, as_true = stack.pop()
            kind = int(t.kind[old])
            if kind == _IN_LEVELS:
                _, members = _members(t.level_mask[old : old + 1])
                if len(members) == 0:  # no present value passes
                    top = new(old, _NEVER, missing=bool(t.missing_true[old]))
                    stack.append((int(t.false_child[old]), top, False))
                    stack.append((int(t.true_child[old]), top, True))
                    if parent >= 0:
                        (true_of if as_true else false_of)[parent] = top
                    continue
                chain = [
                    new(old, _EQUALS, float(c), bool(t.missing_true[old]) and i == 0)
                    for i, c in enumerate(members)
                ]
                for a, b in zip(chain, chain[1:]):
                    false_of[a] = b
                top = chain[0]
                for link in chain:
                    stack.append((int(t.true_child[old]), link, True))
                stack.append((int(t.false_child[old]), chain[-1], False))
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

    return _Trees(
        roots=np.array(roots, dtype=np.int64),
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


# --------------------------------------------------------------------------
# treelite


def to_treelite(model):
    """The forest as a ``treelite.Model`` (float64 thresholds and leaf
    outputs), for treelite's predictor (``treelite.gtil.predict``) and its
    code generator.

    Rows as for `to_onnx`. A regression forest's output is the mean of its
    trees; a classification forest's the probabilities, one per class of its
    classes (``gtil.predict`` gives them in shape (rows, 1, classes)).
    Numerical tests send rows greater than the threshold to the left child,
    level subsets send their categories to the left child, and missing values
    go where trov sends them (the default child).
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
    t = m.trees
    n_trees = m.n_trees
    if m.classes is None:
        metadata = Metadata(
            num_feature=len(m.columns),
            task_type="kRegressor",
            average_tree_output=True,
            num_target=1,
            num_class=[1],
            leaf_vector_shape=(1, 1),
        )
        class_id, n_outputs = [0] * n_trees, 1
    else:
        n_outputs = len(m.classes)
        metadata = Metadata(
            num_feature=len(m.columns),
            task_type="kMultiClf",
            average_tree_output=True,
            num_target=1,
            num_class=[n_outputs],
            leaf_vector_shape=(1, n_outputs),
        )
        class_id = [-1] * n_trees
    builder = ModelBuilder(
        threshold_type="float64",
        leaf_output_type="float64",
        metadata=metadata,
        tree_annotation=TreeAnnotation(
            num_tree=n_trees, target_id=[0] * n_trees, class_id=class_id
        ),
        postprocessor=PostProcessorFunc(name="identity"),
        base_scores=[0.0] * n_outputs,
        attributes=m.metadata(),
    )
    # The builder lays out the model and one stand-in leaf per tree; each
    # tree's node arrays are then written whole through treelite's field
    # accessors (its model layout, version 4), as one builder call per node
    # costs microseconds.
    stand_in = [0.0] * n_outputs if m.classes is not None else 0.0
    for _ in range(n_trees):
        builder.start_tree()
        builder.start_node(0)
        builder.leaf(stand_in)
        builder.end_node()
        builder.end_tree()
    out = builder.commit()
    ends = np.append(t.roots[1:], len(t.kind))
    for i in range(n_trees):
        _fill_treelite_tree(out.get_tree_accessor(i), m, int(t.roots[i]), int(ends[i]))
    return out


def _fill_treelite_tree(accessor, m: _Model, begin: int, end: int) -> None:
    t = m.trees
    kind = t.kind[begin:end]
    n = end - begin
    is_leaf = kind == _LEAF
    branch = ~is_leaf
    node_type = np.where(is_leaf, 0, np.where(kind == _IN_LEVELS, 2, 1)).astype(np.int8)
    cleft = np.where(branch, t.true_child[begin:end] - begin, -1).astype(np.int32)
    cright = np.where(branch, t.false_child[begin:end] - begin, -1).astype(np.int32)
    split_index = np.where(branch, t.column[begin:end], -1).astype(np.int32)
    default_left = t.missing_true[begin:end].astype(np.uint8)
    threshold = np.where(kind == _GREATER, t.threshold[begin:end], 0.0)
    threshold[kind == _NEVER] = np.inf  # nothing is greater: always the false child
    cmp = np.where((kind == _GREATER) | (kind == _NEVER), 4, 0).astype(np.int8)  # ">"
    leaf_value = np.zeros(n)
    leaf_begin = np.zeros(n, dtype=np.uint64)
    leaf_end = np.zeros(n, dtype=np.uint64)
    if m.classes is None:
        leaf_value[is_leaf] = t.value[begin:end][is_leaf]
        leaf_vector = np.zeros(0)
    else:
        width = len(m.classes)
        if t.shares is not None:
            vectors = t.shares[begin:end][is_leaf]
        else:
            vectors = np.zeros((int(is_leaf.sum()), width))
            vectors[np.arange(len(vectors)), t.leaf_class[begin:end][is_leaf]] = 1.0
        leaf_vector = np.ascontiguousarray(vectors, dtype=np.float64).reshape(-1)
        ends = np.cumsum(is_leaf) * width
        leaf_end = ends.astype(np.uint64)
        leaf_begin = (ends - np.where(is_leaf, width, 0)).astype(np.uint64)
    member = np.flatnonzero(kind == _IN_LEVELS)
    counts = np.zeros(n, dtype=np.int64)
    category_list = np.zeros(0, dtype=np.uint32)
    if len(member):
        owner, code = _members(t.level_mask[begin:end][member])
        counts[member] = np.bincount(owner, minlength=len(member))
        category_list = code.astype(np.uint32)
    cat_end = np.cumsum(counts).astype(np.uint64)
    cat_begin = (cat_end - counts.astype(np.uint64)).astype(np.uint64)
    fields = {
        "num_nodes": np.array([n], dtype=np.int32),
        "has_categorical_split": np.array([int(len(member) > 0)], dtype=np.uint8),
        "node_type": node_type,
        "cleft": cleft,
        "cright": cright,
        "split_index": split_index,
        "default_left": default_left,
        "leaf_value": leaf_value,
        "threshold": threshold,
        "cmp": cmp,
        "category_list_right_child": np.zeros(n, dtype=np.uint8),
        "leaf_vector": leaf_vector,
        "leaf_vector_begin": leaf_begin,
        "leaf_vector_end": leaf_end,
        "category_list": category_list,
        "category_list_begin": cat_begin,
        "category_list_end": cat_end,
    }
    for name, value in fields.items():
        accessor.set_field(name, np.ascontiguousarray(value))
