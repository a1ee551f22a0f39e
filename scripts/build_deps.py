#!/usr/bin/env python3
"""Builds every C++ library that the wheel's module links, for any x86-64
Linux with glibc 2.17 or newer, into a prefix cached outside the build tree.

The compiler is the pinned `ziglang` package (clang with its own libc++,
requirements-dev.txt), aimed at glibc 2.17 (`-target x86_64-linux-gnu.2.17`).
Every library is compiled from Debian bookworm's source package, static and
position-independent, as the mirror serves it now: the newest version in
bookworm and bookworm-updates, whatever binary packages are installed (the
security suite's sources are not served everywhere; a fix published there
reaches bookworm's point release, and the next build takes it). The
header-only libraries, libcurl's headers, Python's headers and the Unicode
data that RE2's tables are made from come from bookworm's binary packages,
downloaded and unpacked, never from the machine's installed ones: Debian 12
and Debian 13 build the same prefix.

    python3 scripts/build_deps.py [-j N] TOOLS

TOOLS (in the build tree) receives the compiler wrappers `cc`, `c++`, `ar`
and `ranlib` that cmake/zig_toolchain.cmake drives, and `prefix`, a link to
the cached prefix. The cache is $ORBO_CACHE_DIR, else $XDG_CACHE_HOME/orbo,
else ~/.cache/orbo; zig's own cache (its libc++, built once) lives there too.
A prefix is named by what it is built from (the source and binary package
versions, zig's version and this script with the toolchain file), nothing of
the machine's: a fresh clone finds it, and a change of any of them builds a
new one.

The packages come through apt, from the machine's own Debian mirrors named
for bookworm in a private apt configuration in the cache, which ignores the
machine's installed packages and preferences: the system's apt
configuration is left as it is.
"""

import argparse
import hashlib
import os
import pathlib
import re
import shlex
import shutil
import subprocess
import sys
import time
import urllib.parse

import local_debian

REPO = pathlib.Path(__file__).resolve().parent.parent
SCRIPT = pathlib.Path(__file__).resolve()
TOOLCHAIN = REPO / "cmake" / "zig_toolchain.cmake"
TARGET = "x86_64-linux-gnu.2.17"
SUITE = "bookworm"

# Debian source packages, in build order (each only needs those before it).
SOURCES = ["zlib", "libdeflate", "c-ares", "openssl", "abseil", "re2", "yaml-cpp", "grpc"]

# Header-only libraries (and libcurl's headers: the library itself is the
# user's, loaded at run time), taken from bookworm's binary packages:
# {package: directory under usr/include (or its multiarch directory)}.
HEADER_PACKAGES = {"libfmt-dev": "fmt", "nlohmann-json3-dev": "nlohmann", "libtomlplusplus-dev": "toml++",
                   "libcurl4-openssl-dev": "curl"}
# What RE2's Unicode tables are generated from, as bookworm has it.
UNICODE_PACKAGE = "unicode-data"
# The Python headers the module is compiled against (the 3.8 limited API),
# into prefix/include/python, with the real pyconfig.h in place of Debian's
# multiarch one.
PYTHON_PACKAGE, PYTHON_VERSION = "libpython3.11-dev", "python3.11"

# Every library: optimised, without debugging information, each function and
# object in its own section so that the module's link keeps only what it uses.
FLAGS = "-O2 -DNDEBUG -fPIC -ffunction-sections -fdata-sections"
# zlib as Debian builds it for x86-64: its longest_match compares two bytes at
# a time only with UNALIGNED_OK, and -O3 is its own default.
ZLIB_FLAGS = FLAGS.replace("-O2", "-O3") + " -DUNALIGNED_OK"
# gRPC 1.51 predates this clang warning, which it trips in every file.
GRPC_FLAGS = "-Wno-missing-template-arg-list-after-template-kw"

# Prefixes kept in the cache besides the one in use (other branches' builds).
KEEP_PREFIXES = 3


def log(text):
    print(f"build_deps: {text}", flush=True)


def run(command, **kwargs):
    """Runs `command`, showing its output only when it fails."""
    print("+ " + " ".join(str(c) for c in command), flush=True)
    try:
        subprocess.run([str(c) for c in command], check=True, text=True, stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, **kwargs)
    except subprocess.CalledProcessError as error:
        sys.stdout.write(error.stdout[-20000:])
        sys.exit(f"build_deps: {command[0]} failed with status {error.returncode}")


# ---------------------------------------------------------------- the compiler

def zig_executable():
    try:
        import ziglang
    except ImportError:
        sys.exit(f"build_deps: the ziglang package is not installed for {sys.executable} (requirements-dev.txt)")
    return pathlib.Path(ziglang.__file__).resolve().parent / "zig"


def prefix_maps(tools, zig, cache):
    """The compilers' -ffile-prefix-map options: the source paths that end up
    in what they build (__FILE__ in the libraries' checks and logs, and in
    their headers' inline functions) lose the build machine's own part. The
    prefix is named by its link in `tools` (inside the checkout), the
    libraries' sources lie in the cache, zig's headers in the venv; the most
    specific prefix applies."""
    maps = {tools / "prefix": "prefix", cache: "cache", zig.parent: "zig"}
    return " ".join(shlex.quote(f"-ffile-prefix-map={path}={name}") for path, name in maps.items())


def write_tools(tools, zig, cache):
    """The compiler wrappers: zig for glibc 2.17, with its cache in the
    orbo cache `cache`."""
    tools.mkdir(parents=True, exist_ok=True)
    maps = prefix_maps(tools, zig, cache)
    commands = {"cc": f"cc -target {TARGET} {maps}", "c++": f"c++ -target {TARGET} {maps}", "ar": "ar",
                "ranlib": "ranlib"}
    for name, command in commands.items():
        path = tools / name
        text = (f"#!/bin/sh\nZIG_GLOBAL_CACHE_DIR='{cache / 'zig'}' ZIG_LOCAL_CACHE_DIR='{cache / 'zig'}' "
                f"exec '{zig}' {command} \"$@\"\n")
        if not path.exists() or path.read_text() != text:
            path.write_text(text)
            path.chmod(0o755)


# ---------------------------------------------------------------- the sources

def debian_entries():
    """deb and deb-src entries, in deb822 form, of bookworm and its updates
    on the machine's own Debian mirrors. The security suite is left out: its
    sources are not served everywhere, and its fixes reach the next point
    release."""
    stanzas = []
    for mirror in local_debian.mirrors():
        stanza = ["Types: deb deb-src", f"URIs: {mirror.uri}", f"Suites: {SUITE} {SUITE}-updates",
                  f"Components: {mirror.components}"]
        if mirror.signed_by:
            stanza.append(f"Signed-By: {mirror.signed_by}")
        stanzas.append("\n".join(stanza))
    return "\n\n".join(stanzas) + "\n"


class Apt:
    """apt-get with a private configuration: its own source list, package
    lists and download cache under `root`, no installed packages (the
    machine's would stand beside bookworm's as candidates) and no
    preferences."""

    def __init__(self, root):
        self.root = root
        for sub in ("sources", "preferences", "lists/partial", "cache/archives/partial"):
            (root / sub).mkdir(parents=True, exist_ok=True)
        (root / "status").write_text("")
        self.options = ["-o", f"Dir::Etc::SourceList={root / 'none.list'}",
                        "-o", f"Dir::Etc::SourceParts={root / 'sources'}",
                        "-o", f"Dir::Etc::Preferences={root / 'none.pref'}",
                        "-o", f"Dir::Etc::PreferencesParts={root / 'preferences'}",
                        "-o", f"Dir::State::Lists={root / 'lists'}",
                        "-o", f"Dir::State::status={root / 'status'}",
                        "-o", f"Dir::Cache={root / 'cache'}",
                        "-o", "Dir::Cache::pkgcache=", "-o", "Dir::Cache::srcpkgcache=",
                        "-o", "APT::Architecture=amd64", "-o", "APT::Architectures=amd64",
                        "-o", "Acquire::Languages=none"]
        if os.geteuid() == 0:
            # apt's download user (_apt) may not write into this tree.
            self.options += ["-o", "APT::Sandbox::User=root"]

    def update(self):
        (self.root / "debian-src.sources").unlink(missing_ok=True)
        (self.root / "sources" / "debian.sources").write_text(debian_entries())
        updated = subprocess.run(["apt-get", "-q", *self.options, "update"], capture_output=True, text=True)
        if updated.returncode != 0:
            # Offline, the lists of the last update still name packages that a
            # prefix in the cache may have been built from.
            lists = self.root / "lists"
            if not any(lists.glob("*Sources*")) or not any(lists.glob("*Packages*")):
                sys.stdout.write(updated.stdout + updated.stderr)
                sys.exit("build_deps: apt-get update failed, and no earlier package list is at hand")
            log("apt-get update failed; using the package lists of the last update")

    def versions(self, names):
        """{source package: the version `apt-get source` fetches, as its
        files name it (without an epoch)}."""
        found = {}
        for name in names:
            printed = subprocess.run(["apt-get", "-q", *self.options, "--print-uris", "source", name],
                                     capture_output=True, text=True)
            match = re.search(rf"^'[^']+' {re.escape(name)}_([^\s]+)\.dsc ", printed.stdout, re.M)
            if printed.returncode != 0 or not match:
                sys.stdout.write(printed.stdout + printed.stderr)
                sys.exit(f"build_deps: the mirror serves no source package {name} for {SUITE}")
            found[name] = match.group(1)
        return found

    def fetch(self, name, version, into):
        """Downloads and unpacks the source package `versions` found (the
        lists are the same) with Debian's patches applied; returns its
        directory."""
        into.mkdir(parents=True, exist_ok=True)
        run(["apt-get", "-q", *self.options, "source", name], cwd=into)
        if not (into / f"{name}_{version}.dsc").exists():
            sys.exit(f"build_deps: apt-get source did not fetch {name} {version}")
        upstream = version.rsplit("-", 1)[0]
        directory = into / f"{name}-{upstream}"
        if not directory.is_dir():
            sys.exit(f"build_deps: apt-get source did not unpack {directory}")
        return directory

    def binary_versions(self, names):
        """{binary package: the version `apt-get download` fetches}."""
        printed = subprocess.run(["apt-get", "-q", *self.options, "--print-uris", "download", *names],
                                 capture_output=True, text=True)
        found = {}
        for name in names:
            match = re.search(rf"^'[^']+' {re.escape(name)}_([^_\s]+)_[^_\s]+\.deb ", printed.stdout, re.M)
            if match:
                found[name] = urllib.parse.unquote(match.group(1))
        missing = [name for name in names if name not in found]
        if printed.returncode != 0 or missing:
            sys.stdout.write(printed.stdout + printed.stderr)
            sys.exit(f"build_deps: the mirror serves no binary package {' '.join(missing)} for {SUITE}")
        return found

    def unpack(self, name, version, into):
        """Downloads the binary package `binary_versions` found and unpacks
        its files (not its scripts) into `into`."""
        download = into.with_name(f"{into.name}-download")
        download.mkdir(parents=True, exist_ok=True)
        run(["apt-get", "-q", *self.options, "download", f"{name}={version}"], cwd=download)
        debs = list(download.glob(f"{name}_*.deb"))
        if len(debs) != 1:
            sys.exit(f"build_deps: apt-get download did not fetch {name} {version}")
        run(["dpkg-deb", "-x", debs[0], into])
        return into


def copy_headers(unpacked, prefix):
    """Copies the header-only packages' headers and Python's, from the
    packages unpacked under `unpacked` (one directory each), into
    prefix/include."""
    for package, directory in HEADER_PACKAGES.items():
        roots = [p for p in (unpacked / package / "usr" / "include").glob(f"**/{directory}")
                 if p.is_dir() and re.fullmatch(rf"([^/]+-linux-gnu/)?{re.escape(directory)}",
                                                 p.relative_to(unpacked / package / "usr" / "include").as_posix())]
        if len(roots) != 1:
            sys.exit(f"build_deps: {package} has no single include/{directory} directory")
        shutil.copytree(roots[0], prefix / "include" / directory)
    include = unpacked / PYTHON_PACKAGE / "usr" / "include"
    python = prefix / "include" / "python"
    shutil.copytree(include / PYTHON_VERSION, python)
    shutil.copy2(include / "x86_64-linux-gnu" / PYTHON_VERSION / "pyconfig.h", python / "pyconfig.h")


# ---------------------------------------------------------------- the builds

def tool(name):
    """A program from the running interpreter's environment (the development
    venv's CMake and Ninja), else from PATH."""
    found = shutil.which(name, path=f"{pathlib.Path(sys.executable).parent}{os.pathsep}{os.environ.get('PATH', '')}")
    if not found:
        sys.exit(f"build_deps: {name} is needed (requirements-dev.txt)")
    return found


class Build:
    def __init__(self, tools, prefix, work, jobs, unicode_dir):
        self.tools = tools
        self.prefix = prefix
        self.work = work
        self.unicode_dir = unicode_dir
        self.jobs = str(jobs)
        self.env = dict(os.environ, CC=str(tools / "cc"), CXX=str(tools / "c++"), AR=str(tools / "ar"),
                        RANLIB=str(tools / "ranlib"), CFLAGS=FLAGS, CXXFLAGS=FLAGS,
                        PKG_CONFIG_LIBDIR=str(prefix / "lib" / "pkgconfig"), PKG_CONFIG_PATH="")

    def make(self, source, *arguments, env=None):
        run(["make", "-C", source, f"-j{self.jobs}", *arguments], env=env or self.env)

    def cmake(self, name, source, *options, flags=FLAGS, target=None):
        build = self.work / f"build-{name}"
        cmake = tool("cmake")
        run([cmake, "-S", source, "-B", build, "-G", "Ninja", f"-DCMAKE_MAKE_PROGRAM={tool('ninja')}",
             f"--toolchain={TOOLCHAIN}", f"-DORBO_ZIG_TOOLS={self.tools}", f"-DORBO_DEPS_PREFIX={self.prefix}",
             "-DCMAKE_BUILD_TYPE=Release", f"-DCMAKE_C_FLAGS_RELEASE={flags}",
             f"-DCMAKE_CXX_FLAGS_RELEASE={flags}", f"-DCMAKE_INSTALL_PREFIX={self.prefix}",
             "-DCMAKE_INSTALL_LIBDIR=lib", "-DBUILD_SHARED_LIBS=OFF", "-DBUILD_TESTING=OFF",
             # CMake 4 refuses the older projects' cmake_minimum_required.
             "-DCMAKE_POLICY_VERSION_MINIMUM=3.5", *options], env=self.env)
        run([cmake, "--build", build, "-j", self.jobs,
             *(["--target", target] if target else [])], env=self.env)
        if not target:
            run([cmake, "--install", build], env=self.env)
        return build

    def write_pc(self, name, description, version, libs, requires=""):
        (self.prefix / "lib" / "pkgconfig" / f"{name}.pc").write_text(
            "prefix=${pcfiledir}/../..\nlibdir=${prefix}/lib\nincludedir=${prefix}/include\n\n"
            f"Name: {name}\nDescription: {description}\nVersion: {version}\nRequires.private: {requires}\n"
            f"Libs: -L${{libdir}} {libs}\nCflags: -I${{includedir}}\n")


def build_zlib(b, source, version):
    # Its CMakeLists builds the shared library alone; its configure script
    # builds the archive.
    env = dict(b.env, CFLAGS=ZLIB_FLAGS)
    run(["./configure", "--static", f"--prefix={b.prefix}"], cwd=source, env=env)
    b.make(source, "libz.a", env=env)
    b.make(source, "install", env=env)


# libdeflate 1.14 compiles its x86 fast paths (PCLMUL CRC-32, AVX2 Adler-32,
# BMI2 decompression) into functions of their own, chosen at run time by the
# CPU's features, when the compiler can target those instructions function by
# function. Its test for clang asks whether the instructions' builtins exist,
# and newer clangs (zig's among them) say so only when the whole file is built
# for those instructions; so the fast paths were compiled out and CRC-32 fell
# back to slice-by-8, several times slower. Every clang since 3.8 can target
# them function by function, as the header's own HAVE_TARGET_INTRINSICS says;
# the runtime dispatch stays as it is.
LIBDEFLATE_TARGET_TEST = re.compile(r"__has_builtin\((__builtin_ia32_\w+)\)")


def enable_x86_fast_paths(source):
    header = source / "lib" / "x86" / "cpu_features.h"
    text, count = LIBDEFLATE_TARGET_TEST.subn(r"(\g<0> || CLANG_PREREQ(3, 8, 7030000))", header.read_text())
    if count != 4:
        sys.exit(f"build_deps: {header} no longer tests clang as libdeflate 1.14 did; check its x86 fast paths")
    header.write_text(text)


def build_libdeflate(b, source, version):
    enable_x86_fast_paths(source)
    b.make(source, "libdeflate.a", f"CFLAGS={FLAGS}")
    shutil.copy2(source / "libdeflate.a", b.prefix / "lib")
    shutil.copy2(source / "libdeflate.h", b.prefix / "include")
    b.write_pc("libdeflate", "DEFLATE, zlib and gzip", version, "-ldeflate")


def build_c_ares(b, source, version):
    b.cmake("c-ares", source, "-DCARES_STATIC=ON", "-DCARES_SHARED=OFF", "-DCARES_STATIC_PIC=ON",
            "-DCARES_BUILD_TOOLS=OFF", "-DCARES_BUILD_TESTS=OFF")


def build_openssl(b, source, version):
    # This copy serves orbo alone, so the system's crypto policy is none of its
    # business: a configuration file (the system's, or OPENSSL_CONF) could
    # switch its default provider off (`default_properties = fips=yes`) and
    # with it every TLS connection and digest. So it is built to read none
    # (no-autoload-config, which the module completes when it loads:
    # src/net/trust_store.cpp), loads no module or engine from any path
    # (no-dso, no-engine: gRPC builds without engines), and its module and
    # engine directories name no path of the build machine. The directory of certificates stays
    # where Debian and Ubuntu keep theirs, one of the places orbo looks for the
    # system's roots. The security level is the one Debian's configuration
    # sets, which this copy no longer reads.
    dirs = ["ENGINESDIR=", "MODULESDIR="]
    run(["./Configure", "linux-x86_64", "no-shared", "no-tests", "no-module", "no-dso", "no-engine",
         "no-autoload-config", "-DOPENSSL_TLS_SECURITY_LEVEL=2", f"--prefix={b.prefix}", "--libdir=lib",
         "--openssldir=/usr/lib/ssl"], cwd=source, env=b.env)
    b.make(source, "build_libs", *dirs)
    b.make(source, "install_dev", *dirs)


def build_abseil(b, source, version):
    # C++17, as gRPC 1.51 is built; abseil's own types stay in its ABI.
    b.cmake("abseil", source, "-DCMAKE_CXX_STANDARD=17", "-DABSL_PROPAGATE_CXX_STD=ON")


def build_re2(b, source, version):
    # The source package leaves out the generated Unicode tables: they are
    # made from bookworm's Unicode data, as debian/rules does (REBUILD_TABLES),
    # by generators that need Debian's python3 with python3-six. Debian's
    # patch points them at the installed unicode-data; here, at bookworm's.
    unicode_py = source / "re2" / "unicode.py"
    patched = unicode_py.read_text().replace('_UNICODE_DIR = "/usr/share/unicode"',
                                             f'_UNICODE_DIR = "{b.unicode_dir}"')
    if str(b.unicode_dir) not in patched:
        sys.exit(f"build_deps: {unicode_py} does not name /usr/share/unicode")
    unicode_py.write_text(patched)
    python = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
    for table in ("casefold", "groups"):
        with open(source / f"re2/unicode_{table}.cc", "w") as out:
            subprocess.run([python, f"re2/make_unicode_{table}.py"], cwd=source, stdout=out, check=True)
    with open(source / "re2/perl_groups.cc", "w") as out:
        subprocess.run(["perl", "re2/make_perl_groups.pl"], cwd=source, stdout=out, check=True)
    b.make(source, "obj/libre2.a", f"CXX={b.tools / 'c++'}", f"AR={b.tools / 'ar'}",
           f"CXXFLAGS={FLAGS} -pthread -std=c++11")
    shutil.copy2(source / "obj/libre2.a", b.prefix / "lib")
    (b.prefix / "include" / "re2").mkdir()
    for header in ("filtered_re2.h", "re2.h", "set.h", "stringpiece.h"):
        shutil.copy2(source / "re2" / header, b.prefix / "include" / "re2")
    b.write_pc("re2", "RE2 regular expressions", version, "-lre2 -pthread")


def build_yaml_cpp(b, source, version):
    b.cmake("yaml-cpp", source, "-DYAML_BUILD_SHARED_LIBS=OFF", "-DYAML_CPP_BUILD_TESTS=OFF",
            "-DYAML_CPP_BUILD_TOOLS=OFF", "-DYAML_CPP_BUILD_CONTRIB=OFF")


def build_grpc(b, source, version):
    # Only grpc++ and what it needs: the code generators, the insecure
    # variants and the extras would double the build. gRPC's own install
    # wants all of them, so the archives, headers and pkg-config files are
    # copied from the build tree.
    build = b.cmake("grpc", source, *[f"-DgRPC_{p}_PROVIDER=package" for p in ("ABSL", "CARES", "RE2", "SSL", "ZLIB")],
                    "-DgRPC_PROTOBUF_PROVIDER=none", "-DgRPC_BUILD_CODEGEN=OFF", "-DgRPC_BUILD_TESTS=OFF",
                    "-DgRPC_BUILD_CSHARP_EXT=OFF", "-DgRPC_INSTALL=OFF", "-DOPENSSL_USE_STATIC_LIBS=ON",
                    f"-DCMAKE_INSTALL_PREFIX={b.prefix}", flags=f"{FLAGS} {GRPC_FLAGS}", target="grpc++")
    for archive in ("grpc++", "grpc", "gpr", "upb", "address_sorting"):
        shutil.copy2(build / f"lib{archive}.a", b.prefix / "lib")
    for headers in ("grpc", "grpcpp", "grpc++"):
        shutil.copytree(source / "include" / headers, b.prefix / "include" / headers)
    for pc in ("gpr", "grpc", "grpc++"):
        shutil.copy2(build / "libs/opt/pkgconfig" / f"{pc}.pc", b.prefix / "lib" / "pkgconfig")


BUILDERS = {"zlib": build_zlib, "libdeflate": build_libdeflate, "c-ares": build_c_ares, "openssl": build_openssl,
            "abseil": build_abseil, "re2": build_re2, "yaml-cpp": build_yaml_cpp, "grpc": build_grpc}


# Debian's abseil patch asks for libatomic, where needed, for the
# architectures whose atomics live there; zig's linker refuses --push-state,
# and on x86-64 nothing is needed.
DEBIAN_LIBATOMIC = "-Wl,--push-state,--as-needed -latomic -Wl,--pop-state"


def finish_pkg_config(prefix):
    """Points every pkg-config file at its own location, so that the prefix
    works wherever it is (it is built in a work directory, then renamed),
    and drops what zig's linker cannot take."""
    for pc in (prefix / "lib" / "pkgconfig").glob("*.pc"):
        text = pc.read_text().replace(str(prefix), "${pcfiledir}/../..").replace(DEBIAN_LIBATOMIC, "")
        pc.write_text(re.sub(r"^prefix=.*$", "prefix=${pcfiledir}/../..", text, count=1, flags=re.M))


def stamp_text(zig_version, sources, packages):
    digest = hashlib.sha256(SCRIPT.read_bytes() + TOOLCHAIN.read_bytes()).hexdigest()
    lines = [f"source {name} {version}" for name, version in sorted(sources.items())]
    lines += [f"package {name} {version}" for name, version in sorted(packages.items())]
    return "\n".join([f"zig {zig_version} {TARGET}", *lines, f"script {digest}"]) + "\n"


def prune(deps, keep):
    """Removes all but the `KEEP_PREFIXES` most recently used prefixes."""
    prefixes = sorted((p for p in deps.iterdir() if p.is_dir() and (p / "built-from.txt").exists() and p != keep),
                      key=lambda p: (p / "built-from.txt").stat().st_mtime, reverse=True)
    for old in prefixes[KEEP_PREFIXES:]:
        shutil.rmtree(old, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("tools", type=pathlib.Path, help="where the compiler wrappers and the prefix link go")
    parser.add_argument("-j", "--jobs", default=str(os.cpu_count() or 2))
    args = parser.parse_args()
    cache = local_debian.cache_dir()
    zig = zig_executable()
    zig_version = subprocess.run([zig, "version"], capture_output=True, text=True, check=True).stdout.strip()
    tools = args.tools.resolve()
    write_tools(tools, zig, cache)

    deps = cache / "deps"
    # One build per cache at a time: another checkout waits, then finds it.
    with local_debian.locked(deps / ".lock"):
        apt = Apt(cache / "apt")
        apt.update()
        sources = apt.versions(SOURCES)
        packages = apt.binary_versions([*HEADER_PACKAGES, UNICODE_PACKAGE, PYTHON_PACKAGE])
        stamp = stamp_text(zig_version, sources, packages)
        prefix = deps / hashlib.sha256(stamp.encode()).hexdigest()[:16]
        if (prefix / "built-from.txt").exists():
            log(f"{prefix} is up to date")
            (prefix / "built-from.txt").touch()
        else:
            started = time.monotonic()
            work = deps / f"{prefix.name}.work"
            shutil.rmtree(work, ignore_errors=True)
            staging = work / "prefix"
            for sub in ("lib/pkgconfig", "include"):
                (staging / sub).mkdir(parents=True)
            unpacked = work / "packages"
            for name, version in packages.items():
                apt.unpack(name, version, unpacked / name)
            copy_headers(unpacked, staging)
            b = Build(tools, staging, work, args.jobs, unpacked / UNICODE_PACKAGE / "usr" / "share" / "unicode")
            for name, version in sources.items():
                log(f"building {name} {version}")
                BUILDERS[name](b, apt.fetch(name, version, work / "src"), version.rsplit("-", 1)[0])
            finish_pkg_config(staging)
            # Programs and manuals of the libraries: not used.
            for unused in ("bin", "share"):
                shutil.rmtree(staging / unused, ignore_errors=True)
            (staging / "built-from.txt").write_text(stamp)
            # Only a complete prefix ever has the prefix's name.
            staging.rename(prefix)
            shutil.rmtree(work)
            log(f"built {prefix} in {time.monotonic() - started:.0f} s")
        prune(deps, prefix)

    link = tools / "prefix"
    if link.is_symlink() or link.exists():
        link.unlink()
    link.symlink_to(prefix)


if __name__ == "__main__":
    main()
