# The README's two commands: `make run` and `make test`. Each installs what is missing first and
# builds only what changed.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
export JOBS
BUILD := build
# Extra options for every CMake configure step, for example a compiler launcher.
CMAKE_FLAGS ?=
# The product's web endpoint, for the page's analytics uploads and the policy that lets them out.
# Empty by default: the page then sends nothing and the policy names no endpoint.
WRENFOLD_WEB_ENDPOINT ?=
export VITE_WRENFOLD_WEB_ENDPOINT := $(WRENFOLD_WEB_ENDPOINT)
ENDPOINT_FLAG = -DWRENFOLD_WEB_ENDPOINT="$(WRENFOLD_WEB_ENDPOINT)"
TIMED := scripts/timed

.PHONY: run test lint deps deps-run page harness-page release test-build check-build test-core test-core-asan \
	test-web test-e2e test-up-to-date bench clean fuzz-build fuzz test-fuzz

deps-run:
	@bash scripts/install-deps run

deps:
	@$(TIMED) deps bash scripts/install-deps test

# The habits the build can't see: C++ formatting, eslint on the page and the end-to-end tests,
# shellcheck on every tracked shell script (found by its first line).
lint: | deps
	@echo "lint: checking"
	@$(TIMED) lint bash -c "set -euo pipefail; \
	  git ls-files -z 'native/*.cpp' 'native/*.h' | xargs -0 -n 40 -P $(JOBS) clang-format --dry-run --Werror; \
	  (cd web && npm run --silent lint); \
	  (cd e2e && npm run --silent lint); \
	  git ls-files -z | xargs -0 awk 'FNR == 1 && /^#!.*sh/ { print FILENAME } { nextfile }' | xargs shellcheck"
	@echo "lint: clean"

# The page is rebuilt only when what it is built from changed: its sources, its configuration, its
# lock file or the endpoint it is built for. Both builds share one type check.
ENDPOINT_STAMP := $(BUILD)/page-endpoint
$(shell mkdir -p $(BUILD) && { [ -f $(ENDPOINT_STAMP) ] && [ "$$(cat $(ENDPOINT_STAMP))" = '$(WRENFOLD_WEB_ENDPOINT)' ] \
  || printf '%s' '$(WRENFOLD_WEB_ENDPOINT)' >$(ENDPOINT_STAMP); })
PAGE_INPUTS := $(shell find web/src web/public -type f) web/index.html web/package.json web/package-lock.json \
	web/vite.config.ts web/tsconfig.json $(ENDPOINT_STAMP)

$(BUILD)/page-typecheck.stamp: $(PAGE_INPUTS) | deps-run
	@echo "page: type-checking"
	@$(TIMED) page-typecheck bash -c "cd web && node_modules/.bin/tsc --noEmit -p ."
	@touch $@

web/dist/index.html: $(BUILD)/page-typecheck.stamp
	@echo "page: building web/dist"
	@$(TIMED) page bash -c "cd web && node_modules/.bin/vite build --logLevel warn"

# The test harness page (web/src/testing), which only test builds embed, under /__test/harness/.
web/dist-harness/index.html: $(BUILD)/page-typecheck.stamp
	@echo "page: building web/dist-harness"
	@$(TIMED) harness-page bash -c "cd web && node_modules/.bin/vite build --mode harness --logLevel warn"

page: web/dist/index.html
harness-page: web/dist-harness/index.html

release: page | deps-run
	@bash scripts/build-tree $(BUILD)/release release -- -DCMAKE_BUILD_TYPE=Release $(ENDPOINT_FLAG) $(CMAKE_FLAGS)

run: release
	@echo "run: $(BUILD)/release/wrenfold"
	@$(BUILD)/release/wrenfold

# The test tree: the program as it ships, with the tests, the test endpoint and the test tools.
# Line tables are all the debug information a failing test's trace needs, and the tests' own code
# is not optimised at all (the code it tests is): each would otherwise add a third to the compile.
TEST_TREE_FLAGS := -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" \
	"-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" -DWRENFOLD_TESTS=ON -DWRENFOLD_TEST_CODE_FLAGS=-O0
test-build: page harness-page | deps
	@$(TIMED) test-build bash scripts/build-tree $(BUILD)/test test-build -- $(TEST_TREE_FLAGS) $(ENDPOINT_FLAG) $(CMAKE_FLAGS)

# The check tree: clang with AddressSanitizer and UndefinedBehaviorSanitizer and libFuzzer's
# coverage, without the desktop module (GTK and WebKit are neither built nor instrumented). It
# holds both the core's tests and the libFuzzer targets (native/fuzz), so the code is compiled
# once for both. The code under test is optimised a little (-O1), which makes the sanitized tests
# several times faster; the tests' own code is not.
CHECK_TREE_FLAGS := -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-gline-tables-only \
	-DCMAKE_C_FLAGS_DEBUG=-gline-tables-only -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	-DWRENFOLD_TESTS=ON -DWRENFOLD_FUZZ=ON -DWRENFOLD_DESKTOP=OFF -DWRENFOLD_TEST_CODE_FLAGS=-O0
check-build: page harness-page | deps
	@$(TIMED) check-build bash scripts/build-tree $(BUILD)/check check-build -- $(CHECK_TREE_FLAGS) $(ENDPOINT_FLAG) \
	  $(CMAKE_FLAGS)
fuzz-build: check-build

# Each target run for FUZZ_SECONDS from its committed corpus: executions and findings per target.
FUZZ_SECONDS ?= 60
fuzz: fuzz-build
	bash native/fuzz/run fuzz $(BUILD)/check $(FUZZ_SECONDS)

# The committed corpora replayed once each.
test-fuzz: fuzz-build
	@$(TIMED) test-fuzz bash native/fuzz/run replay $(BUILD)/check

# Vitest keeps a core free by default, which on a two-core machine leaves it one worker.
test-web: | deps
	@$(TIMED) test-web bash -c "cd web && npm test --silent -- --maxWorkers=$(JOBS)"

test-core: test-build
	@$(TIMED) test-core bash -c "cd $(BUILD)/test && ctest --output-on-failure -j $(JOBS)"

# The core's tests under the sanitizers.
test-core-asan: check-build
	@$(TIMED) test-core-asan bash -c "cd $(BUILD)/check && ctest --output-on-failure -j $(JOBS)"

test-e2e: test-build
	@$(TIMED) test-e2e bash e2e/run $(BUILD)/test

# A second `make run` with nothing changed builds nothing: no page build, nothing relinked.
test-up-to-date: test-build
	@bash scripts/check-up-to-date $(BUILD)/test

test: deps lint test-build check-build test-fuzz test-web test-core test-core-asan test-e2e test-up-to-date
	@bash scripts/stage-summary

bench: test-build release
	@bash scripts/build-tree $(BUILD)/test benchmarks --target benchmarks -- $(TEST_TREE_FLAGS) $(ENDPOINT_FLAG) \
	  $(CMAKE_FLAGS)
	bash native/bench/run $(BUILD)/release $(BUILD)/test

clean:
	rm -rf $(BUILD) web/dist web/dist-harness
