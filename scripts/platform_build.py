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
sudo); inside a chroot whose root is not a mount point, where no namespace
can keep its mounts private, in the chroot's own namespace for the build's
time, taken down afterwards. Its build directory (build/debian13 in the checkout) is kept, so a
later run rebuilds only what changed.

Run by `make platform` (part of `make test`) with the development venv's
interpreter, after `make wheel`:
    .venv/bin/python scripts/platform_build.py WHEEL
"""

import argparse
import hashlib
import os
import pathlib
import re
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


def mounts(root):
    """[(options, source, target)]: what the build needs inside `root`, at
    the paths it has here, parents first."""
    cmake_bin = pathlib.Path(cmake.CMAKE_BIN_DIR)
    ninja_bin = pathlib.Path(ninja.BIN_DIR)
    read_only = outermost([REPO, (TOOLS / "prefix").resolve(), cmake_bin.parent, ninja_bin,
                           pathlib.Path(ziglang.__file__).resolve().parent])
    # zig's cache (its libc++, built once) is shared with the builds here.
    writable = [BUILD, local_debian.cache_dir() / "zig"]
    return ([(["--bind", "-o", "ro"], path, pathlib.Path(f"{root}{path}")) for path in read_only]
            + [(["--bind"], path, pathlib.Path(f"{root}{path}")) for path in writable]
            + [(["-t", "proc"], "proc", root / "proc"), (["--bind"], pathlib.Path("/dev"), root / "dev")])


def build_command(root):
    """The build inside `root`, as the wheel's build does it (`make wheel`)."""
    cmake_bin = pathlib.Path(cmake.CMAKE_BIN_DIR)
    ninja_bin = pathlib.Path(ninja.BIN_DIR)
    configure = [cmake_bin / "cmake", "-S", REPO, "-B", BUILD, "-G", "Ninja",
                 f"-DCMAKE_MAKE_PROGRAM={ninja_bin / 'ninja'}", "-DCMAKE_BUILD_TYPE=Release", "-DORBO_BUILD_TESTS=OFF",
                 f"-DCMAKE_TOOLCHAIN_FILE={REPO / 'cmake' / 'zig_toolchain.cmake'}", f"-DORBO_ZIG_TOOLS={TOOLS}",
                 f"-DORBO_DEPS_PREFIX={TOOLS / 'prefix'}"]
    build = [cmake_bin / "cmake", "--build", BUILD, "--target", "orbo_python"]
    inside = " && ".join(shlex.join(map(str, command)) for command in (configure, build))
    # chroot keeps the caller's environment: the system's own is wanted.
    return ["env", "-i", "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8", "HOME=/root", "chroot", str(root),
            "/bin/sh", "-c", inside]


def mount_command(options, source, target):
    return shlex.join(["mkdir", "-p", str(target)]) + " && " + shlex.join(["mount", *options, str(source), str(target)])


def build_script(root):
    """The shell script that, in a mount namespace of its own, mounts what
    the build needs into `root` and builds the module there."""
    lines = ["set -e", "mount --make-rprivate /"]
    lines += [mount_command(*mount) for mount in mounts(root)]
    lines.append(shlex.join(["exec", *build_command(root)]))
    return "\n".join(lines) + "\n"


def root_is_a_mount_point():
    """Whether this process's root directory is a mount point. Inside a
    chroot made on a plain directory (as Debian's build chroots are) it is
    not, and no mount namespace can make its mounts private there."""
    try:
        with open("/proc/self/mountinfo") as mountinfo:
            return any(line.split()[4] == "/" for line in mountinfo if len(line.split()) > 4)
    except OSError:
        return False


def mounted_under(root):
    """The mount points at or below `root`, deepest first."""
    try:
        with open("/proc/self/mountinfo", "rb") as mountinfo:
            # The mount point is the fifth field, with blanks and backslashes
            # written as octal escapes.
            points = [pathlib.Path(os.fsdecode(re.sub(rb"\\([0-7]{3})", lambda m: bytes([int(m[1], 8)]),
                                                      line.split()[4])))
                      for line in mountinfo]
    except OSError:
        return []
    inside = [p for p in points if p.is_relative_to(root) and p != root]
    return sorted(set(inside), key=lambda p: len(p.parts), reverse=True)


def unmount_all(root):
    for point in mounted_under(root):
        subprocess.run(as_root(["umount", point]), capture_output=True)


def build_without_namespace(root):
    """The build where no private mount namespace can be had: the mounts go
    into this one for the build's time, as Debian's own chroot tools do, and
    are taken down afterwards (also those a run that was killed left)."""
    unmount_all(root)
    try:
        for options, source, target in mounts(root):
            made = subprocess.run(as_root(["sh", "-c", mount_command(options, source, target)]),
                                  capture_output=True, text=True)
            if made.returncode != 0:
                return made
        return subprocess.run(as_root(build_command(root)), capture_output=True, text=True)
    finally:
        unmount_all(root)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("wheel", type=pathlib.Path)
    args = parser.parse_args()
    expected = wheel_module(args.wheel)

    cache = local_debian.cache_dir()
    with local_debian.locked(cache / "systems" / ".lock"):
        root = debian_system(cache, CODENAME, PACKAGES, local_debian.mirrors()[0], name=f"{CODENAME}-build")
    BUILD.mkdir(parents=True, exist_ok=True)
    if root_is_a_mount_point():
        built = subprocess.run(as_root(["unshare", "--mount", "sh", "-c", build_script(root)]),
                               capture_output=True, text=True)
    else:
        print(f"platform build: this system's root is not a mount point (a chroot?): the mounts of the "
              f"{NAME} build go into this mount namespace for its time", flush=True)
        built = build_without_namespace(root)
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
