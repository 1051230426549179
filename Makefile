# The two commands of the README: `make demo` and `make test`. Both run the setup first.
PYTHON ?= python3
BUILD_DIR ?= build
JOBS ?= $(shell nproc)

.PHONY: setup build test test-cpp test-python demo bench clean

setup:
	PYTHON=$(PYTHON) bash scripts/setup.sh

build: setup
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE=$$(command -v $(PYTHON))
	cmake --build $(BUILD_DIR) -j $(JOBS)

test-cpp: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

test-python: build
	QUORB_BUILD_DIR=$(CURDIR)/$(BUILD_DIR) PYTHONPATH=$(CURDIR)/$(BUILD_DIR)/python $(PYTHON) -m pytest -q tests

test: test-cpp test-python test-fuzz

# Sanitizer replay of the fuzz seed corpus with seeded mutants (own build dir, build-fuzz/).
.PHONY: test-fuzz
test-fuzz: setup
	bash scripts/fuzz-replay.sh

demo: build
	PYTHONPATH=$(CURDIR)/$(BUILD_DIR)/python $(PYTHON) examples/demo.py

bench: build
	PYTHONPATH=$(CURDIR)/$(BUILD_DIR)/python $(PYTHON) bench/run.py

clean:
	rm -rf $(BUILD_DIR)
