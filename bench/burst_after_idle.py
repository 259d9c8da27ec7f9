#!/usr/bin/env python3
"""A burst after an idle spell: with the shipped collector defaults, one client connects,
stays silent for --idle seconds and then writes --records records at --rate records per
second into its queue; the figure is how many of them its full queue refused ("lost"). While
it is silent, --idle-clients more clients stay connected without writing, and the daemon's
CPU time over that quiet window is the idle cost of the processing threads' polling (in
percent of one core: CPU seconds over the window's wall time, both from the same run).

    python3 bench/burst_after_idle.py --build-dir build --idle 10 --records 3000000 --rate 1e7

Prints one JSON line: {"lost": 0, "sent": 3000000, "discarded": 0, "delivered": 3000000,
"idle_percent_of_one_core": 0.4, ...}: "lost" is what the client's full queue refused,
"discarded" what the collector's full channel dropped (its worker behind), "delivered" the sum
of the client's counters in the aggregator's CSV files.
"""

import argparse
import csv
import json
import os
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from e2e_throughput import cpu_seconds, start, wait_socket  # noqa: E402
from idle_cpu import connected_clients  # noqa: E402


def csv_totals(directory):
    """The sum of every counter's values over all rows of the CSV backend's files, by name."""
    totals = {}
    for name in os.listdir(directory) if os.path.isdir(directory) else []:
        with open(os.path.join(directory, name), newline="") as f:
            for row in csv.DictReader(f):
                # A row still being written (the files are read while the daemon runs) is left
                # for the next look.
                if row.get("METRIC_TYPE_ID") == "0" and not row.get("METRIC_NAME_EXT") and \
                        (row.get("METRIC_VALUE") or "").isdigit():
                    totals[row["METRIC_NAME"]] = totals.get(row["METRIC_NAME"], 0) + int(row["METRIC_VALUE"])
    return totals


def settled_totals(directory, sent, deadline_seconds=120):
    """The CSV totals once every record sent is delivered or counted as discarded, or once they
    stopped changing for three intervals (a loss the counters do not explain shows as such)."""
    deadline = time.monotonic() + deadline_seconds
    last, stable_since = None, time.monotonic()
    while True:
        totals = csv_totals(directory)
        accounted = totals.get("_velmard.collector.discarded", 0) + sum(
            v for name, v in totals.items() if name.startswith("lg."))
        if accounted >= sent or time.monotonic() > deadline or time.monotonic() - stable_since > 30:
            return totals
        if totals != last:
            last, stable_since = totals, time.monotonic()
        time.sleep(0.5)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build-dir", default=os.path.join(HERE, "..", "build"))
    parser.add_argument("--idle", type=float, default=10, help="seconds of silence before the burst")
    parser.add_argument("--records", type=int, default=3000000)
    parser.add_argument("--rate", type=float, default=1e7, help="records per second in the burst")
    parser.add_argument("--idle-clients", type=int, default=100, help="silent clients beside the bursting one")
    args = parser.parse_args()
    build = os.path.abspath(args.build_dir)
    loadgen = os.path.join(build, "bench", "velmard-loadgen")
    with tempfile.TemporaryDirectory(prefix="velmard-burst-") as tmp:
        sock = "velmard-burst-%d" % os.getpid()
        # The shipped defaults for everything that shapes the queues and their threads; the
        # aggregator runs in the same process and writes nowhere that matters.
        collection = {"bind_addr": "@" + sock, "queue_path": "/" + sock, "known_metrics_directory": tmp,
                      "cache_directory": tmp}
        aggregation = {"send_interval": "10s",
                       "backends": [{"csv": None, "directory": os.path.join(tmp, "csv"), "ovra_instance": "burst"}]}
        daemon = start(build, {"verbosity": "warn", "collection": collection, "aggregation": aggregation}, tmp, "burst")
        idle = burst = None
        try:
            wait_socket(sock)
            if args.idle_clients > 0:
                idle = subprocess.Popen([loadgen, "-a", "@" + sock, "-n", str(args.idle_clients), "--idle",
                                         "--seconds", str(args.idle + 60)],
                                        stdout=subprocess.DEVNULL, start_new_session=True)
                deadline = time.monotonic() + 60
                while connected_clients(sock) < args.idle_clients:
                    if time.monotonic() > deadline or idle.poll() is not None:
                        raise RuntimeError("only %d idle clients connected" % connected_clients(sock))
                    time.sleep(0.1)
            burst = subprocess.Popen([loadgen, "-a", "@" + sock, "-n", "1", "--names", "16",
                                      "--idle-before", str(args.idle), "--count", str(args.records),
                                      "--rate", str(args.rate)],
                                     stdout=subprocess.PIPE, text=True, start_new_session=True)
            deadline = time.monotonic() + 60
            while connected_clients(sock) < args.idle_clients + 1:
                if time.monotonic() > deadline or burst.poll() is not None:
                    raise RuntimeError("the bursting client did not connect")
                time.sleep(0.05)
            # The quiet window: from one second after the last connection to shortly before the burst.
            window = max(args.idle - 2.0, 1.0)
            time.sleep(1.0)
            cpu0, wall0 = cpu_seconds(daemon.pid), time.monotonic()
            time.sleep(window)
            cpu1, wall1 = cpu_seconds(daemon.pid), time.monotonic()
            out, _ = burst.communicate(timeout=args.idle + 120)
            report = json.loads(out.strip().splitlines()[-1])
            # What reached the aggregator, and what the collector's channel had to discard when
            # its worker fell behind, once both are in the CSV files: an orderly stop keeps the
            # interval in progress for the next start instead of writing it.
            totals = settled_totals(os.path.join(tmp, "csv"), report["sent"])
            daemon.terminate()
            daemon.wait(60)
            result = {"idle_seconds": args.idle, "rate": args.rate, "records": args.records,
                      "sent": report["sent"], "lost": report["dropped"],
                      "lost_percent": round(100.0 * report["dropped"] / max(args.records, 1), 3),
                      "discarded": totals.get("_velmard.collector.discarded", 0),
                      "delivered": sum(v for name, v in totals.items() if name.startswith("lg.")),
                      "idle_clients": args.idle_clients + 1,
                      "idle_percent_of_one_core": round(100.0 * (cpu1 - cpu0) / (wall1 - wall0), 3)}
            print(json.dumps(result))
        finally:
            for proc in (idle, burst):
                if proc is not None and proc.poll() is None:
                    os.killpg(proc.pid, signal.SIGKILL)
                    proc.wait()
            if daemon.poll() is None:
                daemon.terminate()
                daemon.wait(30)
    return 0


if __name__ == "__main__":
    sys.exit(main())
