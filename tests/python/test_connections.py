"""One SDK process, many submissions over the hours: the shared connection to
the control plane meets restarts, servers that close idle connections and
rolling GOAWAYs, and every submission must behave as the first one of a new
process would."""

import json
import subprocess
import sys
import time

import pytest
from standin import ControlPlane, defaults

import conftest
from sdk_program import PROGRAM, SdkProgram


@pytest.fixture
def plane(home, object_store):
    """A control plane of the test's own, which it may restart or stop, with
    HOME configured for it (USER is alice)."""
    own = ControlPlane()
    own.start()
    own.upload_url_for = object_store.presign
    directory = home / ".orbo"
    directory.mkdir(mode=0o700)
    (directory / "config.yaml").write_text(conftest.config_yaml(
        own.url, deployment={"name": "standin", "id": defaults.DEPLOYMENT_ID},
        space={"name": "default", "id": defaults.SPACE_ID}))
    conftest.write_token_cache(home)
    yield own
    own.stop()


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
    # the calls it has seen finish; streams above its last id were never
    # seen and go again, on the next connection.
    plane.restart(options=[("grpc.max_connection_age_ms", 300), ("grpc.max_connection_age_grace_ms", 5000)])
    sdk = program()
    succeeded, errors = sdk.loop(8, 8.0)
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
