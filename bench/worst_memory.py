#!/usr/bin/env python3
"""Resident memory of the aggregator under the worst input the default bounds let in, with one
backend stalled: every interval brings max_names_per_kind counters and as many gauges, each
with a name of about 1 KB, and max_timer_names timers with the extreme values 1 and 2^64 - 1;
a Graphite backend's peer accepts and never reads, and a Prometheus endpoint is never scraped.
The peak over the run is printed beside the ceiling the README states.

    python3 bench/worst_memory.py --build-dir build [--names 1000000] [--rounds 8]

It needs some 6 GiB of free memory at the defaults; --names 100000 fits a small machine.
"""

import argparse
import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

import yaml

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import harness  # noqa: E402

COUNTER, GAUGE, TIMING = 0, 1, 4
MAX_DATAGRAM = 65507
INTERVAL_S = 5


def frame(name, tag, payload):
    raw = name.encode()
    record = struct.pack("<Q", len(raw)) + raw + struct.pack("<IQ", tag, payload)
    return struct.pack(">I", len(record)) + record


def datagrams(frames):
    batch, size = [], 0
    for f in frames:
        if size + len(f) > MAX_DATAGRAM:
            yield b"".join(batch)
            batch, size = [], 0
        batch.append(f)
        size += len(f)
    if batch:
        yield b"".join(batch)


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) // 1024
    return 0


def one_interval(names, timers):
    pad = "x" * 980
    for i in range(names):
        yield frame(f"c.{pad}.{i}", COUNTER, 1)
        yield frame(f"g.{pad}.{i}", GAUGE, i)
    for i in range(timers):
        yield frame(f"t.{pad}.{i}", TIMING, 1)
        yield frame(f"t.{pad}.{i}", TIMING, 2**64 - 1)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", default="build")
    parser.add_argument("--names", type=int, default=1000000, help="counters and gauges each (the default bound)")
    parser.add_argument("--timers", type=int, default=10000)
    parser.add_argument("--rounds", type=int, default=8)
    args = parser.parse_args()

    stalled = socket.socket()
    stalled.bind(("127.0.0.1", 0))
    stalled.listen(16)
    held = []
    threading.Thread(target=lambda: [held.append(stalled.accept()) for _ in range(64)], daemon=True).start()
    port = harness.free_port()
    work = tempfile.mkdtemp(prefix="velmard-memory-")
    config = {"verbosity": "warn", "aggregation": {
        "listen_address": f"127.0.0.1:{port}", "send_interval": f"{INTERVAL_S}s",
        "backends": [{"graphite": None, "address": f"127.0.0.1:{stalled.getsockname()[1]}"},
                     {"prometheus": None, "listening_address": "127.0.0.1:0"}]}}
    path = os.path.join(work, "config.yaml")
    with open(path, "w") as f:
        yaml.safe_dump(config, f)
    log = open(os.path.join(work, "velmard.log"), "w")
    binary = os.path.join(args.build_dir, "metrics-server", "velmard")
    proc = subprocess.Popen([binary, "-c", path], stdout=log, stderr=subprocess.STDOUT)
    try:
        harness.wait_for_bound_port(proc, socket.SOCK_DGRAM, what="velmard")
        start_mib = rss_mib(proc.pid)
        sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sender.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 8 << 20)
        peak = start_mib
        for round_ in range(args.rounds):
            began = time.monotonic()
            for n, datagram in enumerate(datagrams(one_interval(args.names, args.timers)), 1):
                sender.sendto(datagram, ("127.0.0.1", port))
                if n % 64 == 0:
                    time.sleep(0.002)  # paced so that one receive thread keeps up
            peak = max(peak, rss_mib(proc.pid))
            print(f"interval {round_ + 1}: sent in {time.monotonic() - began:.1f} s, resident {rss_mib(proc.pid)} MiB",
                  flush=True)
            while time.monotonic() - began < INTERVAL_S:
                time.sleep(0.2)
                peak = max(peak, rss_mib(proc.pid))
        for _ in range(4 * INTERVAL_S):
            time.sleep(1)
            peak = max(peak, rss_mib(proc.pid))
        print(f"start {start_mib} MiB, peak {peak} MiB ({peak / 1024:.1f} GiB) with {args.names} counters and gauges "
              f"of 1 KB names, {args.timers} timers, Graphite stalled, Prometheus unscraped")
        print("README figure at the defaults: 10.2 GiB resident with a Prometheus endpoint (7.9 GiB without one)")
    finally:
        proc.terminate()
        proc.wait(60)
        log.close()


if __name__ == "__main__":
    main()
