"""One SDK process, many submissions over the hours: the shared connection to
the control plane meets restarts, servers that close idle connections and
rolling GOAWAYs, and every submission must behave as the first one of a new
process would."""

import json
import subprocess
import sys
import threading
import time

import pytest
from standin import ControlPlane, defaults

import conftest
from relay import Relay
from sdk_program import PROGRAM, SdkProgram

def configure(home, url):
    """HOME's configuration, for the control plane at `url`."""
    directory = home / ".orbo"
    directory.mkdir(mode=0o700, exist_ok=True)
    (directory / "config.yaml").write_text(conftest.config_yaml(
        url, deployment={"name": "standin", "id": defaults.DEPLOYMENT_ID},
        space={"name": "default", "id": defaults.SPACE_ID}))


@pytest.fixture
def plane(home, object_store):
    """A control plane of the test's own, which it may restart or stop, with
    HOME configured for it (USER is alice)."""
    own = ControlPlane()
    own.start()
    own.upload_url_for = object_store.presign
    configure(home, own.url)
    conftest.write_token_cache(home)
    yield own
    own.stop()


@pytest.fixture
def relay(plane, home):
    """A relay in front of the test's control plane (tests/python/relay.py),
    which HOME is configured for instead."""
    own = Relay(plane.port)
    configure(home, own.url)
    yield own
    own.close()


@pytest.fixture(scope="session")
def boot_clock_library(tmp_path_factory):
    return conftest.preload_library(tmp_path_factory, "boot_clock_shift")


class BootClock:
    """The clock that counts a program's connection idle time, moved ahead by
    the test instead of waiting (tests/python/boot_clock_shift.c)."""

    def __init__(self, library, directory):
        self._file = directory / "boot_clock_shift"
        self._file.write_text("0")
        self._seconds = 0
        self.env = {"LD_PRELOAD": str(library), "BOOT_CLOCK_SHIFT_FILE": str(self._file)}

    def advance(self, seconds):
        self._seconds += seconds
        self._file.write_text(str(self._seconds))


@pytest.fixture
def boot_clock(boot_clock_library, tmp_path):
    return BootClock(boot_clock_library, tmp_path)


@pytest.fixture
def program(plane, tmp_path, monkeypatch):
    monkeypatch.setenv("USER", "alice")
    started = []

    def start(**env):
        started.append(SdkProgram(tmp_path, env))
        return started[-1]

    yield start
    for each in started:
        each.close()


def first_submission_error(tmp_path):
    """What a new process's first submission says while the control plane is down."""
    script = tmp_path / "once.py"
    script.write_text(PROGRAM)
    out = subprocess.run([sys.executable, str(script)], input="run\n", capture_output=True, text=True, timeout=60)
    assert out.stdout.startswith("ready\n"), out.stderr
    return json.loads(out.stdout.splitlines()[1])


def test_submissions_right_after_restarts_connect_anew(plane, program):
    sdk = program()
    assert sdk.run() == ["ok"]
    for _ in range(8):
        plane.restart()
        assert sdk.run() == ["ok"]
    assert sdk.run(3) == ["ok"] * 3
    # Nothing happened in between: the live connection was taken again.
    peers = plane.peers()
    assert sdk.run() == ["ok"]
    assert plane.peers() == peers


def test_with_the_control_plane_down_a_submission_fails_as_a_first_one(plane, program, tmp_path):
    sdk = program()
    assert sdk.run() == ["ok"]
    port = plane.port
    plane.stop()
    expected = first_submission_error(tmp_path)
    assert expected.startswith(f"Failed to connect to endpoint {plane.url}")
    for _ in range(3):
        assert sdk.run() == [expected]
    plane.start(port)
    assert sdk.run() == ["ok"]


def test_a_connection_the_server_closed_when_idle_is_not_used(plane, program):
    plane.restart(options=[("grpc.max_connection_idle_ms", 200)])
    sdk = program()
    for _ in range(4):
        assert sdk.run() == ["ok"]
        # Longer than the server's idle limit: it has closed the connection.
        time.sleep(0.6)


def test_rolling_goaways_under_load_fail_no_submission(plane, program):
    # Each connection lives 300 ms, then the server sends GOAWAY and lets
    # the calls it has seen finish, however long the machine makes them
    # take; streams above its last id were never seen and go again, on the
    # next connection. The loops go on until over 100 submissions have met
    # more than 5 connections ending, however slow the machine is (the bound
    # only ends a run that makes no progress).
    plane.restart(options=[("grpc.max_connection_age_ms", 300), ("grpc.max_connection_age_grace_ms", 600_000)])
    sdk = program()
    succeeded, errors = 0, []
    deadline = time.monotonic() + 150
    while (succeeded <= 100 or len(plane.peers()) <= 5) and time.monotonic() < deadline:
        done, failed = sdk.loop(8, 2.0)
        succeeded += done
        errors += failed
    assert errors == []
    assert succeeded > 100
    assert len(plane.peers()) > 5


def test_connections_told_to_go_at_once_fail_no_request_with_their_goaway(plane, program):
    # Each connection is told to go 1 ms after it opens, so requests keep
    # meeting a connection that has just received its GOAWAY, before the
    # channel has moved on from it. Such a request never reached the server
    # and goes again: none may fail with the GOAWAY. (At this age the server
    # also closes connections under requests it may have read, which fail
    # with "Broken pipe" as they must; they are not this test's subject.)
    plane.restart(options=[("grpc.max_connection_age_ms", 1), ("grpc.max_connection_age_grace_ms", 5000)])
    sdk = program()
    succeeded, errors = sdk.loop(16, 15.0)
    assert [error for error in errors if "GOAWAY received" in error] == []
    assert succeeded > 100


def test_a_submission_after_one_its_program_gave_up_on_connects_anew(plane, relay, program):
    # A program that bounds each submission itself and tries again: the one
    # it gave up on waited on a connection the network had forgotten, which
    # the kernel has not given up on yet. The next one must not go out on it.
    # The next submission starts the moment the program gave up, while the
    # call it gave up on is still winding down: a few rounds of it.
    sdk = program()
    assert sdk.run() == ["ok"]
    for _ in range(3):
        peers = plane.peers()
        relay.blackhole()
        assert sdk.bounded(2) == "gave up"
        assert sdk.bounded(10) == "ok"
        assert len(plane.peers() - peers) == 1


def test_a_connection_idle_for_longer_than_45_seconds_is_not_trusted(plane, relay, program, boot_clock):
    sdk = program(**boot_clock.env)
    assert sdk.run() == ["ok"]
    assert sdk.run() == ["ok"]
    peers = plane.peers()
    # Within the 45 s the connection is taken again.
    boot_clock.advance(40)
    assert sdk.run() == ["ok"]
    assert plane.peers() == peers
    # The network forgot the flow meanwhile; 45 s have passed since the last
    # call: the submission connects anew, as the first one did.
    relay.blackhole()
    boot_clock.advance(46)
    assert sdk.run(timeout=20) == ["ok"]
    assert len(plane.peers() - peers) == 1


def test_a_submission_after_one_whose_connection_broke_connects_anew(plane, relay, program):
    # One stream at a time: the run's other upload-URL requests wait in the
    # client, so the server never sees them and the library sends them again
    # once the connection is gone, which makes it connect during the outage.
    plane.restart(options=[("grpc.max_concurrent_streams", 1)])
    sdk = program()
    assert sdk.run() == ["ok"]
    failed_after_return = []
    for attempt in range(20):
        # An upload URL is held at the control plane while the relay resets
        # the connection under it and refuses new ones, as a server going down
        # behind a proxy does; then the server is back.
        held = threading.Event()
        asked = len(plane.requests("GetArtifactUploadUrls"))
        plane.script("GetArtifactUploadUrls", times=1, handler=lambda request, plane, held=held: held.wait(10) and
                     defaults.reply(plane, plane.contract.method(request.method), request))
        sdk.send("run")
        assert plane.wait_for_requests(asked + 1, "GetArtifactUploadUrls")
        relay.refuse()
        held.set()
        [failed] = sdk.results()
        assert failed.startswith("Failed to upload artifacts to artifact store\n"), failed
        relay.forward()
        [result] = sdk.run()
        if result != "ok":
            failed_after_return.append(f"attempt {attempt}: {result}")
    assert failed_after_return == []
