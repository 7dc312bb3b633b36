# make demo  - prepare the machine if needed, build, and run the demo
# make test  - every test: C++ (optimised and sanitizer builds), Python on
#              the free-threaded and the regular interpreter, the fuzzer
SHELL := /bin/bash
.SHELLFLAGS := -euo pipefail -c

VENV := $(CURDIR)/.venv
VENV_GIL := $(CURDIR)/.venv-gil
# cmake and ninja come from the free-threaded venv.
export PATH := $(VENV)/bin:$(PATH)
FUZZ_SECONDS ?= 60
ARROW_FUZZ_SECONDS ?= 30

.PHONY: all setup install cpp-test cpp-asan py-test fuzz test demo bench format

all: install

setup:
	bash scripts/setup.sh

install: setup
	$(VENV)/bin/python -m pip install --no-build-isolation -q . 2>&1 | { grep -v '^WARNING: Location' || true; }
	$(VENV_GIL)/bin/python -m pip install --no-build-isolation -q . 2>&1 | { grep -v '^WARNING: Location' || true; }

cpp-test: setup
	cmake -S . -B build/cpp-release -G Ninja -DTROV_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build build/cpp-release
	ctest --test-dir build/cpp-release --output-on-failure -j2

cpp-asan: setup
	cmake -S . -B build/cpp-asan -G Ninja -DTROV_BUILD_TESTS=ON -DTROV_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
	cmake --build build/cpp-asan
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --test-dir build/cpp-asan --output-on-failure -j2

py-test: install
	$(VENV)/bin/python -m pytest -q tests/python
	$(VENV_GIL)/bin/python -m pytest -q tests/python

fuzz: setup
	CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DTROV_FUZZ=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
	cmake --build build/fuzz --target fuzz_from_bytes fuzz_arrow_import
	mkdir -p build/fuzz/corpus build/fuzz/arrow-corpus
	build/fuzz/fuzz_from_bytes -max_total_time=$(FUZZ_SECONDS) -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
	  -print_final_stats=1 build/fuzz/corpus tests/fuzz/corpus 2>&1 | tail -n 15
	build/fuzz/fuzz_arrow_import -max_total_time=$(ARROW_FUZZ_SECONDS) -max_len=4096 -timeout=10 \
	  -rss_limit_mb=2048 -print_final_stats=1 build/fuzz/arrow-corpus 2>&1 | tail -n 15

test: cpp-test cpp-asan py-test fuzz

demo: install
	$(VENV)/bin/python -m pip install -q --only-binary=:all: scikit-learn 2>&1 | { grep -v '^WARNING: Location' || true; }
	$(VENV)/bin/python examples/demo.py

bench: install
	bash scripts/bench_deps.sh
	$(VENV)/bin/python bench/run.py $(BENCH_ARGS)

format:
	clang-format -i engine/*.hpp engine/forest/*.hpp model/*.hpp model/*.cpp model/*/*.hpp python/*.cpp tests/cpp/*.cpp tests/cpp/*.hpp tests/fuzz/*.cpp
