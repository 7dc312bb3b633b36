#!/usr/bin/env bash
# What the benchmarks need beyond the test setup: scikit-learn and matplotlib
# in .venv, quantile-forest, forestci and shap in .venv-gil, and R with ranger (and modeldata, the
# credit data of bench/fidelity.py) from Debian. Safe
# to run again.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }
if ! "$ROOT/.venv/bin/python" -c "import sklearn, matplotlib" 2>/dev/null; then
  "$ROOT/.venv/bin/python" -m pip install -q --only-binary=:all: scikit-learn matplotlib 2>&1 |
    { grep -v '^WARNING: Location' || true; }
fi
# quantile-forest, for bench/quantiles.py, where it installs (wheels exist for
# the regular interpreter); the report says so when it is missing.
if ! "$ROOT/.venv-gil/bin/python" -c "import quantile_forest" 2>/dev/null; then
  "$ROOT/.venv-gil/bin/python" -m pip install -q --only-binary=:all: quantile-forest 2>&1 |
    { grep -v '^WARNING: Location' || true; } || true
fi
# forestci, for bench/uncertainty.py, in the same environment.
if ! "$ROOT/.venv-gil/bin/python" -c "import forestci" 2>/dev/null; then
  "$ROOT/.venv-gil/bin/python" -m pip install -q forestci 2>&1 |
    { grep -v '^WARNING: Location' || true; } || true
fi
# shap, for bench/explanations.py, in the same environment.
if ! "$ROOT/.venv-gil/bin/python" -c "import shap" 2>/dev/null; then
  "$ROOT/.venv-gil/bin/python" -m pip install -q --only-binary=:all: shap 2>&1 |
    { grep -v '^WARNING: Location' || true; } || true
fi
if ! command -v Rscript >/dev/null || ! Rscript -e 'library(ranger); library(modeldata); library(mlbench); library(kernlab); library(ggplot2)' >/dev/null 2>&1; then
  as_root apt-get update -qq
  # Only errors are shown: debconf's note that it delays configuration (no
  # apt-utils here) asks nothing of the user.
  DEBIAN_FRONTEND=noninteractive as_root apt-get install -y -qq --no-install-recommends \
    r-base-core r-cran-ranger r-cran-modeldata r-cran-mlbench r-cran-kernlab r-cran-ggplot2 2>&1 >/dev/null |
    { grep -v '^debconf: delaying package configuration' || true; } >&2
fi
