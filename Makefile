# The two commands of the README: `make run` and `make test`. `make bench` runs the benchmarks.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
APP := $(BUILD_DIR)/client/cmd/vavoziradad-preview/vavoziradad-preview

.PHONY: all deps configure build run test bench screens format clean

all: build

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	@$(APP) $(ARGS)

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 600

bench: build
	@scripts/run-bench $(BUILD_DIR)

# Formats every C++ file of the tree with .clang-format.
format: deps
	@git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format -i

# Every page and dialog of the interface as pictures in $(BUILD_DIR)/screens.
screens: build
	@QT_QPA_PLATFORM=offscreen $(BUILD_DIR)/client/internal/ui/screens $(BUILD_DIR)/screens $(SCREENS)

clean:
	rm -rf $(BUILD_DIR)
