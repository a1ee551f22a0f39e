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


def config_text(service, organization, deployment, space):
    """The configuration file's text from its four records: dicts whose keys
    are written in their order, or None for null."""
    lines = []
    for key, record in (("service", service), ("default_organization", organization),
                        ("default_deployment", deployment), ("default_space", space)):
        if record is None:
            lines.append(f"{key}: null")
        else:
            lines.append(f"{key}:")
            lines += [f"  {name}: {_scalar(value)}" for name, value in record.items()]
    return "\n".join(lines) + "\n"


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

    def pair(named):
        return None if named is None else {"name": named[0], "id": named[1]}

    return config_text({"controlplane_url": control_plane_url, "frontend_url": frontend_url},
                       {"name": organization["name"], "id": organization.get("id"), "slug": organization.get("slug")},
                       pair(deployment), pair(space))


def _write_private(path, text):
    path.parent.mkdir(mode=0o700, parents=True, exist_ok=True)
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    os.fchmod(fd, 0o600)  # a file that was already there keeps its mode otherwise
    with os.fdopen(fd, "w", encoding="utf-8") as out:
        out.write(text)


def write_token_cache(home, token=DEFAULT_TOKEN, expires_in_secs=None, retrieved_at=None):
    """<home>/.orbo/auth_token.json as the login writes it (mode 0600 in a
    0700 directory), retrieved now unless `retrieved_at` says when; returns
    its path."""
    path = pathlib.Path(home) / ".orbo" / "auth_token.json"
    cache = {"access_token": token, "expires_in_secs": expires_in_secs,
             "retrieved_at_timestamp": int(time.time()) if retrieved_at is None else retrieved_at}
    _write_private(path, json.dumps(cache, separators=(",", ":")))
    return path


def write_client_home(home, control_plane_url, token=DEFAULT_TOKEN, **config):
    """Writes <home>/.orbo/config.yaml (keyword arguments as for config_yaml)
    and a token cache whose token never expires; returns the .orbo directory."""
    orbo_dir = pathlib.Path(home) / ".orbo"
    _write_private(orbo_dir / "config.yaml", config_yaml(control_plane_url, **config))
    write_token_cache(home, token)
    return orbo_dir
