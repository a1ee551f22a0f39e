"""python -m standin [--port N] [--dashboard-port N]: serves the stand-in
control plane (and, when asked, the dashboard's login page) on the loopback
interface until interrupted."""

import argparse
import signal
import sys
import threading

from .control_plane import ControlPlane
from .dashboard import Dashboard


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python -m standin", description=__doc__)
    parser.add_argument("--host", default="127.0.0.1", help="loopback address to listen on")
    parser.add_argument("--port", type=int, default=50051, help="port (0 picks a free one)")
    parser.add_argument("--dashboard-port", type=int, default=None,
                        help="also serve the login page there (the command line admits port 3000)")
    args = parser.parse_args(argv)

    plane = ControlPlane()
    port = plane.start(port=args.port, host=args.host)
    print(f"stand-in control plane listening on {plane.url}", flush=True)
    dashboard = None
    if args.dashboard_port is not None:
        dashboard = Dashboard()
        dashboard.start(port=args.dashboard_port, host=args.host)
        print(f"stand-in dashboard login page on {dashboard.url}/cli-login", flush=True)

    done = threading.Event()
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: done.set())
    done.wait()
    plane.stop(grace=1)
    if dashboard is not None:
        dashboard.stop()
    print(f"stand-in control plane on port {port} stopped; {len(plane.requests())} calls served", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
