"""A TCP relay on loopback between the SDK and a stand-in, which can lose its
connections the ways networks do:

  blackhole()  the live connections go silent: a NAT or load balancer that
               forgot an idle flow, or a peer that vanished. Nothing is
               closed and no FIN or reset is sent; the client's segments are
               dropped before TCP sees them, so none is acknowledged.
               Connections made afterwards are relayed.
  refuse()     the live connections are reset, and each new one is reset as
               soon as it is accepted: a server going down behind a proxy.
  forward()    new connections are relayed again.

One thread serves every connection, so a change of mode takes effect between
two of its reads, and the call that asked for it returns once it has."""

import ctypes
import queue
import selectors
import socket
import struct
import threading

SO_ATTACH_FILTER = 26  # <asm-generic/socket.h>; the socket module does not name it
# A classic BPF program of one instruction, "return 0": the kernel drops every
# segment that reaches the socket before TCP processes it.
_DROP_ALL = struct.pack("HBBI", 0x06, 0, 0, 0)  # BPF_RET | BPF_K, k = 0


def _drop_everything_arriving(sock):
    program = ctypes.create_string_buffer(_DROP_ALL)
    # struct sock_fprog: the instruction count, then a pointer to them
    # (aligned as the platform aligns it); the kernel copies the program.
    sock.setsockopt(socket.SOL_SOCKET, SO_ATTACH_FILTER, struct.pack("HP", 1, ctypes.addressof(program)))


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
    """Relays 127.0.0.1:`port` to 127.0.0.1:`target_port`."""

    def __init__(self, target_port):
        self._target = ("127.0.0.1", target_port)
        self._listener = socket.create_server(("127.0.0.1", 0))
        self._listener.setblocking(False)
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

    def refuse(self):
        self._run(self._refuse)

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
            for key, _ in self._selector.select():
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
        for flow in self._flows:
            _drop_everything_arriving(flow.client)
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
