"""The README's examples run as written."""

import pathlib
import re

import pytest

from conftest import SERIAL

pytestmark = SERIAL

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"


def python_blocks():
    return re.findall(r"```python\n(.*?)```", README.read_text(), flags=re.S)


@pytest.mark.parametrize("code", python_blocks(), ids=lambda c: c.splitlines()[0][:40])
def test_readme_example_runs(code):
    if "sklearn" in code:
        pytest.importorskip("sklearn")
    if "pandas" in code:
        pytest.importorskip("pandas")
    for package in ("onnxruntime", "onnx", "treelite"):
        if f"import {package}" in code:
            pytest.importorskip(package)
    if "dask" in code:
        pytest.importorskip("distributed", reason="dask[distributed] is not installed")
    exec(compile(code, "README.md", "exec"), {"__name__": "__main__"})
