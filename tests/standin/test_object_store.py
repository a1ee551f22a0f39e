"""The stand-in object store as an uploader sees it."""

import base64
import hashlib
import http.client
import urllib.parse

import pytest


def put(url, body, checksum=None, algorithm="SHA256", chunked=False):
    """One PUT; (status, reply body)."""
    parts = urllib.parse.urlsplit(url)
    headers = {}
    if checksum is None:
        checksum = base64.b64encode(hashlib.sha256(body).digest()).decode()
    if checksum:
        headers["x-amz-checksum-sha256"] = checksum
    if algorithm:
        headers["x-amz-sdk-checksum-algorithm"] = algorithm
    connection = http.client.HTTPConnection(parts.hostname, parts.port, timeout=10)
    try:
        target = parts.path + ("?" + parts.query if parts.query else "")
        if chunked:
            connection.request("PUT", target, body=iter([body]), headers=headers, encode_chunked=True)
        else:
            connection.request("PUT", target, body=body, headers=headers)
        reply = connection.getresponse()
        return reply.status, reply.read().decode()
    finally:
        connection.close()


def message_of(body):
    return body.split("<Message>", 1)[1].split("</Message>", 1)[0]


def test_stores_a_signed_put_and_then_reports_it_held(object_store):
    content = b"hello artifact"
    digest = hashlib.sha256(content).hexdigest()
    url = object_store.presign(digest)
    assert url.startswith(f"{object_store.url}/artifacts/{digest}?")
    assert "X-Amz-Signature=" in url
    assert put(url, content) == (200, "")
    assert object_store.objects() == {digest: content}
    assert object_store.presign(digest) is None
    record = object_store.requests()[0]
    assert record.path == f"/artifacts/{digest}" and record.status == 200 and record.complete
    assert "X-Amz-Signature" not in object_store.log_text()


def test_empty_content_is_stored(object_store):
    digest = hashlib.sha256(b"").hexdigest()
    assert put(object_store.presign(digest), b"")[0] == 200
    assert object_store.objects() == {digest: b""}


@pytest.mark.parametrize("case, status, message", [
    ("wrong checksum", 400, "The SHA256 you specified did not match the calculated checksum."),
    ("content of another digest", 400, "The content does not match the digest the URL was signed for."),
    ("no checksum header", 400, "Missing required header x-amz-checksum-sha256."),
    ("other algorithm", 400, "x-amz-sdk-checksum-algorithm must be SHA256."),
    ("unsigned URL", 403, "Access Denied"),
    ("URL of another digest", 403, "Access Denied"),
    ("chunked body", 411, "You must provide the Content-Length HTTP header."),
])
def test_refuses_what_s3_refuses(object_store, case, status, message):
    content = b"some bytes"
    digest = hashlib.sha256(content).hexdigest()
    url = object_store.presign(digest)
    kwargs = {}
    body = content
    if case == "wrong checksum":
        kwargs["checksum"] = base64.b64encode(hashlib.sha256(b"other").digest()).decode()
    elif case == "content of another digest":
        body = b"other bytes"
    elif case == "no checksum header":
        kwargs["checksum"] = ""
    elif case == "other algorithm":
        kwargs["algorithm"] = "CRC32"
    elif case == "unsigned URL":
        url = url.split("?")[0] + "?X-Amz-Signature=forged"
    elif case == "URL of another digest":
        url = url.replace(digest, hashlib.sha256(b"x").hexdigest())
    elif case == "chunked body":
        kwargs["chunked"] = True
    got_status, got_body = put(url, body, **kwargs)
    assert (got_status, message_of(got_body)) == (status, message)
    assert object_store.objects() == {}


def test_a_store_that_does_not_verify_keeps_any_whole_body(object_store):
    object_store.verify_checksums = False
    object_store.keep_bodies = True
    digest = hashlib.sha256(b"announced").hexdigest()
    # Neither the checksum nor the URL's digest is the body's; a forged URL
    # is still refused.
    url = object_store.presign(digest)
    assert put(url.split("?")[0] + "?X-Amz-Signature=forged", b"x")[0] == 403
    assert put(url, b"other bytes", checksum="", algorithm="")[0] == 200
    assert object_store.objects() == {digest: b"other bytes"}
    assert [(r.status, r.body) for r in object_store.requests()] == [(403, b"x"), (200, b"other bytes")]
    object_store.reset()
    assert object_store.verify_checksums and not object_store.keep_bodies


def test_scripted_failures_answer_in_order_then_stop(object_store):
    content = b"scripted"
    digest = hashlib.sha256(content).hexdigest()
    url = object_store.presign(digest)
    object_store.fail_next(403, "Access Denied")
    object_store.fail_next(500, body="upstream exploded\n")
    status, body = put(url, content)
    assert (status, message_of(body)) == (403, "Access Denied")
    assert "<Code>AccessDenied</Code>" in body
    assert put(url, content) == (500, "upstream exploded\n")
    assert put(url, content) == (200, "")


def test_scripted_failure_for_one_digest_only(object_store):
    a, b = b"first", b"second"
    object_store.fail_next(500, body="no", digest=hashlib.sha256(b).hexdigest(), times=None)
    assert put(object_store.presign(hashlib.sha256(a).hexdigest()), a)[0] == 200
    url_b = object_store.presign(hashlib.sha256(b).hexdigest())
    assert put(url_b, b)[0] == 500
    assert put(url_b, b)[0] == 500


def test_presign_refuses_what_is_not_a_digest(object_store):
    with pytest.raises(ValueError):
        object_store.presign("ABC")


def test_presign_endpoint_for_other_processes(object_store):
    digest = hashlib.sha256(b"x").hexdigest()
    connection = http.client.HTTPConnection("127.0.0.1", object_store.port, timeout=10)
    try:
        connection.request("POST", f"/_standin/presign/{digest}")
        reply = connection.getresponse()
        url = reply.read().decode()
        assert reply.status == 200 and url.startswith(f"{object_store.url}/artifacts/{digest}?")
        assert put(url, b"x")[0] == 200
        connection.request("POST", f"/_standin/presign/{digest}")
        reply = connection.getresponse()
        assert (reply.status, reply.read()) == (204, b"")
    finally:
        connection.close()


def test_control_plane_hands_out_the_store_s_urls(control_plane, object_store, monkeypatch):
    from test_control_plane import call

    monkeypatch.setattr(control_plane, "upload_url_for", object_store.presign)
    held = object_store.put_object(b"held")
    fresh = hashlib.sha256(b"fresh").hexdigest()
    request = control_plane.message("public.artifact.v1.GetArtifactUploadUrlsRequest", sha256_hashes=[held, fresh])
    entries = call(control_plane, "GetArtifactUploadUrls", request).upload_urls
    assert not entries[0].HasField("s3_presigned_upload_url")
    assert put(entries[1].s3_presigned_upload_url, b"fresh")[0] == 200


def test_started_by_hand_as_the_readme_gives_it():
    import pathlib
    import signal
    import subprocess
    import sys

    repo = pathlib.Path(__file__).resolve().parents[2]
    process = subprocess.Popen([sys.executable, "-m", "standin.object_store", "--port", "0"], cwd=repo,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        line = process.stdout.readline()
        assert line.startswith("stand-in object store listening on http://127.0.0.1:"), line
        url = line.rsplit(" ", 1)[1].strip()
        status, _ = put(f"{url}/by-hand", b"")
        assert status in (200, 403), status  # it answers (an unsigned PUT is refused)
    finally:
        process.send_signal(signal.SIGINT)
        _, stderr = process.communicate(timeout=10)
    assert process.returncode == 0
    # Nothing before its own line: runpy warns when the package already
    # imported the module it is asked to run.
    assert stderr == ""
