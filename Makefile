# make run   set up, build and start corvane-pos on :8080 with its data under ./data
# make test  set up, build and run every test
# make fuzz  build the fuzz targets in build-fuzz and run each FUZZ_SECONDS
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 20

.PHONY: setup build run test bench fuzz clean

setup:
	@./scripts/setup

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)

build: setup $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	mkdir -p data
	CV_DATA_DIR=$${CV_DATA_DIR:-./data} ./$(BUILD_DIR)/corvane-pos

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

$(FUZZ_DIR)/build.ninja:
	cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCV_BUILD_FUZZ=ON \
	    -DCV_BUILD_TESTS=OFF -DCV_BUILD_BENCH=OFF

fuzz: setup $(FUZZ_DIR)/build.ninja
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzz_all
	./tests/fuzz/run $(FUZZ_DIR) $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD_DIR)
