#!/usr/bin/env python3
"""The environment `make check` runs the Python tests in, without the wheel:
a virtual environment whose own site-packages hold the module of the g++
build (BUILD/orbo.abi3.so, linked, so that a rebuild is seen at once), its
type stubs and the `orbo` command, as the wheel installs them, and which
takes every other package (pytest, grpcio, mypy, ...) from the development
venv that runs this script.

    .venv/bin/python scripts/check_venv.py BUILD VENV
"""

import pathlib
import subprocess
import sys
import sysconfig
import venv

REPO = pathlib.Path(__file__).resolve().parent.parent


def link(path, target):
    if path.is_symlink() or path.exists():
        path.unlink()
    path.symlink_to(target)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    build, target = (pathlib.Path(arg).resolve() for arg in sys.argv[1:])
    module = build / "orbo.abi3.so"
    if not module.exists():
        sys.exit(f"check_venv: {module} is missing (`make cpp` builds it)")
    python = target / "bin" / "python"
    if not python.exists():
        venv.EnvBuilder(with_pip=False, symlinks=True).create(target)
    site = pathlib.Path(subprocess.run([python, "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])"],
                                       capture_output=True, text=True, check=True).stdout.strip())
    # Searched after this environment's own site-packages: the module here
    # wins over a wheel installed in the development venv.
    (site / "development-venv.pth").write_text(sysconfig.get_paths()["purelib"] + "\n")
    link(site / "orbo.abi3.so", module)
    (site / "orbo-stubs").mkdir(exist_ok=True)
    link(site / "orbo-stubs" / "__init__.pyi", REPO / "orbo.pyi")
    # What the package's entry point `orbo = "orbo:main"` installs.
    command = target / "bin" / "orbo"
    command.write_text(f"#!{python}\nimport sys\nfrom orbo import main\n\nsys.exit(main())\n")
    command.chmod(0o755)


if __name__ == "__main__":
    main()
