"""What the wheel's build and the platform test take from this machine: its
Debian mirror, as its apt configuration names it, and the cache that both
keep outside the build tree.

    import local_debian
    local_debian.cache_dir()          # $ORBO_CACHE_DIR, else $XDG_CACHE_HOME/orbo, else ~/.cache/orbo
    local_debian.mirrors()            # [Mirror(uri, components, signed_by)]
    with local_debian.locked(path):   # one process at a time in a part of the cache
"""

import contextlib
import fcntl
import os
import pathlib
import re
import sys
from typing import NamedTuple, Optional


class Mirror(NamedTuple):
    uri: str
    components: str
    signed_by: Optional[str]


def cache_dir():
    if os.environ.get("ORBO_CACHE_DIR"):
        return pathlib.Path(os.environ["ORBO_CACHE_DIR"]).resolve()
    base = os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache")
    return pathlib.Path(base).resolve() / "orbo"


@contextlib.contextmanager
def locked(path):
    """Holds an exclusive lock on the file `path` (made if need be)."""
    path.parent.mkdir(parents=True, exist_ok=True)
    with open(path, "w") as handle:
        fcntl.flock(handle, fcntl.LOCK_EX)
        yield


def codename():
    text = pathlib.Path("/etc/os-release").read_text()
    match = re.search(r"^VERSION_CODENAME=\"?([^\"\n]+)", text, re.M)
    if not match:
        sys.exit("no VERSION_CODENAME in /etc/os-release: a Debian system is needed")
    return match.group(1)


def _entries(etc):
    """(types, uris, suites, components, signed-by) of every enabled apt
    entry, from both the deb822 and the one-line form."""
    for path in sorted(etc.glob("sources.list.d/*.sources")):
        for block in re.split(r"\n\s*\n", path.read_text()):
            fields = {}
            for line in block.splitlines():
                if line.startswith("#") or ":" not in line or line[:1].isspace():
                    continue
                key, value = line.split(":", 1)
                fields[key.strip().lower()] = value.strip()
            if fields.get("enabled", "yes").lower() != "no":
                yield (fields.get("types", "").split(), fields.get("uris", "").split(),
                       fields.get("suites", "").split(), fields.get("components", "main"), fields.get("signed-by"))
    for path in [etc / "sources.list", *sorted(etc.glob("sources.list.d/*.list"))]:
        if not path.exists():
            continue
        for line in path.read_text().splitlines():
            words = line.split("#", 1)[0].split()
            if len(words) < 4:
                continue
            options = []
            if words[1].startswith("["):
                while not words[1].endswith("]"):
                    options.append(words.pop(1))
                options.append(words.pop(1))
            signed = re.search(r"signed-by=([^\s\]]+)", " ".join(options))
            yield [words[0]], [words[1]], [words[2]], " ".join(words[3:]), signed.group(1) if signed else None


def mirrors(etc=pathlib.Path("/etc/apt")):
    """The Debian archives this machine installs its own release from (the
    entries of its release's suites; other vendors' repositories name other
    suites, and the security suite is an archive of its own, without the
    older releases' packages)."""
    release = re.compile(rf"^{re.escape(codename())}(-updates)?$")
    found = []
    for types, uris, suites, components, signed_by in _entries(etc):
        if "deb" not in types or not any(release.match(s) for s in suites):
            continue
        for uri in uris:
            mirror = Mirror(uri, components, signed_by)
            if mirror not in found:
                found.append(mirror)
    if not found:
        sys.exit(f"no Debian {codename()} entry in {etc} to take packages from")
    return found
