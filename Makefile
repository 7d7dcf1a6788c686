# make run   - install what is missing, build, serve on port 8222 (SQLite in this directory)
# make test  - build and run every suite (unit and API) through CTest
# make bench - load scenarios beside an nginx baseline
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
WERROR ?= ON
CTEST_PARALLEL ?= 2

.PHONY: all bootstrap build run test bench clean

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

clean:
	rm -rf $(BUILD_DIR)
