#!/usr/bin/env python3
"""What the gRPC library's traces cost: one SDK submission (an awaited
_Client.run under asyncio.run, in a fresh process) with ORBO_LOG=debug
GRPC_VERBOSITY=debug GRPC_TRACE=all, standard error to a file, and the same
submission without them; and `orbo run` of a project holding 50 MiB (--mib)
of incompressible data with every trace on and without, whose package goes
through the control plane's connection (where the tracers of that
connection's bytes have the most to print). For each module given (by the
interpreter that imports it, and the `orbo` beside it), side by side in one
run. The goal: the traced `orbo run` at most 3 times the untraced one. A
last case shows the library's own part: every trace on, and orbo's log
taking none of it (ORBO_LOG=error), which no handling of the records can go
below.

Serves the stand-in control plane and object store in this process, over
loopback http (the tcp tracer dumps every byte in the clear) or with --tls
(the secure_endpoint tracer dumps the bytes before encryption, the tcp
tracer after). Every round runs every case once, in turn, so that noise on
the machine falls on all of them alike. The table shows the median and
minimum wall-clock time and the median CPU time (user and system, the
command's process and its children), each median with its ratio to the
first module's same case, and the median size of the log written; then each
module's traced runs against its untraced ones.

Two builds side by side: a venv per module (scripts/check_venv.py BUILD
VENV), e.g. this tree's build/cpp and an older one built in another
directory:
    .venv/bin/python bench/trace_cost.py [--repeat N] [--tls] \\
        --python build/check-venv/bin/python --python /tmp/old-venv/bin/python
"""

import argparse
import os
import pathlib
import resource
import statistics
import subprocess
import sys
import tempfile
import time

REPO = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO))

from standin import ControlPlane, ObjectStore  # noqa: E402
from standin.client_home import write_client_home  # noqa: E402
from standin.pki import Pki  # noqa: E402

SDK_PROGRAM = r"""
import asyncio
import orbo

env = orbo._Env.new("3.11")
env.environ = {"MODE": "bench"}
job = orbo._Job.new("traces", env)
job.main = orbo._Function.from_code("main", "def main():\n    pass")


async def submit():
    await orbo._Client.default().run(job, {})

asyncio.run(submit())
print("ok", flush=True)
"""

TRACES = {"GRPC_VERBOSITY": "debug", "GRPC_TRACE": "all", "ORBO_LOG": "debug"}


def cpu_of_children():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def run_case(name, command, cwd, env, log):
    """One command to its end, standard error to `log`; returns (wall-clock
    seconds, CPU seconds, bytes logged)."""
    with open(log, "wb") as stderr:
        cpu = cpu_of_children()
        start = time.perf_counter()
        result = subprocess.run(command, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=stderr, timeout=600)
        elapsed = time.perf_counter() - start
        cpu = cpu_of_children() - cpu
    if result.returncode != 0:
        tail = log.read_bytes()[-4000:].decode(errors="replace")
        sys.exit(f"trace_cost: {name} failed with status {result.returncode}\n--- stderr (end)\n{tail}")
    return elapsed, cpu, log.stat().st_size


def module_of(python):
    return subprocess.run([python, "-c", "import orbo; print(orbo.__file__)"], capture_output=True, text=True,
                          check=True).stdout.strip()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repeat", type=int, default=10, help="timed rounds (after one untimed warm-up round)")
    parser.add_argument("--python", action="append", help="interpreter importing a module to time (repeatable)")
    parser.add_argument("--tls", action="store_true", help="serve the stand-ins over TLS")
    parser.add_argument("--mib", type=int, default=50, help="MiB of data in the project of `orbo run`")
    args = parser.parse_args()
    pythons = [os.path.abspath(python) for python in args.python or [sys.executable]]
    if args.repeat < 1:
        parser.error("--repeat must be at least 1")

    with tempfile.TemporaryDirectory(prefix="orbo-traces-") as scratch:
        scratch = pathlib.Path(scratch)
        home, temp, project = scratch / "home", scratch / "tmp", scratch / "project"
        for directory in (home, temp, project):
            directory.mkdir()
        (project / "main.py").write_text("print('hello')\n")
        with open(project / "data.bin", "wb") as data:
            for _ in range(args.mib):
                data.write(os.urandom(1 << 20))
        pki = Pki(scratch / "pki", names=["localhost"], addresses=["127.0.0.1"]) if args.tls else None
        plane, store = ControlPlane(), ObjectStore()
        plane.start(tls=pki.server_credentials() if pki else None)
        store.start(tls=pki.server_credentials() if pki else None)
        plane.upload_url_for = store.presign
        try:
            write_client_home(home, plane.url)
            env = {k: v for k, v in os.environ.items()
                   if not k.startswith(("ORBO_", "GRPC_")) and k.lower() not in ("http_proxy", "https_proxy",
                                                                                  "all_proxy", "grpc_proxy")}
            env.update(HOME=str(home), TMPDIR=str(temp), USER=env.get("USER") or "bench")
            if pki:
                env["SSL_CERT_FILE"] = str(pki.ca_file)
            traced = {**env, **TRACES}
            cases = []
            for number, python in enumerate(pythons, 1):
                submission = [python, "-c", SDK_PROGRAM]
                orbo_run = [str(pathlib.Path(python).with_name("orbo")), "run", "main.py"]
                cases.append((f"{number}: submission, no traces", submission, env))
                cases.append((f"{number}: submission, every trace", submission, traced))
                cases.append((f"{number}: orbo run, no traces", orbo_run, env))
                cases.append((f"{number}: orbo run, every trace", orbo_run, traced))
                # The library's own part, the floor: it traces every byte as
                # before, and orbo logs none of it.
                cases.append((f"{number}: orbo run, no trace logged", orbo_run, {**traced, "ORBO_LOG": "error"}))
            times = {name: [] for name, _, _ in cases}
            cpus = {name: [] for name, _, _ in cases}
            sizes = {name: [] for name, _, _ in cases}
            started = time.perf_counter()
            for round_number in range(args.repeat + 1):
                for name, command, case_env in cases:
                    # A fresh store: every run uploads the same files.
                    plane.reset()
                    store.reset()
                    elapsed, cpu, size = run_case(name, command, project, case_env, scratch / "log")
                    if round_number > 0:
                        times[name].append(elapsed)
                        cpus[name].append(cpu)
                        sizes[name].append(size)
            total = time.perf_counter() - started
        finally:
            store.stop()
            plane.stop()

    for number, python in enumerate(pythons, 1):
        print(f"module {number}: {module_of(python)}")
    print(f"machine: {os.cpu_count()} processors; {args.repeat} rounds and a warm-up in {total:.1f} s; "
          f"stand-ins over {'TLS' if args.tls else 'loopback http'}; `orbo run` of {args.mib} MiB")
    print(f"{'module: case':<36}{'median ms':>11}{'min ms':>9}{'x module 1':>12}{'CPU ms':>9}{'x module 1':>12}"
          f"{'log KiB':>10}")
    medians = {name: statistics.median(values) for name, values in times.items()}
    cpu_medians = {name: statistics.median(values) for name, values in cpus.items()}
    for name, values in times.items():
        first = "1:" + name.split(":", 1)[1]
        print(f"{name:<36}{medians[name] * 1000:>11.1f}{min(values) * 1000:>9.1f}{medians[name] / medians[first]:>12.2f}"
              f"{cpu_medians[name] * 1000:>9.1f}{cpu_medians[name] / cpu_medians[first]:>12.2f}"
              f"{statistics.median(sizes[name]) / 1024:>10.0f}")
    print("traced against untraced, median wall-clock (goal for `orbo run`: at most 3x)")
    for number in range(1, len(pythons) + 1):
        for what in ("submission", "orbo run"):
            untraced = medians[f"{number}: {what}, no traces"]
            print(f"  module {number}: {what:<12}{medians[f'{number}: {what}, every trace'] / untraced:>7.2f}x")
        floor = medians[f"{number}: orbo run, no trace logged"] / medians[f"{number}: orbo run, no traces"]
        print(f"  module {number}: orbo run with the library's traces, none logged (the floor): {floor:.2f}x")


if __name__ == "__main__":
    main()
