# Thin wrapper over CMake. `make` builds, `make test` checks everything from scratch.
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
GENERATOR := -G Ninja

.PHONY: all build test test-plain test-asan bench demo deps clean

all: build

build:
	cmake -S . -B build $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
	cmake --build build -j $(JOBS)

deps:
	scripts/install-deps

# The suite twice: a warnings-as-errors GCC build, then a Clang build under AddressSanitizer
# and UndefinedBehaviorSanitizer. Each starts from an empty build folder.
test: deps test-plain test-asan

test-plain:
	rm -rf build-test
	cmake -S . -B build-test $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPCX_WERROR=ON
	cmake --build build-test -j $(JOBS)
	ctest --test-dir build-test --output-on-failure -j $(JOBS)

test-asan:
	rm -rf build-asan
	CC=clang CXX=clang++ cmake -S . -B build-asan $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug \
	  -DPCX_WERROR=ON -DPCX_SANITIZE=ON
	cmake --build build-asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir build-asan --output-on-failure -j $(JOBS)

# In-process benchmarks, Release build (no -march=native). BENCH_FLAGS go to Google Benchmark,
# e.g. BENCH_FLAGS=--benchmark_filter=decodeLine. bench/compare times the tools as processes.
bench:
	cmake -S . -B build-bench $(GENERATOR) -DCMAKE_BUILD_TYPE=Release -DPCX_BENCH=ON \
	  -DPCX_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build build-bench -j $(JOBS)
	build-bench/bin/pcxfilter_bench $(BENCH_FLAGS)

demo: deps build
	scripts/demo

clean:
	rm -rf build build-test build-asan build-tsan build-fuzz build-bench
