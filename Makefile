# Set-up and build for a fresh machine; `make demo` and `make test` are the two entry points.
VENV := .venv
PY := $(VENV)/bin/python
BUILD_DIR := build/py
JOBS ?= $(shell nproc)

.PHONY: bootstrap build demo test test-cpp test-python bench clean

bootstrap:
	@scripts/bootstrap.sh

# One CMake build serves the installed module and the native tests.
build: bootstrap
	@CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(PY) -m pip install -q --no-build-isolation \
	    -C build-dir=$(BUILD_DIR) -C cmake.define.TERVALO_BUILD_TESTS=ON \
	    -C cmake.define.TERVALO_BUILD_BENCH=ON .

demo: build
	@for f in examples/*.py; do echo "== $$f"; $(PY) $$f || exit 1; done

test-cpp: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

test-python: build
	$(PY) -m pytest -q tests/python

test: test-cpp test-python

bench: build
	@[ ! -x $(BUILD_DIR)/tervalo_bench ] || $(BUILD_DIR)/tervalo_bench
	@for f in bench/*.py; do echo "== $$f"; $(PY) $$f || exit 1; done

clean:
	rm -rf build
