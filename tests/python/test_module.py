"""The module's surface as Python sees it after import."""

import ast
import inspect
import pathlib
import subprocess
import sys

import pytest

import orbo

STUBS = pathlib.Path(__file__).resolve().parents[2] / "orbo.pyi"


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


# ---------------------------------------------------------------- the stubs
# Each class and function of the module, and each member of a class, as
# {"_Class.member": (kind, parameter names)}: read once from the module itself
# and once from orbo.pyi, so that the stubs cannot drift from what the module
# exposes. `self` is left out; a property's parameters are not compared.
def stub_member(definitions):
    decorators = {ast.unparse(d) for node in definitions for d in node.decorator_list}
    if "property" in decorators:
        return ("property", None)
    kind = "static" if "staticmethod" in decorators else "method"
    names = []
    for node in definitions:  # overloads: their parameters in the order first met
        arguments = node.args
        found = [a.arg for a in arguments.posonlyargs + arguments.args]
        found = found[1:] if kind == "method" else found
        found += ["*" + arguments.vararg.arg] if arguments.vararg else []
        found += [a.arg for a in arguments.kwonlyargs]
        found += ["**" + arguments.kwarg.arg] if arguments.kwarg else []
        names += [name for name in found if name not in names]
    return (kind, names)


def stub_surface(path):
    def members(body, prefix):
        definitions = {}
        for node in body:
            if isinstance(node, ast.FunctionDef):
                definitions.setdefault(prefix + node.name, []).append(node)
        return {name: stub_member(nodes) for name, nodes in definitions.items()}

    tree = ast.parse(path.read_text())
    surface = {name: ("function", params) for name, (_, params) in members(tree.body, "").items()}
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            surface[node.name] = ("class", None)
            surface.update(members(node.body, node.name + "."))
    return surface


def runtime_parameters(function, drop_self):
    try:
        parameters = list(inspect.signature(function).parameters.values())
    except (TypeError, ValueError):
        return "no signature: give it a text signature"
    parameters = parameters[1:] if drop_self else parameters
    prefixes = {inspect.Parameter.VAR_POSITIONAL: "*", inspect.Parameter.VAR_KEYWORD: "**"}
    return [prefixes.get(p.kind, "") + p.name for p in parameters]


# What every class of the module has and no stub states: its documentation,
# module and the constructor that refuses construction (the classes are made
# by their static methods).
CLASS_HOUSEKEEPING = {"__doc__", "__module__", "__new__"}


def runtime_surface(module):
    surface = {}
    for name, value in vars(module).items():
        if name.startswith("__"):
            continue
        if not isinstance(value, type):
            surface[name] = ("function", runtime_parameters(value, drop_self=False))
            continue
        surface[name] = ("class", None)
        for member, attribute in vars(value).items():
            if member in CLASS_HOUSEKEEPING:
                continue
            if isinstance(attribute, staticmethod):
                entry = ("static", runtime_parameters(attribute.__func__, drop_self=False))
            elif inspect.isdatadescriptor(attribute):
                entry = ("property", None)
            else:
                entry = ("method", runtime_parameters(attribute, drop_self=True))
            surface[name + "." + member] = entry
    return surface


def test_stubs_state_every_class_and_function_with_its_parameters():
    assert stub_surface(STUBS) == runtime_surface(orbo)


# The comparison itself: stubs that lose a method or a parameter, or turn a
# static method into a method, no longer match.
@pytest.mark.parametrize("stated, drifted", [
    ("    def pip_install(self, requirements: Sequence[str]) -> None:\n", ""),
    ("def include(self, paths: Sequence[str])", "def include(self)"),
    ("    @staticmethod\n    def from_code(", "    def from_code("),
], ids=["method-gone", "parameter-gone", "static-lost"])
def test_stub_comparison_sees_drift(tmp_path, stated, drifted):
    text = STUBS.read_text()
    assert stated in text
    (tmp_path / "orbo.pyi").write_text(text.replace(stated, drifted))
    assert stub_surface(tmp_path / "orbo.pyi") != runtime_surface(orbo)
