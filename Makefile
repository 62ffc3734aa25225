# The two commands of the README: `make run` and `make test`.
JOBS ?= $(shell nproc)
# Tests wait on services, sockets and child programs much of the time: on a small machine two
# per core keep the cores busy (2 cores: 164 s against 220 s with one per core). On a larger
# one the page faults of many sanitizer processes contend instead (8 cores: 90 s with 8, 136 s
# with 16), so one per core.
TEST_JOBS ?= $(shell n=$$(nproc); if [ $$n -le 4 ]; then echo $$((2 * n)); else echo $$n; fi)
CMAKE_FLAGS ?=

# The fuzz targets (fuzz/): a clang build of their own; `make test` runs each for
# FUZZ_SMOKE_SECONDS on its seeds, `make fuzz` for FUZZ_SECONDS each, keeping what it finds in
# FUZZ_DIR (outside the tree).
FUZZ_SMOKE_SECONDS ?= 5
FUZZ_SECONDS ?= 600
FUZZ_DIR ?= $(HOME)/.cache/zolva-fuzz
FUZZ_JOBS_BUILD ?= $(JOBS)

.PHONY: all run test root-check bootstrap release test-build format-check edge-check clean fuzz-build fuzz-smoke fuzz windows-compile lock-check windows-test windows-deps windows

all: release

bootstrap:
	@scripts/bootstrap

release: bootstrap
	cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
	cmake --build build/release -j $(JOBS)

# Only what it runs: the service, the tool, the simulated machine's program and the event
# catalogue (not the test programs and benchmarks of `release`).
RUN_TARGETS = zolva_server zolvactl zolva-simhost zolva_l10n

run: bootstrap
	cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
	cmake --build build/release -j $(JOBS) --target $(RUN_TARGETS)
	@scripts/run build/release

# The sanitizer build is clang's: gcc's AddressSanitizer pads every one of UndefinedBehaviorSanitizer's
# million check records as a global of its own (62 MB of data in the service, registered at
# every process start), and its objects take a third more CPU to compile. Measured: a cold build
# of the service, the tool and the simulated machine 975 CPU-s against 1,458; a tool run 0.09
# CPU-s against 0.22. The release build stays gcc's.
SANITIZE_COMPILERS = -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
test-build: bootstrap
	cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZOLVA_SANITIZE=ON $(SANITIZE_COMPILERS) $(CMAKE_FLAGS)
	cmake --build build/test -j $(JOBS)

# Quick, and first: a file that does not match .clang-format fails the test run.
format-check: bootstrap
	@scripts/check-format

# Every #include of product code against the allowed folder edges (scripts/include_edges.txt).
edge-check: bootstrap
	@scripts/check-edges

# The third-party libraries of the Windows programs, cross-built from Debian's source packages
# into a prefix in the cache outside the clone (scripts/windows-deps): once per machine and
# recipe, later runs and other clones reuse it. It prints the prefix's folder.
WIN_DEPS_JOBS ?= $(JOBS)
windows-deps: bootstrap
	@JOBS=$(WIN_DEPS_JOBS) nice scripts/windows-deps

# zolva_server.exe and zolvactl.exe for Windows x64 (windows/README.md), linked against that
# prefix (built first when the cache lacks it), with the platform test program.
WIN_CMAKE = cmake -S windows -B build/win -G Ninja -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/windows/mingw-w64.cmake
windows: windows-deps
	$(WIN_CMAKE) -DZOLVA_WIN_DEPS=$$(scripts/windows-deps --path)
	cmake --build build/win -j $(JOBS)

# Every product source compiled for Windows x64 with mingw-w64 against the real Windows headers
# and the host's third-party headers, no prefix: compile only; any error fails.
windows-compile: bootstrap
	$(WIN_CMAKE) -DZOLVA_WIN_DEPS=
	cmake --build build/win -j $(JOBS)

# The lock contracts (ABSL_GUARDED_BY, ABSL_EXCLUSIVE_LOCKS_REQUIRED on zolva::Mutex) checked by
# clang's -Wthread-safety over the service, the RAID core and the libraries under them, every
# warning an error (lockcheck/): compile only. Then its probe: code that breaks a contract must
# be refused.
lock-check: bootstrap
	CC=clang CXX=clang++ cmake -S lockcheck -B build/lockcheck -G Ninja
	cmake --build build/lockcheck -j $(JOBS)
	cd build/lockcheck && ctest --output-on-failure

# The Windows programs under wine (windows/testing/run): the link (the prefix first when the
# cache lacks it), the platform tests that need no device of ours, and the checks of both
# programs against the Linux programs of build/test. A prefix of its own in the build folder
# (made at its first start), no display, TMPDIR in the build folder, and the wine server waited
# for, so that nothing of the run outlives it. Where the prefix's sources cannot be had (no
# archive), the run says so loudly and runs the compile and the platform tests alone.
windows-test: bootstrap
	@WIN_DEPS_JOBS=$(WIN_DEPS_JOBS) JOBS=$(JOBS) windows/testing/run $(CURDIR)/build/test/bin

fuzz-build: bootstrap
	CC=clang CXX=clang++ cmake -S fuzz -B build/fuzz -G Ninja
	cmake --build build/fuzz -j $(FUZZ_JOBS_BUILD)

fuzz-smoke: fuzz-build
	@fuzz/run smoke $(FUZZ_SMOKE_SECONDS)

fuzz: fuzz-build
	@FUZZ_DIR=$(FUZZ_DIR) fuzz/run long $(FUZZ_SECONDS)

# Tests start programs in namespaces of their own (unshare) and as other users (setpriv): they
# need root. Checked first, so that a run without it stops at once instead of failing tests.
root-check:
	@if [ "$$(id -u)" -ne 0 ]; then \
	  echo "make test needs root: its tests use unshare and setpriv (run it as root, e.g. sudo make test)" >&2; \
	  exit 1; \
	fi

test: root-check format-check edge-check lock-check test-build fuzz-build
	cd build/test && ctest --output-on-failure -j $(TEST_JOBS)
	@fuzz/run smoke $(FUZZ_SMOKE_SECONDS)
	@$(MAKE) --no-print-directory windows-test

clean:
	rm -rf build
