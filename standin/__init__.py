"""Local stand-ins for the platform's services, for the demo and the tests."""

import importlib

# Each name is imported on first use, so that `python -m standin.object_store`
# runs a module that the package has not imported already.
_HOMES = {"ControlPlane": "control_plane", "Reply": "control_plane", "Request": "control_plane",
          "Dashboard": "dashboard", "ObjectStore": "object_store", "contract": "protos",
          # The name the tests use for the whole stand-in.
          "StandIn": "control_plane"}
_NAMES = {"StandIn": "ControlPlane"}

__all__ = ["ControlPlane", "Dashboard", "ObjectStore", "Reply", "Request", "StandIn", "contract"]


def __getattr__(name):
    if name not in _HOMES:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    value = getattr(importlib.import_module(f".{_HOMES[name]}", __name__), _NAMES.get(name, name))
    globals()[name] = value
    return value
