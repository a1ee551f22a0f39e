"""A stand-in for the platform's control plane: all eight services on a
loopback port, with scripted replies and a log of every request.

    plane = ControlPlane()
    port = plane.start()
    plane.script("GetDeploymentByName", status="NOT_FOUND", details="no such deployment")
    plane.script("ListSpaces", reply={"spaces": [{"space_id": "s1", "name": "one"}]})
    plane.script("CreateJob", raw=b"\\x0a\\x02\\x2a\\x00")      # bytes sent as they are
    plane.script("ListOrganizations", delay=0.5)           # the default reply, late
    ... run the client against plane.url ...
    [r.message for r in plane.requests("CreateJob")]
    plane.wait_for_requests(1, "CreateJob")                 # True once one has arrived

A method is named by its bare name ("ListSpaces"), "SpaceService/ListSpaces"
or its full path. Unscripted calls get the default replies of
standin/defaults.py, which keep a small in-memory state (created spaces,
deployments, packages...) so that end-to-end runs work without scripting.
"""

import collections
import concurrent.futures
import dataclasses
import threading
import time

import grpc
from google.protobuf import json_format

from . import defaults as _defaults
from . import protos
from .serving import Serving, loopback_url, require_loopback


@dataclasses.dataclass
class Request:
    """One call as the stand-in received it."""

    method: str  # full path, "/public.space.v1.SpaceService/ListSpaces"
    metadata: list  # [(key, value)] in arrival order
    raw: list  # the serialized request messages
    messages: list  # the same, parsed (None where parsing failed)
    errors: list  # parse error texts, one per message (None when it parsed)
    peer: str = ""  # the client's address, "ipv4:127.0.0.1:40312": one per connection

    @property
    def message(self):
        """The request message of a unary call (the first of a stream)."""
        return self.messages[0] if self.messages else None

    def header(self, key):
        """The first metadata value under `key`, or None."""
        for name, value in self.metadata:
            if name == key:
                return value
        return None


@dataclasses.dataclass
class Reply:
    """A scripted answer: a message (or dict), raw bytes, or a status."""

    message: object = None
    raw: bytes = None
    status: object = None  # grpc.StatusCode, its name ("NOT_FOUND") or number
    details: str = ""
    trailing_metadata: tuple = ()
    delay: float = 0.0
    handler: object = None  # callable(request: Request, plane) -> message, dict, bytes or Reply
    times: int = None  # how many calls it answers; None: all of them


def status_code(status):
    if isinstance(status, grpc.StatusCode):
        return status
    if isinstance(status, int):
        for code in grpc.StatusCode:
            if code.value[0] == status:
                return code
        raise ValueError(f"no gRPC status code {status}")
    return grpc.StatusCode[str(status).upper()]


class ControlPlane(Serving):
    def __init__(self, max_workers=16):
        self.contract = protos.contract()
        self.state = _defaults.State()
        # Upload address for an artifact digest; None answers "already stored".
        self.upload_url_for = None
        self._max_workers = max_workers
        self._lock = threading.Lock()
        self._arrived = threading.Condition(self._lock)
        self._scripts = collections.defaultdict(list)
        self._log = []
        self._server = None
        self.port = None
        self.tls = False
        self._tls_pair = None

    # ------------------------------------------------------------ lifecycle

    def start(self, port=0, host="127.0.0.1", tls=None, options=()):
        """Serves on a loopback address; returns the port. With `tls`, a
        (private key, certificate chain) pair in PEM, it serves TLS only and
        `url` is an https one. `options` are more gRPC server options, such
        as ("grpc.max_connection_idle_ms", 300)."""
        require_loopback(host)
        self._server = grpc.server(
            concurrent.futures.ThreadPoolExecutor(max_workers=self._max_workers),
            handlers=[self._handlers()],
            options=[("grpc.so_reuseport", 0), *options],
        )
        address = f"[{host}]:{port}" if ":" in host else f"{host}:{port}"
        if tls is None:
            self.port = self._server.add_insecure_port(address)
        else:
            self.port = self._server.add_secure_port(address, grpc.ssl_server_credentials([tls]))
        self.tls = tls is not None
        self._tls_pair = tls
        if not self.port:
            raise OSError(f"cannot listen on {address}")
        self.host = host
        self._server.start()
        return self.port

    def stop(self, grace=None):
        if self._server is not None:
            self._server.stop(grace).wait()
            self._server = None

    def restart(self, grace=None, options=()):
        """Stops serving and serves again on the same address, as a restarted
        control plane does: clients' connections end, scripts, log and state
        stay."""
        tls = self._tls_pair
        self.stop(grace)
        self.start(self.port, self.host, tls, options)

    @property
    def url(self):
        """The control-plane URL a client is configured with."""
        return loopback_url("https" if self.tls else "http", self.host, self.port)

    # ------------------------------------------------------------ scripting

    def script(self, method, reply=None, *, raw=None, status=None, details="", trailing_metadata=(),
               delay=0.0, handler=None, times=None):
        """Queues an answer for `method`. Scripts answer in the order they were
        queued; one with `times` answers that many calls and then gives way to
        the next; without `times` it answers every later call. With nothing
        but a delay, the default reply is sent late."""
        path = self.contract.method(method).path
        entry = Reply(message=reply, raw=raw, status=status, details=details,
                      trailing_metadata=tuple(trailing_metadata), delay=delay, handler=handler, times=times)
        if status is not None:
            status_code(status)  # fail here, not in the server thread
        with self._lock:
            self._scripts[path].append(entry)

    def requests(self, method=None):
        """The calls received so far (of one method, or all), oldest first."""
        with self._lock:
            log = list(self._log)
        if method is None:
            return log
        path = self.contract.method(method).path
        return [r for r in log if r.method == path]

    def wait_for_requests(self, count=1, method=None, timeout=10.0):
        """Whether `count` calls (of one method, or all) have arrived within
        `timeout` seconds. A call is logged as it arrives, before any delay
        or handler holds its reply."""
        path = None if method is None else self.contract.method(method).path
        with self._arrived:
            return self._arrived.wait_for(
                lambda: sum(1 for r in self._log if path is None or r.method == path) >= count, timeout)

    def peers(self, method=None):
        """The distinct client connections the calls so far came over."""
        return {r.peer for r in self.requests(method)}

    def reset(self):
        """Forgets scripts, the request log and the in-memory state."""
        with self._lock:
            self._scripts.clear()
            self._log.clear()
            self.state = _defaults.State()

    def message(self, full_name, **fields):
        """A message of the contract, e.g. message("common.v1.Space", name="x")."""
        return self.contract.message(full_name, **fields)

    def log_text(self):
        """The request log, one call per paragraph, for failing tests to show."""
        lines = []
        for r in self.requests():
            lines.append(r.method)
            for key, value in r.metadata:
                shown = "Bearer <redacted>" if key == "authorization" and str(value).startswith("Bearer ") else value
                lines.append(f"  {key}: {shown}")
            for message, error, raw in zip(r.messages, r.errors, r.raw):
                if error is not None:
                    lines.append(f"  unreadable ({error}): {raw.hex()}")
                else:
                    text = json_format.MessageToJson(message, preserving_proto_field_name=True, indent=None)
                    lines.append(f"  {text}")
        return "\n".join(lines)

    # ------------------------------------------------------------ serving

    def _handlers(self):
        handlers = {}
        for path, method in self.contract.methods.items():
            if method.client_streaming:
                handler = grpc.stream_unary_rpc_method_handler(
                    self._stream_call(method), request_deserializer=None, response_serializer=_serialize)
            else:
                handler = grpc.unary_unary_rpc_method_handler(
                    self._unary_call(method), request_deserializer=None, response_serializer=_serialize)
            handlers[path] = handler
        return _Router(handlers)

    def _unary_call(self, method):
        def call(raw, context):
            return self._answer(method, [raw], context)
        return call

    def _stream_call(self, method):
        def call(iterator, context):
            return self._answer(method, list(iterator), context)
        return call

    def _answer(self, method, raws, context):
        request = Request(method=method.path, metadata=[(m.key, m.value) for m in context.invocation_metadata()],
                          raw=[bytes(r) for r in raws], messages=[], errors=[], peer=context.peer())
        for raw in request.raw:
            try:
                request.messages.append(method.request.FromString(raw))
                request.errors.append(None)
            except Exception as error:  # the client wrote bytes the contract cannot read
                request.messages.append(None)
                request.errors.append(str(error) or type(error).__name__)
        with self._lock:
            self._log.append(request)
            self._arrived.notify_all()
            reply = self._next_script(method.path)
            # A reply that is late (a delay, a held handler) must not reach the
            # state of whatever test runs after a reset: it answers from the
            # state the call arrived in.
            plane = _CallView(self, self.state)
        if any(e is not None for e in request.errors):
            context.abort(grpc.StatusCode.INVALID_ARGUMENT, "stand-in could not read the request: "
                          + "; ".join(e for e in request.errors if e is not None))
        if reply is None:
            reply = Reply()
        if reply.delay:
            time.sleep(reply.delay)
        return self._send(plane, method, request, reply, context)

    def _next_script(self, path):
        queue = self._scripts.get(path)
        if not queue:
            return None
        entry = queue[0]
        if entry.times is not None:
            entry.times -= 1
            if entry.times <= 0:
                queue.pop(0)
        return entry

    def _send(self, plane, method, request, reply, context):
        if reply.trailing_metadata:
            context.set_trailing_metadata(reply.trailing_metadata)
        if reply.status is not None:
            context.abort(status_code(reply.status), reply.details)
        if reply.raw is not None:
            return bytes(reply.raw)
        answer = reply.message
        if reply.handler is not None:
            answer = reply.handler(request, plane)
        elif answer is None:
            answer = _defaults.reply(plane, method, request)
        if isinstance(answer, Reply):
            return self._send(plane, method, request, answer, context)
        if isinstance(answer, (bytes, bytearray)):
            return bytes(answer)
        if isinstance(answer, dict):
            return json_format.ParseDict(answer, method.response())
        return answer


def _serialize(reply):
    if isinstance(reply, (bytes, bytearray)):
        return bytes(reply)
    return reply.SerializeToString()


class _CallView:
    """The plane as one call sees it: its own state, everything else shared."""

    def __init__(self, plane, state):
        self._plane = plane
        self.state = state

    def __getattr__(self, name):
        return getattr(self._plane, name)


class _Router(grpc.GenericRpcHandler):
    def __init__(self, handlers):
        self._handlers = handlers

    def service(self, handler_call_details):
        return self._handlers.get(handler_call_details.method)
