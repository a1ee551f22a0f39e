#!/usr/bin/env python3
"""CPU and wall-clock time of `orbo run` end to end against `zip -r -q -6`
of the same tree, on three trees:

  python   a copy of a Python installation (--python-tree; by default the
           base installation of the interpreter running this script)
  large    4 files of 200 MiB, text and incompressible data in turns
  tiny     50,000 files of 100 to 200 bytes (about 150) in 500 directories

Hidden entries are left out of the copies, so that both tools archive the
same files. The stand-in control plane is served in this process; each
`orbo run job.py` runs in a fresh interpreter from the tree's root (the
package is built, uploaded to the stand-in and the job started), each zip in
a process of its own, both on the same warm tree. Their CPU time (user and
system, from wait4) and wall-clock time are compared in pairs, orbo and zip
one after the other, so that the load of a shared machine falls on both
alike; the table shows each pair's ratios, then their range. Goals: CPU at
most 0.5 of zip's on the Python installation and the large files and at most
0.9 on the tiny files, and wall-clock time at most 0.15 of zip's on the
Python installation.

Several orbo installations can be compared in the same run, each paired with
its own zip run in turn: --orbo NAME=PYTHON names an interpreter that has
the orbo module installed (for instance a venv with the previous wheel).

Run it with the venv's interpreter after `make install` (the wheel users get):
    .venv/bin/python bench/run_archive.py [--pairs N] [--trees python,large,tiny]
        [--python-tree PATH] [--orbo NAME=PYTHON ...]
"""

import argparse
import os
import pathlib
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

REPO = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO))
sys.path.insert(0, str(REPO / "bench"))

from archive_bench import make_corpus, warm  # noqa: E402
from standin import ControlPlane  # noqa: E402
from standin.client_home import write_client_home  # noqa: E402

RUN_ORBO = "import sys, orbo; sys.argv = ['orbo', 'run', 'job.py']; orbo.main()"
GOALS = {"python": {"cpu": 0.5, "wall": 0.15}, "large": {"cpu": 0.5}, "tiny": {"cpu": 0.9}}


def copy_python_tree(source, target):
    """The installation without its hidden entries, links kept as links."""
    shutil.copytree(source, target, symlinks=True, ignore=lambda _, names: [n for n in names if n.startswith(".")])


def build_large_tree(root, files=4, mebibytes=200, seed=2):
    rng = random.Random(seed)
    corpus = make_corpus(16 << 20, rng)
    root.mkdir(parents=True)
    for index in range(files):
        with open(root / f"weights-{index}.dat", "wb") as out:
            written = 0
            while written < mebibytes << 20:
                chunk = corpus if rng.random() < 0.7 else rng.randbytes(4 << 20)
                chunk = chunk[: (mebibytes << 20) - written]
                out.write(chunk)
                written += len(chunk)


def build_tiny_tree(root, files=50_000, per_directory=100, seed=3):
    rng = random.Random(seed)
    corpus = make_corpus(1 << 20, rng)
    for index in range(files):
        directory = root / f"d{index // per_directory:03d}"
        if index % per_directory == 0:
            directory.mkdir(parents=True)
        start = rng.randrange(0, len(corpus) - 200)
        (directory / f"f{index:05d}.py").write_bytes(corpus[start : start + rng.randint(100, 200)])


def tree_summary(root):
    files = total = 0
    for directory, _, names in os.walk(root):
        for name in names:
            path = os.path.join(directory, name)
            if os.path.isfile(path):
                files += 1
                total += os.path.getsize(path)
    return files, total


def timed(command, cwd, env=None):
    """(CPU seconds, wall seconds) of `command`, which must succeed."""
    with tempfile.TemporaryFile() as errors:
        start = time.monotonic()
        process = subprocess.Popen(command, cwd=cwd, env=env, stdout=subprocess.DEVNULL, stderr=errors)
        _, status, usage = os.wait4(process.pid, 0)
        wall = time.monotonic() - start
        process.returncode = os.waitstatus_to_exitcode(status)
        if process.returncode != 0:
            errors.seek(0)
            sys.exit(f"{command[0]} failed ({process.returncode}):\n{errors.read().decode(errors='replace')}")
    return usage.ru_utime + usage.ru_stime, wall


def measure_tree(name, tree, orbos, plane, env, scratch, pairs):
    """Runs `pairs` rounds of (orbo, zip) per installation; returns the rows."""
    warm(tree)
    (tree / "job.py").write_text("print('hello')\n")
    rows = {label: [] for label in orbos}
    sizes = {}
    for _ in range(pairs):
        for label, python in orbos.items():
            plane.reset()
            orbo_cpu, orbo_wall = timed([python, "-c", RUN_ORBO], tree, env)
            upload = plane.requests("UploadPackageData")[0]
            sizes[label] = len(plane.state.package_data[upload.messages[0].package_id])
            plane.reset()
            archive = scratch / "zip.zip"
            archive.unlink(missing_ok=True)
            zip_cpu, zip_wall = timed(["zip", "-r", "-q", "-6", str(archive), "."], tree)
            sizes["zip"] = archive.stat().st_size
            rows[label].append((orbo_cpu, zip_cpu, orbo_wall, zip_wall))
    (tree / "job.py").unlink()
    return rows, sizes


def report(name, rows, sizes):
    goal = GOALS[name]
    verdicts = []
    for label, pairs in rows.items():
        print(f"  {label}:")
        print(f"    {'orbo CPU s':>11}{'zip CPU s':>11}{'ratio':>8}{'orbo wall s':>13}{'zip wall s':>12}{'ratio':>8}")
        for orbo_cpu, zip_cpu, orbo_wall, zip_wall in pairs:
            print(f"    {orbo_cpu:11.2f}{zip_cpu:11.2f}{orbo_cpu / zip_cpu:8.2f}"
                  f"{orbo_wall:13.2f}{zip_wall:12.2f}{orbo_wall / zip_wall:8.2f}")
        cpu = [p[0] / p[1] for p in pairs]
        wall = [p[2] / p[3] for p in pairs]
        print(f"    CPU ratio {min(cpu):.2f}-{max(cpu):.2f} (median {statistics.median(cpu):.2f}), "
              f"wall ratio {min(wall):.2f}-{max(wall):.2f} (median {statistics.median(wall):.2f}); "
              f"archive {sizes[label] / 1e6:.1f} MB, zip's {sizes['zip'] / 1e6:.1f} MB")
        met = statistics.median(cpu) <= goal["cpu"] and statistics.median(wall) <= goal.get("wall", float("inf"))
        goals = f"CPU at most {goal['cpu']}" + (f", wall at most {goal['wall']}" if "wall" in goal else "")
        print(f"    goal ({goals}, medians): {'met' if met else 'MISSED'}")
        verdicts.append(met)
    return all(verdicts)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--pairs", type=int, default=3, help="orbo and zip runs per tree and installation")
    parser.add_argument("--trees", default="python,large,tiny", help="which trees, comma-separated")
    parser.add_argument("--python-tree", type=pathlib.Path, default=pathlib.Path(sys.base_prefix),
                        help="the Python installation to copy (default: %(default)s)")
    parser.add_argument("--orbo", action="append", default=[], metavar="NAME=PYTHON",
                        help="an interpreter with orbo installed (default: this one); repeat to compare")
    args = parser.parse_args()
    orbos = dict(item.split("=", 1) for item in args.orbo) or {"orbo": sys.executable}
    for label, python in orbos.items():
        if subprocess.run([python, "-c", "import orbo"], capture_output=True).returncode != 0:
            sys.exit(f"{label}: {python} cannot import orbo (`make install` installs it into the venv)")
    if shutil.which("zip") is None:
        sys.exit("zip is missing: run scripts/install-system-deps.sh")
    trees = args.trees.split(",")
    unknown = set(trees) - set(GOALS)
    if unknown:
        sys.exit(f"unknown trees: {', '.join(sorted(unknown))}")

    with tempfile.TemporaryDirectory(prefix="orbo-run-archive-") as scratch:
        scratch = pathlib.Path(scratch)
        home, temp = scratch / "home", scratch / "tmp"
        home.mkdir()
        temp.mkdir()
        plane = ControlPlane()
        plane.start()
        all_met = True
        try:
            write_client_home(home, plane.url)
            env = dict(os.environ, HOME=str(home), TMPDIR=str(temp), NO_COLOR="1")
            env.setdefault("USER", "bench")
            env.pop("ORBO_LOG", None)
            print(f"machine: {os.cpu_count()} processors, load average {os.getloadavg()[0]:.1f} at the start")
            for name in trees:
                tree = scratch / name
                if name == "python":
                    copy_python_tree(args.python_tree, tree)
                elif name == "large":
                    build_large_tree(tree)
                else:
                    build_tiny_tree(tree)
                files, total = tree_summary(tree)
                print(f"\n{name}: {files} files, {total / 1e6:.0f} MB"
                      + (f" (a copy of {args.python_tree})" if name == "python" else ""))
                rows, sizes = measure_tree(name, tree, orbos, plane, env, scratch, args.pairs)
                all_met = report(name, rows, sizes) and all_met
                shutil.rmtree(tree)
        finally:
            plane.stop()
        print(f"\nload average {os.getloadavg()[0]:.1f} at the end")
        return 0 if all_met else 1


if __name__ == "__main__":
    sys.exit(main())
