"""A bare HTTP/2 server that answers every request with scripted bytes: the
replies an ordinary gRPC server would never send (two messages to a unary
call, a length prefix that announces more than ever comes, a compressed flag
without an encoding, a TLS peer that does not speak HTTP/2).

    server = RawHttp2Server(RawReply(data=[grpc_frame(b"...")] * 2))
    server.start()                    # a free loopback port
    ... run the client against server.url ...
    server.requests()                 # [RawRequest]: headers as received

    RawReply(data=[grpc_frame(b"", length=64 << 20)], stall=True)   # announces 64 MiB, sends nothing
    RawHttp2Server(reply, tls=(cert_path, key_path), alpn=None)     # TLS without ALPN
    RawHttp2Server(reply, tls=..., proxy=True)                       # behind an HTTP CONNECT

`data` is any iterable of bytes, read lazily, so a reply of hundreds of
megabytes costs this process no memory. Flow control is the peer's: DATA goes
out as fast as its windows allow. A reply can also be a callable that takes
the RawRequest and returns the RawReply.
"""

import dataclasses
import select
import socket
import ssl
import struct
import threading

import h2.config
import h2.connection
import h2.events
import h2.exceptions

from .serving import Serving, loopback_url, require_loopback

GRPC_HEADERS = ((":status", "200"), ("content-type", "application/grpc"))
OK_TRAILERS = (("grpc-status", "0"),)


def grpc_frame(payload, compressed=False, length=None):
    """One gRPC message as it travels in DATA: the compressed flag, the
    length (the payload's own unless `length` says otherwise), the payload."""
    size = len(payload) if length is None else length
    return struct.pack(">BI", 1 if compressed else 0, size) + payload


@dataclasses.dataclass
class RawReply:
    """What the server sends for one request, in this order."""

    headers: tuple = GRPC_HEADERS
    data: object = ()  # iterable of bytes
    trailers: tuple = OK_TRAILERS  # None: the stream ends with the last DATA
    stall: bool = False  # after the data, keep the stream open and send nothing more


@dataclasses.dataclass
class RawRequest:
    """One request as the server received it."""

    headers: list  # [(name, value)] in arrival order, pseudo-headers included
    body: bytes = b""
    reset: bool = False  # the client reset the stream
    tunnel: str = None  # the CONNECT target it came through, when behind the proxy

    def header(self, name):
        for key, value in self.headers:
            if key == name:
                return value
        return None


class _Stream:
    def __init__(self, request):
        self.request = request
        self.reply = None
        self.chunks = None
        self.pending = b""
        self.headers_sent = False
        self.data_done = False
        self.closed = False


class RawHttp2Server(Serving):
    """`reply` answers every request. `tls` is (certificate file, key file);
    `alpn` the protocols the TLS server may select (None: no ALPN at all).
    With `proxy`, every connection starts as an HTTP/1.1 CONNECT tunnel (as
    to a forward proxy) and the server then serves the tunnelled stream."""

    def __init__(self, reply, host="127.0.0.1", port=0, tls=None, alpn=("h2",), proxy=False):
        require_loopback(host)
        self.reply = reply
        self._host = host
        self._port = port
        self._tls = tls
        self._alpn = alpn
        self._proxy = proxy
        self._server = None
        self._lock = threading.Lock()
        self._requests = []
        self._threads = []
        self._stopping = threading.Event()

    @property
    def port(self):
        return self._port

    @property
    def url(self):
        return loopback_url("https" if self._tls else "http", self._host, self._port)

    def requests(self):
        with self._lock:
            return list(self._requests)

    def start(self):
        self._server = socket.create_server((self._host, self._port))
        self._server.settimeout(0.05)
        self._port = self._server.getsockname()[1]
        accepting = threading.Thread(target=self._accept, daemon=True)
        accepting.start()
        self._threads.append(accepting)
        return self._port

    def stop(self):
        self._stopping.set()
        for thread in self._threads:
            thread.join(5)
        if self._server is not None:
            self._server.close()
            self._server = None

    # ---------------------------------------------------------------- connections

    def _accept(self):
        while not self._stopping.is_set():
            try:
                client, _ = self._server.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            serving = threading.Thread(target=self._serve, args=(client,), daemon=True)
            serving.start()
            self._threads.append(serving)

    def _tls_context(self):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(*self._tls)
        if self._alpn is not None:
            context.set_alpn_protocols(list(self._alpn))
        return context

    def _serve(self, sock):
        try:
            sock.settimeout(5)
            tunnel = self._read_connect(sock) if self._proxy else None
            if self._proxy and tunnel is None:
                return
            if self._tls:
                sock = self._tls_context().wrap_socket(sock, server_side=True)
            sock.settimeout(None)
            _Connection(self, sock, tunnel).run()
        except (OSError, ssl.SSLError, h2.exceptions.ProtocolError):
            pass
        finally:
            sock.close()

    @staticmethod
    def _read_connect(sock):
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = sock.recv(4096)
            if not chunk:
                return None
            head += chunk
        request_line = head.split(b"\r\n", 1)[0].decode("latin-1").split(" ")
        if len(request_line) < 2 or request_line[0] != "CONNECT":
            sock.sendall(b"HTTP/1.1 405 Method Not Allowed\r\ncontent-length: 0\r\n\r\n")
            return None
        sock.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        return request_line[1]

    def _record(self, request):
        with self._lock:
            self._requests.append(request)

    def _reply_for(self, request):
        return self.reply(request) if callable(self.reply) else self.reply


class _Connection:
    def __init__(self, server, sock, tunnel):
        self.server = server
        self.sock = sock
        self.tunnel = tunnel
        self.h2 = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False, header_encoding="utf-8"))
        self.streams = {}

    def run(self):
        self.h2.initiate_connection()
        self._flush()
        while not self.server._stopping.is_set():
            self._pump()
            self._flush()
            if not self._readable():
                continue
            data = self.sock.recv(65536)
            if not data:
                return
            for event in self.h2.receive_data(data):
                if isinstance(event, h2.events.ConnectionTerminated):
                    self._flush()
                    return
                self._handle(event)
            self._flush()

    def _readable(self):
        if isinstance(self.sock, ssl.SSLSocket) and self.sock.pending():
            return True
        readable, _, _ = select.select([self.sock], [], [], 0.05)
        return bool(readable)

    def _flush(self):
        out = self.h2.data_to_send()
        if out:
            self.sock.sendall(out)

    def _handle(self, event):
        if isinstance(event, h2.events.RequestReceived):
            request = RawRequest(headers=list(event.headers), tunnel=self.tunnel)
            self.streams[event.stream_id] = _Stream(request)
            self.server._record(request)
        elif isinstance(event, h2.events.DataReceived):
            stream = self.streams.get(event.stream_id)
            if stream is not None:
                stream.request.body += event.data
            self.h2.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
        elif isinstance(event, h2.events.StreamEnded):
            stream = self.streams.get(event.stream_id)
            if stream is not None and stream.reply is None:
                stream.reply = self.server._reply_for(stream.request)
                stream.chunks = iter(stream.reply.data)
        elif isinstance(event, h2.events.StreamReset):
            stream = self.streams.pop(event.stream_id, None)
            if stream is not None:
                stream.request.reset = True

    def _pump(self):
        for stream_id, stream in list(self.streams.items()):
            if stream.reply is None or stream.closed:
                continue
            reply = stream.reply
            if not stream.headers_sent:
                self.h2.send_headers(stream_id, list(reply.headers))
                stream.headers_sent = True
            while not stream.data_done:
                if not stream.pending:
                    chunk = next(stream.chunks, None)
                    if chunk is None:
                        stream.data_done = True
                        break
                    stream.pending = memoryview(chunk)
                window = min(self.h2.local_flow_control_window(stream_id), self.h2.max_outbound_frame_size)
                if window <= 0:
                    break
                piece, stream.pending = stream.pending[:window], stream.pending[window:]
                self.h2.send_data(stream_id, bytes(piece))
                self._flush()
            if not stream.data_done or reply.stall:
                continue
            if reply.trailers is None:
                self.h2.end_stream(stream_id)
            else:
                self.h2.send_headers(stream_id, list(reply.trailers), end_stream=True)
            stream.closed = True
