# User-facing targets. `make test` installs what is missing, builds everything and runs every
# test; `make run` builds the three programs and starts the desktop app.
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
FUZZ_SECONDS ?= 10

.PHONY: all deps configure build programs test test-asan fuzz-smoke bench run clean

all: build

deps:
	@scripts/install-deps

# Configured once per set of flags; after that Ninja re-runs CMake itself when a CMakeLists.txt changes.
CONFIGURE = -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWELL_WERROR=ON $(CMAKE_FLAGS)
configure: deps
	@if [ -f build/build.ninja ] && [ "$$(cat build/.configured-with 2>/dev/null)" = '$(CONFIGURE)' ]; then :; else \
	  cmake -S . -B build $(CONFIGURE) && printf '%s' '$(CONFIGURE)' > build/.configured-with; fi

build: configure
	cmake --build build -j $(JOBS)

# The suite runs off the network where the machine allows it, and fails when it leaves a process
# running (scripts/run-tests).
test: build fuzz-smoke
	scripts/run-tests build --output-on-failure -j $(JOBS)

# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan: deps
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTARNWELL_SANITIZE=ON -DTARNWELL_BENCH=OFF -DTARNWELL_WERROR=ON $(CMAKE_FLAGS)
	cmake --build build-asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 scripts/run-tests build-asan --output-on-failure -j $(JOBS)

# Every libFuzzer target for a short, bounded time (clang build in build-fuzz).
fuzz-smoke: deps
	cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 \
	  -DTARNWELL_FUZZ=ON -DTARNWELL_TESTS=OFF -DTARNWELL_BENCH=OFF -DTARNWELL_WERROR=OFF
	cmake --build build-fuzz -j $(JOBS) --target fuzz_targets
	scripts/fuzz-smoke build-fuzz $(FUZZ_SECONDS)

bench: build
	scripts/run-benchmarks build

# `make run ARGS=path/to/document.ofd` opens documents at start. It builds only what it starts.
programs: configure
	cmake --build build -j $(JOBS) --target programs

run: programs
	scripts/run-app build $(ARGS)

clean:
	rm -rf build build-asan build-fuzz
