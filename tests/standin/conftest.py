"""The stand-ins' own tests: the services as any client sees them, without
orbo. Their fixtures (control_plane, object_store) and the time limit of
every test come from tests/pytest_support.py."""

import pathlib
import sys

REPO_ROOT = pathlib.Path(__file__).resolve().parents[2]
for _path in (REPO_ROOT, REPO_ROOT / "tests"):
    if str(_path) not in sys.path:
        sys.path.insert(0, str(_path))
pytest_plugins = ["pytest_support"]
