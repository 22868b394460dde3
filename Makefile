# make run   set up, build and start corvane-pos on :8080 with its data under ./data
# make test  set up, build and run every test
# make soak  the fleet's fault cases, then three tills under random faults for CV_SOAK_SECONDS (default 1800) with seed CV_SOAK_SEED (default: a new one); each case's report lands in build/soak-reports/
# make bench  build the benchmarks (./build/bench/bench_<name>)
# make fuzz  build the fuzz targets in build-fuzz and run each FUZZ_SECONDS
# make sanitize  build with ASan and UBSan into build-sanitize and run every test there
# make sanitize-unit  the same for the packages' own tests only
# make tsan  build the packages whose code runs on many threads at once with ThreadSanitizer into build-tsan and run their tests
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
# Tests wait on sockets, disks and the browser as much as they compute, so
# half as many again as there are cores keeps the cores busy.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) * 3 / 2 )))
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 20
# libFuzzer's random seed (0: a new one every run) and the inputs per target (-1: no cap)
FUZZ_SEED ?= 1
FUZZ_RUNS ?= -1

SANITIZE_DIR ?= build-sanitize
TSAN_DIR ?= build-tsan
# The packages whose tests drive shared state from many threads: the plug-in
# runtime (concurrent calls through the call gate), its engine, the event bus,
# the till link and the database's pool (its writers' turns, handed between
# threads).
TSAN_TESTS = wasm wasmrt eventbus tilllink db
# A forked child may start threads: the database's restore tests kill a
# child half-way through an open, which works out its migrations on a thread.
TSAN_ENV = TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:die_after_fork=0:suppressions=$(CURDIR)/scripts/tsan.supp
# Reports stop the program at the first fault; leaks are reported at exit.
# Programs the tests start inherit these (scripts/sanitized-test adds where
# the reports go).
SANITIZE_ENV = ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:abort_on_error=0:check_initialization_order=1 \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	LSAN_OPTIONS=suppressions=$(CURDIR)/scripts/lsan.supp:print_suppressions=0

.PHONY: setup build run test soak sanitize sanitize-unit tsan bench fuzz clean

setup:
	@./scripts/setup

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)

build: setup $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	mkdir -p data
	CV_DATA_DIR=$${CV_DATA_DIR:-./data} ./$(BUILD_DIR)/corvane-pos

# After the tests, what they and the build cost (docs/development.md, "CI").
test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(TEST_JOBS)
	@grep -h "sync delay" $(BUILD_DIR)/soak-reports/smoke.txt 2>/dev/null | sed 's/^/fleet smoke: /' || true
	@./scripts/testcost $(BUILD_DIR)
	@./scripts/buildcost --brief $(BUILD_DIR)

CV_SOAK_SECONDS ?= 1800
soak: setup $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) -j $(JOBS) --target cv_soak_test corvane-pos
	CV_SOAK_SECONDS=$(CV_SOAK_SECONDS) CV_SOAK_SEED="$${CV_SOAK_SEED:-}" CV_BINARY_DIR=$(CURDIR)/$(BUILD_DIR) \
	    ./$(BUILD_DIR)/tests/soak/cv_soak_test --gtest_filter='FleetSoak.Soak:FleetSoak.OnTheShopsOwnNetwork:Faults/*'

bench: setup $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) -j $(JOBS) --target benchmarks

$(FUZZ_DIR)/build.ninja:
	cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCV_BUILD_FUZZ=ON \
	    -DCV_BUILD_TESTS=OFF -DCV_BUILD_BENCH=OFF

fuzz: setup $(FUZZ_DIR)/build.ninja
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzz_all
	FUZZ_SEED=$(FUZZ_SEED) FUZZ_RUNS=$(FUZZ_RUNS) ./tests/fuzz/run $(FUZZ_DIR) $(FUZZ_SECONDS)

$(SANITIZE_DIR)/build.ninja:
	cmake -S . -B $(SANITIZE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DCV_SANITIZE=ON -DCV_BUILD_BENCH=OFF

sanitize: setup $(SANITIZE_DIR)/build.ninja
	cmake --build $(SANITIZE_DIR) -j $(JOBS)
	cd $(SANITIZE_DIR) && $(SANITIZE_ENV) ctest --output-on-failure -j $(TEST_JOBS)

# The packages' own tests only (label "unit"): what CI runs under the sanitizers.
sanitize-unit: setup $(SANITIZE_DIR)/build.ninja
	cmake --build $(SANITIZE_DIR) -j $(JOBS) --target unit_tests
	cd $(SANITIZE_DIR) && $(SANITIZE_ENV) ctest --output-on-failure -j $(TEST_JOBS) -L unit

$(TSAN_DIR)/build.ninja:
	cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DCV_TSAN=ON -DCV_BUILD_BENCH=OFF

tsan: setup $(TSAN_DIR)/build.ninja
	cmake --build $(TSAN_DIR) -j $(JOBS) --target $(foreach t,$(TSAN_TESTS),cv_$(t)_test)
	cd $(TSAN_DIR) && $(TSAN_ENV) ctest --output-on-failure -j $(JOBS) -R '^($(subst $(eval) ,|,$(TSAN_TESTS)))$$'

clean:
	rm -rf $(BUILD_DIR) $(SANITIZE_DIR) $(TSAN_DIR) $(FUZZ_DIR)
