"""python -m standin [--port N] [--dashboard-port N] [--object-store-port N]:
serves the stand-in control plane (and, when asked, the dashboard's login page
and an object store that receives the SDK's uploads) on the loopback interface
until interrupted."""

import argparse
import signal
import sys

from .control_plane import ControlPlane
from .dashboard import Dashboard
from .object_store import ObjectStore


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python -m standin", description=__doc__)
    parser.add_argument("--host", default="127.0.0.1", help="loopback address to listen on")
    parser.add_argument("--port", type=int, default=50051, help="port (0 picks a free one)")
    parser.add_argument("--dashboard-port", type=int, default=None,
                        help="also serve the login page there (the command line admits port 3000)")
    parser.add_argument("--object-store-port", type=int, default=None,
                        help="also serve an object store there and hand out upload URLs to it (0 picks a port)")
    args = parser.parse_args(argv)

    # The servers' threads are made with these signals blocked, so that they
    # reach the main thread's sigwait below. A Python handler would run only
    # when the signal lands on the main thread: one that lands on a server
    # thread sets its flag there and leaves the main thread asleep for ever.
    stopping = {signal.SIGINT, signal.SIGTERM}
    signal.pthread_sigmask(signal.SIG_BLOCK, stopping)

    plane = ControlPlane()
    port = plane.start(port=args.port, host=args.host)
    print(f"stand-in control plane listening on {plane.url}", flush=True)
    dashboard = None
    if args.dashboard_port is not None:
        dashboard = Dashboard()
        dashboard.start(port=args.dashboard_port, host=args.host)
        print(f"stand-in dashboard login page on {dashboard.url}/cli-login", flush=True)

    store = None
    if args.object_store_port is not None:
        store = ObjectStore()
        store.start(port=args.object_store_port, host=args.host)
        plane.upload_url_for = store.presign
        print(f"stand-in object store on {store.url}, receiving the uploads", flush=True)

    signal.sigwait(stopping)
    plane.stop(grace=1)
    if dashboard is not None:
        dashboard.stop()
    if store is not None:
        store.stop()
    print(f"stand-in control plane on port {port} stopped; {len(plane.requests())} calls served", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
