# Two entry points do the whole set-up on a fresh machine:
#   make test   installs everything, builds, runs the C++ and Python tests, and
#               checks the wheel in fresh environments of the oldest and newest Python
#   make demo   installs everything, builds, runs `orbo run` against local stand-ins
# and one for users:
#   make wheel  builds dist/orbo-*-manylinux_*.whl, which carries what it needs
SHELL := /bin/bash
PYTHON ?= python3
VENV := .venv
VPY := $(VENV)/bin/python
BUILD := build/cpp
# Position-independent archives of abseil, RE2 and yaml-cpp (cmake/static_archives.cmake).
PIC_PREFIX := build/third_party
# The module's builds, by CMake directly and through pip, must link them.
PIP_CMAKE_DEFINES := --config-settings=cmake.define.ORBO_PIC_PREFIX=$(abspath $(PIC_PREFIX)) \
  --config-settings=cmake.define.ORBO_REQUIRE_PIC_ARCHIVES=ON
JOBS ?= $(shell nproc)

WHEEL_PLATFORM := manylinux_2_35_x86_64

.PHONY: test demo deps system-deps python-deps pic-archives cpp ctest install pytest wheel smoke clean

test: deps cpp ctest install pytest smoke

system-deps:
	bash scripts/install-system-deps.sh

$(VENV)/.deps-stamp: requirements-dev.txt
	test -x $(VPY) || $(PYTHON) -m venv $(VENV)
	$(VPY) -m pip install --quiet --upgrade pip
	$(VPY) -m pip install --quiet -r requirements-dev.txt
	touch $@

python-deps: $(VENV)/.deps-stamp

deps: system-deps python-deps

# Quick when the archives match the installed Debian versions.
pic-archives: deps
	$(VPY) scripts/build_pic_archives.py -j $(JOBS) $(PIC_PREFIX)

cpp: deps pic-archives
	$(VENV)/bin/cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython_EXECUTABLE=$(abspath $(VPY)) \
	  -DORBO_WERROR=ON -DORBO_BUILD_BENCH=ON -DORBO_PIC_PREFIX=$(abspath $(PIC_PREFIX)) -DORBO_REQUIRE_PIC_ARCHIVES=ON
	$(VENV)/bin/cmake --build $(BUILD) -j $(JOBS)

ctest: cpp
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

install: deps pic-archives
	$(VPY) -m pip install --quiet --no-build-isolation $(PIP_CMAKE_DEFINES) .

pytest: install
	cd tests/python && ../../$(VPY) -m pytest -q

# The stable-ABI wheel, then repaired: the shared libraries it needs beyond
# the manylinux set are copied into it (auditwheel, from the package index).
wheel: deps pic-archives
	rm -rf dist/raw dist/orbo-*.whl
	$(VPY) -m pip wheel --quiet --no-build-isolation --no-deps $(PIP_CMAKE_DEFINES) -w dist/raw .
	PATH="$(abspath $(VENV))/bin:$$PATH" $(VENV)/bin/auditwheel repair --plat $(WHEEL_PLATFORM) -w dist dist/raw/orbo-*.whl
	rm -rf dist/raw

smoke: wheel
	$(VPY) scripts/wheel_smoke.py dist/orbo-*-$(WHEEL_PLATFORM).whl

demo: deps install
	$(VPY) scripts/demo.py

clean:
	rm -rf build dist $(VENV)
