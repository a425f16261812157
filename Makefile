# quor — top-level entry points. `make run` and `make test` set everything up on a fresh
# Debian 12 machine (as root): packages, configure, build.

JOBS ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
BENCH_BUILD ?= build-bench
FUZZ_BUILD ?= fuzz-build
A32_BUILD ?= build-a32
CMAKE_GEN := -G Ninja
# The builds made here start from nothing (a fresh clone, CI): unity batches compile them in a
# fraction of the time (docs/architecture.md, "Build and CI"). `make ...
# UNITY=` builds file by file.
UNITY ?= -DQUOR_UNITY=ON
# More configure options for the build folders made here (.ci/run passes some).
CONFIG ?=

# Let ccache share results between checkouts in different folders (CI builds a fresh clone).
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

.PHONY: all deps deps-bench deps-fuzz deps-a32 build run install test test-asan test-tsan test-a32 bench bench-scale bench-real fuzz clean

all: build

# Packages by purpose, listed in scripts/packages/: the program and its tests, the benchmarks'
# baselines, the fuzz targets' compiler.
deps:
	@bash scripts/install-deps.sh build

deps-bench:
	@bash scripts/install-deps.sh build bench

deps-fuzz:
	@bash scripts/install-deps.sh build fuzz

# The armhf link-grammar goes into a private library root in the build folder.
deps-a32:
	@bash scripts/install-deps-a32.sh $(A32_BUILD)/sysroot

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) $(CMAKE_GEN) $(UNITY) $(CONFIG)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# Only the program and what it links: the tests and fuzz replays are built by `make test`.
run: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target quor
	./$(BUILD)/app/quor examples/*.txt

# The program into $(PREFIX)/bin (/usr/local/bin by default), so that `quor` runs from any
# folder: `make install PREFIX=~/.local` installs for one user. DESTDIR stages it elsewhere.
PREFIX ?= /usr/local
install: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target quor
	cmake --install $(BUILD) --prefix $(PREFIX)

test: build
	ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure

# The whole test suite under AddressSanitizer and UndefinedBehaviorSanitizer, one process per
# suite (a sanitized program takes most of a second to start).
test-asan: deps
	cmake -S . -B $(ASAN_BUILD) $(CMAKE_GEN) -DQUOR_SANITIZE=address,undefined -DQUOR_TEST_BY_SUITE=ON $(UNITY) $(CONFIG)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 ctest --test-dir $(ASAN_BUILD) -j $(JOBS) --output-on-failure

# The whole test suite under ThreadSanitizer.
test-tsan: deps
	cmake -S . -B $(TSAN_BUILD) $(CMAKE_GEN) -DQUOR_SANITIZE=thread
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	ctest --test-dir $(TSAN_BUILD) -j $(JOBS) --output-on-failure

# The whole test suite cross-built for 32-bit Arm hard-float and run under qemu-arm. Nobody
# debugs these programs: line tables are all the debug information they get. One process per suite
# (an emulated program takes most of a second to start).
test-a32: deps-a32
	cmake -S . -B $(A32_BUILD) $(CMAKE_GEN) -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake -DQUOR_DEBUG_INFO=-g1 -DQUOR_TEST_BY_SUITE=ON $(UNITY) $(CONFIG)
	cmake --build $(A32_BUILD) -j $(JOBS)
	ctest --test-dir $(A32_BUILD) -j $(JOBS) --output-on-failure

bench: deps-bench
	cmake -S . -B $(BENCH_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DQUOR_BUILD_TESTS=OFF -DQUOR_BUILD_BENCH=ON
	cmake --build $(BENCH_BUILD) -j $(JOBS)
	@for b in $(BENCH_BUILD)/bench/bench_*; do echo "== $$b"; $$b; done

# The scale benchmark: the real program against SWI-Prolog on generated fact files, both in one
# run, at 10k and 100k facts (`make bench-scale SIZES=10k,100k,1m` goes up to a million;
# BUSY=0,1 adds the join run while spinning processes keep CPUs 0 and 1 busy).
SIZES ?= 10k,100k
BUSY ?=
bench-scale: deps-bench
	cmake -S . -B $(BENCH_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DQUOR_BUILD_TESTS=OFF -DQUOR_BUILD_BENCH=ON
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target quor
	python3 bench/scale.py --quor $(BENCH_BUILD)/app/quor --sizes $(SIZES) $(if $(BUSY),--busy-cpus $(BUSY))

# The real workloads: WordNet's nouns, generated hierarchies and chains (10k, 100k and 1M), and a
# university base in the shape of the Lehigh University Benchmark, quor beside SWI-Prolog tabled
# and plain, each answer set checked against SWI-Prolog's (bench/real.py). REAL_SIZES=10k,100k
# leaves out the 1M runs, which take minutes; REAL_CPUS names the CPUs it runs on (the machine is
# shared).
REAL_SIZES ?= 10k,100k,1m
REAL_CPUS ?= 0-3
bench-real: deps-bench
	cmake -S . -B $(BENCH_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DQUOR_BUILD_TESTS=OFF -DQUOR_BUILD_BENCH=ON
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target quor
	taskset -c $(REAL_CPUS) python3 bench/real.py --quor $(BENCH_BUILD)/app/quor --sizes $(REAL_SIZES)

# The fuzz targets (tests/fuzz/<reader>.cpp) built with clang for libFuzzer, with AddressSanitizer
# and UndefinedBehaviorSanitizer, into $(FUZZ_BUILD)/tests/fuzz/fuzz_<reader>. A run:
#   $(FUZZ_BUILD)/tests/fuzz/fuzz_<reader> -max_total_time=600 <new corpus folder> tests/fuzz/corpus/<reader>
fuzz: deps-fuzz
	cmake -S . -B $(FUZZ_BUILD) $(CMAKE_GEN) -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	      -DQUOR_FUZZ=ON -DQUOR_BUILD_TESTS=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target $$(cd tests/fuzz && ls *.cpp | grep -v replay_main | sed 's/^/fuzz_/; s/\.cpp$$//')
	@ls $(FUZZ_BUILD)/tests/fuzz/fuzz_*

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(BENCH_BUILD) $(A32_BUILD) $(FUZZ_BUILD)
