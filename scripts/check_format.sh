#!/bin/bash
# Checks that our C++ sources are laid out as .clang-format says, with the
# clang-format that requirements-dev.txt pins (another version lays out some
# lines differently, so every machine must run the same one).
#
#   scripts/check_format.sh          lists each file that differs; status 1 if one does
#   scripts/check_format.sh --fix    rewrites those files in place
#
# CLANG_FORMAT names the binary (default: the development venv's). Files that
# .clang-format-ignore lists (generated tables) are left alone.
set -euo pipefail
cd "$(dirname "$0")/.."

clang_format=${CLANG_FORMAT:-.venv/bin/clang-format}
pinned=$(sed -n 's/^clang-format==\([0-9.]*\).*/\1/p' requirements-dev.txt)
if [[ ! -x $clang_format ]]; then
    echo "no $clang_format: run 'make python-deps' (or set CLANG_FORMAT)" >&2
    exit 2
fi
version=$("$clang_format" --version | sed -n 's/.*clang-format version \([0-9.]*\).*/\1/p')
if [[ $version != "$pinned" ]]; then
    echo "$clang_format is version $version; requirements-dev.txt pins $pinned" >&2
    exit 2
fi

# Tracked files and new ones not yet added; nothing that git ignores (build/).
mapfile -t sources < <(git ls-files --cached --others --exclude-standard -- '*.cpp' '*.hpp')
if [[ ${1:-} == --fix ]]; then
    "$clang_format" -i -- "${sources[@]}"
    exit 0
fi
# One run over every file; its first complaint about each file names it.
status=0
report=$("$clang_format" --dry-run -Werror --ferror-limit=1 -- "${sources[@]}" 2>&1) || status=$?
mapfile -t unformatted < <(sed -n 's/^\(.*\):[0-9]*:[0-9]*: error: code should be clang-formatted.*/\1/p' \
    <<<"$report" | sort -u)
if (( status != 0 && ${#unformatted[@]} == 0 )); then
    # A failure that is no layout complaint (an unreadable file, a broken .clang-format).
    echo "$report" >&2
    exit 2
fi
if (( ${#unformatted[@]} )); then
    printf '%s\n' "${unformatted[@]}"
    echo "${#unformatted[@]} file(s) differ from .clang-format: run scripts/check_format.sh --fix" >&2
    exit 1
fi
echo "every C++ source (${#sources[@]}) is formatted"
