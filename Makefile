# The two commands of the README: `make run` and `make test`.
JOBS ?= $(shell nproc)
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
	cd build/test && ctest --output-on-failure -j $(JOBS)

clean:
	rm -rf build
