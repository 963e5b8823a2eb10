# Thin wrapper over CMake. `make` builds, `make test` checks everything from scratch.
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
GENERATOR := -G Ninja

PREFIX ?= /usr/local

.PHONY: all build test test-plain test-asan test-fuzz test-oss-fuzz test-fresh fuzz fuzz-build \
	fuzz-merge tsan bench demo install deps check-deps clean python bench-python web web-serve

all: build

# Every target that configures CMake checks first, so that a missing package is named in one
# line rather than found by CMake.
build: check-deps
	cmake -S . -B build $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
	cmake --build build -j $(JOBS)

# bin/pcxtool, lib/libpcxfilter.so, lib/libimgkernel.so, include/pcxfilter/ and
# lib/pkgconfig/pcxfilter.pc under PREFIX; DESTDIR, when set, is put in front of every path.
install: build
	DESTDIR="$(DESTDIR)" cmake --install build --prefix "$(PREFIX)"

deps:
	scripts/install-deps

# One line naming what is missing, from make itself, and nothing run.
check-deps:
	$(eval missing := $(shell scripts/install-deps --check 2>&1))
	$(if $(missing),$(error $(missing)))

# Everything from empty build folders: the fuzzers for 30 s each, the ThreadSanitizer build,
# then the suite twice, a warnings-as-errors GCC build and a Clang build under
# AddressSanitizer and UndefinedBehaviorSanitizer (both replay the fuzz corpora).
test: deps test-fuzz tsan test-plain test-asan

test-plain: check-deps
	rm -rf build-test
	cmake -S . -B build-test $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPCX_WERROR=ON
	cmake --build build-test -j $(JOBS)
	ctest --test-dir build-test --output-on-failure -j $(JOBS)

test-asan: check-deps
	rm -rf build-asan
	CC=clang CXX=clang++ cmake -S . -B build-asan $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug \
	  -DPCX_WERROR=ON -DPCX_SANITIZE=ON
	cmake --build build-asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir build-asan --output-on-failure -j $(JOBS)

# libFuzzer targets under ASan and UBSan (clang). `make fuzz` runs each for FUZZ_SECONDS on
# the seed and regression corpora and the minimised corpus kept in fuzz/corpus/<target>, with
# the format's tokens, keeping what it finds in build-fuzz/corpus/<target>/found.
FUZZ_SECONDS ?= 60
FUZZ_FLAGS ?= -timeout=20 -rss_limit_mb=2048 -print_final_stats=1
# The target's -max_len, from fuzz/max_len (one given in FUZZ_FLAGS comes after it and wins).
FUZZ_MAX_LEN = -max_len=$$(awk -v t=$$t '$$1 == t {print $$2}' fuzz/max_len)
FUZZ_DIR ?= build-fuzz
FUZZ_ENV := ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1
FUZZ_DICT := -dict=fuzz/pcx.dict

fuzz-build: check-deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_DIR) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DPCX_WERROR=ON -DPCX_SANITIZE=ON -DPCX_FUZZ=ON -DPCX_TESTS=OFF -DPCX_HOST=ON
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target make_corpus fuzz_load fuzz_edit fuzz_rle fuzz_host
	$(FUZZ_DIR)/bin/make_corpus $(FUZZ_DIR)/corpus

fuzz: fuzz-build
	for t in load edit rle host; do \
	  mkdir -p $(FUZZ_DIR)/corpus/$$t/found && \
	  $(FUZZ_ENV) $(FUZZ_DIR)/bin/fuzz_$$t $(FUZZ_MAX_LEN) $(FUZZ_FLAGS) $(FUZZ_DICT) \
	    -max_total_time=$(FUZZ_SECONDS) \
	    -artifact_prefix=$(FUZZ_DIR)/corpus/$$t/ $(FUZZ_DIR)/corpus/$$t/found \
	    $(FUZZ_DIR)/corpus/$$t/seed $(FUZZ_DIR)/corpus/$$t/regression fuzz/corpus/$$t || exit 1; \
	done

# fuzz/corpus/<target> minimised anew (-merge=1 into a fresh folder) from itself, the generated
# corpora and what `make fuzz` found.
fuzz-merge: fuzz-build
	for t in load edit rle host; do \
	  rm -rf $(FUZZ_DIR)/merged-$$t && mkdir -p $(FUZZ_DIR)/merged-$$t $(FUZZ_DIR)/corpus/$$t/found && \
	  $(FUZZ_ENV) $(FUZZ_DIR)/bin/fuzz_$$t $(FUZZ_MAX_LEN) $(FUZZ_FLAGS) -merge=1 $(FUZZ_DIR)/merged-$$t \
	    fuzz/corpus/$$t $(FUZZ_DIR)/corpus/$$t/seed $(FUZZ_DIR)/corpus/$$t/regression \
	    $(FUZZ_DIR)/corpus/$$t/found || exit 1; \
	  rm -rf fuzz/corpus/$$t && mv $(FUZZ_DIR)/merged-$$t fuzz/corpus/$$t || exit 1; \
	done

# The four fuzzers side by side for 30 s each, as part of `make test`, in a folder of their
# own so that the corpus a long `make fuzz` found stays; then the OSS-Fuzz build.
test-fuzz: FUZZ_DIR = build-fuzz-test
test-fuzz:
	rm -rf $(FUZZ_DIR)
	$(MAKE) fuzz-build FUZZ_DIR=$(FUZZ_DIR)
	pids=""; for t in load edit rle host; do \
	  mkdir -p $(FUZZ_DIR)/corpus/$$t/found; \
	  $(FUZZ_ENV) $(FUZZ_DIR)/bin/fuzz_$$t $(FUZZ_MAX_LEN) $(FUZZ_FLAGS) $(FUZZ_DICT) -max_total_time=30 \
	    -artifact_prefix=$(FUZZ_DIR)/corpus/$$t/ $(FUZZ_DIR)/corpus/$$t/found \
	    $(FUZZ_DIR)/corpus/$$t/seed $(FUZZ_DIR)/corpus/$$t/regression fuzz/corpus/$$t \
	    > $(FUZZ_DIR)/fuzz_$$t.log 2>&1 & pids="$$pids $$!"; \
	done; \
	status=0; for pid in $$pids; do wait $$pid || status=1; done; \
	for t in load edit rle host; do \
	  echo "== fuzz_$$t"; grep -aE '^stat::|DONE|ERROR|check failed' $(FUZZ_DIR)/fuzz_$$t.log; \
	done; \
	if [ $$status -ne 0 ]; then tail -n 40 $(FUZZ_DIR)/fuzz_*.log; fi; \
	exit $$status
	$(MAKE) test-oss-fuzz

# fuzz/oss-fuzz/build.sh into a temporary $OUT, each target run from another folder.
test-oss-fuzz:
	JOBS=$(JOBS) fuzz/oss-fuzz/check.sh

# The suite under ThreadSanitizer; the concurrency test is the one that matters here.
tsan: check-deps
	rm -rf build-tsan
	CC=clang CXX=clang++ cmake -S . -B build-tsan $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DPCX_WERROR=ON -DPCX_TSAN=ON -DPCX_HOST=OFF
	cmake --build build-tsan -j $(JOBS) --target pcxfilter_tests
	TSAN_OPTIONS=halt_on_error=1 build-tsan/bin/pcxfilter_tests --gtest_filter='Concurrency*'

# In-process benchmarks, Release build (no -march=native). BENCH_FLAGS go to Google Benchmark,
# e.g. BENCH_FLAGS=--benchmark_filter=decodeLine. bench/compare times the tools as processes.
bench: check-deps
	cmake -S . -B build-bench $(GENERATOR) -DCMAKE_BUILD_TYPE=Release -DPCX_BENCH=ON \
	  -DPCX_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build build-bench -j $(JOBS)
	build-bench/bin/pcxfilter_bench $(BENCH_FLAGS)

demo: deps build
	scripts/demo

# The set-up and the suite in a bare Debian root made with debootstrap (needs root), on a fresh
# clone of HEAD: what a newcomer's first `make demo` and `make test` meet.
test-fresh:
	scripts/install-deps --fresh
	JOBS=$(JOBS) scripts/test-fresh

# The filter in WebAssembly and the static site in build-web/site (docs/web.md): Debian's
# Emscripten, whose tools run on Debian's Node modules whichever node is first on PATH.
EMSCRIPTEN_ENV := NODE_PATH=/usr/share/nodejs
EMSCRIPTEN_TOOLCHAIN := /usr/share/emscripten/cmake/Modules/Platform/Emscripten.cmake
web: check-deps
	$(EMSCRIPTEN_ENV) cmake -S host/web -B build-web $(GENERATOR) -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_TOOLCHAIN_FILE=$(EMSCRIPTEN_TOOLCHAIN)
	$(EMSCRIPTEN_ENV) cmake --build build-web -j $(JOBS)

# The site on this machine only, at http://127.0.0.1:$(WEB_PORT)/ until Ctrl-C.
WEB_PORT ?= 8000
web-serve: web
	/usr/bin/python3 -m http.server $(WEB_PORT) --bind 127.0.0.1 --directory build-web/site

# The Python package in build/python (PYTHONPATH=build/python), with the filter and pcxtool.
python: check-deps
	cmake -S . -B build $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
	cmake --build build -j $(JOBS) --target pcxfilter_python pcxtool

# pcxfilter.read against pcxtool's in-process load and Pillow, and the batch's pages per
# second with 1, 2, 4 and 8 workers (Release build).
bench-python: check-deps
	cmake -S . -B build-bench $(GENERATOR) -DCMAKE_BUILD_TYPE=Release -DPCX_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build build-bench -j $(JOBS) --target pcxfilter_python pcxtool
	PYTHONPATH=build-bench/python /usr/bin/python3 bench/python_bench.py $(BENCH_FLAGS)

clean:
	rm -rf build build-test build-asan build-tsan build-fuzz build-fuzz-test build-bench build-web
