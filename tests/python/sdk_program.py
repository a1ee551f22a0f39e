"""A long-lived SDK program in a process of its own, driven line by line: the
tests restart, stop or slow down the stand-ins between its submissions, as
happens to a notebook or a scheduler that keeps one process for hours."""

import json
import os
import queue
import signal
import subprocess
import sys
import threading

# The job of the test programs that submit one that does nothing, as a text
# to put into their source.
JOB_FUNCTION = """
def job():
    env = orbo._Env.new("3.11")
    job = orbo._Job.new("j", env)
    job.main = orbo._Function.from_code("main", "def main(): pass")
    return job
"""

# The job's one environment variable is MODE, "test" or the program's first
# argument. Commands, one per line on standard input; each prints one line per
# result:
#   run [N]           N submissions at once (default 1): "ok" or the error text
#   bounded SECONDS   one submission that the program gives up on after
#                     SECONDS (asyncio.wait_for): "ok", the error text, or
#                     "gave up"
#   loop N SECONDS    N concurrent loops of submissions for SECONDS:
#                     "<count> ok" then the distinct error texts, one a line,
#                     then "end"
#   environ NAME      the value of NAME in a child process's environment,
#                     or "<unset>"
PROGRAM = r"""
import asyncio, json, subprocess, sys, time
import orbo

client = orbo._Client.default()

def job():
    env = orbo._Env.new("3.11")
    env.environ = {"MODE": sys.argv[1] if len(sys.argv) > 1 else "test"}
    job = orbo._Job.new("j", env)
    job.main = orbo._Function.from_code("main", "def main(): pass")
    return job

async def submit():
    try:
        await client.run(job(), {})
        return "ok"
    except RuntimeError as error:
        return json.dumps(str(error))

async def runs(count):
    return await asyncio.gather(*(submit() for _ in range(count)))

async def loops(count, seconds):
    deadline = time.monotonic() + seconds
    results = []
    async def one():
        while time.monotonic() < deadline:
            results.append(await submit())
    await asyncio.gather(*(one() for _ in range(count)))
    return results

async def bounded(seconds):
    try:
        return await asyncio.wait_for(submit(), seconds)
    except asyncio.TimeoutError:
        return json.dumps("gave up")

loop = asyncio.new_event_loop()
print("ready", flush=True)
for line in sys.stdin:
    command, *rest = line.split()
    if command == "run":
        for result in loop.run_until_complete(runs(int(rest[0]) if rest else 1)):
            print(result, flush=True)
    elif command == "bounded":
        print(loop.run_until_complete(bounded(float(rest[0]))), flush=True)
    elif command == "loop":
        results = loop.run_until_complete(loops(int(rest[0]), float(rest[1])))
        print(results.count("ok"), "ok", flush=True)
        for error in sorted(set(results) - {"ok"}):
            print(error, flush=True)
        print("end", flush=True)
    elif command == "environ":
        out = subprocess.run(["/bin/sh", "-c", 'printf "%%s" "${%s-<unset>}"' % rest[0]], capture_output=True, text=True)
        print(json.dumps(out.stdout), flush=True)
"""


class SdkProgram:
    """A program (the one above unless `program` is given), started with
    `args`, with `env` (the test's environment plus these), in `cwd`. Its
    first line must be `first_line`, within `timeout` seconds. It leads a
    process group of its own, so that a child it leaves behind ends with it."""

    def __init__(self, tmp_path, env=None, cwd=None, program=PROGRAM, args=(), first_line="ready", timeout=30):
        script = tmp_path / "sdk_program.py"
        script.write_text(program)
        self._process = subprocess.Popen([sys.executable, str(script), *args], stdin=subprocess.PIPE,
                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                         env={**os.environ, **(env or {})}, cwd=cwd, start_new_session=True)
        self._lines = queue.Queue()
        self._stderr = []
        threading.Thread(target=self._read, args=(self._process.stdout, self._lines.put), daemon=True).start()
        threading.Thread(target=self._read, args=(self._process.stderr, self._stderr.append), daemon=True).start()
        assert self._line(timeout) == first_line

    @staticmethod
    def _read(stream, sink):
        for line in stream:
            sink(line.rstrip("\n"))
        sink(None)

    def _line(self, timeout):
        try:
            line = self._lines.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError(f"the SDK program gave no answer in {timeout} s; stderr:\n" + self.stderr())
        if line is None:
            raise AssertionError("the SDK program ended; stderr:\n" + self.stderr())
        return line

    def send(self, line):
        self._process.stdin.write(line + "\n")
        self._process.stdin.flush()

    def ask(self, command, timeout=30):
        """Sends `command`; its answer, one line of JSON."""
        self.send(command)
        return json.loads(self._line(timeout))

    def expect(self, line, timeout=30):
        """Checks the program's next line."""
        assert self._line(timeout) == line

    def run(self, count=1, timeout=30):
        """The results of `count` submissions made at once: "ok" or the
        RuntimeError's text."""
        self.send(f"run {count}")
        return self.results(count, timeout)

    def results(self, count=1, timeout=30):
        """The results of submissions asked for earlier with send("run ...")."""
        return [line if line == "ok" else json.loads(line) for line in (self._line(timeout) for _ in range(count))]

    def bounded(self, seconds, timeout=30):
        """A submission given up after `seconds`: "ok", "gave up" or the
        RuntimeError's text."""
        self.send(f"bounded {seconds}")
        return self.results(1, timeout)[0]

    def loop(self, count, seconds):
        """(submissions that succeeded, distinct error texts) of `count`
        concurrent loops of submissions for `seconds`."""
        self.send(f"loop {count} {seconds}")
        succeeded = int(self._line(seconds + 60).split()[0])
        errors = []
        while (line := self._line(30)) != "end":
            errors.append(json.loads(line))
        return succeeded, errors

    def child_environ(self, name):
        """NAME as a child process of the program sees it; None when unset."""
        value = self.ask(f"environ {name}")
        return None if value == "<unset>" else value

    def stderr(self):
        return "\n".join(line for line in self._stderr if line is not None)

    def kill(self, number=signal.SIGKILL):
        """Ends the program and every process of its group at once, by the
        signal `number`."""
        try:
            os.killpg(self._process.pid, number)
        except ProcessLookupError:
            pass
        self._process.wait()

    def close(self, timeout=10):
        """Ends the program's input and waits for its end (killing it after
        `timeout` seconds); its exit status."""
        if self._process.poll() is None:
            self._process.stdin.close()
            try:
                self._process.wait(timeout)
            except subprocess.TimeoutExpired:
                self.kill()
        return self._process.returncode
