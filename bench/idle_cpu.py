#!/usr/bin/env python3
"""Idle CPU of velmard: the share of one core the daemon uses while 100 clients stay
connected and write nothing (collector and in-process aggregator in one process).

The clients are velmard-loadgen processes in --idle mode; the CPU time comes from
/proc/<pid>/stat over a window that starts once every client has connected. The reference
is the same window's wall time, so the figure is a ratio: CPU seconds per second, in percent
of one core.

    python3 bench/idle_cpu.py --build-dir build --clients 100 --seconds 10
"""

import argparse
import json
import os
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from e2e_throughput import CLK_TCK, cpu_seconds, free_udp_port, start, wait_socket  # noqa: E402


def thread_cpu(pid):
    """CPU seconds per thread name (threads of one name summed)."""
    per_name = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                text = f.read()
        except OSError:
            continue
        name = text[text.index("(") + 1:text.rindex(")")]
        fields = text.rsplit(")", 1)[1].split()
        per_name[name] = per_name.get(name, 0.0) + (int(fields[11]) + int(fields[12])) / CLK_TCK
    return per_name


def connected_clients(name):
    """Connections on the collector's abstract socket (listening one excluded)."""
    with open("/proc/net/unix") as table:
        # Accepted sockets carry the listener's name too; the listener is in state 01 (listening flag).
        lines = [line.split() for line in table if line.rstrip().endswith("@" + name)]
    return sum(1 for fields in lines if fields[3] != "00010000")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build-dir", default=os.path.join(HERE, "..", "build"))
    parser.add_argument("--clients", type=int, default=100)
    parser.add_argument("--seconds", type=float, default=10, help="length of the measured window")
    args = parser.parse_args()
    build = os.path.abspath(args.build_dir)
    with tempfile.TemporaryDirectory(prefix="velmard-idle-") as tmp:
        sock = "velmard-idle-%d" % os.getpid()
        port = free_udp_port()
        collection = {"bind_addr": "@" + sock, "queue_path": "/" + sock, "known_metrics_directory": tmp,
                      "cache_directory": tmp, "aggregator_address": "127.0.0.1:%d" % port}
        aggregation = {"listen_address": "127.0.0.1:%d" % port, "send_interval": "10s",
                       "backends": [{"csv": None, "directory": os.path.join(tmp, "csv"), "ovra_instance": "idle"}]}
        daemon = start(build, {"verbosity": "warn", "collection": collection, "aggregation": aggregation}, tmp, "idle")
        clients = None
        try:
            wait_socket(sock)
            clients = subprocess.Popen([os.path.join(build, "bench", "velmard-loadgen"), "-a", "@" + sock,
                                        "-n", str(args.clients), "--idle", "--seconds", str(args.seconds + 30)],
                                       stdout=subprocess.DEVNULL, start_new_session=True)
            deadline = time.monotonic() + 60
            while connected_clients(sock) < args.clients:
                if time.monotonic() > deadline or clients.poll() is not None:
                    raise RuntimeError("only %d clients connected" % connected_clients(sock))
                time.sleep(0.1)
            time.sleep(1.0)  # let the processing threads reach their idle pause
            cpu0, wall0, threads0 = cpu_seconds(daemon.pid), time.monotonic(), thread_cpu(daemon.pid)
            time.sleep(args.seconds)
            cpu1, wall1, threads1 = cpu_seconds(daemon.pid), time.monotonic(), thread_cpu(daemon.pid)
            busiest = sorted(((threads1[n] - threads0.get(n, 0.0), n) for n in threads1), reverse=True)[:4]
            result = {"clients": args.clients, "seconds": round(wall1 - wall0, 2),
                      "cpu_seconds": round(cpu1 - cpu0, 3),
                      "percent_of_one_core": round(100.0 * (cpu1 - cpu0) / (wall1 - wall0), 3),
                      "busiest_threads_cpu_seconds": {n: round(c, 2) for c, n in busiest if c > 0}}
            print(json.dumps(result))
        finally:
            if clients is not None:
                os.killpg(clients.pid, signal.SIGKILL)  # the client processes too
                clients.wait()
            daemon.terminate()
            daemon.wait(30)
    return 0


if __name__ == "__main__":
    sys.exit(main())
