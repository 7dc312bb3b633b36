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
