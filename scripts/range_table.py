"""What the generators of code-point range tables share: the maximal runs of
code points whose value is not the default, the lookup that the C++ side
does over them (done again here, so that a table is checked against its
rules for every code point before it is written), and the command line.

Used by scripts/gen_display_width.py and scripts/gen_printable.py.
"""

import bisect
import pathlib
import sys


def build_ranges(code_points, value, default):
    """Maximal runs (first, last, value) of code points whose value is not `default`."""
    ranges = []
    for cp in code_points:
        v = value(cp)
        if v == default:
            continue
        if ranges and ranges[-1][2] == v and ranges[-1][1] + 1 == cp:
            ranges[-1][1] = cp
        else:
            ranges.append([cp, cp, v])
    return [tuple(r) for r in ranges]


def lookup(cp, ranges, firsts, default):
    """The C++ lookup: a binary search for the last range starting at or before `cp`."""
    i = bisect.bisect_right(firsts, cp)
    if i == 0:
        return default
    first, last, v = ranges[i - 1]
    return v if first <= cp <= last else default


def checked_ranges(code_points, value, default):
    """The ranges, after checking that the lookup over them gives `value` for every code point."""
    ranges = build_ranges(code_points(), value, default)
    firsts = [r[0] for r in ranges]
    for cp in code_points():
        if lookup(cp, ranges, firsts, default) != value(cp):
            sys.exit(f"table disagrees with the rules at U+{cp:04X}")
    return ranges


def write(default_output, ranges, render):
    """Writes render(ranges) to the path named on the command line, else to `default_output`."""
    output = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else default_output
    output.write_text(render(ranges), encoding="utf-8")
    print(f"wrote {output} ({len(ranges)} ranges)")
