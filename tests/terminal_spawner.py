"""Programs in pseudo-terminals, started by a process of their own.

The test process runs gRPC servers (the stand-ins) on threads. A fork of it
copies their library's state, and the library's fork handlers start its
poller threads again in the child; when the child then closes the
descriptors it must not hand on, the poller's epoll descriptor goes with
them and the child dies of SIGABRT ("encountered epoll_wait error: Bad file
descriptor") before it could exec the program. subprocess makes no such
child (it execs straight after vfork, with no fork handlers run), but a
pseudo-terminal needs a real fork. So the test process never forks: it asks
this server, a fresh interpreter that loads no gRPC, started as a program
of its own, to fork and exec for it.

    spawner = Spawner.start()                    # before any stand-in runs
    child = spawner.spawn(argv, env=..., cwd=..., dimensions=(40, 200),
                          encoding="utf-8", timeout=20)
    child.expect_exact("prompt")                 # a pexpect.fdpexpect.fdspawn
    child.send("y"); child.expect(pexpect.EOF); child.close()
    child.exitstatus, child.signalstatus         # as pexpect.spawn gives them
    spawner.stop()

One request is a SOCK_SEQPACKET message on the control socket: the request
in JSON with the spawner's end of a reply socket attached. The reply socket
carries the pseudo-terminal's descriptor back, then the child's wait status
when it ends; the test side may send signals to the child over it until
then (the spawner, which reaps the child, never signals a reaped pid).
"""

import array
import errno
import fcntl
import json
import os
import pty
import select
import signal
import socket
import struct
import subprocess
import sys
import termios
import time

from pexpect.fdpexpect import fdspawn

_MESSAGE = 1 << 20


def _send(sock, message, fds=()):
    sock.sendmsg([json.dumps(message).encode()],
                 [(socket.SOL_SOCKET, socket.SCM_RIGHTS, array.array("i", fds))] if fds else [])


def _receive(sock):
    """(message or None at the end, [received descriptors])."""
    data, ancillary, _, _ = sock.recvmsg(_MESSAGE, socket.CMSG_SPACE(4 * 4), socket.MSG_CMSG_CLOEXEC)
    fds = array.array("i")
    for level, kind, payload in ancillary:
        if level == socket.SOL_SOCKET and kind == socket.SCM_RIGHTS:
            fds.frombytes(payload[:len(payload) - len(payload) % fds.itemsize])
    return (json.loads(data) if data else None), list(fds)


# ---------------------------------------------------------------- the test side

class SpawnedTerminal(fdspawn):
    """A spawned program's terminal with the process part of pexpect.spawn's
    interface: pid, isalive(), terminate(), kill(), close(), exitstatus,
    signalstatus."""

    def __init__(self, reply, pid, master, argv, **options):
        super().__init__(master, args=argv, use_poll=True, **options)
        self.pid = pid
        self.status = self.exitstatus = self.signalstatus = None
        self.delayafterterminate = 0.1
        self._reply = reply

    def _wait(self, timeout):
        """Whether the wait status has come within `timeout` seconds."""
        if self.status is None and select.select([self._reply], [], [], timeout)[0]:
            message, _ = _receive(self._reply)
            if message is None:
                raise OSError(errno.ECONNRESET, "the terminal spawner went away")
            self.status = message["status"]
            if os.WIFSIGNALED(self.status):
                self.signalstatus = os.WTERMSIG(self.status)
            else:
                self.exitstatus = os.waitstatus_to_exitcode(self.status)
            self._reply.close()
        return self.status is not None

    def isalive(self):
        return not self._wait(0)

    def kill(self, sig):
        if self.isalive():
            try:
                _send(self._reply, {"signal": int(sig)})
            except OSError:
                pass  # it has just ended: the status is on its way

    def terminate(self, force=False):
        """As pexpect.spawn's: SIGHUP, SIGCONT, SIGINT, then SIGKILL when
        `force`; whether the program has ended."""
        for sig in (signal.SIGHUP, signal.SIGCONT, signal.SIGINT) + ((signal.SIGKILL,) if force else ()):
            self.kill(sig)
            if self._wait(self.delayafterterminate if sig != signal.SIGKILL else 10):
                return True
        return not self.isalive()

    def wait(self, timeout=30):
        """The exit status (or None after a signal), waiting for the end."""
        if not self._wait(timeout):
            raise TimeoutError(f"{self.args!r} still runs after {timeout} s")
        return self.exitstatus

    def close(self, force=True):
        """Closes the terminal and waits a moment for the end (a program
        that has closed the terminal is ending; a loaded machine may take a
        while to let it), as pexpect.spawn's close() does; a program that
        outlives it is terminated (with SIGKILL when `force`)."""
        super().close()
        if not self._wait(5.0) and not self.terminate(force):
            raise OSError(f"could not terminate {self.args!r}")


class Spawner:
    """The test side of the server: start() it, spawn() programs, stop() it."""

    def __init__(self, process, control):
        self._process = process
        self._control = control

    @classmethod
    def start(cls):
        ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        with theirs:
            # A session of its own: Ctrl-C at the terminal that runs the
            # tests is not for it; it ends when the test process does.
            process = subprocess.Popen([sys.executable, "-I", __file__, str(theirs.fileno())],
                                       pass_fds=[theirs.fileno()], stdin=subprocess.DEVNULL,
                                       start_new_session=True)
        return cls(process, ours)

    def spawn(self, argv, env, cwd, dimensions=(24, 80), **options):
        """`argv` started in a new pseudo-terminal (a new session whose
        controlling terminal it is); options go to fdspawn (timeout,
        encoding, codec_errors...). Fails as execvpe does when the program
        cannot be started."""
        reply, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        with theirs:
            _send(self._control, {"argv": [str(a) for a in argv], "env": env, "cwd": str(cwd),
                                  "dimensions": list(dimensions)}, [theirs.fileno()])
        message, fds = _receive(reply)
        if message is None:
            raise OSError(errno.ECONNRESET, "the terminal spawner went away")
        if "error" in message:
            reply.close()
            raise OSError(message["errno"], message["error"])
        return SpawnedTerminal(reply, message["pid"], fds[0], list(argv), **options)

    def stop(self):
        """Ends the server, which kills whatever it started that still runs."""
        self._control.close()
        self._process.wait()


# ---------------------------------------------------------------- the server

def _exec_child(argv, env, cwd, dimensions, report):
    """In the forked child: becomes the program, or reports why not."""
    try:
        rows, columns = dimensions
        fcntl.ioctl(0, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))
        os.chdir(cwd)
        os.execvpe(argv[0], argv, env)
    except Exception as error:
        os.write(report, json.dumps({"errno": getattr(error, "errno", None) or 0, "error": str(error)}).encode())
    finally:
        os._exit(127)


def _start(request):
    """(pid, pseudo-terminal master) or raises OSError."""
    report_read, report_write = os.pipe2(os.O_CLOEXEC)
    pid, master = pty.fork()
    if pid == 0:
        # The spawner's own descriptors are all close-on-exec.
        _exec_child(request["argv"], request["env"], request["cwd"], request["dimensions"], report_write)
    os.close(report_write)
    with os.fdopen(report_read, "rb") as report:
        failure = report.read()
    if failure:
        os.close(master)
        os.waitpid(pid, 0)
        failure = json.loads(failure)
        raise OSError(failure["errno"], failure["error"])
    return pid, master


def serve(control):
    children = {}  # pid -> reply socket, until the child is reaped
    listening = {}  # reply socket -> pid, while the test side has it open
    wakeup_read, wakeup_write = os.pipe2(os.O_CLOEXEC | os.O_NONBLOCK)
    signal.set_wakeup_fd(wakeup_write)
    signal.signal(signal.SIGCHLD, lambda *_: None)
    try:
        while True:
            readable = select.select([control, wakeup_read, *listening], [], [])[0]
            if wakeup_read in readable:
                while True:
                    try:
                        os.read(wakeup_read, 4096)
                    except BlockingIOError:
                        break
                while True:
                    try:
                        pid, status = os.waitpid(-1, os.WNOHANG)
                    except ChildProcessError:
                        break
                    if pid == 0:
                        break
                    reply = children.pop(pid, None)
                    if reply is not None:
                        listening.pop(reply, None)
                        try:
                            _send(reply, {"status": status})
                        except OSError:
                            pass  # the test no longer listens
                        reply.close()
            for reply, pid in list(listening.items()):
                if reply in readable:
                    try:
                        message, _ = _receive(reply)
                    except OSError:
                        message = None
                    if message is None:
                        del listening[reply]  # the test closed its side; the status goes nowhere
                    else:
                        os.kill(pid, message["signal"])
            if control in readable:
                request, fds = _receive(control)
                if request is None:
                    return children
                reply = socket.socket(fileno=fds[0])
                try:
                    pid, master = _start(request)
                except OSError as error:
                    _send(reply, {"errno": error.errno or 0, "error": error.strerror or str(error)})
                    reply.close()
                    continue
                _send(reply, {"pid": pid}, [master])
                os.close(master)
                children[pid] = reply
                listening[reply] = pid
    finally:
        signal.set_wakeup_fd(-1)


def main():
    control = socket.socket(fileno=int(sys.argv[1]))
    os.set_inheritable(control.fileno(), False)
    left = serve(control)
    # The test process has gone: nothing it started outlives it.
    for pid in left:
        try:
            os.killpg(pid, signal.SIGKILL)
        except OSError:
            pass
    for pid in left:
        os.waitpid(pid, 0)


if __name__ == "__main__":
    main()
