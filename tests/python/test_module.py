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


def test_commands_leave_the_upload_library_unloaded(orbo_home, control_plane):
    # libcurl and the libraries it pulls in serve only SDK uploads; the
    # command line's start-up must not pay for them.
    code = (
        "import sys, orbo\n"
        "sys.argv = ['orbo', 'spaces', 'list']\n"
        "try:\n"
        "    orbo.main()\n"
        "except SystemExit:\n"
        "    pass\n"
        "maps = open('/proc/self/maps').read()\n"
        "print('libcurl' in maps, file=sys.stderr)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.stderr.splitlines()[-1] == "False", out.stderr
    assert "default" in out.stdout
