# The README's two commands: `make run` and `make test`. Each installs what is missing first.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
BUILD := build
# The CLI-session tests drive real tmux sessions against the product's five-second bounds; on a
# loaded two-core machine one of them can miss its bound. A failed test runs once more, and the
# output still shows the failed try.
CTEST_RETRY ?= --repeat until-pass:2
# Extra options for every CMake configure step, for example a compiler launcher.
CMAKE_FLAGS ?=
# The product's web endpoint, for the page's analytics uploads and the policy that lets them out.
# Empty by default: the page then sends nothing and the policy names no endpoint.
WRENFOLD_WEB_ENDPOINT ?=
export VITE_WRENFOLD_WEB_ENDPOINT := $(WRENFOLD_WEB_ENDPOINT)
ENDPOINT_FLAG = -DWRENFOLD_WEB_ENDPOINT="$(WRENFOLD_WEB_ENDPOINT)"

.PHONY: run test lint deps page harness-page release test-build asan-build test-core test-core-asan test-web test-e2e bench clean \
	fuzz-build fuzz test-fuzz

deps:
	bash scripts/install-deps

# The habits the build can't see: C++ formatting, eslint on the page and the end-to-end tests,
# shellcheck on every tracked shell script (found by its first line).
lint: deps
	git ls-files -z 'native/*.cpp' 'native/*.h' | xargs -0 -n 40 -P 4 clang-format --dry-run --Werror
	cd web && npm run --silent lint
	cd e2e && npm run --silent lint
	git ls-files -z | xargs -0 awk 'FNR == 1 && /^#!.*sh/ { print FILENAME } { nextfile }' | xargs shellcheck

page: deps
	cd web && npm run build --silent

# The test harness page (web/src/testing), which only test builds embed, under /__test/harness/.
harness-page: deps
	cd web && npm run build:harness --silent

release: page
	cmake -S native -B $(BUILD)/release $(CMAKE_FLAGS) $(ENDPOINT_FLAG) -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build $(BUILD)/release -j $(JOBS)

run: release
	$(BUILD)/release/wrenfold

test-build: page harness-page
	cmake -S native -B $(BUILD)/test $(CMAKE_FLAGS) $(ENDPOINT_FLAG) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWRENFOLD_TESTS=ON >/dev/null
	cmake --build $(BUILD)/test -j $(JOBS)

# The core's tests under AddressSanitizer and UndefinedBehaviorSanitizer; no desktop module.
asan-build: page harness-page
	cmake -S native -B $(BUILD)/asan $(CMAKE_FLAGS) $(ENDPOINT_FLAG) -DCMAKE_BUILD_TYPE=Debug -DWRENFOLD_TESTS=ON -DWRENFOLD_SANITIZE=ON \
	  -DWRENFOLD_DESKTOP=OFF >/dev/null
	cmake --build $(BUILD)/asan -j $(JOBS)

# The libFuzzer targets (native/fuzz), built with clang, AddressSanitizer and UndefinedBehaviorSanitizer.
FUZZ_SECONDS ?= 60
fuzz-build: page
	cmake -S native -B $(BUILD)/fuzz $(CMAKE_FLAGS) $(ENDPOINT_FLAG) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
	  -DCMAKE_CXX_COMPILER=clang++ -DWRENFOLD_FUZZ=ON -DWRENFOLD_DESKTOP=OFF >/dev/null
	cmake --build $(BUILD)/fuzz -j $(JOBS) --target wrenfold_fuzz_targets

# Each target run for FUZZ_SECONDS from its committed corpus: executions and findings per target.
fuzz: fuzz-build
	bash native/fuzz/run fuzz $(BUILD)/fuzz $(FUZZ_SECONDS)

# The committed corpora replayed once each, in seconds.
test-fuzz: fuzz-build
	bash native/fuzz/run replay $(BUILD)/fuzz

test-web: deps
	cd web && npm test --silent

test-core: test-build
	cd $(BUILD)/test && ctest --output-on-failure -j $(JOBS) $(CTEST_RETRY)

test-core-asan: asan-build
	cd $(BUILD)/asan && ctest --output-on-failure -j $(JOBS) $(CTEST_RETRY)

test-e2e: test-build
	bash e2e/run $(BUILD)/test

test: lint test-fuzz test-web test-core test-core-asan test-e2e

bench: test-build release
	cmake --build $(BUILD)/test --target benchmarks -j $(JOBS)
	bash native/bench/run $(BUILD)/release $(BUILD)/test

clean:
	rm -rf $(BUILD) web/dist web/dist-harness
