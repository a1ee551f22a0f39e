"""The stand-in control plane as a client sees it."""

import json
import pathlib
import re
import subprocess
import sys
import threading
import time
import types

import grpc
import pytest
from google.protobuf import json_format

REPO = pathlib.Path(__file__).resolve().parents[2]


def call(plane, method, request=None, metadata=(), raw_reply=False, stream=None):
    """One call through a plain grpcio channel; the reply message (or bytes)."""
    m = plane.contract.method(method)
    with grpc.insecure_channel(f"127.0.0.1:{plane.port}") as channel:
        deserialize = (lambda b: b) if raw_reply else m.response.FromString
        if m.client_streaming:
            stub = channel.stream_unary(m.path, request_serializer=lambda x: x.SerializeToString(),
                                        response_deserializer=deserialize)
            return stub(iter(stream or []), metadata=metadata)
        stub = channel.unary_unary(m.path, request_serializer=lambda x: x.SerializeToString(),
                                   response_deserializer=deserialize)
        return stub(request if request is not None else m.request(), metadata=metadata)


def test_serves_every_method_of_the_eight_services(control_plane):
    assert control_plane.contract.services == [
        "public.artifact.v1.ArtifactService", "public.auth.v1.AuthService",
        "public.deployment.v1.DeploymentService", "public.environment.v1.EnvironmentService",
        "public.job.v1.JobService", "public.orbopackage.v1.PackageService", "public.space.v1.SpaceService",
        "public.user.v1.UserService",
    ]
    assert len(control_plane.contract.methods) == 16


def test_default_replies_form_a_consistent_world(control_plane):
    msg = control_plane.message
    orgs = call(control_plane, "ListOrganizations")
    org_id = orgs.organizations[0].id
    assert org_id

    deployments = call(control_plane, "ListDeployments", msg("public.deployment.v1.ListDeploymentsRequest",
                                                              organization_id=org_id))
    default = deployments.deployments[0]
    assert default.deployment_id.startswith("deploy-")
    assert call(control_plane, "ListSharedDeployments").deployments[0].deployment_type == 3

    created = call(control_plane, "CreateDeployment", msg("public.deployment.v1.CreateDeploymentRequest",
                                                          deployment_name="gpu", deployment_type=1)).deployment
    assert created.deployment_id.startswith("deploy-")
    by_name = call(control_plane, "GetDeploymentByName",
                   msg("public.deployment.v1.GetDeploymentByNameRequest", deployment_name="gpu")).deployment
    assert by_name == created
    token = call(control_plane, "GetAgentAuthToken",
                 msg("public.auth.v1.GetAgentAuthTokenRequest", deployment_id=created.deployment_id))
    assert token.auth_token
    call(control_plane, "DeleteDeployment", msg("public.deployment.v1.DeleteDeploymentRequest",
                                                deployment_id=created.deployment_id))
    with pytest.raises(grpc.RpcError) as error:
        call(control_plane, "GetDeployment", msg("public.deployment.v1.GetDeploymentRequest",
                                                 deployment_id=created.deployment_id))
    assert error.value.code() == grpc.StatusCode.NOT_FOUND

    space = call(control_plane, "CreateSpace", msg("public.space.v1.CreateSpaceRequest", name="research",
                                                   organization_id=org_id)).space
    assert not space.deployment_id
    assert call(control_plane, "GetSpace", msg("public.space.v1.GetSpaceRequest", space_id=space.space_id)).space == space
    names = [s.name for s in call(control_plane, "ListSpaces", msg("public.space.v1.ListSpacesRequest",
                                                                   organization_id=org_id)).spaces]
    assert names == ["default", "research"]


def test_package_upload_and_job(control_plane):
    msg = control_plane.message
    package = call(control_plane, "CreatePackage", msg("public.orbopackage.v1.CreatePackageRequest", name="j",
                                                       pip_dependencies={"numpy": "1.26"})).package
    chunks = [msg("public.orbopackage.v1.UploadPackageDataRequest", package_id=package.id, data=d)
              for d in (b"PK\x03\x04", b"rest")]
    reply = call(control_plane, "UploadPackageData", stream=chunks)
    assert reply.package_id == package.id
    assert control_plane.state.package_data[package.id] == b"PK\x03\x04rest"
    assert len(control_plane.requests("UploadPackageData")[0].messages) == 2

    job = call(control_plane, "CreateJob", msg("public.job.v1.CreateJobRequest", package_id=package.id,
                                               execution_location=3, input_params=["a", ""])).job
    assert (job.package_id, job.status, list(job.input_params)) == (package.id, 1, ["a", ""])
    assert job.HasField("created_at")


def test_artifact_urls_follow_the_upload_hook(control_plane):
    request = control_plane.message("public.artifact.v1.GetArtifactUploadUrlsRequest", sha256_hashes=["ab"])
    entry = call(control_plane, "GetArtifactUploadUrls", request).upload_urls[0]
    assert entry.sha256_hash == "ab" and not entry.HasField("s3_presigned_upload_url")
    control_plane.upload_url_for = lambda digest: f"http://127.0.0.1:1/{digest}?sig=x"
    entry = call(control_plane, "GetArtifactUploadUrls", request).upload_urls[0]
    assert entry.s3_presigned_upload_url == "http://127.0.0.1:1/ab?sig=x"


def test_scripts_answer_in_order(control_plane):
    control_plane.script("ListOrganizations", reply={"organizations": [{"id": "o1"}]}, times=1)
    control_plane.script("UserService/ListOrganizations", status="PERMISSION_DENIED", details="nope", times=1)
    control_plane.script("/public.user.v1.UserService/ListOrganizations", raw=b"\x0a\x02\x0a\x00")
    assert [o.id for o in call(control_plane, "ListOrganizations").organizations] == ["o1"]
    with pytest.raises(grpc.RpcError) as error:
        call(control_plane, "ListOrganizations")
    assert (error.value.code(), error.value.details()) == (grpc.StatusCode.PERMISSION_DENIED, "nope")
    for _ in range(2):  # without `times` the last script stays
        assert call(control_plane, "ListOrganizations", raw_reply=True) == b"\x0a\x02\x0a\x00"


def test_script_by_handler_message_and_status_number(control_plane):
    control_plane.script("GetSpace", handler=lambda request, plane: {"space": {"name": request.message.space_id}},
                         times=1)
    control_plane.script("GetSpace", reply=control_plane.message("public.space.v1.GetSpaceResponse"), times=1)
    control_plane.script("GetSpace", status=13, details="broken")
    request = control_plane.message("public.space.v1.GetSpaceRequest", space_id="echo")
    assert call(control_plane, "GetSpace", request).space.name == "echo"
    assert not call(control_plane, "GetSpace", request).HasField("space")
    with pytest.raises(grpc.RpcError) as error:
        call(control_plane, "GetSpace", request)
    assert error.value.code() == grpc.StatusCode.INTERNAL


def test_delay_holds_the_reply(control_plane):
    control_plane.script("ListOrganizations", delay=0.3)
    started = time.monotonic()
    reply = call(control_plane, "ListOrganizations")
    assert time.monotonic() - started >= 0.3
    assert reply.organizations  # the default reply, late


def test_a_late_reply_leaves_the_state_after_a_reset_alone(control_plane):
    # A reply still pending when the next test resets the plane answers from
    # the state it arrived in: the new state gets no record and no used id.
    control_plane.script("CreateSpace", delay=0.3)
    request = control_plane.message("public.space.v1.CreateSpaceRequest", name="late", organization_id="org-standin")
    late = threading.Thread(target=call, args=(control_plane, "CreateSpace", request))
    late.start()
    assert control_plane.wait_for_requests(1, "CreateSpace")
    control_plane.reset()
    late.join()
    assert all(space["name"] != "late" for space in control_plane.state.spaces.values())
    assert control_plane.state.new_id("space") == "space-0001"


def test_arrivals_can_be_awaited(control_plane):
    assert not control_plane.wait_for_requests(timeout=0.05)
    # Logged as it arrives: a held reply does not hold the wait up.
    release = threading.Event()
    control_plane.script("ListOrganizations", handler=lambda request, plane: release.wait(10) and {})
    caller = threading.Thread(target=call, args=(control_plane, "ListOrganizations"))
    caller.start()
    try:
        assert control_plane.wait_for_requests(1, "ListOrganizations")
        assert not control_plane.wait_for_requests(1, "ListSpaces", timeout=0.05)
        assert not control_plane.wait_for_requests(2, timeout=0.05)
    finally:
        release.set()
        caller.join()


def test_request_log_keeps_bytes_and_metadata(control_plane):
    request = control_plane.message("public.space.v1.CreateSpaceRequest", name="n", deployment_id="")
    call(control_plane, "CreateSpace", request, metadata=[("authorization", "Bearer t0k")])
    (logged,) = control_plane.requests("CreateSpace")
    assert logged.method == "/public.space.v1.SpaceService/CreateSpace"
    assert logged.raw == [b"\x0a\x01n\x1a\x00"]
    assert logged.message.HasField("deployment_id")
    assert logged.header("authorization") == "Bearer t0k"
    assert "t0k" not in control_plane.log_text()
    assert control_plane.requests("GetSpace") == []
    assert [r.method for r in control_plane.requests()] == [logged.method]


def test_unreadable_request_is_refused_and_logged(control_plane):
    m = control_plane.contract.method("GetSpace")
    with grpc.insecure_channel(f"127.0.0.1:{control_plane.port}") as channel:
        stub = channel.unary_unary(m.path, request_serializer=lambda b: b, response_deserializer=lambda b: b)
        with pytest.raises(grpc.RpcError) as error:
            stub(b"\x0a\x05ab")
    assert error.value.code() == grpc.StatusCode.INVALID_ARGUMENT
    (logged,) = control_plane.requests("GetSpace")
    assert logged.messages == [None] and logged.errors[0]


def test_concurrent_calls_are_all_logged(control_plane):
    threads = [threading.Thread(target=call, args=(control_plane, "ListOrganizations")) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(control_plane.requests("ListOrganizations")) == 8


def test_unknown_method_names_fail_at_scripting(control_plane):
    with pytest.raises(KeyError):
        control_plane.script("ListEverything", reply={})
    with pytest.raises(KeyError):
        control_plane.script("ListSpaces", status="NO_SUCH_CODE")


def test_serves_only_loopback():
    from standin import ControlPlane

    with pytest.raises(ValueError):
        ControlPlane().start(host="0.0.0.0")


def test_command_line_entry(tmp_path):
    import signal

    proc = subprocess.Popen([sys.executable, "-m", "standin", "--port", "0"], cwd=REPO,
                            stdout=subprocess.PIPE, text=True)
    try:
        line = proc.stdout.readline()
        assert line.startswith("stand-in control plane listening on http://127.0.0.1:")
        port = int(line.rsplit(":", 1)[1])
        with grpc.insecure_channel(f"127.0.0.1:{port}") as channel:
            grpc.channel_ready_future(channel).result(timeout=10)
    finally:
        proc.send_signal(signal.SIGINT)
        proc.wait(timeout=10)
    assert proc.returncode == 0


def test_started_by_hand_with_an_object_store_it_hands_out_uploads_to_it(control_plane):
    process = subprocess.Popen([sys.executable, "-m", "standin", "--port", "0", "--object-store-port", "0"],
                               cwd=REPO, stdout=subprocess.PIPE, text=True)
    try:
        plane_line = process.stdout.readline()
        store_line = process.stdout.readline()
        port = int(re.search(r":(\d+)\s*$", plane_line)[1])
        store_url = re.search(r"on (\S+), receiving", store_line)[1]
        by_hand = types.SimpleNamespace(contract=control_plane.contract, port=port)
        digest = "ab" * 32
        request = control_plane.message("public.artifact.v1.GetArtifactUploadUrlsRequest", sha256_hashes=[digest])
        entry = call(by_hand, "GetArtifactUploadUrls", request).upload_urls[0]
        assert entry.s3_presigned_upload_url.startswith(f"{store_url}/"), (entry, store_line)
    finally:
        process.terminate()
        process.wait(10)


def test_stand_in_replies_are_the_runtime_bytes(control_plane):
    """What the stand-in sends for a scripted reply is the runtime's encoding,
    so the C++ side reading "python" bytes covers stand-in replies."""
    fixtures = json.loads((REPO / "tests" / "fixtures" / "wire_cases.json").read_text(encoding="utf-8"))
    case = next(c for c in fixtures["cases"] if c["name"] == "create_job_response")
    control_plane.script("CreateJob", reply=case["value"])
    method = control_plane.contract.method("CreateJob")
    with grpc.insecure_channel(f"127.0.0.1:{control_plane.port}") as channel:
        stub = channel.unary_unary(method.path, request_serializer=lambda b: b, response_deserializer=lambda b: b)
        raw = stub(b"")
    expected = method.response.FromString(bytes.fromhex(case["python"]))
    assert method.response.FromString(raw) == expected
