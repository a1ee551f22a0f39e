"""The command against a control plane that breaks the rules of gRPC: replies
sent frame by frame by the raw HTTP/2 stand-in. Every run has a time bound,
so a client that would wait forever fails the test instead of hanging it."""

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
