# The two commands of the README: `make run` and `make test`. `make bench` runs the benchmarks.
# `make test-asan` and `make test-tsan` run tests in sanitizer builds, each in a folder of its own.
# `make fuzz FUZZ_SECONDS=600` runs every fuzz target that long, in a folder of its own.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
CTEST_ARGS ?=
APP := $(BUILD_DIR)/client/cmd/vavoziradad-preview/vavoziradad-preview

FUZZ_SECONDS ?= 600
FUZZ_DIR ?= build-fuzz

PREFIX ?= /usr/local

.PHONY: all deps configure build run test test-asan test-tsan bench fuzz screens format clean \
  install package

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
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)

# Installs both programs, the desktop entry, icons, metainfo, manual pages and the coordinator's
# service files under PREFIX (DESTDIR=folder stages them there instead). A build folder that is
# there already is only brought up to date (not configured again), so `sudo make install` after
# `make build` leaves it its owner's; the list of installed files stays its owner's too.
install:
	@if [ -f $(BUILD_DIR)/build.ninja ]; then cmake --build $(BUILD_DIR) -j $(JOBS); \
	  else $(MAKE) --no-print-directory build; fi
	@cmake --install $(BUILD_DIR) --prefix $(PREFIX) --strip
	@if [ "$$(id -u)" = 0 ] && [ -f $(BUILD_DIR)/install_manifest.txt ]; then \
	  chown --reference=$(BUILD_DIR)/CMakeCache.txt $(BUILD_DIR)/install_manifest.txt; fi

# The two Debian packages (the program and vavoziradad-coordinator), made from the build folder
# without building anything again, written into $(BUILD_DIR).
package: build
	@cd $(BUILD_DIR) && cpack -G DEB

SANITIZER_FILES := $(CURDIR)/scripts/sanitizers

# The unit and fuzz tests under AddressSanitizer and UndefinedBehaviorSanitizer; only those
# tests (and what they need) are built, without benchmarks.
test-asan: export ASAN_OPTIONS = detect_leaks=1:strict_init_order=1
test-asan: export LSAN_OPTIONS = suppressions=$(SANITIZER_FILES)/lsan.supp:print_suppressions=0
test-asan: export UBSAN_OPTIONS = print_stacktrace=1
test-asan:
	@$(MAKE) --no-print-directory test BUILD_DIR=build-asan \
	  CMAKE_FLAGS="-DSANITIZE=address,undefined '-DVZ_LABELS=unit;fuzz'" CTEST_ARGS="-L 'unit|fuzz'"

# The runtime's, QUIC's and the session engine's unit tests under ThreadSanitizer: only those
# tests, their components and what the components need are built.
TSAN_COMPONENTS := base;quic;platform;agent/sound;agent/attended/deviceid;agent/internal/tcc;agent/internal/input;agent/internal/rendezvous;agent/internal/console;agent/terminal;agent/attended;tests/coordinator
TSAN_TESTS := base_test;quic_test;quic_process_test;deviceid_test;rendezvous_test;attended_test;live_session_test;extras_session_test
test-tsan: export TSAN_OPTIONS = suppressions=$(SANITIZER_FILES)/tsan.supp:second_deadlock_stack=1
test-tsan:
	@$(MAKE) --no-print-directory test BUILD_DIR=build-tsan \
	  CMAKE_FLAGS="-DSANITIZE=thread '-DVZ_ONLY=$(TSAN_COMPONENTS)' '-DVZ_TESTS=$(TSAN_TESTS)' -DVZ_LABELS=unit" \
	  CTEST_ARGS="-L unit"

bench: build
	@scripts/run-bench $(BUILD_DIR)

# Runs every fuzz target for FUZZ_SECONDS with AddressSanitizer and UndefinedBehaviorSanitizer,
# in a build folder of its own that keeps the corpus between runs (ctest runs each for seconds).
fuzz: deps
	@cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzz_targets
	@scripts/run-fuzz $(FUZZ_DIR) $(FUZZ_SECONDS)

# Formats every C++ file of the tree with .clang-format.
format: deps
	@git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format -i

# Every page and dialog of the interface as pictures in $(BUILD_DIR)/screens (SCREENS=prefix
# for some of them), made by four processes side by side.
screens: build
	@pids=""; for i in 0 1 2 3; do \
	  QT_QPA_PLATFORM=offscreen $(BUILD_DIR)/client/internal/ui/screens $(BUILD_DIR)/screens \
	    $(SCREENS) --shard=$$i/4 > $(BUILD_DIR)/screens-$$i.log 2>&1 & pids="$$pids $$!"; \
	done; ok=0; for p in $$pids; do wait $$p || ok=1; done; \
	grep -h 'screens:' $(BUILD_DIR)/screens-[0-3].log; exit $$ok

clean:
	rm -rf $(BUILD_DIR)
