"""Checks the orbo wheel on the system this runs on, with that system's own
Python, glibc and libcurl. scripts/platform_test.py runs it there (in a
minimal Debian system through chroot, or on this machine for a Python that
no such system has) and serves the stand-ins it talks to; standard library
only, Python 3.8 or newer.

    python3 platform_check.py SPEC.json

SPEC.json names, as this system sees them: "work" (an empty directory but
for "home", a client home pointed at the stand-in control plane), "wheels"
(the orbo wheel and cloudpickle's), the expected "version" text, the
README's "snippet", the "space_id" that `orbo spaces list` shows and the
"payload" that an SDK submission uploads. With "tls" (in a system of its
own, as root) it also makes the authority "tls"."ca" a root of the system's
store with update-ca-certificates, as a company would, and runs the listing
and a submission of "tls"."payload" with the client home "tls"."home", whose
control plane and object store speak TLS with certificates of that
authority, then submissions of several files each; the authority leaves the
store at the end. Prints the versions it
ran with, as one JSON line; fails with the output of the step that failed.
"""

import contextlib
import ctypes
import json
import os
import pathlib
import platform
import subprocess
import sys

# A job that includes the files it is given: the SDK hashes them and uploads
# them through libcurl to the addresses the control plane gives, several at
# once.
SUBMIT = """
import asyncio, sys, orbo

async def main():
    client = orbo._Client.default()
    env = orbo._Env.new("3.11")
    env.include(sys.argv[1:])
    job = orbo._Job.new("platform-test", env)
    job.main = orbo._Function.from_code("main", "def main():\\n    pass\\n")
    await client.run(job, {})

asyncio.run(main())
"""


def run(command, **kwargs):
    completed = subprocess.run([str(c) for c in command], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               universal_newlines=True, timeout=300, **kwargs)
    if completed.returncode != 0:
        raise SystemExit(f"{command} ended with {completed.returncode}\n"
                         f"stdout:\n{completed.stdout}\nstderr:\n{completed.stderr}")
    return completed.stdout


@contextlib.contextmanager
def trusted_by_the_system(ca_file):
    """The system's store, with the authority in `ca_file` added as its
    administrator adds one."""
    anchor = pathlib.Path("/usr/local/share/ca-certificates") / "orbo-platform-test.crt"
    anchor.write_text(pathlib.Path(ca_file).read_text())
    try:
        run(["update-ca-certificates"])
        yield
    finally:
        anchor.unlink()
        run(["update-ca-certificates"])


def list_and_submit(python, orbo, env, project, spec):
    listed = run([orbo, "spaces", "list"], env=env)
    if spec["space_id"] not in listed:
        raise SystemExit(f"orbo spaces list did not list {spec['space_id']}:\n{listed}")
    project.mkdir()
    (project / "payload.txt").write_text(spec["payload"])
    run([python, "-c", SUBMIT, "payload.txt"], env=env, cwd=project)


# Submissions whose files' first connections verify their server at once, on
# a store of roots just made: each new process makes its own.
def submit_at_once(python, env, project, submissions=6, files=6):
    names = [f"file-{n}.txt" for n in range(files)]
    for submission in range(submissions):
        # New bytes each time: the object store holds none of them yet.
        for n, name in enumerate(names):
            (project / name).write_text(f"submission {submission}, file {n}, {os.urandom(8).hex()}\n")
        run([python, "-c", SUBMIT, *names], env=env, cwd=project)


def libcurl_version():
    curl = ctypes.CDLL("libcurl.so.4")
    curl.curl_version.restype = ctypes.c_char_p
    return curl.curl_version().decode().split()[0].split("/", 1)[1]


def main():
    spec = json.loads(pathlib.Path(sys.argv[1]).read_text())
    work = pathlib.Path(spec["work"])
    venv = work / "venv"
    run([sys.executable, "-m", "venv", venv])
    python, orbo = venv / "bin" / "python", venv / "bin" / "orbo"
    run([python, "-m", "pip", "install", "--quiet", "--disable-pip-version-check", "--no-index",
         "--find-links", spec["wheels"], "orbo"])

    # Nothing of the caller's environment (proxies, orbo's own variables).
    (work / "tmp").mkdir()
    env = {"PATH": f"{venv / 'bin'}:/usr/bin:/bin", "HOME": str(work / "home"), "TMPDIR": str(work / "tmp"),
           "USER": "platform-test", "NO_COLOR": "1", "LANG": "C.UTF-8"}
    run([python, "-c", "import orbo"], env=env)
    version = run([orbo, "--version"], env=env).strip()
    if version != spec["version"]:
        raise SystemExit(f"orbo --version printed {version!r}")
    run([orbo, "examples", work / "examples"], env=env)
    if not (work / "examples" / "helloworld" / "helloworld.py").is_file():
        raise SystemExit("orbo examples wrote no helloworld/helloworld.py")
    run([python, "-c", spec["snippet"]], env=env, cwd=work)
    list_and_submit(python, orbo, env, work / "project", spec)
    if "tls" in spec:
        tls = spec["tls"]
        with trusted_by_the_system(tls["ca"]):
            tls_env = {**env, "HOME": tls["home"]}
            list_and_submit(python, orbo, tls_env, work / "tls-project", {**spec, "payload": tls["payload"]})
            submit_at_once(python, tls_env, work / "tls-project")

    print(json.dumps({"python": platform.python_version(), "glibc": os.confstr("CS_GNU_LIBC_VERSION").split()[1],
                      "libcurl": libcurl_version()}))


if __name__ == "__main__":
    main()
