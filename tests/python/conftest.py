"""Shared fixtures of the end-to-end tests: they drive the installed module."""

import os
import pathlib

import pytest


@pytest.fixture
def home(tmp_path, monkeypatch):
    """A private HOME and TMPDIR for one test."""
    home_dir = tmp_path / "home"
    temp_dir = tmp_path / "tmp"
    home_dir.mkdir()
    temp_dir.mkdir()
    monkeypatch.setenv("HOME", str(home_dir))
    monkeypatch.setenv("TMPDIR", str(temp_dir))
    return home_dir


# ---------------------------------------------------------------- stand-ins
# The stand-in services live in the source tree, next to this directory.
import sys  # noqa: E402

REPO_ROOT = pathlib.Path(__file__).resolve().parents[2]
if str(REPO_ROOT) not in sys.path:
    sys.path.insert(0, str(REPO_ROOT))


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    setattr(item, "report_" + report.when, report)


@pytest.fixture(scope="session")
def _control_plane_server():
    from standin import ControlPlane

    plane = ControlPlane()
    plane.start()
    yield plane
    plane.stop()


@pytest.fixture
def control_plane(_control_plane_server, request):
    """The stand-in control plane, with no scripts, an empty request log and
    fresh state; its request log is printed when the test fails."""
    plane = _control_plane_server
    plane.reset()
    yield plane
    report = getattr(request.node, "report_call", None)
    if report is not None and report.failed:
        print("\n--- stand-in control plane requests ---\n" + plane.log_text())


@pytest.fixture(scope="session")
def _object_store_server():
    from standin import ObjectStore

    store = ObjectStore()
    store.start()
    yield store
    store.stop()


@pytest.fixture
def object_store(_object_store_server, request):
    """The stand-in object store, empty and unscripted; its request log is
    printed when the test fails."""
    store = _object_store_server
    store.reset()
    yield store
    report = getattr(request.node, "report_call", None)
    if report is not None and report.failed:
        print("\n--- stand-in object store requests ---\n" + store.log_text())
