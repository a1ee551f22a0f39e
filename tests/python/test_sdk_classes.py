"""The SDK's local classes (_Env, _Environ, _Function, _Job): their surface as
Python sees it, and their behaviour without any network."""

import gc
import subprocess
import sys
import threading

import cloudpickle
import pytest

import orbo

CLASSES = [orbo._Env, orbo._Environ, orbo._Function, orbo._Job]


# --- surface -------------------------------------------------------------------


def test_all_lists_the_classes_in_registration_order():
    assert [name for name in orbo.__all__ if name.startswith("_")] == ["_Client", "_Env", "_Environ", "_Function", "_Job"]
    for name in orbo.__all__:
        assert hasattr(orbo, name)


def test_class_docstrings():
    assert orbo._Env.__doc__ is None
    assert orbo._Function.__doc__ is None
    assert orbo._Job.__doc__ is None
    assert orbo._Environ.__doc__ == "Implements the mutable mapping protocol over a reference to the env."


@pytest.mark.parametrize(
    "method, signature",
    [
        (orbo._Env.new, "(python_version)"),
        (orbo._Env.include, "($self, paths)"),
        (orbo._Env.pip_install, "($self, requirements)"),
        (orbo._Env.dump, "($self)"),
        (orbo._Environ.get, "($self, key, default=None)"),
        (orbo._Environ.update, "($self, _other)"),
        (orbo._Function.from_code, "(py_name, py_code)"),
        (orbo._Function.from_callable, "(py_name, py_obj)"),
        (orbo._Job.new, "(name, env)"),
    ],
)
def test_method_text_signatures(method, signature):
    assert method.__text_signature__ == signature


def test_property_docstrings():
    assert orbo._Env.environ.__doc__ == ""
    assert orbo._Job.main.__doc__ == "The job's main callable with its env and signature."


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_class_settings(cls):
    assert cls.__module__ == "builtins"
    assert cls.__bases__ == (object,)
    assert cls.__text_signature__ is None
    # Neither a mapping nor a sequence for pattern matching (Py_TPFLAGS_SEQUENCE, _MAPPING).
    assert cls.__flags__ & (1 << 5 | 1 << 6) == 0
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


def instances():
    env = orbo._Env.new("3.11")
    return [env, env.environ, orbo._Function.from_code("main", ""), orbo._Job.new("job", env)]


@pytest.mark.parametrize("index", range(4), ids=[c.__name__ for c in CLASSES])
def test_instances_have_no_dict_and_no_weakref(index):
    import weakref

    obj = instances()[index]
    assert not hasattr(obj, "__dict__")
    with pytest.raises(AttributeError):
        obj.anything = 1
    with pytest.raises(TypeError):
        weakref.ref(obj)


def test_keyword_arguments_are_accepted_everywhere():
    env = orbo._Env.new(python_version="3.8")
    env.include(paths=["a"])
    env.pip_install(requirements=["b"])
    view = env.environ
    view.update(_other={"k": "v"})
    assert view.get(key="k", default=None) == "v"
    function = orbo._Function.from_code(py_name="main", py_code="")
    orbo._Function.from_callable(py_name="f", py_obj=len)
    job = orbo._Job.new(name="j", env=env)
    job.main = function
    assert env.dump() == {"python_version": "3.8", "includes": ["a"], "requirements": ["b"]}


# --- _Env --------------------------------------------------------------------------


def test_new_env_dumps_version_and_empty_lists_in_order():
    dump = orbo._Env.new("3.11").dump()
    assert list(dump.items()) == [("python_version", "3.11"), ("includes", []), ("requirements", [])]
    assert orbo._Env.new("").dump()["python_version"] == ""


def test_include_keeps_paths_as_written_in_order():
    env = orbo._Env.new("3.11")
    env.include(["data/a.csv", "data/a.csv", "src/../lib/x.py"])
    env.include(("more",))
    env.include([])
    assert env.dump()["includes"] == ["data/a.csv", "data/a.csv", "src/../lib/x.py", "more"]


@pytest.mark.parametrize("method, argument", [("include", "paths"), ("pip_install", "requirements")])
@pytest.mark.parametrize(
    "bad",
    ["single-str", {"a", "b"}, 3, ["ok", 4], ["ok", b"bytes"]],
    ids=["str", "set", "int", "int-element", "bytes-element"],
)
def test_list_arguments_refuse_other_types_and_change_nothing(method, argument, bad):
    env = orbo._Env.new("3.11")
    getattr(env, method)(["first"])
    before = env.dump()
    with pytest.raises(TypeError, match=f"'{argument}'"):
        getattr(env, method)(bad)
    assert env.dump() == before


@pytest.mark.parametrize("method, argument", [("include", "paths"), ("pip_install", "requirements")])
@pytest.mark.parametrize("bad, named", [(b"a.txt", "bytes"), (bytearray(b"a.txt"), "bytearray"),
                                        (memoryview(b"a.txt"), "memoryview")])
def test_a_text_or_bytes_given_for_a_list_is_named_as_given(method, argument, bad, named):
    # Each is a sequence too, of numbers: named by what the caller passed,
    # not by its first element.
    env = orbo._Env.new("3.11")
    with pytest.raises(TypeError) as error:
        getattr(env, method)(bad)
    assert str(error.value) == f"argument '{argument}': expected a sequence of str, got '{named}'"
    assert env.dump()["includes"] == [] and env.dump()["requirements"] == []


def test_pip_install_keeps_duplicates():
    env = orbo._Env.new("3.11")
    env.pip_install(["numpy==1.26"])
    env.pip_install(["numpy==1.26", "pandas"])
    assert env.dump()["requirements"] == ["numpy==1.26", "numpy==1.26", "pandas"]


def test_text_arguments_must_be_str():
    class Text(str):
        pass

    assert orbo._Env.new(Text("3.12")).dump()["python_version"] == "3.12"
    with pytest.raises(TypeError, match="'python_version'"):
        orbo._Env.new(3.11)
    with pytest.raises(TypeError, match="'python_version'"):
        orbo._Env.new(b"3.11")
    with pytest.raises(UnicodeEncodeError):
        orbo._Env.new("\ud800")


def test_dump_never_holds_the_variables():
    env = orbo._Env.new("3.11")
    env.environ["SECRET"] = "value"
    assert "value" not in repr(env.dump())
    assert set(env.dump()) == {"python_version", "includes", "requirements"}


# --- _Environ ------------------------------------------------------------------------


def test_views_are_distinct_objects_over_one_map():
    env = orbo._Env.new("3.11")
    first, second = env.environ, env.environ
    assert first is not second
    first["KEY"] = "value"
    assert second["KEY"] == "value"
    assert env.environ.get("KEY") == "value"
    second["KEY"] = "other"
    assert first["KEY"] == "other"


def test_assigning_the_property_replaces_the_whole_map():
    env = orbo._Env.new("3.11")
    view = env.environ
    view["OLD"] = "1"
    env.environ = {"NEW": "2"}
    assert dict(view) == {"NEW": "2"}
    with pytest.raises(KeyError) as error:
        env.environ["OLD"]
    assert error.value.args == ("OLD",)


def test_assigning_a_dict_subclass_is_accepted():
    class Environment(dict):
        pass

    env = orbo._Env.new("3.11")
    env.environ = Environment(A="1")
    assert dict(env.environ) == {"A": "1"}


@pytest.mark.parametrize(
    "bad",
    [{"A": "1", "B": 2}, {"A": "1", 2: "B"}, [("A", "1")], "A=1", None],
    ids=["int-value", "int-key", "list-of-pairs", "str", "none"],
)
def test_assigning_a_bad_value_leaves_the_map_alone(bad):
    env = orbo._Env.new("3.11")
    env.environ = {"KEEP": "me"}
    with pytest.raises(TypeError, match="'environ'"):
        env.environ = bad
    assert dict(env.environ) == {"KEEP": "me"}


def test_assigning_a_lone_surrogate_leaves_the_map_alone():
    env = orbo._Env.new("3.11")
    env.environ = {"KEEP": "me"}
    with pytest.raises(UnicodeEncodeError):
        env.environ = {"A": "\udc80"}
    with pytest.raises(UnicodeEncodeError):
        env.environ["A"] = "\udc80"
    assert dict(env.environ) == {"KEEP": "me"}


def test_properties_refuse_deletion():
    env = orbo._Env.new("3.11")
    job = orbo._Job.new("job", env)
    for obj, name in [(env, "environ"), (job, "main")]:
        with pytest.raises(AttributeError) as error:
            delattr(obj, name)
        assert str(error.value) == "can't delete attribute"


def test_item_access():
    view = orbo._Env.new("3.11").environ
    view["A"] = "1"
    view["A"] = "2"
    view["B"] = ""
    assert (view["A"], view["B"], len(view)) == ("2", "", 2)
    del view["A"]
    del view["MISSING"]
    assert len(view) == 1
    with pytest.raises(KeyError) as error:
        view["A"]
    assert error.value.args == ("A",)


@pytest.mark.parametrize(
    "operation, argument",
    [
        (lambda v: v[1], "key"),
        (lambda v: v.__setitem__(1, "x"), "key"),
        (lambda v: v.__setitem__("K", 1), "value"),
        (lambda v: v.__delitem__(None), "key"),
        (lambda v: v.get(1), "key"),
        (lambda v: v.get("PRESENT", 5), "default"),
        (lambda v: v.get("ABSENT", b"x"), "default"),
    ],
)
def test_item_conversion_errors_name_the_argument_and_change_nothing(operation, argument):
    view = orbo._Env.new("3.11").environ
    view["PRESENT"] = "yes"
    with pytest.raises(TypeError, match=f"'{argument}'"):
        operation(view)
    assert dict(view) == {"PRESENT": "yes"}


def test_get():
    view = orbo._Env.new("3.11").environ
    view["PRESENT"] = "yes"
    assert view.get("PRESENT") == "yes"
    assert view.get("PRESENT", "fallback") == "yes"
    assert view.get("ABSENT") is None
    assert view.get("ABSENT", None) is None
    assert view.get("ABSENT", "fallback") == "fallback"


def test_iteration_yields_pairs_and_membership_follows_it():
    view = orbo._Env.new("3.11").environ
    view["A"] = "1"
    view["B"] = "2"
    assert sorted(view) == [("A", "1"), ("B", "2")]
    assert all(type(item) is tuple for item in view)
    assert dict(view) == {"A": "1", "B": "2"}
    assert "A" not in view
    assert ("A", "1") in view


def test_iterator_is_a_snapshot():
    view = orbo._Env.new("3.11").environ
    view["A"] = "1"
    before = iter(view)
    view["B"] = "2"
    del view["A"]
    after = iter(view)
    assert list(before) == [("A", "1")]
    assert list(after) == [("B", "2")]


def test_a_view_outlives_its_env():
    env = orbo._Env.new("3.11")
    view = env.environ
    del env
    gc.collect()
    view["A"] = "1"
    assert dict(view) == {"A": "1"}


def test_update_merges_into_the_map():
    env = orbo._Env.new("3.11")
    view = env.environ
    view["KEEP"] = "1"
    view["REPLACE"] = "old"
    assert view.update({"REPLACE": "new", "ADD": "2"}) is None
    assert dict(env.environ) == {"KEEP": "1", "REPLACE": "new", "ADD": "2"}
    view.update({})
    assert len(view) == 3


@pytest.mark.parametrize(
    "bad, error_type, text",
    [({"FIRST": "1", "LAST": 2}, TypeError, "argument '_other': expected str, got 'int'"),
     ({"FIRST": "1", 2: "x"}, TypeError, "argument '_other': expected str, got 'int'"),
     ({"FIRST": "\ud800"}, UnicodeEncodeError,
      "'utf-8' codec can't encode character '\\ud800' in position 0: surrogates not allowed"),
     ([("A", "1")], TypeError, "argument '_other': expected dict, got 'list'"),
     (None, TypeError, "argument '_other': expected dict, got 'NoneType'")],
    ids=["int-value", "int-key", "surrogate", "list-of-pairs", "none"],
)
def test_update_is_all_or_nothing(bad, error_type, text):
    view = orbo._Env.new("3.11").environ
    view["KEEP"] = "1"
    with pytest.raises(error_type) as error:
        view.update(bad)
    assert str(error.value) == text
    assert dict(view) == {"KEEP": "1"}


def test_update_takes_exactly_one_argument():
    view = orbo._Env.new("3.11").environ
    with pytest.raises(TypeError):
        view.update()
    with pytest.raises(TypeError):
        view.update({"A": "1"}, {"B": "2"})
    with pytest.raises(TypeError):
        view.update(A="1")
    assert len(view) == 0


# --- _Function and _Job --------------------------------------------------------------


def test_from_code_takes_any_text():
    orbo._Function.from_code("not_in_source", "")
    with pytest.raises(TypeError, match="'py_name'"):
        orbo._Function.from_code(1, "")
    with pytest.raises(TypeError, match="'py_code'"):
        orbo._Function.from_code("main", None)


def test_from_callable_takes_any_picklable_object():
    orbo._Function.from_callable("f", lambda x: x + 1)
    orbo._Function.from_callable("not_callable", {"a": 1})
    with pytest.raises(TypeError, match="'py_name'"):
        orbo._Function.from_callable(None, len)


def test_from_callable_passes_cloudpickle_failures_through():
    class Refused(Exception):
        pass

    raised = Refused("refused")

    class Unpicklable:
        def __reduce__(self):
            raise raised

    with pytest.raises(Refused) as error:
        orbo._Function.from_callable("f", Unpicklable())
    assert error.value is raised

    lock = threading.Lock()
    with pytest.raises(Exception) as expected:
        cloudpickle.dumps(lock)
    with pytest.raises(expected.type) as error:
        orbo._Function.from_callable("f", lock)
    assert str(error.value) == str(expected.value)


def run_python(code):
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True, timeout=60).stdout


def test_from_callable_without_cloudpickle_raises_module_not_found():
    out = run_python(
        "import sys\n"
        "sys.modules['cloudpickle'] = None\n"
        "import orbo\n"
        "try:\n"
        "    orbo._Function.from_callable('f', len)\n"
        "except ModuleNotFoundError as error:\n"
        "    print('ModuleNotFoundError', error.name)\n"
        "orbo._Function.from_code('f', '')\n"
        "print('code form still works')\n"
    )
    assert out.splitlines() == ["ModuleNotFoundError cloudpickle", "code form still works"]


def test_from_callable_imports_cloudpickle_on_every_call():
    out = run_python(
        "import sys, types\n"
        "import orbo\n"
        "fake = types.ModuleType('cloudpickle')\n"
        "fake.dumps = lambda obj: b'first'\n"
        "sys.modules['cloudpickle'] = fake\n"
        "orbo._Function.from_callable('f', len)\n"
        "fake.dumps = lambda obj: 'a str'\n"
        "try:\n"
        "    orbo._Function.from_callable('f', len)\n"
        "except TypeError:\n"
        "    print('str refused')\n"
        "del fake.dumps\n"
        "try:\n"
        "    orbo._Function.from_callable('f', len)\n"
        "except AttributeError:\n"
        "    print('no dumps')\n"
        "fake.dumps = lambda obj: bytearray(b'ok')\n"
        "orbo._Function.from_callable('f', len)\n"
        "print('bytearray taken')\n"
    )
    assert out.splitlines() == ["str refused", "no dumps", "bytearray taken"]


def test_job_repr_shows_the_name_unescaped():
    env = orbo._Env.new("3.11")
    assert repr(orbo._Job.new("a'b", env)) == "Job('a'b')"
    assert repr(orbo._Job.new('line\n"q"\\', env)) == "Job('line\n\"q\"\\')"


def test_job_main_holds_the_very_object():
    env = orbo._Env.new("3.11")
    job, other = orbo._Job.new("job", env), orbo._Job.new("other", env)
    assert job.main is None
    function = orbo._Function.from_code("main", "def main(): pass")
    job.main = function
    other.main = function
    assert job.main is function and other.main is function
    job.main = None
    assert job.main is None
    assert other.main is function


@pytest.mark.parametrize("bad", ["main", orbo._Env.new("3.11"), len], ids=["str", "env", "builtin"])
def test_job_main_refuses_other_values_and_keeps_the_function(bad):
    job = orbo._Job.new("job", orbo._Env.new("3.11"))
    function = orbo._Function.from_code("main", "")
    job.main = function
    with pytest.raises(TypeError, match="'main'"):
        job.main = bad
    assert job.main is function


def test_job_new_checks_its_arguments():
    env = orbo._Env.new("3.11")
    with pytest.raises(TypeError, match="'env'"):
        orbo._Job.new("job", {"python_version": "3.11"})
    with pytest.raises(TypeError, match="'env'"):
        orbo._Job.new("job", env.environ)
    with pytest.raises(TypeError, match="'name'"):
        orbo._Job.new(42, env)


def test_job_shows_neither_name_nor_env():
    job = orbo._Job.new("job", orbo._Env.new("3.11"))
    with pytest.raises(AttributeError):
        job.name
    with pytest.raises(AttributeError):
        job.env


def test_function_shows_nothing():
    function = orbo._Function.from_code("main", "code")
    public = [name for name in dir(function) if not name.startswith("__")]
    assert public == ["from_callable", "from_code"]
