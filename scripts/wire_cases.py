#!/usr/bin/env python3
"""Writes tests/fixtures/wire_cases.json: the byte fixtures that tie our C++
codec to the Protocol Buffers runtime.

Each case names a message type and a value in the protobuf JSON form. The
file records two encodings of that value:
  "python": what the protobuf runtime writes (deterministic serialization);
  "ours":   what our codec must write; the same bytes, except where our map
            entries leave an empty key or value out (the runtime writes them).
The C++ tests check that our codec writes "ours" and reads both back to the
same value; the Python tests check that the runtime reads "ours" as the
value and that this file is still what this script writes.

"malformed" cases hold bytes that both sides must refuse, with our error text.

Usage: python scripts/wire_cases.py [--check]
"""

import base64
import json
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
OUTPUT = ROOT / "tests" / "fixtures" / "wire_cases.json"

SPACE = {
    "space_id": "space-1", "name": "Résumé ✨", "organization_id": "org-1",
    "created_at": "2023-11-14T22:13:20Z", "updated_at": "2023-11-14T22:13:20.500Z",
    "clerk_user_id": "user_1", "creator_name": "Ada", "deployment_id": "deploy-1",
}
DEPLOYMENT = {
    "deployment_id": "deploy-1", "deployment_name": "main", "deployment_type": 1,
    "created_at": "1969-12-31T23:59:59.000001Z", "clerk_user_id": "user_1", "clerk_org_id": "", "status": 2,
}

# (name, full type name, value, our bytes when they differ from the runtime's)
CASES = [
    # -------------------------------------------------------------- requests
    ("list_spaces", "public.space.v1.ListSpacesRequest", {"organization_id": "org-1"}, None),
    ("list_spaces_default", "public.space.v1.ListSpacesRequest", {}, None),
    ("create_space", "public.space.v1.CreateSpaceRequest",
     {"name": "research", "organization_id": "org-1", "deployment_id": "deploy-1"}, None),
    ("create_space_empty_deployment", "public.space.v1.CreateSpaceRequest",
     {"name": "n", "organization_id": "o", "deployment_id": ""}, None),
    ("get_space", "public.space.v1.GetSpaceRequest", {"space_id": "space-1"}, None),
    ("list_deployments_no_org", "public.deployment.v1.ListDeploymentsRequest", {}, None),
    ("list_deployments_empty_org", "public.deployment.v1.ListDeploymentsRequest", {"organization_id": ""}, None),
    ("list_shared_deployments", "public.deployment.v1.ListSharedDeploymentsRequest", {}, None),
    ("create_deployment", "public.deployment.v1.CreateDeploymentRequest",
     {"deployment_name": "gpu", "deployment_type": 3, "organization_id": "org-1"}, None),
    ("create_deployment_negative_type", "public.deployment.v1.CreateDeploymentRequest",
     {"deployment_type": -1}, None),
    ("get_deployment", "public.deployment.v1.GetDeploymentRequest", {"deployment_id": "deploy-1"}, None),
    ("get_deployment_by_name", "public.deployment.v1.GetDeploymentByNameRequest",
     {"deployment_name": "main", "organization_id": ""}, None),
    ("delete_deployment", "public.deployment.v1.DeleteDeploymentRequest", {"deployment_id": "deploy-1"}, None),
    ("get_agent_auth_token", "public.auth.v1.GetAgentAuthTokenRequest", {"deployment_id": "deploy-1"}, None),
    ("list_organizations", "public.user.v1.ListOrganizationsRequest", {}, None),
    ("create_package", "public.orbopackage.v1.CreatePackageRequest",
     {"name": "job", "python_version": "3.11", "pip_dependencies": {"pandas": "2.0", "Numpy": "1.26", "_x": "1"},
      "environment_variables": {"MODE": "fast", "ÉTÉ": "été"}, "entrypoint": "main.py", "organization_id": ""},
     None),
    ("create_package_empty_map_parts", "public.orbopackage.v1.CreatePackageRequest",
     {"pip_dependencies": {"": ""}, "environment_variables": {"EMPTY": "", "": "value"}},
     "1a 00 22 07 12 05 76 61 6c 75 65 22 07 0a 05 45 4d 50 54 59"),
    ("upload_package_data", "public.orbopackage.v1.UploadPackageDataRequest",
     {"package_id": "pkg-1", "data": base64.b64encode(b"PK\x03\x04\x00\xff").decode()}, None),
    ("create_job_remote_run", "public.job.v1.CreateJobRequest",
     {"package_id": "pkg-1", "user_id": "ada", "input_params": ["--epochs", "", "3"], "execution_location": 2,
      "deployment_id": "deploy-1", "space_id": "space-1"}, None),
    ("create_job_sdk", "public.job.v1.CreateJobRequest",
     {"user_id": "ada", "input_params": ["--k", "v"], "execution_location": 3, "deployment_id": "deploy-1",
      "space_id": "space-1", "environment_id": "env-1"}, None),
    ("create_environment", "public.environment.v1.CreateEnvironmentRequest",
     {"organization_id": "org-1", "python_version": "3.12", "python_requirements": ["numpy==1.26", ""],
      "environment_variables": {"TOKEN": "********", "B": "2"},
      "artifact_path_to_sha256_hash": {"runner.py": "ab" * 32, "__init__.py": "cd" * 32}}, None),
    ("get_artifact_upload_urls", "public.artifact.v1.GetArtifactUploadUrlsRequest",
     {"sha256_hashes": ["ab" * 32, ""]}, None),
    # --------------------------------------------------------------- replies
    ("list_spaces_response", "public.space.v1.ListSpacesResponse",
     {"spaces": [SPACE, {"space_id": "space-2", "name": "bare"}]}, None),
    ("create_space_response", "public.space.v1.CreateSpaceResponse", {"space": SPACE}, None),
    ("get_space_response_without_space", "public.space.v1.GetSpaceResponse", {}, None),
    ("get_space_response_empty_space", "public.space.v1.GetSpaceResponse", {"space": {}}, None),
    ("list_deployments_response", "public.deployment.v1.ListDeploymentsResponse",
     {"deployments": [DEPLOYMENT, {"deployment_id": "deploy-2", "deployment_type": 9, "status": 7}]}, None),
    ("list_shared_deployments_response", "public.deployment.v1.ListSharedDeploymentsResponse",
     {"deployments": [{"deployment_id": "deploy-s", "deployment_type": 3, "status": 1}]}, None),
    ("create_deployment_response", "public.deployment.v1.CreateDeploymentResponse", {"deployment": DEPLOYMENT},
     None),
    ("get_deployment_response", "public.deployment.v1.GetDeploymentResponse",
     {"deployment": {"deployment_id": "deploy-1", "deployment_type": -3}}, None),
    ("delete_deployment_response", "public.deployment.v1.DeleteDeploymentResponse", {}, None),
    ("get_agent_auth_token_response", "public.auth.v1.GetAgentAuthTokenResponse", {"auth_token": "agent-x"}, None),
    ("list_organizations_response", "public.user.v1.ListOrganizationsResponse",
     {"organizations": [{"id": "org-1", "name": "Acme", "slug": "acme"}, {"id": "org-2"}]}, None),
    ("create_package_response", "public.orbopackage.v1.CreatePackageResponse",
     {"package": {"id": "pkg-1", "name": "job", "package_hash": "h", "created_at": "2024-02-29T12:00:00Z",
                  "python_version": "3.11", "pip_dependencies": {"numpy": "1.26", "Pandas": "2.0"},
                  "environment_variables": {"A": "1"}, "entrypoint": "main.py", "clerk_user_id": "user_1",
                  "clerk_org_id": ""}}, None),
    ("upload_package_data_response", "public.orbopackage.v1.UploadPackageDataResponse",
     {"package_id": "pkg-1"}, None),
    ("create_job_response", "public.job.v1.CreateJobResponse",
     {"job": {"id": "job-1", "user_id": "ada", "deployment_id": "deploy-1", "package_id": "pkg-1", "status": 9,
              "execution_location": 3, "input_params": ["a", ""], "error": "",
              "start_time": "2023-11-14T22:13:20.123456789Z", "created_at": "1970-01-01T00:00:00Z",
              "space_id": "space-1", "environment_id": "env-1"}}, None),
    ("create_environment_response", "public.environment.v1.CreateEnvironmentResponse",
     {"environment": {"environment_id": "env-1", "python_version": "3.12", "python_requirements": ["numpy"],
                      "environment_variables": {"TOKEN": "********"},
                      "artifact_path_to_sha256_hash": {"runner.py": "ab" * 32},
                      "created_at": "2023-11-14T22:13:20Z"}}, None),
    ("get_artifact_upload_urls_response", "public.artifact.v1.GetArtifactUploadUrlsResponse",
     {"upload_urls": [{"sha256_hash": "ab", "s3_presigned_upload_url": "http://127.0.0.1:9000/b/ab?X-Sig=1"},
                      {"sha256_hash": "cd"}, {"sha256_hash": "ef", "error": "quota exceeded"}]}, None),
]

# (name, full type name, bytes, our error text): bytes that we refuse. The
# runtime refuses them too, except a listed field that arrives with another
# wire type: the runtime keeps it as an unknown field, where we must fail.
P = "failed to decode Protobuf message: "
RUNTIME_SKIPS = {"enum_as_length_delimited", "message_as_varint"}
MALFORMED = [
    ("enum_as_length_delimited", "public.deployment.v1.ListDeploymentsResponse", "0a 02 1a 00",
     P + "Deployment.deployment_type: ListDeploymentsResponse.deployments: "
         "invalid wire type: LengthDelimited (expected Varint)"),
    ("invalid_utf8_name", "public.space.v1.ListSpacesResponse", "0a 03 12 01 ff",
     P + "Space.name: ListSpacesResponse.spaces: invalid string value: data is not UTF-8 encoded"),
    ("string_past_input", "public.auth.v1.GetAgentAuthTokenResponse", "0a 05 61",
     P + "GetAgentAuthTokenResponse.auth_token: buffer underflow"),
    ("record_past_input", "public.space.v1.GetSpaceResponse", "0a 05 12 01 61",
     P + "GetSpaceResponse.space: buffer underflow"),
    ("field_past_record", "public.space.v1.ListSpacesResponse", "0a 02 12 03 61 62 63",
     P + "ListSpacesResponse.spaces: delimited length exceeded"),
    ("varint_cut_off", "public.job.v1.CreateJobResponse", "0a 01 28",
     P + "Job.status: CreateJobResponse.job: invalid varint"),
    ("field_number_zero", "public.space.v1.GetSpaceResponse", "00", P + "invalid tag value: 0"),
    ("wire_type_six", "public.space.v1.GetSpaceResponse", "0e", P + "invalid wire type value: 6"),
    ("lone_end_group", "public.deployment.v1.DeleteDeploymentResponse", "14", P + "unexpected end group tag"),
    ("message_as_varint", "public.orbopackage.v1.CreatePackageResponse", "08 01",
     P + "CreatePackageResponse.package: invalid wire type: Varint (expected LengthDelimited)"),
]


def build():
    sys.path.insert(0, str(ROOT))
    from google.protobuf import json_format
    from standin import protos

    contract = protos.contract()
    cases = []
    for name, type_name, value, ours in CASES:
        message = json_format.ParseDict(value, contract.message_class(type_name)())
        python = message.SerializeToString(deterministic=True).hex(" ")
        cases.append({"name": name, "type": type_name, "value": value, "python": python,
                      "ours": ours if ours is not None else python})
    malformed = [{"name": n, "type": t, "bytes": b, "error": e, "runtime_refuses": n not in RUNTIME_SKIPS}
                 for n, t, b, e in MALFORMED]
    return json.dumps({"cases": cases, "malformed": malformed}, indent=1, ensure_ascii=False) + "\n"


def main(argv):
    text = build()
    if "--check" in argv:
        if OUTPUT.read_text(encoding="utf-8") != text:
            print(f"{OUTPUT} is out of date: run python scripts/wire_cases.py", file=sys.stderr)
            return 1
        return 0
    OUTPUT.write_text(text, encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
