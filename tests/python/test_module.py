import ast
import inspect
import pathlib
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


def stub_class():
    """The class `RandomForest` as `_native.pyi` declares it."""
    stub = pathlib.Path(__file__).parents[2] / "python" / "trov" / "_native.pyi"
    tree = ast.parse(stub.read_text())
    return next(n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == "RandomForest")


def test_the_stub_declares_every_method_and_property():
    """The public methods and properties are those `_native.pyi` declares,
    static where it says so (loading and merging), properties where it
    says so; the rest are bound to a model."""
    declared = {}
    for node in stub_class().body:
        if isinstance(node, ast.FunctionDef) and not node.name.startswith("_"):
            decorators = {d.id for d in node.decorator_list if isinstance(d, ast.Name)}
            declared[node.name] = ("staticmethod" if "staticmethod" in decorators else
                                   "getset_descriptor" if "property" in decorators else
                                   "method_descriptor")
    found = {n: type(v).__name__ for n, v in vars(native.RandomForest).items()
             if not n.startswith("_")}
    assert found == declared
    assert {"from_bytes", "from_part_bytes", "merge"} <= {
        n for n, kind in declared.items() if kind == "staticmethod"}


def test_the_stub_declares_the_signature_the_module_binds():
    """`_native.pyi` declares `RandomForest(...)` as the module's table of
    training arguments binds it: the same names in the same order, the same
    keyword-only ones and the same defaults."""
    new = next(n for n in stub_class().body if isinstance(n, ast.FunctionDef) and n.name == "__new__")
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
