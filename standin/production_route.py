"""The production control plane's address, routed to a stand-in.

`orbo init` always talks to the built-in production address, so a test
cannot point it elsewhere through the configuration. Instead the route goes
through what the client's gRPC library honours anyway:

- an HTTP CONNECT proxy on a loopback port, named by the `grpc_proxy`
  variable; it tunnels connections for the production host (and no other)
  to the stand-in's TLS port;
- a throw-away certificate authority whose certificate for the production
  host the stand-in presents, and which the client trusts through
  SSL_CERT_FILE.

    route = ProductionRoute(workdir)          # makes the certificates
    plane = ControlPlane(); plane.start(tls=route.server_credentials())
    route.start(plane.port)
    env = route.client_environment()          # grpc_proxy, SSL_CERT_FILE
    ...
    route.stop()
"""

import pathlib
import select
import socket
import subprocess
import threading
import urllib.parse

PRODUCTION_CONTROLPLANE_URL = "https://api.corvane.cloud"


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


class ProductionRoute:
    def __init__(self, workdir, url=PRODUCTION_CONTROLPLANE_URL):
        parts = urllib.parse.urlsplit(url)
        self.host = parts.hostname
        self.port = parts.port or 443
        self.workdir = pathlib.Path(workdir)
        self.workdir.mkdir(parents=True, exist_ok=True)
        self._make_certificates()
        self._listener = None
        self._thread = None
        self._stopping = threading.Event()
        self._target_port = None
        self.tunnels = []  # the "host:port" of every CONNECT, in arrival order
        self._lock = threading.Lock()

    # ------------------------------------------------------------ certificates

    def _make_certificates(self):
        w = self.workdir
        _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                 "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=orbo test authority",
                 "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign",
                 cwd=w)
        _openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                 "-keyout", "server.key", "-out", "server.csr", "-subj", f"/CN={self.host}", cwd=w)
        (w / "server.ext").write_text(f"subjectAltName=DNS:{self.host}\nextendedKeyUsage=serverAuth\n")
        _openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                 "-out", "server.pem", "-days", "2", "-extfile", "server.ext", cwd=w)
        self.ca_file = w / "ca.pem"

    def server_credentials(self):
        """(private key, certificate chain) in PEM, for ControlPlane.start(tls=...)."""
        return ((self.workdir / "server.key").read_bytes(), (self.workdir / "server.pem").read_bytes())

    # ------------------------------------------------------------ the proxy

    def start(self, target_port):
        """Tunnels CONNECTs for the production host to 127.0.0.1:target_port."""
        self._target_port = target_port
        self._listener = socket.create_server(("127.0.0.1", 0))
        self._listener.settimeout(0.1)
        self.proxy_port = self._listener.getsockname()[1]
        self._thread = threading.Thread(target=self._accept, daemon=True)
        self._thread.start()
        return self.proxy_port

    def stop(self):
        self._stopping.set()
        if self._thread is not None:
            self._thread.join(5)
        if self._listener is not None:
            self._listener.close()

    def client_environment(self):
        """The variables that send the client's production calls here."""
        return {
            "grpc_proxy": f"http://127.0.0.1:{self.proxy_port}",
            "SSL_CERT_FILE": str(self.ca_file),
            "SSL_CERT_DIR": None,
            "no_grpc_proxy": None,
            "no_proxy": None,
            "NO_PROXY": None,
        }

    def _accept(self):
        while not self._stopping.is_set():
            try:
                client, _ = self._listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            threading.Thread(target=self._serve, args=(client,), daemon=True).start()

    def _serve(self, client):
        with client:
            client.settimeout(5)
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = client.recv(4096)
                if not chunk:
                    return
                head += chunk
            request_line = head.split(b"\r\n", 1)[0].decode("latin-1")
            parts = request_line.split()
            wanted = f"{self.host}:{self.port}"
            with self._lock:
                self.tunnels.append(parts[1] if len(parts) > 1 else "")
            if len(parts) != 3 or parts[0] != "CONNECT" or parts[1] != wanted:
                client.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
                return
            try:
                upstream = socket.create_connection(("127.0.0.1", self._target_port), timeout=5)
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
