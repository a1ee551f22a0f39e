"""The module's surface as Python sees it after import."""

import subprocess
import sys

import orbo


def test_docstring():
    assert orbo.__doc__ == "See orbo.pyi for stubs."


def test_module_is_the_installed_extension():
    assert orbo.__file__.endswith("orbo.abi3.so")


def test_import_starts_no_thread_and_writes_nothing(tmp_path):
    code = (
        "import threading, os; before = threading.active_count(); import orbo;"
        "assert threading.active_count() == before; print(len(os.listdir('.')))"
    )
    out = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env={"HOME": str(tmp_path), "PATH": "/usr/bin"},
                         capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "0"
