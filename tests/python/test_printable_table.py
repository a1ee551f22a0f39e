"""The checked-in table of printable characters is what its script writes."""

import importlib.util
import sys
import unicodedata

import pytest

from conftest import REPO_ROOT

TABLE = REPO_ROOT / "src" / "util" / "printable.cpp"


def test_table_is_what_the_script_writes():
    text = TABLE.read_text(encoding="utf-8")
    if f"(Unicode {unicodedata.unidata_version})" not in text.splitlines()[1]:
        pytest.skip(f"this Python knows Unicode {unicodedata.unidata_version}, the table another version")
    scripts = str(REPO_ROOT / "scripts")
    if scripts not in sys.path:
        sys.path.insert(0, scripts)  # where the generator finds its shared part
    found = importlib.util.spec_from_file_location("gen_printable", REPO_ROOT / "scripts" / "gen_printable.py")
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    assert text == module.render(module.build())
