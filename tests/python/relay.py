"""A TCP relay on loopback between the SDK and a stand-in, which can lose its
connections the ways networks do:

  blackhole()  the live connections go silent: a NAT or load balancer that
               forgot an idle flow, or a peer that vanished. Nothing is
               closed and no FIN or reset is sent; the client's segments are
               dropped before TCP sees them, so none is acknowledged.
               Connections made afterwards are relayed.
  freeze()     the live connections lose every packet both ways: a flow the
               network forgot while the server was answering. Nothing is
               closed; the segments of both ends (data, acknowledgements and
               keep-alive probes alike) are dropped before TCP sees them, and
               the relay sends nothing more on them. Connections made
               afterwards are relayed.
  stall(secs)  nothing clients send is read for `secs` seconds, then reading
               goes on: a server that stops reading, whose TCP window shuts
               (with a small `receive_buffer` it shuts at once).
  refuse()     the live connections are reset, and each new one is reset as
               soon as it is accepted: a server going down behind a proxy.
  forward()    new connections are relayed again.

One thread serves every connection, so a change of mode takes effect between
two of its reads, and the call that asked for it returns once it has."""

import ctypes
import fcntl
import queue
import selectors
import socket
import struct
import termios
import threading
import time

SO_ATTACH_FILTER = 26  # <asm-generic/socket.h>; the socket module does not name it
# A classic BPF program of one instruction, "return 0": the kernel drops every
# segment that reaches the socket before TCP processes it.
_DROP_ALL = struct.pack("HBBI", 0x06, 0, 0, 0)  # BPF_RET | BPF_K, k = 0


def _drop_everything_arriving(sock):
    # What the relay sent must be acknowledged first: unacknowledged, its
    # kernel would send it again and again, and each copy that reached the
    # peer would tell the peer's kernel that this end is alive.
    deadline = time.monotonic() + 5
    while _unacknowledged(sock) and time.monotonic() < deadline:
        time.sleep(0.001)
    program = ctypes.create_string_buffer(_DROP_ALL)
    # struct sock_fprog: the instruction count, then a pointer to them
    # (aligned as the platform aligns it); the kernel copies the program.
    sock.setsockopt(socket.SOL_SOCKET, SO_ATTACH_FILTER, struct.pack("HP", 1, ctypes.addressof(program)))


def _unacknowledged(sock):
    """Bytes sent on `sock` that its peer has not acknowledged yet."""
    return struct.unpack("i", fcntl.ioctl(sock, termios.TIOCOUTQ, b"\0\0\0\0"))[0]


def _reset(sock):
    """Closes `sock` with a reset instead of a FIN."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


class _Flow:
    def __init__(self, client, upstream):
        self.client = client
        self.upstream = upstream

    def peer_of(self, sock):
        return self.upstream if sock is self.client else self.client


class Relay:
    """Relays 127.0.0.1:`port` to 127.0.0.1:`target_port`. With
    `receive_buffer` (bytes), the sockets facing clients hold no more than
    that of what clients sent."""

    def __init__(self, target_port, receive_buffer=None):
        self._target = ("127.0.0.1", target_port)
        self._listener = socket.socket()
        if receive_buffer is not None:
            # Before listening: the window a connection offers is settled as it is made.
            self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen()
        self._listener.setblocking(False)
        self._stalled_until = None
        self._stalled = []  # client sockets not read until then
        self.port = self._listener.getsockname()[1]
        self._refusing = False
        self._flows = []
        self._silent = []  # black-holed flows: kept open, never read or written again
        self._selector = selectors.DefaultSelector()
        self._selector.register(self._listener, selectors.EVENT_READ)
        self._commands = queue.Queue()
        self._wake_read, self._wake_write = socket.socketpair()
        self._selector.register(self._wake_read, selectors.EVENT_READ)
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    def blackhole(self):
        self._run(self._blackhole)

    def freeze(self):
        self._run(self._freeze)

    def refuse(self):
        self._run(self._refuse)

    def stall(self, seconds):
        self._run(lambda: self._stall(seconds))

    def forward(self):
        self._run(self._forward)

    def connections(self):
        """How many connections are being relayed."""
        return self._run(lambda: len(self._flows))

    def close(self):
        self._run(self._close)
        self._thread.join(10)

    # ------------------------------------------------------------ the relay's thread

    def _run(self, command):
        done = queue.Queue()
        self._commands.put((command, done))
        self._wake_write.send(b"x")
        return done.get(timeout=10)

    def _serve(self):
        while True:
            timeout = None
            if self._stalled_until is not None:
                timeout = self._stalled_until - time.monotonic()
                if timeout <= 0:
                    self._stalled_until = None
                    timeout = None
                    for flow in self._flows:
                        if flow.client in self._stalled:
                            self._selector.register(flow.client, selectors.EVENT_READ, flow)
                    self._stalled = []
            for key, _ in self._selector.select(timeout):
                sock = key.fileobj
                if sock is self._wake_read:
                    sock.recv(4096)
                    while not self._commands.empty():
                        command, done = self._commands.get()
                        done.put(command())
                        if command == self._close:
                            return
                elif sock is self._listener:
                    self._accept()
                else:
                    self._pass_on(sock, key.data)

    def _accept(self):
        try:
            client, _ = self._listener.accept()
        except BlockingIOError:
            return
        if self._refusing:
            _reset(client)
            return
        try:
            upstream = socket.create_connection(self._target, timeout=5)
        except OSError:
            _reset(client)
            return
        flow = _Flow(client, upstream)
        self._flows.append(flow)
        for sock in (client, upstream):
            sock.setblocking(True)
            self._selector.register(sock, selectors.EVENT_READ, flow)

    def _pass_on(self, sock, flow):
        try:
            data = sock.recv(65536)
            if data:
                flow.peer_of(sock).sendall(data)
                return
            # An end (FIN) goes on to the other side as one.
            flow.peer_of(sock).shutdown(socket.SHUT_WR)
            self._selector.unregister(sock)
        except OSError:
            self._end(flow)

    def _end(self, flow):
        self._unregister(flow)
        flow.client.close()
        flow.upstream.close()
        if flow in self._flows:
            self._flows.remove(flow)

    def _unregister(self, flow):
        for sock in (flow.client, flow.upstream):
            try:
                self._selector.unregister(sock)
            except (KeyError, ValueError):
                pass

    def _blackhole(self):
        self._silence(lambda flow: [flow.client])

    def _freeze(self):
        self._silence(lambda flow: [flow.client, flow.upstream])

    def _silence(self, sockets_of):
        for flow in self._flows:
            for sock in sockets_of(flow):
                _drop_everything_arriving(sock)
            self._unregister(flow)
            self._silent.append(flow)
        self._flows = []

    def _refuse(self):
        self._refusing = True
        for flow in self._flows:
            self._unregister(flow)
            _reset(flow.client)
            flow.upstream.close()
        self._flows = []

    def _stall(self, seconds):
        self._stalled_until = time.monotonic() + seconds
        for flow in self._flows:
            try:
                self._selector.unregister(flow.client)
                self._stalled.append(flow.client)
            except (KeyError, ValueError):
                pass

    def _forward(self):
        self._refusing = False

    def _close(self):
        for flow in self._flows + self._silent:
            self._unregister(flow)
            flow.client.close()
            flow.upstream.close()
        self._flows = []
        self._silent = []
        self._selector.close()
        self._listener.close()
