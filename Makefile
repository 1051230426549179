# The two commands of the README: `make demo` and `make test`. Both run the setup first, which
# makes the project's virtual environment (VENV) with PYTHON; the build and the tests use the
# cmake, ninja, Python and pytest of that environment, so none has to be activated.
PYTHON ?= python3
VENV ?= .venv
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
# Compiler warnings fail the build in CI.
WERROR ?= $(if $(filter true,$(CI)),ON,OFF)
# Compiler cache hits across clones of the repository.
export CCACHE_BASEDIR ?= $(CURDIR)

VENV_BIN := $(abspath $(VENV))/bin
VENV_PYTHON := $(VENV_BIN)/python
CMAKE := $(VENV_BIN)/cmake
CTEST := $(VENV_BIN)/ctest
# How the tests find the freshly built module.
MODULE_ENV := QUORB_BUILD_DIR=$(abspath $(BUILD_DIR)) PYTHONPATH=$(abspath $(BUILD_DIR))/python

.PHONY: setup build check-symbols check-layout test test-cpp test-python test-abi3 demo bench clean

setup:
	PYTHON=$(PYTHON) VENV=$(abspath $(VENV)) bash scripts/setup.sh

build: setup
	$(CMAKE) -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_MAKE_PROGRAM=$(VENV_BIN)/ninja \
	  -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE=$(VENV_PYTHON) -DQUORB_WERROR=$(WERROR)
	$(CMAKE) --build $(BUILD_DIR) -j $(JOBS)

# Every symbol the module and the test binaries need is exported by what they load, and no
# C library function is referred to with C++ linkage (a system header without extern "C").
check-symbols: build
	$(VENV_PYTHON) scripts/check_symbols.py $(BUILD_DIR)

# No file includes another component's internal/ header, and quorb_stacking's sub-folders
# include one another only in their order (pipeline, stack, replay and batch, context).
check-layout: setup
	$(VENV_PYTHON) scripts/check_layout.py

test-cpp: build
	$(CTEST) --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

test-python: build
	$(MODULE_ENV) $(VENV_PYTHON) -m pytest -q tests

test: check-symbols check-layout test-cpp test-python test-fuzz test-tsan

# Sanitizer replay of the fuzz seed corpus with seeded mutants (own build dir, build-fuzz/).
.PHONY: test-fuzz
test-fuzz: setup
	PATH="$(VENV_BIN):$$PATH" bash scripts/fuzz-replay.sh

# Stress run of the task toolkit under ThreadSanitizer (own build dir, build-tsan/).
.PHONY: test-tsan
test-tsan: setup
	bash scripts/tsan-tasks.sh

# The Python tests of this one abi3 build under the oldest and newest CPython on the machine.
test-abi3: build
	BUILD_DIR=$(abspath $(BUILD_DIR)) bash scripts/abi3_tests.sh

demo: build
	$(MODULE_ENV) $(VENV_PYTHON) examples/demo.py

bench: build
	$(MODULE_ENV) $(VENV_PYTHON) bench/run.py

clean:
	rm -rf $(BUILD_DIR)
