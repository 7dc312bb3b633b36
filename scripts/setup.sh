#!/usr/bin/env bash
# Prepare this machine for building and testing trov. Safe to run again: every
# step checks whether its result is already there and skips itself if so.
#
#   1. a free-threaded CPython (3.14t preferred, else 3.13t):
#        $PYTHON if set, else python3.14t / python3.13t on PATH, else one built
#        from a Debian source package into $TROV_CACHE (default ~/.cache/trov)
#   2. .venv on that interpreter, .venv-gil on the regular python3 (>= 3.11),
#      both with pyarrow, numpy, pytest, the build tools and trov installed
#   3. GoogleTest (libgtest-dev), the compilers the test targets use and
#      ccache, which keeps their work between builds
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
CACHE="${TROV_CACHE:-$HOME/.cache/trov}"
JOBS="$(nproc 2>/dev/null || echo 2)"
export DEBIAN_FRONTEND=noninteractive

log() { printf '[setup] %s\n' "$*" >&2; }

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# apt-get install with only its errors shown: debconf's note that it
# delays configuration (no apt-utils here) asks nothing of the user.
quiet_apt_install() {
  as_root apt-get install -y -qq --no-install-recommends "$@" 2>&1 >/dev/null |
    { grep -v '^debconf: delaying package configuration' || true; } >&2
}

APT_UPDATED=0
apt_install() {
  local missing=()
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
  done
  [ "${#missing[@]}" -eq 0 ] && return 0
  if [ "$APT_UPDATED" -eq 0 ]; then
    as_root apt-get update -qq
    APT_UPDATED=1
  fi
  log "installing ${missing[*]}"
  quiet_apt_install "${missing[@]}"
}

is_free_threaded() {
  "$1" -c 'import sys, sysconfig
ok = (sys.version_info >= (3, 13) and sysconfig.get_config_var("Py_GIL_DISABLED") == 1
      and sys.prefix == sys.base_prefix)  # an interpreter, not a virtual environment
sys.exit(0 if ok else 1)' 2>/dev/null
}

# Source packages are only fetched, never installed: the entries are deb-src.
add_deb_src() {
  local list=/etc/apt/sources.list.d/trov-deb-src.sources
  [ -f "$list" ] && return 0
  log "adding deb-src entries for trixie, forky and sid"
  as_root tee "$list" >/dev/null <<'SRC'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: trixie forky sid
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
  as_root apt-get update -qq
  APT_UPDATED=1
}

build_free_threaded() {
  local minor prefix work versions version tarball
  for minor in 3.14 3.13; do
    prefix="$CACHE/python${minor}t"
    if [ -x "$prefix/bin/python${minor}t" ] && is_free_threaded "$prefix/bin/python${minor}t"; then
      echo "$prefix/bin/python${minor}t"
      return 0
    fi
  done
  add_deb_src
  apt_install build-essential pkg-config libssl-dev zlib1g-dev libffi-dev \
    libbz2-dev liblzma-dev libsqlite3-dev libreadline-dev uuid-dev xz-utils
  mkdir -p "$CACHE"
  # Versions whose sources the mirrors no longer serve, said in one line.
  local missing_sources=()
  for minor in 3.14 3.13; do
    versions="$(apt-cache showsrc "python${minor}" 2>/dev/null | awk '/^Version:/ {print $2}' | sort -Vr -u || true)"
    for version in $versions; do
      work="$CACHE/src-python${minor}-${version}"
      rm -rf "$work"
      mkdir -p "$work"
      if ! (cd "$work" && apt-get source --download-only -qq "python${minor}=${version}" >/dev/null 2>&1); then
        missing_sources+=("python${minor}=${version}")
        rm -rf "$work"
        continue
      fi
      tarball="$(ls "$work"/*.orig.tar.* 2>/dev/null | head -n1)"
      if [ -z "$tarball" ]; then
        rm -rf "$work"
        continue
      fi
      prefix="$CACHE/python${minor}t"
      if [ "${#missing_sources[@]}" -gt 0 ]; then
        log "sources not available for ${missing_sources[*]}"
        missing_sources=()
      fi
      log "building python${minor}t ${version} with --disable-gil into $prefix"
      tar -xf "$tarball" -C "$work"
      local srcdir
      srcdir="$(find "$work" -mindepth 1 -maxdepth 1 -type d | head -n1)"
      (
        cd "$srcdir"
        ./configure --prefix="$prefix" --disable-gil --with-ensurepip=install >"$work/configure.log" 2>&1
        make -j"$JOBS" >"$work/make.log" 2>&1
        make install >"$work/install.log" 2>&1
      ) || { log "build of python${minor} ${version} failed, see $work"; continue; }
      if is_free_threaded "$prefix/bin/python${minor}t"; then
        rm -rf "$work"
        echo "$prefix/bin/python${minor}t"
        return 0
      fi
    done
  done
  [ "${#missing_sources[@]}" -eq 0 ] || log "sources not available for ${missing_sources[*]}"
  log "no free-threaded CPython could be built"
  return 1
}

choose_free_threaded() {
  if [ -n "${PYTHON:-}" ]; then
    if is_free_threaded "$PYTHON"; then
      echo "$PYTHON"
      return 0
    fi
    log "\$PYTHON=$PYTHON is not a free-threaded CPython >= 3.13"
    return 1
  fi
  local cand
  for cand in python3.14t python3.13t; do
    if command -v "$cand" >/dev/null && is_free_threaded "$(command -v "$cand")"; then
      command -v "$cand"
      return 0
    fi
  done
  build_free_threaded
}

choose_regular() {
  local cand
  for cand in python3 python3.14 python3.13 python3.12 python3.11; do
    if command -v "$cand" >/dev/null && "$cand" -c 'import sys, sysconfig
sys.exit(0 if sys.version_info >= (3, 11) and not sysconfig.get_config_var("Py_GIL_DISABLED")
         and sys.prefix == sys.base_prefix else 1)' 2>/dev/null; then
      # The real file, so that every PATH (with or without a venv on it)
      # names the same interpreter and the venv is not rebuilt.
      "$cand" -c 'import os, sys; print(os.path.realpath(sys.executable))'
      return 0
    fi
  done
  log "no regular CPython >= 3.11 found"
  return 1
}

pip_q() {
  local venv="$1"
  shift
  local out rc=0
  out="$("$venv/bin/python" -m pip -q "$@" 2>&1)" || rc=$?
  printf '%s\n' "$out" | grep -v -e "^WARNING: Location" -e '^$' >&2 || true
  return "$rc"
}

# pip_optional VENV NAME [--allow-source]: installs a package that some
# interpreters have no wheel for (binary wheels only, unless told that a
# dependency may build from source); when pip cannot, one calm line says so
# and its resolver report is not shown.
pip_optional() {
  local venv="$1" name="$2" binary="--only-binary=:all:"
  [ "${3:-}" = "--allow-source" ] && binary=""
  if ! "$venv/bin/python" -m pip -q install $binary "$name" >/dev/null 2>&1; then
    log "$name has no wheel for $("$venv/bin/python" -c 'import sys; print(sys.version.split()[0])'); skipped"
  fi
}

# venv NAME INTERPRETER: create it (or recreate it if it points elsewhere) and
# install the packages. A stamp records what was installed.
make_venv() {
  local venv="$ROOT/$1" interp="$2" stamp want
  want="$("$interp" -c 'import os, sys; print(os.path.realpath(sys.executable), sys.version)')|v6"
  stamp="$venv/.trov-setup"
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ] && [ -x "$venv/bin/python" ]; then
    return 0
  fi
  log "creating $1 on $interp"
  rm -rf "$venv"
  "$interp" -m venv "$venv"
  pip_q "$venv" install --upgrade pip
  # Binary wheels only: pip then picks the newest release that has a wheel for
  # this interpreter (free-threaded ones included) instead of compiling one.
  pip_q "$venv" install --only-binary=:all: pyarrow numpy
  pip_q "$venv" install pytest scikit-build-core cmake ninja
  pip_optional "$venv" pandas
  pip_optional "$venv" polars
  pip_optional "$venv" scikit-learn
  pip_optional "$venv" duckdb
  # A floor, so that the resolver never settles for an ancient release; PyYAML
  # has no wheel for every interpreter and builds from source in seconds.
  pip_optional "$venv" "dask[distributed,dataframe]>=2024.1" --allow-source
  echo "$want" >"$stamp"
}

main() {
  apt_install g++ make libgtest-dev clang libclang-rt-14-dev clang-format ccache
  local ft regular
  ft="$(choose_free_threaded)"
  log "free-threaded interpreter: $ft ($("$ft" -c 'import sys; print(sys.version.split()[0])'))"
  regular="$(choose_regular)"
  log "regular interpreter: $regular ($("$regular" -c 'import sys; print(sys.version.split()[0])'))"
  make_venv .venv "$ft"
  make_venv .venv-gil "$regular"
  # The Python tests run on both cores.
  local venv
  for venv in .venv .venv-gil; do
    "$ROOT/$venv/bin/python" -c "import xdist" 2>/dev/null || pip_q "$ROOT/$venv" install pytest-xdist
  done
  # The exporters' packages and the runtimes their tests check against
  # (optional: their tests skip where one has no wheel).
  for venv in .venv .venv-gil; do
    "$ROOT/$venv/bin/python" -c "import onnx, onnxruntime, treelite, tl2cgen" 2>/dev/null || {
      pip_optional "$ROOT/$venv" onnx
      pip_optional "$ROOT/$venv" onnxruntime
      pip_optional "$ROOT/$venv" treelite
      pip_optional "$ROOT/$venv" tl2cgen
    }
  done
  # The linter of `make test`, pinned so that its rules do not move under us.
  [ -x "$ROOT/.venv-gil/bin/ruff" ] || pip_q "$ROOT/.venv-gil" install "ruff==0.17.7"
  # The shap package, which a test hands trov's trees to (it installs on the
  # regular interpreter only).
  "$ROOT/.venv-gil/bin/python" -c "import shap" 2>/dev/null || pip_optional "$ROOT/.venv-gil" shap
}

main "$@"
