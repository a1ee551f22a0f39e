"""Default replies of the stand-in control plane.

A small in-memory world: one organization, one deployment and one space to
begin with; created deployments, spaces, packages, environments and jobs
are kept, so that a create followed by a look-up or a listing agrees.
Unknown ids and names answer NOT_FOUND as the platform does.
"""

import datetime
import itertools
import threading

import grpc

ORGANIZATION = {"id": "org-standin", "name": "Stand-in Org", "slug": "standin"}
DEPLOYMENT_ID = "deploy-standin"
SPACE_ID = "space-standin"
HOSTED_DEPLOYMENT_ID = "deploy-hosted"

KUBERNETES = 1
ONLINE = 1
OFFLINE = 2
SHARED = 3
SUBMITTED = 1


def now():
    """The current time in the JSON form of a Timestamp, whole seconds."""
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


class State:
    def __init__(self):
        self.lock = threading.Lock()
        # The time given to created records; tests may set a fixed one.
        self.now = now
        self._ids = itertools.count(1)
        created = "2023-11-14T22:13:20Z"
        self.organizations = [dict(ORGANIZATION)]
        self.deployments = {
            DEPLOYMENT_ID: {
                "deployment_id": DEPLOYMENT_ID, "deployment_name": "standin", "deployment_type": KUBERNETES,
                "created_at": created, "clerk_user_id": "user-standin", "clerk_org_id": ORGANIZATION["id"],
                "status": ONLINE,
            },
        }
        self.shared_deployments = [{
            "deployment_id": "deploy-shared", "deployment_name": "shared", "deployment_type": SHARED,
            "created_at": created, "clerk_user_id": "user-platform", "status": ONLINE,
        }, {
            # The platform's hosted deployment, the one `orbo init` sets up.
            "deployment_id": HOSTED_DEPLOYMENT_ID, "deployment_name": "dataplane-hosted", "deployment_type": SHARED,
            "created_at": created, "clerk_user_id": "user-platform", "status": ONLINE,
        }]
        self.spaces = {
            SPACE_ID: {
                "space_id": SPACE_ID, "name": "default", "organization_id": ORGANIZATION["id"],
                "created_at": created, "updated_at": created, "clerk_user_id": "user-standin",
                "creator_name": "Stand-in User", "deployment_id": DEPLOYMENT_ID,
            },
        }
        self.packages = {}
        self.package_data = {}  # package id -> the uploaded archive bytes
        self.environments = {}
        self.jobs = {}

    def new_id(self, prefix):
        return f"{prefix}-{next(self._ids):04d}"


class NotFound(Exception):
    pass


def _list_organizations(state, request, plane):
    return {"organizations": state.organizations}


def _list_spaces(state, request, plane):
    org = request.message.organization_id
    return {"spaces": [s for s in state.spaces.values() if not org or s["organization_id"] == org]}


def _create_space(state, request, plane):
    m = request.message
    space_id = state.new_id("space")
    stamp = state.now()
    space = {"space_id": space_id, "name": m.name, "organization_id": m.organization_id, "created_at": stamp,
             "updated_at": stamp, "clerk_user_id": "user-standin", "creator_name": "Stand-in User"}
    if m.HasField("deployment_id"):
        space["deployment_id"] = m.deployment_id
    state.spaces[space_id] = space
    return {"space": space}


def _get_space(state, request, plane):
    space = state.spaces.get(request.message.space_id)
    if space is None:
        raise NotFound(f"space {request.message.space_id} not found")
    return {"space": space}


def _list_deployments(state, request, plane):
    return {"deployments": list(state.deployments.values())}


def _list_shared_deployments(state, request, plane):
    return {"deployments": state.shared_deployments}


def _create_deployment(state, request, plane):
    m = request.message
    deployment_id = state.new_id("deploy")
    deployment = {"deployment_id": deployment_id, "deployment_name": m.deployment_name,
                  "deployment_type": m.deployment_type, "created_at": state.now(), "clerk_user_id": "user-standin",
                  "status": OFFLINE}
    if m.HasField("organization_id"):
        deployment["clerk_org_id"] = m.organization_id
    state.deployments[deployment_id] = deployment
    return {"deployment": deployment}


def _find_deployment(state, deployment_id):
    for d in itertools.chain(state.deployments.values(), state.shared_deployments):
        if d["deployment_id"] == deployment_id:
            return d
    raise NotFound(f"deployment {deployment_id} not found")


def _get_deployment(state, request, plane):
    return {"deployment": _find_deployment(state, request.message.deployment_id)}


def _get_deployment_by_name(state, request, plane):
    name = request.message.deployment_name
    for d in itertools.chain(state.deployments.values(), state.shared_deployments):
        if d["deployment_name"] == name:
            return {"deployment": d}
    raise NotFound(f"deployment {name} not found")


def _delete_deployment(state, request, plane):
    if state.deployments.pop(request.message.deployment_id, None) is None:
        raise NotFound(f"deployment {request.message.deployment_id} not found")
    return {}


def _get_agent_auth_token(state, request, plane):
    deployment = _find_deployment(state, request.message.deployment_id)
    return {"auth_token": f"agent-token-{deployment['deployment_id']}"}


def _create_package(state, request, plane):
    m = request.message
    package_id = state.new_id("pkg")
    package = {"id": package_id, "name": m.name, "package_hash": "", "created_at": state.now(),
               "python_version": m.python_version, "pip_dependencies": dict(m.pip_dependencies),
               "environment_variables": dict(m.environment_variables), "entrypoint": m.entrypoint,
               "clerk_user_id": "user-standin"}
    if m.HasField("organization_id"):
        package["clerk_org_id"] = m.organization_id
    state.packages[package_id] = package
    state.package_data[package_id] = b""
    return {"package": package}


def _upload_package_data(state, request, plane):
    package_id = request.message.package_id if request.messages else ""
    data = b"".join(m.data for m in request.messages)
    state.package_data[package_id] = state.package_data.get(package_id, b"") + data
    return {"package_id": package_id}


def _create_environment(state, request, plane):
    m = request.message
    environment_id = state.new_id("env")
    stamp = state.now()
    environment = {"environment_id": environment_id, "python_version": m.python_version,
                   "python_requirements": list(m.python_requirements),
                   "environment_variables": dict(m.environment_variables),
                   "artifact_path_to_sha256_hash": dict(m.artifact_path_to_sha256_hash),
                   "created_at": stamp, "updated_at": stamp}
    state.environments[environment_id] = environment
    return {"environment": environment}


def _create_job(state, request, plane):
    m = request.message
    job_id = state.new_id("job")
    job = {"id": job_id, "user_id": m.user_id, "deployment_id": m.deployment_id, "package_id": m.package_id,
           "status": SUBMITTED, "execution_location": m.execution_location, "input_params": list(m.input_params),
           "created_at": state.now(), "space_id": m.space_id, "environment_id": m.environment_id}
    state.jobs[job_id] = job
    return {"job": job}


def _get_artifact_upload_urls(state, request, plane):
    urls = []
    for digest in request.message.sha256_hashes:
        entry = {"sha256_hash": digest}
        url = plane.upload_url_for(digest) if plane.upload_url_for else None
        if url is not None:
            entry["s3_presigned_upload_url"] = url
        urls.append(entry)
    return {"upload_urls": urls}


HANDLERS = {
    "ListOrganizations": _list_organizations,
    "ListSpaces": _list_spaces,
    "CreateSpace": _create_space,
    "GetSpace": _get_space,
    "ListDeployments": _list_deployments,
    "ListSharedDeployments": _list_shared_deployments,
    "CreateDeployment": _create_deployment,
    "GetDeployment": _get_deployment,
    "GetDeploymentByName": _get_deployment_by_name,
    "DeleteDeployment": _delete_deployment,
    "GetAgentAuthToken": _get_agent_auth_token,
    "CreatePackage": _create_package,
    "UploadPackageData": _upload_package_data,
    "CreateEnvironment": _create_environment,
    "CreateJob": _create_job,
    "GetArtifactUploadUrls": _get_artifact_upload_urls,
}


def reply(plane, method, request):
    """The default answer to one call: a dict for the reply, or a Reply status."""
    from .control_plane import Reply

    state = plane.state
    with state.lock:
        try:
            return HANDLERS[method.name](state, request, plane)
        except NotFound as error:
            return Reply(status=grpc.StatusCode.NOT_FOUND, details=str(error))
