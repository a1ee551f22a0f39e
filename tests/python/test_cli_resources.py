"""`orbo spaces ...` and `orbo deployments ...` end to end against the
stand-in control plane: the exact output and the requests it received."""

import re

import pytest

from conftest import CACHED_TOKEN, config_yaml

FIXED_TIME = "2024-01-02T03:04:05Z"
NO_METADATA = "details: [], metadata: MetadataMap { headers: {} }"


@pytest.fixture
def orbo(run_orbo, orbo_home, control_plane):
    """Runs one command that must end well; its stdout."""
    control_plane.state.now = lambda: FIXED_TIME

    def run(*args):
        result = run_orbo(*args)
        assert (result.status, result.stderr) == (0, ""), result
        return result.stdout

    return run


def calls(plane):
    """(method name, request as a dict with absent fields left out) per call,
    each carrying the cached token."""
    out = []
    for request in plane.requests():
        assert request.header("authorization") == f"Bearer {CACHED_TOKEN}"
        fields = {descriptor.name: value for descriptor, value in request.message.ListFields()}
        out.append((request.method.rsplit("/", 1)[1], fields))
    return out


def guide(token, deployment_id):
    return f"""
KUBERNETES AGENT INSTALLATION

Prerequisites:
 • Have kubectl installed and have its context configured to point to the Kubernetes cluster you want to deploy the agent to
 • Have Helm installed

Installation Steps:
1. Create a namespace for the Corvane agent (recommended):
   kubectl create namespace corvane

2. Create secrets needed by the agent:
   kubectl create secret generic corvane-agent-secrets \\
     --from-literal=OPEN_TELEMETRY_COLLECTOR_AUTH_TOKEN={token} \\
     --from-literal=CORVANE_API_TOKEN={token} \\
     --from-literal=CORVANE_METERING_TOKEN={token} \\
     --output=yaml \\
     -n corvane

3. Install the Corvane agent:
   helm upgrade -i corvane oci://registry.corvane.cloud/charts/agent --set deploymentId={deployment_id} -n corvane

4. Verify agent installation status:
   Check the agent connection status at: http://localhost:3000/standin/~/deployments
   After installation, the agent should show 'Connected' status in the dashboard.

"""


# ---------------------------------------------------------------- spaces

def test_spaces_list(orbo, control_plane):
    assert orbo("spaces", "list") == """
SPACES
╭───────────────┬─────────┬──────────────────────┬──────────────────────╮
│ ID            ┆ NAME    ┆ CREATED AT           ┆ UPDATED AT           │
╞═══════════════╪═════════╪══════════════════════╪══════════════════════╡
│ space-standin ┆ default ┆ 2023-11-14T22:13:20Z ┆ 2023-11-14T22:13:20Z │
╰───────────────┴─────────┴──────────────────────┴──────────────────────╯

View all spaces in dashboard: http://localhost:3000/standin/spaces
"""
    assert calls(control_plane) == [("ListSpaces", {"organization_id": "org-standin"})]


def test_spaces_list_of_an_organization_without_spaces(orbo, control_plane):
    control_plane.script("ListSpaces", reply={"spaces": []})
    assert orbo("spaces", "list") == """No spaces found.

View all spaces in dashboard: http://localhost:3000/standin/spaces
"""


def test_spaces_create_then_show_by_name(orbo, control_plane):
    assert orbo("spaces", "create", "--name", "research") == """
SPACE CREATED SUCCESSFULLY

View in dashboard: http://localhost:3000/standin/space-0001/
"""
    assert orbo("spaces", "show", "--name", "research") == """
SPACE DETAILS
╭─────────────────┬──────────────────────╮
│ PROPERTY        ┆ VALUE                │
╞═════════════════╪══════════════════════╡
│ ID              ┆ space-0001           │
├╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌┤
│ Name            ┆ research             │
├╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌┤
│ Organization ID ┆ org-standin          │
├╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌┤
│ Created at      ┆ 2024-01-02T03:04:05Z │
├╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌┤
│ Updated at      ┆ 2024-01-02T03:04:05Z │
├╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌┤
│ Created by      ┆ user-standin         │
╰─────────────────┴──────────────────────╯

View in dashboard: http://localhost:3000/standin/spaces
"""
    assert calls(control_plane) == [
        ("CreateSpace", {"name": "research", "organization_id": "org-standin", "deployment_id": "deploy-standin"}),
        ("ListSpaces", {"organization_id": "org-standin"}),
        ("GetSpace", {"space_id": "space-0001"}),
    ]


def test_spaces_show_failures_end_the_command(run_orbo, orbo_home, control_plane):
    result = run_orbo("spaces", "show", "--id", "space-nope")
    assert (result.status, result.stdout) == (1, "")
    assert result.stderr.endswith(
        "\nRuntimeError: Failed to get space details: Failed to get space: status: NotFound, "
        f"message: \"space space-nope not found\", {NO_METADATA}\n"), result.stderr

    result = run_orbo("spaces", "show", "--name", "Default")
    assert (result.status, result.stdout) == (1, "")
    assert result.stderr.endswith(
        "\nRuntimeError: Failed to get space details: Space not found: Space with name 'Default' not found\n")
    assert [method for method, _ in calls(control_plane)] == ["GetSpace", "ListSpaces"]


def test_spaces_need_an_organization_id(run_orbo, orbo_home, control_plane):
    (orbo_home / ".orbo" / "config.yaml").write_text(config_yaml(
        control_plane.url, organization={"name": "Personal Account", "id": None, "slug": None}))
    missing = "No organization id in the configuration: run `orbo init` and choose an organization"
    for args, error in ((("spaces", "list"), missing), (("spaces", "create", "--name", "x"), missing),
                        (("spaces", "show", "--name", "x"), f"Failed to get space details: {missing}")):
        result = run_orbo(*args)
        assert (result.status, result.stdout) == (1, "")
        assert result.stderr.endswith(f"\nRuntimeError: {error}\n"), result.stderr
    assert control_plane.requests() == []


# ---------------------------------------------------------------- deployments

def test_deployments_list(orbo, control_plane):
    assert orbo("deployments", "list") == """Listing deployments...

DEPLOYMENTS
╭────────────────┬─────────┬────────────┬───────────────────────────┬────────╮
│ ID             ┆ NAME    ┆ TYPE       ┆ CREATED AT                ┆ STATUS │
╞════════════════╪═════════╪════════════╪═══════════════════════════╪════════╡
│ deploy-standin ┆ standin ┆ Kubernetes ┆ Nov 14, 2023 22:13:20 UTC ┆ Online │
╰────────────────┴─────────┴────────────┴───────────────────────────┴────────╯

View all deployments in dashboard: http://localhost:3000/standin/~/deployments
"""
    assert calls(control_plane) == [("ListDeployments", {"organization_id": "org-standin"})]


def test_deployments_list_failure_ends_the_command(run_orbo, orbo_home, control_plane):
    control_plane.script("ListDeployments", status="UNAVAILABLE", details="maintenance")
    result = run_orbo("deployments", "list")
    assert (result.status, result.stdout) == (1, "Listing deployments...\n")
    assert result.stderr.endswith(
        f"\nRuntimeError: Failed to list deployments: status: Unavailable, message: \"maintenance\", {NO_METADATA}\n")


CREATED_TABLE = """
DEPLOYMENT CREATED SUCCESSFULLY
╭────────────┬───────────────────────────╮
│ PROPERTY   ┆ VALUE                     │
╞════════════╪═══════════════════════════╡
│ ID         ┆ deploy-0001               │
├╌╌╌╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌┤
│ Name       ┆ gpu                       │
├╌╌╌╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌┤
│ Type       ┆ {type:<25} │
├╌╌╌╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌┤
│ Created at ┆ Jan 02, 2024 03:04:05 UTC │
├╌╌╌╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌┤
│ Status     ┆ Offline                   │
╰────────────┴───────────────────────────╯

View in dashboard: http://localhost:3000/standin/~/deployments/deploy-0001/
"""


def test_deployments_create_prints_the_agent_guide(orbo, control_plane):
    assert orbo("deployments", "create", "--name", "gpu") == (
        CREATED_TABLE.format(type="kubernetes") + guide("agent-token-deploy-0001", "deploy-0001"))
    assert calls(control_plane) == [
        ("CreateDeployment", {"deployment_name": "gpu", "deployment_type": 1, "organization_id": "org-standin"}),
        ("GetAgentAuthToken", {"deployment_id": "deploy-0001"}),
    ]


def test_deployments_create_with_a_failed_token_fetch(orbo, control_plane):
    control_plane.script("GetAgentAuthToken", status="NOT_FOUND", details="no such deployment")
    assert orbo("deployments", "create", "--name", "gpu", "--type", "shared") == (
        CREATED_TABLE.format(type="shared")
        + "Error fetching agent token: Deployment not found: deploy-0001\n"
        + guide("FAILED_TO_FETCH_TOKEN", "deploy-0001"))
    assert calls(control_plane)[0] == (
        "CreateDeployment", {"deployment_name": "gpu", "deployment_type": 3, "organization_id": "org-standin"})


def test_deployments_show_the_default_deployment(orbo, control_plane):
    assert orbo("deployments", "show") == """Using default deployment from config: standin
Showing details for deployment with name: standin...

DEPLOYMENT DETAILS
╭────────────┬───────────────────────────╮
│ PROPERTY   ┆ VALUE                     │
╞════════════╪═══════════════════════════╡
│ ID         ┆ deploy-standin            │
├╌╌╌╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌┤
│ Name       ┆ standin                   │
├╌╌╌╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌┤
│ Type       ┆ Kubernetes                │
├╌╌╌╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌┤
│ Created at ┆ Nov 14, 2023 22:13:20 UTC │
├╌╌╌╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌┤
│ Status     ┆ Online                    │
╰────────────┴───────────────────────────╯

View in dashboard: http://localhost:3000/standin/~/deployments/deploy-standin/
"""
    assert calls(control_plane) == [
        ("GetDeploymentByName", {"deployment_name": "standin", "organization_id": "org-standin"}),
        ("GetDeployment", {"deployment_id": "deploy-standin"}),
    ]


def test_deployments_delete_by_name_then_show_it(orbo, control_plane):
    orbo("deployments", "create", "--name", "gpu")
    assert orbo("deployments", "delete", "--name", "gpu") == (
        "Deleting deployment with name: gpu...\nDeployment deleted successfully!\n")
    assert orbo("deployments", "show", "--name", "gpu") == (
        "Showing details for deployment with name: gpu...\n"
        "Error: Deployment not found: No deployment found with name 'gpu'\n")
    assert [method for method, _ in calls(control_plane)] == [
        "CreateDeployment", "GetAgentAuthToken", "GetDeploymentByName", "DeleteDeployment", "GetDeploymentByName"]
    assert calls(control_plane)[3] == ("DeleteDeployment", {"deployment_id": "deploy-0001"})


def test_deployments_delete_failure_is_reported_in_band(orbo, control_plane):
    assert orbo("deployments", "delete", "--id", "deploy-nope") == (
        "Deleting deployment with ID: deploy-nope...\n"
        "Error deleting deployment: Failed to delete deployment: status: NotFound, "
        f"message: \"deployment deploy-nope not found\", {NO_METADATA}\n")


def test_deployments_show_without_a_name_or_default(orbo, orbo_home, control_plane):
    (orbo_home / ".orbo" / "config.yaml").write_text(config_yaml(control_plane.url))
    assert orbo("deployments", "show") == (
        "Error: No deployment name provided and no default deployment configured\n"
        "Hint: Provide a deployment name with --name or set a default with 'orbo init'\n")
    assert control_plane.requests() == []


RECORD_HEAD = re.compile(r"\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ (ERROR|WARN |INFO |DEBUG|TRACE) [\w:]+\] ")


@pytest.mark.parametrize("trace", ["api", "tcp", "http", "all"])
def test_the_token_never_reaches_the_log_of_the_librarys_own_traces(run_orbo, orbo_home, control_plane, trace):
    result = run_orbo("spaces", "list", env={"GRPC_TRACE": trace, "GRPC_VERBOSITY": "debug", "ORBO_LOG": "trace"})
    assert result.status == 0, result.stderr
    token = CACHED_TOKEN.encode()
    renderings = [token.decode(), token.hex(" "), token.hex(" ").upper(), token.hex()]
    assert [r for r in renderings if r in result.stderr] == []
    # The traces did quote the header; tcp's records of the bytes written
    # keep only their size.
    assert ("WRITE DATA: <" if trace == "tcp" else "<redacted>") in result.stderr
    # One line a record, though the library's own hold line feeds (the
    # metadata batches of the api trace).
    assert [line for line in result.stderr.splitlines() if not RECORD_HEAD.match(line)] == []
