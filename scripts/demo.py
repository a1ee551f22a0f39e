#!/usr/bin/env python3
"""`make demo`: runs `orbo run` on the example project against the local
stand-in control plane.

Everything happens in a temporary directory that is removed at the end: a
private HOME (configuration and token cache pointing at the stand-in; the
real ~/.orbo is never read or written), a private TMPDIR, and the example
project written by `orbo examples`. The stand-in serves on a loopback port
inside this process, so the script can check afterwards that the package
archive it received unpacks to the project's own files.
"""

import io
import os
import pathlib
import shlex
import subprocess
import sys
import tempfile
import zipfile

REPO_ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO_ROOT))

from standin import ControlPlane  # noqa: E402
from standin.client_home import write_client_home  # noqa: E402

EXECUTION_LOCATIONS = {2: "LocalDocker", 3: "RemoteRay"}


def heading(text):
    print(f"\n=== {text}", flush=True)


def orbo_command():
    # The console script installed next to this interpreter (the venv's bin).
    script = pathlib.Path(sys.executable).parent / "orbo"
    if not script.exists():
        sys.exit(f"demo: {script} is missing; run `make install` first")
    return str(script)


def run_orbo(args, cwd, env):
    print(f"$ orbo {shlex.join(args)}", flush=True)
    result = subprocess.run([orbo_command(), *args], cwd=cwd, env=env)
    if result.returncode != 0:
        sys.exit(f"demo: `orbo {shlex.join(args)}` failed with status {result.returncode}")


def project_files(root):
    """The files the package should hold: every regular file below `root`
    outside hidden directories, as '/'-separated relative names."""
    files = {}
    for directory, subdirs, names in os.walk(root):
        subdirs[:] = [d for d in subdirs if not d.startswith(".")]
        for name in names:
            if name.startswith("."):
                continue
            path = pathlib.Path(directory) / name
            files[path.relative_to(root).as_posix()] = path.read_bytes()
    return files


def check_archive(plane, project):
    uploads = plane.requests("UploadPackageData")
    if len(uploads) != 1 or not uploads[0].messages:
        sys.exit(f"demo: expected one package upload, the stand-in saw {len(uploads)}")
    upload = uploads[0]
    package_id = upload.messages[0].package_id
    sizes = [len(m.data) for m in upload.messages]
    data = plane.state.package_data[package_id]
    print(f"package {package_id}: {len(data)} bytes in {len(sizes)} message(s), largest {max(sizes)} bytes")

    with zipfile.ZipFile(io.BytesIO(data)) as archive:
        damaged = archive.testzip()
        if damaged is not None:
            sys.exit(f"demo: archive entry {damaged} is damaged")
        packed = {name: archive.read(name) for name in archive.namelist()}
    expected = project_files(project)
    for name in sorted(packed):
        print(f"  {name} ({len(packed[name])} bytes)")
    if packed != expected:
        missing = sorted(set(expected) - set(packed))
        extra = sorted(set(packed) - set(expected))
        differing = sorted(n for n in set(packed) & set(expected) if packed[n] != expected[n])
        sys.exit(f"demo: archive differs from the project: missing {missing}, extra {extra}, differing {differing}")
    print("the archive unzips to exactly the project's files")


def show_job(plane):
    jobs = plane.requests("CreateJob")
    if len(jobs) != 1:
        sys.exit(f"demo: expected one job, the stand-in saw {len(jobs)}")
    job = jobs[0].message
    location = EXECUTION_LOCATIONS.get(job.execution_location, job.execution_location)
    print(f"job for package {job.package_id}: deployment {job.deployment_id}, space {job.space_id}, "
          f"user {job.user_id!r}, location {location}, arguments {list(job.input_params)}")


def main():
    with tempfile.TemporaryDirectory(prefix="orbo-demo-") as scratch:
        scratch = pathlib.Path(scratch)
        home, temp, work = scratch / "home", scratch / "tmp", scratch / "work"
        for directory in (home, temp, work):
            directory.mkdir()

        plane = ControlPlane()
        plane.start()
        try:
            heading(f"stand-in control plane on {plane.url}")
            write_client_home(home, plane.url)
            print(f"temporary HOME {home} (configuration and token cache point at the stand-in)")

            env = dict(os.environ, HOME=str(home), TMPDIR=str(temp))
            env.setdefault("USER", "demo")

            heading("write the example project")
            run_orbo(["examples", "example"], cwd=work, env=env)

            project = work / "example"
            heading("run the example remotely")
            run_orbo(["run", "helloworld/helloworld.py", "--prefix", "Howdy"], cwd=project, env=env)

            heading("what the stand-in received")
            show_job(plane)
            check_archive(plane, project)
        finally:
            plane.stop()
        heading("stand-in stopped; demo finished")


if __name__ == "__main__":
    main()
