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
# The stand-in services live in the source tree; their fixtures
# (control_plane, object_store) and the time limit of every test come from
# tests/pytest_support.py.
import sys  # noqa: E402

REPO_ROOT = pathlib.Path(__file__).resolve().parents[2]
for _path in (REPO_ROOT, REPO_ROOT / "tests"):
    if str(_path) not in sys.path:
        sys.path.insert(0, str(_path))
pytest_plugins = ["pytest_support"]


# ---------------------------------------------------------------- preloaded libraries
def preload_library(tmp_path_factory, name):
    """tests/python/<name>.c built as a library for a program's LD_PRELOAD."""
    library = tmp_path_factory.mktemp(name) / f"{name}.so"
    source = pathlib.Path(__file__).with_name(f"{name}.c")
    subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-o", str(library), str(source), "-ldl"], check=True)
    return library


# ---------------------------------------------------------------- the orbo command
import collections  # noqa: E402
import re  # noqa: E402
import signal  # noqa: E402
import subprocess  # noqa: E402
import threading  # noqa: E402
import time  # noqa: E402

from standin import client_home as _client_home  # noqa: E402
from standin import dashboard as _dashboard  # noqa: E402
from standin import defaults as _defaults  # noqa: E402

@pytest.fixture(scope="session")
def dashboard_server():
    """The stand-in dashboard's login page on a free loopback port (the
    command line admits callbacks only from its known origins, so a test
    opens the page here and then calls back as DASHBOARD_URL)."""
    server = _dashboard.Dashboard()
    server.start()
    yield server
    server.stop()


# The token the configured home's cache holds; it never expires.
CACHED_TOKEN = "cached-standin-token"
# The dashboard the configured home names: the local development one, an
# origin the login callback admits. Nothing needs to serve it: the tests play
# the browser themselves (standin.dashboard.browser_callback).
DASHBOARD_URL = _dashboard.OWN_ORIGIN

OrboResult = collections.namedtuple("OrboResult", "status stdout stderr")

# The installed console command, next to the interpreter that runs the tests.
ORBO_COMMAND = pathlib.Path(sys.executable).with_name("orbo")

# Variables of the user's environment that would change what the command shows.
_SCRUBBED = ("CLICOLOR", "CLICOLOR_FORCE", "ORBO_LOG", "ORBO_LOG_STYLE", "ORBO_BACKTRACE")


def config_yaml(controlplane_url, frontend_url=DASHBOARD_URL, organization=None, deployment=None, space=None):
    """A configuration file's text; `organization` etc. are dicts, None for null."""
    organization = organization or {"name": _defaults.ORGANIZATION["name"], "id": _defaults.ORGANIZATION["id"],
                                    "slug": _defaults.ORGANIZATION["slug"]}
    return _client_home.config_text({"controlplane_url": controlplane_url, "frontend_url": frontend_url},
                                    organization, deployment, space)


def write_token_cache(home, token=CACHED_TOKEN, expires_in_secs=None, retrieved_at=None):
    """~/.orbo/auth_token.json as the login writes it (mode 0600 in a 0700 directory)."""
    return _client_home.write_token_cache(home, token, expires_in_secs, retrieved_at)


@pytest.fixture
def orbo_home(home, control_plane):
    """HOME holding a configuration that points at the stand-in control plane
    (its organization, deployment and space by default) and the local
    dashboard address, and a token cache with a token that never expires."""
    directory = home / ".orbo"
    directory.mkdir(mode=0o700)
    (directory / "config.yaml").write_text(config_yaml(
        control_plane.url,
        deployment={"name": "standin", "id": _defaults.DEPLOYMENT_ID},
        space={"name": "default", "id": _defaults.SPACE_ID}))
    write_token_cache(home)
    return home


# ---------------------------------------------------------------- the SDK
@pytest.fixture
def sdk_home(orbo_home, control_plane, monkeypatch):
    """The configured HOME of the command-line tests (stand-in organization,
    deployment and space, a cached token); USER is alice. Returns a function
    that rewrites the configuration without some of its defaults."""
    monkeypatch.setenv("USER", "alice")
    monkeypatch.delenv("USERNAME", raising=False)
    monkeypatch.delenv("ORBO_BACKTRACE", raising=False)

    def configure(organization_id=_defaults.ORGANIZATION["id"], deployment=True, space=True):
        organization = {"name": _defaults.ORGANIZATION["name"], "id": organization_id,
                        "slug": _defaults.ORGANIZATION["slug"]}
        (orbo_home / ".orbo" / "config.yaml").write_text(config_yaml(
            control_plane.url, organization=organization,
            deployment={"name": "standin", "id": _defaults.DEPLOYMENT_ID} if deployment else None,
            space={"name": "default", "id": _defaults.SPACE_ID} if space else None))

    return configure


@pytest.fixture
def store(control_plane, object_store):
    """The stand-in object store, whose URLs the control plane hands out."""
    control_plane.upload_url_for = object_store.presign
    yield object_store
    control_plane.upload_url_for = None


def _command_line(args, argv, code):
    if argv is not None:
        # A plain interpreter that sets sys.argv to `argv` and runs `code`.
        return [sys.executable, "-c", f"import sys, orbo\nsys.argv = {argv}\n{code}"]
    return [str(ORBO_COMMAND), *args]


def _environment(env):
    merged = {k: v for k, v in os.environ.items() if k not in _SCRUBBED}
    merged["NO_COLOR"] = "1"
    for key, value in (env or {}).items():
        if value is None:
            merged.pop(key, None)
        else:
            merged[key] = value
    return merged


def _shell_status(returncode):
    """The status as a shell reports it: 128 + N for a death by signal N
    (an uncaught KeyboardInterrupt ends Python by SIGINT: 130)."""
    return 128 - returncode if returncode < 0 else returncode


# Starts the command with SIGINT at its default: a test run started from a
# shell's background job has SIGINT ignored, which children inherit, and the
# tests that press Ctrl-C need the interpreter's own handler. (A trampoline
# rather than preexec_fn: no Python code runs between fork and exec in this
# multi-threaded test process.)
_SIGINT_DEFAULT = ("import os, signal, sys; signal.signal(signal.SIGINT, signal.SIG_DFL); "
                   "os.execv(sys.argv[1], sys.argv[1:])")


class OrboProcess:
    """A running `orbo` command whose output can be awaited line by line."""

    def __init__(self, argv, env, cwd):
        self.argv = argv
        self._process = subprocess.Popen([sys.executable, "-c", _SIGINT_DEFAULT, *argv], env=env, cwd=cwd,
                                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self._lock = threading.Condition()
        self._out = {"stdout": b"", "stderr": b""}
        self._readers = [threading.Thread(target=self._read, args=(name, getattr(self._process, name)), daemon=True)
                         for name in self._out]
        for reader in self._readers:
            reader.start()

    def _read(self, name, stream):
        while True:
            chunk = stream.read1(65536)
            with self._lock:
                if chunk:
                    self._out[name] += chunk
                self._lock.notify_all()
            if not chunk:
                return

    def text(self, name="stdout"):
        with self._lock:
            return self._out[name].decode(errors="replace")

    def wait_for(self, pattern, stream="stdout", timeout=10.0):
        """The first match of the regular expression `pattern` in the stream
        so far, waiting for it; fails when the command ends or time runs out."""
        deadline = time.monotonic() + timeout
        regex = re.compile(pattern)
        with self._lock:
            while True:
                match = regex.search(self._out[stream].decode(errors="replace"))
                if match:
                    return match
                remaining = deadline - time.monotonic()
                if remaining <= 0 or (self._process.poll() is not None and not any(r.is_alive() for r in self._readers)):
                    raise AssertionError(f"no {pattern!r} on {stream}; stdout={self._out['stdout']!r} "
                                         f"stderr={self._out['stderr']!r}")
                self._lock.wait(min(remaining, 0.05))

    def interrupt(self):
        """Ctrl-C: SIGINT to the command."""
        self._process.send_signal(signal.SIGINT)

    def kill(self):
        if self._process.poll() is None:
            self._process.kill()

    def finish(self, timeout=10.0):
        """Waits for the end; an OrboResult with the shell's status."""
        try:
            returncode = self._process.wait(timeout)
        finally:
            if self._process.poll() is None:
                self._process.kill()
                self._process.wait()
        for reader in self._readers:
            reader.join(timeout)
        return OrboResult(_shell_status(returncode), self.text("stdout"), self.text("stderr"))


@pytest.fixture
def orbo_runs(request):
    """Every run of the test, shown with its output when the test fails."""
    runs = []
    yield runs
    report = getattr(request.node, "report_call", None)
    if report is not None and report.failed:
        for argv, result in runs:
            print(f"\n--- {argv!r} -> status {result.status}\nstdout:\n{result.stdout}\nstderr:\n{result.stderr}")


@pytest.fixture
def run_orbo(home, orbo_runs):
    """run_orbo(*args, env=None, input=None, argv=None, code=..., cwd=None, timeout=60)
    runs the installed `orbo` command with colours off in the test's HOME and
    TMPDIR and returns OrboResult(status, stdout, stderr). `env` adds
    variables (None removes one). With `argv` (Python source text) it runs
    `python -c` instead: sys.argv = <argv>, then `code` (by default
    `orbo.main()`)."""

    def run(*args, env=None, input=None, argv=None, code="orbo.main()", cwd=None, timeout=60):
        command = _command_line(args, argv, code)
        completed = subprocess.run(command, env=_environment(env), cwd=cwd or home, input=input,
                                   capture_output=True, text=True, timeout=timeout,
                                   stdin=None if input is not None else subprocess.DEVNULL)
        result = OrboResult(_shell_status(completed.returncode), completed.stdout, completed.stderr)
        orbo_runs.append((command, result))
        return result

    return run


@pytest.fixture
def start_orbo(home, orbo_runs):
    """start_orbo(*args, env=None, argv=None, code=..., cwd=None) starts the
    command like run_orbo and returns its OrboProcess (wait_for, interrupt,
    finish). A process left running is killed at the end of the test."""
    started = []

    def start(*args, env=None, argv=None, code="orbo.main()", cwd=None):
        process = OrboProcess(_command_line(args, argv, code), _environment(env), cwd or home)
        started.append(process)
        return process

    yield start
    for process in started:
        process.kill()
        orbo_runs.append((process.argv, process.finish()))


# ---------------------------------------------------------------- orbo in a terminal
import io  # noqa: E402
import shlex  # noqa: E402
import termios  # noqa: E402

import pexpect  # noqa: E402

from terminal_spawner import Spawner  # noqa: E402

_spawner = pytest.StashKey[Spawner]()


def pytest_configure(config):
    # Before any stand-in runs: the terminals' programs are forked by a
    # process that never loads gRPC (see tests/terminal_spawner.py).
    config.stash[_spawner] = Spawner.start()


def pytest_unconfigure(config):
    config.stash[_spawner].stop()


@pytest.fixture
def spawn_terminal(pytestconfig):
    """spawn_terminal(argv, env, cwd, **options): `argv` in a pseudo-terminal of
    its own, forked by the terminal spawner; a pexpect.fdpexpect.fdspawn with
    pexpect.spawn's process methods (tests/terminal_spawner.py)."""
    return pytestconfig.stash[_spawner].spawn


class TerminalRun:
    """`orbo` in a pseudo-terminal, as a user runs it: keys go in through the
    terminal, prompts come back on it. With `stdout_file` standard output goes
    to that file instead, so that its bytes can be checked apart from the
    prompts (which are drawn on standard error)."""

    def __init__(self, spawner, args, env, cwd, stdout_file=None):
        command = [sys.executable, "-c", _SIGINT_DEFAULT, str(ORBO_COMMAND), *args]
        if stdout_file is not None:
            command = ["/bin/sh", "-c", 'exec "$@" >' + shlex.quote(str(stdout_file)), "sh", *command]
        self.argv = command
        self.stdout_file = stdout_file
        self.transcript = io.StringIO()
        self.child = spawner.spawn(command, env=env, cwd=cwd, dimensions=(40, 200), encoding="utf-8",
                                   codec_errors="replace", timeout=20)
        self.child.logfile_read = self.transcript

    def expect(self, pattern, timeout=20):
        """Waits for `pattern` (a literal text) on the terminal."""
        return self.child.expect_exact(pattern, timeout=timeout)

    def send(self, keys):
        self.child.send(keys)

    def finish(self, timeout=20):
        """Waits for the end: OrboResult(status, stdout, terminal transcript).
        `modes_at_exit` then holds the terminal's local modes (the termios
        lflag) as the command left them."""
        self.child.expect(pexpect.EOF, timeout=timeout)
        self.modes_at_exit = termios.tcgetattr(self.child.child_fd)[3]
        self.child.close()
        status = self.child.exitstatus if self.child.signalstatus is None else 128 + self.child.signalstatus
        stdout = pathlib.Path(self.stdout_file).read_text() if self.stdout_file is not None else None
        return OrboResult(status, stdout, self.transcript.getvalue())


@pytest.fixture
def spawn_orbo(home, orbo_runs, tmp_path, pytestconfig):
    """spawn_orbo(*args, env=None, stdout_file=False) starts `orbo` in a
    pseudo-terminal in the test's HOME with colours off and returns its
    TerminalRun. With stdout_file=True standard output goes to a file of its
    own, read back by finish()."""
    started = []

    def spawn(*args, env=None, stdout_file=False):
        path = tmp_path / f"stdout-{len(started)}.txt" if stdout_file else None
        run = TerminalRun(pytestconfig.stash[_spawner], args, _environment(env), home, path)
        started.append(run)
        return run

    yield spawn
    for run in started:
        if run.child.isalive():
            run.child.terminate(force=True)
        if not run.child.closed:
            run.child.close()
        orbo_runs.append((run.argv, OrboResult(run.child.exitstatus, run.stdout_file and (
            pathlib.Path(run.stdout_file).read_text() if pathlib.Path(run.stdout_file).exists() else ""),
            run.transcript.getvalue())))
