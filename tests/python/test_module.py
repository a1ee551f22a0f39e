"""The module's surface as Python sees it after import."""

import subprocess
import sys

import pytest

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
                         capture_output=True, text=True, check=True, timeout=60)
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


TYPED_USE = '''
import asyncio
import pytest

import orbo

async def submit() -> None:
    env = orbo._Env.new("3.11")
    env.include(["src"])
    env.pip_install(["numpy"])
    env.environ = {"MODE": "fast"}
    value: str = env.environ.get("MODE", "slow")
    job = orbo._Job.new("training", env)
    job.main = orbo._Function.from_code("main", "def main(): pass")
    print(repr(job), value, env.dump())
    await orbo._Client.default().run(job, {"lr": "0.1"})

orbo.main()
asyncio.run(submit())
'''


# The stubs ship as a stub package beside the module, where type checkers look.
@pytest.mark.parametrize("snippet, errors", [
    (TYPED_USE, []),
    ("import orbo\norbo._Job.new('x', orbo._Env.new('3.11')).main = 5\n", ['Incompatible types in assignment']),
    ("import orbo\norbo.main('run')\n", ['Too many arguments for "main"']),
], ids=["typed-use", "wrong-main", "main-takes-nothing"])
def test_type_checkers_find_the_stubs(tmp_path, snippet, errors):
    (tmp_path / "snippet.py").write_text(snippet)
    checked = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental", "snippet.py"],
                             cwd=tmp_path, capture_output=True, text=True, timeout=120)
    found = [e for e in errors if e in checked.stdout]
    assert (checked.returncode != 0, found) == (bool(errors), errors), checked.stdout + checked.stderr
