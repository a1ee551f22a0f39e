#!/usr/bin/env python3
"""Checks that the includes under src/ keep the dependency rule of
docs/ARCHITECTURE.md: it reads the rule's table from the document (so the
two cannot drift apart) and every #include of every source file, and lists
each include that the rule does not allow. An include in angle brackets that
names one of our own folders (<cli/args.hpp>) is held to the rule like one in
quotes. Exit status 1 when there is one.

    python3 tests/architecture/check_includes.py [REPO]
"""

import pathlib
import re
import sys

RULE_START = "<!-- dependency-rule:"
RULE_END = "<!-- end of dependency-rule -->"
OUR_INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
SYSTEM_INCLUDE = re.compile(r"^\s*#\s*include\s+<([^>]+)>", re.M)


def read_rule(document):
    """{folder: set of folders it may include}, from the table between the markers."""
    text = document.read_text()
    start, end = text.find(RULE_START), text.find(RULE_END)
    if start < 0 or end < start:
        sys.exit(f"{document}: no dependency-rule table between its markers")
    rule = {}
    for line in text[start:end].splitlines():
        cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
        if len(cells) != 2 or not cells[0].startswith("`"):
            continue
        folder = cells[0].strip("`")
        rule[folder] = {name.strip().strip("`") for name in cells[1].split(",") if name.strip()}
    return rule


def unit_of(path, units):
    """The deepest folder of the rule that holds `path` (relative to src/)."""
    parts = pathlib.PurePosixPath(path).parts[:-1]
    for depth in range(len(parts), 0, -1):
        candidate = "/".join(parts[:depth])
        if candidate in units:
            return candidate
    return None


def ours(header, src):
    """Whether an include in angle brackets names one of our own folders."""
    parts = pathlib.PurePosixPath(header).parts
    return len(parts) > 1 and (src / parts[0]).is_dir()


def violations(src, rule):
    found = []
    for source in sorted(p for p in src.rglob("*") if p.suffix in (".cpp", ".hpp")):
        relative = source.relative_to(src).as_posix()
        unit = unit_of(relative, rule)
        text = source.read_text()
        if unit is None:
            found.append(f"{relative}: in no folder of the rule")
            continue
        for header in SYSTEM_INCLUDE.findall(text):
            if header == "Python.h" and unit != "python":
                found.append(f"{relative}: includes <Python.h>, which only python/ may")
        # The compiler finds our headers through either form of include.
        headers = OUR_INCLUDE.findall(text) + [h for h in SYSTEM_INCLUDE.findall(text) if ours(h, src)]
        for header in headers:
            if ".." in pathlib.PurePosixPath(header).parts:
                found.append(f'{relative}: includes "{header}", not rooted at src/')
                continue
            if header == "Python.h":
                if unit != "python":
                    found.append(f'{relative}: includes "Python.h", which only python/ may')
                continue
            if not (src / header).is_file():
                found.append(f'{relative}: includes "{header}", which is no file under src/')
                continue
            target = unit_of(header, rule)
            if target != unit and target not in rule[unit]:
                found.append(f'{relative}: {unit} may not include {target} ("{header}")')
    return found


def main():
    repo = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parents[2])
    rule = read_rule(repo / "docs" / "ARCHITECTURE.md")
    unknown = {name for allowed in rule.values() for name in allowed} - set(rule)
    if unknown:
        sys.exit(f"the rule names folders it has no row for: {', '.join(sorted(unknown))}")
    found = violations(repo / "src", rule)
    for line in found:
        print(line)
    if found:
        print(f"{len(found)} include(s) break the dependency rule of docs/ARCHITECTURE.md")
        return 1
    print(f"every include under src/ keeps the dependency rule ({len(rule)} folders)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
