"""The command against a control plane that breaks the rules of gRPC: replies
sent frame by frame by the raw HTTP/2 stand-in. Every run has a time bound,
so a client that would wait forever fails the test instead of hanging it."""

import subprocess

import pytest

from conftest import write_token_cache, config_yaml
from standin.protos import contract
from standin.raw_http2 import GRPC_HEADERS, RawHttp2Server, RawReply, grpc_frame

NO_METADATA = "details: [], metadata: MetadataMap { headers: {} }"
# Long enough for any of these runs to end at once; they either end or hang.
RUN_TIMEOUT = 10


def list_spaces_reply(*space_ids):
    reply = contract().method("ListSpaces").response()
    for space_id in space_ids:
        reply.spaces.add(space_id=space_id, name=space_id)
    return reply.SerializeToString()


@pytest.fixture
def raw_server(request):
    """raw_server(reply, **options) starts a RawHttp2Server; its requests are
    printed when the test fails."""
    servers = []

    def start(reply, **options):
        server = RawHttp2Server(reply, **options)
        server.start()
        servers.append(server)
        return server

    yield start
    report = getattr(request.node, "report_call", None)
    for server in servers:
        if report is not None and report.failed:
            print(f"\n--- raw HTTP/2 stand-in requests ({server.url}) ---")
            for received in server.requests():
                print(received)
        server.stop()


@pytest.fixture
def spaces_list(run_orbo, home):
    """Runs `orbo spaces list` against `url` with a configured home and a
    cached token; its OrboResult."""

    def run(url, env=None):
        directory = home / ".orbo"
        directory.mkdir(mode=0o700, exist_ok=True)
        (directory / "config.yaml").write_text(config_yaml(url))
        write_token_cache(home)
        return run_orbo("spaces", "list", env=env, timeout=RUN_TIMEOUT)

    return run


def failure_line(status, message):
    return f"\nRuntimeError: Failed to list spaces: status: {status}, message: \"{message}\", {NO_METADATA}\n"


# ---------------------------------------------------------------- messages after the first

def test_messages_after_the_first_are_dropped(spaces_list, raw_server):
    server = raw_server(RawReply(data=[grpc_frame(list_spaces_reply("space-first")),
                                       grpc_frame(list_spaces_reply("space-second"))]))
    result = spaces_list(server.url)
    assert (result.status, result.stderr) == (0, ""), result
    assert "space-first" in result.stdout
    assert "space-second" not in result.stdout


@pytest.mark.parametrize("data, trailers, expected", [
    pytest.param([grpc_frame(b""), grpc_frame(b""), grpc_frame(b"")],
                 (("grpc-status", "5"), ("grpc-message", "gone")),
                 failure_line("NotFound", "gone"), id="then-a-status"),
    pytest.param([grpc_frame(b""), grpc_frame(b"x" * (4 * 1024 * 1024 + 1))], (("grpc-status", "0"),),
                 failure_line("OutOfRange", "Error, decoded message length too large: "
                                            "found 4194305 bytes, the limit is: 4194304 bytes"),
                 id="second-over-the-limit"),
])
def test_messages_after_the_first_are_checked(spaces_list, raw_server, data, trailers, expected):
    server = raw_server(RawReply(data=data, trailers=trailers))
    result = spaces_list(server.url)
    assert (result.status, result.stdout) == (1, "")
    assert result.stderr.endswith(expected), result.stderr


# ---------------------------------------------------------------- compressed flag

COMPRESSED_WITHOUT_ENCODING = failure_line(
    "Internal", "protocol error: received message with compressed-flag but no grpc-encoding was specified")


@pytest.mark.parametrize("headers, data", [
    pytest.param(GRPC_HEADERS, [grpc_frame(b"", compressed=True)], id="no-encoding"),
    pytest.param(GRPC_HEADERS + (("grpc-encoding", "identity"),), [grpc_frame(b"", compressed=True)],
                 id="identity"),
    pytest.param(GRPC_HEADERS, [grpc_frame(b""), grpc_frame(b"", compressed=True)], id="second-message"),
])
def test_a_message_flagged_as_compressed_needs_an_encoding(spaces_list, raw_server, headers, data):
    server = raw_server(RawReply(headers=headers, data=data))
    result = spaces_list(server.url)
    assert (result.status, result.stdout) == (1, "")
    assert result.stderr.endswith(COMPRESSED_WITHOUT_ENCODING), result.stderr


# ---------------------------------------------------------------- TLS

@pytest.fixture(scope="session")
def tls_identity(tmp_path_factory):
    """(certificate file, key file): a self-signed certificate for localhost
    and 127.0.0.1, which the client trusts through SSL_CERT_FILE."""
    directory = tmp_path_factory.mktemp("tls")
    certificate, key = directory / "cert.pem", directory / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", str(key), "-out", str(certificate), "-days", "2", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                   check=True, capture_output=True, timeout=60)
    return str(certificate), str(key)


# Submits a job through the SDK, whose error text shows the whole cause chain.
SDK_SUBMISSION = """
import asyncio, orbo
env = orbo._Env.new("3.11")
job = orbo._Job.new("training", env)
job.main = orbo._Function.from_code("main", "def main():\\n    pass")

async def submit():
    await orbo._Client.default().run(job, {})

try:
    asyncio.run(submit())
except RuntimeError as error:
    print(error)
"""


@pytest.mark.parametrize("alpn", [None, ("http/1.1",)], ids=["no-alpn", "http1-only"])
def test_a_tls_server_without_http2_is_named_as_such(run_orbo, home, raw_server, tls_identity, alpn):
    server = raw_server(RawReply(data=[grpc_frame(b"")]), tls=tls_identity, alpn=alpn)
    directory = home / ".orbo"
    directory.mkdir(mode=0o700)
    (directory / "config.yaml").write_text(config_yaml(server.url))
    write_token_cache(home)
    result = run_orbo(argv="['submit']", code=SDK_SUBMISSION, timeout=RUN_TIMEOUT,
                      env={"SSL_CERT_FILE": tls_identity[0], "SSL_CERT_DIR": None, "USER": "alice"})
    assert result.stdout == (f"Failed to connect to endpoint {server.url}\n\nCaused by:\n"
                             "    0: transport error\n    1: HTTP/2 was not negotiated.\n"), result
    assert server.requests() == []


# ---------------------------------------------------------------- the authority requests name

def test_requests_name_the_authority_of_a_url_with_a_port(spaces_list, raw_server):
    server = raw_server(RawReply(data=[grpc_frame(b"")]))
    url = f"http://localhost:{server.port}"
    assert spaces_list(url).status == 0
    assert [r.header(":authority") for r in server.requests()] == [f"localhost:{server.port}"]


# A loopback name takes the token in cleartext: it must reach this machine's
# loopback without a name server's say ("localhost." is not in the hosts file
# and goes to one).
@pytest.mark.parametrize("host", ["localhost.", "LOCALHOST", "Localhost"])
def test_loopback_names_reach_the_loopback_without_a_look_up(spaces_list, raw_server, host):
    server = raw_server(RawReply(data=[grpc_frame(b"")]))
    result = spaces_list(f"http://{host}:{server.port}")
    assert (result.status, result.stderr) == (0, ""), result
    assert [r.header(":authority") for r in server.requests()] == [f"{host}:{server.port}"]


def test_requests_to_a_url_without_a_port_name_no_port(spaces_list, raw_server):
    # The default port of http is privileged; a loopback address of its own
    # keeps clear of anything else on port 80.
    try:
        server = raw_server(RawReply(data=[grpc_frame(b"")]), host="127.0.0.77", port=80)
    except OSError as error:
        pytest.skip(f"cannot listen on 127.0.0.77:80: {error}")
    assert spaces_list("http://127.0.0.77").status == 0
    assert [r.header(":authority") for r in server.requests()] == ["127.0.0.77"]


def test_tls_requests_to_a_url_without_a_port_name_no_port(spaces_list, raw_server, tls_identity):
    # The https default port is reached through a forward proxy that the
    # stand-in plays itself: the tunnel goes to port 443, the requests inside
    # name the URL's host alone.
    server = raw_server(RawReply(data=[grpc_frame(b"")]), tls=tls_identity, proxy=True)
    proxy = f"http://127.0.0.1:{server.port}"
    result = spaces_list("https://localhost", env={
        "SSL_CERT_FILE": tls_identity[0], "SSL_CERT_DIR": None, "grpc_proxy": proxy, "https_proxy": proxy,
        "no_proxy": None, "NO_PROXY": None})
    assert (result.status, result.stderr) == (0, ""), result
    assert [(r.tunnel, r.header(":authority")) for r in server.requests()] == [("localhost:443", "localhost")]
