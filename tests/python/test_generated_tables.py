"""The checked-in Unicode tables are what their scripts write."""

import re
import subprocess
import sys
import unicodedata

import pytest

from conftest import REPO_ROOT


@pytest.mark.parametrize("table", ["display_width", "printable", "unicode_case"])
def test_table_is_what_its_script_writes(table, tmp_path):
    checked_in = (REPO_ROOT / "src" / "util" / f"{table}.cpp").read_text(encoding="utf-8")
    recorded = re.search(r"\(Unicode ([0-9.]+)\)", checked_in.splitlines()[1]).group(1)
    if recorded != unicodedata.unidata_version:
        pytest.skip(f"this Python knows Unicode {unicodedata.unidata_version}, the table records {recorded}")
    written = tmp_path / f"{table}.cpp"
    # The script checks its table against its rules for every code point first.
    generated = subprocess.run([sys.executable, str(REPO_ROOT / "scripts" / f"gen_{table}.py"), str(written)],
                               capture_output=True, text=True, timeout=120)
    assert generated.returncode == 0, generated.stderr
    assert written.read_text(encoding="utf-8") == checked_in
