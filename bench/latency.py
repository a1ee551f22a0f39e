#!/usr/bin/env python3
"""Start-up and round-trip latency of the command and the SDK, against the
interpreter's own start-up and a plain grpcio client.

Serves the stand-in control plane and object store in this process (they
answer at once, so what is timed is the client's own work) and runs, in
fresh processes with a private HOME and TMPDIR:

  python -c pass          the interpreter alone: the unit of the ratios
  python -c 'import orbo' loading the extension module
  orbo --version          the console script, no network
  orbo spaces list        one ListSpaces call and a table
  orbo run main.py        a one-file project packed, uploaded and started
  grpcio ListSpaces       the same call from a few-line grpcio script,
                          sending the same request bytes and token
  SDK run program         one awaited _Client.run under asyncio.run
  SDK run, warm / idle /  in one long-lived SDK program, an awaited run on
  after a cancelled one   the connection the run before used; one after the
                          connection's idle limit has passed, which connects
                          anew: the difference is what the idle limit costs
                          a program that submits less often than that; and
                          one right after a run that the program cancelled
                          while its CreateJob was in flight (the stand-in
                          holds that one), whose connection is not used
                          again. The program's clock of idle time is moved
                          ahead (tests/python/boot_clock_shift.c, built with
                          `cc`) instead of waiting for the limit.

The cases run round-robin, each repetition running every case once, so that
noise on the machine falls on all of them alike. For each the table shows
the median and minimum wall-clock time and the median's ratio to
`python -c pass`. The SDK program prints time.time() as its last action; the
time from then until the process has ended is its exit delay, which a user
waits for after the last line of their program.

The trusted roots are read again whenever a control-plane connection is
asked for (each operation) and for each new upload connection; the driver
bench/trust_bench.cpp (built in build/cpp with the C++ tests) times that
read on this machine's own store, the first time and again unchanged.

Run it with the venv's interpreter after `make install`:
    .venv/bin/python bench/latency.py [--repeat N] [--orbo PATH] [--python PATH] [--trust-bench PATH]
"""

import argparse
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import threading
import time

REPO = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO))

from standin import ControlPlane, ObjectStore, defaults  # noqa: E402
from standin.client_home import DEFAULT_TOKEN, write_client_home  # noqa: E402

LIST_SPACES = "/public.space.v1.SpaceService/ListSpaces"
CREATE_JOB = "CreateJob"

# What a user would write to make the call with grpcio: no generated stubs
# (their import would only add to its time), the request as bytes.
GRPCIO_CLIENT = r"""
import sys, grpc
with grpc.insecure_channel(sys.argv[1]) as channel:
    list_spaces = channel.unary_unary(sys.argv[2])
    reply = list_spaces(bytes.fromhex(sys.argv[3]), metadata=[("authorization", "Bearer " + sys.argv[4])])
print(len(reply))
"""

SDK_PROGRAM = r"""
import asyncio, time
import orbo

env = orbo._Env.new("3.11")
job = orbo._Job.new("latency", env)
job.main = orbo._Function.from_code("main", "def main():\n    pass")
client = orbo._Client.default()

async def submit():
    await client.run(job, {})

asyncio.run(submit())
print(time.time(), flush=True)
"""

# A long-lived SDK program, one command per line of input: "run", an awaited
# run with environment variables of its own (so each uploads one new file),
# prints its wall-clock seconds; "start" starts one and prints "started";
# "cancel" cancels the one started and prints "cancelled" once it has ended.
IDLE_PROGRAM = r"""
import asyncio, itertools, sys, time
import orbo

client = orbo._Client.default()
numbers = itertools.count()

async def submit():
    env = orbo._Env.new("3.11")
    env.environ = {"RUN": str(next(numbers))}
    job = orbo._Job.new("latency", env)
    job.main = orbo._Function.from_code("main", "def main():\n    pass")
    await client.run(job, {})

async def serve():
    started_run = None
    while line := await loop.run_in_executor(None, sys.stdin.readline):
        command = line.strip()
        if command == "run":
            started = time.perf_counter()
            await submit()
            print(time.perf_counter() - started, flush=True)
        elif command == "start":
            started_run = asyncio.ensure_future(submit())
            print("started", flush=True)
        elif command == "cancel":
            started_run.cancel()
            try:
                await started_run
            except asyncio.CancelledError:
                pass
            print("cancelled", flush=True)

loop = asyncio.new_event_loop()
loop.run_until_complete(serve())
"""
# Past the idle limit after which a connection is not taken again (45 s; 60 s
# in earlier builds, which the benchmark also measures).
IDLE_SHIFT = 61
IDLE_CASE = "SDK run, idle > 60 s"


GOALS = [
    ("orbo --version", "<= 1.3x", lambda m, base: m["orbo --version"] <= 1.3 * base),
    ("import orbo", "<= 1.5x", lambda m, base: m["python -c 'import orbo'"] <= 1.5 * base),
    ("orbo spaces list", "<= 3x and faster than grpcio",
     lambda m, base: m["orbo spaces list"] <= 3 * base and m["orbo spaces list"] < m["grpcio ListSpaces"]),
    ("orbo run", "<= 4x", lambda m, base: m["orbo run main.py"] <= 4 * base),
    ("SDK exit", "within 100 ms", lambda m, base: m["SDK exit delay"] <= 0.100),
]


def run_case(name, command, cwd, env):
    """Runs one command to its end; returns (wall-clock seconds, stdout).
    Any failure stops the benchmark: an error path is not what is timed."""
    start = time.perf_counter()
    result = subprocess.run(command, cwd=cwd, env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                            timeout=60)
    elapsed = time.perf_counter() - start
    if result.returncode != 0:
        sys.exit(f"latency: {name} failed with status {result.returncode}\n"
                 f"--- stdout\n{result.stdout}--- stderr\n{result.stderr}")
    return elapsed, result.stdout


def run_sdk(name, command, cwd, env):
    """Runs the SDK program; returns (wall-clock seconds, exit delay)."""
    elapsed, stdout = run_case(name, command, cwd, env)
    ended = time.time()
    last_line = stdout.strip().splitlines()[-1]
    return elapsed, ended - float(last_line)


class IdleProgram:
    """IDLE_PROGRAM running with the clock shim `library` preloaded."""

    def __init__(self, python, cwd, env, library, scratch):
        self._shift_file = scratch / "boot_clock_shift"
        self._shift = 0
        self._shift_file.write_text("0")
        env = dict(env, LD_PRELOAD=str(library), BOOT_CLOCK_SHIFT_FILE=str(self._shift_file))
        self._process = subprocess.Popen([python, "-c", IDLE_PROGRAM], cwd=cwd, env=env, stdin=subprocess.PIPE,
                                         stdout=subprocess.PIPE, text=True)

    def _ask(self, command):
        self._process.stdin.write(command + "\n")
        self._process.stdin.flush()
        line = self._process.stdout.readline()
        if not line:
            sys.exit("latency: the long-lived SDK program ended")
        return line.strip()

    def run(self, after_idle=False):
        """One run's wall-clock seconds, as the program measured it."""
        if after_idle:
            self._shift += IDLE_SHIFT
            self._shift_file.write_text(str(self._shift))
        return float(self._ask("run"))

    def cancel_one(self, plane):
        """Starts a run and cancels it once the stand-in holds its CreateJob."""
        release = threading.Event()
        calls = len(plane.requests(CREATE_JOB))
        def held(request, plane):
            release.wait(10)
            return defaults.reply(plane, plane.contract.method(request.method), request)
        plane.script(CREATE_JOB, times=1, handler=held)
        self._ask("start")
        if not plane.wait_for_requests(calls + 1, CREATE_JOB):
            sys.exit("latency: the started run's CreateJob never came")
        self._ask("cancel")
        release.set()

    def close(self):
        self._process.stdin.close()
        self._process.wait(30)


def start_idle_program(python, cwd, env, scratch):
    """An IdleProgram; None when `cc` cannot build the clock shim."""
    library = scratch / "boot_clock_shift.so"
    source = REPO / "tests" / "python" / "boot_clock_shift.c"
    built = subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-o", str(library), str(source), "-ldl"],
                           capture_output=True)
    return IdleProgram(python, cwd, env, library, scratch) if built.returncode == 0 else None


def module_build(python):
    """The extension module the interpreter imports, with its size and time
    of modification: a reinstall during the run would mix two builds."""
    path = subprocess.run([python, "-c", "import orbo; print(orbo.__file__)"], capture_output=True, text=True,
                          check=True).stdout.strip()
    info = os.stat(path)
    return path, info.st_size, info.st_mtime_ns


def check_same_call(plane):
    """Both ListSpaces clients must have sent the same request and token, or
    the comparison between them would not be fair."""
    calls = plane.requests(LIST_SPACES)
    if len(calls) != 2:
        sys.exit(f"latency: expected two ListSpaces calls, the stand-in saw {len(calls)}")
    (orbo_call, grpcio_call) = calls
    if orbo_call.raw != grpcio_call.raw or orbo_call.header("authorization") != grpcio_call.header("authorization"):
        sys.exit(f"latency: the grpcio client's call differs from orbo's:\n{plane.log_text()}")


def trusted_roots_cost(binary):
    """The line that says what reading the system's roots costs, or why it is not known."""
    if not pathlib.Path(binary).exists():
        return f"trusted roots: {binary} is missing (built in build/cpp with the C++ tests)"
    env = {k: v for k, v in os.environ.items() if k not in ("SSL_CERT_FILE", "SSL_CERT_DIR")}
    count, first, again = subprocess.run([binary], capture_output=True, text=True, check=True,
                                         env=env).stdout.split()
    return (f"trusted roots ({count} certificates of the system's store), read at every connection: "
            f"{float(first):.2f} ms the first time, {float(again):.2f} ms again unchanged")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repeat", type=int, default=20, help="timed rounds (after one untimed warm-up round)")
    parser.add_argument("--python", default=sys.executable, help="interpreter of the Python cases")
    parser.add_argument("--orbo", default=str(pathlib.Path(sys.executable).with_name("orbo")))
    parser.add_argument("--trust-bench", default=str(REPO / "build/cpp/trust_bench"))
    args = parser.parse_args()
    if args.repeat < 1:
        parser.error("--repeat must be at least 1")
    if not pathlib.Path(args.orbo).exists():
        sys.exit(f"latency: {args.orbo} is missing; run `make install` first")

    build = module_build(args.python)
    plane = ControlPlane()
    plane.start()
    store = ObjectStore()
    store.start()
    plane.upload_url_for = store.presign
    try:
        with tempfile.TemporaryDirectory(prefix="orbo-latency-") as scratch:
            scratch = pathlib.Path(scratch)
            home, temp, project = scratch / "home", scratch / "tmp", scratch / "project"
            for directory in (home, temp, project):
                directory.mkdir()
            (project / "main.py").write_text("print('hello')\n")
            write_client_home(home, plane.url)

            # A user's logging, colour or proxy settings would change what is timed.
            env = {k: v for k, v in os.environ.items()
                   if not k.startswith("ORBO_") and k.lower() not in ("http_proxy", "https_proxy", "all_proxy",
                                                                       "grpc_proxy")}
            env.update(HOME=str(home), TMPDIR=str(temp), USER=env.get("USER") or "latency")

            request = plane.message("public.space.v1.ListSpacesRequest",
                                    organization_id=defaults.ORGANIZATION["id"]).SerializeToString()
            target = f"{plane.host}:{plane.port}"
            cases = [
                ("python -c pass", [args.python, "-c", "pass"]),
                ("python -c 'import orbo'", [args.python, "-c", "import orbo"]),
                ("orbo --version", [args.orbo, "--version"]),
                ("orbo spaces list", [args.orbo, "spaces", "list"]),
                ("orbo run main.py", [args.orbo, "run", "main.py"]),
                ("grpcio ListSpaces", [args.python, "-c", GRPCIO_CLIENT, target, LIST_SPACES, request.hex(),
                                       DEFAULT_TOKEN]),
                ("SDK run program", [args.python, "-c", SDK_PROGRAM]),
            ]
            times = {name: [] for name, _ in cases}
            times["SDK exit delay"] = []
            idle = start_idle_program(args.python, project, env, scratch)
            if idle is not None:
                times["SDK run, warm"] = []
                times[IDLE_CASE] = []
                times["SDK run, after a cancel"] = []

            started = time.perf_counter()
            for round_number in range(args.repeat + 1):
                # A fresh state each round: every `orbo run` and SDK run does
                # the same work (the store would otherwise hold the SDK's
                # artifacts after the first round and skip their uploads).
                plane.reset()
                store.reset()
                for name, command in cases:
                    if name == "SDK run program":
                        elapsed, delay = run_sdk(name, command, project, env)
                        sample = [(name, elapsed), ("SDK exit delay", delay)]
                    else:
                        sample = [(name, run_case(name, command, project, env)[0])]
                    if round_number > 0:  # the first round warms caches and checks the calls
                        for key, value in sample:
                            times[key].append(value)
                if idle is not None:
                    # The first run stores the generated files every run
                    # shares, so that each timed run uploads one new file.
                    idle.run()
                    sample = [("SDK run, warm", idle.run()), (IDLE_CASE, idle.run(after_idle=True))]
                    idle.run()
                    idle.cancel_one(plane)
                    sample.append(("SDK run, after a cancel", idle.run()))
                    if round_number > 0:
                        for key, value in sample:
                            times[key].append(value)
                if round_number == 0:
                    check_same_call(plane)
            total = time.perf_counter() - started
            if idle is not None:
                idle.close()
    finally:
        store.stop()
        plane.stop()

    built = time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(build[2] / 1e9))
    print(f"module: {build[0]} ({build[1]} bytes, built {built})")
    if module_build(args.python) != build:
        print("WARNING: the module was reinstalled during the run: these figures mix two builds")
    medians = {name: statistics.median(values) for name, values in times.items()}
    base = medians["python -c pass"]
    print(f"machine: {os.cpu_count()} processors; {args.repeat} rounds and a warm-up in {total:.1f} s; "
          f"python {args.python}")
    print(f"{'case':<26}{'median ms':>11}{'min ms':>9}{'x python':>10}")
    for name, values in times.items():
        ratio = "" if name == "SDK exit delay" else f"{medians[name] / base:.2f}"
        print(f"{name:<26}{medians[name] * 1000:>11.1f}{min(values) * 1000:>9.1f}{ratio:>10}")
    if "SDK run, warm" in medians:
        cost = medians[IDLE_CASE] - medians["SDK run, warm"]
        print(f"connecting anew after the idle limit: {cost * 1000:+.1f} ms a run (medians)")
        cost = medians["SDK run, after a cancel"] - medians["SDK run, warm"]
        print(f"a run right after a cancelled one: {cost * 1000:+.1f} ms a run (medians)")
    else:
        print("(no idle-limit cases: `cc` could not build tests/python/boot_clock_shift.c)")
    verdicts = [f"{label} {goal}: {'met' if test(medians, base) else 'NOT MET'}" for label, goal, test in GOALS]
    print("goals: " + "; ".join(verdicts))
    print(trusted_roots_cost(args.trust_bench))


if __name__ == "__main__":
    main()
