#!/usr/bin/env python3
"""What a fork costs a program that starts a worker with os.fork() after each
submission, as schedulers and notebooks do: rounds of one SDK submission
(awaited), then a fork whose child ends at once. Three programs, each in a
process of its own: submissions that end well; submissions given up on
(asyncio.wait_for) while their uploads are in flight, after which the fork
waits for the work to wind down; and forks with no submission at all. For
each module given (by the interpreter that imports it), side by side in one
run, every program of every module once per round, so that noise on the
machine falls on all of them alike.

The table shows, per program, the median time of a round and of the fork
call alone (in the parent: what its handlers wait for), each with its ratio
to the first module's.

Two builds side by side: a venv per module (scripts/check_venv.py BUILD
VENV), e.g. this tree's build/cpp and an older one built in another
directory:
    .venv/bin/python bench/fork_round.py [--repeat N] [--rounds N] \\
        --python build/check-venv/bin/python --python /tmp/old-venv/bin/python
"""

import argparse
import json
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile

REPO = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO))

from standin import ControlPlane, ObjectStore  # noqa: E402
from standin.client_home import write_client_home  # noqa: E402

PROGRAM = r"""
import asyncio, itertools, json, os, sys, time
import orbo

mode, rounds, project = sys.argv[1], int(sys.argv[2]), sys.argv[3]
client = orbo._Client.default()
numbers = itertools.count()
files = [os.path.join(project, f"part{i}.bin") for i in range(8)]

def job():
    env = orbo._Env.new("3.11")
    env.environ = {"RUN": f"{os.getpid()}-{next(numbers)}"}
    if mode == "given up":
        for path in files:
            with open(path, "wb") as out:
                out.write(os.urandom(64 * 1024))
        env.include(files)
    job = orbo._Job.new("j", env)
    job.main = orbo._Function.from_code("main", "def main(): pass")
    return job

async def submit():
    run = client.run(job(), {})
    if mode == "given up":
        try:
            await asyncio.wait_for(run, 0.03)
        except asyncio.TimeoutError:
            pass
    else:
        await run

asyncio.run(submit())  # warm-up: connections made
round_times, fork_times = [], []
for _ in range(rounds):
    started = time.perf_counter()
    if mode != "fork only":
        asyncio.run(submit())
    before = time.perf_counter()
    pid = os.fork()
    if pid == 0:
        os._exit(0)
    forked = time.perf_counter()
    os.waitpid(pid, 0)
    round_times.append(time.perf_counter() - started)
    fork_times.append(forked - before)
print(json.dumps({"round": round_times, "fork": fork_times}), flush=True)
"""

MODES = ["submission ended well", "given up", "fork only"]


def module_of(python):
    return subprocess.run([python, "-c", "import orbo; print(orbo.__file__)"], capture_output=True, text=True,
                          check=True).stdout.strip()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repeat", type=int, default=5, help="programs run per module and mode")
    parser.add_argument("--rounds", type=int, default=40, help="submissions and forks per program")
    parser.add_argument("--python", action="append", help="interpreter importing a module to time (repeatable)")
    args = parser.parse_args()
    pythons = [os.path.abspath(python) for python in args.python or [sys.executable]]

    with tempfile.TemporaryDirectory(prefix="orbo-forks-") as scratch:
        scratch = pathlib.Path(scratch)
        home, temp, project = scratch / "home", scratch / "tmp", scratch / "project"
        for directory in (home, temp, project):
            directory.mkdir()
        script = scratch / "program.py"
        script.write_text(PROGRAM)
        plane, store = ControlPlane(), ObjectStore(delay=0.02)
        plane.start()
        store.start()
        plane.upload_url_for = store.presign
        try:
            write_client_home(home, plane.url)
            env = {k: v for k, v in os.environ.items()
                   if not k.startswith(("ORBO_", "GRPC_")) and k.lower() not in ("http_proxy", "https_proxy",
                                                                                  "all_proxy", "grpc_proxy")}
            env.update(HOME=str(home), TMPDIR=str(temp), USER=env.get("USER") or "bench")
            samples = {(number, mode): {"round": [], "fork": []} for number in range(1, len(pythons) + 1)
                       for mode in MODES}
            for _ in range(args.repeat):
                for number, python in enumerate(pythons, 1):
                    for mode in MODES:
                        out = subprocess.run([python, str(script), mode, str(args.rounds), str(project)], env=env,
                                             capture_output=True, text=True, timeout=600)
                        if out.returncode != 0:
                            sys.exit(f"fork_round: module {number}, {mode}: status {out.returncode}\n"
                                     f"{out.stderr[-4000:]}")
                        for key, values in json.loads(out.stdout).items():
                            samples[(number, mode)][key] += values
        finally:
            store.stop()
            plane.stop()

    for number, python in enumerate(pythons, 1):
        print(f"module {number}: {module_of(python)}")
    print(f"machine: {os.cpu_count()} processors, load {os.getloadavg()[0]:.1f}; "
          f"{args.repeat} programs x {args.rounds} rounds per module and mode")
    print(f"{'module: program':<36}{'round ms':>10}{'x module 1':>12}{'fork ms':>10}{'x module 1':>12}")
    medians = {key: {kind: statistics.median(values) for kind, values in kinds.items()}
               for key, kinds in samples.items()}
    for (number, mode), median in medians.items():
        first = medians[(1, mode)]
        print(f"{f'{number}: {mode}':<36}{median['round'] * 1000:>10.2f}{median['round'] / first['round']:>12.2f}"
              f"{median['fork'] * 1000:>10.2f}{median['fork'] / first['fork']:>12.2f}")


if __name__ == "__main__":
    main()
