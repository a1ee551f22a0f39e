"""The SDK client end to end: _Client.default(), _Client.run() under asyncio
against the stand-in control plane and object store."""

import ast
import asyncio
import gc
import hashlib
import os
import pathlib
import re
import signal
import stat
import subprocess
import sys
import textwrap
import threading
import time

import pytest
from standin import defaults

import conftest
import orbo
from sdk_program import JOB_FUNCTION, SdkProgram

USER_ERROR = "No user ID found in environment variables USER or USERNAME)"
# How long a check waits for a request that must not come: a submission that
# went ahead anyway reaches the stand-in within milliseconds.
QUIET = 0.2


# --- fixtures ----------------------------------------------------------------------


@pytest.fixture
def project(tmp_path, monkeypatch):
    """A project directory as the current directory."""
    root = tmp_path / "project"
    root.mkdir()
    monkeypatch.chdir(root)
    return root


def client_dirs():
    return sorted(pathlib.Path(os.environ["TMPDIR"]).iterdir())


def make_job(code="def main(lr, epochs):\n    print(lr, epochs)", name="main", environ=None, includes=(),
             requirements=()):
    env = orbo._Env.new("3.11")
    # Some variable by default: an empty corvane_environ.env would share its
    # content (and so its upload) with __init__.py.
    env.environ = environ if environ is not None else {"MODE": "test"}
    env.include(list(includes))
    env.pip_install(list(requirements))
    job = orbo._Job.new("training", env)
    job.main = orbo._Function.from_code(name, code)
    return job


def run(client, job, args=None):
    """Runs one submission to its end; the RuntimeError text or None."""

    async def submit():
        await client.run(job, args or {})

    try:
        asyncio.run(submit())
    except RuntimeError as error:
        return str(error)
    return None


def sha256_hex(data):
    return hashlib.sha256(data).hexdigest()


# --- surface -----------------------------------------------------------------------


def test_client_is_registered_first():
    assert orbo.__all__[:5] == ["_Client", "_Env", "_Environ", "_Function", "_Job"]
    assert orbo.__all__[5:] in ([], ["main"])


def test_client_class_surface():
    cls = orbo._Client
    assert cls.__doc__ == "Python wrapper of the orbo-sdk client."
    assert cls.__module__ == "builtins"
    assert cls.__text_signature__ is None
    assert cls.default.__text_signature__ == "()"
    assert cls.run.__text_signature__ == "($self, job, args)"
    assert cls.run.__doc__ == "Runs the job, returning a Future<()>."
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


# --- default() and repr ------------------------------------------------------------


def test_default_errors_leave_nothing_behind(home, control_plane, monkeypatch):
    temp = pathlib.Path(os.environ["TMPDIR"])
    with pytest.raises(RuntimeError) as error:
        orbo._Client.default()
    assert str(error.value) == "Missing config at `~/.orbo/config.yaml`: please run `orbo init`"

    (home / ".orbo").mkdir()
    (home / ".orbo" / "config.yaml").write_text("service:\n  frontend_url: http://x\n")
    with pytest.raises(RuntimeError) as error:
        orbo._Client.default()
    assert str(error.value) == "Config parsing error"
    assert list(temp.iterdir()) == []

    (home / ".orbo" / "config.yaml").write_text(conftest.config_yaml(control_plane.url))
    monkeypatch.setenv("TMPDIR", str(temp / "missing"))
    with pytest.raises(RuntimeError) as error:
        orbo._Client.default()
    assert str(error.value) == (
        f"Failed to create temporary directory: {temp / 'missing'} (TMPDIR): No such file or directory (os error 2)")


def test_repr_is_the_configuration_display(sdk_home, control_plane):
    client = orbo._Client.default()
    assert repr(client) == (
        "Service Configuration:\n"
        f"  Frontend URL: {conftest.DASHBOARD_URL}\n"
        f"  Controlplane URL: {control_plane.url}\n"
        "\n"
        "Default Organization: Stand-in Org\n"
        "Default Space: default (space-standin)\n"
        "Default Deployment: standin (deploy-standin)\n"
    )
    sdk_home(deployment=False)
    # The configuration is read once, when the client is made.
    assert repr(client).endswith("Default Deployment: standin (deploy-standin)\n")
    assert repr(orbo._Client.default()).endswith("Default Deployment: None\n")


def test_clients_have_private_directories_removed_with_them(sdk_home):
    first = orbo._Client.default()
    second = orbo._Client.default()
    dirs = client_dirs()
    assert len(dirs) == 2
    for path in dirs:
        assert stat.S_IMODE(path.stat().st_mode) == 0o700
    del first
    gc.collect()
    assert len(client_dirs()) == 1
    del second
    gc.collect()
    assert client_dirs() == []


def test_a_run_names_the_client_directory_it_misses(sdk_home, control_plane):
    client = orbo._Client.default()
    [directory] = client_dirs()
    directory.rmdir()
    assert run(client, make_job()) == (
        f"Failed to create the run's directory in the client's temporary directory {directory}\n\n"
        "Caused by:\n    No such file or directory (os error 2)")
    assert control_plane.requests() == []


# --- argument errors: raised at once, nothing sent ---------------------------------


NAME_RULE = "it must be a Python identifier that is not a keyword"
KEY_RULE = "a name must be non-empty and hold no '=', line feed, carriage return, other line break or NUL"
VALUE_RULE = "a value must hold no line feed, carriage return, other line break or NUL"


def bad_runs():
    job = make_job()
    no_main = orbo._Job.new("j", orbo._Env.new("3.11"))
    return [
        ("job given as str", lambda c: c.run("job", {}), TypeError, "argument 'job': expected _Job, got 'str'"),
        ("args as pairs", lambda c: c.run(job, [("lr", "0.1")]), TypeError,
         "argument 'args': expected dict, got 'list'"),
        ("int value", lambda c: c.run(job, {"lr": 0.1}), TypeError, "argument 'args': expected str, got 'float'"),
        ("int key", lambda c: c.run(job, {1: "x"}), TypeError, "argument 'args': expected str, got 'int'"),
        ("missing args", lambda c: c.run(job), TypeError, "run() missing required argument 'args' (pos 2)"),
        ("no main", lambda c: c.run(no_main, {}), RuntimeError, "Job is missing main function!"),
        ("name not an identifier", lambda c: c.run(make_job(name="my main"), {}), ValueError,
         f'Invalid main function name "my main": {NAME_RULE}'),
        ("keyword as name", lambda c: c.run(make_job(name="class"), {}), ValueError,
         f'Invalid main function name "class": {NAME_RULE}'),
        ("name with a line break", lambda c: c.run(make_job(name="f\nimport os"), {}), ValueError,
         f'Invalid main function name "f\\nimport os": {NAME_RULE}'),
        ("key with =", lambda c: c.run(make_job(environ={"A=B": "1"}), {}), ValueError,
         f'Invalid environment variable name "A=B": {KEY_RULE}'),
        ("empty key", lambda c: c.run(make_job(environ={"": "1"}), {}), ValueError,
         f'Invalid environment variable name "": {KEY_RULE}'),
        ("value with a line feed", lambda c: c.run(make_job(environ={"TOKEN": "a\nB=c"}), {}), ValueError,
         f'Invalid value of environment variable "TOKEN": {VALUE_RULE}'),
        *[(f"value with {name}", lambda c, brk=brk: c.run(make_job(environ={"K": f"a{brk}B=c"}), {}), ValueError,
           f'Invalid value of environment variable "K": {VALUE_RULE}')
          for name, brk in [("a vertical tab", "\x0b"), ("a form feed", "\x0c"), ("a file separator", "\x1c"),
                            ("a record separator", "\x1e"), ("a next line", "\x85"),
                            ("a line separator", "\u2028"), ("a paragraph separator", "\u2029")]],
        ("value with NUL", lambda c: c.run(make_job(environ={"K": "a\0"}), {}), ValueError,
         f'Invalid value of environment variable "K": {VALUE_RULE}'),
    ]


@pytest.mark.parametrize("case", bad_runs(), ids=lambda case: case[0])
def test_argument_errors_raise_before_anything_is_sent(sdk_home, control_plane, case):
    _, call, error_type, text = case
    client = orbo._Client.default()

    async def attempt():
        with pytest.raises(error_type) as error:
            call(client)
        return str(error.value)

    message = asyncio.run(attempt())
    assert message == text
    assert not control_plane.wait_for_requests(timeout=QUIET)
    assert list(client_dirs()[0].iterdir()) == []


def test_run_needs_a_running_loop(sdk_home, control_plane):
    client = orbo._Client.default()
    with pytest.raises(RuntimeError, match="no running event loop"):
        client.run(make_job(), {})
    assert not control_plane.wait_for_requests(timeout=QUIET)


def test_callable_and_rootless_jobs_fail_before_any_network_call(sdk_home, control_plane, project):
    client = orbo._Client.default()
    job = make_job()
    job.main = orbo._Function.from_callable("main", len)
    assert run(client, job) == "Callable-based functions are not yet possible."
    assert run(client, make_job(includes=["/"])) == 'Failed to get parent directory of path: "/"'
    assert control_plane.requests() == []
    assert list(client_dirs()[0].iterdir()) == []


# --- successful runs ---------------------------------------------------------------


def test_successful_run(sdk_home, control_plane, store, project):
    (project / "src").mkdir()
    (project / "src" / "app.py").write_text("print('app')\n")
    (project / "src" / ".cache").mkdir()
    (project / "src" / ".cache" / "x").write_text("hidden")
    (project / "data.csv").write_text("a,b\n1,2\n")
    client = orbo._Client.default()
    job = make_job(environ={"API_KEY": "sk-live-123456", "MODE": "fast"}, includes=["src", "data.csv", "missing"],
                   requirements=["numpy==1.26", "pandas"])

    assert run(client, job, {"lr": "0.1", "epochs": "3"}) is None

    environment = control_plane.requests("CreateEnvironment")[0].message
    hashes = dict(environment.artifact_path_to_sha256_hash)
    assert sorted(hashes) == ["__init__.py", "corvane_environ.env", "data.csv", "runner.py", "src/app.py"]
    assert environment.organization_id == "org-standin"
    assert environment.python_version == "3.11"
    assert list(environment.python_requirements) == ["numpy==1.26", "pandas"]
    assert dict(environment.environment_variables) == {"API_KEY": "********", "MODE": "fast"}
    # Every artifact reached the store once, under a checksum the store verified.
    assert sorted(store.objects()) == sorted(set(hashes.values()))
    assert [r.status for r in store.requests()] == [200] * len(hashes)
    for digest, data in store.objects().items():
        assert sha256_hex(data) == digest
    assert store.objects()[hashes["src/app.py"]] == b"print('app')\n"
    assert store.objects()[hashes["__init__.py"]] == b""
    environ_lines = sorted(store.objects()[hashes["corvane_environ.env"]].decode().splitlines())
    assert environ_lines == ["API_KEY=sk-live-123456", "MODE=fast"]

    [job_request] = control_plane.requests("CreateJob")
    request = job_request.message
    assert list(request.input_params) == ["--lr", "0.1", "--epochs", "3"]
    assert request.execution_location == 3
    assert request.user_id == "alice"
    assert request.deployment_id == "deploy-standin"
    assert request.space_id == "space-standin"
    assert [request.environment_id] == list(control_plane.state.environments)
    # No package id (field 1) and no job name on the wire.
    assert job_request.raw[0][0] == 0x12
    assert b"training" not in job_request.raw[0]
    assert job_request.header("authorization") == "Bearer " + conftest.CACHED_TOKEN
    # The run's own directory went with it; the client's stays with the client.
    assert list(client_dirs()[0].iterdir()) == []


def test_an_include_whose_path_holds_nul_is_passed_over(sdk_home, control_plane, store, project):
    # The system would look the name up only up to the NUL: "ab" here.
    (project / "ab").write_text("not this one\n")
    client = orbo._Client.default()
    assert run(client, make_job(includes=["ab\0cd", "ab"])) is None
    hashes = dict(control_plane.requests("CreateEnvironment")[0].message.artifact_path_to_sha256_hash)
    assert sorted(hashes) == ["__init__.py", "ab", "corvane_environ.env", "runner.py"]


def test_stored_content_is_not_sent_again(sdk_home, control_plane, store, project):
    client = orbo._Client.default()
    job = make_job()
    assert run(client, job) is None
    assert len(store.requests()) == 3
    # The store holds all three now: the control plane hands out no URL.
    assert run(client, job) is None
    assert len(store.requests()) == 3
    assert len(control_plane.requests("GetArtifactUploadUrls")) == 6
    assert len(control_plane.requests("CreateJob")) == 2


def test_arguments_and_snapshot(sdk_home, control_plane):
    client = orbo._Client.default()
    job = make_job(environ={"A": "1"})

    class Args(dict):
        pass

    async def submit():
        future = client.run(job=job, args=Args(b="2", a="1"))
        # Later changes do not reach the submission already started.
        job.main = orbo._Function.from_code("other", "def other(): pass")
        env_view = orbo._Env.new("3.8")
        env_view.environ = {"B": "2"}
        await future
        await client.run(job, {})

    asyncio.run(submit())
    first, second = control_plane.requests("CreateJob")
    assert list(first.message.input_params) == ["--b", "2", "--a", "1"]
    assert list(second.message.input_params) == []
    envs = control_plane.requests("CreateEnvironment")
    assert envs[0].message.artifact_path_to_sha256_hash["runner.py"] != envs[1].message.artifact_path_to_sha256_hash[
        "runner.py"]


def test_user_id_from_username_or_empty_user(sdk_home, control_plane, monkeypatch):
    client = orbo._Client.default()
    monkeypatch.delenv("USER")
    monkeypatch.setenv("USERNAME", "bob")
    assert run(client, make_job()) is None
    monkeypatch.setenv("USER", "")
    assert run(client, make_job()) is None
    assert [r.message.user_id for r in control_plane.requests("CreateJob")] == ["bob", ""]


# --- failures: the awaitable's report ----------------------------------------------


def test_error_reports(sdk_home, control_plane, monkeypatch):
    client = orbo._Client.default()
    job = make_job()

    monkeypatch.delenv("USER")
    assert run(client, job) == USER_ERROR + "\n\nCaused by:\n    environment variable not found"
    assert len(control_plane.requests("CreateEnvironment")) == 1
    monkeypatch.setenv("USER", "alice")

    control_plane.script("CreateJob", {}, times=1)
    assert run(client, job) == "Failed to get job from response"

    control_plane.script("CreateJob", status="PERMISSION_DENIED", details="not yours", times=1)
    assert run(client, job) == (
        "Failed to create job\n\nCaused by:\n"
        '    status: PermissionDenied, message: "not yours", details: [], metadata: MetadataMap { headers: {} }')

    control_plane.script("CreateEnvironment", {}, times=1)
    assert run(client, job) == "Failed to create environment"

    control_plane.script("CreateEnvironment", status="INVALID_ARGUMENT", details="bad env", times=1)
    assert run(client, job) == (
        'status: InvalidArgument, message: "bad env", details: [], metadata: MetadataMap { headers: {} }')

    # All three hash requests refused: the first artifact in list order is reported.
    control_plane.script("GetArtifactUploadUrls", status="UNAVAILABLE", details="down", times=3)
    empty = sha256_hex(b"")
    assert run(client, job) == (
        "Failed to upload artifacts to artifact store\n\nCaused by:\n"
        "    0: Failed to collect artifact upload results\n"
        "    1: Failed to upload artifact\n"
        f"    2: Failed to get presigned url for hash: {empty}\n"
        f"    3: Grpc error getting presigned upload url for hash: {empty}\n"
        '    4: status: Unavailable, message: "down", details: [], metadata: MetadataMap { headers: {} }')
    assert len(control_plane.requests("CreateEnvironment")) == 5  # none more


def test_missing_deployment_space_or_organization(sdk_home, control_plane, store):
    for settings, message in [
        (dict(deployment=False), "client has no configured deployment."),
        (dict(space=False), "client has no configured space."),
        (dict(deployment=False, space=False), "client has no configured deployment."),
        (dict(organization_id=None), "No organization id found in config"),
    ]:
        control_plane.reset()
        store.reset()
        sdk_home(**settings)
        assert run(orbo._Client.default(), make_job()) == message, settings
        assert control_plane.requests("CreateJob") == []
        # Every artifact was uploaded before the configuration was found wanting.
        assert len(store.requests()) == 3


def test_refused_upload_reports_the_numbered_causes_without_the_query(sdk_home, control_plane, store):
    store.fail_next(403, "Request has expired", times=None)
    client = orbo._Client.default()
    report = run(client, make_job())
    lines = report.split("\n")
    assert lines[:4] == ["Failed to upload artifacts to artifact store", "", "Caused by:",
                         "    0: Failed to collect artifact upload results"]
    assert lines[4] == "    1: Failed to upload artifact"
    # The first failure in list order: the empty __init__.py; its URL without the query.
    [client_dir] = client_dirs()
    empty = sha256_hex(b"")
    assert re.fullmatch(
        rf"    2: Failed to upload file {re.escape(str(client_dir))}/run-[A-Za-z0-9]+/__init__.py to artifact store "
        rf"url {re.escape(store.url)}/artifacts/{empty}", lines[5])
    assert "?" not in report and "X-Amz-Signature" not in report
    assert lines[6] == '    3: Artifact store upload failed with status (403), error: "Request has expired"'
    assert len(lines) == 7
    assert control_plane.requests("CreateEnvironment") == []


def test_backtrace_section_when_capture_is_on(sdk_home, control_plane, monkeypatch):
    monkeypatch.setenv("ORBO_BACKTRACE", "1")
    control_plane.script("CreateJob", {}, times=1)
    report = run(orbo._Client.default(), make_job())
    assert report.startswith("Failed to get job from response\n\nStack backtrace:\n")
    assert report == report.rstrip()


# --- overlapping runs, cancellation, lifetimes -------------------------------------


class Gate:
    """A handler that holds calls until opened, counting the held ones."""

    def __init__(self):
        self.opened = threading.Event()
        self.held = 0
        self.changed = threading.Condition()

    def __call__(self, request, plane):
        from standin import defaults

        with self.changed:
            self.held += 1
            self.changed.notify_all()
        self.opened.wait(10)
        return defaults.reply(plane, plane.contract.method(request.method), request)

    def wait_held(self, count, timeout=10):
        with self.changed:
            return self.changed.wait_for(lambda: self.held >= count, timeout)


def unnamed_files_in(directory):
    """The files of `directory` that this process holds open and that no name
    there leads to, each as one path that opens it (/proc/self/fd/N): a file
    may be open more than once (held, and read for its upload)."""
    found = {}
    for number in os.listdir("/proc/self/fd"):
        link = f"/proc/self/fd/{number}"
        try:
            target = os.readlink(link)
            identity = os.stat(link)
        except OSError:
            continue
        if target.startswith(f"{directory}/") and target.endswith(" (deleted)"):
            found.setdefault((identity.st_dev, identity.st_ino), link)
    return list(found.values())


def test_overlapping_runs_never_share_files(sdk_home, control_plane, store):
    gate = Gate()
    control_plane.script("GetArtifactUploadUrls", handler=gate)
    client = orbo._Client.default()
    [client_dir] = client_dirs()
    seen = {}

    async def both():
        first = client.run(make_job(environ={"TOKEN": "one"}), {})
        second = client.run(make_job(environ={"TOKEN": "two"}), {})
        assert await asyncio.get_running_loop().run_in_executor(None, gate.wait_held, 6)
        for run_dir in client_dir.iterdir():
            # The file of the values has no name there while it is uploaded.
            [values] = unnamed_files_in(run_dir)
            seen[run_dir.name] = (stat.S_IMODE(run_dir.stat().st_mode), sorted(os.listdir(run_dir)),
                                  stat.S_IMODE(os.stat(values).st_mode), pathlib.Path(values).read_text())
        gate.opened.set()
        await asyncio.gather(first, second)

    asyncio.run(both())
    generated = ["__init__.py", "runner.py"]
    assert sorted(seen.values()) == [(0o700, generated, 0o600, "TOKEN=one\n"),
                                     (0o700, generated, 0o600, "TOKEN=two\n")]
    assert list(client_dir.iterdir()) == []
    hashes = {r.message.artifact_path_to_sha256_hash["corvane_environ.env"]
              for r in control_plane.requests("CreateEnvironment")}
    assert {store.objects()[h] for h in hashes} == {b"TOKEN=one\n", b"TOKEN=two\n"}


@pytest.mark.parametrize("ending", [signal.SIGTERM, signal.SIGKILL])
def test_a_program_ended_during_its_uploads_leaves_no_file_of_its_values(sdk_home, control_plane, tmp_path, ending):
    # Neither signal runs the program's clean-up: the values' file must have
    # no name to leave behind.
    gate = Gate()
    control_plane.script("GetArtifactUploadUrls", handler=gate)
    secret = "s3cret-" + os.urandom(8).hex()
    program = SdkProgram(tmp_path, args=[secret])
    try:
        program.send("run")
        assert gate.wait_held(1)
        program.kill(ending)
    finally:
        gate.opened.set()
        program.close()
    temp = pathlib.Path(os.environ["TMPDIR"])
    left = [path for path in temp.rglob("*") if path.is_file()]
    assert left, "the program's run left nothing at all: the check below would pass for nothing"
    assert [path for path in left if secret.encode() in path.read_bytes()] == []


def test_cancelling_the_awaitable_stops_the_submission(sdk_home, control_plane):
    gate = Gate()
    control_plane.script("CreateJob", handler=gate)
    client = orbo._Client.default()
    [client_dir] = client_dirs()

    async def cancel_in_flight():
        future = client.run(make_job(), {})
        assert await asyncio.get_running_loop().run_in_executor(None, gate.wait_held, 1)
        started = time.monotonic()
        future.cancel()
        with pytest.raises(asyncio.CancelledError):
            await future
        # The worker lets go of the call promptly: its run directory goes.
        while any(client_dir.iterdir()) and time.monotonic() - started < 2:
            await asyncio.sleep(0.01)
        return time.monotonic() - started

    try:
        assert asyncio.run(cancel_in_flight()) < 2
        assert list(client_dir.iterdir()) == []
        # The environment created before stays; nothing after the cancel is sent.
        assert len(control_plane.requests("CreateEnvironment")) == 1
    finally:
        gate.opened.set()


def test_client_directory_outlives_the_client_while_a_run_is_in_flight(sdk_home, control_plane):
    gate = Gate()
    control_plane.script("CreateJob", handler=gate)
    client = orbo._Client.default()
    [client_dir] = client_dirs()

    async def drop_client_then_finish():
        future = client_holder.pop().run(make_job(), {})
        gc.collect()
        assert await asyncio.get_running_loop().run_in_executor(None, gate.wait_held, 1)
        assert client_dir.exists()
        gate.opened.set()
        await future

    client_holder = [client]
    del client
    asyncio.run(drop_client_then_finish())
    assert not client_dir.exists()


# --- the generated runner ----------------------------------------------------------


def test_generated_runner_runs_with_a_stand_in_ray(sdk_home, control_plane, store, tmp_path):
    code = "def train(lr, epochs, **rest):\n    print('train', repr(lr), repr(epochs), sorted(rest.items()))"
    assert run(orbo._Client.default(), make_job(code=code, name="train"),
               {"lr": "0.1", "epochs": "3", "--dashes": "x", "plain": "y"}) is None
    hashes = control_plane.requests("CreateEnvironment")[0].message.artifact_path_to_sha256_hash
    source = store.objects()[hashes["runner.py"]]
    assert source.startswith(b'"""GENERATED ORBO SOURCE. DO NOT MODIFY."""\n\n' + code.encode() + b"\n\nmain = train\n")
    assert source.endswith(b"    main(**args)\n\n")
    # Python 3.8's grammar accepts it.
    ast.parse(source, feature_version=(3, 8))

    work = tmp_path / "remote"
    (work / "ray").mkdir(parents=True)
    (work / "ray" / "__init__.py").write_text(textwrap.dedent("""\
        def init(*args, **kwargs):
            print("ray.init", args, kwargs)
        """))
    (work / "runner.py").write_bytes(source)
    params = list(control_plane.requests("CreateJob")[0].message.input_params)
    out = subprocess.run([sys.executable, "runner.py", *params], cwd=work, capture_output=True, text=True, check=True,
                         timeout=60)
    assert out.stdout.splitlines() == [
        "ray.init () {'address': 'auto'}",
        "train '0.1' '3' [('--dashes', 'x'), ('plain', 'y')]",
    ]


# --- interpreter exit --------------------------------------------------------------


EXIT_SCRIPT = """
import asyncio, sys, threading
import orbo

client = orbo._Client.default()
env = orbo._Env.new("3.11")
job = orbo._Job.new("j", env)
job.main = orbo._Function.from_code("main", "def main(): pass")

loop = asyncio.new_event_loop()
# The run reports its end through the loop, which a closed loop refuses:
# the attempt is what "reported" stands for.
reported = threading.Event()
call_soon_threadsafe = loop.call_soon_threadsafe
def report(*args):
    try:
        return call_soon_threadsafe(*args)
    finally:
        reported.set()
loop.call_soon_threadsafe = report

async def start():
    return client.run(job, {})

pending = loop.run_until_complete(start())
print("ready", flush=True)
for line in sys.stdin:
    if line != "close\\n":
        break
    loop.close()
    print("closed", flush=True)
    print("reported" if reported.wait(10) else "never reported", flush=True)
print("exiting", flush=True)
"""


@pytest.mark.parametrize("mode", ["closed-loop", "exit-in-flight"])
def test_closed_loop_and_exit_never_crash(sdk_home, control_plane, tmp_path, mode):
    gate = Gate()
    control_plane.script("CreateJob", handler=gate)
    started = time.monotonic()
    program = SdkProgram(tmp_path, program=EXIT_SCRIPT)
    try:
        # The run is in flight: the stand-in holds its job request.
        assert gate.wait_held(1)
        if mode == "closed-loop":
            program.send("close")
            program.expect("closed")
            gate.opened.set()  # the run ends, on a closed loop
            program.expect("reported")
        program.send("exit")
        program.expect("exiting")
        assert program.close() == 0, program.stderr()
    finally:
        gate.opened.set()
        program.close()
    assert "Traceback" not in program.stderr()
    assert time.monotonic() - started < 10


EXIT_HANDLER_SCRIPT = """
import asyncio, atexit, sys
mode = sys.argv[1]
""" + JOB_FUNCTION + """
async def start():
    return orbo._Client.default().run(job(), {})

def finish():
    try:
        if mode == "await-at-exit":
            loop.run_until_complete(pending)
        else:
            asyncio.run(start_and_wait())
        print("finished", flush=True)
    except RuntimeError as error:
        print("refused:", error, flush=True)

async def start_and_wait():
    await (await start())

if mode == "await-at-exit":
    # Registered before any run started.
    import orbo
    atexit.register(finish)
else:
    # Registered before the module was imported, so it runs after the
    # module's own exit handler.
    atexit.register(finish)
    import orbo
loop = asyncio.new_event_loop()
if mode == "await-at-exit":
    pending = loop.run_until_complete(start())
"""


@pytest.mark.parametrize("mode, output", [
    # A run awaited by an exit handler that was registered before the run started.
    ("await-at-exit", "finished\n"),
    # A run started by an exit handler registered before the module was imported.
    ("start-at-exit", None),
])
def test_exit_handlers_that_await_runs_never_hang(sdk_home, control_plane, tmp_path, mode, output):
    script = tmp_path / "exit_handler_script.py"
    script.write_text(EXIT_HANDLER_SCRIPT)
    try:
        out = subprocess.run([sys.executable, str(script), mode], capture_output=True, text=True, timeout=20,
                             env=dict(os.environ))
    except subprocess.TimeoutExpired:
        pytest.fail("the process hung at exit")
    assert out.returncode == 0, out.stderr
    if output is None:
        # Too late for the run to report back: refused instead of never completing.
        assert out.stdout == "refused: the interpreter is shutting down: no new run can start\n"
    else:
        assert out.stdout == output


# --- in a process of its own: the logger and the worker pool -----------------------


RUN_SCRIPT = """
import asyncio, sys
import orbo

client = orbo._Client.default()

def job(token):
    env = orbo._Env.new("3.11")
    env.environ = {"TOKEN": token, "PLAIN": "visible-value"}
    job = orbo._Job.new("j", env)
    job.main = orbo._Function.from_code("main", "def main(): pass")
    return job

async def main():
    await asyncio.gather(*(client.run(job(f"secret-{i}"), {}) for i in range(int(sys.argv[1]))))

asyncio.run(main())
print("done", flush=True)
"""


def start_runs(tmp_path, count, **env):
    script = tmp_path / "runs.py"
    script.write_text(RUN_SCRIPT)
    return subprocess.Popen([sys.executable, str(script), str(count)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env={**os.environ, **env})


def test_logs_show_neither_variable_values_nor_url_queries(sdk_home, control_plane, store, tmp_path):
    process = start_runs(tmp_path, 1, ORBO_LOG="info", ORBO_LOG_STYLE="never")
    stdout, stderr = process.communicate(timeout=30)
    assert (process.returncode, stdout) == (0, "done\n"), stderr
    assert "INFO  orbo_sdk::client] Created environment: Environment {" in stderr
    assert 'environment_variables: {"PLAIN": "<hidden>", "TOKEN": "<hidden>"}' in stderr
    assert "INFO  orbo_sdk::client] Job execution details: Job {" in stderr
    assert "Uploading artifact to S3: " in stderr
    for secret in ("secret-0", "visible-value", "X-Amz-Signature", conftest.CACHED_TOKEN):
        assert secret not in stderr


def test_worker_threads_bound_the_runs_in_flight(sdk_home, control_plane, tmp_path):
    gate = Gate()
    control_plane.script("CreateJob", handler=gate)
    process = start_runs(tmp_path, 2, ORBO_WORKER_THREADS="1")
    try:
        assert gate.wait_held(1)
        # The second run waits for the only worker.
        assert not control_plane.wait_for_requests(2, "CreateEnvironment", timeout=QUIET)
    finally:
        gate.opened.set()
    stdout, stderr = process.communicate(timeout=30)
    assert (process.returncode, stdout) == (0, "done\n"), stderr
    assert len(control_plane.requests("CreateJob")) == 2


def test_concurrent_runs_of_a_process_share_one_connection(sdk_home, control_plane, store, tmp_path):
    process = start_runs(tmp_path, 3)
    stdout, stderr = process.communicate(timeout=30)
    assert (process.returncode, stdout) == (0, "done\n"), stderr
    assert len(control_plane.requests("CreateJob")) == 3
    assert len(control_plane.peers()) == 1


AWAITED_RUN_SCRIPT = """
import asyncio, time
import orbo

client = orbo._Client.default()
env = orbo._Env.new("3.11")
job = orbo._Job.new("j", env)
job.main = orbo._Function.from_code("main", "def main(): pass")

async def run():
    await client.run(job, {})

asyncio.run(run())
asyncio.run(run())
print(time.time(), flush=True)
"""


def test_a_process_exits_promptly_after_its_awaited_runs(sdk_home, control_plane, store, tmp_path):
    script = tmp_path / "awaited_run.py"
    script.write_text(AWAITED_RUN_SCRIPT)
    process = subprocess.Popen([sys.executable, str(script)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True)
    stdout, stderr = process.communicate(timeout=30)
    ended = time.time()
    assert process.returncode == 0, stderr
    # Nothing is in flight: idle workers must not hold the exit (it used to
    # wait its whole two-second bound for them).
    assert ended - float(stdout) < 1.0
    # Both runs, from two event loops, came over the process's one connection.
    assert len(control_plane.requests("CreateJob")) == 2
    assert len(control_plane.peers()) == 1


# multiprocessing's default start method on Linux forks: the child inherits
# the parent's worker pool and connections, but none of their threads.
def test_a_child_forked_after_a_run_runs_as_well(sdk_home, control_plane, store, project):
    assert run(orbo._Client.default(), make_job()) is None
    pid = os.fork()
    if pid == 0:
        try:
            os._exit(0 if run(orbo._Client.default(), make_job()) is None else 1)
        finally:
            os._exit(2)
    deadline = time.monotonic() + 20
    while (waited := os.waitpid(pid, os.WNOHANG)) == (0, 0) and time.monotonic() < deadline:
        time.sleep(0.05)
    if waited == (0, 0):
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        pytest.fail("the forked child's run never completed")
    assert os.waitstatus_to_exitcode(waited[1]) == 0
    assert len(control_plane.requests("CreateJob")) == 2


# --- included files that other programs change during the submission ----------------

# Exchanges <dir>/sub with <dir>/.sl (a link to a folder outside) every 50 us
# until killed.
SWAPPER = r"""
import ctypes, os, sys, time
libc = ctypes.CDLL(None, use_errno=True)
directory = os.open(sys.argv[1], os.O_RDONLY | os.O_DIRECTORY)
print("ready", flush=True)
while True:
    libc.renameat2(directory, b"sub", directory, b".sl", 2)  # RENAME_EXCHANGE
    time.sleep(0.00005)
"""

# Rewrites the file at argv[1] without pause, in turn with four versions of
# its 1 MiB, in writes of 4 KiB: truncated and written again, or written
# over in place.
REWRITER = r"""
import os, sys
path, mode = sys.argv[1], sys.argv[2]
versions = [bytes([ord("A") + i]) * (1 << 20) for i in range(4)]
print("ready", flush=True)
i = 0
while True:
    data = versions[i % 4]
    i += 1
    fd = os.open(path, os.O_WRONLY | (os.O_TRUNC if mode == "truncate" else 0))
    for offset in range(0, len(data), 1 << 12):
        os.pwrite(fd, data[offset:offset + (1 << 12)], offset)
    os.close(fd)
"""


def other_process(code, *args):
    """A process running `code`, once it has said it is ready."""
    process = subprocess.Popen([sys.executable, "-c", code, *map(str, args)], stdout=subprocess.PIPE, text=True)
    assert process.stdout.readline() == "ready\n"
    return process


def runs_at_once(client, jobs):
    """Submits the jobs side by side; the RuntimeError text or None of each."""

    async def submit(job):
        try:
            await client.run(job, {})
        except RuntimeError as error:
            return str(error)
        return None

    async def every():
        return await asyncio.gather(*(submit(job) for job in jobs))

    return asyncio.run(every())


def test_a_directory_swapped_for_a_link_never_sends_outside_bytes(sdk_home, control_plane, store, project):
    store.keep_bodies = True
    outside = project.parent / "outside"
    outside.mkdir()
    sub = project / "data" / "sub"
    sub.mkdir(parents=True)
    for i in range(8):
        (outside / f"f{i}.txt").write_bytes(b"OUTSIDE %d\n" % i)
        (sub / f"f{i}.txt").write_bytes(b"inside %d\n" % i)
    outside_hashes = {sha256_hex(path.read_bytes()) for path in outside.iterdir()}
    (project / "data" / ".sl").symlink_to(outside)
    client = orbo._Client.default()
    swapper = other_process(SWAPPER, project / "data")
    try:
        outcomes = [run(client, make_job(includes=["data"])) for _ in range(30)]
    finally:
        swapper.kill()
        swapper.wait()
    # A swap met during the walk leaves the directory out; one met where a
    # file is opened fails the run, naming the file.
    for outcome in outcomes:
        assert outcome is None or re.search(
            r"Failed to open file for hashing: data/sub/f\d\.txt\n\s+\d: Not a directory \(os error 20\)", outcome
        ), outcome
    for record in store.requests():
        assert b"OUTSIDE" not in record.body
    for request in control_plane.requests("CreateEnvironment"):
        assert not set(request.message.artifact_path_to_sha256_hash.values()) & outside_hashes


@pytest.mark.parametrize("mode", ["truncate", "in place"])
def test_a_store_that_does_not_verify_keeps_only_what_its_names_say(sdk_home, control_plane, store, project,
                                                                    mode):
    store.verify_checksums = False
    model = project / "model.bin"
    model.write_bytes(b"A" * (1 << 20))
    client = orbo._Client.default()
    rewriter = other_process(REWRITER, model, mode)
    try:
        outcomes = runs_at_once(client, [make_job(environ={"RUN": str(i)}, includes=["model.bin"])
                                         for i in range(8)])
    finally:
        rewriter.kill()
        rewriter.wait()
    for digest, content in store.objects().items():
        assert sha256_hex(content) == digest
    for outcome in outcomes:
        assert outcome is None or re.search(
            r"model\.bin changed while it was uploaded, 6 times in a row: no upload of it was completed", outcome
        ), outcome
