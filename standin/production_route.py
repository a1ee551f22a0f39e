"""The production control plane's address, routed to a stand-in.

`orbo init` always talks to the built-in production address, so a test
cannot point it elsewhere through the configuration. Instead the route goes
through what the client's gRPC library honours anyway:

- an HTTP CONNECT proxy on a loopback port, named by the `grpc_proxy`
  variable; it tunnels connections for the production host (and no other)
  to the stand-in's TLS port;
- a throw-away certificate authority whose certificate for the production
  host the stand-in presents, and which the client trusts through
  SSL_CERT_FILE.

    route = ProductionRoute(workdir)          # makes the certificates
    plane = ControlPlane(); plane.start(tls=route.server_credentials())
    route.start(plane.port)
    env = route.client_environment()          # grpc_proxy, SSL_CERT_FILE
    ...
    route.stop()
"""

import urllib.parse

from .connect_proxy import ConnectProxy
from .pki import Pki

PRODUCTION_CONTROLPLANE_URL = "https://api.corvane.cloud"


class ProductionRoute:
    def __init__(self, workdir, url=PRODUCTION_CONTROLPLANE_URL):
        parts = urllib.parse.urlsplit(url)
        self.host = parts.hostname
        self.port = parts.port or 443
        self._pki = Pki(workdir, names=[self.host])
        self.ca_file = self._pki.ca_file
        self._proxy = None

    def server_credentials(self):
        """(private key, certificate chain) in PEM, for ControlPlane.start(tls=...)."""
        return self._pki.server_credentials()

    @property
    def tunnels(self):
        """The "host:port" of every CONNECT, in arrival order."""
        return self._proxy.tunnels() if self._proxy is not None else []

    def start(self, target_port):
        """Tunnels CONNECTs for the production host to 127.0.0.1:target_port."""
        self._proxy = ConnectProxy({f"{self.host}:{self.port}": target_port})
        self.proxy_port = self._proxy.start()
        return self.proxy_port

    def stop(self):
        if self._proxy is not None:
            self._proxy.stop()

    def client_environment(self):
        """The variables that send the client's production calls here."""
        return {
            "grpc_proxy": f"http://127.0.0.1:{self.proxy_port}",
            "SSL_CERT_FILE": str(self.ca_file),
            "SSL_CERT_DIR": None,
            "no_grpc_proxy": None,
            "no_proxy": None,
            "NO_PROXY": None,
        }
