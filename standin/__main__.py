"""python -m standin [--port N]: serves the stand-in control plane on the
loopback interface until interrupted."""

import argparse
import signal
import sys
import threading

from .control_plane import ControlPlane


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python -m standin", description=__doc__)
    parser.add_argument("--host", default="127.0.0.1", help="loopback address to listen on")
    parser.add_argument("--port", type=int, default=50051, help="port (0 picks a free one)")
    args = parser.parse_args(argv)

    plane = ControlPlane()
    port = plane.start(port=args.port, host=args.host)
    print(f"stand-in control plane listening on {plane.url}", flush=True)

    done = threading.Event()
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: done.set())
    done.wait()
    plane.stop(grace=1)
    print(f"stand-in control plane on port {port} stopped; {len(plane.requests())} calls served", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
