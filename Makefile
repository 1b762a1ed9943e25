# Set-up and build for a fresh machine; `make demo` and `make test` are the two entry points.
VENV := .venv
PY := $(VENV)/bin/python
BUILD_DIR := build/py
JOBS ?= $(shell nproc)

.PHONY: bootstrap build demo test test-cpp test-python test-sanitize bench clean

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

# The C++ and C tests and the pytest suite against a module built with AddressSanitizer and
# UBSan; Python itself is not instrumented, so the runtimes are preloaded.
SAN_DIR := build/sanitize
SAN_UBSAN := UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# The native programs are checked for leaks; the interpreter keeps memory to its exit.
SAN_NATIVE_ENV := ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 $(SAN_UBSAN)
SAN_ENV := ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 $(SAN_UBSAN)
test-sanitize: bootstrap
	@cmake -S . -B $(SAN_DIR) -G Ninja -DCMAKE_MAKE_PROGRAM=$(CURDIR)/$(VENV)/bin/ninja \
	    -DPython_EXECUTABLE=$(CURDIR)/$(PY) -DTERVALO_SANITIZE=ON -DTERVALO_BUILD_TESTS=ON >/dev/null
	cmake --build $(SAN_DIR) -j $(JOBS)
	$(SAN_NATIVE_ENV) ctest --test-dir $(SAN_DIR) --output-on-failure -j $(JOBS)
	@mkdir -p $(SAN_DIR)/pkg/tervalo
	@cp python/tervalo/__init__.py $(SAN_DIR)/pkg/tervalo/
	@cp $(SAN_DIR)/_nativecore*.so $(SAN_DIR)/pkg/tervalo/
	$(SAN_ENV) TERVALO_SANITIZED=1 PYTHONPATH=$(CURDIR)/$(SAN_DIR)/pkg \
	    LD_PRELOAD="$$(gcc -print-file-name=libasan.so) $$(gcc -print-file-name=libubsan.so)" \
	    $(PY) -m pytest -q -p no:cacheprovider tests/python

# The C++ benchmarks (tervalo_bench) are run and summarised by the bench/ scripts.
bench: build
	@for f in bench/bench_*.py; do echo "== $$f"; $(PY) $$f || exit 1; done

clean:
	rm -rf build
