#!/usr/bin/env python3
"""End-to-end throughput of velmard: records per second from client processes (the load
generator, writing through the client library) to the aggregated snapshot, with and without
the UDP link, with the loss counted and the daemon's CPU time per million records.

Every record is a counter that adds 1, so the sum of the load generator's counters that
reaches the Graphite listener of this script is the number of records delivered; the loss is
what the producers reported as sent minus that sum. CPU time comes from /proc/<pid>/stat of
the daemon process(es) over the run.

    python3 bench/e2e_throughput.py --build-dir build --clients 4 --seconds 5 --rates 0,1000000
    python3 bench/e2e_throughput.py --modes in-process --rates 3e6,4e6,5e6,6e6 --stop-at-loss

With --stop-at-loss the rates run in the order given until the first one that loses records,
and the summary names the highest lossless rate and where the first loss showed: refused by a
full client queue (the producers' "dropped"), discarded by the collector (channel full or an
id without a name, "_velmard.collector.discarded"), or lost elsewhere (UDP, unaccounted).

Everything listens on loopback; each run stops by itself."""

import argparse
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
CLK_TCK = os.sysconf("SC_CLK_TCK")


class Graphite:
    """Sums the values of every path received on a plaintext Graphite listener."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.address = "127.0.0.1:%d" % self.sock.getsockname()[1]
        self.sums = {}
        self.lock = threading.Lock()
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._read, args=(conn,), daemon=True).start()

    def _read(self, conn):
        pending = b""
        with conn:
            while chunk := conn.recv(1 << 16):
                pending += chunk
                *lines, pending = pending.split(b"\n")
                with self.lock:
                    for line in lines:
                        path, value, _ts = line.decode().split(" ")
                        self.sums[path] = self.sums.get(path, 0.0) + float(value)

    def total(self, prefix):
        with self.lock:
            return sum(v for k, v in self.sums.items() if k.startswith(prefix))

    def value(self, path):
        with self.lock:
            return self.sums.get(path, 0.0)


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK  # utime + stime


def start(build, config, tmp, name, args=()):
    path = os.path.join(tmp, name + ".yaml")
    with open(path, "w") as f:
        json.dump(config, f)  # JSON is YAML
    log = open(os.path.join(tmp, name + ".log"), "w")
    proc = subprocess.Popen([os.path.join(build, "metrics-server", "velmard"), "--config", path, *args],
                            stdout=log, stderr=subprocess.STDOUT)
    return proc


def wait_socket(name, deadline=30):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        with open("/proc/net/unix") as table:
            if any(line.rstrip().endswith("@" + name) for line in table):
                return
        time.sleep(0.05)
    raise RuntimeError("collector socket did not appear")


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run_once(build, mode, clients, seconds, rate, tmp, collector_settings):
    graphite = Graphite()
    port = free_udp_port()
    sock = "velmard-bench-%d-%s" % (os.getpid(), mode)
    collection = {"bind_addr": "@" + sock, "queue_path": "/" + sock, "known_metrics_directory": tmp,
                  "cache_directory": tmp, "aggregator_address": "127.0.0.1:%d" % port}
    collection.update(collector_settings)
    if mode == "udp-64k":
        collection.update(udp_payload=65507, workers=2)
    aggregation = {"listen_address": "127.0.0.1:%d" % port, "send_interval": "1s",
                   "backends": [{"graphite": None, "address": graphite.address}]}
    if mode == "in-process":  # the same address text: the UDP hand-over is disabled
        procs = [start(build, {"verbosity": "warn", "collection": collection, "aggregation": aggregation}, tmp, mode)]
    else:
        procs = [start(build, {"verbosity": "warn", "aggregation": aggregation}, tmp, mode + "-agg",
                       ["--only-aggregator"]),
                 start(build, {"verbosity": "warn", "collection": collection}, tmp, mode + "-col",
                       ["--only-collector"])]
    try:
        wait_socket(sock)
        cpu_before = sum(cpu_seconds(p.pid) for p in procs)
        out = subprocess.run([os.path.join(build, "bench", "velmard-loadgen"), "-a", "@" + sock,
                              "-n", str(clients), "--seconds", str(seconds), "--rate", str(rate)],
                             capture_output=True, text=True, check=True).stdout
        produced = json.loads(out.strip().splitlines()[-1])
        # Wait until the delivered sum has settled (snapshots come every second).
        last, stable_since = -1.0, time.monotonic()
        while time.monotonic() - stable_since < 3.0:
            now = graphite.total("lg.")
            if now != last:
                last, stable_since = now, time.monotonic()
            time.sleep(0.2)
        cpu = sum(cpu_seconds(p.pid) for p in procs) - cpu_before
        delivered = int(graphite.total("lg."))
        return {"mode": mode, "clients": clients, "rate_per_client": rate, "sent": produced["sent"],
                "dropped_by_producers": produced["dropped"], "delivered": delivered,
                "lost": produced["sent"] - delivered,
                "discarded_reported": int(graphite.value("_velmard.collector.discarded")),
                "records_per_second": delivered / produced["seconds"],
                "cpu_seconds_per_million": cpu / (delivered / 1e6) if delivered else None}
    finally:
        for p in reversed(procs):
            p.terminate()
            p.wait(30)
        graphite.sock.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build-dir", default=os.path.join(HERE, "..", "build"))
    parser.add_argument("--clients", type=int, default=4)
    parser.add_argument("--seconds", type=float, default=5)
    parser.add_argument("--rates", default="0,1000000",
                        help="records per second per client, comma-separated (0: full speed)")
    parser.add_argument("--modes", default="in-process,udp,udp-64k")
    parser.add_argument("--keep-logs", help="directory that receives the daemons' logs")
    parser.add_argument("--set", action="append", default=[], metavar="KEY=VALUE",
                        help="collection setting for every run, e.g. memory_buffer=67108864 (integers only)")
    parser.add_argument("--stop-at-loss", action="store_true",
                        help="stop each mode at the first rate that loses records; report the highest lossless one")
    args = parser.parse_args()
    settings = {k: int(v) for k, v in (item.split("=", 1) for item in args.set)}
    results = []
    with tempfile.TemporaryDirectory(prefix="velmard-bench-") as tmp_root:
        tmp = args.keep_logs or tmp_root
        os.makedirs(tmp, exist_ok=True)
        for mode in args.modes.split(","):
            for rate in (int(float(r)) for r in args.rates.split(",")):
                result = run_once(os.path.abspath(args.build_dir), mode, args.clients, args.seconds, rate, tmp, settings)
                results.append(result)
                print(json.dumps(result), flush=True)
                if args.stop_at_loss and lossy(result):
                    break
    print("\n%-10s %12s %12s %12s %12s %10s %10s %14s %10s" % (
        "mode", "rate/client", "sent", "client drops", "delivered", "lost", "discarded", "records/s", "cpu s/M"))
    for r in results:
        cpu = "%.3f" % r["cpu_seconds_per_million"] if r["cpu_seconds_per_million"] else "-"
        print("%-10s %12d %12d %12d %12d %10d %10d %14.0f %10s" % (
            r["mode"], r["rate_per_client"], r["sent"], r["dropped_by_producers"], r["delivered"], r["lost"],
            r["discarded_reported"], r["records_per_second"], cpu))
    if args.stop_at_loss:
        for mode in args.modes.split(","):
            print(loss_summary(mode, [r for r in results if r["mode"] == mode]))
    return 0


def lossy(r):
    return r["dropped_by_producers"] > 0 or r["lost"] != 0


def loss_summary(mode, runs):
    """The highest lossless rate of one mode and where its first loss showed."""
    clean = [r for r in runs if not lossy(r)]
    best = ("%.0f records/s delivered (%d x %d offered)" % (clean[-1]["records_per_second"], clean[-1]["clients"],
                                                            clean[-1]["rate_per_client"]) if clean else "none")
    text = "%s: highest lossless rate: %s" % (mode, best)
    first = next((r for r in runs if lossy(r)), None)
    if first is None:
        return text + "; no loss up to the highest rate offered"
    elsewhere = first["lost"] - first["discarded_reported"]
    return text + ("; first loss at %d x %d: %d refused by full client queues, %d discarded by the collector, "
                   "%d lost elsewhere (UDP or unaccounted)" % (first["clients"], first["rate_per_client"],
                                                              first["dropped_by_producers"], first["discarded_reported"],
                                                              elsewhere))


if __name__ == "__main__":
    sys.exit(main())
