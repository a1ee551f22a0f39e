#!/usr/bin/env python3
"""Builds position-independent static archives of abseil, RE2 and yaml-cpp,
from the Debian source packages of the versions installed, into PREFIX/lib
(cmake/static_archives.cmake links them into the module when they are there).

Debian's own archives of these cannot go into a shared object (local-exec
thread-local storage, direct references to other libraries' data), and their
shared libraries cost every import of the module dozens of objects to map and
relocate. gRPC's archives were compiled against the installed abseil, with
its patches and its absl/base/options.h, so only that very source package
will do: the versions are those dpkg reports, and a change of any of them (a
security update) builds the archives again.

The sources come through apt, with the machine's own Debian sources turned
into deb-src entries in a private apt configuration under PREFIX: the system's
apt configuration is left as it is, and root is not needed. The compiler
flags are Debian's (dpkg-buildflags), less debugging information, plus
-fPIC and hidden visibility.

    python3 scripts/build_pic_archives.py [-j N] PREFIX
"""

import argparse
import hashlib
import os
import pathlib
import re
import shutil
import subprocess
import sys

# Debian binary package of the headers -> what is built from its source.
PACKAGES = {"libabsl-dev": "abseil", "libre2-dev": "re2", "libyaml-cpp-dev": "yaml-cpp"}

SCRIPT = pathlib.Path(__file__).resolve()


def run(command, **kwargs):
    print("+ " + " ".join(str(c) for c in command), flush=True)
    subprocess.run([str(c) for c in command], check=True, **kwargs)


def installed_sources():
    """{source package: version} of the installed development packages."""
    query = subprocess.run(["dpkg-query", "-W", "-f=${Package}\t${source:Package}\t${source:Version}\n",
                            *PACKAGES], capture_output=True, text=True)
    found = {}
    for line in query.stdout.splitlines():
        package, source, version = line.split("\t")
        found[package] = (source, version)
    missing = [p for p in PACKAGES if p not in found]
    if missing:
        sys.exit(f"build_pic_archives: {' '.join(missing)} not installed (scripts/install-system-deps.sh)")
    return {source: version for source, version in found.values()}


def stamp_text(sources):
    """What the archives in PREFIX were built from: the source versions and
    this script (its flags and steps)."""
    digest = hashlib.sha256(SCRIPT.read_bytes()).hexdigest()
    lines = [f"{source} {version}" for source, version in sorted(sources.items())]
    return "\n".join(lines + [f"script {digest}"]) + "\n"


def codename():
    text = pathlib.Path("/etc/os-release").read_text()
    match = re.search(r"^VERSION_CODENAME=\"?([^\"\n]+)", text, re.M)
    if not match:
        sys.exit("build_pic_archives: no VERSION_CODENAME in /etc/os-release")
    return match.group(1)


def debian_source_entries():
    """The machine's Debian binary entries (suites of this release only, so
    that other vendors' repositories, which publish no sources, are left out)
    as deb-src entries, in deb822 form."""
    suite = re.compile(rf"^{re.escape(codename())}(-updates|-security)?$")
    stanzas = []
    etc = pathlib.Path("/etc/apt")
    for path in sorted(etc.glob("sources.list.d/*.sources")):
        for block in re.split(r"\n\s*\n", path.read_text()):
            fields = {}
            for line in block.splitlines():
                if line.startswith("#") or ":" not in line or line[:1].isspace():
                    continue
                key, value = line.split(":", 1)
                fields[key.strip().lower()] = value.strip()
            if fields.get("enabled", "yes").lower() == "no" or "deb" not in fields.get("types", "").split():
                continue
            suites = [s for s in fields.get("suites", "").split() if suite.match(s)]
            if not suites or not fields.get("uris"):
                continue
            stanza = [f"Types: deb-src", f"URIs: {fields['uris']}", f"Suites: {' '.join(suites)}",
                      f"Components: {fields.get('components', 'main')}"]
            if "signed-by" in fields:
                stanza.append(f"Signed-By: {fields['signed-by']}")
            stanzas.append("\n".join(stanza))
    for path in [etc / "sources.list", *sorted(etc.glob("sources.list.d/*.list"))]:
        if not path.exists():
            continue
        for line in path.read_text().splitlines():
            words = line.split("#", 1)[0].split()
            if len(words) < 4 or words[0] != "deb":
                continue
            options = []
            if words[1].startswith("["):
                while not words[1].endswith("]"):
                    options.append(words.pop(1))
                options.append(words.pop(1))
            uri, dist, components = words[1], words[2], words[3:]
            if not suite.match(dist):
                continue
            stanza = ["Types: deb-src", f"URIs: {uri}", f"Suites: {dist}", f"Components: {' '.join(components)}"]
            signed = re.search(r"signed-by=([^\s\]]+)", " ".join(options))
            if signed:
                stanza.append(f"Signed-By: {signed.group(1)}")
            stanzas.append("\n".join(stanza))
    if not stanzas:
        sys.exit(f"build_pic_archives: no Debian {codename()} entry in /etc/apt to take the sources from")
    return "\n\n".join(stanzas) + "\n"


def fetch_sources(sources, work):
    """Downloads and unpacks the source packages (with Debian's patches
    applied) into work/src; returns {source: directory}."""
    apt_dir = work / "apt"
    for sub in ("sources", "lists/partial", "cache/archives/partial"):
        (apt_dir / sub).mkdir(parents=True, exist_ok=True)
    (apt_dir / "sources" / "debian-src.sources").write_text(debian_source_entries())
    apt = ["apt-get", "-q",
           "-o", f"Dir::Etc::SourceList={apt_dir / 'none.list'}",
           "-o", f"Dir::Etc::SourceParts={apt_dir / 'sources'}",
           "-o", f"Dir::State::Lists={apt_dir / 'lists'}",
           "-o", f"Dir::Cache={apt_dir / 'cache'}",
           "-o", "Dir::Cache::pkgcache=", "-o", "Dir::Cache::srcpkgcache="]
    if os.geteuid() == 0:
        # apt's download user (_apt) may not write into this tree.
        apt += ["-o", "APT::Sandbox::User=root"]
    run([*apt, "update"], stdout=subprocess.DEVNULL)
    src = work / "src"
    shutil.rmtree(src, ignore_errors=True)
    src.mkdir()
    run([*apt, "source", *[f"{name}={version}" for name, version in sorted(sources.items())]], cwd=src,
        stdout=subprocess.DEVNULL)
    directories = {}
    for name, version in sources.items():
        upstream = version.split(":", 1)[-1].rsplit("-", 1)[0]
        directory = src / f"{name}-{upstream}"
        if not directory.is_dir():
            sys.exit(f"build_pic_archives: apt-get source did not unpack {directory}")
        directories[name] = directory
    return directories


def debian_flags(*, optimize=None):
    """Debian's C++ flags for the package builds, without debugging
    information or build-path maps, position-independent, hidden."""
    flags = subprocess.run(["dpkg-buildflags", "--get", "CXXFLAGS"], capture_output=True, text=True,
                           check=True).stdout.split()
    cppflags = subprocess.run(["dpkg-buildflags", "--get", "CPPFLAGS"], capture_output=True, text=True,
                              check=True).stdout.split()
    flags = [f for f in cppflags + flags if f != "-g" and not f.startswith(("-ffile-prefix-map", "-fdebug-prefix-map"))]
    if optimize:
        flags = [optimize if f.startswith("-O") else f for f in flags]
    return flags + ["-fPIC", "-fvisibility=hidden", "-fvisibility-inlines-hidden"]


def cmake_tools():
    # Debian's CMake and Ninja, which the packages were built with.
    cmake = shutil.which("cmake", path="/usr/bin") or shutil.which("cmake")
    ninja = shutil.which("ninja", path="/usr/bin") or shutil.which("ninja")
    if not cmake or not ninja:
        sys.exit("build_pic_archives: cmake and ninja are needed (scripts/install-system-deps.sh)")
    return cmake, ninja


def cmake_build(source, build, prefix, flags, jobs, *options):
    cmake, ninja = cmake_tools()
    version = subprocess.run([cmake, "--version"], capture_output=True, text=True, check=True).stdout.split()[2]
    if int(version.split(".")[0]) >= 4:
        # CMake 4 refuses yaml-cpp's cmake_minimum_required(VERSION 3.4).
        options += ("-DCMAKE_POLICY_VERSION_MINIMUM=3.5",)
    shutil.rmtree(build, ignore_errors=True)
    run([cmake, "-S", source, "-B", build, "-G", "Ninja", f"-DCMAKE_MAKE_PROGRAM={ninja}",
         "-DCMAKE_BUILD_TYPE=None", f"-DCMAKE_CXX_FLAGS={' '.join(flags)}",
         "-DCMAKE_POSITION_INDEPENDENT_CODE=ON", "-DCMAKE_CXX_VISIBILITY_PRESET=hidden",
         "-DCMAKE_VISIBILITY_INLINES_HIDDEN=ON",
         f"-DCMAKE_INSTALL_PREFIX={prefix}", "-DCMAKE_INSTALL_LIBDIR=lib", *options],
        stdout=subprocess.DEVNULL)
    run([cmake, "--build", build, "-j", jobs], stdout=subprocess.DEVNULL)
    run([cmake, "--install", build], stdout=subprocess.DEVNULL)


def build_abseil(source, work, prefix, jobs):
    # As debian/rules configures the static build: C++17, which with Debian's
    # options.h keeps absl's own types (absl::string_view, ...) in the ABI.
    cmake_build(source, work / "build-abseil", prefix, debian_flags(), jobs,
                "-DCMAKE_CXX_STANDARD=17", "-DBUILD_SHARED_LIBS=OFF", "-DBUILD_TESTING=OFF")
    options = pathlib.Path(prefix, "include/absl/base/options.h")
    if options.read_bytes() != pathlib.Path("/usr/include/absl/base/options.h").read_bytes():
        sys.exit("build_pic_archives: the built absl/base/options.h differs from the installed one")


def build_re2(source, prefix, jobs):
    # The source package leaves out the generated Unicode tables: they are
    # made from Debian's Unicode data, as debian/rules does (REBUILD_TABLES).
    # The generators need python3-six, which Debian's own interpreter has.
    python = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
    for table in ("casefold", "groups"):
        with open(source / f"re2/unicode_{table}.cc", "w") as out:
            run([python, f"re2/make_unicode_{table}.py"], cwd=source, stdout=out)
    with open(source / "re2/perl_groups.cc", "w") as out:
        run(["perl", "re2/make_perl_groups.pl"], cwd=source, stdout=out)
    flags = debian_flags(optimize="-O3") + ["-pthread", "-Wall", "-std=c++11"]
    run(["make", "-C", source, f"-j{jobs}", f"CXXFLAGS={' '.join(flags)}", "obj/libre2.a"],
        stdout=subprocess.DEVNULL)
    shutil.copy2(source / "obj/libre2.a", pathlib.Path(prefix, "lib/libre2.a"))


def build_yaml_cpp(source, work, prefix, jobs):
    cmake_build(source, work / "build-yaml-cpp", prefix, debian_flags(), jobs,
                "-DYAML_BUILD_SHARED_LIBS=OFF", "-DYAML_CPP_BUILD_TESTS=OFF", "-DYAML_CPP_BUILD_TOOLS=OFF")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("prefix", type=pathlib.Path)
    parser.add_argument("-j", "--jobs", default=str(os.cpu_count() or 2))
    args = parser.parse_args()
    prefix = args.prefix.resolve()
    stamp = prefix / "built-from.txt"
    sources = installed_sources()
    wanted = stamp_text(sources)
    if stamp.exists() and stamp.read_text() == wanted:
        print(f"build_pic_archives: {prefix} is up to date")
        return

    # Nothing half-built is left where CMake looks: the archives appear in
    # PREFIX/lib only once all of them are built. Only they are kept (the
    # headers are the installed packages' own, which are the same).
    shutil.rmtree(prefix, ignore_errors=True)
    work = prefix.with_name(prefix.name + ".work")
    staging = work / "prefix"
    shutil.rmtree(staging, ignore_errors=True)
    (staging / "lib").mkdir(parents=True)
    directories = fetch_sources(sources, work)
    build_abseil(directories["abseil"], work, staging, args.jobs)
    build_re2(directories["re2"], staging, args.jobs)
    build_yaml_cpp(directories["yaml-cpp"], work, staging, args.jobs)
    kept = work / "kept"
    (kept / "lib").mkdir(parents=True)
    for archive in sorted((staging / "lib").glob("*.a")):
        archive.rename(kept / "lib" / archive.name)
    (kept / "built-from.txt").write_text(wanted)
    kept.rename(prefix)
    shutil.rmtree(work)
    print(f"build_pic_archives: built {', '.join(sorted(sources))} into {prefix}")


if __name__ == "__main__":
    main()
