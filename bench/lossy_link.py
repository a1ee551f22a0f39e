#!/usr/bin/env python3
"""`orbo run` package uploads over a slow, lossy link: how many the bound on
unacknowledged data cuts.

Each upload gets a link of its own: two network namespaces (the client's and
the server's) joined by a TUN device in each and a small userspace relay that
copies packets between them, as a bad mobile or satellite link would carry
them: a one-way delay (half the round trip), independent random loss in each
direction, and a rate limit with a drop-tail queue (1,000 packets, netem's
default). The kernel here has no netem, hence the relay. In the server's
namespace the stand-in control plane serves TLS on 10.77.0.2 (a test
authority, SSL_CERT_FILE for the client); in the client's, `orbo run main.py`
packs a project of one random 1 MB file (so the package is 1 MB) and uploads
it.

Every upload of a round runs at once, each on its own link. A bound to try
is set with --user-timeout (milliseconds, several allowed): a preloaded shim
(bench/user_timeout_shim.c, built with `cc`) turns every TCP_USER_TIMEOUT the
program sets into that value; "build" leaves the build's own. For each bound
the table shows the runs that succeeded, those that failed, the client
namespaces' TCPAbortOnTimeout counters (connections the kernel gave up) and
the durations; then each failure's step and last cause. Besides the bound's
"Connection timed out", such a link meets the stand-in server's own ping
time-out ("ping timeout": grpcio ends a connection whose pings go unanswered
too long) and the 20 s within which a new connection must be up.

Needs root (namespaces and TUN devices), `ip` and `nsenter`. A run
takes several minutes: the link carries a few kB/s. Not part of `make test`.

    .venv/bin/python bench/lossy_link.py [--uploads 10] [--rtt 1.2] [--loss 0.2] [--rate 256]
                                         [--user-timeout build --user-timeout 30000] [--orbo PATH]
"""

import argparse
import collections
import concurrent.futures
import ctypes
import fcntl
import os
import pathlib
import random
import select
import statistics
import struct
import subprocess
import sys
import tempfile
import time
import zlib

REPO = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO))

CLONE_NEWNET = 0x40000000
TUNSETIFF = 0x400454CA
IFF_TUN, IFF_NO_PI = 0x0001, 0x1000
DEVICE = "lossy0"
CLIENT_ADDRESS, SERVER_ADDRESS = "10.77.0.1", "10.77.0.2"
QUEUE_PACKETS = 1000
MTU = 1500


# A process that keeps a new network namespace alive until its input ends.
NAMESPACE_HOLDER = f"""
import ctypes, sys
if ctypes.CDLL(None, use_errno=True).unshare({CLONE_NEWNET}) != 0:
    sys.exit("unshare: " + str(ctypes.get_errno()))
print("ready", flush=True)
sys.stdin.read()
"""

# ------------------------------------------------------------------ the link

class Direction:
    """One way of the link: loss, then a queue drained at `rate` bits/s, then
    the delay."""

    def __init__(self, out_fd, delay, loss, rate, rng):
        self.out_fd, self.delay, self.loss, self.rate, self.rng = out_fd, delay, loss, rate, rng
        self.free_at = 0.0           # when the queue's last packet has left
        self.departures = collections.deque()  # departure times of queued packets
        self.in_flight = collections.deque()   # (arrival time, packet)

    def offer(self, packet, now):
        if self.rng.random() < self.loss:
            return
        while self.departures and self.departures[0] <= now:
            self.departures.popleft()
        if len(self.departures) >= QUEUE_PACKETS:
            return
        self.free_at = max(self.free_at, now) + len(packet) * 8 / self.rate
        self.departures.append(self.free_at)
        self.in_flight.append((self.free_at + self.delay, packet))

    def deliver(self, now):
        while self.in_flight and self.in_flight[0][0] <= now:
            os.write(self.out_fd, self.in_flight.popleft()[1])

    def next_arrival(self):
        return self.in_flight[0][0] if self.in_flight else None


def open_tun_in(namespace_pid, libc):
    """A TUN device named DEVICE in the network namespace of `namespace_pid`."""
    namespace = os.open(f"/proc/{namespace_pid}/ns/net", os.O_RDONLY)
    try:
        if libc.setns(namespace, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns")
        fd = os.open("/dev/net/tun", os.O_RDWR)
        fcntl.ioctl(fd, TUNSETIFF, struct.pack("16sH", DEVICE.encode(), IFF_TUN | IFF_NO_PI))
        return fd
    finally:
        os.close(namespace)


def serve_link(client_pid, server_pid, rtt, loss, rate, seed):
    libc = ctypes.CDLL(None, use_errno=True)
    own = os.open("/proc/self/ns/net", os.O_RDONLY)
    client_tun = open_tun_in(client_pid, libc)
    server_tun = open_tun_in(server_pid, libc)
    libc.setns(own, CLONE_NEWNET)
    rng = random.Random(seed)
    directions = {client_tun: Direction(server_tun, rtt / 2, loss, rate, rng),
                  server_tun: Direction(client_tun, rtt / 2, loss, rate, rng)}
    print("ready", flush=True)
    while True:
        arrivals = [a for a in (d.next_arrival() for d in directions.values()) if a is not None]
        timeout = max(0.0, min(arrivals) - time.monotonic()) if arrivals else 1.0
        readable, _, _ = select.select(list(directions), [], [], timeout)
        now = time.monotonic()
        for fd in readable:
            directions[fd].offer(os.read(fd, 65536), now)
        for direction in directions.values():
            direction.deliver(now)


# ------------------------------------------------------------------ the server

def serve_plane(pki_dir):
    from standin import control_plane

    # The stand-in listens on loopback addresses only; this one is the far
    # end of a private link, in a namespace of its own.
    control_plane.require_loopback = lambda host: None
    pki = pathlib.Path(pki_dir)
    plane = control_plane.ControlPlane()
    plane.start(host=SERVER_ADDRESS, tls=((pki / "server.key").read_bytes(), (pki / "server.pem").read_bytes()))
    print(plane.port, flush=True)
    sys.stdin.read()
    plane.stop()


# ------------------------------------------------------------------ the driver

def run(command, **kwargs):
    return subprocess.run(command, check=True, capture_output=True, text=True, **kwargs)


def in_namespace(pid, command):
    return ["nsenter", f"--net=/proc/{pid}/ns/net", *command]


class Link:
    """Two namespaces, their TUN devices and the relay between them."""

    def __init__(self, args, seed):
        self.holders = [subprocess.Popen([sys.executable, "-c", NAMESPACE_HOLDER], stdin=subprocess.PIPE,
                                         stdout=subprocess.PIPE, text=True) for _ in range(2)]
        for holder in self.holders:
            if holder.stdout.readline().strip() != "ready":
                raise RuntimeError("no network namespace")
        self.client, self.server = (holder.pid for holder in self.holders)
        self.relay = subprocess.Popen([sys.executable, __file__, "--serve-link", str(self.client), str(self.server),
                                       str(args.rtt), str(args.loss), str(args.rate * 1000), str(seed)],
                                      stdout=subprocess.PIPE, text=True)
        if self.relay.stdout.readline().strip() != "ready":
            raise RuntimeError("the link's relay did not start")
        for pid, own_address, peer in ((self.client, CLIENT_ADDRESS, SERVER_ADDRESS),
                                       (self.server, SERVER_ADDRESS, CLIENT_ADDRESS)):
            run(in_namespace(pid, ["ip", "link", "set", "lo", "up"]))
            run(in_namespace(pid, ["ip", "addr", "add", own_address, "peer", peer, "dev", DEVICE]))
            run(in_namespace(pid, ["ip", "link", "set", DEVICE, "mtu", str(MTU), "up"]))

    def aborts_on_timeout(self):
        """The client namespace's TCPAbortOnTimeout counter."""
        lines = run(in_namespace(self.client, ["cat", "/proc/net/netstat"])).stdout.splitlines()
        for names, values in zip(lines[::2], lines[1::2]):
            if names.startswith("TcpExt:"):
                return int(dict(zip(names.split(), values.split()))["TCPAbortOnTimeout"])
        return 0

    def close(self):
        self.relay.kill()
        self.relay.wait()
        for holder in self.holders:
            holder.stdin.close()
            holder.wait()


def one_upload(args, bound, index, pki, shim, scratch):
    """One `orbo run` over a link of its own: a dict of what happened."""
    from standin.client_home import write_client_home

    link = Link(args, seed=zlib.crc32(f"{bound}-{index}".encode()))
    server = subprocess.Popen(in_namespace(link.server, [sys.executable, __file__, "--serve-plane", str(pki.workdir)]),
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, cwd=REPO)
    try:
        port = int(server.stdout.readline())
        where = scratch / f"{bound}-{index}"
        home, temp, project = where / "home", where / "tmp", where / "project"
        for directory in (home, temp, project):
            directory.mkdir(parents=True)
        write_client_home(home, f"https://{SERVER_ADDRESS}:{port}")
        (project / "main.py").write_text("print('hello')\n")
        (project / "data.bin").write_bytes(os.urandom(args.size))
        env = {k: v for k, v in os.environ.items() if not k.startswith("ORBO_") and "proxy" not in k.lower()}
        env.update(HOME=str(home), TMPDIR=str(temp), USER="lossy", SSL_CERT_FILE=str(pki.ca_file),
                   ORBO_LOG="debug", NO_COLOR="1")
        if bound != "build":
            env.update(LD_PRELOAD=str(shim), LOSSY_USER_TIMEOUT_MS=str(bound))
        aborts_before = link.aborts_on_timeout()
        started = time.monotonic()
        out = subprocess.run(in_namespace(link.client, [args.orbo, "run", "main.py"]), cwd=project, env=env,
                             capture_output=True, text=True, timeout=args.cap)
        took = time.monotonic() - started
        failed_step = next((line[2:] for line in out.stdout.splitlines() if line.startswith("✗ ")), None)
        if out.returncode != 0 and failed_step is None:
            failed_step = (out.stderr.strip().splitlines() or ["no output"])[-1]
        # The last cause of the failure's chain, from its debug record.
        causes = [line.rsplit(" | caused by: ", 1)[-1] for line in out.stderr.splitlines() if "] Failure: " in line]
        return {"ok": out.returncode == 0, "took": took, "failed_step": failed_step,
                "cause": causes[-1] if causes else "",
                "aborts": link.aborts_on_timeout() - aborts_before}
    except subprocess.TimeoutExpired:
        return {"ok": False, "took": args.cap, "failed_step": f"still running after {args.cap} s", "cause": "",
                "aborts": link.aborts_on_timeout()}
    finally:
        server.stdin.close()
        server.wait(10)
        link.close()


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--serve-link":
        client, server, rtt, loss, rate, seed = sys.argv[2:]
        return serve_link(int(client), int(server), float(rtt), float(loss), float(rate), int(seed))
    if len(sys.argv) > 1 and sys.argv[1] == "--serve-plane":
        return serve_plane(sys.argv[2])

    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--uploads", type=int, default=10, help="uploads per bound, all at once")
    parser.add_argument("--size", type=int, default=1 << 20, help="bytes of the project's random file")
    parser.add_argument("--rtt", type=float, default=1.2, help="round trip, seconds")
    parser.add_argument("--loss", type=float, default=0.2, help="loss in each direction")
    parser.add_argument("--rate", type=float, default=256, help="kbit/s in each direction")
    parser.add_argument("--user-timeout", action="append", help="bound to try, ms, or 'build' (default: build)")
    parser.add_argument("--cap", type=float, default=1800, help="seconds after which a run is stopped")
    parser.add_argument("--orbo", default=str(pathlib.Path(sys.executable).with_name("orbo")))
    args = parser.parse_args()
    args.orbo = os.path.abspath(args.orbo)
    bounds = args.user_timeout or ["build"]
    if os.geteuid() != 0:
        sys.exit("lossy_link: needs root (network namespaces and TUN devices)")

    from standin.pki import Pki

    with tempfile.TemporaryDirectory(prefix="orbo-lossy-") as scratch:
        scratch = pathlib.Path(scratch)
        pki = Pki(scratch / "pki", addresses=[SERVER_ADDRESS])
        shim = scratch / "user_timeout_shim.so"
        run(["cc", "-shared", "-fPIC", "-O2", "-o", str(shim), str(REPO / "bench" / "user_timeout_shim.c"), "-ldl"])
        started = time.monotonic()
        jobs = [(bound, index) for bound in bounds for index in range(args.uploads)]
        with concurrent.futures.ThreadPoolExecutor(len(jobs)) as pool:
            results = list(pool.map(lambda job: (job[0], one_upload(args, job[0], job[1], pki, shim, scratch)), jobs))
    print(f"link: {args.rtt:g} s round trip, {args.loss:.0%} loss each way, {args.rate:g} kbit/s each way; "
          f"{args.size} bytes of random data; {args.uploads} uploads per bound, all at once, "
          f"in {time.monotonic() - started:.0f} s")
    print(f"{'bound':>10}{'ok':>5}{'failed':>8}{'aborts':>8}{'median s':>10}{'max s':>8}")
    failures = {}
    for bound in bounds:
        mine = [result for each, result in results if each == bound]
        label = bound if bound == "build" else f"{int(bound) / 1000:g} s"
        failures[label] = collections.Counter(f"{r['failed_step']}: {r['cause']}" for r in mine if not r["ok"])
        durations = [r["took"] for r in mine]
        print(f"{label:>10}{sum(r['ok'] for r in mine):>5}{sum(not r['ok'] for r in mine):>8}"
              f"{sum(r['aborts'] for r in mine):>8}{statistics.median(durations):>10.0f}{max(durations):>8.0f}")
    for label, counted in failures.items():
        for what, count in counted.items():
            print(f"  {label}: {count} x {what}")


if __name__ == "__main__":
    main()
