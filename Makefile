# Two entry points do the whole set-up on a fresh machine:
#   make test   installs everything, builds, runs the C++ and Python tests
#   make demo   installs everything, builds, runs `orbo run` against local stand-ins
SHELL := /bin/bash
PYTHON ?= python3
VENV := .venv
VPY := $(VENV)/bin/python
BUILD := build/cpp
JOBS ?= $(shell nproc)

.PHONY: test demo deps system-deps python-deps cpp ctest install pytest clean

test: deps cpp ctest install pytest

system-deps:
	bash scripts/install-system-deps.sh

$(VENV)/.deps-stamp: requirements-dev.txt
	test -x $(VPY) || $(PYTHON) -m venv $(VENV)
	$(VPY) -m pip install --quiet --upgrade pip
	$(VPY) -m pip install --quiet -r requirements-dev.txt
	touch $@

python-deps: $(VENV)/.deps-stamp

deps: system-deps python-deps

cpp: deps
	$(VENV)/bin/cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython_EXECUTABLE=$(abspath $(VPY)) \
	  -DORBO_WERROR=ON -DORBO_BUILD_BENCH=ON
	$(VENV)/bin/cmake --build $(BUILD) -j $(JOBS)

ctest: cpp
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

install: deps
	$(VPY) -m pip install --quiet --no-build-isolation .

pytest: install
	cd tests/python && ../../$(VPY) -m pytest -q

demo: deps install
	$(VPY) scripts/demo.py

clean:
	rm -rf build $(VENV)
