# Reelhouse: `make run` starts the server, `make test` runs the whole test suite.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)

# What scripts/install-deps installs: building and running need the least
# (run), the package a little more (deb), the tests everything (test). The
# targets below pass theirs down to `deps`.
DEPS = run
deb: DEPS = deb
test test-asan test-tsan fuzz: DEPS = test

.PHONY: all deps configure build run test test-asan test-tsan fuzz deb clean \
        windows-deps windows windows-zip test-windows

all: build

deps:
	@scripts/install-deps $(DEPS)

configure: deps
	@cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	$(BUILD_DIR)/reelhouse

test: build
	cd $(BUILD_DIR) && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j $(JOBS) --timeout 300
	@$(MAKE) --no-print-directory test-asan test-tsan

# The Debian package, build/reelhouse_VERSION_amd64.deb, from the install rules.
deb: build
	cd $(BUILD_DIR) && cpack -G DEB

# The core (server/, catalogue/) and its tests again under the sanitizers, each
# in its own folder with clang; any report fails the run. The thread sanitizer
# runs without address randomisation, whose wide layouts it cannot map. The
# hardening flags stay out: _FORTIFY_SOURCE's checks and the sanitizers'
# interceptors get in each other's way.
SAN_CONFIGURE = -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DREELHOUSE_CORE_ONLY=ON \
  -DREELHOUSE_HARDENING=OFF
SAN_CTEST = ctest --output-on-failure -j $(JOBS) --timeout 600
NO_ASLR = setarch $(shell uname -m) -R
export ASAN_OPTIONS = detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS = print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS = halt_on_error=1:second_deadlock_stack=1

test-asan: deps
	@cmake -S . -B build-asan $(SAN_CONFIGURE) \
	  "-DCMAKE_CXX_FLAGS=-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer" >/dev/null
	@cmake --build build-asan -j $(JOBS)
	cd build-asan && $(SAN_CTEST)

test-tsan: deps
	@cmake -S . -B build-tsan $(SAN_CONFIGURE) "-DCMAKE_CXX_FLAGS=-fsanitize=thread -fno-omit-frame-pointer" >/dev/null
	@$(NO_ASLR) cmake --build build-tsan -j $(JOBS)
	cd build-tsan && $(NO_ASLR) $(SAN_CTEST)

# Each fuzz target for FUZZ_SECONDS (CI: 60) with libFuzzer, ASan and UBSan.
FUZZ_SECONDS ?= 60
fuzz: deps
	@cmake -S . -B build-fuzz $(SAN_CONFIGURE) -DREELHOUSE_FUZZ=ON \
	  "-DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer" >/dev/null
	@cmake --build build-fuzz -j $(JOBS) --target connection_fuzz fields_fuzz store_fuzz media_fuzz http_fuzz
	fuzz/run build-fuzz $(FUZZ_SECONDS)

# Windows (x64): cross-built with mingw-w64 into build-win/, tested under wine.
# The first run builds Qt for Windows into a cache outside the checkout
# (scripts/install-deps-windows); later runs reuse it. Linux builds need none of it.
WIN_BUILD_DIR ?= build-win
WIN_JOBS ?= 8

windows-deps:
	@scripts/install-deps-windows

windows:
	@prefixes=$$(scripts/install-deps-windows --prefixes) && \
	  cmake -S . -B $(WIN_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	    -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mingw-w64-x86_64.cmake "-DREELHOUSE_WIN_PREFIXES=$$prefixes" >/dev/null
	@cmake --build $(WIN_BUILD_DIR) -j $(WIN_JOBS)

# build-win/reelhouse-VERSION-windows-x64.zip: the programs, Qt's DLLs and plugins, licences, README.txt.
windows-zip: windows
	@cmake --build $(WIN_BUILD_DIR) --target windows-zip

# The core's and the window's tests through wine, then the unpacked zip on port 1400.
test-windows: windows-zip
	tests/windows/run-tests $(WIN_BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR) build-asan build-tsan build-fuzz $(WIN_BUILD_DIR)
