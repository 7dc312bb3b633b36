import sys
import sysconfig

import pytest

import trov
import trov._native as native


def test_all_names_the_class():
    assert native.__all__ == ["RandomForest"]
    assert "RandomForest" in native.__doc__
    assert trov.RandomForest is native.RandomForest


@pytest.mark.skipif(not sysconfig.get_config_var("Py_GIL_DISABLED"), reason="regular interpreter")
def test_gil_stays_disabled_after_import():
    assert not sys._is_gil_enabled()


def test_panic_exception_is_not_an_exception():
    assert issubclass(trov.PanicException, BaseException)
    assert not issubclass(trov.PanicException, Exception)
    assert trov.PanicException.__bases__ == (BaseException,)


def test_class_is_final_and_slotless():
    with pytest.raises(TypeError):
        type("Sub", (native.RandomForest,), {})
    assert not hasattr(native.RandomForest, "__dict__") or "__dict__" not in dir(native.RandomForest)
    assert "__weakref__" not in dir(native.RandomForest)


def test_methods_and_properties():
    public = {n for n in vars(native.RandomForest) if not n.startswith("_")}
    assert public == {"importance", "predict", "oob", "predict_votes", "oob_votes", "to_bytes",
                      "from_bytes", "to_part_bytes", "from_part_bytes", "merge", "part_of",
                      "apply", "n_trees", "predict_trees",
                      "predict_quantiles", "oob_quantiles", "keeps_leaf_values",
                      "impurity_importance", "has_covers", "tree", "contributions",
                      "expected_value", "with_covers", "learns_missing"}
    # Loading and merging are static; the rest are bound to a model.
    for name in ("from_bytes", "from_part_bytes", "merge"):
        assert isinstance(vars(native.RandomForest)[name], staticmethod)
    assert type(vars(native.RandomForest)["part_of"]).__name__ == "getset_descriptor"
    assert type(vars(native.RandomForest)["n_trees"]).__name__ == "getset_descriptor"


def test_the_stub_declares_the_signature_the_module_binds():
    """`_native.pyi` declares `RandomForest(...)` as the module's table of
    training arguments binds it: the same names in the same order, the same
    keyword-only ones and the same defaults."""
    import ast
    import inspect
    import pathlib

    stub = pathlib.Path(__file__).parents[2] / "python" / "trov" / "_native.pyi"
    tree = ast.parse(stub.read_text())
    cls = next(n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == "RandomForest")
    new = next(n for n in cls.body if isinstance(n, ast.FunctionDef) and n.name == "__new__")
    positional = new.args.args[1:]  # after cls
    defaults = [None] * (len(positional) - len(new.args.defaults)) + new.args.defaults
    declared = [(a.arg, "positional", d) for a, d in zip(positional, defaults)]
    declared += [(a.arg, "keyword", d) for a, d in zip(new.args.kwonlyargs, new.args.kw_defaults)]

    bound = inspect.signature(native.RandomForest).parameters.values()
    kind = {inspect.Parameter.POSITIONAL_OR_KEYWORD: "positional",
            inspect.Parameter.KEYWORD_ONLY: "keyword"}
    assert [(p.name, kind[p.kind]) for p in bound] == [(n, k) for n, k, _ in declared]
    for p, (name, _, default) in zip(bound, declared):
        stub_default = inspect.Parameter.empty if default is None else ast.literal_eval(default)
        assert p.default == stub_default, name
