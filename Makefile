# The two commands a new user needs: `make run` and `make test`.
# Both install missing Debian packages first (scripts/setup.sh, via apt-get).
BUILD      ?= build
ASAN_BUILD ?= build-asan
JOBS       ?= $(shell nproc)
CMAKE_ARGS ?=
PREFIX     ?= /usr/local
# The package test installs into /usr with apt: by default only when root (CI).
PACKAGE_TEST ?= $(shell [ "$$(id -u)" = 0 ] && echo 1 || echo 0)

.PHONY: all setup build player run test test-asan check-asan check-tsan fuzz clean bench install package package-test

all: build

setup:
	@scripts/setup.sh

build: setup
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_ARGS)
	cmake --build $(BUILD) -j $(JOBS)

# The player and the MIDI module it loads, not the tests.
player: setup
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_ARGS)
	cmake --build $(BUILD) -j $(JOBS) --target corvane

# Without a display, the player runs on a private X server; the script says
# which, and saves a screenshot. Job control gives the player the terminal,
# so Ctrl+C ends it and not make. The build tree's player loads its MIDI
# module from the build tree (CORVANE_MODULE_DIR).
run: player
	@export CORVANE_MODULE_DIR=$(abspath $(BUILD))/lib/corvane/modules; \
	if [ -z "$$DISPLAY" ] && [ -z "$$WAYLAND_DISPLAY" ]; then \
	  bash -mc 'scripts/run-headless.sh $(BUILD)/corvane'; \
	else bash -mc '$(BUILD)/corvane'; fi

# The whole suite, with its own X server, session bus and sound server, in
# stages (scripts/test-all.sh): release, ASan+UBSan, TSan, fuzzers, and as
# root the Debian package. Ends with one line: "N passed, N failed".
test: setup
	@BUILD=$(BUILD) ASAN_BUILD=$(ASAN_BUILD) JOBS=$(JOBS) CMAKE_ARGS="$(CMAKE_ARGS)" \
	  PACKAGE_TEST=$(PACKAGE_TEST) FUZZ_SECONDS=$(FUZZ_TEST_SECONDS) scripts/test-all.sh

check-asan: setup
	@STAGES=asan BUILD=$(BUILD) ASAN_BUILD=$(ASAN_BUILD) JOBS=$(JOBS) CMAKE_ARGS="$(CMAKE_ARGS)" scripts/test-all.sh

check-tsan: setup
	@STAGES=tsan BUILD=$(BUILD) JOBS=$(JOBS) CMAKE_ARGS="$(CMAKE_ARGS)" scripts/test-all.sh

test-asan: check-asan

# libFuzzer harnesses (clang), each run for FUZZ_SECONDS with the test media as seeds.
FUZZ_BUILD   ?= build-fuzz
FUZZ_SECONDS ?= 300
FUZZ_TEST_SECONDS ?= 20
fuzz: setup
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCORVANE_FUZZ=ON -DCORVANE_SANITIZE=ON \
	  -DBUILD_TESTING=OFF -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link $(CMAKE_ARGS)
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_smf fuzz_mp3 fuzz_ogg fuzz_open
	fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS) $(CURDIR)/tests/data

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) build-tsan $(FUZZ_BUILD)

# bin/corvane, its desktop entry, icons and AppStream metadata under PREFIX
# (DESTDIR is honoured too).
install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

# The Debian package $(BUILD)/corvane_<version>_<arch>.deb (packaging/).
package: build
	cmake --build $(BUILD) --target package

# As root: installs that package with apt, runs the installed program, removes it.
package-test: package
	CORVANE_PACKAGE_TEST=1 scripts/test-env.sh ctest --test-dir $(BUILD) --output-on-failure -L packaging

# Benchmarks against the tools a user would pick instead (bench/): a release
# build of its own, its own X and sound server; BENCH_REPS=1 for a quick run.
BENCH_BUILD ?= build-bench
bench: setup
	@bench/setup.sh
	cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_BENCH=ON $(CMAKE_ARGS)
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target corvane-bench
	scripts/test-env.sh $(BENCH_BUILD)/bench/corvane-bench
