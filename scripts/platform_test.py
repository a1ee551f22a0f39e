#!/usr/bin/env python3
"""The platform test: the wheel on minimal Debian 11, 12 and 13 systems,
each with its own Python (3.9, 3.11, 3.13), glibc (2.31 to 2.41) and libcurl
(7.74 to 8.x). On each, scripts/platform_check.py installs it with pip into
a fresh virtual environment, with no package index (cloudpickle from a local
folder), and runs `orbo --version`, `orbo examples`, the README's
job-building snippet, `orbo spaces list` against the stand-in control plane,
and an SDK submission whose file that system's libcurl uploads to the
stand-in object store. On each Debian system the listing and a submission
run again over TLS, against stand-ins whose certificates a test authority
signed, which update-ca-certificates has made a root of that system's store
(one run at a time per system: the check changes the system's store, and
restores it).

The systems are made with `debootstrap --variant=minbase` from the
machine's own Debian mirror, holding only python3, python3-venv, libcurl4
(libcurl4t64 on 13) and ca-certificates, and kept in the cache
(scripts/local_debian.py) for later runs. The checks run in them through
chroot, which needs root (sudo otherwise); the stand-ins run in this
process, on loopback, which the systems share. Python 3.8, which none of them
has, is checked on this machine itself when pyenv (or PATH) provides it.
The output says which systems and Pythons ran.

Run by `make platform` (part of `make test`) with the development venv's
interpreter:
    .venv/bin/python scripts/platform_test.py WHEEL
"""

import argparse
import concurrent.futures
import glob
import hashlib
import importlib.metadata
import json
import os
import pathlib
import re
import secrets
import shutil
import subprocess
import sys
import tempfile
import zipfile

REPO = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO))
sys.path.insert(0, str(REPO / "scripts"))

import local_debian  # noqa: E402
from standin import ControlPlane, ObjectStore, defaults  # noqa: E402
from standin.client_home import write_client_home  # noqa: E402
from standin.pki import Pki  # noqa: E402

CHECK = REPO / "scripts" / "platform_check.py"
# (name, Debian codename, packages besides python3, python3-venv and ca-certificates)
SYSTEMS = [("Debian 11", "bullseye", ["libcurl4"]),
           ("Debian 12", "bookworm", ["libcurl4"]),
           ("Debian 13", "trixie", ["libcurl4t64"])]
# Checked on this machine when found: older than every system's own.
HOST_PYTHONS = ["3.8"]
# What the module may need at run time: glibc's libraries, nothing more (no
# libstdc++, libgcc_s, OpenSSL or libcurl).
GLIBC_LIBRARIES = {"libc.so.6", "libm.so.6", "libpthread.so.0", "libdl.so.2", "librt.so.1", "ld-linux-x86-64.so.2"}


def as_root(command):
    return [str(c) for c in command] if os.geteuid() == 0 else ["sudo", "--", *map(str, command)]


def run(command, **kwargs):
    completed = subprocess.run(command, capture_output=True, text=True, **kwargs)
    if completed.returncode != 0:
        raise RuntimeError(f"{' '.join(map(str, command))} ended with {completed.returncode}\n"
                           f"stdout:\n{completed.stdout}\nstderr:\n{completed.stderr}")
    return completed.stdout


# ---------------------------------------------------------------- what is checked

def module_needs(wheel):
    """The shared libraries the wheel's module names (DT_NEEDED)."""
    with zipfile.ZipFile(wheel) as archive, tempfile.TemporaryDirectory() as scratch:
        name = next(n for n in archive.namelist() if n.endswith(".abi3.so"))
        module = archive.extract(name, scratch)
        dynamic = run(["readelf", "--dynamic", "--wide", module])
    return {line.split("[", 1)[1].split("]", 1)[0] for line in dynamic.splitlines() if "(NEEDED)" in line}


def readme_snippet():
    text = (REPO / "README.md").read_text()
    after = text.split("Build a job from an environment and a main function:", 1)[1]
    return after.split("```python\n", 1)[1].split("```", 1)[0]


def wheelhouse(cache, wheel):
    """A folder with the wheel and the development venv's cloudpickle (its
    wheel kept in the cache), for pip without a package index."""
    version = importlib.metadata.version("cloudpickle")
    kept = cache / "wheels"
    if not list(kept.glob(f"cloudpickle-{version}-*.whl")):
        run([sys.executable, "-m", "pip", "download", "--quiet", "--no-deps", "--only-binary=:all:",
             "-d", kept, f"cloudpickle=={version}"])
    return [wheel, *kept.glob(f"cloudpickle-{version}-*.whl")]


# ---------------------------------------------------------------- where it runs

def debian_system(cache, codename, packages, mirror, name=None):
    """The cached minimal system of `codename` called `name` (the codename
    by default), made now if there is none of this recipe."""
    name = name or codename
    packages = ["python3", "python3-venv", "ca-certificates", *packages]
    keyring = [f"--keyring={mirror.signed_by}"] if mirror.signed_by else []
    command = ["debootstrap", "--variant=minbase", f"--include={','.join(packages)}", *keyring, codename]
    recipe = " ".join([*command, mirror.uri])
    systems = cache / "systems"
    root = systems / f"{name}-{hashlib.sha256(recipe.encode()).hexdigest()[:12]}"
    if root.is_dir():
        return root
    for old in systems.glob(f"{name}-*"):
        if re.fullmatch(rf"{re.escape(name)}-[0-9a-f]{{12}}(\.work)?", old.name):
            subprocess.run(as_root(["rm", "-rf", "--one-file-system", old]), check=True)
    work = root.with_name(root.name + ".work")
    run(as_root([*command, work, mirror.uri]))
    # Only a complete system ever has the system's name.
    run(as_root(["mv", work, root]))
    return root


class Place:
    """Where one check runs: a Debian system's root through chroot, or this
    machine with one of its Pythons."""

    def __init__(self, label, root=None, python=None):
        self.label, self.root, self.python = label, root, python

    def scratch(self):
        """A fresh directory the check may use, as seen from here."""
        base = self.root / "tmp" if self.root else pathlib.Path(tempfile.gettempdir())
        return pathlib.Path(tempfile.mkdtemp(prefix="orbo-platform-", dir=base))

    def inside(self, path):
        """`path` as the check sees it."""
        return "/" + str(path.relative_to(self.root)) if self.root else str(path)

    def command(self, spec):
        if self.root:
            # chroot keeps the caller's environment: the system's own is wanted.
            return as_root(["env", "-i", "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8",
                            "chroot", self.root, "/usr/bin/python3", self.inside(spec.parent / CHECK.name),
                            self.inside(spec)])
        return [self.python, spec.parent / CHECK.name, spec]

    def remove(self, scratch):
        # The check made its files as root in a system.
        subprocess.run(as_root(["rm", "-rf", "--one-file-system", scratch]) if self.root else
                       ["rm", "-rf", scratch], check=False)


def check(place, wheels, services):
    """Runs platform_check.py at `place`; returns its versions."""
    if place.root is None:
        return check_at(place, wheels, services)
    # The check changes the system's trust store: one run at a time.
    with local_debian.locked(place.root.with_name(place.root.name + ".trust-lock")):
        return check_at(place, wheels, services)


def check_at(place, wheels, services):
    (plane, store), (tls_plane, tls_store, pki) = services
    scratch = place.scratch()
    try:
        scratch.chmod(0o755)
        work = scratch / "work"
        write_client_home(work / "home", plane.url)
        (scratch / "wheels").mkdir()
        for wheel in wheels:
            shutil.copy2(wheel, scratch / "wheels")
        shutil.copy2(CHECK, scratch)
        payload = f"uploaded from {place.label} ({secrets.token_hex(8)})\n"
        spec = {
            "work": place.inside(work), "wheels": place.inside(scratch / "wheels"), "version": "orbo-cli 0.1.0",
            "snippet": readme_snippet() + "\nassert job.main is not None and env.dump()['python_version'] == '3.11'\n",
            "space_id": defaults.SPACE_ID, "payload": payload}
        uploads = [(store, payload)]
        if place.root is not None:
            write_client_home(scratch / "tls-home", tls_plane.url)
            shutil.copy2(pki.ca_file, scratch / "ca.crt")
            tls_payload = f"uploaded over TLS from {place.label} ({secrets.token_hex(8)})\n"
            spec["tls"] = {"ca": place.inside(scratch / "ca.crt"), "home": place.inside(scratch / "tls-home"),
                           "payload": tls_payload}
            uploads.append((tls_store, tls_payload))
        (scratch / "spec.json").write_text(json.dumps(spec))
        versions = json.loads(run(place.command(scratch / "spec.json"), timeout=900).splitlines()[-1])
        for served, sent in uploads:
            if served.objects().get(hashlib.sha256(sent.encode()).hexdigest()) != sent.encode():
                raise RuntimeError(f"the stand-in object store did not receive the submission's file\n"
                                   f"{served.log_text()}")
        return versions
    finally:
        place.remove(scratch)


def find_python(version):
    found = shutil.which(f"python{version}")
    candidates = [found] if found else []
    root = os.environ.get("PYENV_ROOT", os.path.expanduser("~/.pyenv"))
    candidates += sorted(glob.glob(os.path.join(root, "versions", f"{version}.*", "bin", f"python{version}")))
    for candidate in candidates:
        probe = subprocess.run([candidate, "-c", "import sys; print('%d.%d' % sys.version_info[:2])"],
                               capture_output=True, text=True)
        if probe.returncode == 0 and probe.stdout.strip() == version:
            return candidate
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("wheel", type=pathlib.Path)
    args = parser.parse_args()
    wheel = args.wheel.resolve()

    needed = module_needs(wheel)
    if not needed <= GLIBC_LIBRARIES:
        sys.exit(f"platform test: the module needs more than glibc: {sorted(needed - GLIBC_LIBRARIES)}")

    cache = local_debian.cache_dir()
    mirror = local_debian.mirrors()[0]
    with local_debian.locked(cache / "systems" / ".lock"), concurrent.futures.ThreadPoolExecutor(len(SYSTEMS)) as pool:
        made = [pool.submit(debian_system, cache, codename, packages, mirror) for _, codename, packages in SYSTEMS]
        places = [Place(f"{name} ({codename})", root=future.result())
                  for (name, codename, _), future in zip(SYSTEMS, made)]
    skipped = []
    for version in HOST_PYTHONS:
        python = find_python(version)
        if python:
            places.append(Place(f"this machine, {python}", python=python))
        else:
            skipped.append(f"Python {version} (not on PATH or under pyenv)")

    wheels = wheelhouse(cache, wheel)
    pki_dir = tempfile.TemporaryDirectory(prefix="orbo-platform-pki-")
    pki = Pki(pki_dir.name, addresses=["127.0.0.1"])
    plane, store, tls_plane, tls_store = ControlPlane(), ObjectStore(), ControlPlane(), ObjectStore()
    plane.start(port=0)
    store.start(port=0)
    tls_plane.start(port=0, tls=pki.server_credentials())
    tls_store.start(port=0, tls=pki.server_credentials())
    plane.upload_url_for = store.presign
    tls_plane.upload_url_for = tls_store.presign
    services = ((plane, store), (tls_plane, tls_store, pki))
    failed = []
    try:
        with concurrent.futures.ThreadPoolExecutor(len(places)) as pool:
            results = [pool.submit(check, place, wheels, services) for place in places]
            for place, result in zip(places, results):
                try:
                    v = result.result()
                    print(f"platform test: {place.label}: Python {v['python']}, glibc {v['glibc']}, "
                          f"libcurl {v['libcurl']}: passed", flush=True)
                except Exception as error:  # every place is reported, then the run fails
                    failed.append(place.label)
                    print(f"platform test: {place.label}: FAILED\n{error}", flush=True)
    finally:
        for each in (plane, tls_plane):
            each.stop(grace=0)
        for each in (store, tls_store):
            each.stop()
        pki_dir.cleanup()
    for what in skipped:
        print(f"platform test: {what}: not checked")
    if failed:
        sys.exit(f"platform test: failed on {', '.join(failed)}")
    print("platform test: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
