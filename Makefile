# Two entry points do the whole set-up on a fresh machine:
#   make test   installs everything, builds, runs the C++ tests, the Python
#               tests against the wheel and the stand-ins' own tests, then the
#               wheel on minimal Debian 11, 12 and 13 systems (the platform test)
#               and the wheel's build on Debian 13; it checks the C++ layout first
#   make demo   installs everything, builds, runs `orbo run` against local stand-ins
# one for developers' quick loop:
#   make check  the C++ tests and the module built with the system's compiler,
#               ctest, then the Python tests against that module: no zig, no
#               dependency prefix, no Debian systems, and none of the long
#               tests (stress and silent networks), which make test runs
# one for finding memory and threading faults (not part of `make test`):
#   make sanitize  the C++ tests under ASan and UBSan (build/asan), then the
#               upload and channel tests under TSan (build/tsan)
# and one for users:
#   make wheel  builds dist/orbo-*-manylinux2014_x86_64*.whl, for any x86-64
#               Linux with glibc 2.17 or newer
SHELL := /bin/bash
PYTHON ?= python3
VENV := .venv
VPY := $(VENV)/bin/python
# The C++ tests, fuzz targets and benchmarks: g++ and Debian's libraries.
BUILD := build/cpp
# The wheel's compiler wrappers and a link to its dependency prefix, which
# scripts/build_deps.py keeps in a cache outside the build tree.
ZIG_TOOLS := build/zig
WHEEL_PLATFORM := manylinux2014_x86_64
# zig's linker strips the module itself: no strip program of the machine's.
WHEEL_CMAKE := --config-settings=build-dir=build/wheel --config-settings=install.strip=false \
  --config-settings=cmake.define.CMAKE_TOOLCHAIN_FILE=$(abspath cmake/zig_toolchain.cmake) \
  --config-settings=cmake.define.ORBO_ZIG_TOOLS=$(abspath $(ZIG_TOOLS)) \
  --config-settings=cmake.define.ORBO_DEPS_PREFIX=$(abspath $(ZIG_TOOLS))/prefix
WHEEL = $(wildcard dist/orbo-*-$(WHEEL_PLATFORM)*.whl)
JOBS ?= $(shell nproc)

.PHONY: test demo check deps system-deps python-deps wheel-deps cpp ctest wheel install pytest platform clean \
  check-format format sanitize

test: deps check-format cpp ctest install pytest platform

system-deps:
	bash scripts/install-system-deps.sh

# Every package at the version requirements-dev.txt names, those the tools
# bring in included: --no-deps takes nothing else, and pip check fails when
# the file misses one of them.
$(VENV)/.deps-stamp: requirements-dev.txt
	test -x $(VPY) || $(PYTHON) -m venv $(VENV)
	$(VPY) -m pip install --quiet pip==26.3
	$(VPY) -m pip install --quiet --no-deps -r requirements-dev.txt
	$(VPY) -m pip check
	touch $@

python-deps: $(VENV)/.deps-stamp

deps: system-deps python-deps

cpp: deps
	$(VENV)/bin/cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython_EXECUTABLE=$(abspath $(VPY)) \
	  -DORBO_WERROR=ON -DORBO_BUILD_BENCH=ON
	$(VENV)/bin/cmake --build $(BUILD) -j $(JOBS)

ctest: cpp
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The C++ tests (fuzz targets' short runs included) built with ASan and UBSan,
# each in a build directory of its own, then the tests of the uploads' and
# the channel's threads with TSan. Any report fails the test that made it.
# Leak checking is off: the process-wide objects are never destroyed on
# purpose (util/per_process.hpp), and gRPC's own are not either. Debian's
# gRPC, abseil, OpenSSL and cpp-httplib are not built with TSan, which then
# cannot see how they order what they hand between threads: tests/tsan.supp
# leaves out what they do themselves and what gRPC calls back.
# -O1 and line tables only: what the sanitizers' reports need, in half the
# build time of RelWithDebInfo.
SANITIZE_FLAGS := -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" \
  -DPython_EXECUTABLE=$(abspath $(VPY)) -DORBO_WERROR=ON
ASAN_BUILD := build/asan
TSAN_BUILD := build/tsan
TSAN_TESTS := ^(HttpUpload|UrlWithoutQuery|ArtifactUpload|Channel|ConnectionSockets|ConnectionUse)\.
sanitize: deps
	$(VENV)/bin/cmake -S . -B $(ASAN_BUILD) -G Ninja $(SANITIZE_FLAGS) \
	  -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
	$(VENV)/bin/cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS)
	$(VENV)/bin/cmake -S . -B $(TSAN_BUILD) -G Ninja $(SANITIZE_FLAGS) \
	  -DCMAKE_CXX_FLAGS="-fsanitize=thread -fno-omit-frame-pointer"
	$(VENV)/bin/cmake --build $(TSAN_BUILD) -j $(JOBS) --target sdk_tests controlplane_tests
	cd $(TSAN_BUILD) && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(abspath tests/tsan.supp) \
	  ctest --output-on-failure -j $(JOBS) -R '$(TSAN_TESTS)'

# Quick when the cache holds a prefix built from the same sources and script.
wheel-deps: deps
	$(VPY) scripts/build_deps.py -j $(JOBS) $(ZIG_TOOLS)

# The stable-ABI module built by zig for glibc 2.17, then tagged by auditwheel
# (which finds nothing to copy in: the module needs only glibc).
wheel: wheel-deps
	rm -rf dist/raw dist/orbo-*.whl
	$(VPY) -m pip wheel --quiet --no-build-isolation --no-deps $(WHEEL_CMAKE) -w dist/raw .
	PATH="$(abspath $(VENV))/bin:$$PATH" $(VENV)/bin/auditwheel repair --plat $(WHEEL_PLATFORM) -w dist dist/raw/orbo-*.whl
	rm -rf dist/raw

# The development venv runs the wheel users get.
install: wheel
	$(VPY) -m pip install --quiet --force-reinstall --no-deps $(WHEEL)

# Two suites, each from its own folder: orbo end to end, then the stand-ins'
# own tests. Each must collect tests: pytest's status 5 (none collected)
# fails the target like any failure.
pytest: install
	cd tests/python && ../../$(VPY) -m pytest -q
	cd tests/standin && ../../$(VPY) -m pytest -q

# The quick loop: the tests of ctest but those labelled long, then the
# Python tests but those marked long, against the module of $(BUILD) in a
# venv of its own (CHECK_VENV) that takes every other package from the
# development venv. The long ones (the archive's gigabytes and tens of
# thousands of entries, rounds of stress, the silent networks' scenes) run
# in `make test`.
CHECK_VENV := build/check-venv
check: cpp
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) -LE long
	$(VPY) scripts/check_venv.py $(BUILD) $(CHECK_VENV)
	cd tests/python && ../../$(CHECK_VENV)/bin/python -m pytest -q -m "not long"
	cd tests/standin && ../../$(CHECK_VENV)/bin/python -m pytest -q -m "not long"

# The wheel on minimal Debian 11, 12 and 13 systems, then the wheel's own
# build on Debian 13, which must give the same module.
platform: install
	$(VPY) scripts/platform_test.py $(WHEEL)
	$(VPY) scripts/platform_build.py $(WHEEL)

# The C++ layout of .clang-format, by the clang-format that
# requirements-dev.txt pins: check-format fails on a file that differs,
# format rewrites such files.
check-format: python-deps
	bash scripts/check_format.sh

format: python-deps
	bash scripts/check_format.sh --fix

demo: deps install
	$(VPY) scripts/demo.py

clean:
	rm -rf build dist $(VENV)
