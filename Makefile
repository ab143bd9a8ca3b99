JOBS ?= $(shell nproc)

# $(call compile,FOLDER,CMAKE_OPTIONS,TARGET). A folder is configured once; after that the build
# runs CMake again by itself when a CMakeLists.txt changes.
compile = { [ -f build/$(1)/build.ninja ] || \
	cmake -S . -B build/$(1) -G Ninja --log-level=WARNING $(2); } && \
	cmake --build build/$(1) -j $(JOBS) --target $(3)
release = -DCMAKE_BUILD_TYPE=Release
sanitize = -DCMAKE_BUILD_TYPE=Debug -DQUILLMESH_SANITIZE=
ctest = ctest -j $(JOBS) --output-on-failure --no-tests=error --test-dir

.PHONY: build run test test-asan test-tsan bench fuzz format clean

build:
	scripts/install-deps
	$(call compile,release,$(release),quillmesh-bridge)

run: build
	exec build/release/bin/quillmesh-bridge

test:
	scripts/install-deps test
	$(call compile,release,$(release),all)
	$(ctest) build/release

test-asan:
	scripts/install-deps test
	$(call compile,asan,$(sanitize)address$(comma)undefined,all)
	$(ctest) build/asan

# GStreamer is not built for ThreadSanitizer, so the desktop's tests stay out. The sanitizer needs
# less address randomisation than recent kernels apply.
test-tsan:
	scripts/install-deps test
	$(call compile,tsan,$(sanitize)thread,all)
	setarch -R $(ctest) build/tsan -E '^desktop_tests'

# `make bench BENCH=streams` runs one of them.
BENCH ?= $(basename $(notdir $(wildcard bench/*.cpp)))
bench:
	scripts/install-deps test bench
	$(call compile,release,$(release),benchmarks)
	set -e; for name in $(BENCH); do echo "== $$name"; build/release/bin/bench_$$name; done

# `make fuzz FUZZ_SECONDS=300` runs each fuzz target that long; `FUZZERS=http_parser` only one. New
# inputs go to build/fuzz/corpus and an input that fails to build/fuzz; the seeds in fuzz/corpus
# stay as they are. Not part of .ci/run.
FUZZ_SECONDS ?= 60
FUZZERS ?= $(basename $(notdir $(wildcard fuzz/*.cpp)))
fuzz:
	scripts/install-deps fuzz
	$(call compile,fuzz,$(release) -DQUILLMESH_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++-16,fuzzers)
	set -e; for name in $(FUZZERS); do echo "== $$name"; mkdir -p build/fuzz/corpus/$$name; \
	  build/fuzz/bin/fuzz_$$name -max_total_time=$(FUZZ_SECONDS) -timeout=20 -rss_limit_mb=4096 \
	    -max_len=65536 -print_final_stats=1 -artifact_prefix=build/fuzz/ \
	    build/fuzz/corpus/$$name fuzz/corpus/$$name; done

format:
	git ls-files -co --exclude-standard '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf build

comma := ,
