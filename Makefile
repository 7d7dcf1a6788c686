# make run   - install what is missing, build, serve on port 8222 (SQLite in this directory)
# make test  - build and run every suite (unit and API) through CTest
# make bench - load scenarios beside an nginx baseline
# make fuzz  - build the fuzz targets with clang (libFuzzer, ASan, UBSan) in
#              build-fuzz and run each FUZZ_SECONDS from its corpus
# make fuzz-findings - replay the saved, not yet fixed findings of fuzz/*/findings
# make asan  - the unit tests once, built by GCC with ASan and UBSan in build-asan
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
WERROR ?= ON
CTEST_PARALLEL ?= 2
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 60
ASAN_DIR ?= build-asan
# Unoptimized: the sanitizers need no optimizer, and the build takes a third
# of the time; assertions stay on.
ASAN_BUILD_TYPE ?= Debug

.PHONY: all bootstrap build run test bench fuzz fuzz-build fuzz-findings asan clean

all: build

bootstrap:
	@scripts/bootstrap

# Configured again when this file changes, so a build tree made before a new
# setting here picks it up.
$(BUILD_DIR)/build.ninja: Makefile
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DMOKU_WERROR=$(WERROR)
	touch $@

build: bootstrap $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR)

run: build
	$(BUILD_DIR)/src/moku server

test: build
	scripts/services start
	MOKU_REQUIRE_ENGINES=1 ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(CTEST_PARALLEL); \
	  status=$$?; scripts/services stop; exit $$status

bench: build
	bench/run $(BUILD_DIR)/src/moku
	@for program in $(BUILD_DIR)/bench/moku_bench_*; do \
	  [ -x "$$program" ] || continue; echo "== $$program"; "$$program" || exit 1; \
	done

# Its own tree and compiler, so the GCC build is never disturbed. Warnings are
# not errors here: clang's set differs from the one the code is kept clean for.
$(FUZZ_DIR)/build.ninja: Makefile
	CXX=clang++ cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DMOKU_FUZZ=ON -DMOKU_WEB_APP=OFF
	touch $@

fuzz-build: $(FUZZ_DIR)/build.ninja
	cmake --build $(FUZZ_DIR) --target moku_fuzz_all

fuzz: fuzz-build
	$(FUZZ_DIR)/fuzz/moku_expected_compat_test --gtest_brief=1
	fuzz/run $(FUZZ_DIR) $(FUZZ_SECONDS)

fuzz-findings: fuzz-build
	fuzz/run --findings $(FUZZ_DIR)

$(ASAN_DIR)/build.ninja: Makefile
	cmake -S . -B $(ASAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(ASAN_BUILD_TYPE) -DMOKU_WERROR=$(WERROR) \
	  -DMOKU_SANITIZE=address,undefined -DMOKU_WEB_APP=OFF
	touch $@

# With the test peers, as `make test` runs them.
asan: $(ASAN_DIR)/build.ninja
	cmake --build $(ASAN_DIR) --target moku_unittest
	scripts/services start
	MOKU_REQUIRE_ENGINES=1 $(ASAN_DIR)/src/moku_unittest; \
	  status=$$?; scripts/services stop; exit $$status

clean:
	rm -rf $(BUILD_DIR) $(FUZZ_DIR) $(ASAN_DIR)
