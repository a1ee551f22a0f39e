#!/usr/bin/env python3
"""The include check against small trees, each with one include: it must name
every include the rule forbids, in either form, and pass the others.

    python3 tests/architecture/check_includes_test.py
"""

import pathlib
import sys
import tempfile
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import check_includes  # noqa: E402

RULE = """# Map
<!-- dependency-rule: the check reads the rows of this table -->
| folder | may include |
|---|---|
| `util` | |
| `cli` | `util` |
| `python` | `util`, `cli` |
<!-- end of dependency-rule -->
"""

# (file that includes, the include line, what the check reports; None: nothing)
CASES = [
    ("cli/run.cpp", '#include "util/log.hpp"', None),
    ("cli/run.cpp", "#include <util/log.hpp>", None),
    ("cli/run.cpp", "#include <vector>", None),
    ("cli/run.cpp", "#include <fmt/format.h>", None),
    ("python/module.cpp", "#include <Python.h>", None),
    ("util/log.cpp", '#include "cli/args.hpp"', 'util/log.cpp: util may not include cli ("cli/args.hpp")'),
    ("util/log.cpp", "#include <cli/args.hpp>", 'util/log.cpp: util may not include cli ("cli/args.hpp")'),
    ("util/log.cpp", "  #  include   <cli/args.hpp>", 'util/log.cpp: util may not include cli ("cli/args.hpp")'),
    ("util/log.cpp", "#include <cli/gone.hpp>", 'util/log.cpp: includes "cli/gone.hpp", which is no file under src/'),
    ("util/log.cpp", "#include <util/../cli/args.hpp>",
     'util/log.cpp: includes "util/../cli/args.hpp", not rooted at src/'),
    ("cli/run.cpp", '#include "../util/log.hpp"', 'cli/run.cpp: includes "../util/log.hpp", not rooted at src/'),
    ("cli/run.cpp", "#include <Python.h>", "cli/run.cpp: includes <Python.h>, which only python/ may"),
    ("cli/run.cpp", '#include "Python.h"', 'cli/run.cpp: includes "Python.h", which only python/ may'),
]


def tree_with(root, includer, line):
    """src/ with util/log.hpp and cli/args.hpp, and `includer` holding `line`."""
    src = root / "src"
    for header in ("util/log.hpp", "cli/args.hpp"):
        (src / header).parent.mkdir(parents=True, exist_ok=True)
        (src / header).write_text("#pragma once\n")
    (src / includer).parent.mkdir(parents=True, exist_ok=True)
    (src / includer).write_text(line + "\n")
    return src


class CheckIncludes(unittest.TestCase):
    def test_reports_exactly_the_includes_the_rule_forbids(self):
        for includer, line, expected in CASES:
            with self.subTest(includer=includer, line=line), tempfile.TemporaryDirectory() as scratch:
                root = pathlib.Path(scratch)
                (root / "RULE.md").write_text(RULE)
                src = tree_with(root, includer, line)
                found = check_includes.violations(src, check_includes.read_rule(root / "RULE.md"))
                self.assertEqual(found, [expected] if expected else [])


if __name__ == "__main__":
    unittest.main()
