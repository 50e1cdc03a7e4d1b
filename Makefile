# The README's two commands: `make run` and `make test`. Each installs what is missing first.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
BUILD := build

.PHONY: run test deps page release test-build asan-build test-core test-core-asan test-web test-e2e bench clean

deps:
	bash scripts/install-deps

page: deps
	cd web && npm run build --silent

release: page
	cmake -S native -B $(BUILD)/release -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build $(BUILD)/release -j $(JOBS)

run: release
	$(BUILD)/release/wrenfold

test-build: page
	cmake -S native -B $(BUILD)/test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWRENFOLD_TESTS=ON >/dev/null
	cmake --build $(BUILD)/test -j $(JOBS)

# The core's tests under AddressSanitizer and UndefinedBehaviorSanitizer; no desktop module.
asan-build: page
	cmake -S native -B $(BUILD)/asan -DCMAKE_BUILD_TYPE=Debug -DWRENFOLD_TESTS=ON -DWRENFOLD_SANITIZE=ON \
	  -DWRENFOLD_DESKTOP=OFF >/dev/null
	cmake --build $(BUILD)/asan -j $(JOBS)

test-web: deps
	cd web && npm test --silent

test-core: test-build
	cd $(BUILD)/test && ctest --output-on-failure -j $(JOBS)

test-core-asan: asan-build
	cd $(BUILD)/asan && ctest --output-on-failure -j $(JOBS)

test-e2e: test-build
	bash e2e/run $(BUILD)/test

test: test-web test-core test-core-asan test-e2e

bench: test-build release
	bash native/bench/run $(BUILD)/release $(BUILD)/test

clean:
	rm -rf $(BUILD) web/dist
