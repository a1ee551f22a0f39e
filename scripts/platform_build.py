#!/usr/bin/env python3
"""The wheel's own build, tried on a minimal Debian 13 system: the module
that `make wheel` built here is built again there, from the same checkout,
dependency prefix and pinned tools, with nothing of that system but its
programs (no compiler and no -dev package: zig, CMake and Ninja come from
the development venv, every header and library from the prefix), and must
come out byte for byte the same. A header or library taken from the
building machine would fail the build there or change the module.

The system is made with `debootstrap --variant=minbase` from the machine's
Debian mirror (python3, python3-venv, ca-certificates and pkgconf, which
CMake asks for) and kept in the cache beside the platform test's systems.
The checkout, the prefix and the tools are bind-mounted read-only at the
paths they have here, in a mount namespace of the check's own (root, or
sudo). Its build directory (build/debian13 in the checkout) is kept, so a
later run rebuilds only what changed.

Run by `make platform` (part of `make test`) with the development venv's
interpreter, after `make wheel`:
    .venv/bin/python scripts/platform_build.py WHEEL
"""

import argparse
import hashlib
import pathlib
import shlex
import subprocess
import sys
import zipfile

import cmake
import ninja
import ziglang

import local_debian
from platform_test import as_root, debian_system

REPO = pathlib.Path(__file__).resolve().parent.parent
# As the Makefile's wheel build names them.
TOOLS = REPO / "build" / "zig"
BUILD = REPO / "build" / "debian13"
NAME, CODENAME, PACKAGES = "Debian 13", "trixie", ["pkgconf"]


def wheel_module(wheel):
    with zipfile.ZipFile(wheel) as archive:
        return archive.read(next(n for n in archive.namelist() if n.endswith(".abi3.so")))


def outermost(paths):
    """`paths` without those inside another one, parents first."""
    paths = sorted(set(paths), key=lambda p: len(p.parts))
    return [p for i, p in enumerate(paths) if not any(p.is_relative_to(q) for q in paths[:i])]


def build_script(root):
    """The shell script that mounts what the build needs into `root` and
    builds the module there, as the wheel's build does (`make wheel`)."""
    cmake_bin = pathlib.Path(cmake.CMAKE_BIN_DIR)
    ninja_bin = pathlib.Path(ninja.BIN_DIR)
    read_only = outermost([REPO, (TOOLS / "prefix").resolve(), cmake_bin.parent, ninja_bin,
                           pathlib.Path(ziglang.__file__).resolve().parent])
    # zig's cache (its libc++, built once) is shared with the builds here.
    writable = [BUILD, local_debian.cache_dir() / "zig"]
    lines = ["set -e", "mount --make-rprivate /"]
    for path in read_only:
        lines += [f"mkdir -p {shlex.quote(f'{root}{path}')}",
                  f"mount --bind -o ro {shlex.quote(str(path))} {shlex.quote(f'{root}{path}')}"]
    for path in writable:
        lines += [f"mkdir -p {shlex.quote(f'{root}{path}')}",
                  f"mount --bind {shlex.quote(str(path))} {shlex.quote(f'{root}{path}')}"]
    lines += [f"mount -t proc proc {shlex.quote(f'{root}/proc')}", f"mount --bind /dev {shlex.quote(f'{root}/dev')}"]
    configure = [cmake_bin / "cmake", "-S", REPO, "-B", BUILD, "-G", "Ninja",
                 f"-DCMAKE_MAKE_PROGRAM={ninja_bin / 'ninja'}", "-DCMAKE_BUILD_TYPE=Release", "-DORBO_BUILD_TESTS=OFF",
                 f"-DCMAKE_TOOLCHAIN_FILE={REPO / 'cmake' / 'zig_toolchain.cmake'}", f"-DORBO_ZIG_TOOLS={TOOLS}",
                 f"-DORBO_DEPS_PREFIX={TOOLS / 'prefix'}"]
    build = [cmake_bin / "cmake", "--build", BUILD, "--target", "orbo_python"]
    inside = " && ".join(shlex.join(map(str, command)) for command in (configure, build))
    # chroot keeps the caller's environment: the system's own is wanted.
    lines.append(shlex.join(["exec", "env", "-i", "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8",
                             "HOME=/root", "chroot", str(root), "/bin/sh", "-c", inside]))
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("wheel", type=pathlib.Path)
    args = parser.parse_args()
    expected = wheel_module(args.wheel)

    cache = local_debian.cache_dir()
    with local_debian.locked(cache / "systems" / ".lock"):
        root = debian_system(cache, CODENAME, PACKAGES, local_debian.mirrors()[0], name=f"{CODENAME}-build")
    BUILD.mkdir(parents=True, exist_ok=True)
    built = subprocess.run(as_root(["unshare", "--mount", "sh", "-c", build_script(root)]),
                           capture_output=True, text=True)
    if built.returncode != 0:
        sys.exit(f"platform build: {NAME} ({CODENAME}): the build failed with status {built.returncode}\n"
                 f"{built.stdout[-20000:]}\n{built.stderr[-20000:]}")
    module = (BUILD / "orbo.abi3.so").read_bytes()
    if module != expected:
        sys.exit(f"platform build: {NAME} ({CODENAME}) built another module than the wheel's: "
                 f"{len(module)} bytes, sha256 {hashlib.sha256(module).hexdigest()}, against "
                 f"{len(expected)} bytes, sha256 {hashlib.sha256(expected).hexdigest()}")
    print(f"platform build: {NAME} ({CODENAME}): the module built there is the wheel's, "
          f"sha256 {hashlib.sha256(module).hexdigest()}: passed", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
