"""Our codec against the Protocol Buffers runtime, through the byte fixtures
of tests/fixtures/wire_cases.json (the C++ side checks the same file)."""

import json

import pytest
from google.protobuf import json_format
from google.protobuf.message import DecodeError

from conftest import REPO_ROOT

FIXTURES = json.loads((REPO_ROOT / "tests" / "fixtures" / "wire_cases.json").read_text(encoding="utf-8"))


@pytest.fixture(scope="module")
def contract():
    from standin import protos

    return protos.contract()


def test_fixture_file_is_what_the_script_writes():
    import importlib.util

    spec = importlib.util.spec_from_file_location("wire_cases", REPO_ROOT / "scripts" / "wire_cases.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    assert (REPO_ROOT / "tests" / "fixtures" / "wire_cases.json").read_text(encoding="utf-8") == module.build()


@pytest.mark.parametrize("case", FIXTURES["cases"], ids=lambda c: c["name"])
def test_runtime_reads_our_bytes_as_the_value(contract, case):
    cls = contract.message_class(case["type"])
    expected = json_format.ParseDict(case["value"], cls())
    ours = cls.FromString(bytes.fromhex(case["ours"]))
    assert ours == expected
    # Presence survives too: a present-but-empty optional stays present.
    assert [f.name for f, _ in ours.ListFields()] == [f.name for f, _ in expected.ListFields()]
    assert cls.FromString(bytes.fromhex(case["python"])) == expected


def test_every_message_of_the_contract_has_a_case(contract):
    covered = {c["type"] for c in FIXTURES["cases"]}
    used = set()
    for method in contract.methods.values():
        used.add(method.request.DESCRIPTOR.full_name)
        used.add(method.response.DESCRIPTOR.full_name)
    assert used <= covered


@pytest.mark.parametrize("case", FIXTURES["malformed"], ids=lambda c: c["name"])
def test_runtime_refuses_what_we_refuse(contract, case):
    cls = contract.message_class(case["type"])
    if case["runtime_refuses"]:
        with pytest.raises(DecodeError):
            cls.FromString(bytes.fromhex(case["bytes"]))
    else:
        # The runtime sets a mistyped field aside as unknown; we fail instead.
        raw = bytes.fromhex(case["bytes"])
        message = cls.FromString(raw)
        assert message.SerializeToString() == raw  # kept, but only as unknown bytes
