"""A client's home directory pointed at the stand-in: the configuration file
and a token cache holding a valid token, both under <home>/.orbo.

    write_client_home(home, plane.url)                      # the stand-in's org, deployment, space
    write_client_home(home, plane.url, deployment=None)     # no default deployment
"""

import json
import os
import pathlib
import time

from . import defaults

DEFAULT_FRONTEND_URL = "http://localhost:3000"
DEFAULT_TOKEN = "standin-token"

_UNSET = object()


def _scalar(value):
    # JSON's quoted strings are valid YAML scalars, so no YAML writer is needed.
    return "null" if value is None else json.dumps(value)


def config_yaml(control_plane_url, frontend_url=DEFAULT_FRONTEND_URL, organization=_UNSET, deployment=_UNSET,
                space=_UNSET):
    """The configuration file's text. `organization` is a dict with name and
    optional id and slug; `deployment` and `space` are (name, id) pairs or None."""
    if organization is _UNSET:
        organization = defaults.ORGANIZATION
    if deployment is _UNSET:
        deployment = ("standin", defaults.DEPLOYMENT_ID)
    if space is _UNSET:
        space = ("default", defaults.SPACE_ID)
    lines = [
        "service:",
        f"  controlplane_url: {_scalar(control_plane_url)}",
        f"  frontend_url: {_scalar(frontend_url)}",
        "default_organization:",
        f"  name: {_scalar(organization['name'])}",
        f"  id: {_scalar(organization.get('id'))}",
        f"  slug: {_scalar(organization.get('slug'))}",
    ]
    for key, pair in (("default_deployment", deployment), ("default_space", space)):
        if pair is None:
            lines.append(f"{key}: null")
        else:
            lines += [f"{key}:", f"  name: {_scalar(pair[0])}", f"  id: {_scalar(pair[1])}"]
    return "\n".join(lines) + "\n"


def _write_private(path, text):
    path.parent.mkdir(mode=0o700, parents=True, exist_ok=True)
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w", encoding="utf-8") as out:
        out.write(text)


def write_client_home(home, control_plane_url, token=DEFAULT_TOKEN, **config):
    """Writes <home>/.orbo/config.yaml (keyword arguments as for config_yaml)
    and a token cache whose token never expires; returns the .orbo directory."""
    orbo_dir = pathlib.Path(home) / ".orbo"
    _write_private(orbo_dir / "config.yaml", config_yaml(control_plane_url, **config))
    cache = {"access_token": token, "expires_in_secs": None, "retrieved_at_timestamp": int(time.time())}
    _write_private(orbo_dir / "auth_token.json", json.dumps(cache, separators=(",", ":")))
    return orbo_dir
