"""Type stubs of the orbo extension module."""

import asyncio
from typing import Any, Dict, Iterator, Optional, Sequence, Tuple, overload

class _Client:
    """Python wrapper of the orbo-sdk client."""

    @staticmethod
    def default() -> "_Client":
        """Loads ~/.orbo/config.yaml and makes the client's temporary directory.
        Raises RuntimeError when the configuration is missing or invalid."""
    def run(self, job: "_Job", args: Dict[str, str]) -> "asyncio.Future[None]":
        """Runs the job, returning a Future<()>.

        Must be called inside a running asyncio event loop. The job and the
        arguments are copied at once; the submission (files uploaded, the
        environment and then the job created) starts immediately. The future
        resolves to None, or raises RuntimeError with the whole error report.
        Cancelling it stops the submission. Raises TypeError for arguments of
        the wrong type and ValueError for a main function name that is not a
        Python identifier or environment variables that cannot travel as
        KEY=value lines."""
    def __repr__(self) -> str:
        """The configuration the client was made with."""

class _Env:
    """The remote environment of a job: Python version, files to upload, pip
    requirements and environment variables. Made only by `_Env.new`."""

    @staticmethod
    def new(python_version: str) -> "_Env": ...
    @property
    def environ(self) -> "_Environ":
        """A new live view of the environment variables (every read gives a new view)."""
    @environ.setter
    def environ(self, environ: Dict[str, str]) -> None:
        """Replaces all environment variables with the given ones."""
    def include(self, paths: Sequence[str]) -> None:
        """Appends local files or directories to upload with the job, as written."""
    def pip_install(self, requirements: Sequence[str]) -> None:
        """Appends pip requirement specifiers, as written."""
    def dump(self) -> Dict[str, Any]:
        """{"python_version": str, "includes": [str], "requirements": [str]};
        the environment variables are never part of it."""

class _Environ:
    """Implements the mutable mapping protocol over a reference to the env."""

    def __getitem__(self, key: str) -> str: ...
    def __setitem__(self, key: str, value: str) -> None: ...
    def __delitem__(self, key: str) -> None:
        """Removes the key; a missing key is ignored."""
    def __len__(self) -> int: ...
    def __iter__(self) -> Iterator[Tuple[str, str]]:
        """(key, value) pairs from a snapshot taken now (pairs, not keys)."""
    @overload
    def get(self, key: str) -> Optional[str]: ...
    @overload
    def get(self, key: str, default: str) -> str: ...
    @overload
    def get(self, key: str, default: None) -> Optional[str]: ...
    def update(self, _other: Dict[str, str]) -> None:
        """Merges the given entries; a bad entry changes nothing."""

class _Function:
    """A job's main function. Made only by its static methods."""

    @staticmethod
    def from_code(py_name: str, py_code: str) -> "_Function":
        """Python source and the name of the callable in it that the job calls."""
    @staticmethod
    def from_callable(py_name: str, py_obj: Any) -> "_Function":
        """A callable serialised with cloudpickle.dumps."""

class _Job:
    """A named job over a live `_Env`. Made only by `_Job.new`."""

    @staticmethod
    def new(name: str, env: _Env) -> "_Job": ...
    @property
    def main(self) -> Optional[_Function]:
        """The job's main callable with its env and signature."""
    @main.setter
    def main(self, main: Optional[_Function]) -> None: ...
    def __repr__(self) -> str:
        """Job('<name>')."""

def main() -> None:
    """Invokes the orbo-cli main.

    Runs the command line on sys.argv and returns when the command succeeded;
    a failed command raises RuntimeError with its message (after the failure
    record on standard error), Ctrl-C raises KeyboardInterrupt. Help, the
    version and usage errors end the process."""
