#!/usr/bin/env python3
"""Soak test of restarts (not part of CI): velmard under mixed load from clients that come and
go, stopped with SIGTERM and started again every few minutes, and killed once.

    python3 tests/soak/soak.py --build-dir build                      # 30 minutes
    python3 tests/soak/soak.py --build-dir build --minutes 6 --restart-every 60

Clients are velmard-test-client processes in streaming mode, each with names of its own,
writing every 10 ms for a random lifetime: every other client writes counters only (those are
accounted exactly), the others counters, gauges and timings (load). On SIGTERM each reports
what it attempted and what the client library dropped (no collector, full queue).
A Graphite listener in this script sums what the daemon delivers per client. A client whose
lifetime saw only orderly restarts must be delivered exactly what it did not drop; the loss
of clients that lived through the kill is reported (at most the interval in progress).

Every 10 s the daemon's resident memory and open descriptors are sampled. The run fails if an
orderly restart lost a record, or if memory or descriptors keep growing within a daemon's
life (the last third of each life well above its middle third) or across lives.
"""

import argparse
import os
import random
import signal
import socket
import subprocess
import sys
import time
from collections import defaultdict

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))

import harness  # noqa: E402
from test_collector import GraphiteListener, abstract_listed  # noqa: E402

NAMES_PER_CLIENT = 3
COUNTER_VALUE = 1


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--build-dir", default="build")
    p.add_argument("--minutes", type=float, default=30)
    p.add_argument("--restart-every", type=float, default=300, help="seconds between restarts")
    p.add_argument("--kill-at", type=int, default=2, help="which restart is a kill -9 (1-based)")
    p.add_argument("--clients", type=int, default=8, help="clients alive at a time")
    p.add_argument("--max-clients", type=int, default=5000, help="distinct clients over the run")
    p.add_argument("--lifetime", type=float, nargs=2, default=(5, 90), help="client lifetime range, seconds")
    return p.parse_args()


class Client:
    def __init__(self, sock, index, lifetime):
        self.index = index
        self.prefix = "soak.c%d" % index
        self.started = time.monotonic()
        self.ends = self.started + lifetime
        self.restarts = []  # kinds of the restarts it lived through: "stop" or "kill"
        self.accounted = index % 2 == 0
        kinds = ["--counters", "5"] if self.accounted else ["--counters", "5", "--gauges", "1", "--timings", "2"]
        self.proc = subprocess.Popen(
            [harness.binary("velmard-test-client"), "--address", "@" + sock, "--timeout-ms", "60000",
             "--prefix", self.prefix, "--names", str(NAMES_PER_CLIENT), *kinds, "--value", str(COUNTER_VALUE),
             "--stream-ms", "10"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.attempted = self.dropped = None
        self.never_connected = False

    def finish(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        out, err = self.proc.communicate(timeout=120)
        last = out.strip().splitlines()[-1].split() if out.strip() else []
        if len(last) == 6 and last[0] == "attempted":
            self.attempted = int(last[1])
            self.dropped = int(last[3])
        elif "registered" not in out:
            # Started while the daemon was stopping or starting: the first connection of a
            # client must succeed, so it ended at once. Not a loss: it never wrote.
            self.never_connected = True
        else:
            self.error = "client %d ended with %s: %s %s" % (self.index, self.proc.returncode, out, err)


def config(tmp, graphite, sock, clients):
    known = os.path.join(tmp, "known")
    os.makedirs(known, exist_ok=True)
    with open(os.path.join(known, "soak.list"), "w") as f:
        for i in range(clients):
            for n in range(NAMES_PER_CLIENT):
                f.write("- soak.c%d.%d\n" % (i, n))
    udp = "127.0.0.1:%d" % harness.free_port(socket.SOCK_DGRAM)  # equal addresses: handed over in process
    return {"verbosity": "warn",
            "collection": {"bind_addr": "@" + sock, "queue_path": "/" + harness.unique("soakq"),
                           "known_metrics_directory": known, "cache_directory": os.path.join(tmp, "cache"),
                           "aggregator_address": udp},
            "aggregation": {"send_interval": "1s", "listen_address": udp,
                            "backends": [{"graphite": None, "address": graphite.address}]}}


def sample(daemon):
    pid = daemon.proc.pid
    rss = 0
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    fds = len(os.listdir("/proc/%d/fd" % pid))
    return rss, fds


def delivered_counters(graphite):
    """Sum of every counter value per client index (timers and gauges left out)."""
    sums = defaultdict(float)
    for line in graphite.text.split("\n")[:-1]:
        path, value, _ts = line.split(" ")
        parts = path.split(".")
        if len(parts) == 3 and parts[0] == "soak":
            sums[int(parts[1][1:])] += float(value)
    return sums


def growth_failures(lives):
    failures = []
    for n, samples in enumerate(lives):
        if len(samples) < 9:
            continue
        third = len(samples) // 3
        for what, idx, slack in (("resident memory", 1, 1.25), ("descriptors", 2, 1.0)):
            middle = max(s[idx] for s in samples[third:2 * third])
            last = max(s[idx] for s in samples[2 * third:])
            limit = middle * slack + (8 if idx == 2 else 2048)
            if last > limit:
                failures.append("%s grew in life %d: %d -> %d" % (what, n + 1, middle, last))
    ends = [max(s[1] for s in life) for life in lives if life]
    if len(ends) >= 3 and ends[-1] > 1.5 * min(ends[:2]) + 4096:
        failures.append("resident memory grows across lives: %s kB" % ends)
    return failures


def main():
    args = parse_args()
    harness.BUILD_DIR = os.path.abspath(args.build_dir)
    tmp = harness.tempfile.mkdtemp(prefix="velmard-soak-")
    graphite = GraphiteListener()
    sock = harness.unique("soak")
    cfg = config(tmp, graphite, sock, args.max_clients)
    end = time.monotonic() + args.minutes * 60
    started = time.monotonic()
    daemon = harness.Daemon(cfg, tmpdir=tmp).start()
    assert harness.wait_until(lambda: abstract_listed(sock)), daemon.stdout + daemon.stderr
    lives = [[]]
    restarts = []  # (time, kind)
    alive, done = [], []
    next_index = 0
    next_restart = started + args.restart_every
    next_sample = started
    rnd = random.Random(12)
    while time.monotonic() < end:
        now = time.monotonic()
        for c in [c for c in alive if now >= c.ends]:
            c.finish()
            alive.remove(c)
            done.append(c)
        while len(alive) < args.clients and next_index < args.max_clients:
            alive.append(Client(sock, next_index, rnd.uniform(*args.lifetime)))
            next_index += 1
        if now >= next_sample:
            rss, fds = sample(daemon)
            lives[-1].append((round(now - started), rss, fds, len(alive)))
            print("t=%5ds life=%d rss=%6d kB fds=%3d clients=%d" % (now - started, len(lives), rss, fds, len(alive)),
                  flush=True)
            next_sample += 10
        if now >= next_restart:
            kind = "kill" if len(restarts) + 1 == args.kill_at else "stop"
            status = daemon.stop(signal.SIGKILL if kind == "kill" else signal.SIGTERM)
            if kind == "stop" and status != 0:
                print("FAIL: orderly stop ended with %s\n%s" % (status, daemon.stderr))
                return 1
            restarts.append((round(now - started), kind))
            for c in alive:
                c.restarts.append(kind)
            print("t=%5ds %s (status %s), restarting" % (now - started, kind, status), flush=True)
            daemon = harness.Daemon(cfg, tmpdir=tmp).start()
            assert harness.wait_until(lambda: abstract_listed(sock)), daemon.stdout + daemon.stderr
            lives.append([])
            next_restart += args.restart_every
        time.sleep(0.2)
    for c in alive:
        c.finish()
        done.append(c)
    # Everything the clients wrote has reached the daemon; let the intervals in progress out.
    time.sleep(3)
    assert daemon.stop() == 0, daemon.stderr
    delivered = delivered_counters(graphite)

    failures = []
    per_restart = defaultdict(lambda: [0, 0, 0])  # kind -> clients, records expected, records lost
    for c in done:
        if c.never_connected:
            continue
        if c.attempted is None:
            failures.append(getattr(c, "error", "client %d reported nothing" % c.index))
            continue
        if not c.accounted:
            continue
        kept = c.attempted - c.dropped
        got = delivered.get(c.index, 0)
        key = "kill" if "kill" in c.restarts else ("stop" if c.restarts else "none")
        per_restart[key][0] += 1
        per_restart[key][1] += kept
        per_restart[key][2] += kept - got
        if key != "kill" and got != kept:
            failures.append("client %d (%s): %d records delivered, %d kept" % (c.index, key, got, kept))
    failures += growth_failures(lives)
    print("\nrestarts:", restarts)
    print("clients: %d (%d started during a restart and never connected), by the restarts they lived through:"
          % (len(done), sum(1 for c in done if c.never_connected)))
    for key, (n, expected, lost) in sorted(per_restart.items()):
        print("  %-5s %4d accounted clients, %10d records kept by them, lost %d" % (key, n, expected, lost))
    print("memory (kB) and descriptors per life: first, middle, last sample")
    for n, life in enumerate(lives):
        if life:
            pick = [life[0], life[len(life) // 2], life[-1]]
            print("  life %d: rss %s fds %s" % (n + 1, [p[1] for p in pick], [p[2] for p in pick]))
    dropped = sum(c.dropped or 0 for c in done)
    attempted = sum(c.attempted or 0 for c in done)
    print("client-side drops (no collector or full queue): %d of %d records" % (dropped, attempted))
    if failures:
        print("\nFAIL:\n  " + "\n  ".join(failures[:50]))
        return 1
    print("\nPASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
