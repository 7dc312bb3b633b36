# make demo  - prepare the machine if needed, build, and run the demo
# make test  - every test: formatting and lint, C++ (optimised and sanitizer
#              builds), Python on the free-threaded and the regular
#              interpreter, Python on a sanitizer build, the fuzzer
SHELL := /bin/bash
.SHELLFLAGS := -euo pipefail -c

VENV := $(CURDIR)/.venv
VENV_GIL := $(CURDIR)/.venv-gil
# cmake and ninja come from the free-threaded venv.
export PATH := $(VENV)/bin:$(PATH)
FUZZ_SECONDS ?= 60
ARROW_FUZZ_SECONDS ?= 60
# Both cores run the Python tests; the tests that time themselves, watch
# memory, start subprocesses or a cluster share one worker (group "serial").
PYTEST := -m pytest -q -p no:warnings -n 2 --dist loadgroup --durations=25

# ccache (installed by setup) behind every compiler: a file compiled the same
# way twice (the optimised library in the C++ tests and in both venvs'
# packages, or in another clone of the repository) is compiled once.
ifneq ($(shell command -v ccache 2>/dev/null),)
export CMAKE_CXX_COMPILER_LAUNCHER := ccache
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
export CCACHE_MAXSIZE ?= 5G
endif

.PHONY: all setup install cpp-test asan-build cpp-asan py-test py-asan fuzz lint test demo bench format

all: install

setup:
	bash scripts/setup.sh

# trov is reinstalled into a venv only when a source file is newer than the
# venv's stamp (a venv made anew by setup has no stamp).
SOURCES := $(shell find engine model python -type f) CMakeLists.txt pyproject.toml
LOGS := build/test-logs

install: setup
	@$(MAKE) --no-print-directory $(VENV)/.trov-installed $(VENV_GIL)/.trov-installed

%/.trov-installed: $(SOURCES)
	$*/bin/python -m pip install --no-build-isolation -q . 2>&1 | { grep -v '^WARNING: Location' || true; }
	touch $@

cpp-test: setup
	cmake -S . -B build/cpp-release -G Ninja -DTROV_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build build/cpp-release
	mkdir -p $(LOGS)
	ctest --test-dir build/cpp-release --output-on-failure -j2 2>&1 | tee $(LOGS)/cpp-test.log

# One build with AddressSanitizer and UndefinedBehaviorSanitizer serves the
# C++ tests and the Python tests: its extension module, for the regular
# interpreter, sits beside the package's Python files in $(ASAN)/site.
ASAN := $(CURDIR)/build/asan

asan-build: install
	cmake -S . -B $(ASAN) -G Ninja -DTROV_BUILD_TESTS=ON -DTROV_BUILD_PYTHON=ON -DTROV_SANITIZE=ON \
	  -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-g -O1" -DPython_EXECUTABLE=$(VENV_GIL)/bin/python \
	  >/dev/null
	cmake --build $(ASAN)
	rm -rf $(ASAN)/site && mkdir -p $(ASAN)/site
	cp -r python/trov $(ASAN)/site/ && cp $(ASAN)/_native*.so $(ASAN)/site/trov/

cpp-asan: asan-build
	mkdir -p $(LOGS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(ASAN) --output-on-failure -j2 2>&1 | tee $(LOGS)/cpp-asan.log

py-test: install
	mkdir -p $(LOGS)
	$(VENV)/bin/python $(PYTEST) tests/python 2>&1 | tee $(LOGS)/py-test-ft.log
	$(VENV_GIL)/bin/python $(PYTEST) tests/python 2>&1 | tee $(LOGS)/py-test-gil.log

# The Python tests on the sanitizer build, the regular interpreter with the
# sanitizers' runtimes preloaded. Leaks are not checked (the interpreter
# keeps memory to its end), nor is the test of a training loop's resident
# memory (the sanitizer holds freed memory back).
py-asan: asan-build
	mkdir -p $(LOGS)
	PYTHONPATH=$(ASAN)/site \
	  LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libubsan.so)" \
	  ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  $(VENV_GIL)/bin/python $(PYTEST) -p no:cacheprovider tests/python \
	  --deselect tests/python/test_concurrency.py::test_no_leak_in_a_training_loop 2>&1 \
	  | tee $(LOGS)/py-asan.log

# The two fuzzers side by side, one a core.
fuzz: setup
	CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DTROV_FUZZ=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
	cmake --build build/fuzz --target fuzz_from_bytes fuzz_arrow_import
	mkdir -p build/fuzz/corpus build/fuzz/arrow-corpus $(LOGS)
	build/fuzz/fuzz_from_bytes -max_total_time=$(FUZZ_SECONDS) -max_len=4096 -timeout=10 -rss_limit_mb=512 \
	  -print_final_stats=1 build/fuzz/corpus tests/fuzz/corpus > $(LOGS)/fuzz-bytes.log 2>&1 & bytes=$$!; \
	build/fuzz/fuzz_arrow_import -max_total_time=$(ARROW_FUZZ_SECONDS) -max_len=4096 -timeout=10 \
	  -rss_limit_mb=512 -print_final_stats=1 build/fuzz/arrow-corpus > $(LOGS)/fuzz-arrow.log 2>&1 & arrow=$$!; \
	status=0; wait $$bytes || { tail -n 40 $(LOGS)/fuzz-bytes.log; status=1; }; \
	wait $$arrow || { tail -n 40 $(LOGS)/fuzz-arrow.log; status=1; }; exit $$status
	cat $(LOGS)/fuzz-bytes.log $(LOGS)/fuzz-arrow.log > $(LOGS)/fuzz.log
	grep -h '^Done' $(LOGS)/fuzz.log

# Every stage runs even when one fails, timed; the summary ends with the total.
STAGES := lint cpp-test cpp-asan py-test py-asan fuzz
test:
	@rm -rf $(LOGS) && mkdir -p $(LOGS)
	@status=0; for stage in $(STAGES); do start=$$(date +%s); \
	  $(MAKE) --no-print-directory $$stage || status=1; \
	  echo "$$stage $$(( $$(date +%s) - start ))" >> $(LOGS)/stage-seconds; done; \
	  echo; python3 scripts/test_summary.py $(LOGS) && exit $$status || exit 1

demo: install
	$(VENV)/bin/python -m pip install -q --only-binary=:all: scikit-learn 2>&1 | { grep -v '^WARNING: Location' || true; }
	$(VENV)/bin/python examples/demo.py

bench: install
	bash scripts/bench_deps.sh
	$(VENV)/bin/python bench/run.py $(BENCH_ARGS)
	$(VENV)/bin/python bench/serving.py
	$(VENV)/bin/python bench/controls.py
	$(VENV)/bin/python bench/categorical.py
	$(VENV)/bin/python bench/quantiles.py
	$(VENV)/bin/python bench/explanations.py
	$(VENV)/bin/python bench/missing.py
	$(VENV_GIL)/bin/python bench/fidelity.py
	$(VENV)/bin/python bench/coverage.py
	$(VENV)/bin/python bench/uncertainty.py
	$(VENV_GIL)/bin/python bench/export.py
	$(VENV_GIL)/bin/python bench/extra_trees.py
	$(VENV_GIL)/bin/python bench/monotonic.py
	$(VENV_GIL)/bin/python bench/real_sets.py
	$(VENV_GIL)/bin/python bench/batch_sizes.py

CXX_FILES = $(wildcard engine/*.hpp engine/forest/*.hpp model/*.hpp model/*.cpp model/*/*.hpp \
  python/*.cpp python/*.hpp tests/cpp/*.cpp tests/cpp/*.hpp tests/fuzz/*.cpp)
PY_LINTED := python tests/python scripts bench examples

# C++ formatting, the Python linter, and the package's Python formatting.
lint: setup
	mkdir -p $(LOGS)
	{ clang-format --dry-run -Werror $(CXX_FILES) && $(VENV_GIL)/bin/ruff check $(PY_LINTED) && \
	  $(VENV_GIL)/bin/ruff format --check python/trov && echo "lint: clean"; } > $(LOGS)/lint.log 2>&1 \
	  || { tail -n 40 $(LOGS)/lint.log; exit 1; }

format:
	clang-format -i $(CXX_FILES)
	$(VENV_GIL)/bin/ruff check --fix $(PY_LINTED)
	$(VENV_GIL)/bin/ruff format python/trov
