"""Local stand-ins for the platform's services, for the demo and the tests."""

from .control_plane import ControlPlane, Reply, Request
from .dashboard import Dashboard
from .object_store import ObjectStore
from .protos import contract

# The name the tests use for the whole stand-in.
StandIn = ControlPlane

__all__ = ["ControlPlane", "Dashboard", "ObjectStore", "Reply", "Request", "StandIn", "contract"]
