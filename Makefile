# The two commands of the README: `make run` and `make test`.
JOBS ?= $(shell nproc)
# Tests wait on services, sockets and child programs much of the time: on a small machine two
# per core keep the cores busy (2 cores: 164 s against 220 s with one per core). On a larger
# one the page faults of many sanitizer processes contend instead (8 cores: 90 s with 8, 136 s
# with 16), so one per core.
TEST_JOBS ?= $(shell n=$$(nproc); if [ $$n -le 4 ]; then echo $$((2 * n)); else echo $$n; fi)
CMAKE_FLAGS ?=

.PHONY: all run test bootstrap release test-build format-check clean

all: release

bootstrap:
	@scripts/bootstrap

release: bootstrap
	cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
	cmake --build build/release -j $(JOBS)

run: release
	@scripts/run build/release

test-build: bootstrap
	cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZOLVA_SANITIZE=ON $(CMAKE_FLAGS)
	cmake --build build/test -j $(JOBS)

# Quick, and first: a file that does not match .clang-format fails the test run.
format-check: bootstrap
	@scripts/check-format

test: format-check test-build
	cd build/test && ctest --output-on-failure -j $(TEST_JOBS)

clean:
	rm -rf build
