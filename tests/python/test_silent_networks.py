"""Waits on a network that went silent end; waits on a slow server do not.

A laptop that sleeps or changes networks, a VPN that reconnects, a load
balancer whose host vanishes: the flow is forgotten without a FIN or a reset
while the client waits for an answer it has nothing left to send for. A relay
between client and server stands for that network: once the server has the
request it drops every packet of the flow, both ways, keep-alive probes
included (tests/python/relay.py, freeze()). The client must give up within a
minute and a half, on the control-plane road and the upload road alike, and
the next submission must work. A server that takes longer than that to answer
on a live connection must still be waited for; one that takes nothing of
what the client sends for that long (its window shut) is given up on.

The scenes wait a minute or more each, so they all run at once, each with
stand-ins, relays and a HOME of its own."""

import concurrent.futures
import os
import subprocess
import threading
import time

import pytest
from standin import ControlPlane, ObjectStore, defaults

import conftest
from relay import Relay
from sdk_program import SdkProgram

# A minute and a half at the least: for `make test`, not the quick loop.
pytestmark = pytest.mark.long

# A lost connection is given up this long after the client last heard from
# the server (the silence limit of the sockets, 75 s), and well within this.
GIVEN_UP_WITHIN = 90
# Longer than that limit: a server this slow is waited for.
SLOW_ANSWER = 85
# A server that stops reading (its TCP window shut) this long is waited for.
WINDOW_SHUT = 40
# One that stops reading for longer than the silence limit is given up on by
# the same bound, as a silent one is.
WINDOW_SHUT_PAST_THE_LIMIT = 150
EMPTY_FILE_HASH = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"
# A submission over a connection whose data goes unacknowledged: its first
# calls (the upload URLs) fail once the kernel gives the connection up.
SILENT_CONNECTION_FAILURE = (
    "Failed to upload artifacts to artifact store\n\nCaused by:\n"
    "    0: Failed to collect artifact upload results\n"
    "    1: Failed to upload artifact\n"
    f"    2: Failed to get presigned url for hash: {EMPTY_FILE_HASH}\n"
    f"    3: Grpc error getting presigned upload url for hash: {EMPTY_FILE_HASH}\n"
    '    4: status: Unavailable, message: "recvmsg:Connection timed out", details: [], '
    "metadata: MetadataMap { headers: {} }")
ORBO_ENV_SCRUBBED = ("CLICOLOR", "CLICOLOR_FORCE", "ORBO_LOG", "ORBO_LOG_STYLE", "ORBO_BACKTRACE")


class Scene:
    """One user's world: a HOME configured for a control plane and an object
    store of its own, each reached through a relay that can freeze or stall
    it."""

    def __init__(self, directory):
        self.directory = directory
        self.home = directory / "home"
        temp = directory / "tmp"
        self.project = directory / "project"
        for each in (self.home, temp, self.project):
            each.mkdir(parents=True)
        (self.project / "main.py").write_text("print('hello')\n")
        self.plane = ControlPlane()
        self.plane.start()
        self.store = ObjectStore()
        self.store.start()
        # A small window towards the client: one that stops reading shuts it at once.
        self.plane_relay = Relay(self.plane.port, receive_buffer=4096)
        self.store_relay = Relay(self.store.port)
        # The store's pre-signed URLs name the relay in front of it.
        self.store.public_url = self.store_relay.url
        self.plane.upload_url_for = self.store.presign
        directory = self.home / ".orbo"
        directory.mkdir(mode=0o700)
        (directory / "config.yaml").write_text(conftest.config_yaml(
            self.plane_relay.url, deployment={"name": "standin", "id": defaults.DEPLOYMENT_ID},
            space={"name": "default", "id": defaults.SPACE_ID}))
        conftest.write_token_cache(self.home)
        self.env = {"HOME": str(self.home), "TMPDIR": str(temp), "USER": "alice", "NO_COLOR": "1"}
        self.programs = []
        self.cli_output = ""

    def sdk(self):
        program = SdkProgram(self.directory, self.env)
        self.programs.append(program)
        return program

    def orbo_run(self):
        """`orbo run main.py` in the scene's project, with debug records:
        (status, stdout, stderr)."""
        env = {k: v for k, v in os.environ.items() if k not in ORBO_ENV_SCRUBBED}
        env.update(self.env, ORBO_LOG="debug")
        command = subprocess.Popen([str(conftest.ORBO_COMMAND), "run", "main.py"], cwd=self.project, env=env,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            stdout, stderr = command.communicate(timeout=GIVEN_UP_WITHIN + 60)
        except subprocess.TimeoutExpired:
            command.kill()
            stdout, stderr = command.communicate()
        self.cli_output += f"--- orbo run: status {command.returncode}\n{stdout}{stderr}"
        return command.returncode, stdout, stderr

    def freeze_plane_once(self, method):
        """The control plane's connections freeze once it has the next `method` call."""
        def handler(request, plane):
            self.plane_relay.freeze()
            return defaults.reply(plane, plane.contract.method(request.method), request)
        self.plane.script(method, times=1, handler=handler)

    def shut_window_once(self, method, seconds):
        """Once the control plane has the next `method` call, nothing the
        client sends is read for `seconds`: its TCP window stays shut."""
        def handler(request, plane):
            self.plane_relay.stall(seconds)
            return defaults.reply(plane, plane.contract.method(request.method), request)
        self.plane.script(method, times=1, handler=handler)

    def freeze_store_once(self):
        """The store's connections freeze once it has the next upload whole."""
        frozen = threading.Event()

        def hold(digest):
            if not frozen.is_set():
                frozen.set()
                self.store_relay.freeze()
        self.store.hold = hold

    def report(self):
        text = self.cli_output
        for program in self.programs:
            text += "--- SDK program stderr\n" + program.stderr() + "\n"
        return text + "--- control plane\n" + self.plane.log_text() + "\n--- store\n" + self.store.log_text()

    def close(self):
        for program in self.programs:
            program.close()
        self.plane_relay.close()
        self.store_relay.close()
        self.store.stop()
        self.plane.stop()


def timed(action):
    started = time.monotonic()
    result = action()
    return result, time.monotonic() - started


def lost_sdk_submission(scene):
    """A submission whose answer is lost fails in time; the next one works."""
    sdk = scene.sdk()
    [failed], took = timed(lambda: sdk.run(timeout=GIVEN_UP_WITHIN + 30))
    return {"failed": failed, "took": took, "next": sdk.run(timeout=30)}


def slow_sdk_submission(scene):
    sdk = scene.sdk()
    [result], took = timed(lambda: sdk.run(timeout=SLOW_ANSWER + 60))
    return {"result": result, "took": took}


def unacknowledged_sdk_submission(scene):
    """Submissions on a connection that the network forgets between two of
    them: no FIN, no reset, nothing the client sends acknowledged."""
    sdk = scene.sdk()
    before = sdk.run() + sdk.run()
    scene.plane_relay.blackhole()
    [failed], took = timed(lambda: sdk.run(timeout=GIVEN_UP_WITHIN + 30))
    return {"before": before, "failed": failed, "took": took, "next": sdk.run(timeout=30)}


def check_unacknowledged(outcome):
    assert outcome["before"] == ["ok", "ok"]
    assert outcome["failed"] == SILENT_CONNECTION_FAILURE
    # The kernel gives up on unacknowledged data after 75 s, not a quarter of an hour.
    assert 70 < outcome["took"] < GIVEN_UP_WITHIN, outcome["took"]
    assert outcome["next"] == ["ok"]


def cli_run(scene):
    (status, stdout, stderr), took = timed(scene.orbo_run)
    return {"status": status, "stdout": stdout, "stderr": stderr, "took": took}


def check_lost(outcome, last_cause):
    assert outcome["failed"] != "ok"
    assert outcome["failed"].endswith(last_cause), outcome["failed"]
    assert 60 < outcome["took"] < GIVEN_UP_WITHIN, outcome["took"]
    assert outcome["next"] == ["ok"]


def check_lost_cli(outcome, earliest=60):
    assert outcome["status"] == 1
    assert "✗ Create Package - Upload package data" in outcome["stdout"], outcome["stdout"]
    assert earliest < outcome["took"] < GIVEN_UP_WITHIN, outcome["took"]
    # The command shows no cause; its debug record of the failure does.
    [chain] = [line for line in outcome["stderr"].splitlines() if " DEBUG orbo] Failure: " in line]
    assert chain.endswith('message: "recvmsg:Connection timed out", details: [], '
                          "metadata: MetadataMap { headers: {} }"), chain


def check_slow(outcome):
    assert outcome["result"] == "ok"
    assert outcome["took"] > SLOW_ANSWER


def check_slow_cli(outcome):
    assert outcome["status"] == 0, outcome["stdout"]
    assert "✓ Start Remote Job" in outcome["stdout"]
    assert outcome["took"] > SLOW_ANSWER


def set_slow_store(scene):
    scene.store.delay = SLOW_ANSWER


def shut_window_during_the_package_upload(scene, seconds=WINDOW_SHUT):
    # A package of some size, so that much of it waits behind the shut window.
    (scene.project / "data.bin").write_bytes(os.urandom(256 * 1024))
    scene.shut_window_once("CreatePackage", seconds)


def shut_window_past_the_limit_during_the_package_upload(scene):
    # A server that only stops reading. The stand-in's gRPC would also probe
    # the connection's bandwidth with a ping and, its answer held behind the
    # shut window, end the connection itself after a minute (a GOAWAY,
    # "ping_timeout"), before the client's bound: it sends no such ping here.
    scene.plane.restart(options=[("grpc.http2.bdp_probe", 0)])
    shut_window_during_the_package_upload(scene, WINDOW_SHUT_PAST_THE_LIMIT)


def check_window_shut(outcome):
    assert outcome["status"] == 0, outcome["stdout"]
    assert outcome["took"] > WINDOW_SHUT


# (name, how the scene's network or server behaves, what the client does, what must hold)
SCENES = [
    ("nothing the client sends acknowledged", lambda scene: None, unacknowledged_sdk_submission,
     check_unacknowledged),
    ("CreateJob's reply lost", lambda scene: scene.freeze_plane_once("CreateJob"), lost_sdk_submission,
     lambda outcome: check_lost(outcome, 'message: "recvmsg:Connection timed out", details: [], '
                                         "metadata: MetadataMap { headers: {} }")),
    ("an upload's answer lost", lambda scene: scene.freeze_store_once(), lost_sdk_submission,
     lambda outcome: check_lost(outcome, "Recv failure: Connection timed out")),
    ("the package upload's reply lost (orbo run)", lambda scene: scene.freeze_plane_once("UploadPackageData"),
     cli_run, check_lost_cli),
    ("a slow CreateJob", lambda scene: scene.plane.script("CreateJob", times=1, delay=SLOW_ANSWER),
     slow_sdk_submission, check_slow),
    ("a slow upload answer", set_slow_store, slow_sdk_submission, check_slow),
    ("a server that keeps its window shut during the package upload (orbo run)",
     shut_window_during_the_package_upload, cli_run, check_window_shut),
    # The kernel gives up once the server has taken nothing for the silence
    # limit, though it acknowledges every probe of the window.
    ("a server that keeps its window shut past the limit during the package upload (orbo run)",
     shut_window_past_the_limit_during_the_package_upload, cli_run,
     lambda outcome: check_lost_cli(outcome, earliest=70)),
    ("a slow package upload reply (orbo run)",
     lambda scene: scene.plane.script("UploadPackageData", times=1, delay=SLOW_ANSWER), cli_run,
     check_slow_cli),
]


@pytest.fixture
def scenes(tmp_path, request):
    made = []

    def make():
        made.append(Scene(tmp_path / f"scene-{len(made)}"))
        return made[-1]

    yield make
    report = getattr(request.node, "report_call", None)
    for index, scene in enumerate(made):
        if report is not None and report.failed:
            print(f"\n===== scene {SCENES[index][0]}\n{scene.report()}")
        scene.close()


def test_waits_on_a_silent_network_end_and_waits_on_a_slow_server_do_not(scenes):
    prepared = []
    for _, set_up, act, _ in SCENES:
        scene = scenes()
        set_up(scene)
        prepared.append((scene, act))
    with concurrent.futures.ThreadPoolExecutor(len(prepared)) as pool:
        futures = [pool.submit(act, scene) for scene, act in prepared]
        outcomes = [future.result() for future in futures]
    failures = []
    for (name, _, _, check), outcome in zip(SCENES, outcomes):
        print(f"{name}: {outcome['took']:.1f} s")
        try:
            check(outcome)
        except AssertionError as error:
            failures.append(f"{name}: {error} ({outcome})")
    assert failures == []
