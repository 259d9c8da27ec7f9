#!/usr/bin/env python3
"""Resident memory of the aggregator under the worst input with one backend stalled, with the
default bounds. The daemon runs the aggregator role with `send_interval: 5s`, a Graphite
backend (or with `--stalled vector`, a Vector backend) whose peer accepts and never reads
(every delivery waits out its time limit, the snapshot stays in the backlog) and a Prometheus
endpoint that is never scraped (it keeps its
newest snapshot and asks for timer histograms). Every round sends, over the binary UDP input,
`max_names_per_kind` counters and as many gauges with 1,000-byte names (the bounds) and
`max_timer_names` timers that see both 1 ns and 2^64 - 1 (clamped to `max_timer_value`).
VmRSS and VmHWM (the kernel's own peak) are read after every round and once a second after
the last; the peak is printed beside the ceiling the README states.

    python3 bench/stalled_backend_memory.py --build-dir build [--rounds 6] [--names 1000000]
        [--stalled graphite|vector] [--binary PATH]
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

COUNTER, GAUGE, TIMING = 0, 1, 4


def frame(name, tag, payload):
    raw = name.encode()
    record = struct.pack("<Q", len(raw)) + raw + struct.pack("<IQ", tag, payload)
    return struct.pack(">I", len(record)) + record


def datagrams(frames, limit=65507):
    batch, size = [], 0
    for f in frames:
        if size + len(f) > limit:
            yield b"".join(batch)
            batch, size = [], 0
        batch.append(f)
        size += len(f)
    if batch:
        yield b"".join(batch)


def status_mib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) // 1024
    return 0


class Stalled:
    """Accepts TCP connections and never reads from them."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.conns = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.conns.append(conn)


def stalled_entry(kind, port):
    if kind == "vector":
        return f"    - vector.dev: ~\n      url: \"http://127.0.0.1:{port}/\"\n"
    return f"    - graphite: {{address: \"127.0.0.1:{port}\"}}\n"


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", default="build")
    parser.add_argument("--rounds", type=int, default=6)
    parser.add_argument("--names", type=int, default=1_000_000)
    parser.add_argument("--timers", type=int, default=10_000)
    parser.add_argument("--stalled", choices=("graphite", "vector"), default="graphite")
    parser.add_argument("--binary", help="the daemon to measure (default: the build directory's)")
    args = parser.parse_args()
    binary = args.binary or os.path.join(args.build_dir, "metrics-server", "velmard")

    stalled = Stalled()
    port = free_udp_port()
    work = tempfile.mkdtemp(prefix="velmard-mem-")
    config = os.path.join(work, "config.yaml")
    with open(config, "w") as f:
        f.write(
            "verbosity: warn\n"
            "aggregation:\n"
            f"  listen_address: 127.0.0.1:{port}\n"
            "  send_interval: 5s\n"
            "  backends:\n"
            + stalled_entry(args.stalled, stalled.port) +
            "    - prometheus: {listening_address: \"127.0.0.1:0\"}\n")
    log_path = os.path.join(work, "velmard.log")
    proc = subprocess.Popen([binary, "-c", config], stdout=open(log_path, "w"), stderr=subprocess.STDOUT)
    time.sleep(1)
    pad = "x" * 980
    sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sender.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 8 << 20)
    peak = 0

    def frames():
        for i in range(args.names):
            yield frame(f"c.{pad}.{i}", COUNTER, 1)
            yield frame(f"g.{pad}.{i}", GAUGE, i)
        for i in range(args.timers):
            yield frame(f"t.{pad}.{i}", TIMING, 1)
            yield frame(f"t.{pad}.{i}", TIMING, 2**64 - 1)

    started = time.time()
    for round_ in range(args.rounds):
        t0 = time.time()
        sent = 0
        for d in datagrams(frames()):
            sender.sendto(d, ("127.0.0.1", port))
            sent += 1
            if sent % 64 == 0:
                time.sleep(0.002)  # lets one receive thread keep up
        rss = status_mib(proc.pid, "VmRSS")
        peak = max(peak, rss, status_mib(proc.pid, "VmHWM"))
        print(f"round {round_}: {sent} datagrams in {time.time() - t0:.1f} s, rss {rss} MiB, peak {peak} MiB",
              flush=True)
    for _ in range(20):
        time.sleep(1)
        peak = max(peak, status_mib(proc.pid, "VmHWM"))
    print(f"final rss {status_mib(proc.pid, 'VmRSS')} MiB, peak (VmHWM) {peak} MiB after "
          f"{time.time() - started:.0f} s", flush=True)
    proc.terminate()
    proc.wait(60)
    with open(log_path) as f:
        lines = f.read().splitlines()
    print("last log lines:")
    for line in lines[-8:]:
        print("  " + line[:300])


if __name__ == "__main__":
    sys.exit(main())
