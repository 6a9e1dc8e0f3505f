# Entry points: `make run` starts the console, `make test` builds and runs every test.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
PORT ?= 8080
# Warnings are errors in CI (CI=true) and whenever WERROR=ON is given.
WERROR ?= $(if $(CI),ON,OFF)
PREFIX ?= /usr/local

.PHONY: deps configure build test run bench soak test-asan test-tsan fuzz install package clean format

deps:
	@scripts/deps.sh

configure:
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) \
	  -DZELTO_WERROR=$(WERROR) -DCMAKE_INSTALL_PREFIX=$(PREFIX) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: deps build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 600

run: deps build
	@$(BUILD_DIR)/bin/zelto dashboard --port $(PORT)

bench: deps build
	@scripts/bench.sh $(BUILD_DIR)

# The console under 60 s of load, 200 run start/kill cycles and 1,000 uploads (a few minutes).
soak: deps build
	@python3 bench/soak.py $(BUILD_DIR)/bin/zelto

# AddressSanitizer and UndefinedBehaviorSanitizer over the unit, API and launcher tests: any
# report ends the process with an error, so it fails the test that caused it. Warnings are
# not errors here: GCC's instrumentation makes it warn of "maybe uninitialized" values that
# are not (the plain build keeps -Werror).
ASAN_OPTIONS_ALL = detect_leaks=1
UBSAN_OPTIONS_ALL = print_stacktrace=1:halt_on_error=1
test-asan: deps
	@cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DZELTO_SANITIZE=address,undefined -DZELTO_BENCHMARKS=OFF -DZELTO_WERROR=OFF >/dev/null
	@cmake --build build-asan -j $(JOBS)
	@cd build-asan && ASAN_OPTIONS=$(ASAN_OPTIONS_ALL) UBSAN_OPTIONS=$(UBSAN_OPTIONS_ALL) \
	  ctest --output-on-failure -j $(JOBS) --timeout 900 -L 'unit|api|cli' -LE no_asan

test-tsan: deps
	@cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELTO_SANITIZE=thread \
	  -DZELTO_BENCHMARKS=OFF >/dev/null
	@cmake --build build-tsan -j $(JOBS) --target zelto_supervision_tests zelto_console_tests
	@cd build-tsan && ctest --output-on-failure -j $(JOBS) --timeout 900 -L tsan

# libFuzzer targets (clang), each run for FUZZ_SECONDS from its seed corpus in fuzz/corpus/.
FUZZ_SECONDS ?= 60
fuzz: deps
	@cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
	  -DCMAKE_CXX_COMPILER=clang++ -DZELTO_FUZZ=ON -DZELTO_BENCHMARKS=OFF >/dev/null
	@cmake --build build-fuzz -j $(JOBS) --target zelto_fuzzers
	@scripts/fuzz.sh build-fuzz $(FUZZ_SECONDS)

install: build
	@cmake --install $(BUILD_DIR) --prefix $(PREFIX)

package: build
	@cd $(BUILD_DIR) && cpack -G DEB

format:
	@git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

clean:
	@rm -rf $(BUILD_DIR) build-asan build-tsan build-fuzz
