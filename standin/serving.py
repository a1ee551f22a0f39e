"""What every stand-in server shares: loopback-only addresses, its URL, and
use as a context manager (started on entry when not yet running, stopped on
exit)."""

import ipaddress


def require_loopback(host):
    """The stand-ins never listen beyond this machine."""
    if not ipaddress.ip_address(host).is_loopback:
        raise ValueError(f"the stand-in serves only on loopback addresses, not {host}")


def loopback_url(scheme, host, port):
    host = f"[{host}]" if ":" in host else host
    return f"{scheme}://{host}:{port}"


class Serving:
    """Mixin: subclasses provide start(), stop() and `_server`."""

    def __enter__(self):
        if self._server is None:
            self.start()
        return self

    def __exit__(self, *exc):
        self.stop()
