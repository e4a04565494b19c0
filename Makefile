# Thin wrapper over CMake: every target first makes sure the Debian packages
# are there, so a fresh machine needs nothing but these commands.
RELEASE_DIR := build
TEST_DIR    := build-asan
FUZZ_DIR    := build-fuzz
TSAN_DIR    := build-tsan
PACKAGE_DIR := build-package
FUZZ_SECONDS ?= 60
JOBS        ?= $(shell nproc)

.PHONY: all deps build test tsan fuzz run bench install package package-check clean

all: build

deps:
	@scripts/install-deps

build: deps
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release
	cmake --build $(RELEASE_DIR) -j $(JOBS)

test: deps
	cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTOLVANE_SANITIZE=ON \
		-DTOLVANE_BUILD_BENCH=OFF
	cmake --build $(TEST_DIR) -j $(JOBS)
	cd $(TEST_DIR) && ctest --output-on-failure -j $(JOBS)

# The engine's and the command line's tests under ThreadSanitizer: every
# conversion runs its encoder on a second thread.
tsan: deps
	cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVANE_TSAN=ON \
		-DTOLVANE_BUILD_APP=OFF -DTOLVANE_BUILD_BENCH=OFF
	cmake --build $(TSAN_DIR) -j $(JOBS)
	cd $(TSAN_DIR) && TSAN_OPTIONS="halt_on_error=1 die_after_fork=0" \
		ctest --output-on-failure -j $(JOBS)

# libFuzzer targets built with clang, then each run for FUZZ_SECONDS seconds.
fuzz: deps
	cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DTOLVANE_FUZZ=ON \
		-DTOLVANE_BUILD_APP=OFF -DTOLVANE_BUILD_TESTS=OFF -DTOLVANE_BUILD_BENCH=OFF
	cmake --build $(FUZZ_DIR) -j $(JOBS)
	$(FUZZ_DIR)/fuzz/tolvane-fuzz-seeds $(FUZZ_DIR)/seeds
	FUZZ_SECONDS=$(FUZZ_SECONDS) scripts/run-fuzzers $(FUZZ_DIR)

run: build
	$(RELEASE_DIR)/bin/tolvane

bench: build
	$(RELEASE_DIR)/bin/tolvane-bench

install: build
	cmake --install $(RELEASE_DIR)

# A .deb of its own Release tree, laid out for /usr (the engine library
# private to the programs, in /usr/lib/<triplet>/tolvane), with its Depends
# worked out by dpkg-shlibdeps. Only the package of this version is left.
package: deps
	cmake -S . -B $(PACKAGE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
		-DTOLVANE_BUILD_TESTS=OFF -DTOLVANE_BUILD_BENCH=OFF
	rm -f $(PACKAGE_DIR)/*.deb
	cmake --build $(PACKAGE_DIR) -j $(JOBS) --target package
	@ls $(PACKAGE_DIR)/*.deb

# The package as Debian's own tools judge it: lintian and desktop-file-validate.
package-check: package
	scripts/check-package $(PACKAGE_DIR)/*.deb

clean:
	rm -rf $(RELEASE_DIR) $(TEST_DIR) $(TSAN_DIR) $(FUZZ_DIR) $(PACKAGE_DIR)
