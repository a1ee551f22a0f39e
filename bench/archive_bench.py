#!/usr/bin/env python3
"""Times the package archive against `zip -r -q -6` and Python's zipfile.

Builds a project-like tree in a temporary directory (by default 20,000 files,
200 MB: mostly text, some incompressible data), warms the page cache, then runs
each tool a few times in a fresh process and prints the median wall-clock time,
the ratio to zip, the peak resident memory and the archive size. A second tree
with one large file shows that memory does not grow with the file.

Needs the C++ build (`make cpp`), which provides build/cpp/orbo_archive_bench,
and zip and GNU time (scripts/install-system-deps.sh).
"""

import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
BENCH_EXE = REPO / "build" / "cpp" / "orbo_archive_bench"

PYTHON_ZIPFILE = r"""
import os, sys, zipfile
source, target = sys.argv[1], sys.argv[2]
with zipfile.ZipFile(target, "w", zipfile.ZIP_DEFLATED, compresslevel=6) as archive:
    for directory, _, files in os.walk(source):
        for name in files:
            path = os.path.join(directory, name)
            archive.write(path, os.path.relpath(path, source))
"""

WORDS = (
    "def return import class self value result data config path file name list dict "
    "for while if else elif try except finally with as lambda yield async await "
    "numpy pandas torch model train test loss batch epoch layer tensor shape index "
    "the of and to in is that it was for on are with they be at one have this from"
).split()


def make_corpus(size, rng):
    lines = []
    total = 0
    while total < size:
        indent = "    " * rng.randint(0, 3)
        line = indent + " ".join(rng.choices(WORDS, k=rng.randint(3, 12))) + f"  # {rng.randint(0, 99999)}\n"
        lines.append(line)
        total += len(line)
    return "".join(lines).encode()


def build_tree(root, files, total_bytes, binary_share, seed):
    rng = random.Random(seed)
    corpus = make_corpus(8 << 20, rng)
    weights = [rng.lognormvariate(0, 1.2) for _ in range(files)]
    scale = total_bytes / sum(weights)
    sizes = [max(1, int(w * scale)) for w in weights]
    per_dir = 100
    for i, size in enumerate(sizes):
        directory = root / f"pkg{i // (per_dir * 10):02d}" / f"mod{(i // per_dir) % 10}"
        directory.mkdir(parents=True, exist_ok=True)
        if rng.random() < binary_share:
            data = rng.randbytes(size)
            name = f"blob{i}.bin"
        else:
            parts = []
            remaining = size
            while remaining > 0:
                start = rng.randrange(0, len(corpus) - 1)
                piece = corpus[start : start + remaining]
                parts.append(piece)
                remaining -= len(piece)
            data = b"".join(parts)
            name = f"file{i}.py"
        (directory / name).write_bytes(data)
    return sum(sizes)


def build_big_file(root, megabytes, seed):
    rng = random.Random(seed)
    corpus = make_corpus(16 << 20, rng)
    root.mkdir(parents=True, exist_ok=True)
    with open(root / "weights.dat", "wb") as out:
        written = 0
        while written < megabytes << 20:
            chunk = corpus if rng.random() < 0.7 else rng.randbytes(4 << 20)
            out.write(chunk)
            written += len(chunk)
    return written


def warm(root):
    for directory, _, files in os.walk(root):
        for name in files:
            with open(os.path.join(directory, name), "rb") as f:
                while f.read(1 << 20):
                    pass


def run_once(command, cwd, scratch):
    """Wall-clock seconds and peak RSS (MiB) of one run in a fresh process.

    The peak comes from GNU time: a process started straight from this (large)
    Python process would inherit its memory high-water mark across exec.
    """
    rss_file = scratch / "rss.txt"
    start = time.perf_counter()
    result = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", str(rss_file)] + command, cwd=cwd,
                            stdout=subprocess.DEVNULL)
    elapsed = time.perf_counter() - start
    if result.returncode != 0:
        raise RuntimeError(f"{command[0]} failed with status {result.returncode}")
    return elapsed, int(rss_file.read_text().split()[-1]) / 1024


def measure(label, command, cwd, output, runs):
    times, peaks = [], []
    for _ in range(runs):
        if output.exists():
            output.unlink()
        elapsed, peak = run_once(command, cwd, output.parent)
        times.append(elapsed)
        peaks.append(peak)
    return {"label": label, "seconds": statistics.median(times), "rss": max(peaks), "size": output.stat().st_size}


def report(title, results):
    zip_seconds = next(r["seconds"] for r in results if r["label"].startswith("zip"))
    print(f"\n{title}")
    print(f"{'tool':<28}{'median s':>10}{'vs zip':>9}{'peak RSS MiB':>15}{'archive MB':>12}")
    for r in results:
        print(
            f"{r['label']:<28}{r['seconds']:>10.3f}{r['seconds'] / zip_seconds:>9.2f}"
            f"{r['rss']:>15.1f}{r['size'] / 1e6:>12.1f}"
        )


def compare(title, tree, out_dir, runs):
    warm(tree)
    results = [
        measure("orbo (create_zip_from_dir)", [str(BENCH_EXE), str(tree), str(out_dir / "orbo.zip")], tree,
                out_dir / "orbo.zip", runs),
        measure("zip -r -q -6", ["zip", "-r", "-q", "-6", str(out_dir / "zip.zip"), "."], tree,
                out_dir / "zip.zip", runs),
        measure("python zipfile (deflate 6)", [sys.executable, "-c", PYTHON_ZIPFILE, str(tree),
                                               str(out_dir / "py.zip")], tree, out_dir / "py.zip", runs),
    ]
    report(title, results)
    return results


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--files", type=int, default=20000)
    parser.add_argument("--megabytes", type=int, default=200)
    parser.add_argument("--binary-share", type=float, default=0.15, help="share of incompressible files")
    parser.add_argument("--big-file-megabytes", type=int, default=1024, help="0 skips the large-file tree")
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()

    if not BENCH_EXE.exists():
        sys.exit(f"{BENCH_EXE} is missing: run `make cpp` first")
    for tool in ("zip", "/usr/bin/time"):
        if shutil.which(tool) is None:
            sys.exit(f"{tool} is missing: run scripts/install-system-deps.sh")

    with tempfile.TemporaryDirectory(prefix="orbo-archive-bench-") as scratch:
        scratch = Path(scratch)
        out_dir = scratch / "out"
        out_dir.mkdir()
        tree = scratch / "tree"
        total = build_tree(tree, args.files, args.megabytes * 1_000_000, args.binary_share, seed=1)
        print(f"machine: {os.cpu_count()} processors; tree: {args.files} files, {total / 1e6:.1f} MB")
        results = compare(f"{args.files} files, {total / 1e6:.0f} MB (median of {args.runs} runs)", tree, out_dir,
                          args.runs)
        orbo = results[0]
        zip_result = results[1]
        ok = orbo["seconds"] <= 0.5 * zip_result["seconds"] and orbo["rss"] < 64
        print(f"target: at most 0.50 of zip's time and under 64 MiB -> "
              f"{orbo['seconds'] / zip_result['seconds']:.2f}, {orbo['rss']:.1f} MiB: {'met' if ok else 'MISSED'}")
        shutil.rmtree(tree)

        if args.big_file_megabytes > 0:
            for old in out_dir.iterdir():
                old.unlink()
            big = scratch / "big"
            size = build_big_file(big, args.big_file_megabytes, seed=2)
            compare(f"one file of {size / 1e6:.0f} MB (median of {args.runs} runs)", big, out_dir, args.runs)


if __name__ == "__main__":
    main()
