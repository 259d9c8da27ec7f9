#!/usr/bin/env python3
"""Idle CPU of velmard: the share of one core the daemon uses while 100 clients stay
connected and write nothing (collector and in-process aggregator in one process).

The clients are velmard-loadgen processes in --idle mode; the CPU time comes from
/proc/<pid>/stat over a window that starts once every client has connected. The reference
is the same window's wall time, so the figure is a ratio: CPU seconds per second, in percent
of one core. Beside it, the wake-ups per second of every thread that woke in the window
(its context switches over the window's wall time), which a loaded machine hardly changes.

    python3 bench/idle_cpu.py --build-dir build --clients 100 --seconds 10
"""

import argparse
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from e2e_throughput import cpu_seconds, free_udp_port, start, wait_socket  # noqa: E402


def thread_stats(pid):
    """Per thread id: (name, CPU seconds, times it was switched to). The CPU time is the
    scheduler's own (schedstat, in nanoseconds: a thread that wakes for microseconds is not
    sampled at clock ticks); the switches are the voluntary and involuntary context switches
    of its status: an idle thread is switched to once per wake-up, and unlike CPU time the
    count does not depend on how loaded the machine is."""
    stats = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                text = f.read()
            with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
                status = dict(line.split(":", 1) for line in f if ":" in line)
            with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                on_cpu = int(f.read().split()[0]) / 1e9
        except OSError:
            continue
        name = text[text.index("(") + 1:text.rindex(")")]
        switches = int(status["voluntary_ctxt_switches"]) + int(status["nonvoluntary_ctxt_switches"])
        stats[tid] = (name, on_cpu, switches)
    return stats


def per_thread_window(before, after, seconds):
    """Wake-ups per second and CPU milliseconds of every thread that woke during the window,
    busiest first, keyed "name/tid"."""
    rows = []
    for tid, (name, cpu, switches) in after.items():
        _, cpu0, switches0 = before.get(tid, (name, 0.0, 0))
        if switches > switches0:
            rows.append(("%s/%s" % (name, tid), (switches - switches0) / seconds, 1000.0 * (cpu - cpu0)))
    rows.sort(key=lambda row: row[1], reverse=True)
    return rows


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
    parser.add_argument("--collector-only", action="store_true",
                        help="run the collector role alone, sending over UDP to a socket of this script's")
    args = parser.parse_args()
    build = os.path.abspath(args.build_dir)
    with tempfile.TemporaryDirectory(prefix="velmard-idle-") as tmp:
        sock = "velmard-idle-%d" % os.getpid()
        port = free_udp_port()
        collection = {"bind_addr": "@" + sock, "queue_path": "/" + sock, "known_metrics_directory": tmp,
                      "cache_directory": tmp, "aggregator_address": "127.0.0.1:%d" % port}
        aggregation = {"listen_address": "127.0.0.1:%d" % port, "send_interval": "10s",
                       "backends": [{"csv": None, "directory": os.path.join(tmp, "csv"), "ovra_instance": "idle"}]}
        roles = {"verbosity": "warn", "collection": collection}
        if args.collector_only:
            # The aggregator's place: a bound socket that nobody reads (an idle collector sends
            # one datagram of its own counters per send_interval).
            peer = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            peer.bind(("127.0.0.1", port))
        else:
            roles["aggregation"] = aggregation
        daemon = start(build, roles, tmp, "idle")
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
            cpu0, wall0, threads0 = cpu_seconds(daemon.pid), time.monotonic(), thread_stats(daemon.pid)
            time.sleep(args.seconds)
            cpu1, wall1, threads1 = cpu_seconds(daemon.pid), time.monotonic(), thread_stats(daemon.pid)
            rows = per_thread_window(threads0, threads1, wall1 - wall0)
            result = {"clients": args.clients, "roles": "collector" if args.collector_only else "both",
                      "seconds": round(wall1 - wall0, 2),
                      "cpu_seconds": round(cpu1 - cpu0, 3),
                      "percent_of_one_core": round(100.0 * (cpu1 - cpu0) / (wall1 - wall0), 3),
                      "wakeups_per_second": round(sum(row[1] for row in rows), 1),
                      "threads_wakeups_per_second": {key: round(rate, 1) for key, rate, _ in rows},
                      "threads_cpu_ms": {key: round(cpu, 1) for key, _, cpu in rows},
                      "threads_percent_of_one_core": round(sum(row[2] for row in rows) / 10.0 / (wall1 - wall0), 3)}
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
