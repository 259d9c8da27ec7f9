#!/usr/bin/env python3
"""How long an orderly stop (SIGTERM) takes at its worst: both roles in one process with every
input and every backend busy. Four clients stream records into their queues, a UDP sender
floods the binary input and another the statsd input, Graphite's peer accepts and never reads
(each write waits out send_timeout), Vector's accepts and never answers, a Prometheus endpoint
is scraped all the time, and CSV writes to disk. After a few seconds of that the daemon gets
SIGTERM; the time to its exit is measured, several times, and the worst is printed beside the
bound that the README and the systemd unit promise (TimeoutStopSec).

    python3 bench/stop_time.py --build-dir build [--runs 5] [--busy 4]
"""

import argparse
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import harness  # noqa: E402


class Stalled:
    """Accepts TCP connections and never reads from them or answers."""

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
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            self.conns.append(conn)

    def close(self):
        self.sock.close()
        for conn in self.conns:
            conn.close()


def flood(port, payload, stop):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        while not stop.is_set():
            for _ in range(200):
                try:
                    s.sendto(payload, ("127.0.0.1", port))
                except OSError:
                    pass
            time.sleep(0.001)


def scrape(port, stop):
    while not stop.is_set():
        try:
            urllib.request.urlopen("http://127.0.0.1:%d/metrics" % port, timeout=2).read()
        except OSError:
            pass
        time.sleep(0.05)


def one_run(busy_seconds, tmp):
    graphite, vector = Stalled(), Stalled()
    sock = harness.unique("vs")
    names = ["st.%d.%d" % (c, n) for c in range(4) for n in range(50)]
    known = os.path.join(tmp, "known")
    os.makedirs(known, exist_ok=True)
    with open(os.path.join(known, "stop.list"), "w") as f:
        f.write("".join("- %s\n" % n for n in names))
    statsd_port = harness.free_port()

    def config(port):
        return {"verbosity": "info",
                "collection": {"bind_addr": "@" + sock, "queue_path": "/" + harness.unique("vsq"),
                               "known_metrics_directory": known, "cache_directory": os.path.join(tmp, "cache"),
                               "aggregator_address": "127.0.0.1:%d" % port},
                "aggregation": {"listen_address": "127.0.0.1:%d" % port, "send_interval": "1s",
                                "statsd_listen_address": "127.0.0.1:%d" % statsd_port,
                                "backends": [{"graphite": None, "address": "127.0.0.1:%d" % graphite.port},
                                             {"vector.dev": None, "url": "http://127.0.0.1:%d/" % vector.port},
                                             {"prometheus": None, "listening_address": "127.0.0.1:0"},
                                             {"csv": None, "directory": os.path.join(tmp, "csv"),
                                              "ovra_instance": "db1"}]}}

    daemon = harness.Daemon(config, tmpdir=tmp).start()
    stop = threading.Event()
    clients = []
    try:
        prom_port = daemon.bound_port()
        for c in range(4):
            out = open(os.path.join(tmp, "client%d.out" % c), "w")
            clients.append(subprocess.Popen([harness.binary("velmard-test-client"), "--address", "@" + sock,
                                             "--timeout-ms", "60000", "--prefix", "st.%d" % c, "--names", "50",
                                             "--counters", "20", "--timings", "20", "--value", "1000",
                                             "--stream-ms", "2"], stdout=out, stderr=subprocess.STDOUT))
        frame = harness.metric_frame("st.udp", harness.COUNTER, 1) * 40
        threads = [threading.Thread(target=flood, args=(daemon.port, frame, stop), daemon=True),
                   threading.Thread(target=flood, args=(statsd_port, b"st.statsd:1|c\nst.t:3|ms\n" * 60, stop),
                                    daemon=True),
                   threading.Thread(target=scrape, args=(prom_port, stop), daemon=True)]
        for t in threads:
            t.start()
        time.sleep(busy_seconds)
        started = time.monotonic()
        daemon.proc.send_signal(signal.SIGTERM)
        daemon.proc.wait(120)
        took = time.monotonic() - started
        status = daemon.proc.returncode
    finally:
        stop.set()
        for client in clients:
            client.kill()
            client.wait()
        if daemon.proc.poll() is None:
            daemon.proc.kill()
            daemon.proc.wait()
        graphite.close()
        vector.close()
    return took, status


def unit_bound():
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "packaging", "velmard.service.in")
    with open(path) as f:
        for line in f:
            if line.startswith("TimeoutStopSec="):
                return line.strip().split("=", 1)[1]
    return "?"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build-dir", default="build")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--busy", type=float, default=4.0, help="seconds of load before each stop")
    args = parser.parse_args()
    harness.BUILD_DIR = os.path.abspath(args.build_dir)
    times = []
    for run in range(args.runs):
        with tempfile.TemporaryDirectory(prefix="velmard-stop-") as tmp:
            took, status = one_run(args.busy, tmp)
        print("run %d: stopped in %.2f s, status %d" % (run + 1, took, status), flush=True)
        times.append(took)
    print("orderly stop with every input and backend busy: worst %.2f s, median %.2f s over %d runs "
          "(unit TimeoutStopSec=%s)" % (max(times), sorted(times)[len(times) // 2], len(times), unit_bound()))


if __name__ == "__main__":
    main()
