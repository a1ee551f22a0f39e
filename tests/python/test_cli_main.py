"""The `orbo` command end to end: the installed console script (or
`orbo.main()` under `python -c`) in a subprocess with a private HOME."""

import os
import pathlib
import re
import stat
import subprocess
import sys
import threading
import time

import pytest

import conftest
import orbo
from standin import Reply, dashboard

MISSING_CONFIG = "Missing config at `~/.orbo/config.yaml`: please run `orbo init`"
LOGOUT_ERROR = "not yet implemented: Logout functionality not yet implemented"
ERROR_RECORD = re.compile(r"\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ ERROR orbo\] Error!! <disabled>\n")

HELP_PAGES = pathlib.Path(__file__).resolve().parents[1] / "fixtures" / "help"
ROOT_HELP = (HELP_PAGES / "root.txt").read_text()
AUTH_HELP = (HELP_PAGES / "auth.txt").read_text()


def usage_error(message, usage="orbo <COMMAND>"):
    return f"error: {message}\n\nUsage: {usage}\n\nFor more information, try '--help'.\n"


# (arguments, status, stdout, stderr); a stdout given as (prefix,) is checked by its start.
PARSE_CASES = [
    ((), 2, "", ROOT_HELP),
    (("--version",), 0, "orbo-cli 0.1.0\n", ""),
    (("-V",), 0, "orbo-cli 0.1.0\n", ""),
    (("--help",), 0, ROOT_HELP, ""),
    (("help",), 0, ROOT_HELP, ""),
    (("help", "run"), 0, ("Run an corvane job remotely on the configured Corvane cloud platform\n",), ""),
    (("auth",), 2, "", AUTH_HELP),
    (("bogus",), 2, "", usage_error("unrecognized subcommand 'bogus'")),
    (("--bogus",), 2, "", usage_error("unexpected argument '--bogus' found")),
    (("run",), 2, "", usage_error("the following required arguments were not provided:\n  <ENTRYPOINT_FILE>",
                                  "orbo run <ENTRYPOINT_FILE> [ENTRYPOINT_ARGS]...")),
    (("spaces", "show", "--id", "a", "--name", "b"), 2, "",
     usage_error("the argument '--id <ID>' cannot be used with '--name <NAME>'", "orbo spaces show --id <ID>")),
]


@pytest.mark.parametrize("args,status,stdout,stderr", PARSE_CASES, ids=[" ".join(c[0]) or "<none>" for c in PARSE_CASES])
def test_parse_outcomes_end_the_process_with_their_stream_and_status(run_orbo, home, args, status, stdout, stderr):
    result = run_orbo(*args)
    assert (result.status, result.stderr) == (status, stderr)
    if isinstance(stdout, tuple):
        assert result.stdout.startswith(stdout[0])
    else:
        assert result.stdout == stdout
    # Parsing reads and writes no file.
    assert list(home.iterdir()) == []


def test_parse_exit_text_follows_what_python_had_buffered(run_orbo):
    # Python's standard output is a block-buffered pipe here; ending the
    # process without flushing it would lose the first text.
    result = run_orbo(argv="['orbo', '--version']", code="print('printed before', end=' ')\norbo.main()")
    assert (result.status, result.stdout, result.stderr) == (0, "printed before orbo-cli 0.1.0\n", "")


@pytest.mark.parametrize("args,stream,status", [(("--version",), "stdout", 0), ((), "stderr", 2)])
def test_parse_exit_status_survives_a_closed_stream(home, args, stream, status):
    read_end, write_end = os.pipe()
    os.close(read_end)  # nobody reads: the write fails with EPIPE
    try:
        streams = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL, stream: write_end}
        completed = subprocess.run([str(pathlib.Path(sys.executable).with_name("orbo")), *args],
                                   stdin=subprocess.DEVNULL, timeout=30, **streams)
    finally:
        os.close(write_end)
    assert completed.returncode == status


# ---------------------------------------------------------------- sys.argv

def test_main_is_the_last_export_and_takes_no_arguments():
    assert orbo.__all__[-1] == "main"
    assert orbo.main.__doc__ == "Invokes the orbo-cli main."
    assert orbo.main.__text_signature__ == "()"
    assert orbo.main.__module__ == "orbo"
    with pytest.raises(TypeError):
        orbo.main("--version")


@pytest.mark.parametrize("argv,status,stdout,stderr", [
    ("('orbo', '--version')", 0, "orbo-cli 0.1.0\n", ""),
    ("['orbo', '--version']", 0, "orbo-cli 0.1.0\n", ""),
    # Without a program name the usage lines name the root command.
    ("[]", 2, "", ROOT_HELP.replace("Usage: orbo <COMMAND>", "Usage: orbo-cli <COMMAND>")),
], ids=["tuple", "list", "empty"])
def test_sys_argv_sequences(run_orbo, argv, status, stdout, stderr):
    result = run_orbo(argv=argv)
    assert (result.status, result.stdout, result.stderr) == (status, stdout, stderr)


@pytest.mark.parametrize("argv,error", [
    ("'orbo --version'", "TypeError: argument 'sys.argv': expected a sequence of str, got 'str'"),
    ("['orbo', 5]", "TypeError: argument 'sys.argv': expected a sequence of str, got 'int'"),
    ("[b'orbo', '--version']", "TypeError: argument 'sys.argv': expected a sequence of str, got 'bytes'"),
    ("b'orbo'", "TypeError: argument 'sys.argv': expected a sequence of str, got 'bytes'"),
    ("42", "TypeError: argument 'sys.argv': expected a sequence of str, got 'int'"),
    ("['orbo', '\\udcff']", "UnicodeEncodeError: 'utf-8' codec can't encode character '\\udcff' in position 0: "
                            "surrogates not allowed"),
], ids=["str", "int-item", "bytes-item", "bytes", "int", "surrogate"])
def test_sys_argv_that_is_not_a_sequence_of_str_is_refused_before_anything_runs(run_orbo, home, argv, error):
    result = run_orbo(argv=argv)
    assert result.status == 1
    assert result.stdout == ""
    assert result.stderr.endswith(error + "\n")
    assert "ERROR" not in result.stderr  # nothing was logged
    assert list(home.iterdir()) == []


# ---------------------------------------------------------------- failures

@pytest.mark.parametrize("args", [("spaces", "list"), ("deployments", "list"), ("run", "job.py", "--x", "1")])
def test_missing_configuration_is_a_runtime_error_with_an_error_record(run_orbo, home, args):
    result = run_orbo(*args)
    assert result.status == 1
    assert result.stdout == ""
    assert ERROR_RECORD.match(result.stderr), result.stderr
    assert result.stderr.endswith(f"\nRuntimeError: {MISSING_CONFIG}\n")
    assert list(home.iterdir()) == []


def test_the_runtime_error_carries_only_the_outermost_message(run_orbo):
    code = "try:\n    orbo.main()\nexcept RuntimeError as error:\n    print(repr(error.args))"
    result = run_orbo(argv="['orbo', 'spaces', 'list']", code=code)
    assert (result.status, result.stdout) == (0, repr((MISSING_CONFIG,)) + "\n")


def test_no_error_record_when_logging_is_off(run_orbo):
    result = run_orbo("spaces", "list", env={"ORBO_LOG": "off"})
    assert result.status == 1
    assert result.stdout == ""
    assert result.stderr.startswith("Traceback (most recent call last):\n")
    assert result.stderr.endswith(f"\nRuntimeError: {MISSING_CONFIG}\n")


def test_error_record_shows_the_captured_trace_when_capture_is_on(run_orbo):
    result = run_orbo("spaces", "list", env={"ORBO_BACKTRACE": "1"})
    assert result.status == 1
    # One record, one line: the frames are joined, the traceback follows.
    record = re.match(r"\[\S+ ERROR orbo\] Error!! (0: [^\n]*)\nTraceback", result.stderr)
    assert record, result.stderr
    assert " | 1: " in record[1]
    assert MISSING_CONFIG not in record[1]  # the record holds the trace, not the error's text


def test_logout_fails_and_leaves_the_token_cache_untouched(run_orbo, orbo_home):
    cache = orbo_home / ".orbo" / "auth_token.json"
    before = (cache.read_bytes(), os.stat(cache))
    result = run_orbo("auth", "logout")
    assert result.status == 1
    assert result.stdout == ""
    assert ERROR_RECORD.match(result.stderr), result.stderr
    assert result.stderr.endswith(f"\nRuntimeError: {LOGOUT_ERROR}\n")
    after = (cache.read_bytes(), os.stat(cache))
    assert after[0] == before[0]
    assert (after[1].st_mtime_ns, after[1].st_mode) == (before[1].st_mtime_ns, before[1].st_mode)


# ---------------------------------------------------------------- auth login

def test_login_through_the_dashboard_page_writes_a_private_cache(start_orbo, orbo_home, dashboard_server):
    # A valid cached token does not stop a new login.
    cache = orbo_home / ".orbo" / "auth_token.json"
    process = start_orbo("auth", "login", env={"ORBO_LOG": "orbo_cli::cli=info"})
    match = process.wait_for(dashboard.LOGIN_LINE)
    base, port = match["base"], int(match["port"])
    assert base == dashboard.OWN_ORIGIN

    # The browser opens the page and the page calls back. The page is fetched
    # by the address the stand-in listens on: a minimal system need not
    # resolve "localhost".
    page_status, page = dashboard.open_login_page(f"http://127.0.0.1:{dashboard_server.port}", port)
    assert page_status == 200
    callback = dashboard.page_callback_url(page)
    assert callback.startswith(f"http://127.0.0.1:{port}/?token=standin-token&exp=")
    expiry = int(callback.rsplit("=", 1)[1])
    status, headers = dashboard.browser_fetch(callback, origin=dashboard.OWN_ORIGIN)
    result = process.finish()

    assert status == 200
    assert headers.get("access-control-allow-origin") == dashboard.OWN_ORIGIN
    assert result.status == 0
    assert result.stdout == (f"To complete your login, open this address in your browser: "
                             f"{dashboard.OWN_ORIGIN}/cli-login?callback_port={port}\n"
                             "You are now logged in!\n")
    assert re.fullmatch(r"\[\S+ INFO  orbo_cli::cli\] Starting authentication process\.\.\.\n", result.stderr)

    text = cache.read_text()
    stored = re.fullmatch(r'\{"access_token":"standin-token","expires_in_secs":(\d+),'
                          r'"retrieved_at_timestamp":(\d+)\}', text)
    assert stored, text
    assert int(stored[1]) + int(stored[2]) == expiry
    assert abs(int(stored[2]) - time.time()) < 60
    assert stat.S_IMODE(cache.stat().st_mode) == 0o600
    assert stat.S_IMODE(cache.parent.stat().st_mode) == 0o700
    assert sorted(p.name for p in cache.parent.iterdir()) == ["auth_token.json", "config.yaml"]


@pytest.fixture(scope="session")
def late_send_library(tmp_path_factory):
    return conftest.preload_library(tmp_path_factory, "late_send")


# The command ends as soon as it has said that the login worked; the page's
# answer must be on its way by then, however late the thread that serves the
# page comes to write it: on processors that busy loops keep busy, or made
# late on purpose (every send() waits 300 ms).
@pytest.mark.parametrize("late", ["busy processors", "every send late"])
def test_logins_at_once_all_answer_the_page(start_orbo, orbo_home, late_send_library, late):
    env = {"LD_PRELOAD": str(late_send_library), "LATE_SEND_MS": "300"} if late == "every send late" else None
    busy = [subprocess.Popen([sys.executable, "-c", "while True: pass"])
            for _ in range(2 * (os.cpu_count() or 1) if late == "busy processors" else 0)]
    answers, results = [], []
    try:
        for _ in range(6 if late == "busy processors" else 1):
            logins = [start_orbo("auth", "login", env=env) for _ in range(8)]
            ports = [int(login.wait_for(dashboard.LOGIN_LINE, timeout=30)["port"]) for login in logins]
            calls = [threading.Thread(target=lambda port=port: answers.append(dashboard.browser_callback(port)[0]))
                     for port in ports]
            for call in calls:
                call.start()
            for call in calls:
                call.join()
            results += [login.finish(timeout=30) for login in logins]
    finally:
        for process in busy:
            process.kill()
            process.wait()
    assert [(result.status, result.stdout.splitlines()[-1]) for result in results] == \
        [(0, "You are now logged in!")] * len(results)
    assert answers == [200] * len(answers)


def test_login_without_configuration_uses_the_production_dashboard_and_stops_on_ctrl_c(start_orbo, home):
    process = start_orbo("auth", "login")
    match = process.wait_for(dashboard.LOGIN_LINE)
    assert match["base"] == "https://app.corvane.cloud"

    pressed = time.monotonic()
    process.interrupt()
    result = process.finish(timeout=10)
    took = time.monotonic() - pressed

    assert result.status == 130
    assert took < 2, f"Ctrl-C took {took:.1f} s"
    assert result.stdout == match[0]
    assert result.stderr.endswith("\nKeyboardInterrupt\n")
    assert "Error!!" not in result.stderr
    # Nothing stored, not even in part.
    assert not (home / ".orbo").exists() or list((home / ".orbo").iterdir()) == []



def test_ctrl_c_reaches_a_python_caller_of_main_as_keyboard_interrupt(start_orbo, home):
    code = ("try:\n    orbo.main()\nexcept KeyboardInterrupt:\n    print('interrupted', flush=True)\n"
            "else:\n    print('returned', flush=True)")
    process = start_orbo(argv="['orbo', 'auth', 'login']", code=code)
    process.wait_for(dashboard.LOGIN_LINE)
    process.interrupt()
    result = process.finish(timeout=10)
    assert (result.status, result.stderr) == (0, "")
    assert result.stdout.endswith("\ninterrupted\n")

# ---------------------------------------------------------------- commands on the control plane

def test_configured_home_reaches_the_stand_in_with_the_cached_token(run_orbo, orbo_home, control_plane):
    result = run_orbo("spaces", "list")
    assert (result.status, result.stderr) == (0, "")
    assert "space-standin" in result.stdout
    [request] = control_plane.requests("ListSpaces")
    assert request.header("authorization") == f"Bearer {conftest.CACHED_TOKEN}"
    assert request.message.organization_id == "org-standin"


def test_ctrl_c_stops_a_command_waiting_on_the_control_plane(start_orbo, orbo_home, control_plane):
    release = threading.Event()

    def held(request, plane):
        release.wait(30)
        return Reply()  # then the default reply

    control_plane.script("ListSpaces", handler=held)
    try:
        process = start_orbo("spaces", "list")
        assert control_plane.wait_for_requests(1, "ListSpaces")
        pressed = time.monotonic()
        process.interrupt()
        result = process.finish(timeout=10)
        took = time.monotonic() - pressed
    finally:
        release.set()

    assert result.status == 130
    assert took < 2, f"Ctrl-C took {took:.1f} s"
    assert result.stdout == ""
    assert result.stderr.endswith("\nKeyboardInterrupt\n")
    assert "Error!!" not in result.stderr
    assert sorted(p.name for p in (orbo_home / ".orbo").iterdir()) == ["auth_token.json", "config.yaml"]


def test_configuration_without_an_organization_id_is_a_clear_error(run_orbo, orbo_home, control_plane):
    (orbo_home / ".orbo" / "config.yaml").write_text(conftest.config_yaml(
        control_plane.url, organization={"name": "Personal Account", "id": None, "slug": None}))
    result = run_orbo("spaces", "list")
    assert result.status == 1
    assert result.stdout == ""
    assert result.stderr.endswith("\nRuntimeError: No organization id in the configuration: "
                                  "run `orbo init` and choose an organization\n")
    assert control_plane.requests("ListSpaces") == []


# A path given from Python code can hold NUL; the system would read it only up
# to the NUL and reach another file.
@pytest.mark.parametrize("command, existing, error", [
    ("examples", None, "file name contained an unexpected NUL byte"),
    ("run", "j.py", "IO error: file name contained an unexpected NUL byte"),
])
def test_a_path_holding_nul_names_no_file(run_orbo, orbo_home, control_plane, command, existing, error):
    if existing:
        (orbo_home / existing).write_text("print('hello')\n")
    target = "ab" if command == "examples" else "j.py"
    result = run_orbo(argv=f"['orbo', {command!r}, {target + chr(0) + 'zz'!r}]")
    assert result.status == 1, result.stderr
    assert result.stderr.endswith(f"\nRuntimeError: {error}\n"), result.stderr
    assert not (orbo_home / "ab").exists()
    assert control_plane.requests() == []


# ---------------------------------------------------------------- a reader that goes away

# Every command that prints, set up to succeed, with standard output a pipe
# that nobody reads any more (`orbo ... | head` once head has gone): the
# status as the shell shows it. `orbo run` finishes the run it started (its
# progress lines are dropped, as the SDK's are).
READER_GONE_CASES = [
    (("spaces", "list"), 141),
    (("spaces", "show", "--name", "default"), 141),
    (("spaces", "create", "--name", "research"), 141),
    (("deployments", "list"), 141),
    (("deployments", "show"), 141),
    (("deployments", "create", "--name", "gpu"), 141),
    (("deployments", "delete", "--name", "standin"), 141),
    (("examples", "project"), 141),
    (("auth", "login"), 141),
    (("init",), 141),
    (("init-dev",), 141),
    (("run", "job.py"), 0),
]


@pytest.mark.parametrize("args,status", READER_GONE_CASES, ids=[" ".join(c[0]) for c in READER_GONE_CASES])
def test_a_reader_that_went_away_ends_the_command_quietly(orbo_home, sdk_home, store, args, status):
    (orbo_home / "job.py").write_text("print('hello')\n")
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        completed = subprocess.run([str(conftest.ORBO_COMMAND), *args], cwd=orbo_home, stdin=subprocess.DEVNULL,
                                   stdout=write_end, stderr=subprocess.PIPE, text=True, timeout=60,
                                   env=conftest._environment(None))
    finally:
        os.close(write_end)
    # As any program in a pipeline whose reader went away: SIGPIPE (141), no message.
    assert (conftest._shell_status(completed.returncode), completed.stderr) == (status, ""), completed.stderr
