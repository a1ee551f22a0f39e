#!/usr/bin/env python3
"""Artifact upload benchmarks.

hash:   2,000 files / 1 GiB, warm in the page cache. Our parallel hashing
        (the uploader with a service that reports every file as stored),
        of the files named by their paths and of those the SDK lists in
        their directory (listing included), against `sha256sum` over the
        same files (one process, and one per processor), and against
        processors x OpenSSL's single-core SHA-256 speed. Target: at least
        70% of the latter.
upload: 2,000 small files PUT to the stand-in object store, URLs asked of
        the store per file: default concurrency against
        ORBO_UPLOAD_CONCURRENCY=1. Target: at most a quarter of the time.

With --baseline ANOTHER_DRIVER (this driver built against another tree,
say the last release): each of the uploader's runs above, and 1 GiB PUT to
the in-process server, side by side with the other build, runs taking turns;
prints the best of each and their ratio.

Run from the repository root after `make cpp`:
    .venv/bin/python bench/artifact_bench.py [--only hash|upload] [--runs N] [--baseline PATH]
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

REPO = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO))

from standin import ObjectStore  # noqa: E402

MiB = 1024 * 1024


def make_files(root, count, total_bytes, seed):
    """`count` files of varied sizes adding up to about `total_bytes`; returns their list file."""
    rng = random.Random(seed)
    weights = [rng.uniform(0.05, 1.95) for _ in range(count)]
    scale = total_bytes / sum(weights)
    block = rng.randbytes(2 * MiB)
    paths = []
    for i, weight in enumerate(weights):
        size = max(1, int(weight * scale))
        path = root / f"d{i % 20:02d}" / f"file{i:05d}.bin"
        path.parent.mkdir(exist_ok=True)
        with open(path, "wb") as out:
            out.write(i.to_bytes(4, "little"))
            left = size - 4
            offset = (i * 7919) % MiB
            while left > 0:
                piece = block[offset:offset + min(left, MiB)]
                out.write(piece)
                left -= len(piece)
        paths.append(str(path))
    listing = root / "files.txt"
    listing.write_text("\n".join(paths) + "\n")
    return listing, paths


def warm(paths):
    for path in paths:
        with open(path, "rb") as f:
            while f.read(4 * MiB):
                pass


def timed(command, env=None, runs=3):
    """Best wall time of `runs` runs of a command."""
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        subprocess.run(command, check=True, stdout=subprocess.DEVNULL, env=env)
        times.append(time.perf_counter() - start)
    return min(times)


def ours(binary, mode, listing, extra=(), env=None, runs=3):
    """Best in-process time reported by the driver over `runs` runs."""
    times = []
    for _ in range(runs):
        out = subprocess.run([str(binary), mode, str(listing), *extra], check=True, capture_output=True,
                             text=True, env=env).stdout.split()
        times.append(float(out[0]))
    return min(times), times


def openssl_speed(processes=1):
    """OpenSSL's SHA-256 speed on 256 KiB blocks in bytes per second, in one
    process or summed over `processes` processes."""
    command = ["openssl", "speed", "-evp", "sha256", "-bytes", str(256 * 1024), "-seconds", "3"]
    if processes > 1:
        command[2:2] = ["-multi", str(processes)]
    out = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    line = [l for l in out.splitlines() if l.startswith("sha256")][-1]
    return float(line.split()[1].rstrip("k")) * 1000


def bench_hash(binary, runs):
    processors = len(os.sched_getaffinity(0))
    root = pathlib.Path(tempfile.mkdtemp(prefix="orbo-bench-hash-"))
    try:
        listing, paths = make_files(root, 2000, 1024 * MiB, seed=1)
        total = sum(os.path.getsize(p) for p in paths)
        warm(paths)
        ours_time, all_times = ours(binary, "hash", listing, runs=runs)
        # With one upload thread, what remains is the hashing itself: the 2,000
        # "already stored" answers no longer wake 32 threads.
        alone_env = dict(os.environ, ORBO_UPLOAD_CONCURRENCY="1")
        alone_time, alone_times = ours(binary, "hash", listing, env=alone_env, runs=runs)
        tree_time, tree_times = ours(binary, "hash-tree", root, runs=runs)
        one = timed(["xargs", "-a", str(listing), "-d", "\n", "sha256sum"], runs=runs)
        per_core = timed(["xargs", "-a", str(listing), "-d", "\n", "-P", str(processors), "-n",
                          str(max(1, 2000 // processors // 4)), "sha256sum"], runs=runs)
        single = openssl_speed()
        multi = openssl_speed(processors)
        ideal = processors * single
        print(f"hash: {len(paths)} files, {total / MiB:.0f} MiB, {processors} processors, "
              f"ORBO_HASH_THREADS={os.environ.get('ORBO_HASH_THREADS', 'unset')}")
        for label, best, times in (("ours", ours_time, all_times),
                                   ("ours, one upload thread", alone_time, alone_times),
                                   ("ours, listed in the directory", tree_time, tree_times)):
            print(f"  {label:32s} {best:7.3f} s  {total / best / MiB:6.0f} MiB/s  "
                  f"{100 * total / best / ideal:3.0f}% of {processors} x single core  "
                  f"(runs: {', '.join(f'{t:.3f}' for t in times)})")
        print(f"  {'sha256sum, one process':32s} {one:7.3f} s  {total / one / MiB:6.0f} MiB/s"
              f"  ours is {one / ours_time:.1f}x faster")
        print(f"  {f'sha256sum, {processors} processes':32s} {per_core:7.3f} s  {total / per_core / MiB:6.0f} MiB/s"
              f"  ours is {per_core / ours_time:.1f}x faster")
        print(f"  openssl, one core                           {single / MiB:6.0f} MiB/s")
        print(f"  {processors} x one core                                {ideal / MiB:6.0f} MiB/s  (target: 70%)")
        print(f"  openssl, {processors} processes (no file reads)        {multi / MiB:6.0f} MiB/s"
              f"  {100 * multi / ideal:3.0f}% of {processors} x single core")
    finally:
        shutil.rmtree(root)


def bench_upload(binary, runs, delay):
    root = pathlib.Path(tempfile.mkdtemp(prefix="orbo-bench-upload-"))
    store = ObjectStore(delay=delay)
    store.start()
    try:
        listing, paths = make_files(root, 2000, 2000 * 4096, seed=2)
        warm(paths)
        print(f"upload: {len(paths)} files, {sum(map(os.path.getsize, paths)) / MiB:.1f} MiB")
        targets = (
            (f"stand-in object store, {delay * 1000:.0f} ms added per PUT", ["upload", str(listing), store.url]),
            ("in-process C++ server taking every PUT (the client alone)", ["upload-local", str(listing)]),
        )
        for title, arguments in targets:
            results = {}
            for label, setting in (("default (32)", None), ("ORBO_UPLOAD_CONCURRENCY=1", "1")):
                env = dict(os.environ)
                env.pop("ORBO_UPLOAD_CONCURRENCY", None)
                if setting:
                    env["ORBO_UPLOAD_CONCURRENCY"] = setting
                times = []
                for _ in range(runs):
                    store.reset()
                    out = subprocess.run([str(binary), *arguments], check=True, capture_output=True, text=True,
                                         env=env).stdout.split()
                    if arguments[0] == "upload" and len(store.objects()) != len(paths):
                        raise SystemExit(f"the store holds {len(store.objects())} objects, not {len(paths)}")
                    times.append(float(out[0]))
                results[label] = times
            default, single = min(results["default (32)"]), min(results["ORBO_UPLOAD_CONCURRENCY=1"])
            print(f"  {title}")
            for label, times in results.items():
                print(f"    {label:27s} {min(times):7.3f} s   (runs: {', '.join(f'{t:.3f}' for t in times)})")
            print(f"    default / one at a time: {default / single:.3f} (target at most 0.25)")
    finally:
        store.stop()
        shutil.rmtree(root)


def bench_side_by_side(binary, baseline, runs, delay):
    root = pathlib.Path(tempfile.mkdtemp(prefix="orbo-bench-compare-"))
    small_root = pathlib.Path(tempfile.mkdtemp(prefix="orbo-bench-compare-small-"))
    store = ObjectStore(delay=delay)
    store.start()
    try:
        listing, paths = make_files(root, 2000, 1024 * MiB, seed=1)
        small_listing, small_paths = make_files(small_root, 2000, 2000 * 4096, seed=2)
        warm(paths + small_paths)
        one_upload = dict(os.environ, ORBO_UPLOAD_CONCURRENCY="1")
        cases = (
            ("hash, 2,000 files / 1 GiB", ["hash", str(listing)], None),
            ("hash, one upload thread", ["hash", str(listing)], one_upload),
            ("hash, listed in the directory", ["hash-tree", str(root)], None),
            ("PUT 2,000 files / 1 GiB, in-process server", ["upload-local", str(listing)], None),
            ("PUT 2,000 files / 8 MiB, in-process server", ["upload-local", str(small_listing)], None),
            (f"PUT 2,000 files / 8 MiB, stand-in store (+{delay * 1000:.0f} ms)",
             ["upload", str(small_listing), store.url], None),
        )
        print(f"side by side: {binary} against {baseline}, best of {runs}")
        for title, arguments, env in cases:
            times = {binary: [], baseline: []}
            for _ in range(runs):
                for driver in (baseline, binary):
                    store.reset()
                    out = subprocess.run([str(driver), *arguments], check=True, capture_output=True, text=True,
                                         env=env).stdout.split()
                    times[driver].append(float(out[0]))
            ours_best, base_best = min(times[binary]), min(times[baseline])
            print(f"  {title:48s} {ours_best:7.3f} s against {base_best:7.3f} s: {ours_best / base_best:5.2f}x  "
                  f"(runs: {', '.join(f'{t:.3f}' for t in times[binary])} against "
                  f"{', '.join(f'{t:.3f}' for t in times[baseline])})")
    finally:
        store.stop()
        shutil.rmtree(root)
        shutil.rmtree(small_root)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", default=str(REPO / "build/cpp/artifact_bench"))
    parser.add_argument("--only", choices=["hash", "upload"])
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--delay-ms", type=float, default=0.0,
                        help="time the store waits before answering each PUT (a remote store's round trip)")
    parser.add_argument("--baseline", help="the driver built against another tree, to compare with side by side")
    args = parser.parse_args()
    if args.baseline:
        bench_side_by_side(args.binary, args.baseline, args.runs, args.delay_ms / 1000)
        return
    if args.only in (None, "hash"):
        bench_hash(args.binary, args.runs)
    if args.only in (None, "upload"):
        bench_upload(args.binary, args.runs, args.delay_ms / 1000)


if __name__ == "__main__":
    main()
