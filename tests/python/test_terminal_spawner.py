"""The terminal tests' programs start whatever the stand-ins are doing.

The test process runs gRPC servers; a program forked from it for a terminal
could die of the library's fork handlers before its exec (SIGABRT, "epoll_wait
error: Bad file descriptor"), the more often the busier the servers are. The
programs are started by a process of their own instead: none may fail here,
with the stand-in answering calls on several threads all along."""

import os
import threading

import grpc
import pexpect

STARTS = 1000


def test_programs_start_while_the_stand_in_serves_calls(spawn_terminal, control_plane, tmp_path):
    stop = threading.Event()

    def call_again_and_again():
        with grpc.insecure_channel(f"127.0.0.1:{control_plane.port}") as channel:
            list_spaces = channel.unary_unary("/public.space.v1.SpaceService/ListSpaces")
            while not stop.is_set():
                try:
                    list_spaces(b"", timeout=10)
                except grpc.RpcError:
                    pass

    callers = [threading.Thread(target=call_again_and_again, daemon=True) for _ in range(8)]
    for caller in callers:
        caller.start()
    failures = []
    try:
        control_plane.wait_for_requests(8)
        for attempt in range(STARTS):
            child = spawn_terminal(["/bin/echo", "started"], env=dict(os.environ), cwd=tmp_path, encoding="utf-8",
                                   codec_errors="replace", timeout=20)
            child.expect(pexpect.EOF)
            output = child.before
            child.close()
            if (child.exitstatus, child.signalstatus, output) != (0, None, "started\r\n"):
                failures.append((attempt, child.exitstatus, child.signalstatus, output))
    finally:
        stop.set()
        for caller in callers:
            caller.join(15)
    assert failures == []
