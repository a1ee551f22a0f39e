"""Stand-in object store: accepts PUTs on the pre-signed URLs it hands out.

    store = ObjectStore()
    store.start()                        # a free loopback port
    plane.upload_url_for = store.presign # the control plane asks it for URLs
    ...
    store.objects()                      # {sha256 hex: content}
    store.foreign_connections()          # connections carrying bytes not their client's

A URL is good for the one digest it was made for. A PUT must carry
"Content-Length", "x-amz-sdk-checksum-algorithm: SHA256" and an
"x-amz-checksum-sha256" that is the base64 SHA-256 of the body, and the body
must hash to the URL's digest; otherwise the store answers as S3 does, with an
XML error document and status 400 (403 for a URL it never signed). With
`verify_checksums` off it checks neither, as some compatible stores and local
emulators do not: it keeps whatever whole body comes under the URL's digest.
With `keep_bodies` on, each record of a PUT keeps the body bytes received,
whole or not. Answers can
be scripted (`fail_next`), for example 403 Access Denied or a 500 whose body
has no <Message>. Stored content is kept by digest; presigning a digest that is
held answers None ("already stored").

A connection whose bytes are not all its own client's (some other writer's
bytes reached its socket) is counted, not served: over https one that does
not begin with a TLS handshake record, or whose later bytes are not records
of its TLS session; over http a request line that is neither a PUT nor a
POST. Such bytes inside an http body fail the checksum instead.

For tools outside this process (the upload benchmark), POST
/_standin/presign/<digest> answers the URL as text, or 204 when the content is
held.
"""

import base64
import dataclasses
import hashlib
import http.server
import pathlib
import re
import secrets
import socket
import socketserver
import ssl
import tempfile
import threading
import time
import urllib.parse

from .serving import Serving, loopback_url, require_loopback

_DIGEST = re.compile(r"[0-9a-f]{64}")
_READ_SIZE = 64 * 1024
# What OpenSSL says of bytes that are not records of the connection's own TLS
# session: plain bytes, or a record it cannot authenticate.
_FOREIGN_RECORD_REASONS = {"WRONG_VERSION_NUMBER", "PACKET_LENGTH_TOO_LONG", "RECORD_LAYER_FAILURE",
                           "DECRYPTION_FAILED_OR_BAD_RECORD_MAC", "BAD_RECORD_MAC", "HTTP_REQUEST",
                           "UNKNOWN_PROTOCOL"}
# The request lines the store serves.
_OWN_METHODS = (b"PUT ", b"POST ")


def s3_error(code, message):
    """The XML error document S3 answers with."""
    return (
        '<?xml version="1.0" encoding="UTF-8"?>\n'
        f"<Error><Code>{code}</Code><Message>{message}</Message>"
        f"<RequestId>{secrets.token_hex(8).upper()}</RequestId></Error>"
    ).encode()


@dataclasses.dataclass
class Failure:
    """A scripted answer: `status` with `body` (bytes or text) as it is."""

    status: int
    body: bytes = b""
    digest: str = None  # answers only PUTs of this digest; None: any
    times: int = 1  # how many PUTs it answers; None: all of them


@dataclasses.dataclass
class Record:
    """One PUT as the store saw it."""

    path: str  # without the query: the signature is not kept
    digest: str
    headers: dict
    length: int  # body bytes received
    status: int
    complete: bool  # the whole declared body arrived
    body: bytes = None  # what arrived of the body, when the store keeps bodies


class ObjectStore(Serving):
    def __init__(self, delay=0.0):
        # Seconds every PUT waits before it answers, standing for the
        # round trip to a remote store.
        self.delay = delay
        # Called (with the digest) before each whole PUT is answered: a
        # test's gate that holds uploads in flight.
        self.hold = None
        # Whether the body must hash to the announced checksum and to the
        # URL's digest; whether each record keeps the body received.
        self.verify_checksums = True
        self.keep_bodies = False
        self._lock = threading.Lock()
        self._objects = {}
        self._signatures = {}  # signature -> digest
        self._failures = []
        self._log = []
        self._connections = 0
        self._foreign = 0
        self._server = None
        self._thread = None
        self.host = None
        self.port = None
        self.tls = False
        self.public_url = None

    # ------------------------------------------------------------ lifecycle

    def start(self, port=0, host="127.0.0.1", tls=None, public_url=None):
        """Serves on a loopback address in a background thread; returns the
        port. With `tls`, a (private key, certificate chain) pair in PEM, it
        serves https only. `public_url` ("https://store.corp.test") is the
        address its pre-signed URLs name instead of its own, for a store that
        clients reach through a proxy."""
        require_loopback(host)
        store = self

        class Handler(_Handler):
            pass

        Handler.store = store
        if tls is None:
            self._server = _Server((host, port), Handler)
        else:
            self._server = _TlsServer((host, port), Handler, tls)
        self.tls = tls is not None
        self.public_url = public_url
        self.host = host
        self.port = self._server.server_address[1]
        self._thread = threading.Thread(target=self._server.serve_forever, name="object-store", daemon=True)
        self._thread.start()
        return self.port

    def stop(self):
        if self._server is not None:
            self._server.shutdown()
            self._server.server_close()
            self._thread.join()
            self._server = None

    @property
    def url(self):
        return self.public_url or loopback_url("https" if self.tls else "http", self.host, self.port)

    # ------------------------------------------------------------ the store

    def presign(self, digest):
        """A pre-signed PUT URL for `digest` (lowercase hex SHA-256), or None
        when the store holds that content already."""
        if not _DIGEST.fullmatch(digest):
            raise ValueError(f"not a lowercase hexadecimal SHA-256: {digest!r}")
        with self._lock:
            if digest in self._objects:
                return None
            signature = secrets.token_hex(16)
            self._signatures[signature] = digest
        query = urllib.parse.urlencode({
            "X-Amz-Algorithm": "AWS4-HMAC-SHA256",
            "X-Amz-Expires": "3600",
            "X-Amz-Signature": signature,
        })
        return f"{self.url}/artifacts/{digest}?{query}"

    def objects(self):
        """Stored content by digest."""
        with self._lock:
            return dict(self._objects)

    def put_object(self, content):
        """Stores `content` directly (content the store already holds); returns its digest."""
        digest = hashlib.sha256(content).hexdigest()
        with self._lock:
            self._objects[digest] = bytes(content)
        return digest

    def fail_next(self, status, message=None, body=None, digest=None, times=1):
        """Scripts the answer of the next PUT(s): `status` with an S3 error
        document holding `message`, or with `body` exactly as given (text or
        bytes; no <Message> unless it has one)."""
        if body is None:
            body = s3_error(_S3_CODES.get(status, "InternalError"), message or "")
        elif isinstance(body, str):
            body = body.encode()
        with self._lock:
            self._failures.append(Failure(status, body, digest, times))

    def connections(self):
        """Connections accepted so far (a client keeps one for many PUTs)."""
        with self._lock:
            return self._connections

    def foreign_connections(self):
        """Connections that carried bytes of another writer than their client:
        over https, ones that did not begin with a TLS handshake record or
        whose later bytes were no records of their session; over http,
        request lines other than PUT and POST."""
        with self._lock:
            return self._foreign

    def requests(self):
        """Every PUT received, in order."""
        with self._lock:
            return list(self._log)

    def reset(self):
        self.hold = None
        self.verify_checksums = True
        self.keep_bodies = False
        with self._lock:
            self._objects.clear()
            self._signatures.clear()
            self._failures.clear()
            self._log.clear()
            self._connections = 0
            self._foreign = 0

    def log_text(self):
        return "\n".join(
            f"PUT {r.path} -> {r.status} ({r.length} bytes{'' if r.complete else ', incomplete'})"
            for r in self.requests()
        )

    # ------------------------------------------------------------ internals

    def _scripted(self, digest):
        with self._lock:
            for failure in self._failures:
                if failure.digest is None or failure.digest == digest:
                    if failure.times is not None:
                        failure.times -= 1
                        if failure.times == 0:
                            self._failures.remove(failure)
                    return failure
        return None

    def _signed_digest(self, signature):
        with self._lock:
            return self._signatures.get(signature)

    def _store(self, digest, content):
        with self._lock:
            self._objects[digest] = content

    def _record(self, record):
        with self._lock:
            self._log.append(record)

    def _count_foreign(self):
        with self._lock:
            self._foreign += 1


_S3_CODES = {400: "BadRequest", 403: "AccessDenied", 404: "NoSuchKey", 411: "MissingContentLength",
             500: "InternalError", 503: "SlowDown"}


class _Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    # Many uploads connect at once; the default backlog of 5 would drop them.
    request_queue_size = 256


class _TlsServer(_Server):
    """The server over TLS: each connection's handshake runs on its own thread."""

    def __init__(self, address, handler, tls):
        super().__init__(address, handler)
        self._context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        with tempfile.TemporaryDirectory() as directory:
            key, certificate = pathlib.Path(directory, "key.pem"), pathlib.Path(directory, "cert.pem")
            key.write_bytes(tls[0])
            certificate.write_bytes(tls[1])
            self._context.load_cert_chain(certificate, key)

    def finish_request(self, request, client_address):
        try:
            # A TLS record's header: its type (22, handshake) and its
            # version's first byte (3), of which the first arrive at once.
            head = request.recv(2, socket.MSG_PEEK)
        except OSError:
            return
        if head and (head[0] != 22 or len(head) > 1 and head[1] != 3):
            self.RequestHandlerClass.store._count_foreign()
            return
        try:
            request = self._context.wrap_socket(request, server_side=True)
        except ssl.SSLError as error:
            if error.reason in _FOREIGN_RECORD_REASONS:
                self.RequestHandlerClass.store._count_foreign()
            return  # otherwise a client that refused the certificate
        except OSError:
            return
        super().finish_request(request, client_address)


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Headers and body leave in separate writes; with Nagle's algorithm on a
    # kept-alive connection the body would wait for the peer's delayed ACK.
    disable_nagle_algorithm = True
    store = None

    def log_message(self, format, *args):  # the store keeps its own log
        pass

    def setup(self):
        super().setup()
        with self.store._lock:
            self.store._connections += 1

    def handle(self):
        try:
            super().handle()
        except ssl.SSLError as error:
            if error.reason in _FOREIGN_RECORD_REASONS:
                self.store._count_foreign()
        except OSError:
            pass  # a client that went away

    def parse_request(self):
        if not self.raw_requestline.startswith(_OWN_METHODS):
            self.store._count_foreign()
        return super().parse_request()

    def _answer(self, status, body=b"", headers=()):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        if body:
            self.send_header("Content-Type", "application/xml")
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        if body:
            self.wfile.write(body)

    def do_POST(self):
        match = re.fullmatch(r"/_standin/presign/([0-9a-f]{64})", urllib.parse.urlsplit(self.path).path)
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            self.rfile.read(length)
        if not match:
            self._answer(404, s3_error("NoSuchKey", "The specified key does not exist."))
            return
        url = self.store.presign(match.group(1))
        if url is None:
            self._answer(204)
        else:
            body = url.encode()
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    def do_PUT(self):
        parts = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(parts.query)
        match = re.fullmatch(r"/artifacts/([0-9a-f]{64})", parts.path)
        digest = match.group(1) if match else ""
        headers = {name.lower(): value for name, value in self.headers.items()}
        record = Record(parts.path, digest, headers, 0, 0, False)

        def finish(status, body=b"", extra=()):
            record.status = status
            self.store._record(record)
            self._answer(status, body, extra)

        if "content-length" not in headers or "chunked" in headers.get("transfer-encoding", ""):
            self.close_connection = True
            finish(411, s3_error("MissingContentLength", "You must provide the Content-Length HTTP header."))
            self._drain()
            return
        declared = int(headers["content-length"])
        content = self._read_body(declared)
        record.length = len(content)
        if self.store.keep_bodies:
            record.body = content
        if len(content) < declared:
            # The client gave up mid-body: nothing is stored, nothing answered.
            self.close_connection = True
            self.store._record(record)
            return
        record.complete = True
        if self.store.delay:
            time.sleep(self.store.delay)
        if self.store.hold is not None:
            self.store.hold(digest)

        scripted = self.store._scripted(digest)
        if scripted is not None:
            finish(scripted.status, scripted.body)
            return
        signature = (query.get("X-Amz-Signature") or [""])[0]
        if not match or self.store._signed_digest(signature) != digest:
            finish(403, s3_error("AccessDenied", "Access Denied"))
            return
        if not self.store.verify_checksums:
            self.store._store(digest, content)
            finish(200)
            return
        if headers.get("x-amz-sdk-checksum-algorithm") != "SHA256":
            finish(400, s3_error("InvalidRequest", "x-amz-sdk-checksum-algorithm must be SHA256."))
            return
        claimed = headers.get("x-amz-checksum-sha256")
        if claimed is None:
            finish(400, s3_error("InvalidRequest", "Missing required header x-amz-checksum-sha256."))
            return
        actual = hashlib.sha256(content).digest()
        if claimed != base64.b64encode(actual).decode():
            finish(400, s3_error("BadDigest", "The SHA256 you specified did not match the calculated checksum."))
            return
        if actual.hex() != digest:
            finish(400, s3_error("BadDigest", "The content does not match the digest the URL was signed for."))
            return
        self.store._store(digest, content)
        finish(200, b"", [("x-amz-checksum-sha256", claimed)])

    def _drain(self):
        """Reads what the client still sends, until it closes (or a second
        passes): closing with unread data would reset the connection under a
        client that is still sending its body, before it reads the answer."""
        self.connection.settimeout(1.0)
        try:
            while self.rfile.read1(_READ_SIZE):
                pass
        except OSError:
            pass

    def _read_body(self, length):
        chunks = []
        remaining = length
        while remaining > 0:
            try:
                chunk = self.rfile.read(min(_READ_SIZE, remaining))
            except OSError:  # a client that gave up mid-body
                break
            if not chunk:
                break
            chunks.append(chunk)
            remaining -= len(chunk)
        return b"".join(chunks)


def main(argv=None):
    """python -m standin.object_store [--port N]: serves until interrupted."""
    import argparse
    import signal

    parser = argparse.ArgumentParser(prog="python -m standin.object_store", description=main.__doc__)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0, help="port (0 picks a free one)")
    args = parser.parse_args(argv)
    store = ObjectStore()
    store.start(port=args.port, host=args.host)
    print(f"stand-in object store listening on {store.url}", flush=True)
    done = threading.Event()
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: done.set())
    done.wait()
    store.stop()
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
