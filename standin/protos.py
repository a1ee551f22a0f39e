"""The control-plane contract, compiled from proto/ when first asked for.

grpcio-tools writes the message modules into a private temporary directory
(nothing generated is kept in the tree); the classes are then looked up by
their full names, such as "common.v1.Space".
"""

import atexit
import dataclasses
import importlib
import pathlib
import shutil
import sys
import tempfile
import threading

PROTO_ROOT = pathlib.Path(__file__).resolve().parent.parent / "proto"

_lock = threading.Lock()
_contract = None


@dataclasses.dataclass(frozen=True)
class Method:
    service: str  # "public.space.v1.SpaceService"
    name: str  # "ListSpaces"
    request: type
    response: type
    client_streaming: bool

    @property
    def path(self):
        return f"/{self.service}/{self.name}"


class Contract:
    """The compiled messages and the methods of every service."""

    def __init__(self, modules):
        self._modules = modules
        self.methods = {}
        for module in modules:
            for service in module.DESCRIPTOR.services_by_name.values():
                for method in service.methods:
                    entry = Method(
                        service=service.full_name,
                        name=method.name,
                        request=self.message_class(method.input_type.full_name),
                        response=self.message_class(method.output_type.full_name),
                        client_streaming=method.client_streaming,
                    )
                    self.methods[entry.path] = entry

    def message_class(self, full_name):
        """The class of a message by its full name, e.g. "public.job.v1.Job"."""
        from google.protobuf import descriptor_pool, message_factory

        descriptor = descriptor_pool.Default().FindMessageTypeByName(full_name)
        if hasattr(message_factory, "GetMessageClass"):
            return message_factory.GetMessageClass(descriptor)
        return message_factory.MessageFactory().GetPrototype(descriptor)  # protobuf before 4.22

    def message(self, full_name, **fields):
        return self.message_class(full_name)(**fields)

    def method(self, name):
        """A method by its path ("/public.space.v1.SpaceService/ListSpaces"),
        "Service/Method", or its bare name when that is unique."""
        if name in self.methods:
            return self.methods[name]
        if "/" + name in self.methods:
            return self.methods["/" + name]
        found = [m for m in self.methods.values() if m.name == name or f"{m.service.rsplit('.', 1)[-1]}/{m.name}" == name]
        if len(found) != 1:
            raise KeyError(f"no single control-plane method called {name!r}")
        return found[0]

    @property
    def services(self):
        return sorted({m.service for m in self.methods.values()})


def _compile(out_dir):
    from grpc_tools import protoc
    import grpc_tools

    includes = pathlib.Path(grpc_tools.__file__).resolve().parent / "_proto"
    files = sorted(str(p.relative_to(PROTO_ROOT)) for p in PROTO_ROOT.rglob("*.proto"))
    args = ["protoc", f"-I{PROTO_ROOT}", f"-I{includes}", f"--python_out={out_dir}", *files]
    if protoc.main(args) != 0:
        raise RuntimeError("protoc failed on " + " ".join(files))
    # protoc leaves the package directories without __init__.py; namespace
    # packages would do, but explicit ones keep other "common" modules out.
    for directory in pathlib.Path(out_dir).rglob("*"):
        if directory.is_dir():
            (directory / "__init__.py").touch()
    return [f[: -len(".proto")].replace("/", ".") + "_pb2" for f in files]


def contract():
    """The compiled contract (compiled once per process)."""
    global _contract
    with _lock:
        if _contract is None:
            out_dir = tempfile.mkdtemp(prefix="orbo-protos-")
            atexit.register(shutil.rmtree, out_dir, True)
            names = _compile(out_dir)
            sys.path.insert(0, out_dir)
            try:
                modules = [importlib.import_module(name) for name in names]
            finally:
                sys.path.remove(out_dir)
            _contract = Contract(modules)
        return _contract
