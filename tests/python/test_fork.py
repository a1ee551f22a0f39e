"""Processes that fork after or while they submit, as multiprocessing's fork
start method, schedulers and notebooks do: a child gets a library state of
its own, or, forked while the parent's runs are in flight, refuses at once;
the parent goes on as if nothing happened, whenever and however the child
ends."""

import collections
import json
import os
import subprocess
import sys
import threading

import pytest
from standin import ObjectStore, defaults
from standin.pki import Pki

from sdk_program import JOB_FUNCTION, SdkProgram

# A child forked while runs were in flight shares the parent's connection
# state until it ends: it must not touch it.
REFUSAL = ("This process was forked while control-plane calls were in flight: it cannot use the connection "
           "state it inherited\n\nCaused by:\n    fork before submitting, or start child processes with "
           "multiprocessing's \"spawn\" or \"forkserver\" method")

# One submission of the programs' client: "ok" or the error's text.
SUBMIT_FUNCTION = """
def submit(_=None):
    async def once():
        await client.run(job(), {})
    try:
        asyncio.run(once())
        return "ok"
    except RuntimeError as error:
        return str(error)
"""

FORK_PROGRAM = r"""
import asyncio, collections, itertools, json, multiprocessing, os, random, signal, sys, threading, time
import orbo

client = orbo._Client.default()
run_numbers = itertools.count()
includes = []

def job():
    env = orbo._Env.new("3.11")
    # Each run's variables differ, so that each uploads a file.
    env.environ = {"RUN": f"{os.getpid()}-{next(run_numbers)}"}
    env.include(includes)
    job = orbo._Job.new("j", env)
    job.main = orbo._Function.from_code("main", "def main(): pass")
    return job

""" + SUBMIT_FUNCTION + r"""
def fork_child(then_submit=True):
    # The child submits once and reports on a pipe of its own: "ok" or the
    # error's text, and how long it took.
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        started = time.monotonic()
        result = submit()
        os.write(write_end, json.dumps([result, time.monotonic() - started]).encode())
        os._exit(0)
    os.close(write_end)
    return pid, read_end

def reap(pid, read_end, timeout=30):
    deadline = time.monotonic() + timeout
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            os.close(read_end)
            return "hung"
        time.sleep(0.01)
    report = os.read(read_end, 1 << 16)
    os.close(read_end)
    if os.WIFSIGNALED(status):
        return f"signal {os.WTERMSIG(status)}"
    if not report:
        return f"exit {os.WEXITSTATUS(status)} without a report"
    result, seconds = json.loads(report)
    return result if seconds < 10 else f"slow: {result}"

def fork_exiting_child(then_submit):
    # The child leaves as programs do, its exit handlers run: at once, or
    # after a submission (refused, forked during a run).
    pid = os.fork()
    if pid == 0:
        if then_submit:
            submit()
        sys.exit(0)
    return pid

def exit_status(pid, timeout=10):
    deadline = time.monotonic() + timeout
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return f"exit {os.waitstatus_to_exitcode(status)}"
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            return "hung"
        time.sleep(0.005)

def pool_map(count):
    with multiprocessing.get_context("fork").Pool(8) as pool:
        try:
            return pool.map_async(submit, range(count)).get(timeout=60)
        except multiprocessing.TimeoutError:
            return ["hung"]

print(json.dumps(submit()), flush=True)
for line in sys.stdin:
    command, *rest = line.split()
    if command == "forks":
        children = [fork_child() for _ in range(int(rest[0]))]
        report = {"children": [reap(*child) for child in children], "parent": submit()}
    elif command == "pool":
        report = {"children": pool_map(int(rest[0])), "parent": submit()}
    elif command == "forks-while-running":
        # Another thread submits meanwhile: forks happen with its runs in flight.
        runs, stop = [], threading.Event()
        def keep_submitting():
            while not stop.is_set():
                runs.append(submit())
        thread = threading.Thread(target=keep_submitting)
        thread.start()
        children = []
        for _ in range(int(rest[0])):
            time.sleep(0.02)  # pacing: the forks land in different steps of the runs
            children.append(fork_child())
        results = [reap(*child) for child in children]
        stop.set()
        thread.join(60)
        report = {"children": results, "parent": "hung" if thread.is_alive() else sorted(set(runs))}
    elif command == "exits-while-uploading":
        # Another thread submits jobs of many files, new each time, so that
        # upload and hashing threads start and end all the time.
        project = os.path.join(os.path.dirname(os.path.abspath(__file__)), "files")
        os.makedirs(project, exist_ok=True)
        includes[:] = [os.path.join(project, f"part{i}.bin") for i in range(12)]
        runs, stop = [], threading.Event()
        def keep_uploading():
            while not stop.is_set():
                for path in includes:
                    with open(path, "wb") as out:
                        out.write(os.urandom(4096))
                runs.append(submit())
        thread = threading.Thread(target=keep_uploading)
        thread.start()
        children = []
        for i in range(int(rest[0])):
            time.sleep(random.uniform(0, 0.01))
            children.append(fork_exiting_child(then_submit=i % 2 == 1))
        results = collections.Counter(exit_status(pid) for pid in children)
        stop.set()
        thread.join(60)
        includes.clear()
        report = {"children": results, "parent": "hung" if thread.is_alive() else sorted(set(runs))}
    elif command == "start-run":
        # One run on a thread of its own, held by the stand-in; then forks.
        holder = threading.Thread(target=lambda: runs_held.append(submit()))
        runs_held = []
        holder.start()
        report = {"started": True}
    elif command == "fork-now":
        children = [fork_child() for _ in range(int(rest[0]))]
        report = {"children": [reap(*child) for child in children]}
    elif command == "finish-run":
        holder.join(60)
        report = {"parent": runs_held[0] if runs_held else "hung"}
    print(json.dumps(report), flush=True)
"""


class ForkProgram(SdkProgram):
    """The program above. Its first line is its first submission's result."""

    def __init__(self, tmp_path, env=None):
        super().__init__(tmp_path, env, program=FORK_PROGRAM, first_line=json.dumps("ok"), timeout=120)

    def ask(self, command, timeout=120):
        return super().ask(command, timeout)

    def close(self):
        """Checks that the program exits, and cleanly."""
        assert super().close(20) == 0, self.stderr()[-4000:]


@pytest.fixture
def fork_program(sdk_home, control_plane, store, tmp_path):
    started = []

    def start(**env):
        started.append(ForkProgram(tmp_path, env))
        return started[-1]

    yield start
    for program in started:
        program.kill()


def test_children_forked_after_submissions_get_state_of_their_own(fork_program, control_plane):
    program = fork_program()
    for _ in range(12):
        assert program.ask("forks 4") == {"children": ["ok"] * 4, "parent": "ok"}
    program.close()
    assert len(control_plane.requests("CreateJob")) == 1 + 12 * 5


def test_a_fork_start_pool_maps_submissions(fork_program):
    program = fork_program()
    for _ in range(4):
        assert program.ask("pool 16") == {"children": ["ok"] * 16, "parent": "ok"}
    program.close()


def test_children_forked_while_another_thread_submits_refuse_at_once(fork_program):
    program = fork_program()
    for _ in range(6):
        report = program.ask("forks-while-running 4")
        # Between two runs a fork finds nothing in flight: such a child works.
        assert set(report["children"]) <= {REFUSAL, "ok"}, report
        assert report["parent"] == ["ok"], report
    assert program.ask("forks 2") == {"children": ["ok"] * 2, "parent": "ok"}
    program.close()


# OpenSSL takes a lock of the whole process when a thread first uses it and
# when the thread ends; a child's exit takes it again. A child forked while an
# upload or hashing thread held it would never end. Over TLS the uploads use
# libcurl's OpenSSL too. Six hundred forks: the old code left about one child
# in a hundred hanging.
@pytest.mark.long
@pytest.mark.time_limit(420)
def test_children_forked_while_uploads_start_and_end_exit_as_programs_do(fork_program, tls_store):
    _, authority = tls_store
    program = fork_program(SSL_CERT_FILE=str(authority))
    children = collections.Counter()
    for _ in range(12):
        report = program.ask("exits-while-uploading 50", timeout=300)
        children.update(report["children"])
        assert report["parent"] == ["ok"], report
    assert children == {"exit 0": 600}
    program.close()


class Hold:
    """Holds what reaches it until opened; each arrival can be waited for."""

    def __init__(self):
        self.opened = threading.Event()
        self.held = threading.Semaphore(0)

    def __call__(self, *_):
        self.held.release()
        self.opened.wait(30)

    def wait_held(self, timeout=10):
        return self.held.acquire(timeout=timeout)


def hold_job_creations(control_plane, hold):
    """Every CreateJob waits in `hold`, then gets its default answer: the
    run's thread waits inside the library meanwhile."""
    control_plane.script("CreateJob", handler=lambda request, plane: hold() or defaults.reply(
        plane, plane.contract.method(request.method), request))


@pytest.mark.parametrize("where", ["awaiting a reply", "uploading"])
def test_a_child_forked_with_a_run_held_in_flight_refuses(fork_program, control_plane, store, where):
    program = fork_program()
    hold = Hold()
    if where == "awaiting a reply":
        hold_job_creations(control_plane, hold)
    else:
        # The run's thread waits for the object store, outside the library.
        store.hold = hold
    try:
        for _ in range(3):
            hold.opened.clear()
            program.ask("start-run")
            assert hold.wait_held()
            assert program.ask("fork-now 3") == {"children": [REFUSAL] * 3}
            hold.opened.set()
            assert program.ask("finish-run") == {"parent": "ok"}
        program.close()
    finally:
        hold.opened.set()


@pytest.mark.parametrize("users", [
    {},
    {"GRPC_EXPERIMENTS": "tcp_read_chunks", "GRPC_ENABLE_FORK_SUPPORT": "true"},
    {"GRPC_EXPERIMENTS": " -posix_event_engine_enable_polling "},
], ids=["unset", "the user's own", "naming the experiment"])
def test_library_switches_stay_out_of_child_processes(sdk_home, control_plane, store, tmp_path, users):
    program = SdkProgram(tmp_path, users)
    try:
        assert program.run() == ["ok"]
        for name in ("GRPC_EXPERIMENTS", "GRPC_ENABLE_FORK_SUPPORT"):
            assert program.child_environ(name) == users.get(name)
    finally:
        program.close()


# Children that end as programs do (sys.exit, an exception, the end of the
# script): their interpreter's exit runs destructors and exit handlers over
# the state they inherited.
CHILD_EXIT_PROGRAM = r"""
import asyncio, ctypes, json, os, selectors, signal, sys, time
import orbo

client = orbo._Client.default()
# Not epoll: its interest list is shared with a forked child, which unregisters
# the loop's descriptors when its exit closes its copy of the loop, and the
# parent's loop would never wake again. poll() keeps nothing in the kernel.
loop = asyncio.SelectorEventLoop(selectors.PollSelector())
# Called with the interpreter lock held, which it keeps while it sleeps.
usleep_holding_the_lock = ctypes.PyDLL(None).usleep
""" + JOB_FUNCTION + r"""
async def start():
    return client.run(job(), {})

def finish(future):
    try:
        loop.run_until_complete(future)
        return "ok"
    except RuntimeError as error:
        return str(error)

def reap(pid, timeout=20):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return f"exit {os.waitstatus_to_exitcode(status)}"
        time.sleep(0.01)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    return "hung"

print(json.dumps("ready"), flush=True)
for line in sys.stdin:
    command, *rest = line.split(maxsplit=1)
    if command == "run":
        report = finish(loop.run_until_complete(start()))
    elif command == "start":
        running = loop.run_until_complete(start())
        report = "started"
    elif command == "finish":
        report = finish(running)
    elif command in ("fork", "fork-after-run"):
        if command == "fork-after-run":
            # The run ends during the sleep, and its worker waits for the
            # interpreter lock to deliver the outcome. The lock stays with
            # this thread until the fork: a waiting thread asks for it only
            # after the switch interval.
            sys.setswitchinterval(1000)
            running = loop.run_until_complete(start())
            usleep_holding_the_lock(1000000)
        pid = os.fork()
        sys.setswitchinterval(0.005)
        if pid == 0:
            # The child ends as told, without touching orbo.
            how = rest[0].strip()
            if how == "sys.exit":
                sys.exit(0)
            if how == "an uncaught exception":
                raise RuntimeError("the child failed")
            break  # the end of its script
        report = {"child": reap(pid)}
        if command == "fork-after-run":
            report["run"] = finish(running)
    print(json.dumps(report), flush=True)
"""

CHILD_ENDINGS = {"sys.exit": "exit 0", "an uncaught exception": "exit 1", "the end of its script": "exit 0"}


@pytest.fixture
def child_exit_program(sdk_home, control_plane, store, tmp_path):
    started = []

    def start():
        started.append(SdkProgram(tmp_path, program=CHILD_EXIT_PROGRAM, first_line=json.dumps("ready")))
        return started[-1]

    yield start
    for program in started:
        program.kill()


@pytest.mark.parametrize("how", CHILD_ENDINGS)
def test_a_child_that_ends_leaves_its_parents_client_working(child_exit_program, how):
    program = child_exit_program()
    assert program.ask("run") == "ok"
    assert program.ask(f"fork {how}") == {"child": CHILD_ENDINGS[how]}
    assert program.ask("run") == "ok"
    assert program.close() == 0
    # The client's directory goes with the process that made it.
    assert os.listdir(os.environ["TMPDIR"]) == []


@pytest.mark.parametrize("moment", ["between runs", "during a run", "right after a run ended"])
def test_a_child_forked_at_any_moment_of_a_run_exits_promptly(child_exit_program, control_plane, moment):
    program = child_exit_program()
    hold = Hold()
    if moment == "during a run":
        hold_job_creations(control_plane, hold)
    try:
        for _ in range(10):
            if moment == "between runs":
                assert program.ask("fork sys.exit") == {"child": "exit 0"}
                assert program.ask("run") == "ok"
            elif moment == "during a run":
                hold.opened.clear()
                assert program.ask("start") == "started"
                assert hold.wait_held()
                assert program.ask("fork sys.exit") == {"child": "exit 0"}
                hold.opened.set()
                assert program.ask("finish") == "ok"
            else:
                assert program.ask("fork-after-run sys.exit") == {"child": "exit 0", "run": "ok"}
        assert program.close() == 0
    finally:
        hold.opened.set()
# A busy program's threads read the environment in C all the time (a
# library's getenv, time.tzset, locale.setlocale) while its first submission
# sets the gRPC library up. glibc lets no thread write the environment
# meanwhile: a getenv walking the array that a write replaced reads freed
# memory, or another thread's value. So the set-up writes nothing: no reader
# may see another value, and neither the array nor any entry of it may have
# been replaced (glibc makes a new array to add a variable, and a new entry
# to set one, even back to its old value).
ENVIRONMENT_READERS = r"""
import asyncio, ctypes, json, locale, os, threading, time
import orbo

libc = ctypes.CDLL(None)
libc.getenv.restype = ctypes.c_char_p
environ = ctypes.POINTER(ctypes.c_void_p).in_dll(libc, "environ")

def array_and_entries():
    entries = []
    while environ[len(entries)]:
        entries.append(environ[len(entries)])
    return ctypes.cast(environ, ctypes.c_void_p).value, entries

users = os.environ.get("GRPC_EXPERIMENTS")
users = users.encode() if users is not None else None
wrong = []
stop = threading.Event()

def read(kind):
    while not stop.is_set():
        if kind == 0:
            value = libc.getenv(b"GRPC_EXPERIMENTS")
            if value != users:
                wrong.append(repr(value))
        elif kind == 1:
            time.tzset()
        else:
            locale.setlocale(locale.LC_ALL, "")

async def first_submission():
    env = orbo._Env.new("3.11")
    job = orbo._Job.new("j", env)
    job.main = orbo._Function.from_code("main", "def main(): pass")
    await orbo._Client.default().run(job, {})

readers = [threading.Thread(target=read, args=(i % 3,)) for i in range(6)]
for reader in readers:
    reader.start()
before = array_and_entries()
try:
    asyncio.run(first_submission())
    result = "ok"
except RuntimeError as error:
    result = str(error)
stop.set()
for reader in readers:
    reader.join()
print(json.dumps({"result": result, "environment written": array_and_entries() != before, "wrong values": wrong[:3]}))
"""


@pytest.mark.parametrize("users", [{}, {"GRPC_EXPERIMENTS": "tcp_read_chunks"}], ids=["unset", "the user's own"])
def test_threads_reading_the_environment_meet_no_write_of_it(sdk_home, control_plane, store, tmp_path, users):
    script = tmp_path / "readers.py"
    script.write_text(ENVIRONMENT_READERS)
    # Without a locale Python would set LC_CTYPE itself as it starts, and
    # the array would no longer be the one the process started with.
    env = {**os.environ, "LC_ALL": "C.UTF-8", **users}
    # Sixteen processes at once: a write crashed or misled about one in ten.
    processes = [subprocess.Popen([sys.executable, str(script)], env=env, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True) for _ in range(16)]
    outcomes = []
    for process in processes:
        try:
            out, err = process.communicate(timeout=90)
        except subprocess.TimeoutExpired:
            process.kill()
            out, err = process.communicate()
        outcomes.append((process.returncode, out.strip(), err[-2000:]))
    expected = json.dumps({"result": "ok", "environment written": False, "wrong values": []})
    assert [outcome[:2] for outcome in outcomes] == [(0, expected)] * len(processes), outcomes


# A container's init (PID 1) that submits, then starts a process in a PID
# namespace of its own, as tools that isolate their workers do: a child that
# made no call of its own puts its children in a new namespace (it stays out
# of it, and can start no thread) and forks; that child, PID 1 there,
# submits with the client it inherited and with a new one, then ends as
# programs do, its interpreter dropping every object, its copies of the
# clients included. The child that unshared submits too, and ends as
# programs do. Then the parent submits again.
PID_ONE_PROGRAM = JOB_FUNCTION + r"""
import asyncio, ctypes, json, os, sys
import orbo

CLONE_NEWPID = 0x20000000
NO_NAMESPACE = 77
client = orbo._Client.default()
""" + SUBMIT_FUNCTION + r"""
def submit_with_a_new_client():
    async def once():
        await orbo._Client.default().run(job(), {})
    try:
        asyncio.run(once())
        return "ok"
    except RuntimeError as error:
        return str(error)

first = submit()
pid = os.fork()
if pid == 0:
    if ctypes.CDLL(None, use_errno=True).unshare(CLONE_NEWPID) != 0:
        os._exit(NO_NAMESPACE)
    read_end, write_end = os.pipe()
    inner = os.fork()
    if inner == 0:
        os.close(read_end)
        report = {"PID 1": os.getpid() == 1, "inherited client": submit(), "own client": submit_with_a_new_client()}
        os.write(write_end, json.dumps(report).encode())
        sys.exit(0)
    os.close(write_end)
    report = json.loads(os.read(read_end, 1 << 16) or b"{}")
    report["PID 1 ended"] = os.waitstatus_to_exitcode(os.waitpid(inner, 0)[1])
    report["the child that unshared"] = submit()
    print(json.dumps(report), flush=True)
    sys.exit(0)
status = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
if status == NO_NAMESPACE:
    print(json.dumps("no PID namespace of the program's own"), flush=True)
    sys.exit(0)
print(json.dumps({"first": first, "child": status, "then": submit()}), flush=True)
"""

UNSHARED = ("This process put its children in a PID namespace of their own (unshare(CLONE_NEWPID)): it can start no "
            "thread, and control-plane connections need them")


def run_as_pid_one(tmp_path, program, timeout=60):
    """`program`'s lines (JSON each), run as PID 1 of a new PID namespace
    (util-linux's unshare, root only; killed, it takes the program and its
    children with it); skips where there is none."""
    script = tmp_path / "pid_one.py"
    script.write_text(program)
    command = subprocess.Popen(["unshare", "--pid", "--fork", "--kill-child", sys.executable, str(script)],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        out, err = command.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        command.kill()
        out, err = command.communicate()
        pytest.fail(f"the program hung: {out[-2000:]} {err[-3000:]}")
    if command.returncode != 0 and "unshare failed" in err:
        pytest.skip(f"no PID namespace of the test's own: {err.strip()}")
    lines = [json.loads(line) for line in out.splitlines()]
    if lines and lines[-1] == "no PID namespace of the program's own":
        pytest.skip(lines[-1])
    return lines, err


def test_a_child_that_made_no_call_puts_its_children_in_a_pid_namespace_where_they_submit(sdk_home, control_plane,
                                                                                           store, tmp_path):
    lines, err = run_as_pid_one(tmp_path, PID_ONE_PROGRAM)
    assert lines == [
        {"PID 1": True, "inherited client": "ok", "own client": "ok", "PID 1 ended": 0,
         "the child that unshared": UNSHARED},
        {"first": "ok", "child": 0, "then": "ok"},
    ], err
    # The client's directory went with the program that made it.
    assert os.listdir(os.environ["TMPDIR"]) == []


# A process that puts its children in a PID namespace of their own before any
# call: its submissions and its commands say why they cannot run.
UNSHARE_FIRST_PROGRAM = JOB_FUNCTION + r"""
import asyncio, ctypes, json, os, sys
import orbo

CLONE_NEWPID = 0x20000000
client = orbo._Client.default()
""" + SUBMIT_FUNCTION + r"""
if ctypes.CDLL(None, use_errno=True).unshare(CLONE_NEWPID) != 0:
    print(json.dumps("no PID namespace of the program's own"), flush=True)
    sys.exit(0)
sys.argv = ["orbo", "spaces", "list"]
try:
    orbo.main()
    command = "returned"
except RuntimeError as error:
    command = str(error)
print(json.dumps({"submission": submit(), "command": command}), flush=True)
"""


def test_a_process_that_unshares_before_any_call_is_told_why_it_cannot_submit(sdk_home, control_plane, store,
                                                                                tmp_path):
    lines, err = run_as_pid_one(tmp_path, UNSHARE_FIRST_PROGRAM)
    assert len(lines) == 1, err
    [report] = lines
    assert report["submission"] == UNSHARED, err
    assert report["command"] == f"Failed to create space client: {UNSHARED}", err


# A container's init (PID 1) that submits, then puts its own children in a
# PID namespace of their own and forks twice, the first child (the new
# namespace's PID 1) staying until the second has reported. The kernel
# refuses such a process new threads, so the gRPC library's threads, were
# they stopped for a fork, would never come back, and the next fork would
# wait for them for ever. Each process reports its submission: "ok" or the
# error's text.
UNSHARING_PROGRAM = JOB_FUNCTION + r"""
import asyncio, ctypes, json, os, sys, time
import orbo

CLONE_NEWPID = 0x20000000
client = orbo._Client.default()

""" + SUBMIT_FUNCTION + r"""
def fork_child(hold, release):
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        os.close(release)
        os.write(write_end, submit().encode())
        os.close(write_end)
        os.read(hold, 1)  # until the parent releases it
        os._exit(0)
    os.close(write_end)
    return pid, read_end

def report_of(read_end):
    chunks = []
    while chunk := os.read(read_end, 1 << 16):
        chunks.append(chunk)
    os.close(read_end)
    return b"".join(chunks).decode()

first = submit()
if ctypes.CDLL(None, use_errno=True).unshare(CLONE_NEWPID) != 0:
    print(json.dumps("no PID namespace of the program's own"), flush=True)
    sys.exit(0)
hold, release = os.pipe()
started = time.monotonic()
children = [fork_child(hold, release) for _ in range(2)]
forked_in = time.monotonic() - started
reports = [report_of(read_end) for _, read_end in children]
os.close(release)
# The namespace's PID 1 ends only once the other child has been reaped.
for pid, _ in reversed(children):
    os.waitpid(pid, 0)
print(json.dumps({"first": first, "forks returned at once": forked_in < 10, "children": reports,
                  "parent": submit()}), flush=True)
"""

UNSHARED_REFUSAL = (
    "This process put its children in a PID namespace of their own (unshare(CLONE_NEWPID)): it can start no "
    "thread, and control-plane connections need them\n\nCaused by:\n    call unshare(CLONE_NEWPID) in a child "
    "process, and submit from any process but that one")
UNSHARED_CHILD_REFUSAL = (
    "This process was forked by one that had put its children in a PID namespace of their own "
    "(unshare(CLONE_NEWPID)) after making control-plane calls: it cannot use the connection state it inherited"
    "\n\nCaused by:\n    call unshare(CLONE_NEWPID) in a process that has made no control-plane call")


def test_a_process_that_unshares_its_pid_namespace_after_submitting_forks_and_refuses(sdk_home, control_plane,
                                                                                      store, tmp_path):
    lines, err = run_as_pid_one(tmp_path, UNSHARING_PROGRAM)
    assert len(lines) == 1, err
    [line] = lines
    assert line == {"first": "ok", "forks returned at once": True,
                    "children": [UNSHARED_CHILD_REFUSAL] * 2, "parent": UNSHARED_REFUSAL}, err


# A program that gives up on slow submissions (asyncio.wait_for) and starts
# workers with os.fork(), rounds of: a submission of twelve files given up
# 20-80 ms after it started, while its uploads are in flight; a fork at once;
# the child submitting with the parent's client and with a new one while the
# parent submits too. Its one line: how many of each outcome, and the mean
# round in milliseconds.
CANCEL_THEN_FORK_PROGRAM = r"""
import asyncio, collections, itertools, json, os, random, signal, sys, time
import orbo

project, rounds = sys.argv[1], int(sys.argv[2])
client = orbo._Client.default()
numbers = itertools.count()
files = [os.path.join(project, f"part{i}.bin") for i in range(12)]

def job(includes=()):
    env = orbo._Env.new("3.11")
    # Each run's variables differ, so that each uploads a file.
    env.environ = {"RUN": f"{os.getpid()}-{next(numbers)}"}
    env.include(list(includes))
    job = orbo._Job.new("j", env)
    job.main = orbo._Function.from_code("main", "def main(): pass")
    return job

async def submit(with_client, includes=()):
    try:
        await with_client.run(job(includes), {})
        return "ok"
    except RuntimeError as error:
        return str(error)

async def given_up():
    # New content every round: the store holds none of it yet.
    for path in files:
        with open(path, "wb") as out:
            out.write(os.urandom(64 * 1024))
    try:
        return await asyncio.wait_for(submit(client, files), random.uniform(0.02, 0.08))
    except asyncio.TimeoutError:
        return "gave up"

async def in_child():
    return await asyncio.gather(submit(client), submit(orbo._Client.default()))

def reap(pid, read_end, timeout=60):
    deadline = time.monotonic() + timeout
    while not os.waitpid(pid, os.WNOHANG)[0]:
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            os.close(read_end)
            return ["hung"]
        time.sleep(0.002)
    report = os.read(read_end, 1 << 16)
    os.close(read_end)
    return json.loads(report) if report else ["ended without a report"]

outcomes = collections.Counter()
started = time.monotonic()
for _ in range(rounds):
    outcomes["given up: " + asyncio.run(given_up())] += 1
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        os.write(write_end, json.dumps(asyncio.run(in_child())).encode())
        os._exit(0)
    os.close(write_end)
    outcomes["parent: " + asyncio.run(submit(client))] += 1
    for result in reap(pid, read_end):
        outcomes["child: " + result] += 1
print(json.dumps({"outcomes": outcomes, "round ms": 1000 * (time.monotonic() - started) / rounds}), flush=True)
"""


@pytest.fixture
def tls_store(control_plane, tmp_path):
    """An object store of the test's own over TLS, whose PUTs take a moment
    to answer (uploads are in flight when a submission is given up), with the
    authority that signed its certificate."""
    pki = Pki(tmp_path / "pki", addresses=["127.0.0.1"])
    store = ObjectStore(delay=0.02)
    store.start(tls=pki.server_credentials())
    control_plane.upload_url_for = store.presign
    yield store, pki.ca_file
    control_plane.upload_url_for = None
    store.stop()


# About a minute and a half on a quiet machine.
@pytest.mark.long
@pytest.mark.time_limit(420)
def test_children_forked_after_a_given_up_submission_work_on_connections_of_their_own(sdk_home, tls_store, tmp_path):
    store, authority = tls_store
    script = tmp_path / "cancel_then_fork.py"
    script.write_text(CANCEL_THEN_FORK_PROGRAM)
    # A thousand rounds, in four programs at once.
    programs, rounds = 4, 250
    processes = []
    for index in range(programs):
        project = tmp_path / f"project{index}"
        project.mkdir()
        processes.append(subprocess.Popen([sys.executable, str(script), str(project), str(rounds)],
                                          env={**os.environ, "SSL_CERT_FILE": str(authority)},
                                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True))
    reports = []
    for process in processes:
        try:
            out, err = process.communicate(timeout=360)
        except subprocess.TimeoutExpired:
            process.kill()
            out, err = process.communicate()
        assert process.returncode == 0 and out, err[-4000:]
        reports.append(json.loads(out))
    outcomes = collections.Counter()
    for report in reports:
        outcomes.update(report["outcomes"])
    # A submission may end before it is given up; every other one succeeds,
    # none is refused, no child waits for ever.
    expected = {"parent: ok": programs * rounds, "child: ok": 2 * programs * rounds}
    assert {key: count for key, count in outcomes.items() if not key.startswith("given up: ")} == expected, outcomes
    assert set(outcomes) - set(expected) <= {"given up: gave up", "given up: ok"}, outcomes
    # No byte of another connection (a ping of the parent's control-plane
    # connection, say) reached the store.
    assert store.foreign_connections() == 0
