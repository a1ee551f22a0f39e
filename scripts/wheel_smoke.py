#!/usr/bin/env python3
"""Installs the repaired wheel into fresh virtual environments of the oldest
and the newest Python on this machine and checks that it works there:

  - the module loads everything it needs from the wheel itself, but for the
    libraries every manylinux system has (checked with ldd);
  - `import orbo`, `orbo --version`, `orbo examples`;
  - the README's SDK snippet that builds a job;
  - `orbo spaces list` against the stand-in control plane.

Run by `make smoke` (part of `make test`) with the development venv's
interpreter, which serves the stand-in:
    .venv/bin/python scripts/wheel_smoke.py [--python PATH ...] WHEEL
Without --python it takes Python 3.8 and 3.13, from PATH or pyenv, and fails
when either is missing.
"""

import argparse
import glob
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import venv

REPO = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO))

from standin import ControlPlane, defaults  # noqa: E402
from standin.client_home import write_client_home  # noqa: E402

WANTED = ["3.8", "3.13"]
# What every manylinux system provides (the policy's own libraries).
SYSTEM_LIBRARIES = re.compile(
    r"^(linux-vdso|ld-linux-x86-64|libc|libm|libdl|librt|libpthread|libstdc\+\+|libgcc_s)\.so")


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
    sys.exit(f"wheel smoke test: Python {version} is not on this machine (looked on PATH and under {root}); "
             f"install it (pyenv install {version}) or name interpreters with --python")


def run(command, **kwargs):
    completed = subprocess.run(command, capture_output=True, text=True, timeout=300, **kwargs)
    if completed.returncode != 0:
        raise AssertionError(f"{command} ended with {completed.returncode}\n"
                             f"stdout:\n{completed.stdout}\nstderr:\n{completed.stderr}")
    return completed.stdout


def readme_snippet():
    text = (REPO / "README.md").read_text()
    after = text.split("Build a job from an environment and a main function:", 1)[1]
    return after.split("```python\n", 1)[1].split("```", 1)[0]


def check(python, wheel, plane_url, work):
    version = run([python, "-c", "import sys; print('%d.%d' % sys.version_info[:2])"]).strip()
    env_dir = work / f"venv-{version}"
    run([python, "-m", "venv", str(env_dir)])
    bin_dir = env_dir / "bin"
    run([str(bin_dir / "python"), "-m", "pip", "install", "--quiet", "--disable-pip-version-check", str(wheel)])
    py = str(bin_dir / "python")
    home = work / f"home-{version}"
    home.mkdir()
    env = {k: v for k, v in os.environ.items() if not k.startswith(("ORBO_", "SSL_CERT"))}
    env.update(HOME=str(home), NO_COLOR="1", TMPDIR=str(work))

    module = run([py, "-c", "import orbo; print(orbo.__file__)"], env=env).strip()
    foreign = [line.strip() for line in run(["ldd", module]).splitlines()
               if "=>" in line and "orbo.libs" not in line and not SYSTEM_LIBRARIES.match(line.strip())]
    assert not foreign, f"the module needs libraries the wheel does not carry: {foreign}"

    assert run([str(bin_dir / "orbo"), "--version"], env=env).strip() == "orbo-cli 0.1.0"
    examples = work / f"examples-{version}"
    run([str(bin_dir / "orbo"), "examples", str(examples)], env=env)
    assert (examples / "helloworld" / "helloworld.py").is_file()

    snippet = readme_snippet() + "\nassert job.main is not None and env.dump()['python_version'] == '3.11'\n"
    run([py, "-c", snippet], env=env, cwd=work)

    write_client_home(home, plane_url)
    listed = run([str(bin_dir / "orbo"), "spaces", "list"], env=env)
    assert defaults.SPACE_ID in listed, listed
    print(f"wheel smoke test: Python {version} ({python}) passed")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--python", action="append", help="an interpreter to check (repeatable)")
    parser.add_argument("wheel", type=pathlib.Path)
    args = parser.parse_args()
    pythons = args.python or [find_python(version) for version in WANTED]
    plane = ControlPlane()
    plane.start(port=0)
    try:
        with tempfile.TemporaryDirectory(prefix="orbo-wheel-smoke-") as scratch:
            for python in pythons:
                check(python, args.wheel.resolve(), plane.url, pathlib.Path(scratch))
    finally:
        plane.stop(grace=0)
    return 0


if __name__ == "__main__":
    sys.exit(main())
