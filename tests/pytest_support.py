"""What the two pytest suites share (tests/python, orbo end to end, and
tests/standin, the stand-ins' own tests): the stand-in services as fixtures,
which print their request logs when a test fails, and the time limit of
every test. Each suite's conftest.py loads this module as a plugin."""

import faulthandler
import os

import pytest

# A test that hangs prints the stack of every thread and ends the run with
# status 1 rather than stalling it. Three minutes: far above the slowest
# test (about ten seconds) and above the bounded waits the tests set
# themselves (two minutes at most), whose own messages say more.
TIME_LIMIT = 180

_stderr = pytest.StashKey[int]()


def pytest_configure(config):
    # Standard error as it is outside pytest's capture, which swallows
    # whatever a test writes while it runs.
    config.stash[_stderr] = os.dup(2)
    config.addinivalue_line("markers", "time_limit(seconds): the limit of a test that runs long on purpose (a "
                                       "loop of many rounds), instead of TIME_LIMIT")
    config.addinivalue_line("markers", "long: a stress or silent-network test of a minute or more, which `make "
                                       "check` (-m 'not long') leaves to `make test`")


def pytest_unconfigure(config):
    os.close(config.stash[_stderr])


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_protocol(item, nextitem):
    own = item.get_closest_marker("time_limit")
    faulthandler.dump_traceback_later(own.args[0] if own else TIME_LIMIT, exit=True, file=item.config.stash[_stderr])
    try:
        yield
    finally:
        faulthandler.cancel_dump_traceback_later()


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    setattr(item, "report_" + report.when, report)


def _print_log_if_failed(request, title, service):
    report = getattr(request.node, "report_call", None)
    if report is not None and report.failed:
        print(f"\n--- {title} ---\n" + service.log_text())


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
    _print_log_if_failed(request, "stand-in control plane requests", plane)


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
    _print_log_if_failed(request, "stand-in object store requests", store)
