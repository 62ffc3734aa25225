# The two commands of the README: `make run` and `make test`.
JOBS ?= $(shell nproc)
# Tests wait on services, sockets and child programs much of the time: two per core keep the
# cores busy (on 2 cores: 164 s against 220 s with one per core).
TEST_JOBS ?= $(shell echo $$(( 2 * $$(nproc) )))
CMAKE_FLAGS ?=

.PHONY: all run test bootstrap release test-build clean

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

test: test-build
	cd build/test && ctest --output-on-failure -j $(TEST_JOBS)

clean:
	rm -rf build
