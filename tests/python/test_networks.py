"""Company networks end to end: a TLS control plane and object store that
only a forward proxy can reach by name, company certificate authorities named
as users name them, and an OpenSSL configuration that turns FIPS on. Both
sides of a submission (the control-plane calls and the uploads) must take
the same road and trust the same roots.

The proxied tests run in a network namespace of their own, which has nothing
but a loopback interface: no name can be looked up and no address reached
outside this machine, so only the proxy can resolve the stand-ins' names."""

import base64
import ctypes
import fcntl
import os
import re
import secrets
import socket
import string
import struct
import subprocess
import sys
import urllib.parse

import pytest
from standin import ControlPlane, ObjectStore, defaults
from standin.connect_proxy import ConnectProxy
from standin.pki import Pki

import conftest
from sdk_program import SdkProgram

CONTROL_PLANE_HOST = "api.corp.test"
STORE_HOST = "store.corp.test"
PROXY_VARIABLES = ("http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY",
                   "grpc_proxy", "no_grpc_proxy")
BROKEN_BLOCK = "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n"
CLONE_NEWNET = 0x40000000


def _bring_loopback_up():
    siocgifflags, siocsifflags, iff_up = 0x8913, 0x8914, 0x1
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        request = struct.pack("16sH14x", b"lo", 0)
        flags = struct.unpack("16sH14x", fcntl.ioctl(sock, siocgifflags, request))[1]
        fcntl.ioctl(sock, siocsifflags, struct.pack("16sH14x", b"lo", flags | iff_up))


@pytest.fixture
def private_network():
    """This thread in a network namespace of its own with only its loopback
    interface, for the test's length: the stand-ins it starts and the
    programs it runs live there. (CI runs as root; elsewhere it is skipped.)"""
    libc = ctypes.CDLL(None, use_errno=True)
    original = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
    if libc.unshare(CLONE_NEWNET) != 0:
        os.close(original)
        pytest.skip(f"no network namespace of the test's own: {os.strerror(ctypes.get_errno())}")
    try:
        _bring_loopback_up()
        yield
    finally:
        libc.setns(original, CLONE_NEWNET)
        os.close(original)


class Corp:
    """A company's side of the network: its authority, a TLS control plane and
    object store, the configured HOME, and proxies that reach them."""

    def __init__(self, tmp_path, home):
        self.tmp_path = tmp_path
        self.home = home
        self.pki = Pki(tmp_path / "pki", names=[CONTROL_PLANE_HOST, STORE_HOST], addresses=["127.0.0.1"])
        self.plane = ControlPlane()
        self.store = ObjectStore()
        self.proxies = []
        self.programs = []

    def serve(self, named, tls=True, store_tls=True):
        """The stand-ins under the company's names (reached through a proxy
        only) or under their loopback address; both speak TLS unless told
        otherwise."""
        self.plane.start(tls=self.pki.server_credentials() if tls else None)
        self.store.start(tls=self.pki.server_credentials() if store_tls else None,
                         public_url=f"https://{STORE_HOST}" if named else None)
        self.plane.upload_url_for = self.store.presign
        url = f"https://{CONTROL_PLANE_HOST}" if named else self.plane.url
        directory = self.home / ".orbo"
        directory.mkdir(mode=0o700, exist_ok=True)
        (directory / "config.yaml").write_text(conftest.config_yaml(
            url, deployment={"name": "standin", "id": defaults.DEPLOYMENT_ID},
            space={"name": "default", "id": defaults.SPACE_ID}))
        conftest.write_token_cache(self.home)

    def proxy(self, credentials=None):
        proxy = ConnectProxy({f"{CONTROL_PLANE_HOST}:443": self.plane.port, f"{STORE_HOST}:443": self.store.port},
                             credentials)
        proxy.start()
        self.proxies.append(proxy)
        return proxy

    def program(self, env, args=()):
        """The long-lived SDK program (tests/python/sdk_program.py) with `env`
        and `args`."""
        self.programs.append(SdkProgram(self.tmp_path, {"USER": "alice", **env}, args=args))
        return self.programs[-1]

    def record_upload_urls(self):
        """The pre-signed URLs the control plane hands out from now on (a list
        that grows)."""
        urls = []

        def presign(digest):
            url = self.store.presign(digest)
            if url is not None:
                urls.append(url)
            return url

        self.plane.upload_url_for = presign
        return urls

    def written(self, stderr):
        """What an orbo process wrote: `stderr`, then every file under HOME
        but the token cache, and under TMPDIR."""
        texts = [stderr]
        for directory in (self.home, self.tmp_path / "tmp"):
            for path in sorted(directory.rglob("*")):
                if path.is_file() and path != self.home / ".orbo" / "auth_token.json":
                    texts.append(path.read_text(errors="replace"))
        return "\n".join(texts)

    def submit(self, env):
        """One submission of a new program: "ok" or its error text."""
        return self.program(env).run()[0]

    def stop(self):
        for program in self.programs:
            program.close()
        for proxy in self.proxies:
            proxy.stop()
        self.store.stop()
        self.plane.stop()


@pytest.fixture
def corp(tmp_path, home, monkeypatch, request):
    for name in PROXY_VARIABLES + ("SSL_CERT_FILE", "SSL_CERT_DIR", "OPENSSL_CONF"):
        monkeypatch.delenv(name, raising=False)
    company = Corp(tmp_path, home)
    yield company
    report = getattr(request.node, "report_call", None)
    if report is not None and report.failed:
        print("\n--- control plane ---\n" + company.plane.log_text())
        print("\n--- object store ---\n" + company.store.log_text())
        for proxy in company.proxies:
            print("\n--- proxy ---\n" + proxy.log_text())
        for program in company.programs:
            print("\n--- program stderr ---\n" + program.stderr())
    company.stop()


def basic(user, password):
    return "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()


# How users name a proxy; every one must carry both sides.
PROXY_ROWS = {
    "HTTPS_PROXY alone": (lambda port: {"HTTPS_PROXY": f"http://127.0.0.1:{port}"}, None),
    "https_proxy without a scheme": (lambda port: {"https_proxy": f"127.0.0.1:{port}"}, None),
    "a percent-escaped password": (lambda port: {"https_proxy": f"http://alice:s3cr%40t@127.0.0.1:{port}"},
                                   ("alice", "s3cr@t")),
    # Decoded once: "%2534" is "%34", which neither side decodes again.
    "a password holding %34": (lambda port: {"https_proxy": f"http://alice:yq8vBYFt%2534Nl@127.0.0.1:{port}"},
                               ("alice", "yq8vBYFt%34Nl")),
    "all_proxy": (lambda port: {"all_proxy": f"http://127.0.0.1:{port}"}, None),
    # An empty variable counts as unset, as libcurl reads them.
    "https_proxy= beside HTTPS_PROXY": (lambda port: {"https_proxy": "", "HTTPS_PROXY": f"http://127.0.0.1:{port}"},
                                        None),
    "all_proxy= beside ALL_PROXY": (lambda port: {"all_proxy": "", "ALL_PROXY": f"http://127.0.0.1:{port}"}, None),
}


@pytest.mark.parametrize("row", PROXY_ROWS)
def test_both_sides_go_through_the_proxy_the_environment_names(private_network, corp, row):
    variables, credentials = PROXY_ROWS[row]
    corp.serve(named=True)
    proxy = corp.proxy(credentials)
    assert corp.submit({"SSL_CERT_FILE": str(corp.pki.ca_file), **variables(proxy.port)}) == "ok"
    tunnels = set(proxy.tunnels())
    assert tunnels == {f"{CONTROL_PLANE_HOST}:443", f"{STORE_HOST}:443"}
    assert corp.store.objects(), "nothing was uploaded"
    expected = basic(*credentials) if credentials else None
    assert {r.authorization for r in proxy.requests} == {expected}


# Exceptions the way users write them: the hosts they name are reached directly.
EXCEPTION_ROWS = {
    "NO_PROXY in upper case": {"NO_PROXY": "127.0.0.1"},
    "no_proxy=*": {"no_proxy": "*"},
    "a network": {"no_proxy": "example.org, 127.0.0.0/8"},
    "no_proxy= beside NO_PROXY": {"no_proxy": "", "NO_PROXY": "127.0.0.1"},
}


@pytest.mark.parametrize("row", EXCEPTION_ROWS)
def test_hosts_the_exceptions_name_are_reached_directly(private_network, corp, row):
    corp.serve(named=False)
    proxy = corp.proxy()
    env = {"SSL_CERT_FILE": str(corp.pki.ca_file), "https_proxy": proxy.url, **EXCEPTION_ROWS[row]}
    assert corp.submit(env) == "ok"
    assert corp.store.objects(), "nothing was uploaded"
    assert proxy.requests == []


def test_a_proxy_the_control_plane_cannot_use_is_named_without_its_password(private_network, corp):
    corp.serve(named=True)
    error = corp.submit({"SSL_CERT_FILE": str(corp.pki.ca_file), "https_proxy": "socks5://alice:secret@127.0.0.1:9"})
    assert error == (
        f"Failed to create channel at path https://{CONTROL_PLANE_HOST}\n\nCaused by:\n"
        "    the proxy that https_proxy names (socks5://127.0.0.1:9) cannot carry the control-plane connection: "
        "only http:// proxies can")


@pytest.mark.parametrize("value", ["alice:s3://cr3t@127.0.0.1:3128", "http://alice:1234/5678@127.0.0.1:3128"])
def test_a_proxy_value_with_an_unencoded_password_is_refused_without_showing_it(corp, value):
    corp.serve(named=False)
    program = corp.program({"SSL_CERT_FILE": str(corp.pki.ca_file), "https_proxy": value, "ORBO_LOG": "debug"})
    [error] = program.run()
    assert error == (
        f"Failed to create channel at path {corp.plane.url}\n\nCaused by:\n"
        "    the proxy that https_proxy names cannot be used: a '/', '?' or '#' in its user or password must be "
        "percent-encoded")
    for part in ("alice", "cr3t", "1234", "5678"):
        assert part not in program.stderr()


def company_bundle(corp, layout):
    """The environment that names the company's authority as `layout` says."""
    if layout == "bundle with a broken block":
        bundle = corp.tmp_path / "bundle.pem"
        bundle.write_text(BROKEN_BLOCK + corp.pki.ca_file.read_text())
        return {"SSL_CERT_FILE": str(bundle)}
    if layout == "trusted certificate blocks":
        # OpenSSL's own form, with trust settings: "BEGIN TRUSTED CERTIFICATE".
        bundle = corp.tmp_path / "trusted.pem"
        subprocess.run(["openssl", "x509", "-in", str(corp.pki.ca_file), "-addtrust", "serverAuth", "-trustout",
                        "-out", str(bundle)], check=True, capture_output=True)
        assert "BEGIN TRUSTED CERTIFICATE" in bundle.read_text()
        return {"SSL_CERT_FILE": str(bundle)}
    directory = corp.tmp_path / "company-certs"
    directory.mkdir()
    (directory / "company-ca.pem").write_text(corp.pki.ca_file.read_text())
    return {"SSL_CERT_DIR": str(directory)}


@pytest.mark.parametrize("layout", ["bundle with a broken block", "directory without hash links",
                                    "trusted certificate blocks"])
def test_a_store_the_variables_name_serves_both_sides(corp, layout):
    corp.serve(named=False)
    assert corp.submit(company_bundle(corp, layout)) == "ok"
    assert corp.store.objects(), "nothing was uploaded"


def test_a_long_lived_program_trusts_an_authority_added_after_its_first_submission(corp):
    corp.serve(named=False)
    other = Pki(corp.tmp_path / "other", names=["other.test"])
    bundle = corp.tmp_path / "bundle.pem"
    bundle.write_text(other.ca_file.read_text())
    program = corp.program({"SSL_CERT_FILE": str(bundle)})
    [error] = program.run()
    assert error.startswith(f"Failed to connect to endpoint {corp.plane.url}\n")
    assert not corp.store.objects()
    bundle.write_text(other.ca_file.read_text() + corp.pki.ca_file.read_text())
    assert program.run() == ["ok"]
    assert corp.store.objects(), "nothing was uploaded"


FIPS_CONFIGURATION = """\
openssl_conf = openssl_init

[openssl_init]
alg_section = evp_properties

[evp_properties]
default_properties = fips=yes
"""


def _module_uses_the_systems_openssl():
    """Whether the module under test links the system's shared OpenSSL, as the
    build against Debian's libraries that `make check` tests does; the wheel's
    module carries its own."""
    code = "import orbo\nprint(any('/libssl.so' in line for line in open('/proc/self/maps')))\n"
    probe = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    return probe.stdout.strip() == "True"


@pytest.mark.skipif(_module_uses_the_systems_openssl(),
                    reason="the module under test uses the system's OpenSSL, which follows the system's policy")
@pytest.mark.parametrize("tls", [True, False], ids=["over TLS", "hashing alone"])
def test_an_openssl_configuration_that_turns_fips_on_leaves_orbo_alone(corp, tls):
    # A system whose policy turns FIPS on for its own OpenSSL: orbo's copy
    # serves orbo alone and reads no configuration, so the control plane's TLS
    # and the hashing of the uploads work as anywhere else. (The uploads go
    # through the system's libcurl, which follows that policy: on this
    # machine, which has no FIPS provider, its TLS would fail, so the store
    # speaks plain http on loopback here.)
    corp.serve(named=False, tls=tls, store_tls=False)
    configuration = corp.tmp_path / "openssl.cnf"
    configuration.write_text(FIPS_CONFIGURATION)
    assert corp.submit({"SSL_CERT_FILE": str(corp.pki.ca_file), "OPENSSL_CONF": str(configuration)}) == "ok"
    assert corp.store.objects(), "nothing was uploaded"


def test_the_cause_of_a_failed_connection_shows_at_debug_level(private_network, corp, run_orbo):
    corp.serve(named=True)
    proxy = corp.proxy(credentials=("alice", "right"))
    result = run_orbo(argv="['orbo', 'spaces', 'list']", env={
        "ORBO_LOG": "debug", "SSL_CERT_FILE": str(corp.pki.ca_file),
        "https_proxy": f"http://alice:wr%6Fng@127.0.0.1:{proxy.port}"})
    assert result.status == 1
    assert f"Failed to create space client: Failed to connect to endpoint https://{CONTROL_PLANE_HOST}" in result.stderr
    assert (f"Connecting to https://{CONTROL_PLANE_HOST} through the proxy http://127.0.0.1:{proxy.port} "
            "that https_proxy names") in result.stderr
    assert f"Connecting to https://{CONTROL_PLANE_HOST} failed: transport error: " in result.stderr
    assert "HTTP proxy returned response code 407" in result.stderr
    assert "wrong" not in result.stderr and "wr%6Fng" not in result.stderr
    assert {r.authorization for r in proxy.requests} == {basic("alice", "wrong")}


def credential_forms(user, password):
    """What would give the proxy's password away: the password, the base64 of
    "user:password", and the base64 of the password at each of the three
    alignments it can have inside a longer base64 text."""
    forms = {password, base64.b64encode(f"{user}:{password}".encode()).decode()}
    for offset in range(3):
        encoded = base64.b64encode(b"x" * offset + password.encode() + b"\0\0").decode()
        # The characters that only the password's bits make up.
        first = -(-8 * offset // 6)
        last = (8 * (offset + len(password))) // 6
        forms.add(encoded[first:last])
    return forms


def test_the_proxys_password_reaches_nothing_orbo_writes(private_network, corp):
    # Every trace of the gRPC library, through a proxy that asks for
    # credentials: its records quote the channel's arguments, the CONNECT
    # request and the bytes read and written. Nor may they show what the
    # calls carry: the upload URLs' signatures in the replies, the value of
    # the job's environment variable in the requests.
    user, password = "alice", "s3cret-of-the-proxy"
    job_value = "job-value-" + secrets.token_hex(8)
    corp.serve(named=True)
    urls = corp.record_upload_urls()
    proxy = corp.proxy(credentials=(user, password))
    program = corp.program({"SSL_CERT_FILE": str(corp.pki.ca_file), "ORBO_LOG": "debug",
                            "GRPC_VERBOSITY": "debug", "GRPC_TRACE": "all",
                            "https_proxy": f"http://{user}:{password}@127.0.0.1:{proxy.port}"}, args=[job_value])
    assert program.run() == ["ok"]
    assert program.close() == 0
    assert {r.authorization for r in proxy.requests} == {basic(user, password)}
    written = corp.written(program.stderr())
    assert "orbo_controlplane::grpc" in written and "http_connect_headers" in written
    assert "<redacted>" in written
    for form in credential_forms(user, password):
        assert form not in written
    assert [c for c in what_the_calls_carried(corp, urls, job_value) if c in written] == []


def what_the_calls_carried(corp, urls, job_value):
    """What a submission's calls carried that no record may show: the
    signature of each upload URL handed out, and the value of the job's
    environment variable MODE."""
    [environment] = corp.plane.requests("CreateEnvironment")
    assert dict(environment.message.environment_variables) == {"MODE": job_value}
    signatures = [urllib.parse.parse_qs(urllib.parse.urlsplit(url).query)["X-Amz-Signature"][0] for url in urls]
    assert signatures, "no upload URL was handed out"
    return signatures + [job_value]


# Where the library's tracers dumped the bytes of a connection: the records
# stay, with their size.
DUMP_RECORD = re.compile(r"(tcp_posix|secure_endpoint)\.cc:\d+: (READ|WRITE)( DATA| 0x[0-9a-f]+): <\d+ bytes?>$",
                         re.MULTILINE)


# `orbo spaces list`, then an SDK submission, in one process.
LIST_THEN_SUBMIT = """
orbo.main()
import asyncio

async def submit():
    env = orbo._Env.new("3.11")
    env.environ = {{"MODE": {job_value!r}}}
    job = orbo._Job.new("j", env)
    job.main = orbo._Function.from_code("main", "def main(): pass")
    await orbo._Client.default().run(job, {{}})

asyncio.run(submit())
print("submitted")
"""

# The roads a bearer token takes, by the trace that dumps its bytes:
# (TLS, GRPC_TRACE).
TOKEN_ROADS = {
    "secure_endpoint over TLS": (True, "secure_endpoint"),
    "all over TLS": (True, "all"),
    "tcp over loopback http": (False, "tcp"),
}


@pytest.mark.parametrize("length", [8, 13, 16, 23, 24, 600])
@pytest.mark.parametrize("road", TOKEN_ROADS)
def test_the_bearer_token_reaches_nothing_orbo_writes_whatever_its_length(corp, run_orbo, road, length):
    # The library writes a short header value apart from its name, so a
    # record of the bytes written can hold the token alone; and those records
    # held whatever the calls carried.
    tls, trace = TOKEN_ROADS[road]
    corp.serve(named=False, tls=tls, store_tls=tls)
    urls = corp.record_upload_urls()
    token = "".join(secrets.choice(string.ascii_letters + string.digits + "-._~") for _ in range(length))
    conftest.write_token_cache(corp.home, token)
    job_value = "job-value-" + secrets.token_hex(8)
    result = run_orbo(argv="['orbo', 'spaces', 'list']", code=LIST_THEN_SUBMIT.format(job_value=job_value), env={
        "SSL_CERT_FILE": str(corp.pki.ca_file), "USER": "alice", "ORBO_LOG": "debug",
        "GRPC_VERBOSITY": "debug", "GRPC_TRACE": trace})
    assert result.status == 0, result.stderr[-3000:]
    assert result.stdout.endswith("submitted\n") and "default" in result.stdout
    assert corp.store.objects(), "nothing was uploaded"
    assert {r.header("authorization") for r in corp.plane.requests()} == {f"Bearer {token}"}
    written = corp.written(result.stderr)
    spaced_hex = token.encode().hex(" ")
    assert [form for form in (token, spaced_hex, spaced_hex.upper()) if form in written] == []
    assert [c for c in what_the_calls_carried(corp, urls, job_value) if c in written] == []
    assert DUMP_RECORD.search(written), "no record of the bytes a connection carried"


# A submission of this many files, over TLS through the proxy.
FILES = 40

MANY_FILES_PROGRAM = """
import asyncio, sys
import orbo

async def main():
    client = orbo._Client.default()
    env = orbo._Env.new("3.11")
    env.include([sys.argv[1]])
    job = orbo._Job.new("j", env)
    job.main = orbo._Function.from_code("main", "def main(): pass")
    print("ready", flush=True)
    await client.run(job, {})
    print("ok", flush=True)

asyncio.run(main())
"""


@pytest.mark.parametrize("concurrency", [1, 4])
def test_the_uploads_of_a_submission_share_their_connections(private_network, corp, concurrency):
    corp.serve(named=True)
    proxy = corp.proxy()
    files = corp.tmp_path / "files"
    files.mkdir()
    for i in range(FILES):
        (files / f"f{i:02d}.txt").write_text(f"file {i}\n")
    program = SdkProgram(corp.tmp_path, {"USER": "alice", "SSL_CERT_FILE": str(corp.pki.ca_file),
                                         "https_proxy": proxy.url, "ORBO_UPLOAD_CONCURRENCY": str(concurrency)},
                         program=MANY_FILES_PROGRAM, args=[str(files)])
    corp.programs.append(program)
    program.expect("ok", timeout=60)
    assert len(corp.store.objects()) >= FILES
    # Each connection to the store is one tunnel through the proxy.
    assert 1 <= proxy.tunnels().count(f"{STORE_HOST}:443") <= concurrency


def _empty_bundle(directory):
    bundle = directory / "empty.pem"
    bundle.write_text("no certificate here\n")
    return str(bundle)


CORP_URL = f"https://{CONTROL_PLANE_HOST}:9443"
STORE_FAILURE = "Failed to create space client: transport error"
PROXY_FAILURE = f"Failed to create space client: Failed to create channel at path {CORP_URL}"
# Failures the command line shows without their cause: (the environment,
# made in the test's directory; the error the command shows; the end of its
# whole chain).
HIDDEN_CAUSE_ROWS = {
    "SSL_CERT_FILE missing": (
        lambda d: {"SSL_CERT_FILE": str(d / "missing.pem")}, STORE_FAILURE,
        lambda d: f"no native certs found | caused by: SSL_CERT_FILE names {d / 'missing.pem'}, which cannot be read: "
                  "No such file or directory (os error 2)"),
    "SSL_CERT_FILE without a certificate": (
        lambda d: {"SSL_CERT_FILE": _empty_bundle(d)}, STORE_FAILURE,
        lambda d: f"SSL_CERT_FILE names {d / 'empty.pem'}, which holds no certificate"),
    "SSL_CERT_DIR without a certificate": (
        lambda d: {"SSL_CERT_DIR": str(d)}, STORE_FAILURE,
        lambda d: f"SSL_CERT_DIR names {d}, where no file holds a certificate"),
    "an https:// proxy": (lambda d: {"https_proxy": "https://proxy.corp.test:3128"}, PROXY_FAILURE,
                          lambda d: "only http:// proxies can"),
    "a socks5h:// proxy": (lambda d: {"https_proxy": "socks5h://proxy.corp.test:1080"}, PROXY_FAILURE,
                           lambda d: "only http:// proxies can"),
}


@pytest.fixture
def corp_home(home, tmp_path, monkeypatch):
    """HOME configured for the company's control plane, with none of the
    proxy and trust variables set; a scratch directory for the row's files."""
    for name in PROXY_VARIABLES + ("SSL_CERT_FILE", "SSL_CERT_DIR"):
        monkeypatch.delenv(name, raising=False)
    directory = home / ".orbo"
    directory.mkdir(mode=0o700)
    (directory / "config.yaml").write_text(conftest.config_yaml(
        CORP_URL, deployment={"name": "standin", "id": defaults.DEPLOYMENT_ID},
        space={"name": "default", "id": defaults.SPACE_ID}))
    conftest.write_token_cache(home)
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    return scratch


def failure_record(stderr, target):
    """The one debug record of a failure's chain under `target`: its text."""
    records = [line.split("] Failure: ", 1)[1] for line in stderr.splitlines()
               if f" DEBUG {target}] Failure: " in line]
    assert len(records) == 1, stderr
    return records[0]


@pytest.mark.parametrize("row", HIDDEN_CAUSE_ROWS)
def test_a_failure_the_command_line_shows_without_its_cause_logs_its_whole_chain_at_debug_level(
        corp_home, run_orbo, row):
    make_env, shown, cause = HIDDEN_CAUSE_ROWS[row]
    result = run_orbo("spaces", "list", env={"ORBO_LOG": "debug", **make_env(corp_home)})
    assert result.status == 1
    # What the command shows stays as it was; a debug record holds the rest, once.
    assert result.stderr.splitlines()[-1] == f"RuntimeError: {shown}"
    record = failure_record(result.stderr, "orbo")
    assert record.startswith(shown + " | caused by: ") and record.endswith(cause(corp_home)), record


@pytest.mark.parametrize("row", HIDDEN_CAUSE_ROWS)
def test_a_failed_submission_logs_its_whole_chain_at_debug_level(corp_home, tmp_path, row):
    make_env, _, cause = HIDDEN_CAUSE_ROWS[row]
    program = SdkProgram(tmp_path, {"USER": "alice", "ORBO_LOG": "debug", **make_env(corp_home)})
    try:
        [error] = program.run()
    finally:
        program.close()
    # The exception holds the chain; so does one debug record, on its one line.
    assert error.endswith(cause(corp_home).split(" | caused by: ")[-1])
    record = failure_record(program.stderr(), "orbo_sdk::client")
    assert record.startswith(error.split("\n")[0] + " | caused by: ") and record.endswith(cause(corp_home)), record
