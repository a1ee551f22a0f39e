#!/usr/bin/env python3
"""Connections, CPU and wall time of one SDK submission of many files over
TLS, by the number of trusted roots.

A fresh process submits a job that includes --files files (each its own
object, 200 by default) to the stand-in control plane and object store,
which both speak TLS with an authority of this benchmark's own. SSL_CERT_FILE
names a bundle of that authority and others: the system's roots, then
generated ones, up to 1, 145 and 1,001 roots. For each module and bundle the
table shows the connections the store accepted, the process's CPU time (user
and system, interpreter start-up included) and the submission's wall time,
each the median of --runs runs, which go round-robin over the cases so that
noise on the machine falls on all alike.

Goals: at most ORBO_UPLOAD_CONCURRENCY (32 by default) + 2 connections, and
the CPU with 145 roots at most 1.5x the CPU with one.

Modules: the one that `import orbo` finds, or each --module LABEL=PATH (an
orbo.abi3.so, such as the build of an older commit), side by side in one run.

Run it with the venv's interpreter after `make cpp` or `make install`:
    .venv/bin/python bench/upload_bench.py [--files 200] [--runs 5] [--roots 1,145,1001]
        [--module before=/elsewhere/build/orbo.abi3.so --module after=build/cpp/orbo.abi3.so]
"""

import argparse
import concurrent.futures
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO))

from standin import ControlPlane, ObjectStore  # noqa: E402
from standin.client_home import write_client_home  # noqa: E402
from standin.pki import Pki  # noqa: E402

SYSTEM_BUNDLE = pathlib.Path("/etc/ssl/certs/ca-certificates.crt")
BEGIN = "-----BEGIN CERTIFICATE-----"

SUBMISSION = """
import asyncio, sys, time
import orbo

async def main():
    client = orbo._Client.default()
    env = orbo._Env.new("3.11")
    env.include([sys.argv[1]])
    job = orbo._Job.new("j", env)
    job.main = orbo._Function.from_code("main", "def main(): pass")
    start = time.perf_counter()
    await client.run(job, {})
    print(time.perf_counter() - start)

asyncio.run(main())
"""


def certificates(text):
    """The PEM certificate blocks of `text`."""
    blocks = []
    for part in text.split(BEGIN)[1:]:
        end = part.find("-----END CERTIFICATE-----")
        if end >= 0:
            blocks.append(BEGIN + part[:end] + "-----END CERTIFICATE-----\n")
    return blocks


def generated_roots(directory, count):
    """`count` self-signed authorities made by the openssl command."""
    directory.mkdir()

    def one(i):
        path = directory / f"root{i}.pem"
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-keyout", "/dev/null", "-out", str(path), "-days", "30",
                        "-subj", f"/CN=orbo bench root {i}", "-addext", "basicConstraints=critical,CA:TRUE"],
                       check=True, capture_output=True)
        return path.read_text()

    with concurrent.futures.ThreadPoolExecutor(os.cpu_count()) as pool:
        return list(pool.map(one, range(count)))


def bundles(scratch, authority, sizes):
    """{size: path} of bundles holding the authority, then the system's roots,
    then generated ones, `size` certificates in all."""
    others = certificates(SYSTEM_BUNDLE.read_text()) if SYSTEM_BUNDLE.exists() else []
    missing = max(sizes) - 1 - len(others)
    if missing > 0:
        others += generated_roots(scratch / "generated", missing)
    paths = {}
    for size in sizes:
        path = scratch / f"bundle-{size}.pem"
        path.write_text(authority + "".join(others[:size - 1]))
        paths[size] = path
    return paths


def module_paths(specs, scratch):
    """[(label, PYTHONPATH directory or None)] for the --module arguments."""
    if not specs:
        return [("installed", None)]
    modules = []
    for spec in specs:
        label, _, path = spec.partition("=")
        path = pathlib.Path(path).resolve()
        if not path.is_file():
            sys.exit(f"upload_bench: no module at {path}")
        directory = scratch / "modules" / label
        directory.mkdir(parents=True)
        (directory / "orbo.abi3.so").symlink_to(path)
        modules.append((label, directory))
    return modules


def submit(python, program, files, env):
    """(connections, CPU seconds, wall seconds) of one submission in a fresh process."""
    process = subprocess.Popen([python, str(program), str(files)], env=env, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
    out, err = process.stdout.read(), process.stderr.read()
    _, status, usage = os.wait4(process.pid, 0)
    process.returncode = os.waitstatus_to_exitcode(status)
    if process.returncode != 0:
        sys.exit(f"upload_bench: the submission failed ({process.returncode}):\n{err}")
    return usage.ru_utime + usage.ru_stime, float(out.split()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--files", type=int, default=200)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--roots", default="1,145,1001", help="bundle sizes, comma-separated")
    parser.add_argument("--module", action="append", default=[], metavar="LABEL=PATH")
    parser.add_argument("--python", default=sys.executable)
    args = parser.parse_args()
    sizes = sorted({int(size) for size in args.roots.split(",")})
    concurrency = int(os.environ.get("ORBO_UPLOAD_CONCURRENCY") or 32)

    with tempfile.TemporaryDirectory(prefix="orbo-upload-bench-") as scratch:
        scratch = pathlib.Path(scratch)
        pki = Pki(scratch / "pki", names=["localhost"], addresses=["127.0.0.1"])
        paths = bundles(scratch, pki.ca_file.read_text(), sizes)
        modules = module_paths(args.module, scratch)
        files = scratch / "files"
        files.mkdir()
        for i in range(args.files):
            (files / f"file{i:04d}.txt").write_text(f"file {i}\n" * 32)
        program = scratch / "submit.py"
        program.write_text(SUBMISSION)
        home, temp = scratch / "home", scratch / "tmp"
        temp.mkdir()

        plane, store = ControlPlane(), ObjectStore()
        plane.start(tls=pki.server_credentials())
        store.start(tls=pki.server_credentials())
        plane.upload_url_for = store.presign
        write_client_home(home, plane.url)
        base = {k: v for k, v in os.environ.items()
                if not k.startswith(("ORBO_", "SSL_CERT_", "GRPC_")) and not k.lower().endswith("_proxy")}
        base.update(HOME=str(home), TMPDIR=str(temp), USER="bench")
        if "ORBO_UPLOAD_CONCURRENCY" in os.environ:
            base["ORBO_UPLOAD_CONCURRENCY"] = os.environ["ORBO_UPLOAD_CONCURRENCY"]
        results = {(label, size): [] for label, _ in modules for size in sizes}
        try:
            for _ in range(args.runs):
                for label, directory in modules:
                    for size in sizes:
                        env = dict(base, SSL_CERT_FILE=str(paths[size]))
                        if directory is not None:
                            env["PYTHONPATH"] = str(directory)
                        store.reset()
                        cpu, wall = submit(args.python, program, files, env)
                        if len(store.objects()) < args.files:
                            sys.exit(f"upload_bench: the store holds {len(store.objects())} objects")
                        results[(label, size)].append((store.connections(), cpu, wall))
        finally:
            store.stop()
            plane.stop()

    print(f"one submission of {args.files} files over TLS, upload concurrency {concurrency}; "
          f"medians of {args.runs} runs")
    print(f"{'module':10s} {'roots':>6s} {'connections':>12s} {'CPU s':>8s} {'wall s':>8s}  CPU / CPU with 1 root")
    for label, _ in modules:
        first = None
        for size in sizes:
            runs = results[(label, size)]
            connections = statistics.median(r[0] for r in runs)
            cpu = statistics.median(r[1] for r in runs)
            wall = statistics.median(r[2] for r in runs)
            first = first or cpu
            print(f"{label:10s} {size:6d} {connections:12.0f} {cpu:8.2f} {wall:8.2f}  {cpu / first:5.2f}"
                  f"   (CPU runs: {', '.join(f'{r[1]:.2f}' for r in runs)})")
    print(f"goals: connections at most {concurrency + 2}; CPU with 145 roots at most 1.5x CPU with 1")


if __name__ == "__main__":
    main()
