# Thin wrapper over CMake. `make run` serves the system from a home inside the
# checkout; `make test` builds with sanitizers and runs every test. On a
# machine without make, ./kel installs it first and then runs these targets.
JOBS ?= $(shell nproc)
BUILD_DIR ?= build
TEST_BUILD_DIR ?= build-test

.PHONY: all deps build build-test run test clean

all: build

deps:
	@./scripts/install-deps

build: deps
	@cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS)

build-test: deps
	@cmake -S . -B $(TEST_BUILD_DIR) -DCMAKE_BUILD_TYPE=Debug -DVESK_SANITIZE=ON >/dev/null
	@cmake --build $(TEST_BUILD_DIR) -j $(JOBS)

run: build
	@./scripts/run-system $(BUILD_DIR)

# The optimised build is made too: some warnings show only at -O2.
test: build build-test
	@cd $(TEST_BUILD_DIR) && ctest -j $(JOBS) --output-on-failure --timeout 300

clean:
	rm -rf $(BUILD_DIR) $(TEST_BUILD_DIR)

# Runs every fuzz target with libFuzzer for FUZZ_SECONDS seconds (default 60);
# CI does not run it.
.PHONY: fuzz
fuzz:
	@./scripts/fuzz
