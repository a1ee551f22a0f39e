"""A forward proxy for HTTP CONNECT on a loopback port, as companies run
them: it opens tunnels to the names it knows (and only those: it is their
only resolver), logs the head of every request it receives, and may ask for
credentials (Basic).

    proxy = ConnectProxy({"api.corp.test:443": plane.port})
    proxy.start()
    env = {"https_proxy": proxy.url}
    ...
    proxy.requests          # [ProxyRequest(line, authorization), ...]
    proxy.stop()
"""

import base64
import collections
import select
import socket
import threading

ProxyRequest = collections.namedtuple("ProxyRequest", "line authorization")


class ConnectProxy:
    def __init__(self, routes, credentials=None):
        """`routes`: {"host:port" a client asks for: the loopback port it
        reaches}. `credentials`: (user, password) that every request must
        carry, or None."""
        self.routes = dict(routes)
        self._credentials = credentials
        self._lock = threading.Lock()
        self._requests = []
        self._stopping = threading.Event()
        self._listener = None
        self._thread = None
        self.port = None

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    @property
    def requests(self):
        """The head of every request, in arrival order."""
        with self._lock:
            return list(self._requests)

    def tunnels(self):
        """The "host:port" of every CONNECT, in arrival order."""
        return [r.line.split()[1] if len(r.line.split()) > 1 else "" for r in self.requests]

    def log_text(self):
        return "\n".join(f"{r.line} (Proxy-Authorization: {r.authorization})" for r in self.requests)

    def start(self, port=0):
        self._listener = socket.create_server(("127.0.0.1", port))
        self._listener.settimeout(0.1)
        self.port = self._listener.getsockname()[1]
        self._thread = threading.Thread(target=self._accept, name="connect-proxy", daemon=True)
        self._thread.start()
        return self.port

    def stop(self):
        self._stopping.set()
        if self._thread is not None:
            self._thread.join(5)
        if self._listener is not None:
            self._listener.close()

    def _accept(self):
        while not self._stopping.is_set():
            try:
                client, _ = self._listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            threading.Thread(target=self._serve, args=(client,), daemon=True).start()

    def _authorized(self, authorization):
        if self._credentials is None:
            return True
        expected = base64.b64encode(":".join(self._credentials).encode()).decode()
        return authorization == f"Basic {expected}"

    def _serve(self, client):
        with client:
            client.settimeout(5)
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = client.recv(4096)
                if not chunk:
                    return
                head += chunk
            lines = head.split(b"\r\n\r\n", 1)[0].decode("latin-1").split("\r\n")
            fields = dict((name.strip().lower(), value.strip()) for name, _, value in
                          (line.partition(":") for line in lines[1:]))
            authorization = fields.get("proxy-authorization")
            with self._lock:
                self._requests.append(ProxyRequest(lines[0], authorization))
            parts = lines[0].split()
            if not self._authorized(authorization):
                client.sendall(b"HTTP/1.1 407 Proxy Authentication Required\r\n"
                               b"Proxy-Authenticate: Basic realm=\"corp\"\r\nContent-Length: 0\r\n\r\n")
                return
            if len(parts) != 3 or parts[0] != "CONNECT" or parts[1] not in self.routes:
                client.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
                return
            try:
                upstream = socket.create_connection(("127.0.0.1", self.routes[parts[1]]), timeout=5)
            except OSError:
                client.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
                return
            with upstream:
                client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
                rest = head.split(b"\r\n\r\n", 1)[1]
                if rest:
                    upstream.sendall(rest)
                self._pipe(client, upstream)

    def _pipe(self, a, b):
        a.settimeout(None)
        b.settimeout(None)
        peers = {a: b, b: a}
        while not self._stopping.is_set():
            readable, _, _ = select.select(list(peers), [], [], 0.1)
            for sock in readable:
                try:
                    data = sock.recv(65536)
                except OSError:
                    return
                if not data:
                    return
                try:
                    peers[sock].sendall(data)
                except OSError:
                    return
