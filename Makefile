# One command to test, one to run. See README.md.
BUILD_DIR ?= build
TEST_BUILD_DIR ?= build-test
TSAN_BUILD_DIR ?= build-tsan
# scripts/fuzz builds here and keeps its working corpora in fuzz-corpus-*/.
FUZZ_BUILD_DIR = build-fuzz
TSAN_TESTS = tray_shell_test telemetry_test commands_test lib_test tray_test gpu_host_test child_process_test snapshot_test exit_test
JOBS ?= $(shell nproc)

.PHONY: setup configure build test tsan run bench clean

setup:
	scripts/setup

configure: setup
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

# The test build carries the address and undefined-behaviour sanitizers.
test: setup
	cmake -S . -B $(TEST_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVANITE_SANITIZE=ON
	cmake --build $(TEST_BUILD_DIR) -j $(JOBS)
	cd $(TEST_BUILD_DIR) && ctest --output-on-failure --timeout 300 -j $(JOBS)

# The app's library tests under ThreadSanitizer, in a build of their own; then
# the poll threads, analytics and theme changes together, again and again for
# a minute.
tsan: setup
	cmake -S . -B $(TSAN_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVANITE_TSAN=ON
	cmake --build $(TSAN_BUILD_DIR) -j $(JOBS) --target $(TSAN_TESTS) orvanite-sim-tool
	cd $(TSAN_BUILD_DIR) && TSAN_OPTIONS=halt_on_error=1 \
	  ctest --output-on-failure --timeout 600 -j $(JOBS) -E 'NOT_BUILT|web_vitest|e2e'
	cd $(TSAN_BUILD_DIR)/tests && end=$$(( $$(date +%s) + 60 )); n=0; \
	  while [ $$(date +%s) -lt $$end ]; do \
	    PATH=$(CURDIR)/$(TSAN_BUILD_DIR)/sim-bin:$$PATH TSAN_OPTIONS=halt_on_error=1 \
	      ./tray_shell_test --gtest_filter='Threads.*' >/dev/null || exit 1; n=$$((n + 1)); \
	  done; echo "tsan: $$n runs of the poll threads under theme changes, no race"

# Only what runs: the two programs (the page is built into orvanite) and the
# simulated Mac's tools; tests, benchmarks and development tools are left out.
RUN_TARGETS = orvanite orvanite-smc-helper orvanite-sim-tool

run: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target $(RUN_TARGETS)
	scripts/run $(BUILD_DIR)

bench: build
	scripts/bench $(BUILD_DIR)

# Every build directory the targets and scripts make, with the fuzz corpora.
clean:
	rm -rf $(BUILD_DIR) $(TEST_BUILD_DIR) $(TSAN_BUILD_DIR) $(FUZZ_BUILD_DIR) fuzz-corpus-*/
