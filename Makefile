# The two commands a new user needs: `make run` and `make test`.
# Both install missing Debian packages first (scripts/setup.sh, via apt-get).
BUILD      ?= build
ASAN_BUILD ?= build-asan
JOBS       ?= $(shell nproc)
CMAKE_ARGS ?=
PREFIX     ?= /usr/local
# The package test installs into /usr with apt: by default only when root (CI).
PACKAGE_TEST ?= $(shell [ "$$(id -u)" = 0 ] && echo 1 || echo 0)

.PHONY: all setup build run test test-asan check-asan fuzz clean bench install package package-test

all: build

setup:
	@scripts/setup.sh

build: setup
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_ARGS)
	cmake --build $(BUILD) -j $(JOBS)

run: build
	@if [ -z "$$DISPLAY" ] && [ -z "$$WAYLAND_DISPLAY" ]; then \
	  echo "make run: no display; starting the player on a private Xvfb (see scripts/test-env.sh)"; \
	  scripts/test-env.sh $(BUILD)/corvane; \
	else $(BUILD)/corvane; fi

# The whole suite, with its own X server and sound server; then the same suite
# built with AddressSanitizer and UndefinedBehaviorSanitizer. As root, the
# suite also installs the Debian package, runs it and removes it.
test: build $(if $(filter 1,$(PACKAGE_TEST)),package)
	CORVANE_PACKAGE_TEST=$(PACKAGE_TEST) scripts/test-env.sh ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
	$(MAKE) check-asan
	$(MAKE) fuzz FUZZ_SECONDS=20

check-asan: setup
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCORVANE_SANITIZE=ON $(CMAKE_ARGS)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	LSAN_OPTIONS=suppressions=$(CURDIR)/scripts/lsan.supp:print_suppressions=0 \
	  scripts/test-env.sh ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS) -LE nosan

test-asan: check-asan

# libFuzzer harnesses (clang), each run for FUZZ_SECONDS with the test media as seeds.
FUZZ_BUILD   ?= build-fuzz
FUZZ_SECONDS ?= 300
fuzz: setup
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCORVANE_FUZZ=ON -DCORVANE_SANITIZE=ON \
	  -DBUILD_TESTING=OFF -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link $(CMAKE_ARGS)
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_smf fuzz_mp3 fuzz_open
	fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS) $(CURDIR)/tests/media

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)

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
