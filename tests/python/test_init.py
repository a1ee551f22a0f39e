"""`orbo init` and `orbo init-dev` end to end: the installed command in a
pseudo-terminal, answering its questions, against the stand-in control plane
(`orbo init` reaches it at the production address through
standin.production_route)."""

import json
import os
import re
import termios
import time

import pytest

from conftest import CACHED_TOKEN, DASHBOARD_URL, config_yaml, write_token_cache
from standin import ControlPlane, dashboard
from standin import defaults as standin_defaults
from standin.production_route import ProductionRoute

DOWN = "\x1b[B"
UP = "\x1b[A"
ENTER = "\r"
CTRL_C = "\x03"

PRODUCTION = ("https://api.corvane.cloud", "https://app.corvane.cloud")
LOCAL_FRONTEND = "http://localhost:3000"
STANDIN_ORG = {"name": "Stand-in Org", "id": "org-standin", "slug": "standin"}
HOSTED = {"name": "dataplane-hosted", "id": standin_defaults.HOSTED_DEPLOYMENT_ID}
STANDIN_DEPLOYMENT = {"name": "standin", "id": standin_defaults.DEPLOYMENT_ID}
STANDIN_SPACE = {"name": "default", "id": standin_defaults.SPACE_ID}

ENDPOINT_MENU = ("Select your endpoint configuration:\r\n"
                 "> Local development (http://localhost:50051, http://localhost:3000)\r\n"
                 "  Production cloud (https://api.corvane.cloud, https://app.corvane.cloud)\r\n"
                 "  Custom URLs (enter your own)")


def written_config(controlplane_url, frontend_url, organization, deployment=None, space=None):
    """The configuration file's text as the set-up writes it (plain values only)."""

    def block(key, record, fields):
        if record is None:
            return f"{key}: null\n"
        return f"{key}:\n" + "".join(
            f"  {field}: {'null' if record.get(field) is None else record[field]}\n" for field in fields)

    return (f"service:\n  controlplane_url: {controlplane_url}\n  frontend_url: {frontend_url}\n"
            + block("default_organization", organization, ("name", "id", "slug"))
            + block("default_deployment", deployment, ("name", "id"))
            + block("default_space", space, ("name", "id")))


def shown_config(label, controlplane_url, frontend_url, organization, deployment=None, space=None):
    """What the command prints last: the label, the configuration, an empty line."""

    def identifier(record):
        return "None" if record is None else f"{record['name']} ({record['id']})"

    return (f"{label}\nService Configuration:\n  Frontend URL: {frontend_url}\n"
            f"  Controlplane URL: {controlplane_url}\n\nDefault Organization: {organization['name']}\n"
            f"Default Space: {identifier(space)}\nDefault Deployment: {identifier(deployment)}\n\n")


def config_file(home):
    return home / ".orbo" / "config.yaml"


def methods(plane):
    return [r.method.rsplit("/", 1)[1] for r in plane.requests()]


# ---------------------------------------------------------------- the production address

@pytest.fixture(scope="module")
def _production_stand_in(tmp_path_factory):
    route = ProductionRoute(tmp_path_factory.mktemp("pki"))
    plane = ControlPlane()
    plane.start(tls=route.server_credentials())
    route.start(plane.port)
    yield route, plane
    route.stop()
    plane.stop()


@pytest.fixture
def production(_production_stand_in, request):
    """A stand-in control plane that `orbo init` reaches at the production
    address when run with `production.env`; fresh state, log printed on failure."""
    route, plane = _production_stand_in
    plane.reset()
    plane.env = route.client_environment()
    yield plane
    report = getattr(request.node, "report_call", None)
    if report is not None and report.failed:
        print("\n--- production stand-in requests ---\n" + plane.log_text())


# ---------------------------------------------------------------- whole set-ups

def choose_custom_endpoints(run, controlplane_url):
    run.expect("Select your endpoint configuration:")
    run.send(DOWN + DOWN + ENTER)
    run.expect("Enter controlplane URL [http://localhost:50051]: ")
    run.send(controlplane_url + ENTER)
    run.expect("Enter frontend URL [http://localhost:3000]: ")
    run.send(ENTER)


def test_init_dev_from_scratch_on_custom_endpoints(spawn_orbo, home, control_plane):
    write_token_cache(home)
    run = spawn_orbo("init-dev", stdout_file=True)
    choose_custom_endpoints(run, control_plane.url)
    run.expect("Choose your default organization:")
    run.send(ENTER)
    run.expect("Choose your default deployment:")
    run.send(DOWN + ENTER)
    run.expect("Choose your default space:")
    run.send(DOWN + ENTER)
    result = run.finish()

    assert result.status == 0
    assert result.stdout == "Configuring development environment...\n" + shown_config(
        "Development configuration:", control_plane.url, LOCAL_FRONTEND, STANDIN_ORG, STANDIN_DEPLOYMENT,
        STANDIN_SPACE)
    assert config_file(home).read_text() == written_config(control_plane.url, LOCAL_FRONTEND, STANDIN_ORG,
                                                           STANDIN_DEPLOYMENT, STANDIN_SPACE)
    assert config_file(home).stat().st_mode & 0o777 == 0o600
    # Every choice offered, in order; no confirmation without an existing file.
    screen = result.stderr
    assert ENDPOINT_MENU in screen
    assert "Choose your default organization:\r\n> Stand-in Org\r\n  Personal Account" in screen
    assert ("Choose your default deployment:\r\n  standin (Your Organization)\r\n  shared (Shared)\r\n"
            "  dataplane-hosted (Shared)") in screen
    assert "Choose your default space:\r\n  default" in screen
    assert "[y/n]" not in screen
    assert methods(control_plane) == ["ListOrganizations", "ListDeployments", "ListSharedDeployments", "ListSpaces"]
    assert {r.header("authorization") for r in control_plane.requests()} == {f"Bearer {CACHED_TOKEN}"}
    assert control_plane.requests("ListDeployments")[0].message.organization_id == "org-standin"


def test_init_dev_creates_a_space_when_none_is_on_the_deployment(spawn_orbo, home, control_plane):
    write_token_cache(home)
    run = spawn_orbo("init-dev", stdout_file=True)
    choose_custom_endpoints(run, control_plane.url)
    run.expect("Choose your default organization:")
    run.send(ENTER)
    run.expect("Choose your default deployment:")
    run.send(UP + ENTER)  # the last item: the hosted shared deployment
    run.expect("Enter a name for your new space: ")
    run.send(ENTER)  # refused: asked again
    run.send("jobs" + ENTER)
    result = run.finish()

    assert result.status == 0
    created = {"name": "jobs", "id": "space-0001"}
    assert result.stdout == (
        "Configuring development environment...\n"
        "\nNo spaces found for the selected deployment.\n"
        "To run jobs, you'll need to create a space first.\n"
        "Creating space 'jobs'...\n"
        "Space 'jobs' created successfully.\n"
        + shown_config("Development configuration:", control_plane.url, LOCAL_FRONTEND, STANDIN_ORG, HOSTED,
                       created))
    request = control_plane.requests("CreateSpace")[0].message
    assert (request.name, request.organization_id, request.deployment_id) == (
        "jobs", "org-standin", standin_defaults.HOSTED_DEPLOYMENT_ID)
    assert config_file(home).read_text() == written_config(control_plane.url, LOCAL_FRONTEND, STANDIN_ORG, HOSTED,
                                                           created)


def test_init_sets_up_the_production_service_with_its_hosted_deployment(spawn_orbo, home, production):
    write_token_cache(home)
    run = spawn_orbo("init", env=production.env, stdout_file=True)
    run.expect("Choose your default organization:")
    run.send(ENTER)
    run.expect("Enter a name for your new space: ")
    run.send("jobs" + ENTER)
    result = run.finish()

    assert result.status == 0
    created = {"name": "jobs", "id": "space-0001"}
    assert result.stdout == (
        "Configuring production environment...\n"
        "\nNo spaces found for the selected deployment.\n"
        "To run jobs, you'll need to create a space first.\n"
        "Creating space 'jobs'...\n"
        "Space 'jobs' created successfully.\n"
        + shown_config("Configuration:", *PRODUCTION, STANDIN_ORG, HOSTED, created))
    assert config_file(home).read_text() == written_config(*PRODUCTION, STANDIN_ORG, HOSTED, created)
    assert methods(production) == ["ListOrganizations", "ListSharedDeployments", "ListSpaces", "CreateSpace"]
    assert "Choose your default deployment" not in result.stderr


def test_init_offers_the_existing_choices_again(spawn_orbo, home, production):
    write_token_cache(home)
    config_file(home).write_text(config_yaml(PRODUCTION[0], PRODUCTION[1], STANDIN_ORG, STANDIN_DEPLOYMENT,
                                             STANDIN_SPACE))
    run = spawn_orbo("init", env=production.env, stdout_file=True)
    run.expect("Would you like to override it? [y/n] ")
    run.send("y")
    run.expect("Found existing default organization name (Stand-in Org), would you like to use it? [y/n] ")
    run.send("y")
    run.expect("Found existing default space name (default), would you like to use it? [y/n] ")
    run.send("y")
    result = run.finish()

    assert result.status == 0
    assert result.stdout == ("Configuring production environment...\nExisting config detected\n"
                             + shown_config("Configuration:", *PRODUCTION, STANDIN_ORG, HOSTED, STANDIN_SPACE))
    # The hosted deployment replaces the file's own, and is looked up anew.
    assert config_file(home).read_text() == written_config(*PRODUCTION, STANDIN_ORG, HOSTED, STANDIN_SPACE)
    assert methods(production) == ["ListSharedDeployments"]


@pytest.mark.parametrize("command, configuring, label", [
    ("init", "Configuring production environment...", "Configuration:"),
    ("init-dev", "Configuring development environment...", "Development configuration:"),
])
def test_answering_no_leaves_the_file_untouched(spawn_orbo, orbo_home, control_plane, command, configuring, label):
    path = config_file(orbo_home)
    before = path.read_bytes()
    stat_before = path.stat()
    run = spawn_orbo(command, stdout_file=True)
    run.expect("Would you like to override it? [y/n] ")
    run.send("n")
    result = run.finish()

    assert result.status == 0
    assert result.stdout == f"{configuring}\nExisting config detected\n" + shown_config(
        label, control_plane.url, DASHBOARD_URL, STANDIN_ORG, STANDIN_DEPLOYMENT, STANDIN_SPACE)
    assert "Would you like to override it? no\r\n" in result.stderr
    assert path.read_bytes() == before
    stat_after = path.stat()
    assert (stat_after.st_mtime_ns, stat_after.st_ino, stat_after.st_mode) == (
        stat_before.st_mtime_ns, stat_before.st_ino, stat_before.st_mode)
    assert control_plane.requests() == []


def test_an_unreadable_file_is_replaced(spawn_orbo, home, control_plane):
    write_token_cache(home)
    config_file(home).write_text("service:\n  frontend_url: https://elsewhere.example.com\n")
    run = spawn_orbo("init-dev", stdout_file=True)
    choose_custom_endpoints(run, control_plane.url)
    run.expect("Choose your default organization:")
    run.send(UP + ENTER)  # the personal account
    run.expect("Choose your default deployment:")
    run.send(DOWN + ENTER)
    result = run.finish()

    assert result.status == 0
    personal = {"name": "Personal Account", "id": None, "slug": None}
    # Without an organization id no space can be listed: the set-up says so and goes on.
    assert result.stdout == (
        "Configuring development environment...\n"
        "Could not retrieve config (Config parsing error)\n"
        "\n\u26a0\ufe0f  Unable to retrieve spaces for your organization.\n"
        "Please check your connection and try again.\n"
        "If the problem persists, you may need to create a space:\n"
        "  orbo spaces create --name <space-name>\n\n"
        + shown_config("Development configuration:", control_plane.url, LOCAL_FRONTEND, personal,
                       STANDIN_DEPLOYMENT))
    assert config_file(home).read_text() == written_config(control_plane.url, LOCAL_FRONTEND, personal,
                                                           STANDIN_DEPLOYMENT)
    # The personal account's deployments are asked for without an organization.
    assert not control_plane.requests("ListDeployments")[0].message.HasField("organization_id")
    assert "[y/n]" not in result.stderr


# ---------------------------------------------------------------- the three give-ups

def assert_gave_up(result, stdout, home, expected_file):
    assert result.status == 1
    assert result.stdout == stdout
    assert config_file(home).read_text() == expected_file
    # The process ends by itself: no Python exception, no failure record.
    assert "Traceback" not in result.stderr
    assert "Error!!" not in result.stderr


def test_init_gives_up_when_shared_deployments_cannot_be_listed(spawn_orbo, home, production):
    write_token_cache(home)
    production.script("ListSharedDeployments", status="UNAVAILABLE", details="maintenance")
    run = spawn_orbo("init", env=production.env, stdout_file=True)
    run.expect("Choose your default organization:")
    run.send(ENTER)
    result = run.finish()

    assert_gave_up(result, "Configuring production environment...\n"
                           "\nUnable to retrieve shared deployments.\n"
                           "Please try again later.\n"
                           "\nExiting initialization. You can run 'orbo init' again later.\n",
                   home, written_config(*PRODUCTION, STANDIN_ORG))
    assert re.search(r"\[\S+ ERROR orbo_sdk::internal::config\] Failed to query shared deployments: "
                     r"Failed to list deployments: status: Unavailable, message: \"maintenance\"", result.stderr)


def test_init_gives_up_without_a_deployment_named_dataplane_hosted(spawn_orbo, home, production):
    write_token_cache(home)
    production.script("ListSharedDeployments", reply={"deployments": [
        {"deployment_id": "deploy-a", "deployment_name": "Dataplane-hosted", "deployment_type": 3},
        {"deployment_id": "deploy-b", "deployment_name": "dataplane-hosted ", "deployment_type": 3},
    ]})
    run = spawn_orbo("init", env=production.env, stdout_file=True)
    run.expect("Choose your default organization:")
    run.send(ENTER)
    result = run.finish()

    assert_gave_up(result, "Configuring production environment...\n"
                           "\nNo shared deployments found.\n"
                           "Please contact an Corvane admin to create a shared deployment.\n"
                           "\nExiting initialization. You can run 'orbo init' again after a shared deployment "
                           "is created.\n",
                   home, written_config(*PRODUCTION, STANDIN_ORG))
    assert methods(production) == ["ListOrganizations", "ListSharedDeployments"]


def test_init_dev_gives_up_without_a_deployment_to_offer(spawn_orbo, home, control_plane):
    write_token_cache(home)
    control_plane.script("ListDeployments", reply={"deployments": [
        {"deployment_id": "deploy-l", "deployment_name": "laptop", "deployment_type": 2}]})
    control_plane.script("ListSharedDeployments", status="INTERNAL", details="broken")
    run = spawn_orbo("init-dev", stdout_file=True)
    choose_custom_endpoints(run, control_plane.url)
    run.expect("Choose your default organization:")
    run.send(ENTER)
    result = run.finish()

    assert_gave_up(result, "Configuring development environment...\n"
                           "\n  Unable to retrieve shared deployments.\n"
                           "\nNo deployments found in your organization or available shared deployments.\n"
                           "To get started, you'll need to create a deployment first:\n"
                           "  orbo deployments create --name <deployment-name>\n"
                           "\nExiting initialization. You can run 'orbo init-dev' again after creating a "
                           "deployment.\n",
                   home, written_config(control_plane.url, LOCAL_FRONTEND, STANDIN_ORG))


# ---------------------------------------------------------------- no terminal, Ctrl-C, login

def test_without_a_terminal_the_questions_fail(run_orbo, orbo_home):
    before = config_file(orbo_home).read_bytes()
    asked = run_orbo("init")
    assert asked.status == 1
    assert asked.stdout == "Configuring production environment...\nExisting config detected\n"
    assert asked.stderr.endswith("RuntimeError: IO error: not a terminal\n")
    assert "] Error!! <disabled>\n" in asked.stderr
    assert config_file(orbo_home).read_bytes() == before

    config_file(orbo_home).unlink()
    wizard = run_orbo("init-dev")
    assert wizard.status == 1
    assert wizard.stdout == "Configuring development environment...\n"
    assert wizard.stderr.endswith("RuntimeError: Interactive input error\n")
    assert not config_file(orbo_home).exists()


def test_ctrl_c_at_a_question_restores_the_terminal_and_keeps_the_saved_stages(spawn_orbo, home, control_plane):
    write_token_cache(home)
    run = spawn_orbo("init-dev")
    choose_custom_endpoints(run, control_plane.url)
    run.expect("Choose your default organization:")
    run.send(ENTER)
    run.expect("Choose your default deployment:")
    run.send(DOWN + CTRL_C)
    result = run.finish()

    assert result.status == 130
    assert "KeyboardInterrupt" in result.stderr
    modes = run.modes_at_exit
    assert modes & termios.ICANON and modes & termios.ECHO and modes & termios.ISIG
    assert "\x1b[?25h" in result.stderr.rsplit("Choose your default deployment", 1)[1]  # the cursor is back
    assert config_file(home).read_text() == written_config(control_plane.url, LOCAL_FRONTEND, STANDIN_ORG)


@pytest.mark.parametrize("command, dashboard_url", [
    ("init", "https://app.corvane.cloud"),
    ("init-dev", LOCAL_FRONTEND),
])
def test_login_goes_to_the_dashboard_of_the_service_being_set_up(spawn_orbo, home, control_plane, command,
                                                                 dashboard_url):
    # The file names another dashboard, and no token is cached.
    (home / ".orbo").mkdir(mode=0o700)
    config_file(home).write_text(config_yaml(control_plane.url, frontend_url="https://elsewhere.example.com"))
    run = spawn_orbo(command)
    run.expect("/cli-login?callback_port=")
    run.child.expect(r"(\d+)\r\n")
    port = int(run.child.match.group(1))
    address = dashboard.login_address(run.transcript.getvalue().replace("\r\n", "\n"))
    assert address == (dashboard_url, port)
    status, _ = dashboard.browser_callback(port, origin=dashboard_url)
    assert status == 200
    run.expect("Would you like to override it? [y/n] ")
    run.send("n")
    result = run.finish()

    assert result.status == 0
    cache = json.loads((home / ".orbo" / "auth_token.json").read_text())
    assert cache["access_token"] == dashboard.TOKEN
    assert control_plane.requests() == []
