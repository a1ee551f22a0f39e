#!/usr/bin/env python3
"""Peak memory of `orbo run` on a large project, against the interpreter's own.

Builds a project of incompressible files (by default 1 GiB in 16 files, so
the archive is as large as the project), serves the stand-in control plane in
this process, and runs in fresh interpreters, each reporting its own peak
resident set size (VmHWM, which starts afresh at exec; wait4's figure would
include this process's size at fork):

  baseline   import orbo
  small      import orbo, then orbo.main() for `orbo run` on a one-file project
  large      the same on the large project

and prints each peak and the large run's excess over the baseline, which must
stay under 64 MiB: neither the archive nor its upload may hold the project in
memory. It also checks what the stand-in received: every upload message at
most 65,536 bytes, and as many bytes as the archive has.

Run it with the venv's interpreter after `make install`:
    .venv/bin/python bench/run_memory.py [--size-mib N] [--files N]
"""

import argparse
import os
import pathlib
import subprocess
import sys
import tempfile
import time

REPO = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO))

from standin import ControlPlane  # noqa: E402
from standin.client_home import write_client_home  # noqa: E402

LIMIT_MIB = 64

# Imports orbo, runs `orbo ARGS` when given, and writes the process's peak
# resident set size in KiB to the file named by ORBO_BENCH_PEAK.
PROBE = r"""
import os, sys
import orbo
try:
    if len(sys.argv) > 1:
        sys.argv = ["orbo", *sys.argv[1:]]
        orbo.main()
finally:
    with open("/proc/self/status") as status:
        peak = next(line.split()[1] for line in status if line.startswith("VmHWM:"))
    with open(os.environ["ORBO_BENCH_PEAK"], "w") as out:
        out.write(peak)
"""


def peak_rss_mib(args, cwd, env, scratch):
    """Runs the probe with `args`; returns (peak RSS in MiB, seconds)."""
    peak_file = scratch / "peak"
    start = time.monotonic()
    result = subprocess.run([sys.executable, "-c", PROBE, *args], cwd=cwd, env=dict(env, ORBO_BENCH_PEAK=str(peak_file)),
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    elapsed = time.monotonic() - start
    if result.returncode != 0:
        sys.exit(f"orbo {' '.join(args)} failed ({result.returncode}):\n{result.stderr}")
    return int(peak_file.read_text()) / 1024, elapsed


def write_project(root, total_bytes, files):
    (root / "job.py").write_text("print('hello')\n")
    per_file = total_bytes // files
    piece = 8 << 20
    for index in range(files):
        with open(root / f"data-{index:03d}.bin", "wb") as out:
            left = per_file
            while left > 0:
                n = min(piece, left)
                out.write(os.urandom(n))
                left -= n


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--size-mib", type=int, default=1024, help="size of the large project (default 1024)")
    parser.add_argument("--files", type=int, default=16, help="number of data files (default 16)")
    args = parser.parse_args()
    try:
        import orbo  # noqa: F401
    except ImportError:
        sys.exit("the orbo module is missing: run `make install` first")

    with tempfile.TemporaryDirectory(prefix="orbo-run-bench-") as scratch:
        scratch = pathlib.Path(scratch)
        home, temp, small, large = (scratch / n for n in ("home", "tmp", "small", "large"))
        for directory in (home, temp, small, large):
            directory.mkdir()
        (small / "job.py").write_text("print('hello')\n")
        print(f"writing a {args.size_mib} MiB project in {args.files} files ...", flush=True)
        write_project(large, args.size_mib << 20, args.files)

        plane = ControlPlane()
        plane.start()
        try:
            write_client_home(home, plane.url)
            env = dict(os.environ, HOME=str(home), TMPDIR=str(temp), NO_COLOR="1")
            env.setdefault("USER", "bench")
            env.pop("ORBO_LOG", None)

            baseline, _ = peak_rss_mib([], scratch, env, scratch)
            small_peak, small_time = peak_rss_mib(["run", "job.py"], small, env, scratch)
            plane.reset()
            large_peak, large_time = peak_rss_mib(["run", "job.py"], large, env, scratch)

            upload = plane.requests("UploadPackageData")[0]
            sizes = [len(m.data) for m in upload.messages]
            received = plane.state.package_data[upload.messages[0].package_id]
        finally:
            plane.stop()

        excess = large_peak - baseline
        print(f"baseline (import orbo)      peak {baseline:8.1f} MiB")
        print(f"orbo run, small project     peak {small_peak:8.1f} MiB   {small_time:6.1f} s")
        print(f"orbo run, {args.size_mib} MiB project  peak {large_peak:8.1f} MiB   {large_time:6.1f} s")
        print(f"archive uploaded: {len(received)} bytes in {len(sizes)} messages, largest {max(sizes)} bytes")
        print(f"excess over the baseline: {excess:.1f} MiB (limit {LIMIT_MIB} MiB)")
        ok = excess < LIMIT_MIB and max(sizes) <= 65536 and sum(sizes) == len(received)
        print("PASS" if ok else "FAIL")
        return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
