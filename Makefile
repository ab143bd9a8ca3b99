JOBS ?= $(shell nproc)

# $(call compile,FOLDER,CMAKE_OPTIONS,TARGETS). A folder is configured again only when its options
# change; otherwise the build runs CMake again by itself when a CMakeLists.txt changes.
compile = { [ -f build/$(1)/build.ninja ] && [ "$$(cat build/$(1)/options 2>/dev/null)" = "$(2)" ] || \
	{ cmake -S . -B build/$(1) -G Ninja --log-level=WARNING $(2) && echo "$(2)" >build/$(1)/options; }; } && \
	cmake --build build/$(1) -j $(JOBS) --target $(3)
# The Release build is optimised by a profile of the bridge's own turns, taken once for a checkout
# by an instrumented build in build/pgo-generate and kept in build/pgo-data. `make profile-again`
# takes it anew (then every Release object is compiled again), as an A/B of two trees needs.
profile_data = $(CURDIR)/build/pgo-data
release = -DCMAKE_BUILD_TYPE=Release -DQUILLMESH_PROFILE_USE=$(profile_data)
sanitize = -DCMAKE_BUILD_TYPE=Debug -DQUILLMESH_SANITIZE=
ctest = ctest -j $(JOBS) --output-on-failure --no-tests=error --test-dir

.PHONY: build run test test-asan test-tsan bench fuzz format clean profile profile-again

profile_generate = -DCMAKE_BUILD_TYPE=Release -DQUILLMESH_PROFILE_GENERATE=$(profile_data)
profile_programs = quillmesh-bridge bench_reference_server bench_plain_callers
profile:
	[ -f build/pgo-data/trained ] || { $(call compile,pgo-generate,$(profile_generate),$(profile_programs)) && \
	  scripts/train-profile build/pgo-generate/bin $(profile_data); }

profile-again:
	rm -rf build/pgo-data
	$(MAKE) profile

build:
	scripts/install-deps
	$(MAKE) profile
	$(call compile,release,$(release),quillmesh-bridge)

run: build
	exec build/release/bin/quillmesh-bridge

test:
	scripts/install-deps test
	$(MAKE) profile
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
	$(MAKE) profile
	$(call compile,release,$(release),benchmarks)
	set -e; for name in $(BENCH); do echo "== $$name"; build/release/bin/bench_$$name; done

# `make fuzz FUZZ_SECONDS=300` runs each fuzz target that long; `FUZZERS=http_parser` only one. New
# inputs go to build/fuzz/corpus and an input that fails to build/fuzz; the seeds in fuzz/corpus
# stay as they are. Not part of .ci/run.
FUZZ_SECONDS ?= 60
FUZZERS ?= $(basename $(notdir $(wildcard fuzz/*.cpp)))
fuzz:
	scripts/install-deps fuzz
	$(call compile,fuzz,-DCMAKE_BUILD_TYPE=Release -DQUILLMESH_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++-16,fuzzers)
	set -e; for name in $(FUZZERS); do echo "== $$name"; mkdir -p build/fuzz/corpus/$$name; \
	  build/fuzz/bin/fuzz_$$name -max_total_time=$(FUZZ_SECONDS) -timeout=20 -rss_limit_mb=4096 \
	    -max_len=65536 -print_final_stats=1 -artifact_prefix=build/fuzz/ \
	    build/fuzz/corpus/$$name fuzz/corpus/$$name; done

format:
	git ls-files -co --exclude-standard '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf build

comma := ,
